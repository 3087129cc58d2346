// Operations on the arrangement of values: views (narrow, reshape) and copies (permute, cat,
// upsampling).
#include "tensor/gpu/kernels.hpp"

namespace vashtralen::detail {

using namespace gpu;

GT Backend<Gpu>::reshape(const GT& x, const Shape& out_shape) {
    // Every tensor of this backend is contiguous from its offset, so a reshape is a view.
    return GT(out_shape, x.storage(), x.device());
}

// Dimension d splits the input into outer rows of extent * inner elements, of which the range
// takes length * inner. For shape [2, 5, 3] with d = 1, start = 1, length = 2, outer is 2 and
// inner 3: the copy reads 6 elements from offset 3 and 6 more from offset 18, and packs them. The
// view returned above that path shares x's buffer instead.
GT Backend<Gpu>::narrow(const GT& x, std::int64_t d, std::int64_t start, std::int64_t length,
                        const Shape& out_shape) {
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t extent = x.shape()[d];
    const auto& s = *x.storage();
    // A range of the outermost non-unit dimension is contiguous: a view at an element offset.
    if (outer == 1 || length * inner == 0)
        return make_tensor(out_shape, s.buffer, s.offset + start * inner, x.device());
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    strided_copy(r, {s.buffer, s.offset + start * inner}, {out, 0}, {outer, length * inner},
                 {extent * inner, 1}, {length * inner, 1});
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

// Output axis i walks input axis axes[i], so it takes that axis's input stride, while the output
// is written row-major. An input of [2, 3, 4] has strides 12, 4, 1; axes (2, 0, 1) give the output
// [4, 2, 3] and the read strides 1, 12, 4.
GT Backend<Gpu>::permute(const GT& x, const std::vector<int>& axes, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::int64_t n = shape_numel(out_shape);
    const auto in_strides = row_major_strides(x.shape());
    std::vector<std::int64_t> si(axes.size());
    for (std::size_t i = 0; i < axes.size(); ++i)
        si[i] = in_strides[static_cast<std::size_t>(axes[i])];
    if (n > 0) strided_copy(r, view_of(x), {out, 0}, out_shape, si, row_major_strides(out_shape));
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

// A single input comes back as it is, sharing its storage. Otherwise each input fills its own run
// of columns in all output rows: joining [2, 3] and [2, 5] along dimension 1 gives rows of 8, the
// first input written from 0 and the second from 3.
GT Backend<Gpu>::cat(const std::vector<GT>& xs, std::int64_t d, const Shape& out_shape) {
    if (xs.size() == 1) return xs[0];
    DeviceState& st = state_of(xs[0]);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const auto [outer, inner] = outer_inner(out_shape, d);
    const std::int64_t row = out_shape[d] * inner;
    std::int64_t at = 0;
    for (const auto& x : xs) {
        const std::int64_t run = x.shape()[d] * inner;
        if (run > 0 && outer > 0)
            strided_copy(r, view_of(x), {out, at}, {outer, run}, {run, 1}, {row, 1});
        at += run;
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, xs[0].device());
}

// An input stride of 0 on the two copy dimensions rereads the same element. With h = w = 2, input
// element 3 (row 1, column 1) is written to 10, 11, 14 and 15 of its 4 x 4 output plane.
GT Backend<Gpu>::upsample_nearest2x(const GT& x, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::int64_t planes = x.shape()[0] * x.shape()[1], h = x.shape()[2], w = x.shape()[3];
    const std::int64_t n = shape_numel(out_shape);
    // Index space [plane, row, row copy, column, column copy].
    if (n > 0)
        strided_copy(r, view_of(x), {out, 0}, {planes, h, 2, w, 2}, {h * w, w, 0, 1, 0},
                     {4 * h * w, 4 * w, 2 * w, 2, 1});
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail
