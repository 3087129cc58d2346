// Element-wise operations: binary ones with broadcasting, and maps of one tensor.
#include "tensor/gpu/kernels.hpp"

// Computes element-wise results by recording compute dispatches into a fresh output buffer and
// submitting them once. The public operations only choose an operation code and pass it to one of
// two shared routines, for two operands or for one. The code becomes a specialisation constant,
// while sizes, offsets and strides travel as push constants. Both routines cut long work into
// pieces that fit a storage buffer binding, and both still submit and return a tensor when there
// are no elements.
VASHTRALEN_GPU_SHADER(binary)
VASHTRALEN_GPU_SHADER(unary)

namespace vashtralen::detail {

using namespace gpu;

namespace {

// The operation codes of binary.comp and unary.comp.
enum class BinOp : std::uint32_t {
    // These values reach the shader as the constant at GPU_SPEC_OP, so they come from the macros
    // and not from the order of the enumerators.
    Add = GPU_BINARY_ADD,
    Sub = GPU_BINARY_SUB,
    Mul = GPU_BINARY_MUL
};
enum class UnOp : std::uint32_t {
    MulScalar = GPU_UNARY_MUL_SCALAR,
    DivScalar = GPU_UNARY_DIV_SCALAR,
    Sigmoid = GPU_UNARY_SIGMOID,
    Silu = GPU_UNARY_SILU,
};

// The push constants of binary.comp.
struct BinaryPush {
    // The member order is the layout the shader reads. n counts the elements of one piece, and
    // each offset says where that piece starts inside its bound window.
    std::uint32_t n, off_a, off_b, off_o, rank;
    std::uint32_t shape[kMaxRank], sa[kMaxRank], sb[kMaxRank];
};
// The push constants of unary.comp.
struct UnaryPush {
    std::uint32_t n, off_x, off_o;
    // Only the two scalar operations pass a meaningful value; sigmoid and silu pass 0.
    float s;
};

GT binary(BinOp op, const GT& a, const GT& b, const Shape& out_shape) {
    DeviceState& st = state_of(a);
    Recorder r(st);
    auto out = new_output(r, out_shape);
    const std::int64_t n = shape_numel(out_shape);
    if (n > 0) {
        // Operand strides over the output's index space; a stretched dimension has stride 0.
        const std::size_t rank = out_shape.size();
        // For an output of [2,3,4] with a of the same shape and b of [4], the strides are [12,4,1]
        // and [0,0,1]. Collapsing merges the first two dimensions and leaves shape [6,4] with
        // strides [4,1] and [0,1].
        const auto sa = broadcast_strides(a.shape(), rank), sb = broadcast_strides(b.shape(), rank);
        // Collapse a's and b's strides together (pairwise), the output being contiguous.
        Strided ca = collapse(out_shape, sa, sb);
        BinaryPush pc{};
        pc.rank = ca.rank;
        for (std::uint32_t i = 0; i < kMaxRank; ++i) {
            pc.shape[i] = ca.shape[i];
            pc.sa[i] = ca.s1[i];
            pc.sb[i] = ca.s2[i];
        }
        std::array<std::uint32_t, GPU_SPEC_OP + 1> spec{};
        spec[GPU_SPEC_OP] = static_cast<std::uint32_t>(op);
        const Pipeline& pipe = pipeline(st, shaders::binary, 3, spec);
        // Pieces along the outermost dimension keep every binding within the storage buffer
        // range; an operand's window runs from its piece's first to its last index.
        const std::int64_t rows = ca.rank ? ca.shape[0] : 1, row = n / rows;
        // Gives the distance from a row's first element to its furthest one. It starts at
        // dimension 1 because the outermost dimension is added per piece.
        auto rest = [&](const auto& strides) {
            std::int64_t last = 0;
            for (std::uint32_t d = 1; d < ca.rank; ++d)
                last += (static_cast<std::int64_t>(ca.shape[d]) - 1) * strides[d];
            return last;
        };
        const std::int64_t ra = rest(ca.s1), rb = rest(ca.s2);
        const std::int64_t sa0 = ca.rank ? ca.s1[0] : 0, sb0 = ca.rank ? ca.s2[0] : 0;
        // One more row advances the output by row and the operands by sa0 and sb0, so the largest
        // of the three limits how many rows a piece takes.
        const std::int64_t step = items_per_piece(st, rows, std::max({row, sa0, sb0}));
        const auto& xa = *a.storage();
        const auto& xb = *b.storage();
        for (std::int64_t r0 = 0; r0 < rows; r0 += step) {
            const std::int64_t rc = std::min(step, rows - r0);
            // In the [6,4] example a single piece of 6 rows binds 5*4 + 3 + 1 = 24 floats of a,
            // but 5*0 + 3 + 1 = 4 of b, whose window is the same for every piece.
            const Binding ba = r.bind(xa.buffer, xa.offset + r0 * sa0, (rc - 1) * sa0 + ra + 1);
            const Binding bb = r.bind(xb.buffer, xb.offset + r0 * sb0, (rc - 1) * sb0 + rb + 1);
            const Binding bo = r.bind(out, r0 * row, rc * row);
            pc.n = u32(rc * row);
            pc.off_a = ba.offset;
            pc.off_b = bb.offset;
            pc.off_o = bo.offset;
            // The shader must walk only this piece's rows; the strides and inner dimensions stay
            // as they are.
            if (ca.rank) pc.shape[0] = u32(rc);
            r.dispatch(pipe, {ba, bb, bo}, pc, group_count(st, u32(rc * row)));
        }
    }
    r.submit();
    return make_tensor(out_shape, std::move(out), 0, a.device());
}

GT unary(UnOp op, const GT& x, float s) {
    DeviceState& st = state_of(x);
    Recorder r(st);
    const std::int64_t n = x.numel();
    auto out = new_output(r, x.shape());
    const auto& sx = *x.storage();
    std::array<std::uint32_t, GPU_SPEC_OP + 1> spec{};
    spec[GPU_SPEC_OP] = static_cast<std::uint32_t>(op);
    // Each item spans one float in both bindings. If a binding holds 1000 floats, 2500 elements
    // run as 1000, 1000 and 500. For n = 0 the step is 1 and the loop body is skipped.
    const std::int64_t step = items_per_piece(st, n, 1);
    for (std::int64_t i0 = 0; i0 < n; i0 += step) {
        const std::int64_t len = std::min(step, n - i0);
        // The input window adds the tensor's own offset, while the new output starts at 0.
        const Binding bx = r.bind(sx.buffer, sx.offset + i0, len), bo = r.bind(out, i0, len);
        const UnaryPush pc{u32(len), bx.offset, bo.offset, s};
        r.dispatch(pipeline(st, shaders::unary, 2, spec), {bx, bo}, pc, group_count(st, u32(len)));
    }
    r.submit();
    return make_tensor(x.shape(), std::move(out), 0, x.device());
}

} // namespace

GT Backend<Gpu>::add(const GT& a, const GT& b, const Shape& out_shape) {
    return binary(BinOp::Add, a, b, out_shape);
}
GT Backend<Gpu>::sub(const GT& a, const GT& b, const Shape& out_shape) {
    return binary(BinOp::Sub, a, b, out_shape);
}
GT Backend<Gpu>::mul(const GT& a, const GT& b, const Shape& out_shape) {
    return binary(BinOp::Mul, a, b, out_shape);
}
GT Backend<Gpu>::mul_scalar(const GT& x, float s) {
    return unary(UnOp::MulScalar, x, s);
}
GT Backend<Gpu>::div_scalar(const GT& x, float s) {
    return unary(UnOp::DivScalar, x, s);
}
GT Backend<Gpu>::sigmoid(const GT& x) {
    return unary(UnOp::Sigmoid, x, 0);
}
GT Backend<Gpu>::silu(const GT& x) {
    return unary(UnOp::Silu, x, 0);
}

} // namespace vashtralen::detail
