/*
 * Tells how many columns a code point takes on a terminal and which code points are white space,
 * and trims such space from both ends of a text. Trimming moves by whole decoded characters, so it
 * does not cut one in half. It returns a view into the caller's bytes, which must outlive the
 * result.
 */
#include "console/src/utf8.hpp"

namespace vashtralen {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decodes from a copy, so begin stays put when the character turns out not to be white
        // space or cannot be decoded.
        std::size_t pos = begin;
        auto c = decode_utf8(text, pos);
        if (!c || !is_white_space(*c)) break;
        begin = pos;
    }
    std::size_t end = text.size();
    // A text of nothing but white space has begin at its end already, so this loop is skipped and
    // the result is empty.
    while (end > begin) {
        // Step back to the start of the last scalar value.
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx. For U+3000, stored as E3 80 80, this goes
        // back two bytes to E3.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        auto c = decode_utf8(text, pos);
        // The character must end exactly at end; otherwise stray bytes follow it, and trimming
        // stops.
        if (!c || pos != end || !is_white_space(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

int char_width(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    // Both ends of a range are included. No code point is in both tables, so the order of the two
    // searches does not affect the result.
    static constexpr Range kZeroWidth[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},  {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},  {0x200B, 0x200F},
        {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
    static constexpr Range kDoubleWidth[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
        {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x2705, 0x2705},   {0x2728, 0x2728},
        {0x274C, 0x274C},   {0x2753, 0x2755},   {0x2795, 0x2797},   {0x2B1B, 0x2B1C},
        {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
        {0x16FE0, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
        {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F},
        {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
        {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    // Spares plain Latin text the table searches. Control characters also count as one column
    // here.
    if (c < 0x300) return 1;
    for (const Range& r : kZeroWidth)
        if (c >= r.lo && c <= r.hi) return 0;
    for (const Range& r : kDoubleWidth)
        if (c >= r.lo && c <= r.hi) return 2;
    return 1;
}

} // namespace vashtralen
