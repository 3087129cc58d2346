#include "core/src/image/decoders.hpp"

#include <cstring>
#include <memory>
#include <webp/decode.h>
#include <webp/demux.h>

namespace vashtralen::codec {

namespace {

std::string status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK:
        return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "invalid or damaged data";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
        return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "the data ends before the picture does";
    }
    return "unknown error";
}

struct AnimDelete {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The first frame of an animation, composed on its canvas.
Decoded first_frame(Bytes data) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return std::unexpected(std::string("cannot set up the decoder"));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData whole{data.data(), data.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDelete> decoder(WebPAnimDecoderNew(&whole, &options));
    if (!decoder) return std::unexpected(std::string("invalid or damaged animation"));
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) {
        return std::unexpected(std::string("invalid or damaged animation"));
    }
    if (auto e = exceeds_limit(info.canvas_width, info.canvas_height)) {
        return std::unexpected(std::move(*e));
    }
    std::uint8_t* rgba = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp) || !rgba) {
        return std::unexpected(std::string("invalid or damaged animation frame"));
    }
    RgbImage image = blank_rgb(info.canvas_width, info.canvas_height);
    const std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t p = 0; p < pixels; ++p)
        std::memcpy(&image.pixels[3 * p], rgba + 4 * p, 3);
    return image;
}

} // namespace

Decoded decode_webp(Bytes data) {
    WebPBitstreamFeatures features;
    const VP8StatusCode probe = WebPGetFeatures(data.data(), data.size(), &features);
    if (probe != VP8_STATUS_OK) return std::unexpected(status_text(probe));
    if (features.width <= 0 || features.height <= 0) {
        return std::unexpected(std::string("the picture has no pixels"));
    }
    if (auto e = exceeds_limit(features.width, features.height)) {
        return std::unexpected(std::move(*e));
    }
    if (features.has_animation) return first_frame(data);

    RgbImage image = blank_rgb(static_cast<std::uint32_t>(features.width),
                               static_cast<std::uint32_t>(features.height));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return std::unexpected(std::string("cannot set up the decoder"));
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(image.width * 3);
    config.output.u.RGBA.size = image.pixels.size();
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
    return image;
}

} // namespace vashtralen::codec
