// UTF-8 decoding and the one lossy conversion of outside bytes (file names, other programs'
// output) into text.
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

// Each maximal invalid subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Full Unicode lower-casing of text that can only equal an ASCII word if it lower-cases to
// ASCII: besides ASCII letters the one such character is the Kelvin sign. Anything else, and
// invalid UTF-8, gives nullopt.
std::optional<std::string> lower_to_ascii(std::string_view text);

} // namespace vashtralen
