// UTF-8 text helpers for file names and external programs' output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vashtralen::processor {

// Decodes one scalar value at `pos` and advances past it; nullopt (advancing by one maximal
// invalid subpart) when the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// Each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's bytes as text, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The path as text with a leading verbatim prefix "\\?\" removed.
std::string display_name(const std::filesystem::path& p);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

} // namespace vashtralen::processor
