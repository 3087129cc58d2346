// The fused banded self-attention, and its value image.
#include "tensor/gpu/kernels.hpp"

#include <bit>

VASHTRALEN_GPU_SHADER(band_attention)

namespace vashtralen::detail {

using namespace gpu;

namespace {

// The push constants of band_attention.comp.
struct BandAttentionPush {
    std::uint32_t hw, len, off_in, off_out;
};

// Queries per workgroup (at most), and keys each tile of the shader stages in shared memory.
constexpr std::uint32_t kQueriesPerGroup = 64;
constexpr std::uint32_t kKeysPerTile = 32;

} // namespace

std::pair<GT, GT> Backend<Gpu>::band_attention(const GT& qkv, std::int64_t bands,
                                               const Shape& out_shape) {
    DeviceState& st = state_of(qkv);
    Recorder r(st);
    // Per head: query, key and value channels, kAttentionHeadWidth each.
    constexpr std::int64_t d = kAttentionHeadWidth;
    const std::int64_t heads = qkv.shape()[1] / (3 * d), hw = qkv.shape()[2] * qkv.shape()[3];
    const std::int64_t len = hw / bands;
    auto att = new_output(r, out_shape);
    auto val = new_output(r, out_shape);
    const View q = view_of(qkv);

    // Value image: the last d of each head's 3 d channels.
    strided_copy(r, {q.buffer, q.offset + 2 * d * hw}, {val, 0}, {heads, d * hw}, {3 * d * hw, 1},
                 {d * hw, 1});

    const std::uint32_t qb = std::min(kQueriesPerGroup, st.limits.group_size);
    std::array<std::uint32_t, GPU_SPEC_ATTENTION_COUNT> spec{};
    spec[GPU_SPEC_ATTENTION_QB] = qb;
    spec[GPU_SPEC_ATTENTION_KT] = kKeysPerTile;
    spec[GPU_SPEC_ATTENTION_D] = u32(d);
    spec[GPU_SPEC_ATTENTION_SCALE] = std::bit_cast<std::uint32_t>(kAttentionScale);
    const Pipeline& pipe = pipeline(st, shaders::band_attention, 2, spec);
    // Heads are independent: pieces of whole heads keep the bindings within the buffer range.
    const std::int64_t step = items_per_piece(st, heads, 3 * d * hw);
    for (std::int64_t h0 = 0; h0 < heads; h0 += step) {
        const std::int64_t hc = std::min(step, heads - h0);
        const Binding bq = r.bind(q.buffer, q.offset + h0 * 3 * d * hw, hc * 3 * d * hw);
        const Binding ba = r.bind(att, h0 * d * hw, hc * d * hw);
        const BandAttentionPush pc{u32(hw), u32(len), bq.offset, ba.offset};
        r.dispatch(pipe, {bq, ba}, pc, u32((len + qb - 1) / qb), u32(bands), u32(hc));
    }
    r.submit();
    return {make_tensor(out_shape, std::move(att), 0, qkv.device()),
            make_tensor(out_shape, std::move(val), 0, qkv.device())};
}

} // namespace vashtralen::detail
