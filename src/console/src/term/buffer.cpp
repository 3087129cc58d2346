/*
 * Writes styled UTF-8 text into a grid of cells and turns the difference between two grids into
 * terminal escape sequences. Cells lie row by row in one vector, addressed by absolute coordinates
 * less the area's origin. A character two columns wide is kept in its left cell and the cell to
 * its right gets length 0, a mark that width, row_text and diff_bytes rely on. The cell lookup
 * does no range check, so the methods here clip to the area first.
 */
#include "console/src/term/buffer.hpp"

#include "console/src/utf8.hpp"

namespace vashtralen::term {

// Only the first code point is measured, since the marks stored after it take no column. A cell
// with content counts at least 1, even if its character alone would measure 0.
int Cell::width() const {
    if (len == 0) return 0;
    std::size_t pos = 0;
    return std::max(1, char_width(decode_utf8_lossy(symbol(), pos)));
}

void Buffer::resize(Rect area) {
    area_ = area;
    // Contents are discarded, not moved to their new places. The product is taken in size_t
    // because two 16-bit values multiplied as int could overflow.
    cells_.assign(std::size_t(area.width) * area.height, Cell{});
}

void Buffer::reset() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
}

namespace {

// Control characters, and the bidirectional controls that reorder what follows them (in this
// row and, on some terminals, beyond it) and can make one name look like another.
bool is_shown_as_replacement(char32_t cp) {
    // The range from 0x80 matters too: some terminals take U+009B as the start of a control
    // sequence, like ESC [.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 std::uint32_t max_width, const Style& style) {
    if (!contains(x, y)) return x;
    // The first column not to be written. With a right edge of 80, x = 75 and max_width = 10, this
    // is min(80, 85) = 80, so five columns remain.
    std::uint32_t limit = std::min<std::uint32_t>(area_.right(), std::uint32_t(x) + max_width);
    std::uint32_t col = x;
    Cell* last = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = decode_utf8_lossy(text, pos);
        if (is_shown_as_replacement(cp)) cp = 0xFFFD;
        int w = char_width(cp);
        std::string utf8;
        // Ordinary characters keep their source bytes. A replaced one must be encoded anew, as its
        // source bytes are what has to stay out of the cell; a span of over four bytes cannot be
        // one UTF-8 character either.
        if (cp == 0xFFFD || pos - start > 4)
            append_utf8(utf8, cp);
        else
            utf8.assign(text.substr(start, pos - start));
        if (w == 0) {
            // A combining mark joins the character before it.
            if (last && last->len + utf8.size() <= last->sym.size()) {
                // A mark that does not fit whole is dropped, so a symbol never ends in half a
                // sequence. One at the start of the text has no cell to join and is dropped as
                // well.
                std::copy(utf8.begin(), utf8.end(), last->sym.data() + last->len);
                last->len = static_cast<std::uint8_t>(last->len + utf8.size());
            }
            continue;
        }
        // A wide character is never split: at column 79 with limit 80, 79 + 2 exceeds 80, so
        // writing stops and 79 is returned.
        if (col + w > limit) break;
        Cell& c = at(static_cast<std::uint16_t>(col), y);
        c.set_symbol(utf8);
        c.patch(style);
        last = &c;
        if (w == 2) {
            Cell& covered = at(static_cast<std::uint16_t>(col + 1), y);
            covered.len = 0;
            covered.patch(style);
        }
        col += w;
    }
    return static_cast<std::uint16_t>(col);
}

// The rectangle is clipped to the area; without an overlap a start reaches its end and nothing is
// touched. Symbols stay as they are.
void Buffer::set_style(Rect r, const Style& style) {
    std::uint32_t x0 = std::max<std::uint32_t>(r.x, area_.x);
    std::uint32_t y0 = std::max<std::uint32_t>(r.y, area_.y);
    std::uint32_t x1 = std::min(r.right(), area_.right());
    std::uint32_t y1 = std::min(r.bottom(), area_.bottom());
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).patch(style);
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string s;
    if (y < area_.y || y >= area_.bottom()) return s;
    for (std::uint16_t x = area_.x; x < area_.right(); ++x)
        s += at(x, y).symbol();
    return s;
}

namespace {

// Digits come out lowest first and are then copied backwards: 205 is stored as 5, 0, 2. The do
// loop makes 0 print as one digit.
void append_number(std::string& out, unsigned v) {
    char buf[12];
    int n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        out += buf[--n];
}

void append_color(std::string& out, const Color& c, bool foreground) {
    out += "\x1b[";
    switch (c.kind) {
    case Color::Reset:
        // 39 and 49 restore the default for one colour only, leaving bold and the other colour
        // alone.
        out += foreground ? "39" : "49";
        break;
    case Color::Indexed:
        out += foreground ? "38;5;" : "48;5;";
        append_number(out, c.r);
        break;
    case Color::Rgb:
        out += foreground ? "38;2;" : "48;2;";
        append_number(out, c.r);
        out += ';';
        append_number(out, c.g);
        out += ';';
        append_number(out, c.b);
        break;
    }
    out += 'm';
}

} // namespace

std::string diff_bytes(const Buffer& prev, const Buffer& next) {
    std::string out;
    const auto& a = prev.cells();
    const auto& b = next.cells();
    const Rect area = next.area();
    // Grids of different size cannot be compared cell by cell, and a zero width would divide by
    // zero below.
    if (a.size() != b.size() || area.width == 0) return out;

    Color fg{}, bg{};
    bool bold = false;
    // Nothing is assumed about the terminal's current style: until the first cell is written, bold
    // and both colours are sent whatever their values.
    bool any = false;
    std::int64_t cursor_x = -1, cursor_y = -1;
    // invalidated counts the cells ahead that a wide character of either frame has touched, which
    // are rewritten even if equal. to_skip counts those covered by a wide character of the new
    // frame.
    int invalidated = 0, to_skip = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const Cell& cur = b[i];
        const Cell& old = a[i];
        if ((!(cur == old) || invalidated > 0) && to_skip == 0 && cur.len != 0) {
            std::uint16_t x = static_cast<std::uint16_t>(area.x + i % area.width);
            std::uint16_t y = static_cast<std::uint16_t>(area.y + i / area.width);
            // The move is saved when the last symbol already left the cursor here. Terminal
            // positions count from 1, so column 4, row 2 is sent as 3;5.
            if (!(cursor_y == y && cursor_x == x)) {
                out += "\x1b[";
                append_number(out, unsigned(y) + 1);
                out += ';';
                append_number(out, unsigned(x) + 1);
                out += 'H';
            }
            if (!any || cur.bold != bold) {
                out += cur.bold ? "\x1b[1m" : "\x1b[22m";
                bold = cur.bold;
            }
            if (!any || !(cur.fg == fg)) {
                append_color(out, cur.fg, true);
                fg = cur.fg;
            }
            if (!any || !(cur.bg == bg)) {
                append_color(out, cur.bg, false);
                bg = cur.bg;
            }
            any = true;
            out += cur.symbol();
            cursor_x = x + cur.width();
            cursor_y = y;
            // A cursor that ran off the row's end is not where the next cell is.
            if (cursor_x >= area.right()) cursor_x = -1;
        }
        int cw = cur.width(), ow = old.width();
        to_skip = cw > 0 ? cw - 1 : (to_skip > 0 ? to_skip - 1 : 0);
        // If a wide character gives way to a narrow one, max(1, 2) - 1 = 1 forces out the next
        // cell; there max(1, 1) - 1 = 0 ends it.
        int affected = std::max(cw, ow);
        invalidated = std::max(affected, invalidated) - 1;
        if (invalidated < 0) invalidated = 0;
    }
    if (any) out += "\x1b[0m";
    return out;
}

} // namespace vashtralen::term
