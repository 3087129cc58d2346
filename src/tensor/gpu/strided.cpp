// Index spaces with strides, shared by the element-wise and the copying operations.
#include "base/panic.hpp"
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail::gpu {

// Built from the last dimension backwards, in elements: [2, 3, 4] gives 12, 4, 1. Rank 0 gives an
// empty list.
std::vector<std::int64_t> strides_of(const Shape& shape) {
    std::vector<std::int64_t> s(shape.size());
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = step;
        step *= shape[i];
    }
    return s;
}

// Reduces a walk over two stride sets to as few dimensions as this left-to-right pass can merge.
// Shape [2, 3, 4] with strides 12, 4, 1 in both sets becomes one dimension of 24 with stride 1; a
// shape of unit dimensions only ends at rank 0.
Strided collapse(const char* op, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& s1, const std::vector<std::int64_t>& s2) {
    // Unit dimensions carry nothing; neighbours merge when both stride sets continue across them.
    std::vector<std::int64_t> sh, a, b;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        // Both sets must agree, since a merged dimension has one stride per set. Neighbours with
        // stride 0 also pass the test, as 0 == 0 * n.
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
    // Tested after merging, so a longer shape is accepted when enough of its dimensions fold
    // together.
    if (sh.size() > kMaxRank)
        panic(std::string("GPU: ") + op + " over more than " + std::to_string(kMaxRank) +
              " dimensions that cannot be merged");
    Strided out;
    out.rank = static_cast<std::uint32_t>(sh.size());
    for (std::size_t i = 0; i < sh.size(); ++i) {
        out.shape[i] = u32(sh[i]);
        out.s1[i] = u32(a[i]);
        out.s2[i] = u32(b[i]);
    }
    return out;
}

// Records the copy only; the caller submits the recorder. si steps through src and so through dst,
// each from its binding's offset.
void strided_copy(Recorder& r, const Binding& src, const Binding& dst, const Shape& shape,
                  const std::vector<std::int64_t>& si, const std::vector<std::int64_t>& so) {
    const std::int64_t n = shape_numel(shape);
    if (n == 0) return;
    const Strided s = collapse("copy", shape, si, so);
    // The order of the fields has to match the shader's push constants. With six dimensions this
    // is 22 words, or 88 bytes, within GPU_MAX_PUSH_BYTES.
    struct {
        std::uint32_t n, rank, off_in, off_out;
        std::uint32_t shape[kMaxRank], si[kMaxRank], so[kMaxRank];
    } pc{};
    pc.n = u32(n);
    pc.rank = s.rank;
    pc.off_in = src.offset;
    pc.off_out = dst.offset;
    for (std::uint32_t i = 0; i < kMaxRank; ++i) {
        pc.shape[i] = s.shape[i];
        pc.si[i] = s.s1[i];
        pc.so[i] = s.s2[i];
    }
    const Pipeline& p = pipeline(r.state(), Shader::copy_strided, 2, {});
    r.dispatch(p, {src, dst}, &pc, sizeof pc, group_count(r.state(), u32(n), 256));
}

} // namespace vashtralen::detail::gpu
