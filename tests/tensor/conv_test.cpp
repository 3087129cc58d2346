#include "reference.hpp"

#include <thread>

namespace vashtralen::test {
namespace {

Conv2dParams P(std::int64_t sr, std::int64_t sc, std::int64_t pr, std::int64_t pc,
               std::int64_t dr = 1, std::int64_t dc = 1, std::int64_t g = 1) {
    Conv2dParams p;
    p.stride = {sr, sc};
    p.padding = {pr, pc};
    p.dilation = {dr, dc};
    p.groups = g;
    return p;
}

const ConvCase cases[] = {
    {1, 8, 5, 7, 6, 1, 1, P(1, 1, 0, 0), true},             // 1x1
    {1, 16, 9, 11, 16, 3, 3, P(1, 1, 1, 1), true},          // 3x3 same
    {1, 8, 10, 9, 12, 3, 3, P(2, 2, 1, 1), true},           // stride 2, odd width
    {1, 4, 12, 12, 5, 3, 3, P(1, 1, 2, 2, 2, 2), true},     // dilation
    {1, 8, 7, 7, 6, 3, 3, P(1, 1, 1, 1, 1, 1, 2), true},    // groups
    {1, 32, 9, 9, 32, 7, 7, P(1, 1, 3, 3, 1, 1, 32), true}, // depthwise 7x7
    {1, 20, 6, 6, 20, 3, 3, P(1, 1, 1, 1, 1, 1, 20), true}, // depthwise, channels not x16
    {2, 3, 13, 5, 7, 3, 1, P(1, 1, 1, 0), false},           // batch 2, 3 channels, no bias
    {1, 6, 9, 8, 4, 2, 3, P(2, 1, 0, 2), true},             // uneven kernel, stride and padding
    {1, 48, 8, 8, 96, 1, 1, P(1, 1, 0, 0), true},           // wider 1x1
    {1, 32, 8, 8, 67, 3, 3, P(2, 2, 1, 1), true},           // stride 2, odd output channels
    {1, 5, 4, 4, 3, 4, 4, P(1, 1, 0, 0), true},             // kernel covers the input
};

class ConvTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvTest, MatchesReferenceIncludingFusedEpiloguesAndBlockedInput) {
    const ConvCase k = GetParam();
    const auto xv = random_values(k.n * k.c * k.h * k.w, -1, 1, 11);
    const auto wv = random_values(k.o * (k.c / k.p.groups) * k.kh * k.kw, -0.5, 0.5, 12);
    const auto bv = random_values(k.o, -0.5, 0.5, 13);
    std::int64_t oh, ow;
    const auto want = ref_conv(xv, wv, k.bias ? &bv : nullptr, k, oh, ow);

    const T x = T::from_vector(xv, {k.n, k.c, k.h, k.w}, cpu());
    const T w = T::from_vector(wv, {k.o, k.c / k.p.groups, k.kh, k.kw}, cpu());
    const std::optional<T> b =
        k.bias ? std::optional<T>(T::from_vector(bv, {k.o}, cpu())) : std::nullopt;

    const T y = conv2d(x, w, b, k.p);
    ASSERT_EQ(y.shape(), (Shape{k.n, k.o, oh, ow}));
    expect_near(y.to_vector(), want, 1e-5, "plain");

    // The same through a blocked input (batch 1 only: the identity conv keeps batches too).
    const T xb = to_blocked(x);
    expect_near(conv2d(xb, w, b, k.p).to_vector(), want, 1e-5, "blocked input");

    // Fused epilogues against the plain composition.
    const T r = random_tensor({k.n, k.o, oh, ow}, 14);
    std::vector<float> silu_want(want.size()), res_want(want.size()), both_want(want.size());
    const auto rv = r.to_vector();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double s = want[i] * ref_sigmoid(want[i]);
        silu_want[i] = float(s);
        res_want[i] = rv[i] + want[i];
        both_want[i] = float(rv[i] + s);
    }
    expect_near(conv2d_fused(x, w, b, k.p, {.silu = true, .residual = std::nullopt}).to_vector(),
                silu_want, 1e-5, "silu");
    expect_near(conv2d_fused(x, w, b, k.p, {.silu = false, .residual = r}).to_vector(), res_want,
                1e-5, "residual");
    expect_near(conv2d_fused(x, w, b, k.p, {.silu = true, .residual = r}).to_vector(), both_want,
                1e-5, "silu + residual");
    if (k.n == 1) {
        const T rb = to_blocked(r);
        expect_near(conv2d_fused(xb, w, b, k.p, {.silu = true, .residual = rb}).to_vector(),
                    both_want, 1e-5, "blocked residual");
        // And equal to what the plain ops make of it.
        const T plain = add(r, silu(conv2d(x, w, b, k.p)));
        expect_near(conv2d_fused(x, w, b, k.p, {.silu = true, .residual = r}).to_vector(),
                    plain.to_vector(), 1e-5, "plain composition");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvTest, ::testing::ValuesIn(cases));

TEST(Conv, ChainedConvolutionsStayBlockedAndSplitWithoutCopy) {
    const T x = random_tensor({1, 32, 6, 6}, 3);
    const T w = random_tensor({64, 32, 3, 3}, 4, -0.2f, 0.2f);
    const T y = conv2d(x, w, std::nullopt, {.padding = {1, 1}});
    ASSERT_TRUE(is_blocked(y));
    auto parts = split(y, {32, 32}, 1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(is_blocked(parts[1]));
    // A view into the same buffer.
    EXPECT_EQ(parts[0].storage()->owner, y.storage()->owner);
    const auto yv = y.to_vector();
    const std::vector<float> second(yv.begin() + 32 * 36, yv.end());
    expect_near(parts[1].to_vector(), second, 0, "second half");
    // Put back together without a copy.
    const T z = cat({parts[0], parts[1]}, 1);
    EXPECT_EQ(z.storage()->data, y.storage()->data);
    expect_near(z.to_vector(), yv, 0, "cat of split");
}

TEST(Conv, BadShapesPanicNamingOpAndShapes) {
    const T x = random_tensor({1, 8, 5, 5});
    expect_panic(
        [&] {
            return conv2d(x, random_tensor({4, 3, 3, 3}), std::nullopt, {});
        },
        {"conv2d", "[1, 8, 5, 5]", "[4, 3, 3, 3]"});
    expect_panic(
        [&] {
            return conv2d(x, random_tensor({4, 8, 7, 7}), std::nullopt, {});
        },
        {"conv2d", "[4, 8, 7, 7]"});
    expect_panic(
        [&] {
            return conv2d(x, random_tensor({4, 4, 1, 1}), std::nullopt, {.groups = 3});
        },
        {"conv2d", "groups"});
    expect_panic(
        [&] {
            return conv2d(x, random_tensor({4, 8, 1, 1}), random_tensor({5}), {});
        },
        {"conv2d", "bias [5]"});
    expect_panic(
        [&] {
            return conv2d_fused(x, random_tensor({4, 8, 1, 1}), std::nullopt, {},
                                {.residual = random_tensor({1, 4, 4, 4})});
        },
        {"conv2d_fused", "[1, 4, 4, 4]", "[1, 4, 5, 5]"});
    expect_panic(
        [&] {
            return conv2d(random_tensor({8, 5, 5}), random_tensor({4, 8, 1, 1}), std::nullopt, {});
        },
        {"conv2d", "[8, 5, 5]"});
    expect_panic(
        [&] {
            return conv2d(x, random_tensor({4, 8, 1, 1}), std::nullopt, {.stride = {0, 1}});
        },
        {"conv2d", "stride"});
}

} // namespace
} // namespace vashtralen::test

namespace vashtralen::test {
namespace {

// Several threads run the same layers at once, each for the first time on fresh weights (so the
// primitive, weight and layout caches are filled concurrently); every thread gets the values a
// lone caller gets.
TEST(Concurrency, OpsFromSeveralThreadsAgreeWithOneThread) {
    const T x = random_tensor({1, 32, 12, 12}, 31);
    auto run = [&](const T& w1, const T& w2, const T& b) {
        const T y =
            conv2d_fused(x, w1, b, {.padding = {1, 1}}, {.silu = true, .residual = std::nullopt});
        const T z = conv2d_fused(y, w1, b, {.padding = {1, 1}}, {.silu = false, .residual = y});
        const auto parts = split(conv2d(z, w2, std::nullopt, {}), {96, 96, 96}, 1);
        const T q = cat({parts[0], parts[1], parts[2]}, 1);
        return add(band_attention(q, 2).first, narrow(q, 1, 0, 96)).to_vector();
    };
    const T b = random_tensor({32}, 34);
    const T w2_lone = random_tensor({288, 32, 1, 1}, 33, -0.2f, 0.2f);
    const auto want = run(random_tensor({32, 32, 3, 3}, 32, -0.1f, 0.1f), w2_lone, b);
    const T w1 = random_tensor({32, 32, 3, 3}, 32, -0.1f, 0.1f);
    const T w2 = random_tensor({288, 32, 1, 1}, 33, -0.2f, 0.2f);
    std::vector<std::vector<float>> got(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = run(w1, w2, b); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        expect_near(g, want, 0, "thread result");
}

} // namespace
} // namespace vashtralen::test
