/*
 * Generates large test pictures from arithmetic patterns and stores them as PNG, TIFF or BMP
 * files. write_large_picture picks the extension and the writer by kind, and the writers ask
 * fill_row for one row at a time in the layout their format needs. PNG and TIFF rows go straight
 * to the library, while BMP pixels are gathered in memory first because the header needs their
 * size. A writer works on a partial name and throws on failure, so the rename to the final name
 * happens only after it has returned.
 */
#include "large_pictures.hpp"

#include <cstdio>
#include <fstream>
#include <png.h>
#include <stdexcept>
#include <tiffio.h>
#include <vector>

namespace vashtralen::bench {

namespace {

// Simple patterns that compress well, as the scans of documents and drawings that reach these
// sizes do; the decoder's work per pixel does not depend on the values.
std::uint8_t grey_at(std::uint32_t x, std::uint32_t y) {
    // The value holds for three pixels across and five rows down, and the cast keeps the low 8
    // bits: x = 10, y = 12 gives 3 ^ 2 = 1.
    return static_cast<std::uint8_t>((x / 3) ^ (y / 5));
}

void fill_row(const LargePicture& p, std::uint32_t y, std::vector<std::uint8_t>& row) {
    switch (p.kind) {
    case PictureKind::PngBits1:
        // Rounds up to whole bytes: 10 pixels take 2. The zeros matter because the loop only sets
        // bits and the vector still holds the previous row.
        row.assign((p.width + 7) / 8, 0);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x20 in byte 1. The
            // squares are 97 pixels wide and 89 high.
            if (((x / 97) + (y / 89)) & 1) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        break;
    case PictureKind::PngGrey8:
    case PictureKind::TiffGrey8:
    case PictureKind::BmpRle8:
        row.resize(p.width);
        for (std::uint32_t x = 0; x < p.width; ++x)
            row[x] = grey_at(x, y);
        break;
    case PictureKind::PngRgb8:
    case PictureKind::TiffRgb8:
    case PictureKind::Bmp24:
        row.resize(std::size_t{p.width} * 3);
        for (std::uint32_t x = 0; x < p.width; ++x) {
            row[3 * x] = static_cast<std::uint8_t>(x);
            row[3 * x + 1] = static_cast<std::uint8_t>(y);
            row[3 * x + 2] = grey_at(x, y);
        }
        break;
    }
}

void write_png(const LargePicture& p, const std::filesystem::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        throw std::runtime_error("libpng failed writing " + file.string());
    }
    png_init_io(png, out);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    const int colour = p.kind == PictureKind::PngRgb8 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    const int depth = p.kind == PictureKind::PngBits1 ? 1 : 8;
    png_set_IHDR(png, info, p.width, p.height, depth, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Sub stores each byte's difference from the pixel to its left, so with grey runs of three,
    // most differences are zero and even level 1 packs them well.
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    std::vector<std::uint8_t> row;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        fill_row(p, y, row);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

void write_tiff(const LargePicture& p, const std::filesystem::path& file) {
    // The 8 asks for BigTIFF, whose 64-bit offsets are not bound to 4 GiB.
    TIFF* tif = TIFFOpen(file.c_str(), "w8");
    if (!tif) throw std::runtime_error("cannot write " + file.string());
    const bool rgb = p.kind == PictureKind::TiffRgb8;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // This setting belongs to the deflate codec, so it has to follow the line that selects the
    // compression.
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
    // With 13,000 rows and 64 per strip there are 204 strips, the last one holding 8 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip ? p.rows_per_strip : p.height);
    std::vector<std::uint8_t> row;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        fill_row(p, y, row);
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            throw std::runtime_error("libtiff failed writing " + file.string());
        }
    }
    TIFFClose(tif);
}

void put_le(std::ofstream& out, std::uint32_t v, int bytes) {
    // Lowest byte first: 1078 in 4 bytes becomes 36 04 00 00 in hex. The value has 32 bits, so
    // bytes must not exceed 4.
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// 24-bit rows, or 8-bit palette rows in run-length form (runs of equal grey levels).
void write_bmp(const LargePicture& p, const std::filesystem::path& file) {
    const bool rle = p.kind == PictureKind::BmpRle8;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> row;
    // BMP rows are padded to a multiple of 4 bytes: 8,001 pixels take 24,003 bytes, stored as
    // 24,004.
    const std::uint32_t stride = (p.width * 3 + 3) / 4 * 4;
    for (std::uint32_t r = 0; r < p.height; ++r) {
        fill_row(p, p.height - 1 - r, row); // bottom-up
        if (!rle) {
            row.resize(stride, 0);
            pixels.insert(pixels.end(), row.begin(), row.end());
            continue;
        }
        for (std::uint32_t x = 0; x < p.width;) {
            std::uint32_t n = 1;
            // A run stops at 255 so that its length fits one byte. It starts at 1, because a zero
            // count would be read as an escape code.
            while (x + n < p.width && n < 255 && row[x + n] == row[x])
                ++n;
            pixels.push_back(static_cast<std::uint8_t>(n));
            pixels.push_back(row[x]);
            x += n;
        }
        pixels.push_back(0);
        // After the zero, 0 ends a row and 1 ends the bitmap, so the last row gets the second form
        // alone.
        pixels.push_back(r + 1 == p.height ? 1 : 0);
    }
    const std::uint32_t palette = rle ? 256 * 4 : 0;
    // The pixels start after the two headers and the palette: byte 54 for 24-bit, 1078 for
    // run-length form.
    const std::uint32_t offset = 14 + 40 + palette;
    std::ofstream out(file, std::ios::binary);
    out.write("BM", 2);
    put_le(out, static_cast<std::uint32_t>(offset + pixels.size()), 4);
    put_le(out, 0, 4);
    put_le(out, offset, 4);
    put_le(out, 40, 4);
    put_le(out, p.width, 4);
    // A positive height declares the rows bottom-up, matching the order in which they were
    // gathered.
    put_le(out, p.height, 4);
    put_le(out, 1, 2);
    put_le(out, rle ? 8 : 24, 2);
    put_le(out, rle ? 1 : 0, 4);
    put_le(out, static_cast<std::uint32_t>(pixels.size()), 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, rle ? 256 : 0, 4);
    put_le(out, 0, 4);
    for (std::uint32_t i = 0; i < palette / 4; ++i)
        put_le(out, i * 0x010101u, 4);
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

} // namespace

std::filesystem::path write_large_picture(const LargePicture& picture,
                                          const std::filesystem::path& folder) {
    const char* extension = ".png";
    if (picture.kind == PictureKind::TiffGrey8 || picture.kind == PictureKind::TiffRgb8)
        extension = ".tiff";
    if (picture.kind == PictureKind::Bmp24 || picture.kind == PictureKind::BmpRle8)
        extension = ".bmp";
    const std::filesystem::path file = folder / (picture.name + extension);
    // The name alone decides reuse: after a change to a pattern or a size, an old file of the same
    // name is still returned.
    if (std::filesystem::exists(file)) return file;
    std::filesystem::create_directories(folder);
    const std::filesystem::path partial = file.string() + ".partial";
    switch (picture.kind) {
    case PictureKind::PngBits1:
    case PictureKind::PngGrey8:
    case PictureKind::PngRgb8:
        write_png(picture, partial);
        break;
    case PictureKind::TiffGrey8:
    case PictureKind::TiffRgb8:
        write_tiff(picture, partial);
        break;
    case PictureKind::Bmp24:
    case PictureKind::BmpRle8:
        write_bmp(picture, partial);
        break;
    }
    // Both names are in one folder, so the rename needs no copy. An interrupted write leaves a
    // partial file that the next attempt overwrites.
    std::filesystem::rename(partial, file);
    return file;
}

} // namespace vashtralen::bench
