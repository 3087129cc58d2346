/*
 * Turns the text of a stored parameter identifier into a 64-bit ParameterId. Text that decodes as
 * base32hex gives the bytes of the number directly; other text is tried as a UUID, whose 16 bytes
 * are hashed down to 64 bits. Text that fits neither form panics with the base32hex failure.
 */
#include "core/src/model/convert_id.hpp"

#include "base/panic.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vashtralen {

namespace {

// The position counts code points, not bytes.
struct Base32Failure {
    const char* kind;
    std::size_t position;
};

int base32hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'v') return static_cast<int>(c - 'a') + 10;
    if (c >= 'A' && c <= 'V') return static_cast<int>(c - 'A') + 10;
    return -1;
}

// The text as code points (it is valid UTF-8: the reader checked it). A stray byte counts as one.
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        if (n == 1) {
            out.push_back(b);
        } else {
            out.push_back(0xfffd); // outside the alphabet either way
        }
        // The clamp stops at the end of the text when a sequence is cut short.
        i += std::min(n, s.size() - i);
    }
    return out;
}

// Decodes base32hex; on success the bytes, most significant bit first.
std::variant<std::vector<std::uint8_t>, Base32Failure> decode_base32hex(std::string_view text) {
    const std::vector<char32_t> chars = code_points(text);
    const std::size_t len = chars.size();
    // Remainders 1, 3 and 6 are refused because their last symbol adds no whole byte: 3 symbols
    // hold 15 bits, one byte, which 2 symbols already hold.
    switch (len % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
        break;
    default:
        return Base32Failure{"invalid length", len - 1};
    }
    // Testing all symbols first keeps the -1 of base32hex_value out of the shifts below.
    for (std::size_t i = 0; i < len; ++i)
        if (base32hex_value(chars[i]) < 0) return Base32Failure{"invalid symbol", i};
    std::vector<std::uint8_t> bytes;
    bytes.reserve(len * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char32_t c : chars) {
        acc = (acc << 5) | static_cast<std::uint32_t>(base32hex_value(c));
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
            bits -= 8;
        }
        // Keeps only the bits not yet written, at most 7. For "14" the accumulator is 36 with 10
        // bits: byte 9 goes out and two zero bits remain.
        acc &= (1u << bits) - 1;
    }
    // "15" would leave a 1 behind and is refused; otherwise it would give the same byte as "14".
    if (bits > 0 && acc != 0) return Base32Failure{"non-zero trailing bits", len - 1};
    return bytes;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A UUID in its hyphenated form, optionally braced or with the "urn:uuid:" prefix.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, 36);
    else if (s.size() == 45 && s.starts_with("urn:uuid:"))
        s = s.substr(9);
    if (s.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hex_value(s[i]);
        // The groups have even lengths, so i + 1 never reaches a hyphen or the end.
        const int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// FNV-1a over the 128 bits: a fixed way to fold a UUID into an identifier.
std::uint64_t fold_uuid(const std::array<std::uint8_t, 16>& u) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : u) {
        // The xor comes before the multiplication, which wraps modulo 2^64. Changing either step
        // changes every identifier made from a UUID.
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

ParameterId parse_parameter_id(std::string_view text) {
    auto decoded = decode_base32hex(text);
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
        // Thirteen symbols, 65 bits, are the longest text that fits. A longer decoded text panics
        // here without being tried as a UUID.
        if (bytes->size() > 8)
            panic("range end index " + std::to_string(bytes->size()) +
                  " out of range for slice of length 8");
        // The first byte is the lowest: bytes 1, 2 give 513. Missing high bytes stay zero, so
        // empty text gives 0.
        std::uint64_t id = 0;
        for (std::size_t i = 0; i < bytes->size(); ++i)
            id |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
        return ParameterId(id);
    }
    // A hyphen is outside the base32hex alphabet, so a well-formed UUID always gets this far.
    if (auto uuid = parse_uuid(text)) return ParameterId(fold_uuid(*uuid));
    const auto& failure = std::get<Base32Failure>(decoded);
    panic(std::string("Invalid id. ") + failure.kind + " at " + std::to_string(failure.position));
}

} // namespace vashtralen
