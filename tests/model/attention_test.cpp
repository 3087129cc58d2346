/*
 * Checks band attention on its own, then inside attention blocks and a whole stage, along a fast
 * and a reference path. Zero keys, zeroed layers and a zero stage scale each reduce the arithmetic
 * to an answer known beforehand, so the two paths are not only compared with each other. Changing
 * chosen input rows then shows how far their effect spreads, and so that attention does not cross
 * from one band into another.
 */
#include "model/model_fixture.hpp"

namespace vashtralen {
namespace {

using namespace vashtralen::testing;

constexpr AttentionGeometry kStage3 = network::kStage3.geometry;
constexpr AttentionGeometry kStage4 = network::kStage4.geometry;

// A qkv output whose key channels are zero: attention weights are uniform over each band.
TEST(BandAttention, ZeroKeysGiveBandMeansOfTheValues) {
    for (const AttentionGeometry g : {kStage3, kStage4}) {
        const std::int64_t H = g.height, W = g.width, N = H * W;
        // The 1152 channels are 12 heads of 96 each, with keys at 32 to 63 and values at 64 to 95
        // within a head. A channel is a run of N floats, so the keys of head 1 start at float (96
        // + 32) * N.
        std::vector<float> q = random_tensor({1, 1152, H, W}, 3).to_vector();
        for (std::int64_t h = 0; h < 12; ++h)
            for (std::int64_t c = 32; c < 64; ++c)
                std::fill_n(q.begin() + (96 * h + c) * N, N, 0.0f);
        const Tensor<Cpu> qkv = Tensor<Cpu>::from_vector(q, {1, 1152, H, W}, cpu());
        const auto [att_ref, val_ref] = band_attention_reference(qkv, g);
        const auto [att, val] = band_attention(qkv, g.bands);
        ASSERT_EQ(att.shape(), (Shape{1, 384, H, W}));
        ASSERT_EQ(val_ref.shape(), (Shape{1, 384, H, W}));
        const auto a = att.to_vector();
        const auto ar = att_ref.to_vector();
        const auto v = val.to_vector();
        const auto vr = val_ref.to_vector();
        // Tokens per band. Bands are groups of whole rows, and rows are stored one after another,
        // so band b is the unbroken run from b * L to (b + 1) * L.
        const std::int64_t L = N / g.bands;
        for (std::int64_t h = 0; h < 12; ++h)
            for (std::int64_t c = 0; c < 32; ++c) {
                const float* values = q.data() + (96 * h + 64 + c) * N;
                const std::int64_t ch = 32 * h + c;
                for (std::int64_t b = 0; b < g.bands; ++b) {
                    // With zero keys every query-key product is 0, and the softmax gives each of
                    // the L tokens the weight 1 / L. All positions of a band therefore expect the
                    // same mean, summed in double to keep the reference's own rounding small.
                    double mean = 0;
                    for (std::int64_t t = b * L; t < (b + 1) * L; ++t)
                        mean += values[t];
                    mean /= static_cast<double>(L);
                    // A step of 97 is no multiple of the row length, so the samples move across
                    // the columns instead of testing the same one in each row.
                    for (std::int64_t t = b * L; t < (b + 1) * L; t += 97) {
                        ASSERT_NEAR(a[static_cast<std::size_t>(ch * N + t)], mean, 2e-5);
                        ASSERT_NEAR(ar[static_cast<std::size_t>(ch * N + t)], mean, 2e-5);
                    }
                }
                // The value image is the heads' value channels in head order.
                for (std::int64_t t = 0; t < N; t += 13) {
                    // Exact, as the values are only rearranged, never computed with.
                    ASSERT_EQ(v[static_cast<std::size_t>(ch * N + t)], values[t]);
                    ASSERT_EQ(vr[static_cast<std::size_t>(ch * N + t)], values[t]);
                }
            }
    }
}

TEST(BandAttention, FastKernelEqualsThePlainComposition) {
    for (const AttentionGeometry g : {kStage3, kStage4}) {
        const Tensor<Cpu> qkv = random_tensor({1, 1152, g.height, g.width}, 11, -2.0f, 2.0f);
        const auto [att_ref, val_ref] = band_attention_reference(qkv, g);
        const auto [att, val] = band_attention(qkv, g.bands);
        expect_close(att, att_ref, 1e-5, "attended image");
        // No tolerance here, for the same reason as above; the attended image may differ by
        // rounding, since the two versions can add in a different order.
        expect_close(val, val_ref, 0.0, "value image");
    }
}

class AttentionBlockTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so layers zeroed or scaled in one do not
    // carry over to the next.
    Model<Cpu> m = Model<Cpu>::create(cpu());
};

TEST_F(AttentionBlockTest, ZeroedLayersReturnTheInput) {
    for (int qkv : {38, 116}) {
        // Role 3 keeps its drawn weights: with the other four layers at zero, the block must
        // return its input exactly whatever that one computes.
        for (int role : {0, 1, 2, 4})
            zero_layer(m.layer(qkv + role));
        // 80 merely separates the two blocks listed above: 38 belongs to stage 3, 116 to stage 4.
        const AttentionGeometry g = qkv < 80 ? kStage3 : kStage4;
        const Tensor<Cpu> x = random_tensor({1, 384, g.height, g.width}, 5);
        for (Path p : {Path::Fast, Path::Reference}) {
            const Tensor<Cpu> y = m.attention_block(qkv, g, x, p);
            EXPECT_EQ(y.to_vector(), x.to_vector()) << "block at conv" << qkv;
        }
    }
}

TEST_F(AttentionBlockTest, FastPathEqualsReferenceAndBandsStaySeparate) {
    // Doubles all five layers of the block at conv43, to make its contribution large enough for
    // the comparisons below to mean something.
    for (int k = 43; k <= 47; ++k)
        scale_layer(m.layer(k), 2.0f);
    const Tensor<Cpu> x = random_tensor({1, 384, 64, 64}, 9);
    const Tensor<Cpu> y_fast = m.attention_block(43, kStage3, x, Path::Fast);
    const Tensor<Cpu> y_ref = m.attention_block(43, kStage3, x, Path::Reference);
    expect_close(y_fast, y_ref, 2e-5, "attention block");
    ASSERT_GT(spread(sub(y_ref, x)), 1e-2); // the block does change its input

    // Changing rows 19..63 leaves output rows 0..15 alone; rows 16..18 reach rows 13..15 only.
    auto changed_rows = [&](int first_row, int last_row) {
        std::vector<float> v = x.to_vector();
        for (std::int64_t c = 0; c < 384; ++c)
            for (int r = first_row; r <= last_row; ++r)
                for (int col = 0; col < 64; ++col)
                    v[static_cast<std::size_t>((c * 64 + r) * 64 + col)] += 0.5f;
        const Tensor<Cpu> y2 = m.attention_block(
            43, kStage3, Tensor<Cpu>::from_vector(v, {1, 384, 64, 64}, cpu()), Path::Fast);
        const auto a = y_fast.to_vector();
        const auto b = y2.to_vector();
        // For each output row, the largest change over all channels and columns, measured against
        // the fast output of the unchanged input.
        std::vector<double> row_diff(64, 0.0);
        for (std::int64_t c = 0; c < 384; ++c)
            for (int r = 0; r < 64; ++r)
                for (int col = 0; col < 64; ++col) {
                    const auto i = static_cast<std::size_t>((c * 64 + r) * 64 + col);
                    row_diff[static_cast<std::size_t>(r)] =
                        std::max(row_diff[static_cast<std::size_t>(r)],
                                 static_cast<double>(std::fabs(a[i] - b[i])));
                }
        return row_diff;
    };
    // A 7 x 7 kernel, such as conv39 has, reaches three rows to either side. Row 19 therefore
    // reaches up to row 16 and stops short of the first band, rows 0 to 15, while row 16 reaches
    // row 13. Attention across bands would disturb rows 0 to 12 as well.
    const auto far = changed_rows(19, 63);
    for (int r = 0; r < 16; ++r)
        EXPECT_LE(far[static_cast<std::size_t>(r)], 1e-6) << "row " << r;
    // Row 40 was itself changed, so this shows that the change has an effect and the limits above
    // are not met by a block that ignores its input.
    EXPECT_GT(far[40], 1e-3);
    const auto near = changed_rows(16, 18);
    for (int r = 0; r < 13; ++r)
        EXPECT_LE(near[static_cast<std::size_t>(r)], 1e-6) << "row " << r;
    // Row 15 was not changed but lies next to row 16, so it must move through the convolution.
    EXPECT_GT(near[15], 1e-4);
}

TEST_F(AttentionBlockTest, StageWithZeroScaleReturnsItsInput) {
    const Tensor<Cpu> x = random_tensor({1, 768, 32, 32}, 21);
    // A scale nobody has set reads as zeros, which cancels whatever the stage's randomly drawn
    // layers add to the input.
    const Tensor<Cpu> zero = m.stage4_scale.value();
    for (Path p : {Path::Fast, Path::Reference})
        EXPECT_EQ(m.attention_stage(network::kStage4, zero, x, p).to_vector(), x.to_vector());
}

} // namespace
} // namespace vashtralen
