#include "reference.hpp"

namespace vashtralen::test {
namespace {

// The attention written out with plain operations, step by step.
std::pair<T, T> composed(const T& qkv, std::int64_t bands) {
    const std::int64_t c = qkv.dim(1), h = qkv.dim(2), w = qkv.dim(3), heads = c / 96;
    const std::int64_t n = h * w, l = n / bands;
    T x = reshape(qkv, {1, c, -1});
    x = permute(x, {0, 2, 1});
    x = reshape(x, {bands, l, heads, 96});
    x = permute(x, {0, 2, 3, 1});
    auto parts = split(x, {32, 32, 32}, 2);
    const T qt = permute(parts[0], {0, 1, 3, 2});
    T logits = matmul(qt, parts[1]);
    logits = mul_scalar(logits, attention_scale);
    const T weights = softmax(logits, 3);
    const T o = matmul(parts[2], permute(weights, {0, 1, 3, 2}));
    auto image = [&](const T& t) {
        T y = permute(t, {0, 3, 1, 2});
        y = reshape(y, {1, h, w, 32 * heads});
        return permute(y, {0, 3, 1, 2});
    };
    return {image(o), image(parts[2])};
}

struct AttentionCase {
    std::int64_t heads, h, w, bands;
    float spread; // input range; large values make large logits
};

class BandAttentionTest : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(BandAttentionTest, EqualsPlainComposition) {
    const auto k = GetParam();
    const T qkv = random_tensor({1, 96 * k.heads, k.h, k.w}, 5, -k.spread, k.spread);
    const auto [want_att, want_val] = composed(qkv, k.bands);
    for (const T& input : {qkv, to_blocked(qkv), to_nchw16c(qkv)}) {
        const auto [att, val] = band_attention(input, k.bands);
        ASSERT_EQ(att.shape(), (Shape{1, 32 * k.heads, k.h, k.w}));
        ASSERT_EQ(val.shape(), att.shape());
        expect_near(att.to_vector(), want_att.to_vector(), 2e-5, "attended");
        expect_near(val.to_vector(), want_val.to_vector(), 0, "values");
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BandAttentionTest,
                         ::testing::Values(AttentionCase{1, 4, 8, 1, 1.0f},
                                           AttentionCase{2, 8, 8, 4, 1.0f},
                                           AttentionCase{3, 5, 7, 1, 1.0f},   // ragged tiles
                                           AttentionCase{1, 6, 10, 3, 1.0f},  // band of 20
                                           AttentionCase{2, 16, 12, 2, 1.0f}, // several blocks
                                           AttentionCase{1, 4, 4, 1, 8.0f})); // large logits

TEST(BandAttention, AttentionStaysInsideItsBand) {
    const T qkv = random_tensor({1, 96, 8, 4}, 6);
    auto v = qkv.to_vector();
    // Change every channel in rows 4..7 (band 1 of 2).
    for (std::int64_t ch = 0; ch < 96; ++ch)
        for (std::int64_t i = 16; i < 32; ++i)
            v[ch * 32 + i] += 1.0f;
    const auto a = band_attention(qkv, 2).first.to_vector();
    const auto b = band_attention(T::from_vector(v, {1, 96, 8, 4}, cpu()), 2).first.to_vector();
    for (std::int64_t ch = 0; ch < 32; ++ch)
        for (std::int64_t i = 0; i < 16; ++i)
            EXPECT_EQ(a[ch * 32 + i], b[ch * 32 + i]);
}

TEST(BandAttention, BadShapesPanic) {
    expect_panic(
        [] {
            return band_attention(random_tensor({1, 95, 4, 4}), 1);
        },
        {"band_attention", "[1, 95, 4, 4]"});
    expect_panic(
        [] {
            return band_attention(random_tensor({1, 96, 5, 3}), 2);
        },
        {"band_attention", "[1, 96, 5, 3]", "2 bands"});
    expect_panic(
        [] {
            return band_attention(random_tensor({2, 96, 4, 4}), 1);
        },
        {"band_attention", "[2, 96, 4, 4]"});
}

} // namespace
} // namespace vashtralen::test
