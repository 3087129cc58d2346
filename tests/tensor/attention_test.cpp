/*
 * Checks the attention scale down to its bits, and that changing one band's input leaves the other
 * band's output exactly equal.
 */
#include "reference.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace vashtralen::test {
namespace {

TEST(BandAttention, ScaleIsTheFloatNearestToOneOverTheRootOfTheHeadWidth) {
    EXPECT_EQ(kAttentionHeadWidth, 32);
    EXPECT_EQ(kAttentionScale, static_cast<float>(1.0 / std::sqrt(32.0)));
    // The bits pin sqrt(2)/8, about 0.17678, independently of the square root computed above.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(kAttentionScale), 0x3e3504f3u);
}

TEST(BandAttention, AttentionStaysInsideItsBand) {
    const T qkv = random_tensor({1, 96, 8, 4}, 6);
    // Each channel holds 8 x 4 = 32 values, so i = 16 starts row 4.
    auto v = qkv.to_vector();
    // Change every channel in rows 4..7 (band 1 of 2).
    for (std::int64_t ch = 0; ch < 96; ++ch)
        for (std::int64_t i = 16; i < 32; ++i)
            v[ch * 32 + i] += 1.0f;
    const auto a = band_attention(qkv, 2).first.to_vector();
    const auto b = band_attention(T::from_vector(v, {1, 96, 8, 4}, cpu()), 2).first.to_vector();
    // Compares rows 0..3 only, since band 1's output may change.
    for (std::int64_t ch = 0; ch < 32; ++ch)
        for (std::int64_t i = 0; i < 16; ++i)
            EXPECT_EQ(a[ch * 32 + i], b[ch * 32 + i]);
}

} // namespace
} // namespace vashtralen::test
