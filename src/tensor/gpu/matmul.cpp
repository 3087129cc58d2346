// Batched matrix product, and the tile sizes that it shares with the convolution.
#include "tensor/gpu/ops.hpp"

#include <algorithm>

namespace vashtralen::detail::gpu {

GemmTiles gemm_tiles(const DeviceState& st) {
    const Limits& l = st.limits;
    GemmTiles t{16, 16, 4, 4, 16};
    if (l.type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        // A processor adapter runs a subgroup as one SIMD register: fewer invocations, each with
        // a larger block, keep more of the product in registers.
        t = {8, 8, 8, 8, 32};
    }
    // Shrink until the workgroup and its two shared slices fit the device.
    while (t.wg_m * t.wg_n > l.max_invocations || t.wg_n > l.max_group_size[0] ||
           t.wg_m * t.wg_n > l.max_group_size[0]) {
        if (t.wg_m >= t.wg_n)
            t.wg_m /= 2;
        else
            t.wg_n /= 2;
    }
    while (t.bk > 4 && t.bk * (t.bm() + t.bn()) * 4 > l.max_shared_memory)
        t.bk /= 2;
    return t;
}

GT matmul(const GT& a, const GT& b, const Shape& out_shape) {
    DeviceState& st = state_of(a);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::size_t rank = a.shape().size();
    const std::int64_t m = a.shape()[rank - 2], k = a.shape()[rank - 1], n = b.shape()[rank - 1];
    const std::int64_t batch = m * n != 0 ? shape_numel(out_shape) / (m * n) : 0;
    const std::int64_t total = shape_numel(out_shape);
    if (total > 0 && k == 0) {
        r.fill_zero(out, static_cast<VkDeviceSize>(total) * sizeof(float));
    } else if (total > 0) {
        const GemmTiles t = gemm_tiles(st);
        const std::uint32_t spec[] = {t.wg_m * t.wg_n, t.wg_m, t.wg_n, t.tm, t.tn, t.bk};
        const auto& sa = *a.storage();
        const auto& sb = *b.storage();
        const Pipeline& pipe = pipeline(st, Shader::matmul, 3, spec);
        // Batches in pieces that keep every binding within the storage buffer range.
        const std::int64_t step = items_per_piece(st, batch, std::max({m * k, k * n, m * n}));
        for (std::int64_t z0 = 0; z0 < batch; z0 += step) {
            const std::int64_t zc = std::min(step, batch - z0);
            const Binding ba = r.bind(sa.buffer, sa.offset + z0 * m * k, zc * m * k);
            const Binding bb = r.bind(sb.buffer, sb.offset + z0 * k * n, zc * k * n);
            const Binding bo = r.bind(out, z0 * m * n, zc * m * n);
            struct {
                std::uint32_t m, n, k, off_a, off_b, off_o;
            } pc{u32(m), u32(n), u32(k), ba.offset, bb.offset, bo.offset};
            r.dispatch(pipe, {ba, bb, bo}, &pc, sizeof pc, u32((n + t.bn() - 1) / t.bn()),
                       u32((m + t.bm() - 1) / t.bm()), u32(zc));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, a.device());
}

} // namespace vashtralen::detail::gpu
