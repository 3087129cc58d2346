// Large pictures for the image bench, written with the reference encoders (or by hand for BMP)
// into a cache folder, so repeated runs do not pay for writing them again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vashtralen::bench {

enum class PictureKind { PngBits1, PngGrey8, PngRgb8, TiffGrey8, TiffRgb8, Bmp24, BmpRle8 };

struct LargePicture {
    std::string name;
    PictureKind kind;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rows_per_strip = 0; // TIFF only; 0 = the whole picture in one strip
};

// Writes the picture into `folder` unless a file of that name is there already; returns its path.
std::filesystem::path write_large_picture(const LargePicture& picture,
                                          const std::filesystem::path& folder);

} // namespace vashtralen::bench
