// Reductions along a dimension or over a whole tensor: softmax, max_dim, max_all.
#include "tensor/gpu/kernels.hpp"

VASHTRALEN_GPU_SHADER(softmax_rows)
VASHTRALEN_GPU_SHADER(softmax_strided)
VASHTRALEN_GPU_SHADER(max_dim)
VASHTRALEN_GPU_SHADER(max_all)

namespace vashtralen::detail {

using namespace gpu;

namespace {

// The push constants of softmax_rows.comp.
struct SoftmaxRowsPush {
    std::uint32_t rows, len, off_in, off_out;
};
// The push constants of softmax_strided.comp and max_dim.comp: [outer, len, inner] along the
// dimension.
struct AlongDimPush {
    std::uint32_t outer, len, inner, off_in, off_out;
};
// The push constants of max_all.comp.
struct MaxAllPush {
    std::uint32_t n, off_in, off_out;
};

} // namespace

GT Backend<Gpu>::softmax(const GT& x, std::int64_t d) {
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
            // One workgroup per row.
            const SoftmaxRowsPush pc{u32(oc), u32(len), bx.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::softmax_rows, 2, {}), {bx, bo}, pc,
                       group_count(st, u32(oc), 1));
        } else {
            const AlongDimPush pc{u32(oc), u32(len), u32(inner), bx.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::softmax_strided, 2, {}), {bx, bo}, pc,
                       group_count(st, u32(oc * inner)));
        }
    }
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

GT Backend<Gpu>::max_dim(const GT& x, std::int64_t d, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t len = x.shape()[d];
    if (outer * inner > 0) {
        const Binding bx = r.bind(x), bo = r.bind(out, 0, outer * inner);
        const AlongDimPush pc{u32(outer), u32(len), u32(inner), bx.offset, bo.offset};
        r.dispatch(pipeline(st, shaders::max_dim, 2, {}), {bx, bo}, pc,
                   group_count(st, u32(outer * inner)));
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

GT Backend<Gpu>::max_all(const GT& x) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, {});
    const Binding bx = r.bind(x), bo = r.bind(out, 0, 1);
    // One workgroup.
    const MaxAllPush pc{u32(x.numel()), bx.offset, bo.offset};
    r.dispatch(pipeline(st, shaders::max_all, 2, {}), {bx, bo}, pc, 1);
    r.submit();
    return make_tensor({}, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail
