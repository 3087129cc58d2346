// Splitting an area into rows or columns by constraints.
#pragma once

#include "console/src/term/buffer.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vashtralen::term {

struct Constraint {
    enum Kind : std::uint8_t { Length, Min, Percentage };
    Kind kind;
    std::uint16_t value;

    static constexpr Constraint length(std::uint16_t n) { return {Length, n}; }
    static constexpr Constraint min(std::uint16_t n) { return {Min, n}; }
    static constexpr Constraint percentage(std::uint16_t p) { return {Percentage, p}; }
};

enum class Direction { Vertical, Horizontal };

// Splits `area`, less `margin` cells on each side. Sizes are handed out in order; when space
// runs short the later parts shrink first (down to nothing). Space left over goes to the first
// Min constraint, or to the last part when there is none.
std::vector<Rect> split(Rect area, Direction direction, std::uint16_t margin,
                        std::span<const Constraint> constraints);

} // namespace vashtralen::term
