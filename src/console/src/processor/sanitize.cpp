#include "console/src/processor/sanitize.hpp"

#include "console/src/utf8.hpp"

namespace vashtralen::processor {

namespace {

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_reserved(char32_t c) {
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string collect_sanitized(std::string_view text, std::size_t limit) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < limit) {
        std::size_t start = pos;
        auto c = decode_utf8(text, pos);
        if (!c) {
            // Callers pass valid text; an invalid byte stands for U+FFFD rather than vanishing.
            append_utf8(kept, 0xFFFD);
            ++count;
            continue;
        }
        if (is_control(*c)) continue;
        if (is_reserved(*c))
            kept.push_back('_');
        else
            kept.append(text.substr(start, pos - start));
        ++count;
    }
    return kept;
}

std::string sanitize_component(std::string_view text) {
    std::string kept = collect_sanitized(text, 50);
    std::string_view trimmed = trim_white_space(kept);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

} // namespace vashtralen::processor
