#include "reference.hpp"

#include <thread>

namespace vashtralen::test {
namespace {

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
