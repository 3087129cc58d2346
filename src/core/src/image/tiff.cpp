#include "core/src/image/codec.hpp"
#include "core/src/image/decoders.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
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

} // namespace

// The first page, through libtiff's RGBA reader, which handles every photometric kind it knows
// (grey, palette, RGB, CMYK, YCbCr, 16-bit samples); the alpha is dropped.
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
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(DECODED_IMAGE_LIMIT));
    std::unique_ptr<TIFF, TiffClose> tif(
        TIFFClientOpenExt("image", "r", &source, read_proc, write_proc, seek_proc, close_proc,
                          size_proc, map_proc, unmap_proc, options.get()));
    if (!tif) return std::unexpected(failure(source, "not a TIFF file"));

    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 1, bits = 1, orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
        return std::unexpected(failure(source, "the picture size is missing"));
    }
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    if (width == 0 || height == 0) return std::unexpected(std::string("the picture has no pixels"));
    const std::uint64_t bytes_per_sample = (std::uint64_t{bits} + 7) / 8;
    if (auto e =
            exceeds_limit(width, height, std::max<std::uint64_t>(1, samples * bytes_per_sample))) {
        return std::unexpected(std::move(*e));
    }
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), message)) return std::unexpected(std::string(message));
    TIFFRGBAImage reader;
    std::memset(&reader, 0, sizeof reader);
    if (!TIFFRGBAImageBegin(&reader, tif.get(), 0, message)) {
        return std::unexpected(std::string(message));
    }
    std::unique_ptr<TIFFRGBAImage, RgbaEnd> end_reader(&reader);
    reader.req_orientation = ORIENTATION_TOPLEFT;

    RgbImage image = blank_rgb(width, height);
    // Bands of rows keep the RGBA working buffer small; a page stored in another orientation is
    // read whole, because the reader flips within the rows it is asked for.
    const std::uint32_t band =
        orientation == ORIENTATION_TOPLEFT
            ? std::max<std::uint32_t>(
                  1, std::min<std::uint64_t>(height, (16u << 20) / (std::uint64_t{width} * 4) + 1))
            : height;
    std::vector<std::uint32_t> raster(std::size_t{width} * band);
    for (std::uint32_t row = 0; row < height; row += band) {
        const std::uint32_t rows = std::min(band, height - row);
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

} // namespace vashtralen::codec
