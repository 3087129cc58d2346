// The network's input must not depend on the processor or the build: a picture gets the same
// score on every machine. Checksums of fixed pictures, letterboxed and converted, against
// constants.
#include "core/src/detector/detect.hpp"
#include "core/src/image/letterbox.hpp"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

using namespace vashtralen;

namespace {

// FNV-1a, 64 bits.
std::uint64_t fnv1a(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t h = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

// Busy content, so that every tap weight reaches the bytes: sums of products of coordinates
// and a small hash.
RgbImage pattern(std::uint32_t w, std::uint32_t h) {
    RgbImage image = RgbImage::filled(w, h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            const std::uint32_t hash = (x * 2654435761u) ^ (y * 40503u);
            p[0] = static_cast<std::uint8_t>(x * 3 + y * 5 + (hash >> 27));
            p[1] = static_cast<std::uint8_t>((x * y) >> 3);
            p[2] = static_cast<std::uint8_t>(hash >> 13);
        }
    return image;
}

struct InputCase {
    std::uint32_t w, h;
    std::uint64_t canvas, values;
};

class InputBytes : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputBytes, AreTheSameOnEveryProcessorAndBuild) {
    const InputCase c = GetParam();
    const RgbImage canvas = letterbox(pattern(c.w, c.h), 1024, 1024);
    const std::vector<float> values = network_values(canvas);
    ASSERT_EQ(values.size(), 3u * 1024 * 1024);
    EXPECT_EQ(fnv1a(canvas.pixels.data(), canvas.pixels.size()), c.canvas)
        << "canvas of " << c.w << " x " << c.h;
    EXPECT_EQ(fnv1a(values.data(), values.size() * sizeof(float)), c.values)
        << "input values of " << c.w << " x " << c.h;
}

// Shrunk by a fraction, shrunk by more than two (wide taps), enlarged, shrunk by more than eight
// (taller than one go of the row taps), narrow and tall.
INSTANTIATE_TEST_SUITE_P(
    Pictures, InputBytes,
    ::testing::Values(InputCase{1531, 877, 0xce3fb615af27e37fu, 0x4cb33b6e9b07ffc2u},
                      InputCase{2600, 3101, 0x87730cdc3156ed8bu, 0xe13ab9a855dccc3au},
                      InputCase{301, 517, 0xb519097fed42766eu, 0x4da5d43cd82b57b7u},
                      InputCase{1100, 9350, 0xa6e682acd09bcf66u, 0x00cb1114eb0faec9u},
                      InputCase{7, 2050, 0x5d390e59869d5963u, 0xf12135d168891697u}));

} // namespace
