// The per-format decoders behind decode_image. Each returns 8-bit RGB or a description.
#pragma once

#include "core/src/image/codec.hpp"
#include "core/src/image/rgb_image.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vashtralen::codec {

using Decoded = std::expected<RgbImage, std::string>;
using Bytes = std::span<const std::uint8_t>;

Decoded decode_jpeg(Bytes data);
Decoded decode_png(Bytes data);
Decoded decode_gif(Bytes data);
Decoded decode_bmp(Bytes data);
Decoded decode_webp(Bytes data);
Decoded decode_tiff(Bytes data);

// The letterbox of a JPEG decoded row by row onto the canvas, without the whole picture in
// memory. Nothing wherever decode_jpeg and then letterbox() might give anything else: ink (CMYK)
// data, a picture over the limit, data that warns or fails.
std::optional<LetterboxedImage> letterbox_jpeg(Bytes data, std::uint32_t target_width,
                                               std::uint32_t target_height);

// The error text when the RGB picture of width x height pixels would need more than the
// decoded-picture limit; nothing otherwise.
std::optional<std::string> exceeds_limit(std::uint64_t width, std::uint64_t height);

// An RGB picture of the given size whose pixel bytes are not yet written.
RgbImage blank_rgb(std::uint32_t width, std::uint32_t height);

} // namespace vashtralen::codec
