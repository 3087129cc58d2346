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

std::uint32_t group_count(const DeviceState& st, std::uint64_t n, std::uint32_t per_group) {
    const std::uint64_t groups = (n + per_group - 1) / per_group;
    const std::uint64_t cap = std::min<std::uint64_t>(st.limits.max_group_count[0], 65535);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(groups, cap)));
}

std::uint32_t group_count(const DeviceState& st, std::uint64_t n) {
    return group_count(st, n, st.limits.group_size);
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

namespace {

// The floats from an index space's first to its last element under one stride set.
std::int64_t window(const Strided& s, const std::array<std::uint32_t, kMaxRank>& strides) {
    std::int64_t last = 0;
    for (std::uint32_t d = 0; d < s.rank; ++d)
        last += (static_cast<std::int64_t>(s.shape[d]) - 1) * strides[d];
    return last + 1;
}

void copy_piece(Recorder& r, const Pipeline& p, const View& src, const View& dst, const Strided& s,
                std::int64_t in0, std::int64_t out0) {
    const std::int64_t limit = piece_floats(r.state());
    const std::int64_t win_in = window(s, s.s1), win_out = window(s, s.s2);
    if (win_in <= limit && win_out <= limit) {
        const Binding bi = r.bind(src.buffer, src.offset + in0, win_in);
        const Binding bo = r.bind(dst.buffer, dst.offset + out0, win_out);
        StridedCopyPush pc{};
        std::int64_t n = 1;
        for (std::uint32_t d = 0; d < s.rank; ++d)
            n *= s.shape[d];
        pc.n = u32(n);
        pc.rank = s.rank;
        pc.off_in = bi.offset;
        pc.off_out = bo.offset;
        for (std::uint32_t i = 0; i < kMaxRank; ++i) {
            pc.shape[i] = s.shape[i];
            pc.si[i] = s.s1[i];
            pc.so[i] = s.s2[i];
        }
        r.dispatch(p, {bi, bo}, pc, group_count(r.state(), u32(n)));
        return;
    }
    // Cut the dimension that widens the windows most: into runs that fit when the others alone
    // do, else in halves, the others being cut further down.
    std::uint32_t d = 0;
    std::int64_t widest = -1;
    for (std::uint32_t i = 0; i < s.rank; ++i) {
        const std::int64_t w =
            (static_cast<std::int64_t>(s.shape[i]) - 1) * std::max(s.s1[i], s.s2[i]);
        if (w > widest) widest = w, d = i;
    }
    const std::int64_t extent = s.shape[d];
    const std::int64_t rest_in = win_in - (extent - 1) * s.s1[d];
    const std::int64_t rest_out = win_out - (extent - 1) * s.s2[d];
    std::int64_t run = (extent + 1) / 2;
    if (rest_in <= limit && rest_out <= limit) {
        run = extent;
        if (s.s1[d]) run = std::min(run, (limit - rest_in) / s.s1[d] + 1);
        if (s.s2[d]) run = std::min(run, (limit - rest_out) / s.s2[d] + 1);
    }
    for (std::int64_t k = 0; k < extent; k += run) {
        Strided part = s;
        part.shape[d] = u32(std::min(run, extent - k));
        copy_piece(r, p, src, dst, part, in0 + k * s.s1[d], out0 + k * s.s2[d]);
    }
}

} // namespace

void strided_copy(Recorder& r, const View& src, const View& dst, const Shape& shape,
                  const std::vector<std::int64_t>& si, const std::vector<std::int64_t>& so) {
    if (shape_numel(shape) == 0) return;
    const Pipeline& p = pipeline(r.state(), shaders::strided_copy, 2, {});
    copy_piece(r, p, src, dst, collapse(shape, si, so), 0, 0);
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
