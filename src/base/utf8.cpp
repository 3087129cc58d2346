/*
 * Decodes UTF-8 one scalar value at a time, and builds validation, repair and ASCII lower-casing
 * on that one decoder. The callers loop over a position that the decoder moves forward by at least
 * one byte, even on failure, so their loops end. The decoder reads its first byte without a bounds
 * check, so the position must be below the text's size.
 */
#include "base/utf8.hpp"

namespace vashtralen {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        // E0 followed by 80..9F would be an overlong form of a value below U+0800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // F4 followed by 90 or more would lie above U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return std::nullopt;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < len; ++k, ++i) {
        if (i >= text.size()) {
            pos = i;
            return std::nullopt;
        }
        unsigned char b = byte(i);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            pos = i; // the offending byte starts the next sequence
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 84 AA gives 0x2, 0x84, then 0x212A.
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

// U+00E9 becomes C3 A9. The caller must pass a scalar value, as no range is checked here.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!decode_utf8(text, pos)) return false;
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: one invalid byte grows to three.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (auto c = decode_utf8(bytes, pos))
            out.append(bytes.substr(start, pos - start));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

std::optional<std::string> lower_to_ascii(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = decode_utf8(text, pos);
        if (!c) return std::nullopt;
        if (*c < 0x80)
            out.push_back(static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c + ('a' - 'A') : *c));
        else if (*c == 0x212A)
            out.push_back('k');
        else
            return std::nullopt;
    }
    return out;
}

} // namespace vashtralen
