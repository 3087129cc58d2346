/*
 * Turns the first picture of an in-memory GIF into an RGB canvas the size of the logical screen.
 * giflib pulls its input through a read callback over a cursor, and the decoder walks the records
 * in file order, remembering the transparent index from graphics control extensions until an image
 * descriptor appears. That frame's lines are then read in stored order, mapped to their screen
 * rows and coloured through a palette. Any giflib failure on the way ends the decode with its
 * error text, and a partly painted picture is not returned.
 */
#include "core/src/image/decoders.hpp"

#include <cstring>
#include <gif_lib.h>
#include <memory>
#include <vector>

namespace vashtralen::codec {

namespace {

// The cursor moves only by what was copied, so position stays at or below data.size() and the
// subtraction in read_bytes cannot wrap.
struct Source {
    Bytes data;
    std::size_t position = 0;
};

// Near the end of the data the count returned is smaller than length, which giflib takes as a
// failed read.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<Source*>(gif->UserData);
    if (length <= 0) return 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length),
                                                source->data.size() - source->position);
    std::memcpy(out, source->data.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

// DGifCloseFile demands somewhere to put an error code; it is dropped because the decode's result
// is already settled by then.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// GifErrorString gives null for a code it does not know, hence the numeric fallback.
std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    return text ? std::string(text) : "error " + std::to_string(code);
}

// Rows of an interlaced frame arrive in four passes: every 8th from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            order.push_back(y);
        return order;
    }
    constexpr int start[] = {0, 4, 2, 1};
    constexpr int step[] = {8, 8, 4, 2};
    // For a height of 10 the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. In a short
    // frame a pass may add nothing: with height 3 the second starts past the end.
    for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < height; y += step[pass])
            order.push_back(y);
    }
    return order;
}

} // namespace

// The first frame on the logical screen; pixels it leaves uncovered or marks transparent are
// black.
Decoded decode_gif(Bytes data) {
    Source source{data, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, read_bytes, &error));
    if (!gif) return std::unexpected(gif_error(error));
    const int screen_width = gif->SWidth;
    const int screen_height = gif->SHeight;
    // Must precede the limit check, whose unsigned parameters would turn a negative size into a
    // huge one.
    if (screen_width < 0 || screen_height < 0)
        return std::unexpected(std::string("invalid screen size"));
    if (auto e = exceeds_limit(screen_width, screen_height)) return std::unexpected(std::move(*e));

    // Pixel indices are 0 to 255, so -1 matches none of them.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
            return std::unexpected(gif_error(gif->Error));
        if (type == TERMINATE_RECORD_TYPE)
            return std::unexpected(std::string("the file holds no picture"));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return std::unexpected(gif_error(gif->Error));
            }
            // block[0] is the length of the data after it. Bit 0 of the flags says whether the
            // index in block[4] counts; a later control block replaces an earlier one, even to
            // clear it.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                transparent = (block[1] & 1) ? block[4] : -1;
            }
            // Every sub-block has to be consumed, or the next record type would be read from the
            // middle of the extension.
            while (block) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return std::unexpected(gif_error(gif->Error));
                }
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;

        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
        const GifImageDesc& frame = gif->Image;
        // The frame's own table wins over the screen's shared one.
        const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
        if (!map || !map->Colors || map->ColorCount <= 0) {
            return std::unexpected(std::string("the first frame has no colour table"));
        }
        if (frame.Width <= 0 || frame.Height <= 0) {
            return std::unexpected(std::string("the first frame has no pixels"));
        }
        // The frame may be larger than the screen, and the line buffer and row order are sized by
        // the frame.
        if (auto e = exceeds_limit(frame.Width, frame.Height))
            return std::unexpected(std::move(*e));

        RgbImage image = RgbImage::filled(static_cast<std::uint32_t>(screen_width),
                                          static_cast<std::uint32_t>(screen_height), 0);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        for (const int row : row_order(frame.Height, frame.Interlace)) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
                return std::unexpected(gif_error(gif->Error));
            }
            // Checked only after the line is read: the compressed data is sequential, so rows off
            // the screen must still be decoded to reach the next.
            const long y = static_cast<long>(frame.Top) + row;
            if (y < 0 || y >= screen_height) continue;
            for (int i = 0; i < frame.Width; ++i) {
                const long x = static_cast<long>(frame.Left) + i;
                if (x < 0 || x >= screen_width) continue;
                const int index = line[static_cast<std::size_t>(i)];
                if (index == transparent || index >= map->ColorCount) continue;
                const GifColorType& c = map->Colors[index];
                std::uint8_t* px =
                    image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                px[0] = c.Red;
                px[1] = c.Green;
                px[2] = c.Blue;
            }
        }
        return image;
    }
}

} // namespace vashtralen::codec
