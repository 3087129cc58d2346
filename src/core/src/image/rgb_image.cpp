#include "core/src/image/rgb_image.hpp"

namespace vashtralen {

RgbImage RgbImage::filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    RgbImage image{width, height, {}};
    image.pixels.assign(image.byte_count(), value);
    return image;
}

} // namespace vashtralen
