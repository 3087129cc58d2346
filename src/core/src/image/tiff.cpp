#include "core/src/image/codec.hpp"
#include "core/src/image/decoders.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tiffio.h>
#include <vector>

namespace vashtralen::codec {

namespace {

struct Source {
    Bytes data;
    std::uint64_t position = 0;
    std::string error;
};

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
    auto* s = static_cast<Source*>(handle);
    if (size <= 0 || s->position >= s->data.size()) return 0;
    const std::uint64_t n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data.size() - s->position);
    std::memcpy(out, s->data.data() + s->position, n);
    s->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* s = static_cast<Source*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->position;
    else if (whence == SEEK_END)
        base = s->data.size();
    // Positions past the end are allowed; reads there return nothing.
    s->position = base + offset;
    return s->position;
}

int close_proc(thandle_t) {
    return 0;
}
toff_t size_proc(thandle_t handle) {
    return static_cast<Source*>(handle)->data.size();
}
// The bytes are in memory already; handing them out as the mapping is what the library's own
// file access does, and its reads of some uncompressed tiled layouts only work that way.
int map_proc(thandle_t handle, void** base, toff_t* size) {
    auto* s = static_cast<Source*>(handle);
    *base = const_cast<std::uint8_t*>(s->data.data());
    *size = s->data.size();
    return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* s = static_cast<Source*>(user);
    if (s->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        s->error = module && *module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct RgbaEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

std::string failure(const Source& s, const char* fallback) {
    return s.error.empty() ? std::string(fallback) : s.error;
}

// How a page's samples become RGB when it is read row by row: the layouts that hold almost every
// TIFF in use. Everything else goes through libtiff's RGBA reader.
struct RowLayout {
    std::uint16_t photometric = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0; // per pixel, extra samples included
    bool premultiply = false;  // an unassociated alpha darkens the colour, as the RGBA
                               // reader does
    std::array<std::uint8_t, 3 * 256> palette{}; // RGB per index, for palette pages
};

std::optional<RowLayout> row_layout(TIFF* tif) {
    if (TIFFIsTiled(tif)) return std::nullopt;
    std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t samples = 1, bits = 1, compression = COMPRESSION_NONE, inkset = INKSET_CMYK;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    if (format != SAMPLEFORMAT_UINT || (planar != PLANARCONFIG_CONTIG && samples > 1)) {
        return std::nullopt;
    }
    RowLayout layout;
    layout.photometric = photometric;
    layout.bits = bits;
    layout.samples = samples;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    const bool unassociated = extra_count > 0 && extra && extra[0] == EXTRASAMPLE_UNASSALPHA;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
        return layout;
    case PHOTOMETRIC_PALETTE: {
        if ((bits != 1 && bits != 2 && bits != 4 && bits != 8) || samples != 1) return std::nullopt;
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            return std::nullopt;
        // Maps are stored as 16-bit values, but some writers put 8-bit values in them.
        const std::size_t entries = std::size_t{1} << bits;
        bool wide = false;
        for (std::size_t i = 0; i < entries; ++i)
            wide = wide || red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
        for (std::size_t i = 0; i < entries; ++i) {
            const int shift = wide ? 8 : 0;
            layout.palette[3 * i] = static_cast<std::uint8_t>(red[i] >> shift);
            layout.palette[3 * i + 1] = static_cast<std::uint8_t>(green[i] >> shift);
            layout.palette[3 * i + 2] = static_cast<std::uint8_t>(blue[i] >> shift);
        }
        return layout;
    }
    case PHOTOMETRIC_YCBCR:
        // The JPEG codec converts to RGB itself when asked; other YCbCr pages are subsampled.
        if (compression != COMPRESSION_JPEG || bits != 8 || samples != 3) return std::nullopt;
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
        layout.photometric = PHOTOMETRIC_RGB;
        return layout;
    case PHOTOMETRIC_RGB:
        if ((bits != 8 && bits != 16) || samples < 3) return std::nullopt;
        layout.premultiply = samples > 3 && unassociated;
        return layout;
    case PHOTOMETRIC_SEPARATED:
        if (inkset != INKSET_CMYK || bits != 8 || samples < 4) return std::nullopt;
        return layout;
    default:
        return std::nullopt;
    }
}

// Sample i of a row of samples below 8 bits, packed from the high bit.
unsigned packed(const std::uint8_t* row, std::size_t i, unsigned bits) {
    const std::size_t bit = i * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// One stored row to RGB, left to right, or right to left when `mirror` is set.
void row_to_rgb(const RowLayout& l, const std::uint8_t* in, std::uint32_t width, bool mirror,
                std::uint8_t* out) {
    const auto put = [&](std::uint32_t x, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::uint8_t* px = out + 3 * std::size_t{mirror ? width - 1 - x : x};
        px[0] = r;
        px[1] = g;
        px[2] = b;
    };
    const auto sample16 = [&](std::size_t i) {
        std::uint16_t v;
        std::memcpy(&v, in + 2 * i, 2); // libtiff hands out samples in host order
        return v;
    };
    const std::size_t n = l.samples;
    switch (l.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
        const bool invert = l.photometric == PHOTOMETRIC_MINISWHITE;
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned v = 0;
            if (l.bits == 16) {
                v = sample16(x * n) >> 8;
            } else if (l.bits == 8) {
                v = in[x * n];
            } else {
                v = packed(in, x * n, l.bits) * 255 / ((1u << l.bits) - 1);
            }
            if (invert) v = 255 - v;
            const auto g = static_cast<std::uint8_t>(v);
            put(x, g, g, g);
        }
        break;
    }
    case PHOTOMETRIC_PALETTE:
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned index = l.bits == 8 ? in[x] : packed(in, x, l.bits);
            const std::uint8_t* c = &l.palette[3 * index];
            put(x, c[0], c[1], c[2]);
        }
        break;
    case PHOTOMETRIC_RGB:
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned c[4];
            for (std::size_t k = 0; k < (l.premultiply ? 4u : 3u); ++k) {
                c[k] = l.bits == 16 ? (sample16(x * n + k) + 128u) / 257u : in[x * n + k];
            }
            if (l.premultiply) {
                for (int k = 0; k < 3; ++k)
                    c[k] = (c[k] * c[3] + 127) / 255;
            }
            put(x, static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                static_cast<std::uint8_t>(c[2]));
        }
        break;
    case PHOTOMETRIC_SEPARATED:
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = in + x * n;
            const unsigned k = 255u - p[3];
            put(x, static_cast<std::uint8_t>(k * (255u - p[0]) / 255),
                static_cast<std::uint8_t>(k * (255u - p[1]) / 255),
                static_cast<std::uint8_t>(k * (255u - p[2]) / 255));
        }
        break;
    }
}

// The flips that turn a stored orientation into rows from the top, left to right. The
// transposed orientations are read as their untransposed kin, as libtiff's RGBA reader does.
struct Flips {
    bool vertical = false;
    bool horizontal = false;
};
Flips flips_for(std::uint16_t orientation) {
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
        return {false, true};
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        return {true, true};
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        return {true, false};
    default:
        return {false, false};
    }
}

// Strips up to this size are decoded whole into a buffer of their own; libtiff decodes a whole
// strip in one go much faster than row by row.
constexpr std::uint64_t kStripBufferLimit = 16u << 20;

// Rows in stored order, each strip decoded once and converted straight into the picture, so the
// time is that of decoding the data once, whatever the strip layout. A strip is decoded whole
// into the end of its own rows of the picture where its pixels take at most three bytes, and
// converted from the front there (each pixel is read before its RGB overwrites anything still
// unread); into a buffer where it is small enough; else row by row.
Decoded read_rows(TIFF* tif, Source& source, const RowLayout& layout, std::uint32_t width,
                  std::uint32_t height, std::uint16_t orientation) {
    const tmsize_t row_bytes = TIFFScanlineSize(tif);
    const std::uint64_t pixel_bits = std::uint64_t{layout.samples} * layout.bits;
    const std::uint64_t needed = (width * pixel_bits + 7) / 8;
    if (row_bytes <= 0 || static_cast<std::uint64_t>(row_bytes) < needed) {
        return std::unexpected(failure(source, "unexpected row layout"));
    }
    const auto stride = static_cast<std::uint64_t>(row_bytes);
    std::uint32_t strip_rows = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &strip_rows);
    strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, height);
    const Flips flip = flips_for(orientation);
    const bool in_place = !flip.vertical && !flip.horizontal && pixel_bits % 8 == 0 &&
                          pixel_bits <= 24 && stride == width * pixel_bits / 8;
    const bool whole_strips = (in_place || strip_rows * stride <= kStripBufferLimit) &&
                              static_cast<std::uint64_t>(TIFFStripSize(tif)) == strip_rows * stride;
    const bool direct = in_place && whole_strips;
    const bool already_rgb =
        direct && layout.photometric == PHOTOMETRIC_RGB && pixel_bits == 24 && !layout.premultiply;

    RgbImage image = blank_rgb(width, height);
    const std::uint64_t rgb_stride = std::uint64_t{width} * 3;
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(whole_strips && !in_place ? strip_rows * stride : stride));
    for (std::uint32_t y = 0; y < height;) {
        const std::uint32_t rows = whole_strips ? std::min(strip_rows, height - y) : 1;
        const std::uint64_t bytes = rows * stride;
        std::uint8_t* data = buffer.data();
        if (direct) data = image.pixel(0, y) + rows * rgb_stride - bytes;
        const bool read = whole_strips ? TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0),
                                                              data, static_cast<tmsize_t>(bytes)) ==
                                             static_cast<tmsize_t>(bytes)
                                       : TIFFReadScanline(tif, data, y, 0) >= 0;
        if (!read || !source.error.empty()) {
            return std::unexpected(failure(source, "damaged picture data"));
        }
        for (std::uint32_t j = 0; j < rows && !already_rgb; ++j, ++y) {
            row_to_rgb(layout, data + j * stride, width, flip.horizontal,
                       image.pixel(0, flip.vertical ? height - 1 - y : y));
        }
        if (already_rgb) y += rows;
    }
    return image;
}

// Any other page through libtiff's RGBA reader, in bands of whole strips or tiles: the reader
// decodes every strip or tile that a band touches from its start, so bands that cut through
// them would decode the same data again and again.
Decoded read_rgba(TIFF* tif, Source& source, std::uint32_t width, std::uint32_t height,
                  std::uint16_t orientation) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) return std::unexpected(std::string(message));
    TIFFRGBAImage reader;
    std::memset(&reader, 0, sizeof reader);
    if (!TIFFRGBAImageBegin(&reader, tif, 0, message)) return std::unexpected(std::string(message));
    std::unique_ptr<TIFFRGBAImage, RgbaEnd> end_reader(&reader);
    reader.req_orientation = ORIENTATION_TOPLEFT;

    std::uint32_t unit = height;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    unit = std::clamp<std::uint32_t>(unit, 1, height);
    // A page stored in another orientation is read whole, because the reader flips within the
    // rows it is asked for.
    std::uint64_t band = height;
    if (orientation == ORIENTATION_TOPLEFT) {
        const std::uint64_t wanted = (16u << 20) / (std::uint64_t{width} * 4) + 1;
        band = std::min<std::uint64_t>(height, (wanted + unit - 1) / unit * unit);
    }
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width * band));
    RgbImage image = blank_rgb(width, height);
    for (std::uint32_t row = 0; row < height; row += static_cast<std::uint32_t>(band)) {
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(band, height - row));
        reader.row_offset = static_cast<int>(row);
        reader.col_offset = 0;
        if (!TIFFRGBAImageGet(&reader, raster.data(), width, rows)) {
            return std::unexpected(failure(source, "damaged picture data"));
        }
        if (!source.error.empty()) return std::unexpected(source.error);
        for (std::uint32_t j = 0; j < rows; ++j) {
            std::uint8_t* out = image.pixel(0, row + j);
            const std::uint32_t* in = raster.data() + std::size_t{j} * width;
            for (std::uint32_t i = 0; i < width; ++i) {
                out[3 * i] = static_cast<std::uint8_t>(TIFFGetR(in[i]));
                out[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(in[i]));
                out[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(in[i]));
            }
        }
    }
    return image;
}

} // namespace

// The first page; the alpha is dropped.
Decoded decode_tiff(Bytes data) {
    // The library-wide handlers would print to the terminal; each file gets its own instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    Source source{data, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return std::unexpected(std::string("cannot set up the decoder"));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kDecodedImageLimit));
    std::unique_ptr<TIFF, TiffClose> tif(
        TIFFClientOpenExt("image", "r", &source, read_proc, write_proc, seek_proc, close_proc,
                          size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) return std::unexpected(failure(source, "not a TIFF file"));

    std::uint32_t width = 0, height = 0;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
        return std::unexpected(failure(source, "the picture size is missing"));
    }
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    if (width == 0 || height == 0) return std::unexpected(std::string("the picture has no pixels"));
    if (auto e = exceeds_limit(width, height)) return std::unexpected(std::move(*e));
    if (const auto layout = row_layout(tif.get())) {
        return read_rows(tif.get(), source, *layout, width, height, orientation);
    }
    return read_rgba(tif.get(), source, width, height, orientation);
}

} // namespace vashtralen::codec
