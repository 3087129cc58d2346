/*
 * Checks image decoding from file to RGB pixels, mostly through open_image. Valid pictures are
 * made by ImageMagick's convert in a scratch directory, while files with extreme sizes are
 * assembled byte by byte or patched by the helpers here. The tests then compare pixels, or the
 * error text when a file must be refused. The last test holds the row-by-row JPEG letterboxing
 * against a whole decode followed by letterbox. Nearly every file lives in a ScratchDir local to
 * its test, so the tests share no files.
 */
#include "core/src/image/codec.hpp"
#include "core/src/image/decoders.hpp"
#include "core/src/image/letterbox.hpp"
#include "fixtures.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace vashtralen;
using namespace vashtralen::testing;

namespace {

// A sample point and the RGB colour expected there.
struct Quadrant {
    std::uint32_t x, y;
    std::array<int, 3> rgb;
};
// The points are set in from the edges of the 16 x 12 picture, one towards each corner, and the
// four colours differ, so a flipped, mirrored or channel-swapped picture fails.
constexpr Quadrant kQuadrantPixels[] = {
    {2, 2, {200, 50, 20}}, {13, 2, {20, 50, 200}}, {2, 9, {20, 200, 50}}, {13, 9, {230, 230, 230}}};

struct FixtureCase {
    const char* name;    // file name, extension included
    const char* options; // convert options after the picture
    int tolerance;       // per channel, for lossy formats and colour-space round trips
    // Left out of most entries, which then compare with the colours themselves.
    bool grey = false;   // compare with the quadrants' grey levels instead
};

class DecodesEveryKind : public ::testing::TestWithParam<FixtureCase> {};

} // namespace

// The extension in the case's name does double duty: it tells convert which format to write and
// open_image which decoder to use.
TEST_P(DecodesEveryKind, QuadrantsComeBackInPlaceAsRgb) {
    const FixtureCase c = GetParam();
    ScratchDir dir;
    const auto file = dir / c.name;
    ASSERT_TRUE(convert(std::string(kQuadrants) + " " + c.options + " " + file.string()));
    auto image = open_image(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->height, 12u);
    // Three bytes per pixel with no row padding and no alpha, whatever the file stored.
    ASSERT_EQ(image->pixels.size(), 16u * 12u * 3u);
    for (const Quadrant& q : kQuadrantPixels) {
        const std::uint8_t* p = image->pixel(q.x, q.y);
        std::array<int, 3> expected = q.rgb;
        if (c.grey) {
            // Rec. 709 weights with the fraction cut off: for 200, 50, 20 the sum is 42.52 + 35.76
            // + 1.444 = 79.724, so 79 is expected. The tolerance of the grey cases has to cover
            // this truncation as well.
            const int luma =
                static_cast<int>(0.2126 * q.rgb[0] + 0.7152 * q.rgb[1] + 0.0722 * q.rgb[2]);
            expected = {luma, luma, luma};
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], expected[k], c.tolerance)
                << c.name << " pixel (" << q.x << ", " << q.y << ") channel " << k;
        }
    }
}

// A tolerance of 0 demands exact bytes. The half-transparent cases use it too, so alpha must be
// dropped and not blended with a background. Lossy compression and CMYK conversion get some room.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodesEveryKind,
    ::testing::Values(
        FixtureCase{"plain.jpg", "-quality 95", 8}, FixtureCase{"upper.JPEG", "-quality 95", 8},
        FixtureCase{"progressive.jpeg", "-quality 95 -interlace JPEG", 8},
        FixtureCase{"grey.jpg", "-colorspace Gray -quality 95", 12, true},
        FixtureCase{"ink.jpg", "-colorspace CMYK -quality 95", 14}, FixtureCase{"plain.png", "", 0},
        FixtureCase{"palette.png", "-type Palette", 0}, FixtureCase{"deep.png", "-depth 16", 0},
        FixtureCase{"alpha.png", "-alpha set -channel A -evaluate set 50% +channel", 0},
        FixtureCase{"interlaced.png", "-interlace PNG", 0},
        FixtureCase{"grey.png", "-colorspace Gray", 2, true}, FixtureCase{"plain.gif", "", 0},
        FixtureCase{"interlaced.gif", "-interlace GIF", 0}, FixtureCase{"plain.bmp", "", 0},
        FixtureCase{"v3.bmp", "-define bmp:format=bmp3", 0},
        FixtureCase{"palette.bmp", "-type Palette -define bmp:format=bmp3", 0},
        FixtureCase{"alpha.bmp", "-alpha set -channel A -evaluate set 50% +channel", 0},
        FixtureCase{"lossless.webp", "-define webp:lossless=true", 0},
        FixtureCase{"lossy.webp", "-quality 95", 12},
        FixtureCase{"alpha.webp",
                    "-alpha set -channel A -evaluate set 50% +channel "
                    "-define webp:lossless=true",
                    0},
        FixtureCase{"plain.tiff", "", 0}, FixtureCase{"lzw.tiff", "-compress lzw", 0},
        FixtureCase{"deep.tiff", "-depth 16", 0}, FixtureCase{"palette.tiff", "-type Palette", 0},
        FixtureCase{"ink.tiff", "-colorspace CMYK -depth 8", 2},
        FixtureCase{"tiled.tiff", "-define tiff:tile-geometry=16x16", 0},
        FixtureCase{"grey.tiff", "-colorspace Gray", 2, true},
        FixtureCase{"jpeg.tiff", "-compress jpeg -quality 95", 8},
        FixtureCase{"rle.bmp", "-type Palette -compress RLE -define bmp:format=bmp3", 0}));

// The frames are 200, 50, 20 and then 20, 50, 200. Red and blue tell them apart; green is equal in
// both and so is not compared.
TEST(OpenImage, FirstFrameOfAnAnimationAndFirstPageOfATiff) {
    ScratchDir dir;
    for (const char* name : {"anim.gif", "anim.webp", "pages.tiff"}) {
        const auto file = dir / name;
        ASSERT_TRUE(convert("-size 6x4 xc:#c83214 xc:#1432c8 -delay 10 " + file.string())) << name;
        auto image = open_image(file);
        ASSERT_TRUE(image.has_value()) << name << ": " << image.error();
        EXPECT_EQ(image->width, 6u);
        const std::uint8_t* p = image->pixel(3, 2);
        EXPECT_NEAR(p[0], 200, 3) << name;
        EXPECT_NEAR(p[2], 20, 3) << name;
    }
}

// Runs once with a baseline and once with a progressive file, which carry their coded data in
// different ways.
TEST(OpenImage, CmykJpegCutShortIsAnError) {
    ScratchDir dir;
    for (const char* options : {"", "-interlace JPEG"}) {
        const auto file = dir / "ink.jpg";
        ASSERT_TRUE(convert(std::string("-size 200x150 -seed 2 plasma:fractal -colorspace CMYK ") +
                            options + " " + file.string()));
        auto bytes = read_bytes(file);
        // The whole file must open first, so that the failure below can only come from the cut.
        ASSERT_TRUE(open_image(file).has_value()) << options;
        bytes.resize(bytes.size() / 2);
        write_bytes(file, bytes);
        auto image = open_image(file);
        ASSERT_FALSE(image.has_value()) << options;
        // libjpeg treats a premature end as a mere warning and fills in the rest of the picture,
        // so this text in the error shows that the warning was turned into a failure.
        EXPECT_NE(image.error().find("Premature end"), std::string::npos)
            << options << ": " << image.error();
    }
}

// The second frame is solid blue, so a pixel taken from it would show up at both sample points.
// WebP is written lossless to allow exact comparison.
TEST(OpenImage, TransparentPartsOfAFirstFrameAreBlack) {
    ScratchDir dir;
    for (const char* name : {"anim.gif", "anim.webp"}) {
        const auto file = dir / name;
        ASSERT_TRUE(convert("-size 20x10 xc:none -fill \"#c83214\" -draw \"circle 10,5 10,1\" "
                            "-size 20x10 xc:blue -delay 10 -define webp:lossless=true " +
                            file.string()))
            << name;
        auto image = open_image(file);
        ASSERT_TRUE(image.has_value()) << name << ": " << image.error();
        ASSERT_EQ(image->width, 20u);
        // The circle is centred on (10, 5) and passes through (10, 1), a radius of 4. Its centre
        // is therefore opaque, while (1, 1), almost 10 pixels away, is transparent.
        const std::uint8_t* inside = image->pixel(10, 5);
        const std::uint8_t* outside = image->pixel(1, 1);
        EXPECT_EQ(std::vector<int>(inside, inside + 3), (std::vector<int>{200, 50, 20})) << name;
        EXPECT_EQ(std::vector<int>(outside, outside + 3), (std::vector<int>{0, 0, 0})) << name;
    }
}

namespace {

// Appends one PNG chunk: big-endian payload length, four-letter type, payload, checksum. The type
// must have at least four characters, since exactly four are copied.
void append_chunk(std::vector<std::uint8_t>& out, const char* type,
                  const std::vector<std::uint8_t>& payload) {
    // Type and payload are gathered first because the CRC covers both, but not the length, which
    // counts the payload alone. An IHDR of 13 bytes thus has length 13 and a CRC over 17 bytes.
    std::vector<std::uint8_t> chunk(type, type + 4);
    append(chunk, payload);
    append(out, be32(static_cast<std::uint32_t>(payload.size())));
    append(out, chunk);
    append(out, be32(static_cast<std::uint32_t>(
                    crc32(0, chunk.data(), static_cast<uInt>(chunk.size())))));
}

// A PNG signature, an IHDR chunk claiming the given size and a first bit of image data.
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth = 8,
                                     std::uint8_t colour = 6) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header = be32(w);
    append(header, be32(h));
    // After depth and colour type come compression, filter and interlace method, all zero, which
    // means no interlacing.
    append(header, {depth, colour, 0, 0, 0});
    append_chunk(out, "IHDR", header);
    // Colour type 3 stores palette indices, and PNG requires the palette ahead of the image data.
    // Two entries are enough here: black and white.
    if (colour == 3) append_chunk(out, "PLTE", {0, 0, 0, 255, 255, 255});
    // Nine bytes of data and no IEND chunk follow, so the file can only serve tests that expect a
    // refusal.
    append_chunk(out, "IDAT", {0x78, 0x9c, 0x63, 0, 0, 0, 1, 0, 1});
    return out;
}

// Builds a 70-byte, 24-bit BMP: 14 bytes of file header, 40 of info header and 16 of pixel data,
// whatever size it claims. A negative height would survive the cast as its two's complement bit
// pattern.
std::vector<std::uint8_t> bmp_header(std::int32_t w, std::int32_t h,
                                     std::uint32_t compression = 0) {
    std::vector<std::uint8_t> out{'B', 'M'};
    append(out, le32(54 + 16));
    append(out, le32(0));
    append(out, le32(54));
    append(out, le32(40));
    append(out, le32(static_cast<std::uint32_t>(w)));
    append(out, le32(static_cast<std::uint32_t>(h)));
    append(out, le16(1));
    append(out, le16(24));
    append(out, le32(compression));
    // The five remaining header fields: image size, two resolutions and two colour counts. Zero is
    // allowed in each for uncompressed data.
    for (int i = 0; i < 5; ++i)
        append(out, le32(0));
    out.resize(out.size() + 16, 0x7f);
    return out;
}

// The size is written twice, for the logical screen and for the single frame, so the two agree and
// the frame starts at the origin. Both are 16-bit fields, which makes 65535 the largest claim
// possible.
std::vector<std::uint8_t> gif_header(std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    append(out, le16(w));
    append(out, le16(h));
    append(out, {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
    append(out, le32(0));
    append(out, le16(w));
    append(out, le16(h));
    append(out, {0, 2, 2, 0x4c, 0x01, 0, ';'});
    return out;
}

// A little-endian TIFF whose one directory claims a picture of w x h pixels, RGB or grey.
std::vector<std::uint8_t> tiff_header(std::uint32_t w, std::uint32_t h, bool grey = false) {
    std::vector<std::uint8_t> out{'I', 'I', 42, 0};
    // The directory starts at byte 8, straight after this header.
    append(out, le32(8));
    const std::uint32_t samples = grey ? 1 : 3;
    // Each entry is tag, field type and value, type 3 being 16 bits and type 4 being 32. TIFF
    // wants the tags in ascending order, so a new entry has to go in its sorted place.
    const std::vector<std::array<std::uint32_t, 3>> entries = {{256, 4, w},
                                                               {257, 4, h},
                                                               {258, 3, 8},
                                                               {259, 3, 1},
                                                               {262, 3, grey ? 1u : 2u},
                                                               {273, 4, 200},
                                                               {277, 3, samples},
                                                               {278, 4, h},
                                                               {279, 4, samples * w}};
    append(out, le16(static_cast<std::uint16_t>(entries.size())));
    for (const auto& [tag, type, value] : entries) {
        append(out, le16(static_cast<std::uint16_t>(tag)));
        append(out, le16(static_cast<std::uint16_t>(type)));
        append(out, le32(1));
        // A 16-bit value sits in the first two bytes of the four-byte value field and the rest is
        // zero. For 8 that gives 8, 0, 0, 0.
        append(out, type == 3
                        ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(value),
                                                    static_cast<std::uint8_t>(value >> 8), 0, 0}
                        : le32(value));
    }
    append(out, le32(0));
    // The directory ends at byte 8 + 2 + 9 * 12 + 4 = 122. Padding to 256 puts the strip offset of
    // 200 given above inside the file.
    out.resize(256, 0);
    return out;
}

// A lossless WebP header claiming 16384 x 16384 opaque pixels.
std::vector<std::uint8_t> webp_header() {
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: 4 bytes for WEBP, 8 for the chunk header and 16 of
    // payload.
    append(out, le32(4 + 8 + 16));
    append(out, {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    append(out, le32(16));
    // Width and height are stored less one in 14 bits each, so 16383 stands for 16384, the largest
    // side the format can express. As RGB that is 805306368 bytes.
    const std::uint32_t bits = (16383u) | (16383u << 14); // no alpha, version 0
    out.push_back(0x2f);
    append(out, le32(bits));
    // One signature byte, four of size bits and these 11 zeros make up the 16 bytes of payload
    // declared above.
    out.resize(out.size() + 11, 0);
    return out;
}

} // namespace

TEST(OpenImage, AbsurdHeaderSizesAreRefusedBeforeAnyPixelBufferIsMade) {
    ScratchDir dir;
    ASSERT_TRUE(convert("-size 4x4 xc:red " + (dir / "small.jpg").string()));
    auto jpeg = read_bytes(dir / "small.jpg");
    // Patch the frame header's height and width to 65000 x 65000.
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        // FF C0 starts a baseline frame header and FF C2 a progressive one. Two length bytes and
        // one precision byte follow the marker, which puts the height at offsets 5 and 6 and the
        // width at 7 and 8. The loop bound keeps offset 8 inside the buffer.
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // 0xFDE8 is 65000, high byte first.
            jpeg[i + 5] = jpeg[i + 7] = 0xFD;
            jpeg[i + 6] = jpeg[i + 8] = 0xE8;
            break;
        }
    }
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"huge.jpg", jpeg},
        {"huge.png", png_header(60000, 60000)},
        {"huge.bmp", bmp_header(100000, 100000)},
        {"huge.gif", gif_header(65535, 65535)},
        {"huge.tiff", tiff_header(100000, 100000)},
        {"huge.webp", webp_header()},
    };
    for (const auto& [name, bytes] : files) {
        write_bytes(dir / name, bytes);
        auto image = open_image(dir / name);
        ASSERT_FALSE(image.has_value()) << name;
        // These files are also far too short for the sizes they claim. Looking for the limit in
        // the message makes sure the size check refused them and not a later complaint about
        // missing data.
        EXPECT_NE(image.error().find("limit of 536870912 bytes"), std::string::npos)
            << name << ": " << image.error();
    }
}

namespace {

// The resident-size high-water mark of this process, in KiB, and setting it back to the
// current resident size.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that starts the same way. atol then
        // skips the blanks before the number and stops at the unit after it.
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    // Reached when no line carries the field.
    return -1;
}
void reset_resident_peak() {
    // The temporary stream is closed at the end of this statement, so the write has reached the
    // kernel before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A grey JPEG whose frame header is patched to claim w x h pixels.
std::vector<std::uint8_t> grey_jpeg(const ScratchDir& dir, std::uint16_t w, std::uint16_t h) {
    // EXPECT is used because a fatal ASSERT returns without a value, which a function returning a
    // vector does not allow.
    EXPECT_TRUE(convert("-size 4x4 xc:gray -colorspace Gray " + (dir / "grey.jpg").string()));
    auto jpeg = read_bytes(dir / "grey.jpg");
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // Height comes before width, each with its high byte first: 14000 is 0x36B0 and is
            // written as 36, B0.
            jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(h);
            jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(w);
            break;
        }
    }
    return jpeg;
}

} // namespace

TEST(OpenImage, LimitCountsTheRgbPictureAndIsCheckedBeforeAnyPixelBuffer) {
    // Each stores fewer bytes per pixel than RGB, within the limit as stored, beyond it as RGB.
    ScratchDir dir;
    // The grey JPEG, for instance, has 196000000 pixels: as many bytes in grey, but 588000000 as
    // RGB, against a limit of 536870912. The 1-bit PNG needs only about 66 million bytes as
    // stored.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {
        {"grey.png", png_header(20000, 20000, 8, 0)},
        {"bits.png", png_header(23000, 23000, 1, 0)},
        {"palette.png", png_header(15000, 15000, 8, 3)},
        {"grey.tiff", tiff_header(20000, 20000, true)},
        {"grey.jpg", grey_jpeg(dir, 14000, 14000)},
    };
    for (const auto& [name, bytes] : files) {
        // For grey.jpg this overwrites the small picture that grey_jpeg left under the same name.
        write_bytes(dir / name, bytes);
        // The reset has to come before the reading of VmRSS. Otherwise a peak left by an earlier
        // file or test would be counted as growth caused by this one.
        reset_resident_peak();
        const long before = status_kib("VmRSS");
        auto image = open_image(dir / name);
        const long grown = status_kib("VmHWM") - before;
        ASSERT_FALSE(image.has_value()) << name;
        EXPECT_NE(image.error().find("limit of 536870912 bytes"), std::string::npos)
            << name << ": " << image.error();
        // The mark counts pages actually touched, so this catches a picture buffer that was
        // filled, not one merely reserved. The 32 MiB leave room for the decoder's own working
        // memory.
        EXPECT_LT(grown, 32 * 1024) << name << ": the resident size grew by " << grown << " KiB";
    }
}

// An empty optional from exceeds_limit means the picture fits.
TEST(DecodedPictureLimit, HoldsTheRgbPictureOfTheLimitExactly) {
    // The division rounds down: a limit of 536870912 gives 178956970 pixels, or 536870910 bytes.
    // One pixel more needs 536870913 and is over.
    const std::uint64_t most = kDecodedImageLimit / 3; // pixels
    EXPECT_EQ(codec::exceeds_limit(most, 1), std::nullopt);
    EXPECT_NE(codec::exceeds_limit(most + 1, 1), std::nullopt);
    // The largest square that fits: 13377 squared times 3 is 536832387, while 13378 gives
    // 536912652.
    EXPECT_EQ(codec::exceeds_limit(13377, 13377), std::nullopt);
    EXPECT_NE(codec::exceeds_limit(13378, 13378), std::nullopt);
    // Guards against overflow: in 32-bit arithmetic this product would wrap round to 1 and look
    // like a tiny picture.
    EXPECT_NE(codec::exceeds_limit(0xffffffffu, 0xffffffffu), std::nullopt);
}

// By default libpng refuses a width or height above 1000000, so one more than that in each
// direction shows that only the byte limit counts here.
TEST(OpenImage, PngRowsAndColumnsOfMoreThanAMillionPixelsWithinTheLimit) {
    ScratchDir dir;
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1000001, 2}, {2, 1000001}}) {
        // Grey rows, filter byte 0: row y holds the value y + 1 except its last pixel, 200.
        const std::size_t row = std::size_t{w} + 1;
        std::vector<std::uint8_t> raw(row * h, 0);
        for (std::uint32_t y = 0; y < h; ++y) {
            // The fill starts one byte into the row to leave the filter byte at 0. The modulus
            // keeps values within 1 to 250 so they fit a byte; in the tall picture row 250 starts
            // again at 1.
            std::fill(raw.begin() + static_cast<std::ptrdiff_t>(y * row + 1),
                      raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * row), y % 250 + 1);
            raw[(y + 1) * row - 1] = 200;
        }
        // compressBound gives the worst case for the buffer. compress2 then replaces packed_size
        // with the length really used, and the resize below trims the vector to it.
        uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
        std::vector<std::uint8_t> packed(packed_size);
        ASSERT_EQ(
            compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9),
            Z_OK);
        packed.resize(packed_size);
        std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::vector<std::uint8_t> header = be32(w);
        append(header, be32(h));
        append(header, {8, 0, 0, 0, 0});
        append_chunk(png, "IHDR", header);
        append_chunk(png, "IDAT", packed);
        append_chunk(png, "IEND", {});
        write_bytes(dir / "long.png", png);
        auto image = open_image(dir / "long.png");
        ASSERT_TRUE(image.has_value()) << w << " x " << h << ": " << image.error();
        ASSERT_EQ(image->width, w);
        ASSERT_EQ(image->height, h);
        // Checks the first pixel, one in the last row and the very last pixel. In the wide picture
        // the middle one is (500000, 1) with value 2; in the tall one it is (0, 1000000) with
        // value 1.
        for (const auto& [x, y, v] : {std::array<std::uint32_t, 3>{0, 0, 1},
                                      {(w - 1) / 2, h - 1, (h - 1) % 250 + 1},
                                      {w - 1, h - 1, 200}}) {
            const std::uint8_t* p = image->pixel(x, y);
            EXPECT_EQ(p[0], v) << w << " x " << h << " at " << x << ", " << y;
            EXPECT_EQ(p[2], v) << w << " x " << h << " at " << x << ", " << y;
        }
    }
}

// Width and height must stay 9 x 7 in every case, since no orientation swaps rows with columns
// here.
TEST(OpenImage, TiffOrientationFlipsTheStoredRows) {
    // Orientations 5 to 8 are read as their untransposed kin.
    struct Case {
        const char* orient;
        bool vertical, horizontal;
    };
    // LeftTop is expected to come out unflipped, and RightBottom flipped both ways like
    // BottomRight.
    const Case cases[] = {{"TopRight", false, true},
                          {"BottomRight", true, true},
                          {"BottomLeft", true, false},
                          {"LeftTop", false, false},
                          {"RightBottom", true, true}};
    ScratchDir dir;
    // The fixed seed gives every file the same pixels, so the plain file can serve as the
    // reference for all orientations.
    const std::string picture = "-size 9x7 -seed 5 plasma:fractal -depth 8 ";
    ASSERT_TRUE(convert(picture + (dir / "plain.tiff").string()));
    auto plain = open_image(dir / "plain.tiff");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    for (const Case& c : cases) {
        const auto file = dir / (std::string(c.orient) + ".tiff");
        ASSERT_TRUE(convert(picture + "-orient " + c.orient + " " + file.string())) << c.orient;
        auto image = open_image(file);
        ASSERT_TRUE(image.has_value()) << c.orient << ": " << image.error();
        ASSERT_EQ(image->width, 9u);
        ASSERT_EQ(image->height, 7u);
        for (std::uint32_t y = 0; y < 7; ++y) {
            for (std::uint32_t x = 0; x < 9; ++x) {
                // Mirrors the coordinates within 9 columns and 7 rows. For TopRight, the pixel at
                // (0, 0) must equal the plain picture's (8, 0).
                const std::uint8_t* want =
                    plain->pixel(c.horizontal ? 8 - x : x, c.vertical ? 6 - y : y);
                const std::uint8_t* got = image->pixel(x, y);
                ASSERT_TRUE(std::equal(got, got + 3, want)) << c.orient << " " << x << ", " << y;
            }
        }
    }
}

TEST(OpenImage, BmpCutShortOrOfUnknownCompressionIsRefused) {
    // Missing rows must not pass as black (found by fuzzing: a 70-byte file claiming
    // 3997708 x 9 pixels), nor an unknown compression as plain rows.
    ScratchDir dir;
    // The claimed size comes to 107938116 bytes as RGB, well below the limit, so the size check
    // does not step in before these errors. The second code is 0xffff0001 printed as an unsigned
    // number.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0u, "BMP: the data ends before the picture does"},
        {0xffff0001u, "BMP: unknown compression 4294901761"},
    };
    for (const auto& [compression, error] : cases) {
        write_bytes(dir / "short.bmp", bmp_header(3997708, 9, compression));
        auto image = open_image(dir / "short.bmp");
        ASSERT_FALSE(image.has_value()) << compression;
        EXPECT_EQ(image.error(), error) << compression;
    }
}

TEST(OpenImage, DamagedOrForeignDataFailsWithTheNamedDecodersError) {
    ScratchDir dir;
    const std::vector<std::string> formats = {"jpg", "png", "gif", "bmp", "webp", "tiff"};
    std::map<std::string, std::vector<std::uint8_t>> good;
    for (const auto& ext : formats) {
        const auto file = dir / ("good." + ext);
        ASSERT_TRUE(
            convert(std::string(kQuadrants) + " -resize 64x48 -quality 90 " + file.string()));
        good[ext] = read_bytes(file);
        // Proves the undamaged file good before pieces of it are used below.
        ASSERT_TRUE(open_image(file).has_value()) << ext;
    }
    const std::map<std::string, std::string> prefix = {{"jpg", "JPEG: "},  {"png", "PNG: "},
                                                       {"gif", "GIF: "},   {"bmp", "BMP: "},
                                                       {"webp", "WebP: "}, {"tiff", "TIFF: "}};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const std::string& ext = formats[i];
        // The next format in the list, wrapping round at the end, so the .tiff name receives JPEG
        // data.
        const std::string& other = formats[(i + 1) % formats.size()];
        std::vector<std::uint8_t> half(good[ext].begin(), good[ext].begin() + good[ext].size() / 2);
        // At most 20 bytes, capped by the file's size so the iterator cannot run past the end.
        std::vector<std::uint8_t> stub(
            good[ext].begin(), good[ext].begin() + std::min<std::size_t>(20, good[ext].size()));
        const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
            {"empty", {}},
            {"truncated", half},
            {"header-only", stub},
            {"foreign", good[other]},
            {"text", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
        };
        for (const auto& [what, bytes] : cases) {
            const auto file = dir / (what + "." + ext);
            write_bytes(file, bytes);
            auto image = open_image(file);
            ASSERT_FALSE(image.has_value()) << what << "." << ext;
            // Finding the prefix at position 0 means the message starts with it. The decoder is
            // thus picked by extension, even when the content belongs to another format.
            EXPECT_EQ(image.error().rfind(prefix.at(ext), 0), 0u)
                << what << "." << ext << ": " << image.error();
            // The prefix alone is not enough; at least four more characters of explanation must
            // follow it.
            EXPECT_GT(image.error().size(), prefix.at(ext).size() + 3) << image.error();
        }
    }
}

// The copy keeps the JPEG bytes under a .png name. An exact match shows that the content is not
// used to choose another decoder.
TEST(OpenImage, JpegDataInAPngFileGetsThePngDecodersVerdict) {
    ScratchDir dir;
    ASSERT_TRUE(convert("-size 8x8 xc:red " + (dir / "real.jpg").string()));
    std::filesystem::copy_file(dir / "real.jpg", dir / "photo.png");
    auto image = open_image(dir / "photo.png");
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "PNG: Not a PNG file");
}

TEST(OpenImage, FileSystemProblemsGiveTheOperatingSystemsDescription) {
    ScratchDir dir;
    // The directory bears a supported extension, so the error must come from reading it and not
    // from the extension check.
    std::filesystem::create_directory(dir / "folder.jpg");
    EXPECT_EQ(open_image(dir / "folder.jpg").error(), "Is a directory (os error 21)");
    EXPECT_EQ(open_image(dir / "missing.png").error(), "No such file or directory (os error 2)");
    write_text(dir / "notes.txt", "x");
    EXPECT_EQ(open_image(dir / "notes.txt").error(),
              "the file extension \"txt\" names no supported image format");
    write_text(dir / "noextension", "x");
    EXPECT_FALSE(open_image(dir / "noextension").has_value());
    // Root may read files whatever their permission bits say, so this part would fail when run as
    // root.
    if (::geteuid() != 0) {
        ASSERT_TRUE(convert("-size 2x2 xc:red " + (dir / "locked.png").string()));
        std::filesystem::permissions(dir / "locked.png", std::filesystem::perms::none);
        EXPECT_EQ(open_image(dir / "locked.png").error(), "Permission denied (os error 13)");
    }
}

TEST(OpenImage, NameThatIsNotUtf8IsOpenedByItsBytes) {
    ScratchDir dir;
    // Latin-1 "caf\xe9" and the name its lossy text would give: two files.
    const std::filesystem::path odd = dir.path() / std::string("caf\xe9.png");
    const std::filesystem::path twin = dir.path() / std::string("caf\xEF\xBF\xBD.png");
    ASSERT_TRUE(convert("-size 2x2 xc:red " + odd.string()));
    ASSERT_TRUE(convert("-size 3x3 xc:red " + twin.string()));
    auto image = open_image(odd);
    ASSERT_TRUE(image.has_value()) << image.error();
    // The two pictures differ in size only, 2 against 3 pixels wide, which tells which file was
    // opened.
    EXPECT_EQ(image->width, 2u);
    // With the twin gone, opening succeeds only if the original bytes of the name are used.
    std::filesystem::remove(twin);
    EXPECT_TRUE(open_image(odd).has_value());
    // An extension that is not UTF-8 is shown as text.
    write_text(dir / std::string("x.p\xe9g"), "x");
    EXPECT_EQ(open_image(dir / std::string("x.p\xe9g")).error(),
              "the file extension \"p\xEF\xBF\xBDg\" names no supported image format");
}

// The match ignores case but is otherwise exact: a trailing space or an empty extension gives no
// format.
TEST(FormatFromExtension, ListedExtensionsInAnyCaseOnly) {
    EXPECT_EQ(format_from_extension("JpG"), ImageFormat::Jpeg);
    EXPECT_EQ(format_from_extension("jpeg"), ImageFormat::Jpeg);
    EXPECT_EQ(format_from_extension("PNG"), ImageFormat::Png);
    EXPECT_EQ(format_from_extension("gif"), ImageFormat::Gif);
    EXPECT_EQ(format_from_extension("Bmp"), ImageFormat::Bmp);
    EXPECT_EQ(format_from_extension("webp"), ImageFormat::WebP);
    EXPECT_EQ(format_from_extension("TIFF"), ImageFormat::Tiff);
    EXPECT_EQ(format_from_extension("txt"), std::nullopt);
    EXPECT_EQ(format_from_extension(""), std::nullopt);
    EXPECT_EQ(format_from_extension("jpg "), std::nullopt);
}

// First decodes each file on one thread to get the expected pictures, then has six threads decode
// them all repeatedly, 336 opens in total.
TEST(OpenImage, DecodersRunOnSeveralThreadsAtOnce) {
    ScratchDir dir;
    std::vector<std::filesystem::path> files;
    std::vector<RgbImage> expected;
    for (const char* name : {"a.jpg", "b.png", "c.gif", "d.bmp", "e.webp", "f.tiff"}) {
        files.push_back(dir / name);
        ASSERT_TRUE(
            convert(std::string(kQuadrants) + " -resize 200x150! " + files.back().string()));
        auto image = open_image(files.back());
        ASSERT_TRUE(image.has_value()) << name;
        expected.push_back(std::move(*image));
    }
    // Added after the loop, so it has an index in files but none in expected. That is how the
    // threads recognise the file that has to fail.
    files.push_back(dir / "broken.tiff");
    write_text(files.back(), "II* and then nothing of a TIFF");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop goes on changing t. Everything
        // else is captured by reference and outlives the threads, which are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                for (std::size_t k = 0; k < files.size(); ++k) {
                    // Each thread starts at a different file, so different decoders tend to run
                    // side by side: thread 5 takes files 5, 6, 0, 1 and so on.
                    const std::size_t i = (k + static_cast<std::size_t>(t)) % files.size();
                    auto image = open_image(files[i]);
                    const bool ok =
                        i < expected.size()
                            ? image.has_value() && image->pixels == expected[i].pixels
                            : !image.has_value() && image.error().rfind("TIFF: ", 0) == 0;
                    // Threads only count failures in an atomic, and the check is made once after
                    // all have been joined.
                    if (!ok) ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches, 0);
}

TEST(OpenImageLetterboxed, JpegRowsGiveTheBytesAndVerdictsOfTheWholeDecode) {
    ScratchDir dir;
    struct Case {
        const char* name;
        const char* options;
        // False for CMYK, where letterbox_jpeg gives no result and open_image_letterboxed has to
        // fall back to the whole decode.
        bool by_rows; // decoded row by row, or whole as a fallback
    };
    // The sizes cover landscape and portrait pictures larger than the 1024 x 1024 canvas, one
    // smaller than it and one exactly as wide, besides the different chroma samplings.
    const Case cases[] = {
        {"420.jpg", "-size 1500x1100 -seed 3 plasma:fractal -sampling-factor 2x2", true},
        {"444.jpg", "-size 1300x900 -seed 4 plasma:fractal -sampling-factor 1x1", true},
        {"422.jpg", "-size 1100x1500 -seed 5 plasma:fractal -sampling-factor 2x1", true},
        {"grey.jpg", "-size 900x1300 -seed 6 plasma:fractal -colorspace Gray", true},
        {"progressive.jpg", "-size 1500x1100 -seed 7 plasma:fractal -interlace JPEG", true},
        {"small.jpg", "-size 301x199 -seed 8 plasma:fractal", true},
        {"exact.jpg", "-size 1024x700 -seed 9 plasma:fractal", true},
        {"ink.jpg", "-size 400x300 -seed 10 plasma:fractal -colorspace CMYK", false},
    };
    // Compares both ways of decoding one file. A fatal ASSERT in here leaves only the lambda, so
    // the calling loop carries on with the next check.
    const auto same_as_whole = [](const std::filesystem::path& path, const std::string& what) {
        auto file = open_image_file(path);
        ASSERT_TRUE(file.has_value()) << what;
        const auto boxed = open_image_letterboxed(*file, 1024, 1024);
        const auto whole = open_image(path);
        ASSERT_EQ(boxed.has_value(), whole.has_value()) << what;
        // If the whole decode fails, the letterboxed one must report the same error text, and
        // there are no pixels to compare.
        if (!whole) {
            EXPECT_EQ(boxed.error(), whole.error()) << what;
            return;
        }
        // Width and height are those of the source picture, not of the canvas.
        EXPECT_EQ(boxed->width, whole->width) << what;
        EXPECT_EQ(boxed->height, whole->height) << what;
        // Compared byte for byte with no tolerance, so the row-by-row scaling may not even round
        // differently.
        EXPECT_EQ(boxed->canvas.pixels, letterbox(*whole, 1024, 1024).pixels) << what;
    };
    for (const Case& c : cases) {
        const auto path = dir / c.name;
        ASSERT_TRUE(convert(std::string(c.options) + " -quality 90 " + path.string())) << c.name;
        const auto bytes = read_bytes(path);
        EXPECT_EQ(codec::letterbox_jpeg(bytes, 1024, 1024).has_value(), c.by_rows) << c.name;
        same_as_whole(path, c.name);
        // Cut short, and with part of the coded data overwritten: the whole decode's verdict.
        auto cut = bytes;
        // The multiplication comes first, so the division loses less than one byte.
        cut.resize(cut.size() * 2 / 3);
        const auto cut_path = dir / (std::string("cut-") + c.name);
        write_bytes(cut_path, cut);
        EXPECT_FALSE(codec::letterbox_jpeg(cut, 1024, 1024).has_value()) << c.name;
        same_as_whole(cut_path, std::string("cut ") + c.name);
        auto damaged = bytes;
        // Overwrites 64 bytes from the middle with a fixed pattern that is the same on every run
        // for the same file. Whether such a file still decodes is left open; only agreement
        // between the two ways is required.
        for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i)
            damaged[i] = static_cast<std::uint8_t>(i * 37);
        const auto damaged_path = dir / (std::string("damaged-") + c.name);
        write_bytes(damaged_path, damaged);
        same_as_whole(damaged_path, std::string("damaged ") + c.name);
    }
}
