// File names as text.
#pragma once

#include <filesystem>
#include <string>

namespace vashtralen::processor {

// A path's bytes as text, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The path as text with a leading verbatim prefix "\\?\" removed.
std::string display_name(const std::filesystem::path& p);

} // namespace vashtralen::processor
