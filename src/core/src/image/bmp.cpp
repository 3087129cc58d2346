#include "core/src/image/decoders.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

// Only the BMP reader of stb_image is compiled, from memory, without its file functions.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace vashtralen::codec {

namespace {

std::uint32_t le(Bytes data, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | data[at + static_cast<std::size_t>(i)];
    return v;
}

// stb_image reads missing bytes as zeros, so a file cut short would pass as a partly black
// picture; for the uncompressed layouts the size the pixel rows need is known from the header.
std::optional<std::string> cut_short(Bytes data) {
    if (data.size() < 26) return std::string("the header is cut short");
    const std::uint32_t offset = le(data, 10, 4);
    const std::uint32_t header = le(data, 14, 4);
    std::uint64_t width = 0, height = 0, bits = 0, compression = 0;
    if (header == 12) {
        width = le(data, 18, 2);
        height = le(data, 20, 2);
        bits = le(data, 24, 2);
    } else {
        if (data.size() < 34) return std::string("the header is cut short");
        width = static_cast<std::uint64_t>(
            std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le(data, 18, 4)))));
        height = static_cast<std::uint64_t>(
            std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le(data, 22, 4)))));
        bits = le(data, 28, 2);
        compression = le(data, 30, 4);
    }
    // stb_image refuses only the run-length encodings and reads every other layout as plain
    // rows, so all of those must be present in full.
    const bool run_length = compression == 1 || compression == 2;
    if (run_length || bits == 0) return std::nullopt;
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    if (data.size() < std::uint64_t{offset} + stride * height) {
        return std::string("the data ends before the picture does");
    }
    return std::nullopt;
}

} // namespace

Decoded decode_bmp(Bytes data) {
    // stb_image would accept other formats' data for some headers; the signature check keeps
    // the BMP decoder to BMP files.
    if (data.size() < 2 || data[0] != 'B' || data[1] != 'M') {
        return std::unexpected(std::string("not a BMP file (no \"BM\" signature)"));
    }
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("the file is too large for the BMP decoder"));
    }
    const int length = static_cast<int>(data.size());
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(data.data(), length, &width, &height, &components)) {
        return std::unexpected(std::string(stbi_failure_reason()));
    }
    if (width <= 0 || height <= 0) return std::unexpected(std::string("the picture has no pixels"));
    if (auto e = exceeds_limit(width, height, components == 4 ? 4 : 3)) {
        return std::unexpected(std::move(*e));
    }
    if (auto e = cut_short(data)) return std::unexpected(std::move(*e));
    stbi_uc* rgb = stbi_load_from_memory(data.data(), length, &width, &height, &components, 3);
    if (!rgb) return std::unexpected(std::string(stbi_failure_reason()));
    RgbImage image =
        blank_rgb(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::memcpy(image.pixels.data(), rgb, image.pixels.size());
    stbi_image_free(rgb);
    return image;
}

} // namespace vashtralen::codec
