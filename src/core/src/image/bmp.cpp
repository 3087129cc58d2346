// BMP: the Windows and OS/2 headers; 1, 2, 4 and 8-bit palette rows, 16, 24 and 32-bit rows with
// the default or given channel masks, and the 8 and 4-bit run-length encodings; rows bottom-up
// or top-down. Rows are converted straight into the RGB picture.
#include "core/src/image/decoders.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vashtralen::codec {

namespace {

constexpr std::uint32_t kPlain = 0;
constexpr std::uint32_t kRunLength8 = 1;
constexpr std::uint32_t kRunLength4 = 2;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kEmbeddedJpeg = 4;
constexpr std::uint32_t kEmbeddedPng = 5;
constexpr std::uint32_t kAlphaBitFields = 6;
constexpr std::size_t kFileHeader = 14;

std::uint32_t le(Bytes data, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | data[at + static_cast<std::size_t>(i)];
    return v;
}

// One channel of a masked pixel value, widened or narrowed to 8 bits; narrower values have their
// bits repeated, so that the highest value becomes 255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int width = 0;

    Channel() = default;
    explicit Channel(std::uint32_t m) : mask(m) {
        if (!m) return;
        shift = std::countr_zero(m);
        width = std::bit_width(m >> shift);
    }
    std::uint8_t operator()(std::uint32_t v) const {
        if (!width) return 0;
        const std::uint32_t value = (v & mask) >> shift;
        if (width >= 8) return static_cast<std::uint8_t>(value >> (width - 8));
        std::uint32_t r = value << (8 - width);
        for (int s = width; s < 8; s += width)
            r |= r >> s;
        return static_cast<std::uint8_t>(r);
    }
};

struct Header {
    std::uint32_t offset = 0; // of the pixel data
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = kPlain;
    std::array<Channel, 3> channels{};
    std::array<std::uint8_t, 3 * 256> palette{}; // RGB per index; missing entries are black
};

std::expected<Header, std::string> read_header(Bytes data) {
    const auto cut_short = [] { return std::unexpected(std::string("the header is cut short")); };
    if (data.size() < kFileHeader + 4) return cut_short();
    Header h;
    h.offset = le(data, 10, 4);
    const std::uint32_t size = le(data, 14, 4);
    std::int64_t width = 0, height = 0;
    std::uint32_t colours_used = 0;
    std::size_t entry = 4; // bytes per palette entry
    if (size == 12) {
        // OS/2 1.x: unsigned 16-bit sizes, 3-byte palette entries.
        if (data.size() < kFileHeader + size) return cut_short();
        width = le(data, 18, 2);
        height = le(data, 20, 2);
        h.bits = le(data, 24, 2);
        entry = 3;
    } else if (size >= 16 && size <= 4096) {
        // Windows 3 and later, and OS/2 2.x, whose header may stop after any field.
        if (data.size() < kFileHeader + size) return cut_short();
        width = static_cast<std::int32_t>(le(data, 18, 4));
        height = static_cast<std::int32_t>(le(data, 22, 4));
        h.bits = le(data, 28, 2);
        if (size >= 20) h.compression = le(data, 30, 4);
        if (size >= 36) colours_used = le(data, 46, 4);
        // OS/2 2.x uses 3 and 4 for Huffman and 24-bit run-length codes.
        if (size == 64 && (h.compression == 3 || h.compression == 4)) {
            return std::unexpected("the OS/2 compression " + std::to_string(h.compression) +
                                   " is not supported");
        }
    } else {
        return std::unexpected("unknown header size " + std::to_string(size));
    }
    if (width <= 0 || height == 0) return std::unexpected(std::string("the picture has no pixels"));
    h.top_down = height < 0;
    h.width = static_cast<std::uint32_t>(width);
    h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

    const std::uint32_t bits = h.bits;
    switch (h.compression) {
    case kPlain:
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 &&
            bits != 32) {
            return std::unexpected(std::to_string(bits) + " bits per pixel are not supported");
        }
        break;
    case kRunLength8:
    case kRunLength4:
        if (bits != (h.compression == kRunLength8 ? 8u : 4u)) {
            return std::unexpected("run-length data with " + std::to_string(bits) +
                                   " bits per pixel");
        }
        break;
    case kBitFields:
    case kAlphaBitFields:
        if (bits != 16 && bits != 32) {
            return std::unexpected("channel masks with " + std::to_string(bits) +
                                   " bits per pixel");
        }
        break;
    case kEmbeddedJpeg:
    case kEmbeddedPng:
        return std::unexpected(std::string("embedded JPEG or PNG data is not supported"));
    default:
        return std::unexpected("unknown compression " + std::to_string(h.compression));
    }

    // The masks follow a 40-byte header and are part of the longer ones, at the same place.
    std::size_t palette_at = kFileHeader + size;
    if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
        if (data.size() < kFileHeader + 52) return cut_short();
        h.channels = {Channel(le(data, 54, 4)), Channel(le(data, 58, 4)), Channel(le(data, 62, 4))};
        if (size == 40) palette_at += h.compression == kBitFields ? 12 : 16;
    } else if (bits == 16) {
        h.channels = {Channel(0x7C00), Channel(0x03E0), Channel(0x001F)};
    } else if (bits == 32) {
        h.channels = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF)};
    }
    if (bits <= 8) {
        const std::size_t full = std::size_t{1} << bits;
        const std::size_t count =
            colours_used && colours_used < full ? std::size_t{colours_used} : full;
        for (std::size_t i = 0; i < count && palette_at + (i + 1) * entry <= data.size(); ++i) {
            const std::size_t at = palette_at + i * entry;
            h.palette[3 * i] = data[at + 2];
            h.palette[3 * i + 1] = data[at + 1];
            h.palette[3 * i + 2] = data[at];
        }
    }
    return h;
}

std::uint8_t* row_of(RgbImage& image, const Header& h, std::uint32_t stored_row) {
    return image.pixel(0, h.top_down ? stored_row : h.height - 1 - stored_row);
}

std::uint64_t plain_stride(const Header& h) {
    return (std::uint64_t{h.width} * h.bits + 31) / 32 * 4;
}

// Whether the file holds every row of an uncompressed picture; the last row's padding may be
// missing, its pixels may not.
bool plain_rows_present(Bytes data, const Header& h) {
    const std::uint64_t last_row = (std::uint64_t{h.width} * h.bits + 7) / 8;
    return data.size() >= std::uint64_t{h.offset} + plain_stride(h) * (h.height - 1) + last_row;
}

void read_plain(Bytes data, const Header& h, RgbImage& image) {
    const std::uint64_t stride = plain_stride(h);
    for (std::uint32_t r = 0; r < h.height; ++r) {
        const std::uint8_t* in = data.data() + h.offset + stride * r;
        std::uint8_t* out = row_of(image, h, r);
        for (std::uint32_t x = 0; x < h.width; ++x, out += 3) {
            if (h.bits <= 8) {
                const std::size_t bit = std::size_t{x} * h.bits;
                const unsigned index =
                    (in[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                const std::uint8_t* c = &h.palette[3 * index];
                out[0] = c[0];
                out[1] = c[1];
                out[2] = c[2];
            } else if (h.bits == 24) {
                out[0] = in[3 * x + 2];
                out[1] = in[3 * x + 1];
                out[2] = in[3 * x];
            } else {
                const std::size_t bytes = h.bits / 8;
                std::uint32_t v = 0;
                for (std::size_t k = bytes; k-- > 0;)
                    v = (v << 8) | in[bytes * x + k];
                out[0] = h.channels[0](v);
                out[1] = h.channels[1](v);
                out[2] = h.channels[2](v);
            }
        }
    }
}

// Pairs of (count, index) paint runs; a zero count introduces a code: 0 ends the row, 1 ends
// the picture, 2 moves right and up (down in a top-down picture) by the next two bytes, and
// larger values give that many literal indices, padded to an even number of bytes. Pixels the
// codes skip stay black.
std::optional<std::string> read_run_length(Bytes data, const Header& h, RgbImage& image) {
    const bool four = h.compression == kRunLength4;
    if (h.offset > data.size()) return std::string("the data ends before the picture does");
    std::size_t at = h.offset;
    std::uint32_t x = 0, r = 0; // r counts stored rows; r == height is past the last row
    // Writers pad the rows to their stored length, so a run may go past the end of its row;
    // what lies beyond is dropped.
    const auto paint = [&](std::uint32_t count, auto index_of) -> std::optional<std::string> {
        if (r >= h.height) return std::string("the run-length data goes on past the picture");
        const std::uint32_t shown = std::min(count, h.width - x);
        std::uint8_t* out = row_of(image, h, r) + 3 * std::size_t{x};
        for (std::uint32_t i = 0; i < shown; ++i, out += 3) {
            const std::uint8_t* c = &h.palette[3 * index_of(i)];
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
        }
        x += shown;
        return std::nullopt;
    };
    for (;;) {
        if (data.size() - at < 2) {
            // A missing end-of-picture code is forgiven once every row is complete.
            if (r >= h.height || (r + 1 == h.height && x == h.width)) return std::nullopt;
            return std::string("the run-length data ends before the picture does");
        }
        const std::uint32_t count = data[at];
        const std::uint8_t value = data[at + 1];
        at += 2;
        if (count > 0) {
            auto e = paint(count, [&](std::uint32_t i) -> unsigned {
                if (!four) return value;
                return i % 2 ? value & 0x0F : value >> 4;
            });
            if (e) return e;
            continue;
        }
        if (value == 0) {
            if (r >= h.height) return std::string("the run-length data goes on past the picture");
            x = 0;
            ++r;
        } else if (value == 1) {
            return std::nullopt;
        } else if (value == 2) {
            if (data.size() - at < 2) {
                return std::string("the run-length data ends before the picture does");
            }
            const std::uint32_t dx = data[at], dy = data[at + 1];
            at += 2;
            if (r >= h.height || dy >= h.height - r) {
                return std::string("a move goes past the last row of the picture");
            }
            x = std::min(h.width, x + dx);
            r += dy;
        } else {
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (data.size() - at < bytes) {
                return std::string("the run-length data ends before the picture does");
            }
            const std::uint8_t* literal = data.data() + at;
            auto e = paint(value, [&](std::uint32_t i) -> unsigned {
                if (!four) return literal[i];
                return i % 2 ? literal[i / 2] & 0x0F : literal[i / 2] >> 4;
            });
            if (e) return e;
            at += std::min<std::size_t>(bytes + bytes % 2, data.size() - at);
        }
    }
}

} // namespace

Decoded decode_bmp(Bytes data) {
    if (data.size() < 2 || data[0] != 'B' || data[1] != 'M') {
        return std::unexpected(std::string("not a BMP file (no \"BM\" signature)"));
    }
    auto header = read_header(data);
    if (!header) return std::unexpected(std::move(header.error()));
    const Header& h = *header;
    if (auto e = exceeds_limit(h.width, h.height)) return std::unexpected(std::move(*e));
    const bool run_length = h.compression == kRunLength8 || h.compression == kRunLength4;
    if (!run_length && !plain_rows_present(data, h)) {
        return std::unexpected(std::string("the data ends before the picture does"));
    }
    RgbImage image = blank_rgb(h.width, h.height);
    if (!run_length) {
        read_plain(data, h, image);
    } else if (auto e = read_run_length(data, h, image)) {
        return std::unexpected(std::move(*e));
    }
    return image;
}

} // namespace vashtralen::codec
