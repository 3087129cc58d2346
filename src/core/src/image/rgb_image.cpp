#include "core/src/image/rgb_image.hpp"

#include "core/src/image/picture_budget.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace vashtralen {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

} // namespace

std::vector<std::uint8_t> pixel_buffer(std::size_t size, std::uint8_t value) {
    PictureBudget::reserve(size);
    std::vector<std::uint8_t> buffer;
    if (size >= 2 * kHugePage) {
        // Reserving maps the memory without touching it; the advice must come before the first
        // write. Only whole aligned huge pages inside the mapping can be backed that way, so one
        // huge page of slack (never touched) lets the last partial one be backed too.
        buffer.reserve(size + kHugePage);
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
        const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (begin + size + kHugePage) & ~(kHugePage - 1);
        if (last > first) {
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
    }
    buffer.resize(size, value);
    return buffer;
}

RgbImage RgbImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    RgbImage image{width, height, {}};
    image.pixels = pixel_buffer(image.byte_count(), value);
    return image;
}

} // namespace vashtralen
