// Safe file-name components for copied images and clips.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vashtralen::processor {

// Drops control characters, replaces the nine characters Windows forbids in names by '_', keeps
// at most `limit` characters and at most `max_bytes` bytes, cut before a whole character.
// `text` is valid UTF-8.
std::string collect_sanitized(std::string_view text, std::size_t limit,
                              std::size_t max_bytes = std::string::npos);

// Never empty, at most 50 characters and at most `max_bytes` bytes (at least 7); "unknown" when
// nothing usable is left.
std::string sanitize_component(std::string_view text, std::size_t max_bytes = std::string::npos);

} // namespace vashtralen::processor
