/*
 * Works out output shapes and strides for tensor operations and checks their arguments, using
 * shapes and parameters alone rather than any backend's data. A function that returns an output
 * shape validates first, and a bad argument ends in a panic whose text names the operation and the
 * shapes or values concerned. Where a dimension may be given as negative, the normalised index
 * goes back through the reference d, ready for helpers such as outer_inner that accept no negative
 * index. The one piece of outside state used is the calling thread's random generator, which
 * uniform_values advances.
 */
#include "tensor/tensor.hpp"

#include "base/panic.hpp"
#include "base/rng.hpp"

#include <algorithm>
#include <random>

namespace vashtralen {

namespace {
// A template because shapes come with signed extents and also as unsigned 64-bit ones. Rank 0
// prints as "[]".
template <class Dims>
std::string dims_to_string(const Dims& dims) {
    std::string s = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + "]";
}
} // namespace

std::string shape_to_string(const Shape& shape) {
    return dims_to_string(shape);
}
std::string shape_to_string(const std::vector<std::uint64_t>& shape) {
    return dims_to_string(shape);
}

// The product starts at 1, so a rank-0 shape holds one element, while a single zero extent makes
// the count 0.
std::int64_t shape_numel(const Shape& shape) {
    std::int64_t n = 1;
    for (auto e : shape)
        n *= e;
    return n;
}

void tensor_fault(const std::string& message) {
    panic(message);
}

namespace detail {

// Callers carry on with the checked values straight after a test, so they rely on panic not
// returning: check_from_buffer reads buffer->size() right after its null test.
void op_fault(const char* op, const std::string& detail) {
    panic(std::string(op) + ": " + detail);
}

std::string shapes_text(std::initializer_list<const Shape*> shapes) {
    std::string s;
    for (const Shape* sh : shapes) {
        if (!s.empty()) s += " and ";
        s += shape_to_string(*sh);
    }
    return s;
}

// Zero extents pass, since empty tensors are allowed; operations that cannot take them test for
// that themselves. The rank limit also bounds the fixed-size shape arrays of the GPU's strided
// copy.
void check_extents(const char* op, const Shape& shape) {
    for (auto e : shape)
        if (e < 0) op_fault(op, "negative extent in shape " + shape_to_string(shape));
    if (shape.size() > kMaxRank)
        op_fault(op, "rank " + std::to_string(shape.size()) + " of shape " +
                         shape_to_string(shape) + " is above " + std::to_string(kMaxRank));
}

void check_from_vector(std::size_t count, const Shape& shape) {
    // Must come before the count is compared: two negative extents multiply to a positive number,
    // so [-2, -3] would otherwise accept 6 values.
    check_extents("from_vector", shape);
    if (static_cast<std::int64_t>(count) != shape_numel(shape))
        op_fault("from_vector",
                 std::to_string(count) + " values for shape " + shape_to_string(shape));
}

// The offset is in bytes, while the shape counts floats.
void check_from_buffer(const AlignedBuffer* buffer, std::size_t offset, const Shape& shape) {
    check_extents("from_buffer", shape);
    if (!buffer) op_fault("from_buffer", "no buffer for shape " + shape_to_string(shape));
    const std::size_t bytes = static_cast<std::size_t>(shape_numel(shape)) * sizeof(float);
    // The first test guards the unsigned subtraction in the second: with a size of 16 and an
    // offset of 20, it would wrap to a huge number and appear to leave room.
    if (offset > buffer->size() || buffer->size() - offset < bytes)
        op_fault("from_buffer", "buffer of " + std::to_string(buffer->size()) +
                                    " bytes too short for shape " + shape_to_string(shape) +
                                    " at offset " + std::to_string(offset));
    // Alignment is tested on the final address, because an offset that is a multiple of 4 does not
    // help if the buffer's own start is unaligned.
    const std::byte* start = buffer->data() + offset;
    if (reinterpret_cast<std::uintptr_t>(start) % alignof(float) != 0)
        op_fault("from_buffer", "payload at offset " + std::to_string(offset) +
                                    " is not aligned for f32 (shape " + shape_to_string(shape) +
                                    ")");
}

void check_uniform(const Shape& shape, float bound) {
    check_extents("uniform", shape);
    // Written as a negation so that NaN is refused too; bound < 0 would be false for it. A bound
    // of 0 is accepted.
    if (!(bound >= 0)) op_fault("uniform", "bound " + std::to_string(bound) + " is not >= 0");
}

namespace {

std::string conv_text(const Shape& x, const Shape& w, const Shape* bias, const Conv2dParams& p) {
    std::string s = "input " + shape_to_string(x) + ", weight " + shape_to_string(w);
    if (bias) s += ", bias " + shape_to_string(*bias);
    s += ", stride [" + std::to_string(p.stride[0]) + ", " + std::to_string(p.stride[1]) +
         "], padding [" + std::to_string(p.padding[0]) + ", " + std::to_string(p.padding[1]) +
         "], dilation [" + std::to_string(p.dilation[0]) + ", " + std::to_string(p.dilation[1]) +
         "], groups " + std::to_string(p.groups);
    return s;
}

} // namespace

// Input is [N, C, H, W] and weight [O, C / groups, KH, KW]. bias and residual may be null; a
// residual must equal the output shape exactly, with no broadcasting. For height 32, kernel 3,
// padding 1, dilation 1 and stride 2, the kernel spans 3, leaving 32 + 2 - 3 = 31, and 31 / 2 + 1
// = 16 output rows.
Shape conv2d_output(const char* op, const Shape& xs, const Shape& ws, const Shape* bias,
                    const Conv2dParams& p, const Shape* residual) {
    auto fail = [&](const std::string& why) {
        op_fault(op, why + " (" + conv_text(xs, ws, bias, p) + ")");
    };
    if (xs.size() != 4 || ws.size() != 4) fail("expects a rank-4 input and weight");
    const std::int64_t g = p.groups;
    // Comes before the remainders and the division by g below, which a zero would break.
    if (g < 1) fail("groups must be at least 1");
    const std::int64_t n = xs[0], c = xs[1], h = xs[2], wd = xs[3];
    const std::int64_t o = ws[0], kh = ws[2], kw = ws[3];
    if (c % g != 0 || o % g != 0) fail("channels not divisible by groups");
    if (ws[1] != c / g) fail("weight input channels do not match input channels / groups");
    if (kh < 1 || kw < 1 || o < 1) fail("empty kernel");
    if (bias && *bias != Shape{o}) fail("bias shape does not match the output channels");
    for (int i = 0; i < 2; ++i) {
        if (p.stride[i] < 1 || p.dilation[i] < 1 || p.padding[i] < 0)
            fail("stride and dilation must be >= 1, padding >= 0");
    }
    // A dilated kernel spans the gaps between its taps: size 3 with dilation 2 covers 5 positions.
    const std::int64_t ext_h = p.dilation[0] * (kh - 1) + 1, ext_w = p.dilation[1] * (kw - 1) + 1;
    const std::int64_t ph = h + 2 * p.padding[0] - ext_h, pw = wd + 2 * p.padding[1] - ext_w;
    // Zero is fine and means one kernel position. Negatives must be caught before the division,
    // which truncates towards zero: -1 / 2 + 1 would give a plausible size of 1.
    if (ph < 0 || pw < 0 || n < 1 || c < 1) fail("kernel larger than the padded input");
    Shape out{n, o, ph / p.stride[0] + 1, pw / p.stride[1] + 1};
    if (residual && *residual != out)
        fail("residual shape " + shape_to_string(*residual) + " does not match the output shape " +
             shape_to_string(out));
    return out;
}

// Shapes are aligned at their last dimension and missing leading ones count as 1: [4, 1, 3] with
// [5, 3] gives [4, 5, 3].
Shape broadcast_output(const char* op, const Shape& a, const Shape& b) {
    if (a == b) return a;
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t ea = d + a.size() >= rank ? a[d + a.size() - rank] : 1;
        const std::int64_t eb = d + b.size() >= rank ? b[d + b.size() - rank] : 1;
        if (ea != eb && ea != 1 && eb != 1)
            op_fault(op, "shapes " + shapes_text({&a, &b}) + " cannot be broadcast together");
        // Taking the other extent when one is 1, rather than the larger, lets 1 against 0 give 0.
        out[d] = ea == 1 ? eb : ea;
    }
    return out;
}

// Leading batch dimensions must be equal, without broadcasting: [8, 2, 3] with [8, 3, 5] gives [8,
// 2, 5]. The rank tests come first in the condition because the indices r - 1 and r - 2 depend on
// them.
Shape matmul_output(const Shape& sa, const Shape& sb) {
    const std::size_t r = sa.size();
    bool ok = r >= 2 && sb.size() == r && sa[r - 1] == sb[r - 2];
    for (std::size_t i = 0; ok && i + 2 < r; ++i)
        ok = sa[i] == sb[i];
    if (!ok) op_fault("matmul", "shapes " + shapes_text({&sa, &sb}) + " do not fit");
    Shape out(sa.begin(), sa.end() - 1);
    out.push_back(sb[r - 1]);
    return out;
}

// Accepts -r to r - 1 and returns 0 to r - 1: for rank 4, -1 becomes 3. Rank 0 has no valid
// dimension, so any value panics.
std::int64_t checked_dim(const char* op, const Shape& s, std::int64_t dim) {
    const auto r = static_cast<std::int64_t>(s.size());
    if (dim < -r || dim >= r)
        op_fault(op, "dimension " + std::to_string(dim) + " out of range for shape " +
                         shape_to_string(s));
    return dim < 0 ? dim + r : dim;
}

// Needs at least one shape, as the first is the reference for the rank and for every extent except
// that of d.
Shape cat_output(const std::vector<const Shape*>& shapes, std::int64_t dim, std::int64_t& d) {
    const Shape& first = *shapes[0];
    d = checked_dim("cat", first, dim);
    std::int64_t total = 0;
    for (const Shape* s : shapes) {
        bool fits = s->size() == first.size();
        for (std::size_t i = 0; fits && i < first.size(); ++i)
            fits = static_cast<std::int64_t>(i) == d || (*s)[i] == first[i];
        if (!fits) {
            std::string all;
            for (const Shape* y : shapes)
                all += (all.empty() ? "" : ", ") + shape_to_string(*y);
            op_fault("cat", "shapes " + all + " do not fit along dimension " + std::to_string(dim));
        }
        total += (*s)[static_cast<std::size_t>(d)];
    }
    Shape out = first;
    out[static_cast<std::size_t>(d)] = total;
    return out;
}

Shape narrow_output(const Shape& x, std::int64_t dim, std::int64_t start, std::int64_t length,
                    std::int64_t& d) {
    d = checked_dim("narrow", x, dim);
    const std::int64_t extent = x[static_cast<std::size_t>(d)];
    // The end is compared by subtraction so that start + length cannot overflow. An empty range at
    // the very end, start == extent with length 0, is valid.
    if (start < 0 || length < 0 || start > extent || length > extent - start)
        op_fault("narrow", "range " + std::to_string(start) + " + " + std::to_string(length) +
                               " out of bounds for dimension " + std::to_string(dim) +
                               " of shape " + shape_to_string(x));
    Shape out = x;
    out[static_cast<std::size_t>(d)] = length;
    return out;
}

// One target extent may be -1 and is filled from the rest: 24 elements into [4, -1] gives [4, 6].
Shape reshape_output(const Shape& x, const std::vector<std::int64_t>& shape) {
    Shape target = shape;
    std::int64_t known = 1;
    int infer = -1;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == -1) {
            if (infer >= 0)
                op_fault("reshape", "more than one -1 in target " + shape_to_string(shape) +
                                        " for shape " + shape_to_string(x));
            infer = static_cast<int>(i);
        } else if (target[i] < 0) {
            op_fault("reshape", "negative extent in target " + shape_to_string(shape) +
                                    " for shape " + shape_to_string(x));
        } else {
            known *= target[i];
        }
    }
    const std::int64_t n = shape_numel(x);
    if (infer >= 0) {
        // With a known product of 0 the division is impossible, and no single extent would be
        // determined.
        if (known == 0 || n % known != 0)
            op_fault("reshape", "cannot infer -1 in target " + shape_to_string(shape) +
                                    " for shape " + shape_to_string(x));
        target[static_cast<std::size_t>(infer)] = n / known;
    } else if (known != n) {
        op_fault("reshape", "target " + shape_to_string(shape) + " does not hold the " +
                                std::to_string(n) + " elements of shape " + shape_to_string(x));
    }
    check_extents("reshape", target);
    return target;
}

// As many axes as dimensions, all in range and none repeated, make a full permutation. Negative
// axes are refused here, unlike in checked_dim.
Shape permute_output(const Shape& x, const std::vector<int>& axes) {
    const std::size_t r = x.size();
    std::vector<bool> seen(r, false);
    bool ok = axes.size() == r;
    for (std::size_t i = 0; ok && i < axes.size(); ++i) {
        const int a = axes[i];
        if (a < 0 || static_cast<std::size_t>(a) >= r || seen[static_cast<std::size_t>(a)])
            ok = false;
        else
            seen[static_cast<std::size_t>(a)] = true;
    }
    if (!ok) {
        std::string ax;
        for (auto a : axes)
            ax += (ax.empty() ? "" : ", ") + std::to_string(a);
        op_fault("permute", "axes (" + ax + ") do not fit shape " + shape_to_string(x));
    }
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i)
        out[i] = x[static_cast<std::size_t>(axes[i])];
    return out;
}

Shape upsample_output(const Shape& x) {
    if (x.size() != 4)
        op_fault("upsample_nearest2x", "expects [N, C, H, W], got " + shape_to_string(x));
    return {x[0], x[1], 2 * x[2], 2 * x[3]};
}

void check_max_all(const Shape& x) {
    if (shape_numel(x) == 0) op_fault("max_all", "empty tensor of shape " + shape_to_string(x));
}

// Only the reduced dimension must be non-empty: [0, 3] along dimension 1 is accepted and gives
// [0]. The reduced dimension is removed, not kept as 1.
Shape max_dim_output(const Shape& x, std::int64_t dim, std::int64_t& d) {
    d = checked_dim("max_dim", x, dim);
    if (x[static_cast<std::size_t>(d)] == 0)
        op_fault("max_dim",
                 "empty dimension " + std::to_string(dim) + " of shape " + shape_to_string(x));
    Shape out = x;
    out.erase(out.begin() + d);
    return out;
}

// The channels hold three equal parts, each a multiple of the head width, and the output keeps one
// part's count. Zero channels or positions need their own tests because 0 passes any remainder
// test; bands < 1 is tested before it is used as a divisor.
Shape band_attention_output(const Shape& s, std::int64_t bands) {
    if (s.size() != 4 || s[0] != 1 || s[1] % (3 * kAttentionHeadWidth) != 0 || s[1] == 0 ||
        bands < 1 || (s[2] * s[3]) % bands != 0 || s[2] * s[3] == 0)
        op_fault("band_attention", "cannot take qkv of shape " + shape_to_string(s) + " with " +
                                       std::to_string(bands) + " bands");
    return {1, s[1] / 3, s[2], s[3]};
}

// Element counts before and after dimension d: [2, 5, 3, 4] with d = 1 gives 2 and 12. d must
// already be normalised; either product is 1 when there is nothing on that side.
std::pair<std::int64_t, std::int64_t> outer_inner(const Shape& s, std::int64_t d) {
    std::int64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(d); ++i)
        outer *= s[i];
    for (std::size_t i = static_cast<std::size_t>(d) + 1; i < s.size(); ++i)
        inner *= s[i];
    return {outer, inner};
}

std::vector<std::int64_t> row_major_strides(const Shape& s) {
    std::vector<std::int64_t> st(s.size());
    std::int64_t step = 1;
    for (std::size_t i = s.size(); i-- > 0;) {
        st[i] = step;
        step *= s[i];
    }
    return st;
}

// Requires rank >= s.size(), or the unsigned lead wraps. Added leading dimensions and unit ones
// get stride 0, so walking them rereads the same element: [3, 1] at rank 3 gives 0, 1, 0.
std::vector<std::int64_t> broadcast_strides(const Shape& s, std::size_t rank) {
    std::vector<std::int64_t> st(rank, 0);
    const auto own = row_major_strides(s);
    const std::size_t lead = rank - s.size();
    for (std::size_t i = 0; i < s.size(); ++i)
        st[lead + i] = s[i] == 1 ? 0 : own[i];
    return st;
}

// Draws from the calling thread's generator in index order, so results depend on what that thread
// drew before. The clamp keeps a value that rounding pushed past the bound inside [-bound, bound].
void uniform_values(float* out, std::int64_t n, float bound) {
    std::uniform_real_distribution<float> dist(-bound, bound);
    auto& rng = thread_rng();
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = std::clamp(dist(rng), -bound, bound);
}

} // namespace detail

} // namespace vashtralen
