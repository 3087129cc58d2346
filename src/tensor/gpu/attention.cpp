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
    const std::int64_t n = shape_numel(out_shape);
    const Binding bq = r.bind(qkv), ba = r.bind(att, 0, n), bv = r.bind(val, 0, n);

    // Value image: the last d of each head's 3 d channels.
    Binding from = bq;
    from.offset += u32(2 * d * hw);
    strided_copy(r, from, bv, {heads, d * hw}, {3 * d * hw, 1}, {d * hw, 1});

    const std::uint32_t qb = std::min(kQueriesPerGroup, st.limits.max_invocations);
    std::array<std::uint32_t, GPU_SPEC_ATTENTION_COUNT> spec{};
    spec[GPU_SPEC_ATTENTION_QB] = qb;
    spec[GPU_SPEC_ATTENTION_KT] = kKeysPerTile;
    spec[GPU_SPEC_ATTENTION_D] = u32(d);
    spec[GPU_SPEC_ATTENTION_SCALE] = std::bit_cast<std::uint32_t>(kAttentionScale);
    const BandAttentionPush pc{u32(hw), u32(len), bq.offset, ba.offset};
    r.dispatch(pipeline(st, shaders::band_attention, 2, spec), {bq, ba}, pc,
               u32((len + qb - 1) / qb), u32(bands), u32(heads));
    r.submit();
    return {make_tensor(out_shape, std::move(att), 0, qkv.device()),
            make_tensor(out_shape, std::move(val), 0, qkv.device())};
}

} // namespace vashtralen::detail
