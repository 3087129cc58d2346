// Element-wise operations: binary ones with broadcasting, and maps of one tensor.
#include "tensor/gpu/ops.hpp"

namespace vashtralen::detail::gpu {

GT binary(BinOp op, const GT& a, const GT& b, const Shape& out_shape) {
    DeviceState& st = state_of(a);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::int64_t n = shape_numel(out_shape);
    if (n > 0) {
        // Operand strides over the output's index space; a stretched dimension has stride 0.
        const std::size_t rank = out_shape.size();
        auto operand_strides = [&](const Shape& s) {
            std::vector<std::int64_t> st(rank, 0);
            const auto own = strides_of(s);
            const std::size_t lead = rank - s.size();
            for (std::size_t i = 0; i < s.size(); ++i)
                st[lead + i] = s[i] == 1 ? 0 : own[i];
            return st;
        };
        const auto sa = operand_strides(a.shape()), sb = operand_strides(b.shape());
        // Collapse a's and b's strides together (pairwise), the output being contiguous.
        Strided ca = collapse("binary", out_shape, sa, sb);
        struct {
            std::uint32_t n, off_a, off_b, off_o, rank;
            std::uint32_t shape[max_rank], sa[max_rank], sb[max_rank];
        } pc{};
        const Binding ba = r.bind(a), bb = r.bind(b), bo = r.bind(out, 0, n);
        pc.n = u32(n);
        pc.off_a = ba.offset;
        pc.off_b = bb.offset;
        pc.off_o = bo.offset;
        pc.rank = ca.rank;
        for (std::uint32_t i = 0; i < max_rank; ++i) {
            pc.shape[i] = ca.shape[i];
            pc.sa[i] = ca.s1[i];
            pc.sb[i] = ca.s2[i];
        }
        const std::uint32_t spec[] = {static_cast<std::uint32_t>(op)};
        r.dispatch(pipeline(st, Shader::binary, 3, spec), {ba, bb, bo}, &pc, sizeof pc,
                   group_count(st, u32(n), 256));
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, a.device());
}

GT unary(UnOp op, const GT& x, float s) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    const std::int64_t n = x.numel();
    auto out = new_output(r, x.shape());
    if (n > 0) {
        const Binding bx = r.bind(x), bo = r.bind(out, 0, n);
        struct {
            std::uint32_t n, off_x, off_o;
            float s;
        } pc{u32(n), bx.offset, bo.offset, s};
        const std::uint32_t spec[] = {static_cast<std::uint32_t>(op)};
        r.dispatch(pipeline(st, Shader::unary, 2, spec), {bx, bo}, &pc, sizeof pc,
                   group_count(st, u32(n), 256));
    }
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

} // namespace vashtralen::detail::gpu
