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

std::string collect_sanitized(std::string_view text, std::size_t limit, std::size_t max_bytes) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    // Appends one character unless it would pass the byte limit; false once the limit is met.
    auto keep = [&](std::string_view bytes) {
        if (bytes.size() > max_bytes - kept.size()) return false;
        kept.append(bytes);
        ++count;
        return true;
    };
    while (pos < text.size() && count < limit) {
        std::size_t start = pos;
        auto c = decode_utf8(text, pos);
        if (!c) {
            // Callers pass valid text; an invalid byte stands for U+FFFD rather than vanishing.
            std::string replacement;
            append_utf8(replacement, 0xFFFD);
            if (!keep(replacement)) break;
            continue;
        }
        if (is_control(*c)) continue;
        if (!keep(is_reserved(*c) ? std::string_view("_") : text.substr(start, pos - start))) break;
    }
    return kept;
}

std::string sanitize_component(std::string_view text, std::size_t max_bytes) {
    std::string kept = collect_sanitized(text, 50, max_bytes);
    std::string_view trimmed = trim_white_space(kept);
    if (trimmed.empty()) return "unknown";
    return std::string(trimmed);
}

} // namespace vashtralen::processor
