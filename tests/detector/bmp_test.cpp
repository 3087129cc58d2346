#include "core/src/image/codec.hpp"
#include "fixtures.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace vashtralen;
using namespace vashtralen::testing;

namespace {

// Palette index -> colour of the hand-built files; '.' in a picture is a pixel left black.
constexpr std::array<std::array<std::uint8_t, 3>, 4> kPalette = {
    {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {250, 250, 250}}};

// A BMP with a 40-byte header, a four-colour palette and the given pixel data.
std::vector<std::uint8_t> bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bits,
                                   std::uint32_t compression,
                                   const std::vector<std::uint8_t>& pixels) {
    const std::uint32_t offset = 14 + 40 + 4 * 4;
    std::vector<std::uint8_t> out{'B', 'M'};
    append(out, le32(static_cast<std::uint32_t>(offset + pixels.size())));
    append(out, le32(0));
    append(out, le32(offset));
    append(out, le32(40));
    append(out, le32(static_cast<std::uint32_t>(width)));
    append(out, le32(static_cast<std::uint32_t>(height)));
    append(out, le16(1));
    append(out, le16(bits));
    append(out, le32(compression));
    append(out, le32(static_cast<std::uint32_t>(pixels.size())));
    append(out, le32(2835));
    append(out, le32(2835));
    append(out, le32(4));
    append(out, le32(0));
    for (const auto& c : kPalette)
        append(out, {c[2], c[1], c[0], 0});
    append(out, pixels);
    return out;
}

// Rows from the top, one character per pixel: a palette index or '.' for black.
void expect_picture(const RgbImage& image, const std::vector<std::string>& rows,
                    const std::string& what) {
    ASSERT_EQ(image.height, rows.size()) << what;
    ASSERT_EQ(image.width, rows[0].size()) << what;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const char c = rows[y][x];
            const std::array<std::uint8_t, 3> expected =
                c == '.' ? std::array<std::uint8_t, 3>{0, 0, 0} : kPalette[c - '0'];
            const std::uint8_t* p = image.pixel(x, y);
            EXPECT_TRUE(p[0] == expected[0] && p[1] == expected[1] && p[2] == expected[2])
                << what << ": pixel (" << x << ", " << y << ") is " << int(p[0]) << "," << int(p[1])
                << "," << int(p[2]) << ", expected '" << c << "'";
        }
    }
}

std::vector<std::string> reversed(std::vector<std::string> rows) {
    return {rows.rbegin(), rows.rend()};
}

// Stored rows, first stored first. In RLE8: a run of two 1s, three literal indices (padded),
// end of row; a 3, a move two right and one row on, a run of three 0s whose last pixel lies past
// the row's end, end of picture.
const std::vector<std::uint8_t> kRle8Stream = {2, 1, 0, 3, 2, 3, 1, 0, 0, 0,
                                               1, 3, 0, 2, 2, 1, 3, 0, 0, 1};
const std::vector<std::string> kRle8Rows = {"11231", "3....", "...00"};

// In RLE4: a run of two alternating 1 and 2, three literal indices in two bytes, end of row; a move
// that skips the second row entirely; a run of four 3s that completes the last row, with no
// end-of-picture code after it.
const std::vector<std::uint8_t> kRle4Stream = {2, 0x12, 0, 3, 0x13, 0x00, 0,
                                               0, 0,    2, 1, 1,    4,    0x33};
const std::vector<std::string> kRle4Rows = {"12130", ".....", ".3333"};

struct RunLengthCase {
    const char* name;
    std::uint16_t bits;
    std::uint32_t compression;
    bool top_down;
};

class RunLengthBmp : public ::testing::TestWithParam<RunLengthCase> {};

} // namespace

TEST_P(RunLengthBmp, RunsLiteralsMovesAndRowEndsLandWhereTheyBelong) {
    const RunLengthCase c = GetParam();
    const bool eight = c.bits == 8;
    const auto& stream = eight ? kRle8Stream : kRle4Stream;
    const auto& stored = eight ? kRle8Rows : kRle4Rows;
    ScratchDir dir;
    write_bytes(dir / "rle.bmp", bmp_file(5, c.top_down ? -3 : 3, c.bits, c.compression, stream));
    auto image = open_image(dir / "rle.bmp");
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    expect_picture(*image, c.top_down ? stored : reversed(stored), c.name);
}

INSTANTIATE_TEST_SUITE_P(Bmp, RunLengthBmp,
                         ::testing::Values(RunLengthCase{"rle8_bottom_up", 8, 1, false},
                                           RunLengthCase{"rle8_top_down", 8, 1, true},
                                           RunLengthCase{"rle4_bottom_up", 4, 2, false},
                                           RunLengthCase{"rle4_top_down", 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenImage, DamagedRunLengthDataIsAnErrorNotAPicture) {
    struct Case {
        const char* what;
        std::uint16_t bits;
        std::uint32_t compression;
        std::vector<std::uint8_t> stream;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cut inside a row", 8, 1, {2, 1, 0, 3, 2, 3}, "ends before the picture does"},
        {"cut after the first row", 8, 1, {5, 1, 0, 0}, "ends before the picture does"},
        {"literal run longer than the data", 8, 1, {0, 9, 1, 2}, "ends before the picture does"},
        {"move without its bytes", 4, 2, {0, 2, 1}, "ends before the picture does"},
        {"move below the last row", 8, 1, {0, 2, 0, 3}, "a move goes past the last row"},
        {"rows after the last one", 8, 1, {0, 0, 0, 0, 0, 0, 1, 2}, "goes on past the picture"},
        {"end of row after the last one", 4, 2, {0, 0, 0, 0, 0, 0, 0, 0}, "past the picture"},
        {"empty", 8, 1, {}, "ends before the picture does"},
        {"run-length code with 24-bit pixels", 24, 1, {0, 1}, "with 24 bits per pixel"},
        {"4-bit code with 8-bit pixels", 8, 2, {0, 1}, "with 8 bits per pixel"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        write_bytes(dir / "bad.bmp", bmp_file(5, 3, c.bits, c.compression, c.stream));
        auto image = open_image(dir / "bad.bmp");
        ASSERT_FALSE(image.has_value()) << c.what;
        EXPECT_EQ(image.error().rfind("BMP: ", 0), 0u) << c.what;
        EXPECT_NE(image.error().find(c.error), std::string::npos)
            << c.what << ": " << image.error();
    }
}

TEST(OpenImage, BmpRowsAreReadBottomUpOrTopDownAsTheHeightsSignSays) {
    // 2 x 2, 24-bit: the first stored row is blue, green; the second red, white (rows padded
    // to 8 bytes).
    const std::vector<std::uint8_t> rows = {200, 0, 0,   0,   200, 0,   0, 0,
                                            0,   0, 200, 250, 250, 250, 0, 0};
    ScratchDir dir;
    for (const bool top_down : {false, true}) {
        write_bytes(dir / "plain.bmp", bmp_file(2, top_down ? -2 : 2, 24, 0, rows));
        auto image = open_image(dir / "plain.bmp");
        ASSERT_TRUE(image.has_value()) << top_down << ": " << image.error();
        const std::vector<std::string> stored = {"21", "03"};
        expect_picture(*image, top_down ? stored : reversed(stored),
                       top_down ? "top-down" : "bottom-up");
    }
}

namespace {

struct ReferenceCase {
    const char* name;    // file name, extension included
    const char* options; // convert options that make the file from the plasma picture
};

class MatchesTheReferenceDecoding : public ::testing::TestWithParam<ReferenceCase> {};

} // namespace

// Layouts of every kind against ImageMagick's own reading of the same file.
TEST_P(MatchesTheReferenceDecoding, EveryPixel) {
    const ReferenceCase c = GetParam();
    ScratchDir dir;
    const auto file = dir / c.name;
    ASSERT_TRUE(convert(std::string("-size 37x23 -seed 3 plasma:fractal -depth 8 ") + c.options +
                        " " + file.string()));
    ASSERT_TRUE(convert(file.string() + "[0] -alpha off -depth 8 " + (dir / "ref.ppm").string()));
    const RgbImage reference = read_ppm(dir / "ref.ppm");
    ASSERT_GT(reference.width, 0u);
    auto image = open_image(file);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    ASSERT_EQ(image->width, reference.width);
    ASSERT_EQ(image->height, reference.height);
    int worst = 0;
    for (std::size_t i = 0; i < reference.pixels.size(); ++i)
        worst = std::max(worst, std::abs(image->pixels[i] - reference.pixels[i]));
    // Rounding of 16-bit samples may differ by one step.
    EXPECT_LE(worst, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MatchesTheReferenceDecoding,
    ::testing::Values(
        ReferenceCase{"rle8.bmp", "-type Palette -compress RLE -define bmp:format=bmp3"},
        ReferenceCase{"palette4.bmp", "-colors 16 -type Palette -define bmp:format=bmp3"},
        ReferenceCase{"mono.bmp", "-monochrome -define bmp:format=bmp3"},
        ReferenceCase{"os2.bmp", "-define bmp:format=bmp2"},
        ReferenceCase{"rgb565.bmp", "-define bmp:subtype=RGB565"},
        ReferenceCase{"rgb555.bmp", "-define bmp:subtype=RGB555"},
        ReferenceCase{"argb4444.bmp", "-define bmp:subtype=ARGB4444"},
        ReferenceCase{"grey1.tiff", "-monochrome"},
        ReferenceCase{"grey2.tiff", "-colorspace Gray -depth 2"},
        ReferenceCase{"grey4.tiff", "-colorspace Gray -depth 4"},
        ReferenceCase{"grey16.tiff", "-colorspace Gray -depth 16"},
        ReferenceCase{"white.tiff", "-colorspace Gray -define quantum:polarity=min-is-white"},
        ReferenceCase{"palette4.tiff", "-colors 16 -type Palette -depth 4"},
        ReferenceCase{"rgb16.tiff", "-depth 16"},
        ReferenceCase{"strips.tiff", "-compress zip -define tiff:rows-per-strip=5"},
        // One strip too large for a buffer of its own, read row by row.
        ReferenceCase{"deep_strip.tiff", "-resize 2000x1500! -depth 16 -compress zip "
                                         "-define tiff:rows-per-strip=1500"},
        ReferenceCase{"predictor.tiff", "-compress lzw -define tiff:predictor=2"},
        ReferenceCase{"planes.tiff", "-interlace plane"},
        ReferenceCase{"greyalpha.tiff", "-colorspace Gray -alpha set"},
        ReferenceCase{"fax.tiff", "-monochrome -compress Group4"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == '.') ch = '_';
        return name;
    });
