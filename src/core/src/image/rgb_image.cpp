#include "core/src/image/rgb_image.hpp"

#include "core/src/image/picture_budget.hpp"

#include <cstdint>
#include <optional>
#include <sys/mman.h>

namespace vashtralen {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

thread_local std::vector<std::uint8_t> kept_buffer;

// The kept buffer, set to `size` bytes of `value`, when it is large enough and no more than twice
// as large; nothing otherwise, and a kept buffer too small is freed first.
std::optional<std::vector<std::uint8_t>> kept_pixel_buffer(std::size_t size, std::uint8_t value) {
    const std::size_t capacity = kept_buffer.capacity();
    if (capacity < size) {
        std::vector<std::uint8_t>().swap(kept_buffer);
        return std::nullopt;
    }
    if (capacity / 2 > size) return std::nullopt;
    PictureBudget::reserve(size);
    std::vector<std::uint8_t> buffer = std::move(kept_buffer);
    kept_buffer = {};
    buffer.assign(size, value);
    return buffer;
}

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

void keep_pixel_buffer(std::vector<std::uint8_t>&& buffer) {
    if (buffer.capacity() < 2 * kHugePage || buffer.capacity() > kKeptPictureBytes) return;
    if (buffer.capacity() <= kept_buffer.capacity()) return;
    kept_buffer = std::move(buffer);
    kept_buffer.clear();
}

RgbImage RgbImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    RgbImage image{width, height, {}};
    if (auto kept = kept_pixel_buffer(image.byte_count(), value))
        image.pixels = std::move(*kept);
    else
        image.pixels = pixel_buffer(image.byte_count(), value);
    return image;
}

} // namespace vashtralen
