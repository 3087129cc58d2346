// A grid of styled cells: what one frame shows. Terminal diffs two of them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vashtralen::term {

struct Color {
    enum Kind : std::uint8_t { Reset, Indexed, Rgb };
    Kind kind = Reset;
    std::uint8_t r = 0, g = 0, b = 0; // Indexed: the palette entry in r

    static constexpr Color reset() { return {}; }
    static constexpr Color indexed(std::uint8_t n) { return {Indexed, n, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Rgb, r, g, b};
    }
    friend constexpr bool operator==(const Color&, const Color&) = default;
};

// Each part is optional; an unset part leaves the cell's value as it is.
struct Style {
    bool has_fg = false, has_bg = false, has_bold = false;
    Color fg{}, bg{};
    bool bold = false;

    constexpr Style& foreground(Color c) {
        has_fg = true;
        fg = c;
        return *this;
    }
    constexpr Style& background(Color c) {
        has_bg = true;
        bg = c;
        return *this;
    }
    constexpr Style& with_bold(bool on = true) {
        has_bold = true;
        bold = on;
        return *this;
    }
};

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    constexpr std::uint32_t right() const { return std::uint32_t(x) + width; }
    constexpr std::uint32_t bottom() const { return std::uint32_t(y) + height; }
    constexpr bool empty() const { return width == 0 || height == 0; }
    // Shrunk by m on every side; never negative.
    constexpr Rect inner(std::uint16_t m) const {
        std::uint16_t w = width > 2 * m ? std::uint16_t(width - 2 * m) : 0;
        std::uint16_t h = height > 2 * m ? std::uint16_t(height - 2 * m) : 0;
        return {std::uint16_t(x + (w ? m : 0)), std::uint16_t(y + (h ? m : 0)), w, h};
    }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
    // UTF-8 of one character and its combining marks; empty when the cell is covered by the
    // wide character to its left.
    std::array<char, 15> sym{' '};
    std::uint8_t len = 1;
    Color fg{}, bg{};
    bool bold = false;

    std::string_view symbol() const { return {sym.data(), len}; }
    void set_symbol(std::string_view s) {
        len = static_cast<std::uint8_t>(std::min(s.size(), sym.size()));
        std::copy_n(s.data(), len, sym.data());
    }
    void patch(const Style& s) {
        if (s.has_fg) fg = s.fg;
        if (s.has_bg) bg = s.bg;
        if (s.has_bold) bold = s.bold;
    }
    int width() const;
    friend bool operator==(const Cell& a, const Cell& b) {
        return a.len == b.len && std::equal(a.sym.data(), a.sym.data() + a.len, b.sym.data()) &&
               a.fg == b.fg && a.bg == b.bg && a.bold == b.bold;
    }
};

class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area) : area_(area), cells_(std::size_t(area.width) * area.height) {}

    const Rect& area() const { return area_; }
    void resize(Rect area);
    void reset();

    bool contains(std::uint32_t x, std::uint32_t y) const {
        return x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom();
    }
    Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
    const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
    const std::vector<Cell>& cells() const { return cells_; }

    // Writes text from (x, y) over at most max_width columns, cut at the buffer's edge.
    // Control characters show as U+FFFD so that no text can steer the terminal.
    // Returns the column after the last one written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             std::uint32_t max_width, const Style& style);
    void set_style(Rect r, const Style& style);

    // The text of one row (for tests and diagnostics), covered cells left out.
    std::string row_text(std::uint16_t y) const;

  private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t(y - area_.y) * area_.width + (x - area_.x);
    }
    Rect area_{};
    std::vector<Cell> cells_;
};

// The bytes that turn a screen showing `prev` into one showing `next` (same area): cursor moves,
// colour changes and symbols, for the changed cells only.
std::string diff_bytes(const Buffer& prev, const Buffer& next);

} // namespace vashtralen::term
