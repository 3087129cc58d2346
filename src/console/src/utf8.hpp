// UTF-8 checks and decoding for texts that come from outside (arguments, file names, replies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vashtralen {

bool is_valid_utf8(std::string_view text);

// Decodes one code point at text[pos], advancing pos. An invalid or cut sequence yields
// U+FFFD and advances by one maximal invalid subpart.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// Columns the code point takes on a terminal: 0 for combining marks, 2 for wide characters.
int char_width(char32_t cp);

} // namespace vashtralen
