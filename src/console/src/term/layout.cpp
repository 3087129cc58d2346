/*
 * Cuts a rectangle into strips along one axis, first settling all the sizes and then placing the
 * strips end to end, one for each constraint and in the same order.
 */
#include "console/src/term/layout.hpp"

#include <algorithm>

namespace vashtralen::term {

std::vector<Rect> split(Rect area, Direction direction, std::uint16_t margin,
                        std::span<const Constraint> constraints) {
    Rect inner = area.inner(margin);
    const bool vertical = direction == Direction::Vertical;
    const std::uint32_t total = vertical ? inner.height : inner.width;
    std::vector<std::uint32_t> sizes(constraints.size(), 0);
    std::uint32_t remaining = total;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const Constraint& c = constraints[i];
        // Percentages refer to the whole length, not to what is left, and round down: 33 of 80
        // gives 26.
        std::uint32_t want = c.kind == Constraint::Percentage
                                 ? total * std::min<std::uint32_t>(c.value, 100) / 100
                                 : c.value;
        // Capping at the remainder keeps the subtraction from wrapping: lengths 6 and 6 in a total
        // of 10 become 6 and 4.
        sizes[i] = std::min(want, remaining);
        remaining -= sizes[i];
    }
    if (remaining > 0 && !sizes.empty()) {
        auto it = std::find_if(constraints.begin(), constraints.end(),
                               [](const Constraint& c) { return c.kind == Constraint::Min; });
        std::size_t k =
            it == constraints.end() ? sizes.size() - 1 : std::size_t(it - constraints.begin());
        // Rounding losses end up here as well: three parts of 33 percent in 80 take 26 each, and
        // the last grows to 28.
        sizes[k] += remaining;
    }
    std::vector<Rect> out;
    out.reserve(sizes.size());
    std::uint32_t pos = vertical ? inner.y : inner.x;
    for (std::uint32_t s : sizes) {
        Rect r = inner;
        if (vertical) {
            r.y = static_cast<std::uint16_t>(pos);
            r.height = static_cast<std::uint16_t>(s);
            // With no extent across, the strip is made empty both ways.
            if (inner.width == 0) r.height = 0;
        } else {
            r.x = static_cast<std::uint16_t>(pos);
            r.width = static_cast<std::uint16_t>(s);
            if (inner.height == 0) r.width = 0;
        }
        out.push_back(r);
        pos += s;
    }
    return out;
}

} // namespace vashtralen::term
