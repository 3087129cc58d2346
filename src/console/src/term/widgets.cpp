/*
 * Paints borders, styled lines and progress bars into a buffer of cells. The widgets keep nothing
 * between calls: each takes the buffer and an area and changes cells in place, so what is drawn
 * later covers what was there. Paragraphs and lists come down to render_line, which cuts at the
 * right edge. Widths are counted in terminal columns, not bytes.
 */
#include "console/src/term/widgets.hpp"

#include "console/src/utf8.hpp"

#include <algorithm>
#include <cmath>

namespace vashtralen::term {

// decode_utf8_lossy moves pos past what it has read, and that is what ends the loop.
std::uint32_t text_width(std::string_view s) {
    std::uint32_t w = 0;
    std::size_t pos = 0;
    while (pos < s.size())
        w += static_cast<std::uint32_t>(char_width(decode_utf8_lossy(s, pos)));
    return w;
}

void Block::render(Buffer& buf, Rect area) const {
    buf.set_style(area, style);
    if (area.empty()) return;
    const Style none{};
    const std::uint16_t x0 = area.x, y0 = area.y;
    const std::uint16_t x1 = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t y1 = static_cast<std::uint16_t>(area.bottom() - 1);
    // The counter is wider than the coordinates: a 16-bit one would wrap from 65535 to 0 and never
    // pass an x1 of that value.
    for (std::uint32_t x = x0; x <= x1; ++x) {
        buf.set_string(static_cast<std::uint16_t>(x), y0, "─", 1, none);
        buf.set_string(static_cast<std::uint16_t>(x), y1, "─", 1, none);
    }
    for (std::uint32_t y = y0; y <= y1; ++y) {
        buf.set_string(x0, static_cast<std::uint16_t>(y), "│", 1, none);
        buf.set_string(x1, static_cast<std::uint16_t>(y), "│", 1, none);
    }
    // Corners go last, because both loops above have written over these four cells.
    buf.set_string(x0, y0, "┌", 1, none);
    buf.set_string(x1, y0, "┐", 1, none);
    buf.set_string(x0, y1, "└", 1, none);
    buf.set_string(x1, y1, "┘", 1, none);
    if (title && area.width > 2)
        buf.set_string(static_cast<std::uint16_t>(x0 + 1), y0, *title, area.width - 2u, none);
}

void render_line(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 const Line& line) {
    std::uint32_t end = std::uint32_t(x) + width;
    std::uint32_t col = x;
    for (const Span& s : line.spans) {
        if (col >= end) break;
        // set_string's result is the column for the next span, and end - col is the room that
        // remains.
        col = buf.set_string(static_cast<std::uint16_t>(col), y, s.text, end - col, s.style);
    }
}

void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines) {
    if (area.empty()) return;
    for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
        render_line(buf, area.x, static_cast<std::uint16_t>(area.y + i), area.width, lines[i]);
}

void render_list(Buffer& buf, Rect area, const std::vector<Line>& items) {
    render_paragraph(buf, area, items);
}

void Gauge::render(Buffer& buf, Rect area) const {
    buf.set_style(area, style);
    if (area.empty()) return;
    // NaN is caught first, since clamp would let it through to lround. A width of 20 at ratio 0.33
    // gives lround(6.6), so 7 filled cells.
    const double r = std::clamp(std::isnan(ratio) ? 0.0 : ratio, 0.0, 1.0);
    const std::uint32_t filled_end =
        area.x + static_cast<std::uint32_t>(std::lround(area.width * r));
    const std::uint32_t label_w = std::min<std::uint32_t>(text_width(label.text), area.width);
    // With 20 columns and a label of 7 this leaves (20 - 7) / 2 = 6 columns on the left.
    const std::uint32_t label_x = area.x + (area.width - label_w) / 2;
    const std::uint32_t label_y = area.y + area.height / 2;
    Style bar{};
    if (style.has_fg) bar.foreground(style.fg);
    for (std::uint32_t y = area.y; y < area.bottom(); ++y)
        for (std::uint32_t x = area.x; x < filled_end; ++x) {
            Cell& c = buf.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            c.set_symbol("█");
            c.patch(bar);
        }
    buf.set_string(static_cast<std::uint16_t>(label_x), static_cast<std::uint16_t>(label_y),
                   label.text, label_w, label.style);
    // Under the label the filled part shows as the label's background.
    if (style.has_fg)
        for (std::uint32_t x = label_x; x < std::min(label_x + label_w, filled_end); ++x) {
            // The label has replaced the bar's glyphs here. With 7 cells filled and the label
            // starting at offset 6, just that one cell gets the bar's colour.
            Cell& c = buf.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(label_y));
            c.bg = style.fg;
        }
}

} // namespace vashtralen::term
