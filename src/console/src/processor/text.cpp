/*
 * Turns paths into text for people to read; invalid bytes are replaced, so the text may not lead
 * back to the file.
 */
#include "console/src/processor/text.hpp"

#include "console/src/utf8.hpp"

namespace vashtralen::processor {

std::string path_text(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

std::string display_name(const std::filesystem::path& p) {
    std::string text = path_text(p);
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

} // namespace vashtralen::processor
