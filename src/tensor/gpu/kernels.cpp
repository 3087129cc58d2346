// The helpers of kernels.hpp: storage access, dispatch geometry, the strided copy and the tiling
// of the matrix products.
#include "tensor/gpu/kernels.hpp"

#include "base/panic.hpp"

VASHTRALEN_GPU_SHADER(strided_copy)

namespace vashtralen::detail::gpu {

DeviceState& state_of(const GT& x) {
    return *x.storage()->buffer->state;
}

GT make_tensor(Shape shape, std::shared_ptr<Buffer> buffer, std::int64_t offset,
               const Device<Gpu>& device) {
    auto s = std::make_shared<Storage<Gpu>>();
    s->buffer = std::move(buffer);
    s->offset = offset;
    return GT(std::move(shape), std::move(s), device);
}

std::uint32_t group_count(const DeviceState& st, std::uint64_t n, std::uint32_t size) {
    const std::uint64_t groups = (n + size - 1) / size;
    const std::uint64_t cap = std::min<std::uint64_t>(st.limits.max_group_count[0], 65535);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(groups, cap)));
}

Strided collapse(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& s1,
                 const std::vector<std::int64_t>& s2) {
    // Unit dimensions carry nothing; neighbours merge when both stride sets continue across them.
    std::vector<std::int64_t> sh, a, b;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        if (!sh.empty() && a.back() == s1[i] * shape[i] && b.back() == s2[i] * shape[i]) {
            sh.back() *= shape[i];
            a.back() = s1[i];
            b.back() = s2[i];
            continue;
        }
        sh.push_back(shape[i]);
        a.push_back(s1[i]);
        b.push_back(s2[i]);
    }
    panic_unless(sh.size() <= kMaxRank, "GPU: an index space above the rank limit");
    Strided out;
    out.rank = static_cast<std::uint32_t>(sh.size());
    for (std::size_t i = 0; i < sh.size(); ++i) {
        out.shape[i] = u32(sh[i]);
        out.s1[i] = u32(a[i]);
        out.s2[i] = u32(b[i]);
    }
    return out;
}

// The push constants of strided_copy.comp.
struct StridedCopyPush {
    std::uint32_t n, rank, off_in, off_out;
    std::uint32_t shape[kMaxRank], si[kMaxRank], so[kMaxRank];
};

void strided_copy(Recorder& r, const Binding& src, const Binding& dst, const Shape& shape,
                  const std::vector<std::int64_t>& si, const std::vector<std::int64_t>& so) {
    const std::int64_t n = shape_numel(shape);
    if (n == 0) return;
    const Strided s = collapse(shape, si, so);
    StridedCopyPush pc{};
    pc.n = u32(n);
    pc.rank = s.rank;
    pc.off_in = src.offset;
    pc.off_out = dst.offset;
    for (std::uint32_t i = 0; i < kMaxRank; ++i) {
        pc.shape[i] = s.shape[i];
        pc.si[i] = s.s1[i];
        pc.so[i] = s.s2[i];
    }
    const Pipeline& p = pipeline(r.state(), shaders::strided_copy, 2, {});
    r.dispatch(p, {src, dst}, pc, group_count(r.state(), u32(n)));
}

std::array<std::uint32_t, GPU_SPEC_GEMM_COUNT> GemmTiles::spec() const {
    std::array<std::uint32_t, GPU_SPEC_GEMM_COUNT> s{};
    s[GPU_SPEC_GEMM_THREADS] = wg_m * wg_n;
    s[GPU_SPEC_GEMM_WG_M] = wg_m;
    s[GPU_SPEC_GEMM_WG_N] = wg_n;
    s[GPU_SPEC_GEMM_TM] = tm;
    s[GPU_SPEC_GEMM_TN] = tn;
    s[GPU_SPEC_GEMM_BK] = bk;
    return s;
}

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

} // namespace vashtralen::detail::gpu
