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
    std::uint32_t n, chunk, off_in, off_out;
};

} // namespace

namespace {

// Softmax along the middle dimension of an [outer, len, inner] source.
void softmax_into(Recorder& r, const View& src, std::int64_t outer, std::int64_t len,
                  std::int64_t inner, const View& dst) {
    DeviceState& st = r.state();
    if (inner > 1 && len > kMaxLoopTrips) {
        // Beyond one invocation's loop along the dimension: as rows of a transposed copy.
        const std::int64_t n = outer * len * inner;
        auto rows = r.output(n), done = r.output(n);
        strided_copy(r, src, {rows, 0}, {outer, inner, len}, {len * inner, 1, inner},
                     {len * inner, len, 1});
        softmax_into(r, {rows, 0}, outer * inner, len, 1, {done, 0});
        strided_copy(r, {done, 0}, dst, {outer, len, inner}, {len * inner, 1, len},
                     {len * inner, inner, 1});
        return;
    }
    // Pieces of whole slices (len x inner values) keep the bindings within the buffer range.
    const std::int64_t step = items_per_piece(st, outer, len * inner);
    for (std::int64_t o0 = 0; o0 < outer; o0 += step) {
        const std::int64_t oc = std::min(step, outer - o0), span = oc * len * inner;
        const Binding bx = r.bind(src.buffer, src.offset + o0 * len * inner, span);
        const Binding bo = r.bind(dst.buffer, dst.offset + o0 * len * inner, span);
        if (inner == 1) {
            // One workgroup per row.
            std::array<std::uint32_t, GPU_SPEC_ROW_GROUP + 1> spec{};
            spec[GPU_SPEC_ROW_GROUP] =
                std::min<std::uint32_t>(GPU_SOFTMAX_ROW_GROUP_SIZE, st.limits.group_size);
            const SoftmaxRowsPush pc{u32(oc), u32(len), bx.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::softmax_rows, 2, spec), {bx, bo}, pc,
                       group_count(st, u32(oc), 1));
        } else {
            const AlongDimPush pc{u32(oc), u32(len), u32(inner), bx.offset, bo.offset};
            r.dispatch(pipeline(st, shaders::softmax_strided, 2, {}), {bx, bo}, pc,
                       group_count(st, u32(oc * inner)));
        }
    }
}

} // namespace

GT Backend<Gpu>::softmax(const GT& x, std::int64_t d) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, x.shape());
    const auto [outer, inner] = outer_inner(x.shape(), d);
    const std::int64_t len = x.shape()[d];
    if (outer * len * inner > 0) softmax_into(r, view_of(x), outer, len, inner, {out, 0});
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

namespace {

// dst[o, k] = max over i of src[o, i, k] for a [outer, len, inner] source: slices of whole
// [len, inner] blocks at a time, or, when one block is beyond a binding or a shader loop, runs of
// it reduced to partial maxima that are then reduced in turn.
void max_dim_into(Recorder& r, const View& src, std::int64_t outer, std::int64_t len,
                  std::int64_t inner, const View& dst) {
    DeviceState& st = r.state();
    const Pipeline& pipe = pipeline(st, shaders::max_dim, 2, {});
    const std::int64_t limit = piece_floats(st);
    if (len * inner <= limit && len <= kMaxLoopTrips) {
        const std::int64_t step = items_per_piece(st, outer, len * inner);
        for (std::int64_t o0 = 0; o0 < outer; o0 += step) {
            const std::int64_t oc = std::min(step, outer - o0);
            const Binding bx = r.bind(src.buffer, src.offset + o0 * len * inner, oc * len * inner);
            const Binding bo = r.bind(dst.buffer, dst.offset + o0 * inner, oc * inner);
            const AlongDimPush pc{u32(oc), u32(len), u32(inner), bx.offset, bo.offset};
            r.dispatch(pipe, {bx, bo}, pc, group_count(st, u32(oc * inner)));
        }
        return;
    }
    // A row of inner values beyond a binding panics when bound.
    const std::int64_t run = std::clamp<std::int64_t>(limit / inner, 1, kMaxLoopTrips);
    const std::int64_t runs = (len + run - 1) / run;
    auto partial = r.output(runs * inner);
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < runs; ++j) {
            const std::int64_t rc = std::min(run, len - j * run);
            max_dim_into(r, {src.buffer, src.offset + (o * len + j * run) * inner}, 1, rc, inner,
                         {partial, j * inner});
        }
        max_dim_into(r, {partial, 0}, 1, runs, inner, {dst.buffer, dst.offset + o * inner});
    }
}

// dst[0] = the largest of n values: each workgroup reduces a chunk (a few loop trips per
// invocation) to a partial maximum, and the partial maxima are reduced in turn.
void max_all_into(Recorder& r, const View& src, std::int64_t n, const View& dst) {
    DeviceState& st = r.state();
    const Pipeline& pipe = pipeline(st, shaders::max_all, 2, {});
    const std::int64_t limit = piece_floats(st);
    const std::int64_t chunk =
        std::min<std::int64_t>(std::int64_t{st.limits.group_size} * 64, limit);
    const std::int64_t max_groups = std::min<std::int64_t>(st.limits.max_group_count[0], 65535);
    // Pieces of whole chunks within a binding.
    const std::int64_t span = std::min(limit, chunk * max_groups) / chunk * chunk;
    const std::int64_t total = (n + chunk - 1) / chunk;
    auto partial = total > 1 ? r.output(total) : nullptr;
    for (std::int64_t i0 = 0; i0 < n; i0 += span) {
        const std::int64_t len = std::min(span, n - i0), groups = (len + chunk - 1) / chunk;
        const Binding bx = r.bind(src.buffer, src.offset + i0, len);
        const Binding bo =
            partial ? r.bind(partial, i0 / chunk, groups) : r.bind(dst.buffer, dst.offset, 1);
        const MaxAllPush pc{u32(len), u32(chunk), bx.offset, bo.offset};
        r.dispatch(pipe, {bx, bo}, pc, u32(groups));
    }
    if (partial) max_all_into(r, {partial, 0}, total, dst);
}

} // namespace

GT Backend<Gpu>::max_dim(const GT& x, std::int64_t d, const Shape& out_shape) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const auto [outer, inner] = outer_inner(x.shape(), d);
    if (outer * inner > 0) max_dim_into(r, view_of(x), outer, x.shape()[d], inner, {out, 0});
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, x.device());
}

GT Backend<Gpu>::max_all(const GT& x) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    auto out = new_output(r, {});
    max_all_into(r, view_of(x), x.numel(), {out, 0});
    r.submit();
    return make_tensor({}, std::move(out), 0, x.device());
}

} // namespace vashtralen::detail
