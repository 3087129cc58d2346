// UTF-8 checks, decoding and White_Space handling for texts that come from outside (arguments,
// file names, replies, other programs' output).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vashtralen {

// Decodes one scalar value at text[pos] and advances past it; nullopt (advancing by one maximal
// invalid subpart) when the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// As decode_utf8, with an invalid or cut sequence read as U+FFFD.
inline char32_t decode_utf8_lossy(std::string_view text, std::size_t& pos) {
    return decode_utf8(text, pos).value_or(U'\uFFFD');
}

void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// Each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Columns the code point takes on a terminal: 0 for combining marks, 2 for wide characters.
int char_width(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

} // namespace vashtralen
