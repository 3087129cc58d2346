#include "core/src/image/decoders.hpp"

#include <cstring>
#include <memory>
#include <turbojpeg.h>
#include <vector>

namespace vashtralen::codec {

namespace {

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Warnings that mean the data ends before the picture does.
bool is_truncation(const char* message) {
    return std::strstr(message, "Premature end") != nullptr ||
           std::strstr(message, "premature end") != nullptr;
}

} // namespace

Decoded decode_jpeg(Bytes data) {
    std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
    if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    auto* source = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle.get(), source, size, &width, &height, &subsampling,
                            &colourspace) != 0) {
        return std::unexpected(std::string(tjGetErrorStr2(handle.get())));
    }
    if (width <= 0 || height <= 0) return std::unexpected(std::string("the picture has no pixels"));
    const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
    if (auto e = exceeds_limit(width, height)) return std::unexpected(std::move(*e));

    RgbImage image =
        blank_rgb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::vector<std::uint8_t> ink;
    unsigned char* target = image.pixels.data();
    int pixel_format = TJPF_RGB;
    if (cmyk) {
        ink.resize(std::size_t{image.width} * image.height * 4);
        target = ink.data();
        pixel_format = TJPF_CMYK;
    }
    // A progressive file with an absurd number of scans is refused rather than decoded for ages.
    const int flags = TJFLAG_LIMITSCANS;
    if (tjDecompress2(handle.get(), source, size, target, width, 0, height, pixel_format, flags) !=
        0) {
        const char* message = tjGetErrorStr2(handle.get());
        if (tjGetErrorCode(handle.get()) != TJERR_WARNING || is_truncation(message)) {
            return std::unexpected(std::string(message));
        }
    }
    if (cmyk) {
        // CMYK JPEGs store inverted inks, so the stored values are the light each ink lets pass.
        const std::size_t pixels = std::size_t{image.width} * image.height;
        std::uint8_t* out = image.pixels.data();
        for (std::size_t p = 0; p < pixels; ++p) {
            const unsigned k = ink[4 * p + 3];
            for (int c = 0; c < 3; ++c) {
                out[3 * p + c] = static_cast<std::uint8_t>((ink[4 * p + c] * k + 127) / 255);
            }
        }
    }
    return image;
}

} // namespace vashtralen::codec
