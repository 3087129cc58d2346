/*
 * Builds the two tables the parameterised tests index, one of operation cases and one of shape and
 * device faults, and supplies each case's inputs and the comparison of results. An operation case
 * pairs one generic call, instantiated for the CPU and the GPU tensor types, with a slow
 * double-precision reference written as plain index loops over row-major data. The add_ functions
 * append rows in a fixed order to a table built once on first use, and tests refer to a row by its
 * index. A test draws values with case_inputs, runs the backend call, and hands each output to
 * compare, where an empty string means agreement. Fault rows carry the exact panic text instead of
 * a reference.
 */
#include "op_cases.hpp"

#include "tensor/gpu_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>

namespace vashtralen::test {
namespace {

// ---- double-precision reference ----

std::vector<std::int64_t> strides_of(const Shape& s) {
    // Row-major strides, built from the last dimension back: {2, 3, 4} gives {12, 4, 1}. A scalar
    // shape gives an empty list, so index sums over it stay 0.
    std::vector<std::int64_t> st(s.size());
    std::int64_t m = 1;
    // The test decrements before the body runs, so i takes the values size-1 down to 0 without the
    // unsigned counter wrapping below zero inside the loop.
    for (std::size_t i = s.size(); i-- > 0;) {
        st[i] = m;
        m *= s[i];
    }
    return st;
}

// The index of every dimension of element flat of shape s.
std::vector<std::int64_t> unravel(std::int64_t flat, const Shape& s) {
    // The last dimension varies fastest, matching strides_of. Element 17 of {2, 3, 4}: 17 % 4 = 1
    // leaves 4, 4 % 3 = 1 leaves 1, 1 % 2 = 1, so the index is {1, 1, 1}, and 12 + 4 + 1 is 17
    // again.
    std::vector<std::int64_t> idx(s.size());
    for (std::size_t i = s.size(); i-- > 0;) {
        idx[i] = flat % s[i];
        flat /= s[i];
    }
    return idx;
}

// Applies f elementwise with broadcasting. The shapes must already be compatible: nothing here
// checks them, and a mismatch would index outside an operand.
template <class F>
Host ref_binary(const Host& a, const Host& b, F f) {
    const std::size_t r = std::max(a.shape.size(), b.shape.size());
    // Both shapes are right-aligned by filling missing leading dimensions with 1, so {1, 2, 7}
    // with {1, 7} is treated as {1, 2, 7} with {1, 1, 7}. The data itself needs no change, because
    // leading unit dimensions leave the row-major order alone.
    Shape pa(r, 1), pb(r, 1), so(r);
    std::copy(a.shape.begin(), a.shape.end(), pa.begin() + (r - a.shape.size()));
    std::copy(b.shape.begin(), b.shape.end(), pb.begin() + (r - b.shape.size()));
    for (std::size_t i = 0; i < r; ++i)
        so[i] = pa[i] == 1 ? pb[i] : pa[i];
    // Strides come from the padded operand shapes, not from the output shape, since the operands'
    // values are stored without repetition.
    const auto sa = strides_of(pa), sb = strides_of(pb);
    Host out{so, std::vector<double>(static_cast<std::size_t>(shape_numel(so)))};
    for (std::int64_t flat = 0; flat < shape_numel(so); ++flat) {
        const auto idx = unravel(flat, so);
        std::int64_t ia = 0, ib = 0;
        for (std::size_t d = 0; d < r; ++d) {
            // A unit dimension contributes nothing, so its single value is reused along the whole
            // output dimension. For {3, 1, 5} with {1, 4, 1} at output index {2, 3, 4}, ia is 2*5
            // + 0 + 4 = 14 and ib is 3.
            ia += (pa[d] == 1 ? 0 : idx[d]) * sa[d];
            ib += (pb[d] == 1 ? 0 : idx[d]) * sb[d];
        }
        out.v[static_cast<std::size_t>(flat)] = f(a.v[ia], b.v[ib]);
    }
    return out;
}

// Applies f to every value in a copy, so the shape carries over and the caller's Host stays as it
// was.
template <class F>
Host ref_map(const Host& x, F f) {
    Host out = x;
    for (double& v : out.v)
        v = f(v);
    return out;
}

// In double precision this stays finite for every float input: a very negative x makes the
// exponential infinite and the quotient 0, and a very positive x makes the exponential 0 and the
// quotient 1.
double ref_sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Takes operands of equal rank, at least 2, with identical leading dimensions; batch dimensions
// are not broadcast here. The extents m and k must be nonzero because the batch count is found by
// division.
Host ref_matmul(const Host& a, const Host& b) {
    const std::size_t r = a.shape.size();
    const std::int64_t m = a.shape[r - 2], k = a.shape[r - 1], n = b.shape[r - 1];
    // All leading dimensions collapse into one batch count: {2, 3, 7, 5} holds 210 values, and 210
    // / (7 * 5) gives 6 matrices.
    const std::int64_t batch = shape_numel(a.shape) / (m * k);
    Shape so = a.shape;
    so.back() = n;
    Host out{so, std::vector<double>(static_cast<std::size_t>(batch * m * n))};
    for (std::int64_t q = 0; q < batch; ++q)
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
                double acc = 0;
                // Row i of matrix q in a starts at (q * m + i) * k, while b is stored with rows of
                // length n, so its element l, j sits at (q * k + l) * n + j.
                for (std::int64_t l = 0; l < k; ++l)
                    acc += a.v[(q * m + i) * k + l] * b.v[(q * k + l) * n + j];
                out.v[(q * m + i) * n + j] = acc;
            }
    return out;
}

// Extents before d, at d and after d.
std::array<std::int64_t, 3> around(const Shape& s, std::int64_t d) {
    // Reduces any shape to three extents, so that element i along d lies at (o * len + i) * inner
    // + k. For {1, 20, 5, 6} and d = 1 the result is {1, 20, 30}. The dimension must be
    // non-negative by now; callers pass it through dim_of first where it may count from the end.
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t i = 0; i < d; ++i)
        outer *= s[i];
    for (std::size_t i = d + 1; i < s.size(); ++i)
        inner *= s[i];
    return {outer, s[d], inner};
}

// Maps a dimension counted from the end to its index, so -1 on a rank-4 shape becomes 3. The
// result is not range-checked.
std::int64_t dim_of(const Shape& s, std::int64_t d) {
    return d < 0 ? d + static_cast<std::int64_t>(s.size()) : d;
}

// Normalises along one dimension and keeps the shape, handling each line of len values separately.
Host ref_softmax(const Host& x, std::int64_t dim) {
    const auto [outer, len, inner] = around(x.shape, dim_of(x.shape, dim));
    Host out = x;
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t k = 0; k < inner; ++k) {
            // Position of element i on the current line; neighbours along the dimension are inner
            // values apart, which is what lets one loop serve any dimension.
            auto at = [&](std::int64_t i) { return (o * len + i) * inner + k; };
            // The largest logit is subtracted before exponentiating, so each exponent is at most 0
            // and the largest term is exactly 1. Without that, a logit near 30000 would overflow
            // even a double, whose exponential ends near 709.
            double m = -std::numeric_limits<double>::infinity(), sum = 0;
            for (std::int64_t i = 0; i < len; ++i)
                m = std::max(m, x.v[at(i)]);
            for (std::int64_t i = 0; i < len; ++i)
                sum += std::exp(x.v[at(i)] - m);
            for (std::int64_t i = 0; i < len; ++i)
                out.v[at(i)] = std::exp(x.v[at(i)] - m) / sum;
        }
    return out;
}

// Takes the maximum along one dimension and drops that dimension: {2, 3, 4} over dimension 1 gives
// {2, 4}.
Host ref_max_dim(const Host& x, std::int64_t dim) {
    const std::int64_t d = dim_of(x.shape, dim);
    const auto [outer, len, inner] = around(x.shape, d);
    Shape so = x.shape;
    so.erase(so.begin() + d);
    Host out{so, std::vector<double>(static_cast<std::size_t>(outer * inner))};
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t k = 0; k < inner; ++k) {
            // The fold starts at minus infinity so that all-negative lines come out right.
            // std::max(m, NaN) keeps m, so this reference is for inputs without NaN; the
            // special-value rows fold with nan_max instead.
            double m = -std::numeric_limits<double>::infinity();
            for (std::int64_t i = 0; i < len; ++i)
                m = std::max(m, x.v[(o * len + i) * inner + k]);
            out.v[o * inner + k] = m;
        }
    return out;
}

// Joins along one dimension, with the output extent being the sum of the inputs' extents there.
// The other extents are taken from the first input and must agree in the rest.
Host ref_cat(const std::vector<Host>& xs, std::int64_t dim) {
    const std::int64_t d = dim_of(xs[0].shape, dim);
    Shape so = xs[0].shape;
    // The copied extent is cleared first, because the loop then adds every input including the
    // first.
    so[d] = 0;
    for (const auto& x : xs)
        so[d] += x.shape[d];
    const auto [outer, total, inner] = around(so, d);
    Host out{so, {}};
    out.v.reserve(static_cast<std::size_t>(shape_numel(so)));
    for (std::int64_t o = 0; o < outer; ++o)
        for (const auto& x : xs) {
            // One input's contiguous contribution to each outer step. Channels 48, 16 and 3 over
            // 4x4 planes give runs of 768, 256 and 48 values, together the 67 * 16 = 1072 of the
            // output. Appending them input by input inside the outer loop yields row-major order
            // directly.
            const std::int64_t run = x.shape[d] * inner;
            out.v.insert(out.v.end(), x.v.begin() + o * run, x.v.begin() + (o + 1) * run);
        }
    return out;
}

// Copies the range [start, start + length) of one dimension. The range must lie inside the extent,
// as the iterators are not checked.
Host ref_narrow(const Host& x, std::int64_t dim, std::int64_t start, std::int64_t length) {
    const std::int64_t d = dim_of(x.shape, dim);
    const auto [outer, extent, inner] = around(x.shape, d);
    Shape so = x.shape;
    so[d] = length;
    Host out{so, {}};
    // Each outer step keeps one contiguous block. For {3, 5, 4}, dimension 1, start 1, length 3,
    // the step o = 1 copies values 24 to 35, since (5 + 1) * 4 = 24 and (5 + 1 + 3) * 4 = 36.
    for (std::int64_t o = 0; o < outer; ++o)
        out.v.insert(out.v.end(), x.v.begin() + (o * extent + start) * inner,
                     x.v.begin() + (o * extent + start + length) * inner);
    return out;
}

// Output dimension i is source dimension axes[i], so axes {0, 2, 3, 1} turn {2, 3, 4, 5} into {2,
// 4, 5, 3}. The axes must be non-negative and each used once.
Host ref_permute(const Host& x, const std::vector<int>& axes) {
    Shape so(axes.size());
    for (std::size_t i = 0; i < axes.size(); ++i)
        so[i] = x.shape[axes[i]];
    const auto sx = strides_of(x.shape);
    Host out{so, std::vector<double>(x.v.size())};
    // Walks the output in order and looks up each source. In the example above the source strides
    // are {60, 20, 5, 1}, so output index {0, 1, 2, 2} reads 0 + 1*5 + 2*1 + 2*20 = 47.
    for (std::int64_t flat = 0; flat < shape_numel(so); ++flat) {
        const auto idx = unravel(flat, so);
        std::int64_t src = 0;
        for (std::size_t i = 0; i < axes.size(); ++i)
            src += idx[i] * sx[axes[i]];
        out.v[flat] = x.v[src];
    }
    return out;
}

// Doubles both spatial extents of a rank-4 input by repeating values, so each source value fills a
// 2x2 block and the output holds four times as many.
Host ref_upsample(const Host& x) {
    const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
    Host out{{n, c, 2 * h, 2 * w}, std::vector<double>(x.v.size() * 4)};
    // Batch and channel are walked as one run of n * c planes, since neither affects which source
    // pixel is read. Integer halving picks that pixel: output row 3, column 4 reads row 1, column
    // 2.
    for (std::int64_t p = 0; p < n * c; ++p)
        for (std::int64_t i = 0; i < 2 * h; ++i)
            for (std::int64_t j = 0; j < 2 * w; ++j)
                out.v[(p * 2 * h + i) * 2 * w + j] = x.v[(p * h + i / 2) * w + j / 2];
    return out;
}

// Direct grouped convolution. The weight is laid out as output channels, input channels per group,
// kernel rows, kernel columns; bias may be null and otherwise holds one value per output channel.
Host ref_conv(const Host& x, const Host& w, const Host* bias, const Conv2dParams& p) {
    const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], wd = x.shape[3];
    const std::int64_t o = w.shape[0], kh = w.shape[2], kw = w.shape[3];
    // The padded extent minus the dilated kernel's reach, divided by the stride and rounded down.
    // Height 10, padding 1, kernel 3, stride 2 gives (10 + 2 - 2 - 1) / 2 + 1 = 5. The kernel must
    // fit the padded input, or the numerator goes negative and truncation gives a wrong extent.
    const std::int64_t oh = (h + 2 * p.padding[0] - p.dilation[0] * (kh - 1) - 1) / p.stride[0] + 1;
    const std::int64_t ow =
        (wd + 2 * p.padding[1] - p.dilation[1] * (kw - 1) - 1) / p.stride[1] + 1;
    // Input and output channels per group. With 8 inputs, 6 outputs and 2 groups these are 4 and
    // 3, so output channel 4 belongs to group 1 and reads inputs 4 to 7.
    const std::int64_t cg = c / p.groups, og = o / p.groups;
    Host y{{n, o, oh, ow}, std::vector<double>(static_cast<std::size_t>(n * o * oh * ow))};
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t oc = 0; oc < o; ++oc) {
            const std::int64_t g = oc / og;
            for (std::int64_t i = 0; i < oh; ++i)
                for (std::int64_t j = 0; j < ow; ++j) {
                    double acc = bias ? bias->v[oc] : 0.0;
                    for (std::int64_t ci = 0; ci < cg; ++ci)
                        for (std::int64_t u = 0; u < kh; ++u)
                            for (std::int64_t v = 0; v < kw; ++v) {
                                // Source position in the unpadded input, so it may fall outside
                                // it: output row 0, kernel row 0 and padding 1 give row -1.
                                const std::int64_t r =
                                    i * p.stride[0] - p.padding[0] + u * p.dilation[0];
                                const std::int64_t s =
                                    j * p.stride[1] - p.padding[1] + v * p.dilation[1];
                                // Padding counts as zeros, so a position outside the input adds
                                // nothing and is skipped before the input is indexed.
                                if (r < 0 || r >= h || s < 0 || s >= wd) continue;
                                acc += x.v[((b * c + g * cg + ci) * h + r) * wd + s] *
                                       w.v[((oc * cg + ci) * kh + u) * kw + v];
                            }
                    y.v[((b * o + oc) * oh + i) * ow + j] = acc;
                }
        }
    return y;
}

// Banded self-attention written out per band, head and query.
std::vector<Host> ref_band_attention(const Host& qkv, std::int64_t bands) {
    // Works on a single batch item, as the channel offsets below never include a batch index. Each
    // head owns 96 channels: 32 for the query, 32 for the key and 32 for the value.
    const std::int64_t c = qkv.shape[1], h = qkv.shape[2], w = qkv.shape[3];
    // Positions are numbered row by row through the plane and cut into equal contiguous bands, so
    // hw must divide by bands. An 8x8 plane with 4 bands gives bands of 16 positions, two rows
    // each.
    const std::int64_t heads = c / 96, hw = h * w, len = hw / bands;
    const Shape so{1, 32 * heads, h, w};
    Host att{so, std::vector<double>(static_cast<std::size_t>(32 * heads * hw))};
    Host val = att;
    auto at = [&](std::int64_t ch, std::int64_t t) { return qkv.v[ch * hw + t]; };
    std::vector<double> logits(static_cast<std::size_t>(len));
    for (std::int64_t hd = 0; hd < heads; ++hd) {
        // The second output is the value channels gathered head after head, unweighted and over
        // all bands.
        for (std::int64_t cc = 0; cc < 32; ++cc)
            for (std::int64_t t = 0; t < hw; ++t)
                val.v[(32 * hd + cc) * hw + t] = at(96 * hd + 64 + cc, t);
        for (std::int64_t band = 0; band < bands; ++band)
            for (std::int64_t i = 0; i < len; ++i) {
                // Both the query position and the key positions are offset by the same band, which
                // is what confines attention to within it.
                const std::int64_t ti = band * len + i;
                double m = -std::numeric_limits<double>::infinity();
                for (std::int64_t j = 0; j < len; ++j) {
                    double dot = 0;
                    for (std::int64_t cc = 0; cc < 32; ++cc)
                        dot += at(96 * hd + cc, ti) * at(96 * hd + 32 + cc, band * len + j);
                    // The scale is widened before multiplying, so the logit is computed wholly in
                    // double precision.
                    logits[j] = double(kAttentionScale) * dot;
                    m = std::max(m, logits[j]);
                }
                double sum = 0;
                // Softmax in place over the shared buffer, using the same maximum subtraction as
                // ref_softmax. The buffer is fully rewritten for the next query, so nothing
                // carries over.
                for (double& l : logits) {
                    l = std::exp(l - m);
                    sum += l;
                }
                for (std::int64_t cc = 0; cc < 32; ++cc) {
                    double acc = 0;
                    // Divides by the sum while accumulating, so each weight is normalised without
                    // a further pass over the buffer.
                    for (std::int64_t j = 0; j < len; ++j)
                        acc += logits[j] / sum * at(96 * hd + 64 + cc, band * len + j);
                    att.v[(32 * hd + cc) * hw + ti] = acc;
                }
            }
    }
    return {att, val};
}

// ---- the table ----

const Tolerance kExact{Tolerance::Relative, 0.0};
// The relative bound is scaled by 1 + |want| in compare, so near zero it acts as an absolute error
// of 1e-6.
const Tolerance kElementwise{Tolerance::Relative, 1e-6};
// For results that sum many products, where a single element may cancel to almost nothing: total
// squared error is held against total squared magnitude. A bound of 1e-10 is a root-mean-square
// error of one part in 100000.
const Tolerance kAccumulating{Tolerance::Nmse, 1e-10};

// Left undefined on purpose of use: only the Tensor specialisation below gives a type, so asking
// for the backend of anything else fails to compile.
template <class T>
struct backend_of;
template <class B>
struct backend_of<Tensor<B>> {
    using type = B;
};
// The backend of the tensors in an input list.
template <class In>
using backend_t = typename backend_of<std::decay_t<decltype(std::declval<In>()[0])>>::type;

// Together with the pair overload below, this turns either kind of operation result into the list
// that cases return, so the harness can compare outputs by position.
template <class B>
std::vector<Tensor<B>> outputs(Tensor<B> t) {
    return {std::move(t)};
}
// Keeps the pair's order, which must match the order in which the reference lists its outputs.
template <class B>
std::vector<Tensor<B>> outputs(std::pair<Tensor<B>, Tensor<B>> p) {
    return {std::move(p.first), std::move(p.second)};
}

using Reference = std::function<std::vector<Host>(const std::vector<Host>&)>;

// One case from one generic call, instantiated for each backend.
template <class F>
OpCase make_case(std::string name, std::vector<Shape> shapes, Tolerance tolerance, F call,
                 Reference reference, unsigned seed = 1, float lo = -1, float hi = 1) {
    // The fields are filled by position, so the order here has to follow the struct. The call is
    // copied into two functions and each instantiates it for its own tensor type. The fixed values
    // are left empty, which makes case_inputs draw random ones.
    return OpCase{std::move(name),
                  std::move(shapes),
                  seed,
                  lo,
                  hi,
                  tolerance,
                  [call](const std::vector<Tensor<Cpu>>& in) { return outputs(call(in)); },
                  [call](const std::vector<Tensor<Gpu>>& in) { return outputs(call(in)); },
                  std::move(reference)};
}

// Like make_case, but with the expected panic text in place of a reference. The row keeps its
// default for elsewhere; the device rows set it afterwards.
template <class F>
FaultCase make_fault(std::string name, std::vector<Shape> shapes, std::string fault, F call) {
    return FaultCase{std::move(name), std::move(shapes), std::move(fault),
                     [call](const std::vector<Tensor<Cpu>>& in) { return outputs(call(in)); },
                     [call](const std::vector<Tensor<Gpu>>& in) { return outputs(call(in)); }};
}

// Text for a case name: {1, 20, 5, 6} becomes 1x20x5x6, and the empty shape becomes scalar so that
// the name is never left blank. Names become test names, which must be unique within their suite.
std::string shape_name(const Shape& s) {
    std::string n;
    for (auto e : s) {
        if (!n.empty()) n += 'x';
        n += std::to_string(e);
    }
    return n.empty() ? "scalar" : n;
}

// Arguments go row before column for stride, padding and dilation in turn, then groups. Dilation
// and groups default to 1.
Conv2dParams conv_params(std::int64_t sr, std::int64_t sc, std::int64_t pr, std::int64_t pc,
                         std::int64_t dr = 1, std::int64_t dc = 1, std::int64_t g = 1) {
    Conv2dParams p;
    p.stride = {sr, sc};
    p.padding = {pr, pc};
    p.dilation = {dr, dc};
    p.groups = g;
    return p;
}

void add_elementwise(std::vector<OpCase>& cases) {
    // The pairs cover equal shapes, a per-channel operand, differing ranks, both sides stretched
    // at once and a scalar. {3, 1, 5} with {1, 4, 1} yields {3, 4, 5}, a shape that neither
    // operand has.
    const std::vector<std::pair<Shape, Shape>> pairs = {
        {{2, 3, 4}, {2, 3, 4}},
        {{1, 5, 1, 1}, {1, 5, 3, 4}},
        {{1, 4, 7}, {1, 1, 7}},
        {{1, 2, 7}, {1, 7}},
        {{3, 1, 5}, {1, 4, 1}},
        {{6}, {1}},
        {{}, {2, 3}},
        {{1, 1, 9}, {1, 4, 9}},
        {{1, 20, 5, 6}, {1, 20, 5, 6}},
        {{1, 20, 5, 6}, {1, 20, 1, 1}},
        {{1, 32, 5, 6}, {1, 32, 5, 6}},
    };
    // Each pair makes three rows, one per operation. They share the default seed and range, so all
    // three see the same two operands.
    for (const auto& [a, b] : pairs) {
        const std::string n = shape_name(a) + "_" + shape_name(b);
        cases.push_back(make_case(
            "add_" + n, {a, b}, kElementwise, [](const auto& in) { return add(in[0], in[1]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_binary(in[0], in[1], [](double x, double y) { return x + y; })};
            }));
        cases.push_back(make_case(
            "sub_" + n, {a, b}, kElementwise, [](const auto& in) { return sub(in[0], in[1]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_binary(in[0], in[1], [](double x, double y) { return x - y; })};
            }));
        cases.push_back(make_case(
            "mul_" + n, {a, b}, kElementwise, [](const auto& in) { return mul(in[0], in[1]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_binary(in[0], in[1], [](double x, double y) { return x * y; })};
            }));
    }
    // The per-channel operand on the left, as the stage scales multiply.
    cases.push_back(make_case(
        "mul_channel_left", {{1, 20, 1, 1}, {1, 20, 5, 6}}, kElementwise,
        [](const auto& in) { return mul(in[0], in[1]); },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            return {ref_binary(in[0], in[1], [](double x, double y) { return x * y; })};
        }));
    // The factors 1.5 and 3 are exact in both float and double, so the reference and the backends
    // use the same constant and differ only in rounding.
    for (const Shape& s : {Shape{300}, Shape{1, 20, 5, 6}}) {
        const std::string n = shape_name(s);
        cases.push_back(make_case(
            "mul_scalar_" + n, {s}, kElementwise,
            [](const auto& in) { return mul_scalar(in[0], 1.5f); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_map(in[0], [](double x) { return x * 1.5; })};
            },
            3, -8, 8));
        cases.push_back(make_case(
            "div_scalar_" + n, {s}, kElementwise,
            [](const auto& in) { return div_scalar(in[0], 3.0f); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_map(in[0], [](double x) { return x / 3.0; })};
            },
            3, -8, 8));
        // Sigmoid and SiLU over a range that saturates both ends.
        cases.push_back(make_case(
            "sigmoid_" + n, {s}, Tolerance{Tolerance::Relative, 2e-6},
            [](const auto& in) { return sigmoid(in[0]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_map(in[0], ref_sigmoid)};
            },
            4, -100, 100));
        cases.push_back(make_case(
            "silu_" + n, {s}, kElementwise, [](const auto& in) { return silu(in[0]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                // At -100 the true result is about -3.7e-42, so with the 1 in the tolerance the
                // low end asks for something within about 1e-6 of zero.
                return {ref_map(in[0], [](double x) { return x * ref_sigmoid(x); })};
            },
            4, -100, 100));
    }
}

void add_products_and_reductions(std::vector<OpCase>& cases) {
    // Besides ordinary products the list has a one-column right operand, one-row left matrices and
    // a larger 70x40 by 40x66 product. Leading dimensions match within each pair, as ref_matmul
    // requires.
    const std::vector<std::pair<Shape, Shape>> mm = {{{3, 5}, {5, 4}},
                                                     {{2, 3, 7, 5}, {2, 3, 5, 9}},
                                                     {{1, 1, 33, 17}, {1, 1, 17, 1}},
                                                     {{4, 1, 2}, {4, 2, 3}},
                                                     {{2, 70, 40}, {2, 40, 66}}};
    for (const auto& [a, b] : mm)
        cases.push_back(make_case(
            "matmul_" + shape_name(a) + "_" + shape_name(b), {a, b}, kAccumulating,
            [](const auto& in) { return matmul(in[0], in[1]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_matmul(in[0], in[1])};
            }));
    // Dimension -1 repeats dimension 3 through the wrap in dim_of. On {2, 5, 300, 1} that
    // dimension has a single element, so every output is 1, while dimension 2 normalises lines of
    // 300.
    for (const Shape& s : {Shape{2, 3, 4, 5}, Shape{2, 5, 300, 1}})
        for (std::int64_t dim : {0, 1, 2, 3, -1})
            cases.push_back(make_case(
                "softmax_" + shape_name(s) + "_dim" + std::to_string(dim), {s}, kElementwise,
                [dim](const auto& in) { return softmax(in[0], dim); },
                [dim](const std::vector<Host>& in) -> std::vector<Host> {
                    return {ref_softmax(in[0], dim)};
                },
                7, -5, 5));
    // Large logits must not overflow.
    cases.push_back(make_case(
        "softmax_large_logits", {{3, 40}}, kElementwise,
        [](const auto& in) { return softmax(in[0], 1); },
        [](const std::vector<Host>& in) -> std::vector<Host> { return {ref_softmax(in[0], 1)}; }, 8,
        -3e4f, 3e4f));
    // A maximum picks one of the inputs and float to double is lossless, so these rows can ask for
    // exact equality.
    for (const Shape& s : {Shape{2, 3, 4}, Shape{1, 20, 5, 6}, Shape{5000}}) {
        cases.push_back(make_case(
            "max_all_" + shape_name(s), {s}, kExact, [](const auto& in) { return max_all(in[0]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                // The result is a scalar: an empty shape holding one value.
                return {Host{{}, {*std::max_element(in[0].v.begin(), in[0].v.end())}}};
            },
            9, -3, 3));
    }
    // The pairs list the middle, last and first dimension, with the last written as -1, and then a
    // channel dimension of 20.
    for (const auto& [s, dim] : std::vector<std::pair<Shape, std::int64_t>>{
             {{2, 3, 4}, 1}, {{2, 3, 4}, -1}, {{2, 3, 4}, 0}, {{1, 20, 5, 6}, 1}})
        cases.push_back(make_case(
            "max_dim_" + shape_name(s) + "_dim" + std::to_string(dim), {s}, kExact,
            [dim](const auto& in) { return max_dim(in[0], dim); },
            [dim](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_max_dim(in[0], dim)};
            },
            9, -3, 3));
}

void add_shape_ops(std::vector<OpCase>& cases) {
    // Two equal shapes can be joined along any dimension, so the same inputs serve all three rows.
    // This whole group only moves values, hence the exact tolerance.
    for (std::int64_t d : {0, 1, 2})
        cases.push_back(make_case(
            "cat_2x3x4_dim" + std::to_string(d), {{2, 3, 4}, {2, 3, 4}}, kExact,
            [d](const auto& in) {
                return cat({in[0], in[1]}, d);
            },
            [d](const std::vector<Host>& in) -> std::vector<Host> { return {ref_cat(in, d)}; }));
    cases.push_back(make_case(
        "cat_channels_ragged", {{1, 48, 4, 4}, {1, 16, 4, 4}, {1, 3, 4, 4}}, kExact,
        [](const auto& in) {
            return cat({in[0], in[1], in[2]}, 1);
        },
        [](const std::vector<Host>& in) -> std::vector<Host> { return {ref_cat(in, 1)}; }));
    // With 3 channels first, the 48 channels of the second input land at output channel 3 and run
    // to 50.
    cases.push_back(make_case(
        "cat_channels_ragged_first", {{1, 3, 4, 4}, {1, 48, 4, 4}}, kExact,
        [](const auto& in) {
            return cat({in[0], in[1]}, 1);
        },
        [](const std::vector<Host>& in) -> std::vector<Host> { return {ref_cat(in, 1)}; }));
    cases.push_back(make_case(
        "cat_rows", {{1, 20, 5, 6}, {1, 20, 2, 6}}, kExact,
        [](const auto& in) {
            return cat({in[0], in[1]}, 2);
        },
        [](const std::vector<Host>& in) -> std::vector<Host> { return {ref_cat(in, 2)}; }));
    // One row of the narrow table: the input shape, then the dimension, first index and number of
    // indices kept.
    struct Narrow {
        Shape s;
        std::int64_t dim, start, length;
    };
    // The ranges include a single last index (3 of extent 4), the upper half of 32 channels, the
    // final 4 of 20, a start at neither end, and dimension -2, which means the rows here.
    for (const Narrow& n :
         {Narrow{{3, 5, 4}, 1, 1, 3}, Narrow{{3, 5, 4}, 2, 3, 1}, Narrow{{3, 5, 4}, 0, 1, 2},
          Narrow{{1, 32, 5, 6}, 1, 16, 16}, Narrow{{1, 20, 5, 6}, 1, 16, 4},
          Narrow{{1, 20, 5, 6}, 1, 3, 5}, Narrow{{1, 20, 5, 6}, -2, 1, 3}})
        cases.push_back(make_case(
            "narrow_" + shape_name(n.s) + "_dim" + std::to_string(n.dim) + "_" +
                std::to_string(n.start) + "_" + std::to_string(n.length),
            {n.s}, kExact, [n](const auto& in) { return narrow(in[0], n.dim, n.start, n.length); },
            [n](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_narrow(in[0], n.dim, n.start, n.length)};
            }));
    cases.push_back(make_case(
        "split_and_join", {{1, 20, 5, 6}}, kExact,
        [](const auto& in) {
            auto parts = split(in[0], {16, 4}, 1);
            return cat({parts[1], parts[0]}, 1);
        },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            // The split parts come back in swapped order, so channels 16 to 19 lead and 0 to 15
            // follow. Composing two references checks that the parts are still usable as operands
            // of a later operation.
            return {ref_cat({ref_narrow(in[0], 1, 16, 4), ref_narrow(in[0], 1, 0, 16)}, 1)};
        }));
    cases.push_back(make_case(
        "reshape_infer", {{2, 3, 4, 5}}, kExact,
        [](const auto& in) {
            return reshape(in[0], {6, -1});
        },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            // A reshape keeps the row-major order, so the reference reuses the values under a new
            // shape. The -1 must resolve to 120 / 6 = 20.
            return {Host{{6, 20}, in[0].v}};
        }));
    cases.push_back(make_case(
        "reshape_channels", {{1, 20, 5, 6}}, kExact,
        [](const auto& in) {
            return reshape(in[0], {1, 20, -1});
        },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            // Here 1 * 20 * 5 * 6 = 600 values over 20 channels leave 30 for the inferred extent.
            return {Host{{1, 20, 30}, in[0].v}};
        }));
    for (const auto& [s, axes] :
         std::vector<std::pair<Shape, std::vector<int>>>{{{2, 3, 4, 5}, {0, 2, 3, 1}},
                                                         {{2, 3, 4, 5}, {3, 1, 0, 2}},
                                                         {{1, 20, 5, 6}, {0, 2, 3, 1}},
                                                         {{4, 7}, {1, 0}}}) {
        // The axes are written into the name as digits, for example 0231, which keeps rows of the
        // same shape apart.
        std::string an;
        for (int a : axes)
            an += std::to_string(a);
        cases.push_back(make_case(
            "permute_" + shape_name(s) + "_" + an, {s}, kExact,
            [axes](const auto& in) { return permute(in[0], axes); },
            [axes](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_permute(in[0], axes)};
            }));
    }
    for (const Shape& s : {Shape{2, 3, 3, 5}, Shape{1, 20, 5, 6}, Shape{1, 32, 4, 4}})
        cases.push_back(make_case(
            "upsample_" + shape_name(s), {s}, kExact,
            [](const auto& in) { return upsample_nearest2x(in[0]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_upsample(in[0])};
            }));
}

void add_convolutions(std::vector<OpCase>& cases) {
    // One convolution setup; each is later expanded into four rows. The weight's second extent
    // must be the input channels divided by the groups.
    struct Conv {
        const char* name;
        Shape x, w;
        Conv2dParams p;
        bool bias;
    };
    // The depthwise rows have as many groups as channels, so their weights have 1 input channel.
    // The uneven row differs per axis: rows give (9 - 1 - 1) / 2 + 1 = 4 and columns give (8 + 4 -
    // 2 - 1) / 1 + 1 = 10. The kernel_covers_input row yields a 1x1 output.
    const Conv convs[] = {
        {"1x1", {1, 8, 5, 7}, {6, 8, 1, 1}, conv_params(1, 1, 0, 0), true},
        {"3x3_same", {1, 16, 9, 11}, {16, 16, 3, 3}, conv_params(1, 1, 1, 1), true},
        {"stride2_odd_width", {1, 8, 10, 9}, {12, 8, 3, 3}, conv_params(2, 2, 1, 1), true},
        {"dilation", {1, 4, 12, 12}, {5, 4, 3, 3}, conv_params(1, 1, 2, 2, 2, 2), true},
        {"groups", {1, 8, 7, 7}, {6, 4, 3, 3}, conv_params(1, 1, 1, 1, 1, 1, 2), true},
        {"depthwise_7x7", {1, 32, 9, 9}, {32, 1, 7, 7}, conv_params(1, 1, 3, 3, 1, 1, 32), true},
        {"depthwise_20", {1, 20, 6, 6}, {20, 1, 3, 3}, conv_params(1, 1, 1, 1, 1, 1, 20), true},
        {"batch2_no_bias", {2, 3, 13, 5}, {7, 3, 3, 1}, conv_params(1, 1, 1, 0), false},
        {"uneven", {1, 6, 9, 8}, {4, 6, 2, 3}, conv_params(2, 1, 0, 2), true},
        {"wide_1x1", {1, 48, 8, 8}, {96, 48, 1, 1}, conv_params(1, 1, 0, 0), true},
        {"stride2_67", {1, 32, 8, 8}, {67, 32, 3, 3}, conv_params(2, 2, 1, 1), true},
        {"kernel_covers_input", {1, 5, 4, 4}, {3, 5, 4, 4}, conv_params(1, 1, 0, 0), true},
        {"3x3_192", {1, 192, 6, 6}, {192, 192, 3, 3}, conv_params(1, 1, 1, 1), true},
        // Large enough for the fast algorithm of larger tiles.
        {"3x3_192_24x20", {1, 192, 24, 20}, {192, 192, 3, 3}, conv_params(1, 1, 1, 1), true},
    };
    for (const Conv& k : convs) {
        // The output shape is needed before anything runs because the residual input has to have
        // it. The formula must stay the same as in ref_conv, or the residual added in the
        // reference would no longer line up with y.
        const Shape out{
            k.x[0], k.w[0],
            (k.x[2] + 2 * k.p.padding[0] - k.p.dilation[0] * (k.w[2] - 1) - 1) / k.p.stride[0] + 1,
            (k.x[3] + 2 * k.p.padding[1] - k.p.dilation[1] * (k.w[3] - 1) - 1) / k.p.stride[1] + 1};
        // Inputs are ordered input, weight, bias if present, residual if present. The closures
        // below depend on it: the bias is read at index 2 and the residual from the back.
        std::vector<Shape> shapes{k.x, k.w};
        if (k.bias) shapes.push_back({k.w[0]});
        const Conv2dParams p = k.p;
        const bool bias = k.bias;
        // Epilogues: none, SiLU, residual, both.
        for (int e = 0; e < 4; ++e) {
            // The loop counter serves as two flags: bit 0 selects SiLU and bit 1 the residual, so
            // e = 3 has both. The suffix table is indexed by the same number and must keep that
            // order.
            const bool with_silu = e & 1, with_residual = e & 2;
            std::vector<Shape> s = shapes;
            if (with_residual) s.push_back(out);
            static const char* kSuffix[] = {"", "_silu", "_residual", "_silu_residual"};
            cases.push_back(make_case(
                std::string("conv_") + k.name + kSuffix[e], s, kAccumulating,
                [=](const auto& in) {
                    using B = backend_t<decltype(in)>;
                    // The pointer refers into the caller's input list, which outlives the call,
                    // and is null when the row has no bias.
                    const Tensor<B>* b = bias ? &in[2] : nullptr;
                    ConvEpilogue<B> ep;
                    ep.silu = with_silu;
                    if (with_residual) ep.residual = in.back();
                    // The row without an epilogue goes through conv2d and the other three through
                    // conv2d_fused, so both entry points are covered.
                    return e == 0 ? conv2d(in[0], in[1], b, p)
                                  : conv2d_fused(in[0], in[1], b, p, ep);
                },
                [=](const std::vector<Host>& in) -> std::vector<Host> {
                    Host y = ref_conv(in[0], in[1], bias ? &in[2] : nullptr, p);
                    // The activation comes before the residual is added. Swapping the two steps
                    // would define a different result: the expected one is residual +
                    // silu(convolution).
                    if (with_silu) y = ref_map(y, [](double v) { return v * ref_sigmoid(v); });
                    if (with_residual)
                        y = ref_binary(in.back(), y, [](double r, double v) { return r + v; });
                    return {y};
                },
                11 + static_cast<unsigned>(e)));
        }
    }
}

void add_attention(std::vector<OpCase>& cases) {
    // One attention setup; the inputs are drawn from [-spread, spread), and h * w must divide
    // evenly by bands.
    struct Attention {
        std::int64_t heads, h, w, bands;
        float spread;
    };
    for (const Attention& k :
         {Attention{1, 4, 8, 1, 1.0f}, Attention{2, 8, 8, 4, 1.0f}, Attention{3, 5, 7, 1, 1.0f},
          Attention{1, 6, 10, 3, 1.0f}, Attention{2, 16, 12, 2, 1.0f}, Attention{1, 4, 4, 1, 8.0f},
          // the band ends inside a key tile's last vector
          Attention{1, 5, 9, 1, 1.0f},
          // threads share the bands, several query blocks each
          Attention{2, 32, 24, 3, 1.0f}}) {
        // Copied into a plain local so that the two closures, which live on in the table, hold
        // their own number.
        const std::int64_t bands = k.bands;
        cases.push_back(make_case(
            "band_attention_" + std::to_string(k.heads) + "heads_" + std::to_string(k.h) + "x" +
                std::to_string(k.w) + "_" + std::to_string(k.bands) + "bands" +
                (k.spread > 1 ? "_large_logits" : ""),
            {{1, 96 * k.heads, k.h, k.w}}, kAccumulating,
            [bands](const auto& in) { return band_attention(in[0], bands); },
            [bands](const std::vector<Host>& in) { return ref_band_attention(in[0], bands); }, 5,
            -k.spread, k.spread));
    }
}

// The device value a to_device row moves to: another value for the same compute state where the
// backend has one (a GPU's identifier), else the tensor's own.
Device<Cpu> other_value(const Device<Cpu>& d) {
    // The overload is chosen by the device type, which lets the generic to_device row compile for
    // both backends; on the CPU the move targets the device the tensor is already on.
    return d;
}
Device<Gpu> other_value(const Device<Gpu>& d) {
    return Device<Gpu>::existing(DeviceClient(d).id());
}

void add_copies(std::vector<OpCase>& cases) {
    // A copy must give back its input unchanged, so the input serves as the reference for both
    // kinds of row.
    auto same = [](const std::vector<Host>& in) -> std::vector<Host> { return {in[0]}; };
    for (const Shape& s : {Shape{}, Shape{7}, Shape{1, 20, 5, 6}}) {
        cases.push_back(make_case(
            "clone_" + shape_name(s), {s}, kExact, [](const auto& in) { return clone(in[0]); },
            same));
        cases.push_back(make_case(
            "to_device_" + shape_name(s), {s}, kExact,
            [](const auto& in) { return to_device(in[0], other_value(in[0].device())); }, same));
    }
}

// A case on given input values.
template <class F>
OpCase fixed_case(std::string name, std::vector<Shape> shapes,
                  std::vector<std::vector<float>> values, Tolerance tolerance, F call,
                  Reference reference) {
    // Seed and range stay at their defaults and have no effect, since case_inputs returns the
    // fixed values before drawing any. There has to be one value list per shape, each as long as
    // that shape holds; this is not checked here.
    OpCase c = make_case(std::move(name), std::move(shapes), tolerance, call, std::move(reference));
    c.fixed = std::move(values);
    return c;
}

// The largest of the values, NaN winning.
double nan_max(double m, double v) {
    // The explicit test is needed because std::max(m, v) keeps m when v is NaN, so the result
    // would depend on where the NaN stands.
    return std::isnan(m) || std::isnan(v) ? std::numeric_limits<double>::quiet_NaN()
                                          : std::max(m, v);
}

// NaN, the infinities, the largest finite values, denormals and signed zeros through every
// backend. References round each step to f32, as the backends compute.
void add_special_values(std::vector<OpCase>& cases) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    // About 1.4e-42, well below the smallest normal float near 1.2e-38 yet still exactly
    // representable.
    const float tiny = std::numeric_limits<float>::denorm_min() * 1000; // a denormal
    // Values pair up by position with the next list. Addition meets inf + -inf, which is NaN, and
    // big + big, which overflows to infinity; subtraction gets its NaN from -inf - -inf; tiny *
    // tiny underflows to 0.
    const std::vector<float> a{inf, inf, -inf, big, -big, tiny, nan, 0.0f};
    const std::vector<float> b{1.0f, -inf, -inf, big, -big, tiny, 1.0f, -0.0f};
    using F2 = float (*)(float, float);
    const std::pair<const char*, F2> binaries[] = {
        {"add", [](float x, float y) { return x + y; }},
        {"sub", [](float x, float y) { return x - y; }},
        {"mul", [](float x, float y) { return x * y; }},
    };
    for (const auto& [name, f] : binaries) {
        // The closures are stored in the table, so they capture copies of the name and the
        // function instead of the loop's bindings.
        const std::string op = name;
        const F2 fn = f;
        // The operation is chosen by name when the call runs, because one generic closure has to
        // serve both tensor types.
        auto call = [op](const auto& in) {
            return op == "add"   ? add(in[0], in[1])
                   : op == "sub" ? sub(in[0], in[1])
                                 : mul(in[0], in[1]);
        };
        auto ref = [fn](const std::vector<Host>& in) -> std::vector<Host> {
            // Narrowing to float before applying the function matters: big + big is a finite
            // number in double but infinity in float. With the exact tolerance, a backend that
            // flushed tiny + tiny to 0 would fail the row.
            return {ref_binary(
                in[0], in[1], [fn](double x, double y) { return double(fn(float(x), float(y))); })};
        };
        cases.push_back(fixed_case(op + "_special_values", {{8}, {8}}, {a, b}, kExact, call, ref));
        // Broadcast: every value of a against each of two values of b.
        cases.push_back(fixed_case(op + "_special_values_broadcast", {{8, 1}, {2}},
                                   {a, {inf, -tiny}}, kExact, call, ref));
    }
    // The last two values sit just past the float range of the exponential: exp(88.8) exceeds the
    // largest float, which is reached near 88.72, and exp(-104) is less than half the smallest
    // denormal.
    const std::vector<float> x{inf, -inf, big, -big, tiny, -tiny, 0.0f, -0.0f, 88.8f, -104.0f};
    const Shape sx{static_cast<std::int64_t>(x.size())};
    cases.push_back(fixed_case(
        "mul_scalar_special_values", {sx}, {x}, kElementwise,
        [](const auto& in) { return mul_scalar(in[0], 1.5f); },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            // Rounding to float in the reference makes big * 1.5 infinite, as it is on a backend;
            // in double it would be about 5.1e38.
            return {ref_map(in[0], [](double v) { return double(float(v) * 1.5f); })};
        }));
    cases.push_back(fixed_case(
        "div_scalar_special_values", {sx}, {x}, kElementwise,
        [](const auto& in) { return div_scalar(in[0], 3.0f); },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            return {ref_map(in[0], [](double v) { return double(float(v) / 3.0f); })};
        }));
    cases.push_back(fixed_case(
        "sigmoid_special_values", {sx}, {x}, Tolerance{Tolerance::Relative, 2e-6},
        [](const auto& in) { return sigmoid(in[0]); },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            return {ref_map(in[0], ref_sigmoid)};
        }));
    cases.push_back(fixed_case(
        "silu_special_values", {sx}, {x}, kElementwise, [](const auto& in) { return silu(in[0]); },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            // The sigmoid is rounded to float before the product. For -inf that gives -inf * 0, so
            // the expected value is NaN, and compare accepts only NaN there.
            return {
                ref_map(in[0], [](double v) { return double(float(v) * float(ref_sigmoid(v))); })};
        }));
    // Rows whose largest value dwarfs the rest, with -inf and denormal logits.
    const std::vector<float> logits{big,  0.0f, -big, 1.0f,  -inf, 0.0f,
                                    1.0f, 2.0f, tiny, -tiny, 0.0f, -0.0f};
    // Along dimension 1 the first row {big, 0, -big, 1} must become {1, 0, 0, 0}, and the last
    // row, where all logits are practically 0, four values of 0.25. Along dimension 0 the first
    // column mixes big, -inf and a denormal.
    for (std::int64_t dim : {0, 1})
        cases.push_back(fixed_case(
            "softmax_special_values_dim" + std::to_string(dim), {{3, 4}}, {logits}, kElementwise,
            [dim](const auto& in) { return softmax(in[0], dim); },
            [dim](const std::vector<Host>& in) -> std::vector<Host> {
                return {ref_softmax(in[0], dim)};
            }));
    // NaN wins the maximum; infinities and the largest finite values order as numbers.
    const std::vector<float> m{1.0f, nan, 3.0f, -inf, -big, -inf};
    // Expected maxima are NaN, infinity and -tiny. The last one catches a fold that starts from 0
    // instead of from the data, since 0 would beat every value in that list.
    for (const auto& [name, values] : std::vector<std::pair<std::string, std::vector<float>>>{
             {"nan", m},
             {"infinities", {-inf, -big, -inf, inf, big, tiny}},
             {"negative", {-inf, -big, -inf, -tiny, -big, -inf}}})
        cases.push_back(fixed_case(
            "max_all_" + name, {{6}}, {values}, kExact,
            [](const auto& in) { return max_all(in[0]); },
            [](const std::vector<Host>& in) -> std::vector<Host> {
                // Starts from the first element, and folding it in again is harmless; nan_max
                // keeps a NaN once it has been met.
                double r = in[0].v[0];
                for (double v : in[0].v)
                    r = nan_max(r, v);
                return {Host{{}, {r}}};
            }));
    for (std::int64_t dim : {0, 1})
        cases.push_back(fixed_case(
            "max_dim_special_values_dim" + std::to_string(dim), {{2, 3}}, {m}, kExact,
            [dim](const auto& in) { return max_dim(in[0], dim); },
            [dim](const std::vector<Host>& in) -> std::vector<Host> {
                const Host& h = in[0];
                Host out{dim == 0 ? Shape{3} : Shape{2}, {}};
                // Over dimension 0 the columns give {1, NaN, 3}; over dimension 1 the rows give
                // {NaN, -big}. The element at row i, column j is at 3 * i + j.
                if (dim == 0)
                    for (int j = 0; j < 3; ++j)
                        out.v.push_back(nan_max(h.v[j], h.v[3 + j]));
                else
                    for (int i = 0; i < 2; ++i)
                        out.v.push_back(
                            nan_max(nan_max(h.v[3 * i], h.v[3 * i + 1]), h.v[3 * i + 2]));
                return {out};
            }));
    // Copies keep every value as it is.
    cases.push_back(fixed_case(
        "permute_special_values", {{2, 4}}, {a}, kExact,
        [](const auto& in) {
            return permute(in[0], {1, 0});
        },
        [](const std::vector<Host>& in) -> std::vector<Host> {
            return {ref_permute(in[0], {1, 0})};
        }));
    cases.push_back(fixed_case(
        "clone_special_values", {{8}}, {a}, kExact, [](const auto& in) { return clone(in[0]); },
        [](const std::vector<Host>& in) -> std::vector<Host> { return {in[0]}; }));
}

} // namespace

// The table is built on the first call, and later calls return the same vector, so references to
// rows and the indices taken from its size stay valid for the whole run. The order of the groups
// only decides the indices.
const std::vector<OpCase>& op_cases() {
    static const std::vector<OpCase> kCases = [] {
        std::vector<OpCase> c;
        add_elementwise(c);
        add_products_and_reductions(c);
        add_shape_ops(c);
        add_convolutions(c);
        add_attention(c);
        add_copies(c);
        add_special_values(c);
        return c;
    }();
    return kCases;
}

// The harness builds zero tensors of the given shapes and compares the panic text for equality, so
// a changed wording in an operation has to be changed here too. Each shape is chosen to break one
// rule.
const std::vector<FaultCase>& fault_cases() {
    static const std::vector<FaultCase> kCases = [] {
        // Tail shared by the convolution messages with default parameters. The rows that set a
        // stride or a group count spell their text out in full.
        const std::string conv_args = ", stride [1, 1], padding [0, 0], dilation [1, 1], groups 1)";
        std::vector<FaultCase> c;
        c.push_back(make_fault("add_broadcast", {{2, 3}, {3, 2}},
                               "add: shapes [2, 3] and [3, 2] cannot be broadcast together",
                               [](const auto& in) { return add(in[0], in[1]); }));
        c.push_back(make_fault("mul_broadcast", {{4}, {5}},
                               "mul: shapes [4] and [5] cannot be broadcast together",
                               [](const auto& in) { return mul(in[0], in[1]); }));
        c.push_back(make_fault("matmul_inner", {{2, 3}, {4, 2}},
                               "matmul: shapes [2, 3] and [4, 2] do not fit",
                               [](const auto& in) { return matmul(in[0], in[1]); }));
        // The inner extents agree at 3, so only the batch extents 2 and 3 are at odds.
        c.push_back(make_fault("matmul_batch", {{2, 2, 3}, {3, 3, 2}},
                               "matmul: shapes [2, 2, 3] and [3, 3, 2] do not fit",
                               [](const auto& in) { return matmul(in[0], in[1]); }));
        // Rank 4 allows 0 to 3, so 4 is the first dimension out of range.
        c.push_back(make_fault("softmax_dim", {{2, 3, 4, 5}},
                               "softmax: dimension 4 out of range for shape [2, 3, 4, 5]",
                               [](const auto& in) { return softmax(in[0], 4); }));
        // The shape holds 120 elements, which 7 does not divide, so no whole extent can stand in
        // for -1.
        c.push_back(make_fault("reshape_infer", {{2, 3, 4, 5}},
                               "reshape: cannot infer -1 in target [7, -1] for shape [2, 3, 4, 5]",
                               [](const auto& in) {
                                   return reshape(in[0], {7, -1});
                               }));
        c.push_back(
            make_fault("reshape_two_infers", {{2, 3, 4, 5}},
                       "reshape: more than one -1 in target [-1, -1] for shape [2, 3, 4, 5]",
                       [](const auto& in) {
                           return reshape(in[0], {-1, -1});
                       }));
        c.push_back(make_fault(
            "reshape_count", {{2, 3, 4, 5}},
            "reshape: target [2, 3] does not hold the 120 elements of shape [2, 3, 4, 5]",
            [](const auto& in) {
                return reshape(in[0], {2, 3});
            }));
        c.push_back(make_fault("permute_repeated", {{2, 3, 4, 5}},
                               "permute: axes (0, 1, 1, 2) do not fit shape [2, 3, 4, 5]",
                               [](const auto& in) {
                                   return permute(in[0], {0, 1, 1, 2});
                               }));
        c.push_back(make_fault("cat_extents", {{2, 3, 4}, {2, 4, 4}},
                               "cat: shapes [2, 3, 4], [2, 4, 4] do not fit along dimension 0",
                               [](const auto& in) {
                                   return cat({in[0], in[1]}, 0);
                               }));
        // Sizes 2 + 2 = 4 fall short of the extent 5. The call takes the first part so that it
        // returns a tensor, as outputs expects.
        c.push_back(
            make_fault("split_sizes", {{3, 5, 4}},
                       "split: sizes [2, 2] do not add up to dimension 1 of shape [3, 5, 4]",
                       [](const auto& in) {
                           return split(in[0], {2, 2}, 1)[0];
                       }));
        // The start alone is valid on an extent of 4; it is the end, 3 + 2 = 5, that goes past it.
        c.push_back(
            make_fault("narrow_range", {{3, 5, 4}},
                       "narrow: range 3 + 2 out of bounds for dimension 2 of shape [3, 5, 4]",
                       [](const auto& in) { return narrow(in[0], 2, 3, 2); }));
        c.push_back(make_fault("narrow_dim", {{3, 5, 4}},
                               "narrow: dimension 3 out of range for shape [3, 5, 4]",
                               [](const auto& in) { return narrow(in[0], 3, 0, 1); }));
        c.push_back(
            make_fault("slice_range", {{3, 5, 4}},
                       "slice: range [0, 4) out of bounds for dimension 0 of shape [3, 5, 4]",
                       [](const auto& in) {
                           return slice(in[0], {{0, 4}});
                       }));
        c.push_back(make_fault("squeeze_dim", {{1, 3, 1, 2}},
                               "squeeze: dimension 1 of shape [1, 3, 1, 2] is not a unit dimension",
                               [](const auto& in) { return squeeze(in[0], 1); }));
        c.push_back(make_fault("upsample_rank", {{3, 4, 4}},
                               "upsample_nearest2x: expects [N, C, H, W], got [3, 4, 4]",
                               [](const auto& in) { return upsample_nearest2x(in[0]); }));
        c.push_back(make_fault("max_all_empty", {{0, 3}}, "max_all: empty tensor of shape [0, 3]",
                               [](const auto& in) { return max_all(in[0]); }));
        c.push_back(make_fault("max_dim_empty", {{2, 0}},
                               "max_dim: empty dimension 1 of shape [2, 0]",
                               [](const auto& in) { return max_dim(in[0], 1); }));
        c.push_back(make_fault("item_many", {{2, 3, 4}},
                               "item: tensor of shape [2, 3, 4] does not hold exactly one value",
                               [](const auto& in) {
                                   (void)in[0].item();
                                   // Reached only if item() did not panic. It gives the closure a
                                   // tensor to return, and the harness then reports that there was
                                   // no panic.
                                   return in[0];
                               }));
        // The one-element input is used only for its backend and device; the faulty tensor is made
        // inside the call. The rows below with the same input shape do likewise.
        c.push_back(make_fault("from_vector_count", {{1}}, "from_vector: 3 values for shape [2, 2]",
                               [](const auto& in) {
                                   using Tn = Tensor<backend_t<decltype(in)>>;
                                   return Tn::from_vector({1, 2, 3}, {2, 2}, in[0].device());
                               }));
        // Sixteen floats take 64 bytes, which would just fit at offset 0, but starting at 16 they
        // need 80.
        c.push_back(
            make_fault("from_buffer_short", {{1}},
                       "from_buffer: buffer of 64 bytes too short for shape [4, 4] at offset 16",
                       [](const auto& in) {
                           using Tn = Tensor<backend_t<decltype(in)>>;
                           return Tn::from_buffer(std::make_shared<AlignedBuffer>(64), 16, {4, 4},
                                                  in[0].device());
                       }));
        // Four bytes from offset 2 fit easily in 64, so alignment is the only thing wrong: 2 is
        // not a multiple of the float size.
        c.push_back(make_fault(
            "from_buffer_misaligned", {{1}},
            "from_buffer: payload at offset 2 is not aligned for f32 (shape [1])",
            [](const auto& in) {
                using Tn = Tensor<backend_t<decltype(in)>>;
                return Tn::from_buffer(std::make_shared<AlignedBuffer>(64), 2, {1}, in[0].device());
            }));
        c.push_back(make_fault("zeros_negative", {{1}}, "zeros: negative extent in shape [2, -1]",
                               [](const auto& in) {
                                   using Tn = Tensor<backend_t<decltype(in)>>;
                                   return Tn::zeros({2, -1}, in[0].device());
                               }));
        c.push_back(make_fault(
            "conv_channels", {{1, 8, 5, 5}, {4, 3, 3, 3}},
            "conv2d: weight input channels do not match input channels / groups (input [1, 8, 5, "
            "5], weight [4, 3, 3, 3]" +
                conv_args,
            [](const auto& in) { return conv2d(in[0], in[1], nullptr, {}); }));
        c.push_back(make_fault(
            "conv_kernel", {{1, 8, 5, 5}, {4, 8, 7, 7}},
            "conv2d: kernel larger than the padded input (input [1, 8, 5, 5], weight [4, 8, 7, 7]" +
                conv_args,
            [](const auto& in) { return conv2d(in[0], in[1], nullptr, {}); }));
        // Neither 8 input nor 4 output channels divide by 3.
        c.push_back(make_fault(
            "conv_groups", {{1, 8, 5, 5}, {4, 4, 1, 1}},
            "conv2d: channels not divisible by groups (input [1, 8, 5, 5], weight [4, 4, 1, 1], "
            "stride [1, 1], padding [0, 0], dilation [1, 1], groups 3)",
            [](const auto& in) { return conv2d(in[0], in[1], nullptr, {.groups = 3}); }));
        c.push_back(make_fault(
            "conv_bias", {{1, 8, 5, 5}, {4, 8, 1, 1}, {5}},
            "conv2d: bias shape does not match the output channels (input [1, 8, 5, 5], weight "
            "[4, 8, 1, 1], bias [5]" +
                conv_args,
            [](const auto& in) { return conv2d(in[0], in[1], &in[2], {}); }));
        // A 1x1 kernel keeps the 5x5 extent, so a 4x4 residual cannot match the output.
        c.push_back(make_fault(
            "conv_residual", {{1, 8, 5, 5}, {4, 8, 1, 1}, {1, 4, 4, 4}},
            "conv2d_fused: residual shape [1, 4, 4, 4] does not match the output shape [1, 4, 5, "
            "5] (input [1, 8, 5, 5], weight [4, 8, 1, 1]" +
                conv_args,
            [](const auto& in) {
                ConvEpilogue<backend_t<decltype(in)>> ep;
                ep.residual = in[2];
                return conv2d_fused(in[0], in[1], nullptr, {}, ep);
            }));
        c.push_back(make_fault(
            "conv_rank", {{8, 5, 5}, {4, 8, 1, 1}},
            "conv2d: expects a rank-4 input and weight (input [8, 5, 5], weight [4, 8, 1, 1]" +
                conv_args,
            [](const auto& in) { return conv2d(in[0], in[1], nullptr, {}); }));
        c.push_back(make_fault(
            "conv_stride", {{1, 8, 5, 5}, {4, 8, 1, 1}},
            "conv2d: stride and dilation must be >= 1, padding >= 0 (input [1, 8, 5, 5], weight "
            "[4, 8, 1, 1], stride [0, 1], padding [0, 0], dilation [1, 1], groups 1)",
            [](const auto& in) {
                return conv2d(in[0], in[1], nullptr, {.stride = {0, 1}});
            }));
        // Operands on two devices, refused before any shape is looked at.
        auto elsewhere = [&c](std::string name, std::vector<Shape> shapes, const char* op,
                              int input, auto call) {
            // The expected text ends here because the harness appends the two device names, which
            // are known only at run time. On the CPU these rows must run without a panic, so their
            // shapes have to be valid for the operation.
            c.push_back(make_fault("devices_" + std::move(name), std::move(shapes),
                                   std::string(op) + ": operands on different devices", call));
            // Marks the index of the input to be created on the second device. It applies to the
            // row just appended, so it must directly follow the push.
            c.back().elsewhere = input;
        };
        elsewhere("add", {{2, 3}, {2, 3}}, "add", 1,
                  [](const auto& in) { return add(in[0], in[1]); });
        elsewhere("sub_broadcast", {{2, 3}, {3}}, "sub", 1,
                  [](const auto& in) { return sub(in[0], in[1]); });
        // Here the first operand is the one on the other device, to show that the check does not
        // favour either side.
        elsewhere("mul_left", {{4}, {4}}, "mul", 0,
                  [](const auto& in) { return mul(in[0], in[1]); });
        elsewhere("matmul", {{2, 3}, {3, 2}}, "matmul", 1,
                  [](const auto& in) { return matmul(in[0], in[1]); });
        // The first two inputs agree, so the mismatch appears only if every operand is checked.
        elsewhere("cat_third", {{2, 3}, {2, 3}, {2, 3}}, "cat", 2, [](const auto& in) {
            return cat({in[0], in[1], in[2]}, 0);
        });
        elsewhere("conv_weight", {{1, 8, 5, 5}, {4, 8, 1, 1}}, "conv2d", 1,
                  [](const auto& in) { return conv2d(in[0], in[1], nullptr, {}); });
        elsewhere("conv_bias", {{1, 8, 5, 5}, {4, 8, 1, 1}, {4}}, "conv2d", 2,
                  [](const auto& in) { return conv2d(in[0], in[1], &in[2], {}); });
        elsewhere("conv_residual", {{1, 8, 5, 5}, {4, 8, 1, 1}, {1, 4, 5, 5}}, "conv2d_fused", 2,
                  [](const auto& in) {
                      ConvEpilogue<backend_t<decltype(in)>> ep;
                      ep.residual = in[2];
                      return conv2d_fused(in[0], in[1], nullptr, {}, ep);
                  });
        // The rank limit, checked in the front wherever a shape is made.
        c.push_back(make_fault("zeros_rank", {{1}},
                               "zeros: rank 7 of shape [1, 1, 1, 1, 1, 1, 2] is above 6",
                               [](const auto& in) {
                                   using Tn = Tensor<backend_t<decltype(in)>>;
                                   return Tn::zeros({1, 1, 1, 1, 1, 1, 2}, in[0].device());
                               }));
        // The extents multiply to 120, so the element count fits and only the rank is at fault.
        c.push_back(make_fault("reshape_rank", {{2, 3, 4, 5}},
                               "reshape: rank 7 of shape [2, 3, 1, 4, 1, 5, 1] is above 6",
                               [](const auto& in) {
                                   return reshape(in[0], {2, 3, 1, 4, 1, 5, 1});
                               }));
        // The input is at the limit of 6 and the added dimension makes 7. The message names
        // reshape, not unsqueeze.
        c.push_back(make_fault("unsqueeze_rank", {{2, 3, 1, 4, 1, 5}},
                               "reshape: rank 7 of shape [1, 2, 3, 1, 4, 1, 5] is above 6",
                               [](const auto& in) { return unsqueeze(in[0], 0); }));
        // An empty handle, named by the operation given it.
        for (const char* op : {"split", "slice", "squeeze", "unsqueeze", "to_vector", "item"}) {
            const std::string name = op;
            c.push_back(make_fault("empty_handle_" + name, {{1}}, name + ": empty tensor handle",
                                   [name](const auto& in) {
                                       // A default-constructed tensor is the empty handle. The
                                       // closure compares names at run time, so all six operations
                                       // share one closure type.
                                       const Tensor<backend_t<decltype(in)>> empty;
                                       if (name == "split") return split(empty, {1}, 0)[0];
                                       if (name == "slice") return slice(empty, {{0, 1}});
                                       if (name == "squeeze") return squeeze(empty);
                                       if (name == "unsqueeze") return unsqueeze(empty, 0);
                                       // These two do not return a tensor, so their result is
                                       // discarded and control falls through to the final return
                                       // when no panic occurs.
                                       if (name == "to_vector") (void)empty.to_vector();
                                       if (name == "item") (void)empty.item();
                                       return in[0];
                                   }));
        }
        // Channels must come in groups of 96, and 95 is one short.
        c.push_back(
            make_fault("attention_channels", {{1, 95, 4, 4}},
                       "band_attention: cannot take qkv of shape [1, 95, 4, 4] with 1 bands",
                       [](const auto& in) { return band_attention(in[0], 1); }));
        // A 5x3 plane has 15 positions, which cannot be cut into 2 equal bands.
        c.push_back(
            make_fault("attention_bands", {{1, 96, 5, 3}},
                       "band_attention: cannot take qkv of shape [1, 96, 5, 3] with 2 bands",
                       [](const auto& in) { return band_attention(in[0], 2); }));
        c.push_back(
            make_fault("attention_batch", {{2, 96, 4, 4}},
                       "band_attention: cannot take qkv of shape [2, 96, 4, 4] with 1 bands",
                       [](const auto& in) { return band_attention(in[0], 1); }));
        return c;
    }();
    return kCases;
}

// Produces the input values of a case, one list per shape. The same case gives the same values on
// each call, so separate tests of one row work on identical data.
std::vector<std::vector<float>> case_inputs(const OpCase& c) {
    if (!c.fixed.empty()) return c.fixed;
    // One generator runs through all inputs in order, so two operands of equal shape still get
    // different values. Inserting a shape also changes the values of every input after it.
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> d(c.lo, c.hi);
    std::vector<std::vector<float>> inputs;
    for (const Shape& s : c.shapes) {
        std::vector<float> v(static_cast<std::size_t>(shape_numel(s)));
        for (float& x : v)
            x = d(rng);
        inputs.push_back(std::move(v));
    }
    return inputs;
}

// Returns an empty string when the values agree and otherwise a description for the test log.
// Shapes are not looked at here; only the number of values and the values themselves count.
std::string compare(const std::vector<float>& got, const Host& want, const Tolerance& t) {
    std::ostringstream out;
    // Must come first, because the loops below index both lists by the size of got.
    if (got.size() != want.v.size()) {
        out << got.size() << " values, want " << want.v.size();
        return out.str();
    }
    if (t.kind == Tolerance::Nmse) {
        double err = 0, energy = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double e = double(got[i]) - want.v[i];
            // A NaN or infinite difference counts as an infinite error, so one bad element fails
            // the whole output and cannot be averaged away.
            err += std::isfinite(e) ? e * e : std::numeric_limits<double>::infinity();
            energy += want.v[i] * want.v[i];
        }
        // Written as a negated comparison so that a NaN on either side also fails. Multiplying by
        // the energy avoids a division in the test: if the reference is all zeros, only an error
        // of exactly 0 passes.
        if (!(err <= t.bound * energy))
            out << "normalised squared error " << err / energy << " above " << t.bound;
        return out.str();
    }
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double w = want.v[i];
        // Equality is tested first because equal infinities would give inf - inf = NaN in the next
        // check. It also treats 0 and -0 as the same, and two NaNs as a match.
        if (double(got[i]) == w || (std::isnan(got[i]) && std::isnan(w))) continue;
        // With a bound of 1e-6, a wanted 0 allows an error of 1e-6 and a wanted 1000 allows about
        // 0.001. A bound of 0 leaves only the equality above. The negated form rejects a NaN that
        // appears on one side only.
        if (!(std::abs(double(got[i]) - w) <= t.bound * (1.0 + std::abs(w)))) {
            // Counts every mismatch but prints only the first five, which keeps the log short for
            // large outputs while the total below stays right.
            if (++bad <= 5) out << "element " << i << ": got " << got[i] << ", want " << w << "; ";
        }
    }
    if (bad) out << bad << " elements differ";
    return out.str();
}

} // namespace vashtralen::test
