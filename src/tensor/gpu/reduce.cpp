// Reductions along a dimension or over a whole tensor: softmax, max_dim, max_all.
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail::gpu {

GT softmax(const GT& x, std::int64_t d) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, x.shape());
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t len = x.shape()[d];
    const auto& sx = *x.storage();
    // Pieces of whole slices (len x inner values) keep the bindings within the buffer range.
    const std::int64_t step = items_per_piece(st, outer, len * inner);
    for (std::int64_t o0 = 0; len > 0 && inner > 0 && o0 < outer; o0 += step) {
        const std::int64_t oc = std::min(step, outer - o0), span = oc * len * inner;
        const Binding bx = r.bind(sx.buffer, sx.offset + o0 * len * inner, span);
        const Binding bo = r.bind(out, o0 * len * inner, span);
        if (inner == 1) {
            struct {
                std::uint32_t rows, len, off_in, off_out;
            } pc{u32(oc), u32(len), bx.offset, bo.offset};
            r.dispatch(pipeline(st, Shader::softmax_rows, 2, {}), {bx, bo}, &pc, sizeof pc,
                       group_count(st, u32(oc), 1));
        } else {
            struct {
                std::uint32_t outer, len, inner, off_in, off_out;
            } pc{u32(oc), u32(len), u32(inner), bx.offset, bo.offset};
            r.dispatch(pipeline(st, Shader::softmax_strided, 2, {}), {bx, bo}, &pc, sizeof pc,
                       group_count(st, u32(oc * inner), 256));
        }
    }
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

GT max_dim(const GT& x, std::int64_t d, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t len = x.shape()[d];
    if (outer * inner > 0) {
        const Binding bx = r.bind(x), bo = r.bind(out, 0, outer * inner);
        struct {
            std::uint32_t outer, len, inner, off_in, off_out;
        } pc{u32(outer), u32(len), u32(inner), bx.offset, bo.offset};
        r.dispatch(pipeline(st, Shader::max_dim, 2, {}), {bx, bo}, &pc, sizeof pc,
                   group_count(st, u32(outer * inner), 256));
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

GT max_all(const GT& x) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, {});
    const Binding bx = r.bind(x), bo = r.bind(out, 0, 1);
    struct {
        std::uint32_t n, off_in, off_out;
    } pc{u32(x.numel()), bx.offset, bo.offset};
    r.dispatch(pipeline(st, Shader::max_all, 2, {}), {bx, bo}, &pc, sizeof pc, 1);
    r.submit();
    return make_tensor({}, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail::gpu
