// An 8-bit RGB picture: rows from the top, three bytes R, G, B per pixel, no row padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vashtralen {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 3 bytes

    // A picture of the given size with every byte set to `value`.
    static RgbImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value);

    std::size_t byte_count() const { return std::size_t{width} * height * 3; }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + (std::size_t{y} * width + x) * 3;
    }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + (std::size_t{y} * width + x) * 3;
    }
};

// A buffer of `size` bytes set to `value`. Large buffers are backed by huge pages where the
// system offers them: a fresh picture costs thousands of page faults otherwise. Inside a
// PictureBudget scope, waits until the buffer fits in the budget.
std::vector<std::uint8_t> pixel_buffer(std::size_t size, std::uint8_t value = 0);

// Gives a picture's buffer back to the calling thread, whose next picture of about its size (see
// RgbImage::filled) takes it instead of fresh memory: the system clears fresh memory page by page
// on first touch, and with several decodes side by side that costs as much as the decoding. A
// thread keeps one buffer, of at most kKeptPictureBytes; it is freed when the thread ends.
void keep_pixel_buffer(std::vector<std::uint8_t>&& buffer);
inline constexpr std::size_t kKeptPictureBytes = std::size_t{64} << 20;

} // namespace vashtralen
