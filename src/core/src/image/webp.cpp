/*
 * Turns WebP data into an RGB picture of three bytes per pixel. The header is probed first, so
 * damaged data, an empty size or a size over the limit is refused before pixel memory is taken. A
 * still picture is decoded straight into the result, while an animation goes through the demuxer
 * and gives its first frame on the full canvas. Failures come back as text in the unexpected side
 * of the result.
 */
#include "core/src/image/decoders.hpp"

#include <cstring>
#include <memory>
#include <vector>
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

// Lets a unique_ptr own the demuxer, so each early return in first_frame releases it.
struct DemuxDelete {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

// Decodes one bitstream into an external buffer of the given mode.
VP8StatusCode decode_rgb_into(Bytes data, std::uint8_t* out, int stride, std::size_t size,
                              WEBP_CSP_MODE mode) {
    WebPDecoderConfig config;
    // The init call fails when the header and the linked library disagree on the ABI version,
    // which is reported here as an invalid parameter.
    if (!WebPInitDecoderConfig(&config)) return VP8_STATUS_INVALID_PARAM;
    config.output.colorspace = mode;
    // With external memory the library writes into out and allocates no picture of its own. It
    // refuses a stride or size too small for the picture.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out;
    config.output.u.RGBA.stride = stride;
    config.output.u.RGBA.size = size;
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    // Runs after failure too. It leaves external memory alone, so out stays with the caller.
    WebPFreeDecBuffer(&config.output);
    return status;
}

// The first frame of an animation on its canvas, as a player shows it before the second: the
// canvas starts transparent black, and what stays transparent is black once the alpha goes.
// Only the frame is decoded, straight into the picture where it has no alpha to blend.
Decoded first_frame(Bytes data) {
    // This only points at the caller's bytes, and so does the demuxer, so data has to outlive
    // both.
    WebPData whole{data.data(), data.size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demuxer(WebPDemux(&whole));
    if (!demuxer) return std::unexpected(std::string("invalid or damaged animation"));
    const std::uint32_t width = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
    if (width == 0 || height == 0) return std::unexpected(std::string("the picture has no pixels"));
    if (auto e = exceeds_limit(width, height)) return std::unexpected(std::move(*e));
    WebPIterator frame;
    // Frames are numbered from 1; asking for 0 would give the last one.
    if (!WebPDemuxGetFrame(demuxer.get(), 1, &frame)) {
        return std::unexpected(std::string("invalid or damaged animation frame"));
    }
    const int x = frame.x_offset, y = frame.y_offset, w = frame.width, h = frame.height;
    const bool blend = frame.has_alpha && frame.blend_method == WEBP_MUX_BLEND;
    // The fragment points into data, not into the iterator, so bits stays usable after the release
    // below.
    const Bytes bits(frame.fragment.bytes, frame.fragment.size);
    WebPDemuxReleaseIterator(&frame);
    // The demuxer keeps every frame inside the canvas.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || static_cast<std::uint64_t>(x) + w > width ||
        static_cast<std::uint64_t>(y) + h > height) {
        return std::unexpected(std::string("invalid or damaged animation frame"));
    }
    RgbImage image = blank_rgb(width, height);
    const auto frame_width = static_cast<std::size_t>(w);
    if (!blend) {
        const int stride = static_cast<int>(width * 3);
        // The last row counts only the frame's own pixels. On a 100x50 canvas a 40x10 frame at
        // (60, 40) starts at byte 12180 and gets 300 * 9 + 120 = 2820 bytes, ending exactly at
        // 15000. Ten full strides would run past the picture.
        const std::size_t size =
            static_cast<std::size_t>(stride) * static_cast<std::size_t>(h - 1) + frame_width * 3;
        const VP8StatusCode status =
            decode_rgb_into(bits, image.pixel(x, y), stride, size, MODE_RGB);
        if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
        return image;
    }
    // Blending onto transparent black keeps the frame's colour where it is not transparent.
    std::vector<std::uint8_t> rgba(frame_width * static_cast<std::size_t>(h) * 4);
    const VP8StatusCode status = decode_rgb_into(bits, rgba.data(), w * 4, rgba.size(), MODE_RGBA);
    if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* in = rgba.data() + static_cast<std::size_t>(j) * frame_width * 4;
        std::uint8_t* out = image.pixel(x, y + j);
        for (std::size_t i = 0; i < frame_width; ++i, in += 4, out += 3) {
            // The colour is copied unscaled: a pixel of 200, 100, 50 with alpha 128 stays 200,
            // 100, 50. With alpha 0 the canvas pixel is left as it was.
            if (in[3] != 0) std::memcpy(out, in, 3);
        }
    }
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
    // first_frame reads the canvas size from the demuxer and tests it again by itself.
    if (features.has_animation) return first_frame(data);

    // Both sizes are known to be positive here, so the casts keep their values.
    RgbImage image = blank_rgb(static_cast<std::uint32_t>(features.width),
                               static_cast<std::uint32_t>(features.height));
    const VP8StatusCode status =
        decode_rgb_into(data, image.pixels.data(), static_cast<int>(image.width * 3),
                        image.pixels.size(), MODE_RGB);
    if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
    return image;
}

} // namespace vashtralen::codec
