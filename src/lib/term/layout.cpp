/*
 * Computes the overlap of two cell rectangles and cuts one rectangle into consecutive segments
 * along an axis. split works on a list of wanted sizes in three steps: fill it from the
 * constraints, grow the minimums if cells are left, shrink from the end if there are too many.
 * Only then does it turn sizes into positions. Sums are kept in wider integers and narrowed to 16
 * bits when a Rect is built.
 */
#include "lib/term/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace ql::term {

Rect Rect::intersect(const Rect& o) const {
    const std::uint32_t x0 = std::max(x, o.x);
    const std::uint32_t y0 = std::max(y, o.y);
    const std::uint32_t x1 = std::min(right(), o.right());
    const std::uint32_t y1 = std::min(bottom(), o.bottom());
    // Rectangles that merely touch have no overlap. This must be tested before the subtraction
    // below, which is unsigned and would wrap around.
    if (x1 <= x0 || y1 <= y0) {
        return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0), 0, 0};
    }
    return Rect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
                static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
}

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
    const std::int64_t total = direction == Direction::Horizontal ? area.width : area.height;
    std::vector<std::int64_t> sizes(constraints.size(), 0);
    std::int64_t used = 0;
    std::int64_t cumulative_pct = 0;
    std::int64_t pct_end_prev = 0;
    std::size_t mins = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const auto& c = constraints[i];
        if (c.kind == Constraint::Kind::Percentage) {
            // Only percentages add to this sum, and they are taken of the whole total, not of what
            // lengths leave. For 33 cells and 15, 70, 15 the ends are 5, 28 and 33, so the sizes
            // are 5, 23 and 5.
            cumulative_pct += c.value;
            // Round half up of total × cumulative % / 100, so adjacent percentages tile.
            const std::int64_t end = (total * cumulative_pct * 2 + 100) / 200;
            sizes[i] = std::max<std::int64_t>(0, end - pct_end_prev);
            pct_end_prev = end;
        } else {
            sizes[i] = c.value;
            mins += c.kind == Constraint::Kind::Min ? 1 : 0;
        }
        used += sizes[i];
    }
    if (used < total && mins > 0) {
        const std::int64_t left = total - used;
        const std::int64_t share = left / static_cast<std::int64_t>(mins);
        // With 30 cells and min 0, length 27, min 0, three are left: the share is 1 and odd is 1,
        // giving 1, 27, 2.
        std::int64_t odd = left % static_cast<std::int64_t>(mins);
        // The later minimums take the odd cells.
        for (std::size_t i = constraints.size(); i-- > 0;) {
            if (constraints[i].kind == Constraint::Kind::Min) {
                sizes[i] += share + (odd > 0 ? 1 : 0);
                odd -= odd > 0 ? 1 : 0;
            }
        }
        used = total;
    }
    // Three lengths of 3 in 5 cells use 9: the last loses 3, the middle one 1, leaving 3, 2, 0.
    for (std::size_t i = constraints.size(); used > total && i-- > 0;) {
        const std::int64_t cut = std::min(sizes[i], used - total);
        sizes[i] -= cut;
        used -= cut;
    }
    std::vector<Rect> out;
    out.reserve(constraints.size());
    std::int64_t pos = direction == Direction::Horizontal ? area.x : area.y;
    // Segments cut to nothing still get a Rect, so results match constraints by index.
    for (const std::int64_t size : sizes) {
        Rect r = area;
        if (direction == Direction::Horizontal) {
            r.x = static_cast<std::uint16_t>(pos);
            r.width = static_cast<std::uint16_t>(size);
        } else {
            r.y = static_cast<std::uint16_t>(pos);
            r.height = static_cast<std::uint16_t>(size);
        }
        out.push_back(r);
        pos += size;
    }
    return out;
}

}  // namespace ql::term
