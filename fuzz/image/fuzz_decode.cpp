// libFuzzer target for the decoder front: the first byte picks the format, the rest is the file.
#include "core/src/image/codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vashtralen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr ImageFormat formats[] = {ImageFormat::Jpeg, ImageFormat::Png,  ImageFormat::Gif,
                                       ImageFormat::Bmp,  ImageFormat::WebP, ImageFormat::Tiff};
    const ImageFormat format = formats[data[0] % 6];
    auto image = decode_image(format, {data + 1, size - 1});
    if (image) {
        // A decoded picture must be exactly as large as it says.
        if (image->pixels.size() != std::size_t{image->width} * image->height * 3) std::abort();
        volatile std::uint8_t sink = 0;
        for (std::size_t i = 0; i < image->pixels.size(); i += 4096)
            sink = sink + image->pixels[i];
    } else if (image.error().empty()) {
        std::abort();
    }
    return 0;
}
