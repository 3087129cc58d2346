// Batched matrix product.
#include "tensor/gpu/kernels.hpp"

// Multiplies stacks of matrices by recording dispatches whose workgroups each cover one tile of
// the result. The shape decides the path: an empty result records no work, an inner dimension of
// zero becomes a fill, and the rest is cut by batches or, for large matrices, by rows. All paths
// share one recorder and end in one submission.
VASHTRALEN_GPU_SHADER(matmul)

namespace vashtralen::detail {

using namespace gpu;

namespace {

// The push constants of matmul.comp.
struct MatmulPush {
    std::uint32_t m, n, k, off_a, off_b, off_o;
};

} // namespace

GT Backend<Gpu>::matmul(const GT& a, const GT& b, const Shape& out_shape) {
    DeviceState& st = state_of(a);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::size_t rank = a.shape().size();
    const std::int64_t m = a.shape()[rank - 2], k = a.shape()[rank - 1], n = b.shape()[rank - 1];
    // Leading dimensions are flattened: an output of [2,3,4,5] gives 120 / 20 = 6 products. The
    // condition avoids dividing by zero.
    const std::int64_t batch = m * n != 0 ? shape_numel(out_shape) / (m * n) : 0;
    const std::int64_t total = shape_numel(out_shape);
    // A sum over no terms is zero, so the result is filled and the operands are not bound.
    if (total > 0 && k == 0) {
        r.fill_zero(out, static_cast<VkDeviceSize>(total) * sizeof(float));
    } else if (total > 0) {
        const GemmTiles t = gemm_tiles(st);
        const auto spec = t.spec();
        const auto& sa = *a.storage();
        const auto& sb = *b.storage();
        const Pipeline& pipe = pipeline(st, shaders::matmul, 3, spec);
        // Several batches may be combined only with complete rows, since the push constants carry
        // mc but no separate distance between matrices.
        auto piece = [&](std::int64_t z0, std::int64_t zc, std::int64_t m0, std::int64_t mc) {
            const Binding ba =
                r.bind(sa.buffer, sa.offset + z0 * m * k + m0 * k, (zc - 1) * m * k + mc * k);
            // Each result row needs all of b's matrix, so b is never cut by rows. It advances by k
            // * n per batch, which requires as many matrices in b as in the output.
            const Binding bb = r.bind(sb.buffer, sb.offset + z0 * k * n, zc * k * n);
            const Binding bo = r.bind(out, z0 * m * n + m0 * n, (zc - 1) * m * n + mc * n);
            const MatmulPush pc{u32(mc), u32(n), u32(k), ba.offset, bb.offset, bo.offset};
            // x counts column tiles, y row tiles and z batches. With tiles 64 wide, n = 100 needs
            // (100 + 63) / 64 = 2 groups.
            r.dispatch(pipe, {ba, bb, bo}, pc, u32((n + t.bn() - 1) / t.bn()),
                       u32((mc + t.bm() - 1) / t.bm()), u32(zc));
        };
        if (std::max(m * k, m * n) <= piece_floats(st)) {
            // Batches in pieces that keep every binding within the storage buffer range.
            const std::int64_t step = items_per_piece(st, batch, std::max({m * k, k * n, m * n}));
            for (std::int64_t z0 = 0; z0 < batch; z0 += step)
                piece(z0, std::min(step, batch - z0), 0, m);
        } else {
            // One product at a time in blocks of rows; a right operand beyond a binding panics
            // when bound.
            const std::int64_t step = items_per_piece(st, m, std::max(k, n));
            // With m = 10 and a step of 4, each product runs as rows 0-3, 4-7 and 8-9.
            for (std::int64_t z = 0; z < batch; ++z)
                for (std::int64_t m0 = 0; m0 < m; m0 += step)
                    piece(z, 1, m0, std::min(step, m - m0));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, a.device());
}

} // namespace vashtralen::detail
