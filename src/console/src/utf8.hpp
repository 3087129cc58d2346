// Terminal widths and White_Space handling for texts that come from outside (arguments, file
// names, replies, other programs' output); the decoding itself is base/utf8.hpp.
#pragma once

#include "base/utf8.hpp"

#include <string_view>

namespace vashtralen {

// Columns the code point takes on a terminal: 0 for combining marks, 2 for wide characters.
int char_width(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

} // namespace vashtralen
