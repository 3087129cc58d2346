// Opening and decoding image files. The decoder is chosen by the file name's extension alone;
// the content is never sniffed, so data of another format fails with that decoder's error.
#pragma once

#include "core/src/image/rgb_image.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vashtralen {

enum class ImageFormat { Jpeg, Png, Gif, Bmp, WebP, Tiff };

// At most this many bytes for one decoded picture as the 8-bit RGB the detector gets (width x
// height x 3, whatever the stored sample format), checked from the header before any pixel
// buffer is allocated.
inline constexpr std::uint64_t kDecodedImageLimit = 512ull * 1024 * 1024;

// jpg, jpeg, png, gif, bmp, webp, tiff in any ASCII letter case; nothing otherwise.
std::optional<ImageFormat> format_from_extension(std::string_view extension);

// The path as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// Decodes a whole file's bytes (GIF: the first frame, TIFF: the first page) to 8-bit RGB.
// The error is a description of what is wrong with the data.
std::expected<RgbImage, std::string> decode_image(ImageFormat format,
                                                  std::span<const std::uint8_t> data);

// Reads the file named by the path's lossy text and decodes it in the format its extension
// names. The error describes the operating-system or decoder failure.
std::expected<RgbImage, std::string> open_image(const std::filesystem::path& path);

} // namespace vashtralen
