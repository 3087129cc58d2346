// The widgets the screen is built of: block, paragraph, gauge and list.
#pragma once

#include "console/src/term/buffer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vashtralen::term {

// Columns a text takes on the terminal.
std::uint32_t text_width(std::string_view s);

struct Span {
    std::string text;
    Style style{};
};

struct Line {
    std::vector<Span> spans;
};

// A box with single-line borders on all sides and an optional title on the top border.
// `style` is applied to the whole area first.
struct Block {
    std::optional<std::string> title;
    Style style{};

    void render(Buffer& buf, Rect area) const;
    static Rect inner(Rect area) { return area.inner(1); }
};

// Lines of spans from the top of the area, without wrapping: cut at the right edge.
void render_paragraph(Buffer& buf, Rect area, const std::vector<Line>& lines);
void render_line(Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                 const Line& line);

// A bar filled from the left to width x ratio (rounded to whole cells) with a centred label.
struct Gauge {
    double ratio = 0.0;
    Span label;
    Style style{}; // the bar's colour is style.fg

    void render(Buffer& buf, Rect area) const;
};

// One line per row from the top; items beyond the area's height are not drawn.
void render_list(Buffer& buf, Rect area, const std::vector<Line>& items);

} // namespace vashtralen::term
