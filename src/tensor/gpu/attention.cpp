// The fused banded self-attention, and its value image.
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail::gpu {

std::pair<GT, GT> band_attention(const GT& qkv, std::int64_t bands, const Shape& out_shape) {
    DeviceState& st = state_of(qkv);
    Recorder r(st);
    const std::int64_t heads = qkv.shape()[1] / 96, hw = qkv.shape()[2] * qkv.shape()[3];
    const std::int64_t len = hw / bands;
    auto att = new_output(r, out_shape);
    auto val = new_output(r, out_shape);
    const std::int64_t n = shape_numel(out_shape);
    const Binding bq = r.bind(qkv), ba = r.bind(att, 0, n), bv = r.bind(val, 0, n);

    // Value image: channels 64..95 of each head's 96.
    Binding from = bq;
    from.offset += u32(64 * hw);
    strided_copy(r, from, bv, {heads, 32 * hw}, {96 * hw, 1}, {32 * hw, 1});

    const std::uint32_t qb = std::min<std::uint32_t>(64, st.limits.max_invocations);
    const std::uint32_t spec[] = {qb, 32};
    struct {
        std::uint32_t hw, len, off_in, off_out;
    } pc{u32(hw), u32(len), bq.offset, ba.offset};
    r.dispatch(pipeline(st, Shader::band_attention, 2, spec), {bq, ba}, &pc, sizeof pc,
               u32((len + qb - 1) / qb), u32(bands), u32(heads));
    r.submit();
    return {make_tensor(out_shape, std::move(att), 0, qkv.device()),
            make_tensor(out_shape, std::move(val), 0, qkv.device())};
}

} // namespace vashtralen::detail::gpu
