/*
 * Checks how a picture is fitted into a 1024 x 1024 canvas: first the scale, size and offset
 * worked out for a source, then the bytes that pasting and triangle resampling give. Expected
 * values come from a table, from weights worked out by hand or from the source picture itself. The
 * last test feeds pictures row by row to RowLetterbox and takes the output of letterbox as the
 * truth, so it relies on the tests before it.
 */
#include "core/src/image/letterbox.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace vashtralen;

namespace {

// Source size, then the expected scale, the resized size before padding, and the offset at which
// the result is pasted on the canvas.
struct GeometryCase {
    std::uint32_t w, h;
    float scale;
    std::uint32_t new_w, new_h, x, y;
};

class LetterboxGeometryTable : public ::testing::TestWithParam<GeometryCase> {};

// The channels follow different rules, and the casts wrap at 256, so a shifted row or column or a
// swapped channel changes the bytes.
RgbImage gradient(std::uint32_t w, std::uint32_t h) {
    RgbImage image = RgbImage::filled(w, h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 13);
            p[2] = static_cast<std::uint8_t>(x ^ y);
        }
    }
    return image;
}

// True for an empty buffer too, so a caller has to check the size first.
bool all_grey(const RgbImage& image) {
    for (auto b : image.pixels)
        if (b != kLetterboxGrey) return false;
    return true;
}

} // namespace

TEST_P(LetterboxGeometryTable, ScaleSizeAndOffset) {
    const GeometryCase c = GetParam();
    const LetterboxGeometry g = letterbox_geometry(c.w, c.h, 1024, 1024);
    // EXPECT_FLOAT_EQ allows a few units in the last place and would also take the largest finite
    // float for infinity.
    if (std::isinf(c.scale)) {
        EXPECT_TRUE(std::isinf(g.scale));
    } else {
        EXPECT_FLOAT_EQ(g.scale, c.scale);
    }
    EXPECT_EQ(g.new_width, c.new_w);
    EXPECT_EQ(g.new_height, c.new_h);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
}

// The scale is the smaller of 1024 / w and 1024 / h. Sizes round to the nearest, halves away from
// zero: 10 * 0.25 = 2.5 gives 3, where rounding to even would give 2. Offsets are half the
// remainder, rounded down: (1024 - 3) / 2 = 510. A side may round to 0, as 1 * 0.341 does, and its
// offset is then 512.
INSTANTIATE_TEST_SUITE_P(EdgeCases, LetterboxGeometryTable,
                         ::testing::Values(GeometryCase{1920, 1080, 0.53333336f, 1024, 576, 0, 224},
                                           GeometryCase{1080, 1920, 0.53333336f, 576, 1024, 224, 0},
                                           GeometryCase{640, 480, 1.6f, 1024, 768, 0, 128},
                                           GeometryCase{4000, 3000, 0.256f, 1024, 768, 0, 128},
                                           GeometryCase{333, 777, 1.3178893f, 439, 1024, 292, 0},
                                           GeometryCase{1024, 1024, 1.0f, 1024, 1024, 0, 0},
                                           GeometryCase{1, 1, 1024.0f, 1024, 1024, 0, 0},
                                           GeometryCase{1000, 3, 1.024f, 1024, 3, 0, 510},
                                           GeometryCase{2, 4096, 0.25f, 1, 1024, 511, 0},
                                           GeometryCase{10, 4096, 0.25f, 3, 1024, 510, 0},
                                           GeometryCase{1, 3000, 0.34133333f, 0, 1024, 512, 0},
                                           GeometryCase{100000, 1, 0.01024f, 1024, 0, 0, 512},
                                           GeometryCase{0, 0, INFINITY, 0, 0, 512, 512}));

TEST(Letterbox, ScaleIsComputedInSinglePrecision) {
    // In double precision 4000 * (1024 / 4000) is exactly 1024 * 0.256 = 1024; the float
    // product is 1024.0001 or so, and 3000 * 0.256f is 768.00006: both still round down.
    const LetterboxGeometry g = letterbox_geometry(4000, 3000, 1024, 1024);
    // Compared exactly, with a division of two floats on the right, where the table allows a few
    // units in the last place.
    EXPECT_EQ(g.scale, 1024.0f / 4000.0f);
    EXPECT_EQ(g.new_height, 768u);
}

TEST(Letterbox, DegenerateSourcesGiveAGreyCanvasOfTheTargetSize) {
    // The first two sources have pixels but one side that scales to 0; the other three have no
    // pixels at all. The fill of 9 would show up as a byte that is not grey if anything were
    // pasted.
    for (auto [w, h] : {std::pair{1u, 3000u}, {100000u, 1u}, {0u, 0u}, {0u, 7u}, {7u, 0u}}) {
        RgbImage source = RgbImage::filled(w, h, 9);
        const RgbImage out = letterbox(source, 1024, 1024);
        EXPECT_EQ(out.width, 1024u);
        EXPECT_EQ(out.height, 1024u);
        ASSERT_EQ(out.pixels.size(), 1024u * 1024u * 3u);
        EXPECT_TRUE(all_grey(out)) << w << " x " << h;
    }
}

TEST(Letterbox, SourceOfTheTargetSizeIsAnIdenticalCopy) {
    const RgbImage source = gradient(1024, 1024);
    EXPECT_EQ(letterbox(source, 1024, 1024).pixels, source.pixels);
}

TEST(Letterbox, ExactWidthIsPastedUnchangedBetweenGreyBands) {
    const RgbImage source = gradient(1024, 768);
    const RgbImage out = letterbox(source, 1024, 1024);
    for (std::uint32_t y = 0; y < 1024; ++y) {
        for (std::uint32_t x = 0; x < 1024; x += 37) {
            const std::uint8_t* p = out.pixel(x, y);
            // The picture keeps its 768 rows at scale 1, so the bands are (1024 - 768) / 2 = 128
            // rows each and the picture ends before row 128 + 768 = 896.
            if (y < 128 || y >= 896) {
                ASSERT_EQ(p[0], 114);
                ASSERT_EQ(p[1], 114);
                ASSERT_EQ(p[2], 114);
            } else {
                const std::uint8_t* s = source.pixel(x, y - 128);
                ASSERT_EQ(std::vector<int>(p, p + 3), std::vector<int>(s, s + 3)) << x << "," << y;
            }
        }
    }
}

TEST(Letterbox, OddRemainderPutsTheExtraColumnOnTheRight) {
    // 333 x 777 becomes 439 x 1024 at x = 292: 292 grey columns left, 293 right.
    const RgbImage out = letterbox(RgbImage::filled(333, 777, 0), 1024, 1024);
    // The four probes sit on both sides of each edge: the picture covers columns 292 to 292 + 439
    // - 1 = 730.
    EXPECT_EQ(out.pixel(291, 500)[0], 114);
    EXPECT_EQ(out.pixel(292, 500)[0], 0);
    EXPECT_EQ(out.pixel(730, 500)[0], 0);
    EXPECT_EQ(out.pixel(731, 500)[0], 114);
}

TEST(TriangleResize, ShrinkingWidensTheTentByTheRatio) {
    // Two output samples centred at 1.0 and 3.0 with a tent two pixels wide:
    // (0.75 * 0 + 0.75 * 100 + 0.25 * 200) / 1.75 and (0.25 * 100 + 0.75 * 200 + 0.75 * 255)
    // / 1.75.
    RgbImage row{4, 1, {0, 0, 0, 100, 100, 100, 200, 200, 200, 255, 255, 255}};
    const RgbImage out = resize_triangle(row, 2, 1);
    // 125 / 1.75 = 71.4 and 366.25 / 1.75 = 209.3, rounded to the nearest. The divisor is the sum
    // of the weights actually used, as the tent is cut off at the ends of the row; a fixed divisor
    // of 2 would darken the edges.
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{71, 71, 71, 209, 209, 209}));
}

TEST(TriangleResize, EnlargingInterpolatesBetweenNeighbours) {
    RgbImage column{1, 2, {0, 10, 20, 200, 210, 220}};
    const RgbImage out = resize_triangle(column, 1, 4);
    // The output centres fall at 0.25, 0.75, 1.25 and 1.75, the source centres at 0.5 and 1.5. The
    // second sample is therefore 0.75 * 0 + 0.25 * 200 = 50, while the outer two lie beyond the
    // source centres and repeat the end pixels.
    EXPECT_EQ(out.pixels,
              (std::vector<std::uint8_t>{0, 10, 20, 50, 60, 70, 150, 160, 170, 200, 210, 220}));
}

// Fails if the weights of an output sample miss a sum of one by enough to round to another byte,
// whether the picture grows, shrinks or changes along one side only.
TEST(TriangleResize, UniformColourStaysUniformAtAnyScale) {
    const RgbImage source = RgbImage::filled(997, 389, 77);
    for (auto [w, h] : {std::pair{1024u, 400u}, {13u, 5u}, {1u, 1u}, {997u, 1024u}}) {
        const RgbImage out = resize_triangle(source, w, h);
        ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 3);
        for (auto b : out.pixels)
            ASSERT_EQ(b, 77) << w << " x " << h;
    }
}

TEST(TriangleResize, ZeroSizedSourceGivesBlackPictureOfTheRequestedSize) {
    // Black here, unlike the grey canvas that letterbox gives for an empty source; 3 x 2 pixels of
    // three channels make the 18 bytes.
    const RgbImage out = resize_triangle(RgbImage{0, 5, {}}, 3, 2);
    EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(18, 0));
}

TEST(RowLetterbox, RowsOneByOneGiveTheBytesOfTheWholePicturesLetterbox) {
    // Shrinking by several ratios, enlarging, the target's size, one row or one column.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {4000, 3000}, {1500, 1100}, {333, 777}, {1024, 1024}, {1024, 600}, {600, 1024},
        {1025, 1024}, {3, 2},       {1, 1},     {5000, 1},    {1, 5000},   {200, 3001}};
    // 5000 x 1 and 1 x 5000 scale by 0.2048, so one side rounds to 0: the rows must still be
    // accepted, and the canvas stays grey.
    for (const auto& [w, h] : sizes) {
        const RgbImage picture = gradient(w, h);
        RowLetterbox box(w, h, 1024, 1024);
        for (std::uint32_t y = 0; y < h; ++y) {
            // The order matters: next_row gives the place for one source row of w * 3 bytes,
            // row_done hands it over once filled, and take comes after all h rows.
            std::memcpy(box.next_row(), picture.pixel(0, y), std::size_t{w} * 3);
            box.row_done();
        }
        EXPECT_EQ(box.take().pixels, letterbox(picture, 1024, 1024).pixels) << w << " x " << h;
    }
}
