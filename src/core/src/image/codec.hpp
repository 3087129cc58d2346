// Opening and decoding image files. The decoder is chosen by the file name's extension alone;
// the content is never sniffed, so data of another format fails with that decoder's error.
#pragma once

#include "base/process.hpp"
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

// jpg, jpeg, png, gif, bmp, webp, tiff in any letter case; nothing otherwise.
std::optional<ImageFormat> format_from_extension(std::string_view extension);

// Decodes a whole file's bytes (GIF: the first frame, TIFF: the first page) to 8-bit RGB.
// The error is a description of what is wrong with the data.
std::expected<RgbImage, std::string> decode_image(ImageFormat format,
                                                  std::span<const std::uint8_t> data);

// An image file opened once for all of its processing: detection, size and copy read this one
// descriptor, so a file swapped for another under its name (a link, a FIFO, a device) changes
// nothing, and no read goes beyond the size the file had when it was opened.
struct ImageFile {
    std::filesystem::path path;
    Fd fd;
    std::uint64_t size = 0; // bytes, as fstat gave them at the open
    unsigned mode = 0;      // permission bits
};

// Opens the file named by the path's bytes without following a link and without waiting:
// only a regular file of at most the bytes an image may have is accepted. The error describes
// the operating-system failure or what the file is instead.
std::expected<ImageFile, std::string> open_image_file(const std::filesystem::path& path);

// Reads the file from its start and decodes it in the format its path's extension names.
std::expected<RgbImage, std::string> open_image(const ImageFile& file);

// A picture letterboxed onto a canvas, and the size it has.
struct LetterboxedImage {
    RgbImage canvas;
    std::uint32_t width = 0, height = 0;
};

// open_image, then letterbox() onto a target_width x target_height canvas, with the same verdicts
// and bytes. A JPEG goes onto the canvas row by row, never whole in memory.
std::expected<LetterboxedImage, std::string> open_image_letterboxed(const ImageFile& file,
                                                                    std::uint32_t target_width,
                                                                    std::uint32_t target_height);

// open_image_file, then open_image.
std::expected<RgbImage, std::string> open_image(const std::filesystem::path& path);

} // namespace vashtralen
