/*
 * Checks CPU tensor operations against values the tests compute themselves with scalar formulas
 * and index arithmetic, and checks rejected arguments by fragments of the panic text. Inputs come
 * from seeded generators or fixed lists, and results are read back with to_vector, so tensors
 * stored differently can be compared element by element in row-major order. The parameterised
 * tests at the end turn this round: they take the result on plain tensors as the reference and
 * repeat the calls on the same values held in other layouts, where a wrong channel offset or stray
 * padding would show as a wrong element.
 */
#include "reference.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace vashtralen::test {
namespace {

TEST(Elementwise, ScalarsSigmoidAndSiluIncludingLargeValues) {
    std::vector<float> v = random_values(200, -8, 8, 5);
    // The extremes straddle the point where a float exp overflows, a little above 88. A sigmoid
    // computed as 1 / (1 + exp(-x)) or exp(x) / (1 + exp(x)) meets infinity there, and the second
    // form turns into NaN.
    v.insert(v.end(), {-1000.0f, -100.0f, -88.0f, 0.0f, 88.0f, 100.0f, 1000.0f,
                       std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()});
    const T x = T::from_vector(v, {static_cast<std::int64_t>(v.size())}, cpu());
    std::vector<float> sig(v.size()), si(v.size()), m(v.size()), d(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        sig[i] = float(ref_sigmoid(v[i]));
        si[i] = float(double(v[i]) * ref_sigmoid(v[i]));
        m[i] = v[i] * 1.5f;
        d[i] = v[i] / 2.0f;
    }
    const auto s = sigmoid(x).to_vector();
    for (std::size_t i = 0; i < v.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s[i])) << v[i];
        // The absolute part governs results near 0 and the relative part larger ones: at
        // sigmoid(0) = 0.5 the allowance is 2e-7 + 1e-6 = 1.2e-6.
        EXPECT_NEAR(s[i], sig[i], 2e-7 + 2e-6 * sig[i]) << v[i];
    }
    const auto sl = silu(x).to_vector();
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(sl[i], si[i], 1e-6 * (1 + std::abs(si[i]))) << v[i];
    // Tolerance 0 asks for equal floats. The largest finite value times 1.5 is infinity in both
    // lists, which passes because expect_near skips equal elements before it subtracts them.
    expect_near(mul_scalar(x, 1.5f).to_vector(), m, 0, "mul_scalar");
    expect_near(div_scalar(x, 2.0f).to_vector(), d, 0, "div_scalar");
}

TEST(Shape, ReshapePermuteRoundTrips) {
    const T x = random_tensor({2, 3, 4, 5}, 3);
    const auto xv = x.to_vector();
    // The -1 is worked out from the element count: 2 * 3 * 4 * 5 = 120, and 120 / 6 = 20.
    EXPECT_EQ(reshape(x, {6, -1}).shape(), (Shape{6, 20}));
    expect_near(reshape(reshape(x, {-1}), {2, 3, 4, 5}).to_vector(), xv, 0, "reshape");
    const T p = permute(x, {0, 2, 3, 1});
    ASSERT_EQ(p.shape(), (Shape{2, 4, 5, 3}));
    const auto pv = p.to_vector();
    // Walks the source indices (a, b, c, d); the permuted tensor holds the same element at (a, c,
    // d, b). For (0, 1, 0, 0) that is position 1 in pv and position 20 in xv.
    for (std::int64_t a = 0; a < 2; ++a)
        for (std::int64_t b = 0; b < 3; ++b)
            for (std::int64_t c = 0; c < 4; ++c)
                for (std::int64_t d = 0; d < 5; ++d)
                    ASSERT_EQ(pv[((a * 4 + c) * 5 + d) * 3 + b], xv[((a * 3 + b) * 4 + c) * 5 + d]);
    // The axes of p are a, c, d, b, so taking 0, 3, 1, 2 restores a, b, c, d.
    expect_near(permute(p, {0, 3, 1, 2}).to_vector(), xv, 0, "permute back");
    // The rejected arguments in turn: 120 elements do not divide by 7, two inferred sizes are
    // ambiguous, 6 elements are not 120, an axis is repeated, and an axis is left out.
    expect_panic([&] { return reshape(x, {7, -1}); }, {"reshape", "[7, -1]", "[2, 3, 4, 5]"});
    expect_panic([&] { return reshape(x, {-1, -1}); }, {"reshape"});
    expect_panic([&] { return reshape(x, {2, 3}); }, {"reshape", "[2, 3]"});
    expect_panic([&] { return permute(x, {0, 1, 1, 2}); }, {"permute", "[2, 3, 4, 5]"});
    expect_panic([&] { return permute(x, {0, 1, 2}); }, {"permute"});
}

TEST(Shape, CatSplitNarrowSliceOnEveryDimension) {
    const T a = random_tensor({2, 3, 4}, 1), b = random_tensor({2, 3, 4}, 2);
    for (std::int64_t d = 0; d < 3; ++d) {
        const T c = cat({a, b}, d);
        Shape s = a.shape();
        s[d] *= 2;
        ASSERT_EQ(c.shape(), s);
        auto parts = split(c, {a.shape()[d], a.shape()[d]}, d);
        ASSERT_EQ(parts.size(), 2u);
        expect_near(parts[0].to_vector(), a.to_vector(), 0, "first part");
        expect_near(parts[1].to_vector(), b.to_vector(), 0, "second part");
    }
    const T x = random_tensor({3, 5, 4}, 4);
    const auto xv = x.to_vector();
    // Arguments are dimension, start and length, so rows 1 to 3 of the five are kept and row j of
    // the result is row j + 1 of x.
    const T n = narrow(x, 1, 1, 3);
    ASSERT_EQ(n.shape(), (Shape{3, 3, 4}));
    const auto nv = n.to_vector();
    for (std::int64_t i = 0; i < 3; ++i)
        for (std::int64_t j = 0; j < 3; ++j)
            for (std::int64_t k = 0; k < 4; ++k)
                ASSERT_EQ(nv[(i * 3 + j) * 4 + k], xv[(i * 5 + j + 1) * 4 + k]);
    // Ranges are start and exclusive end, {1, 4} matching the narrow above. The third dimension
    // has no range and is kept whole.
    const T sl = slice(x, {{0, 3}, {1, 4}});
    expect_near(sl.to_vector(), nv, 0, "slice");
    EXPECT_EQ(slice(x, {{1, 2}, {0, 5}, {2, 4}}).shape(), (Shape{1, 5, 2}));
    // A part of size 0 is allowed as long as the sizes add up to the dimension, here 0 + 5 = 5.
    EXPECT_EQ(split(x, {0, 5}, 1)[0].numel(), 0);
    expect_panic(
        [&] {
            return cat({a, random_tensor({2, 4, 4})}, 0);
        },
        {"cat", "[2, 3, 4]", "[2, 4, 4]"});
    // Each call breaks one bound: 2 + 2 falls short of 5, start 3 plus length 2 passes 4, end 4
    // passes 3, and dimension 3 does not exist in a tensor of rank 3.
    expect_panic([&] { return split(x, {2, 2}, 1); }, {"split", "[3, 5, 4]"});
    expect_panic([&] { return narrow(x, 2, 3, 2); }, {"narrow", "[3, 5, 4]"});
    expect_panic([&] { return slice(x, {{0, 4}}); }, {"slice", "[3, 5, 4]"});
    expect_panic([&] { return narrow(x, 3, 0, 1); }, {"narrow", "[3, 5, 4]"});
}

TEST(Shape, SqueezeUnsqueezeUpsampleMax) {
    const T x = random_tensor({1, 3, 1, 2}, 9);
    // Without a dimension every size of 1 goes; with one, only that dimension goes, and it must
    // have size 1. For unsqueeze, -1 puts the new dimension last.
    EXPECT_EQ(squeeze(x).shape(), (Shape{3, 2}));
    EXPECT_EQ(squeeze(x, 2).shape(), (Shape{1, 3, 2}));
    EXPECT_EQ(unsqueeze(x, 0).shape(), (Shape{1, 1, 3, 1, 2}));
    EXPECT_EQ(unsqueeze(x, -1).shape(), (Shape{1, 3, 1, 2, 1}));
    expect_panic([&] { return squeeze(x, 1); }, {"squeeze", "[1, 3, 1, 2]"});

    const T u = random_tensor({2, 3, 3, 5}, 10);
    const auto uv = u.to_vector();
    const T up = upsample_nearest2x(u);
    ASSERT_EQ(up.shape(), (Shape{2, 3, 6, 10}));
    const auto upv = up.to_vector();
    // Batch and channel are walked as one index over 2 * 3 = 6 planes. Halving with integer
    // division finds the source pixel: output row 3, column 7 comes from row 1, column 3.
    for (std::int64_t p = 0; p < 6; ++p)
        for (std::int64_t i = 0; i < 6; ++i)
            for (std::int64_t j = 0; j < 10; ++j)
                ASSERT_EQ(upv[(p * 6 + i) * 10 + j], uv[(p * 3 + i / 2) * 5 + j / 2]);
    expect_panic(
        [] {
            return upsample_nearest2x(random_tensor({3, 4, 4}));
        },
        {"upsample_nearest2x", "[3, 4, 4]"});

    std::vector<float> mv = random_values(24, -3, 3, 4);
    // 9 lies outside the drawn range of -3 to 3, so it is the one known maximum. Position 17 is
    // index (1, 1, 1), so max_dim over dimension 1 must also carry it to (1, 1).
    mv[17] = 9.0f;
    const T m = T::from_vector(mv, {2, 3, 4}, cpu());
    EXPECT_EQ(max_all(m).item(), 9.0f);
    const T md = max_dim(m, 1);
    ASSERT_EQ(md.shape(), (Shape{2, 4}));
    const auto mdv = md.to_vector();
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t k = 0; k < 4; ++k)
            EXPECT_EQ(mdv[i * 4 + k], std::max({mv[(i * 3) * 4 + k], mv[(i * 3 + 1) * 4 + k],
                                                mv[(i * 3 + 2) * 4 + k]}));
    // An empty tensor has no largest element, and item needs exactly one element, so both calls
    // must panic.
    expect_panic([] { return max_all(T::zeros({0, 3}, cpu())); }, {"max_all", "[0, 3]"});
    expect_panic([&] { return m.item(); }, {"item", "[2, 3, 4]"});
}

TEST(Creation, FromVectorBufferZerosUniform) {
    expect_panic(
        [] {
            return T::from_vector({1, 2, 3}, {2, 2}, cpu());
        },
        {"from_vector", "[2, 2]"});
    // 64 bytes hold sixteen floats, each equal to its own index, so a value read back tells which
    // position it came from.
    auto buf = std::make_shared<AlignedBuffer>(64);
    for (int i = 0; i < 16; ++i) {
        const float f = float(i);
        std::memcpy(buf->data() + 4 * i, &f, 4);
    }
    // The offset counts bytes: 16 skips four floats, so the first element is 4. The twelve floats
    // then end exactly at byte 64, the largest shape that fits.
    const T t = T::from_buffer(buf, 16, {3, 4}, cpu());
    const auto tv = t.to_vector();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(tv[i], float(i + 4));
    // From byte 16, sixteen floats would end at byte 80 of 64; offset 128 starts past the end;
    // offset 2 is not a multiple of a float's four bytes.
    expect_panic([&] { return T::from_buffer(buf, 16, {4, 4}, cpu()); }, {"from_buffer", "[4, 4]"});
    expect_panic([&] { return T::from_buffer(buf, 128, {1}, cpu()); }, {"from_buffer"});
    expect_panic([&] { return T::from_buffer(buf, 2, {1}, cpu()); }, {"from_buffer", "aligned"});
    const auto z = T::zeros({3, 2}, cpu()).to_vector();
    EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](float f) { return f == 0; }));
    const auto u = T::uniform({1000}, 0.25f, cpu()).to_vector();
    EXPECT_TRUE(std::all_of(u.begin(), u.end(), [](float f) { return f >= -0.25f && f <= 0.25f; }));
    // The range check alone would pass for all zeros. These two ask for spread: a uniform draw
    // lands above 0.2 one time in ten, so missing it in 1000 draws is practically impossible.
    EXPECT_GT(*std::max_element(u.begin(), u.end()), 0.2f);
    EXPECT_LT(*std::min_element(u.begin(), u.end()), -0.2f);
    // A copy of the handle shares the data; clone makes storage of its own with the same values.
    const T a = T::from_vector({1, 2, 3, 4}, {4}, cpu());
    const T b = clone(a);
    EXPECT_NE(a.storage(), b.storage());
    EXPECT_EQ(b.to_vector(), a.to_vector());
}

// Every plain op given a tensor held in the blocked layout yields what it yields on the plain one.
class BlockedTest : public ::testing::TestWithParam<Layout> {};

TEST_P(BlockedTest, EveryPlainOpAcceptsBlockedTensors) {
    // 32 channels fill blocks of 4, 8 and 16 exactly; 20 leave the last block of 8 or 16 with only
    // 4 channels in use, the rest padding.
    for (std::int64_t c : {32, 20}) {
        const T x = random_tensor({1, c, 5, 6}, 21);
        const T xb = to_layout(x, GetParam());
        // A convolution may give a plain result (below AVX2, for some widths).
        if (GetParam() != Layout::Conv) {
            ASSERT_TRUE(is_blocked(xb)) << c;
        }
        const T y = random_tensor({1, c, 5, 6}, 22);
        const T yb = to_layout(y, GetParam());
        const T scale = random_tensor({1, c, 1, 1}, 23);
        auto same = [&](const T& got, const T& want, const char* what) {
            EXPECT_EQ(got.shape(), want.shape()) << what;
            expect_near(got.to_vector(), want.to_vector(), 1e-6,
                        std::string(what) + " c=" + std::to_string(c));
        };
        same(xb, x, "identity");
        same(add(xb, yb), add(x, y), "add blocked+blocked");
        same(add(xb, y), add(x, y), "add blocked+plain");
        same(sub(xb, yb), sub(x, y), "sub");
        same(mul(xb, yb), mul(x, y), "mul");
        // The scale holds one factor per channel and is broadcast over the pixels. It stands on
        // the left here and on the right in the next check, since either operand may be the
        // blocked one.
        same(mul(scale, xb), mul(scale, x), "mul channel scale left");
        same(add(xb, scale), add(x, scale), "add channel scale right");
        same(mul_scalar(xb, 3.0f), mul_scalar(x, 3.0f), "mul_scalar");
        same(div_scalar(xb, 2.0f), div_scalar(x, 2.0f), "div_scalar");
        same(sigmoid(xb), sigmoid(x), "sigmoid");
        same(silu(xb), silu(x), "silu");
        same(softmax(xb, 1), softmax(x, 1), "softmax");
        same(reshape(xb, {1, c, -1}), reshape(x, {1, c, -1}), "reshape");
        same(permute(xb, {0, 2, 3, 1}), permute(x, {0, 2, 3, 1}), "permute");
        // Channel 16 starts a block at sizes 4, 8 and 16 alike, whereas channel 3 in the next
        // check falls inside one at every size.
        same(narrow(xb, 1, 16, c - 16), narrow(x, 1, 16, c - 16), "narrow block boundary");
        same(narrow(xb, 1, 3, 5), narrow(x, 1, 3, 5), "narrow inside a block");
        same(narrow(xb, 2, 1, 3), narrow(x, 2, 1, 3), "narrow rows");
        same(cat({xb, yb}, 1), cat({x, y}, 1), "cat channels");
        same(cat({xb, y}, 2), cat({x, y}, 2), "cat rows");
        same(upsample_nearest2x(xb), upsample_nearest2x(x), "upsample");
        same(max_dim(xb, 1), max_dim(x, 1), "max_dim");
        same(max_all(xb), max_all(x), "max_all");
        same(matmul(reshape(xb, {c, 30}), reshape(permute(y, {0, 2, 3, 1}), {30, c})),
             matmul(reshape(x, {c, 30}), reshape(permute(y, {0, 2, 3, 1}), {30, c})), "matmul");
        // Element-wise results of blocked inputs feed convolutions correctly (padding stays zero).
        const T w = random_tensor({8, c, 3, 3}, 24);
        // Sigmoid turns 0 into 0.5, so padding put through it like data would no longer be zero
        // and could reach the convolution's sums.
        same(conv2d(sigmoid(xb), w, std::nullopt, {.padding = {1, 1}}),
             conv2d(sigmoid(x), w, std::nullopt, {.padding = {1, 1}}), "conv of sigmoid");
        same(conv2d(mul(scale, xb), w, std::nullopt, {.padding = {1, 1}}),
             conv2d(mul(scale, x), w, std::nullopt, {.padding = {1, 1}}), "conv of scaled");
        // Channel views as convolution input and as residual.
        const T wv = random_tensor({c - 16, c - 16, 1, 1}, 25);
        // Holds 16 channels when c is 32 and 4 when c is 20. The kernel is square in channels so
        // that the output has the shape of the view and can be added to it below.
        const T view = narrow(xb, 1, 16, c - 16);
        const T plain_view = narrow(x, 1, 16, c - 16);
        same(conv2d(view, wv, std::nullopt, {}), conv2d(plain_view, wv, std::nullopt, {}),
             "conv of a view");
        // Pins the fused order: activation first, then the residual, which is not itself
        // activated. Only the residual is the view of the blocked tensor.
        same(conv2d_fused(plain_view, wv, std::nullopt, {}, {.silu = true, .residual = view}),
             add(plain_view, silu(conv2d(plain_view, wv, std::nullopt, {}))), "view as residual");
    }
}

TEST_P(BlockedTest, ChannelCatAndSplitRoundTrip) {
    const T a = to_layout(random_tensor({1, 48, 4, 4}, 1), GetParam());
    const T b = to_layout(random_tensor({1, 16, 4, 4}, 2), GetParam());
    const T c = to_layout(random_tensor({1, 3, 4, 4}, 3), GetParam()); // last piece may be ragged
    // Convolutions may pick other layouts for the three widths (or a plain one, below AVX2); the
    // blocked path is taken when all three are blocked alike.
    auto block = [](const T& x) {
        // 0 stands for a plain tensor, so three plain pieces have equal values here but do not
        // count as alike.
        return is_blocked(x) ? detail::channel_block(x.storage()->desc) : 0;
    };
    const bool alike = block(a) && block(a) == block(b) && block(a) == block(c);
    if (GetParam() != Layout::Conv) {
        ASSERT_TRUE(alike);
    }
    // 48 and 16 are multiples of every block size tested, so the pieces start on block boundaries
    // at channels 0, 48 and 64. Only the last one, with 3 channels, leaves a block partly filled.
    const T j = cat({a, b, c}, 1);
    if (alike) {
        EXPECT_EQ(block(j), block(a));
    }
    auto parts = split(j, {48, 16, 3}, 1);
    ASSERT_EQ(parts.size(), 3u);
    expect_near(parts[0].to_vector(), a.to_vector(), 0, "a");
    expect_near(parts[1].to_vector(), b.to_vector(), 0, "b");
    expect_near(parts[2].to_vector(), c.to_vector(), 0, "c");
    if (alike) {
        EXPECT_TRUE(is_blocked(parts[1]));
        // The part must share the joined tensor's allocation, and joining the neighbouring parts
        // again must return the same data pointer, so neither step copies.
        EXPECT_EQ(parts[1].storage()->owner, j.storage()->owner) << "split copied";
        const T back = cat(parts, 1);
        EXPECT_EQ(back.storage()->data, j.storage()->data);
    }
    // A ragged piece in the middle goes the plain way and still gives the right values.
    auto want = c.to_vector();
    // With a batch of 1, row-major order keeps each channel's pixels together, so joining on
    // channels is the same as appending one value list to the other.
    const auto av = a.to_vector();
    want.insert(want.end(), av.begin(), av.end());
    expect_near(cat({c, a}, 1).to_vector(), want, 0, "ragged");
    // Mixed with a plain piece.
    const T p = random_tensor({1, 5, 4, 4}, 4);
    want = a.to_vector();
    const auto pv = p.to_vector();
    want.insert(want.end(), pv.begin(), pv.end());
    expect_near(cat({a, p}, 1).to_vector(), want, 0, "mixed");
}

// Conv leaves the layout to the convolution, hence the conditions on it in the tests; the other
// three name their block size.
INSTANTIATE_TEST_SUITE_P(Layouts, BlockedTest,
                         ::testing::Values(Layout::Conv, Layout::Blocked4, Layout::Blocked8,
                                           Layout::Blocked16));

} // namespace
} // namespace vashtralen::test
