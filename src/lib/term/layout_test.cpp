/*
 * Checks split in two ways: a table of totals and constraints against the sizes along the axis,
 * and one vertical split whose full rectangles are compared, so that origin and the untouched axis
 * are covered too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/term/layout.hpp"

namespace ql::term {
namespace {

using C = Constraint;

// Keeps only the extent along the split direction, which lets the table list plain numbers.
std::vector<std::uint16_t> sizes(Rect area, Direction d, std::vector<Constraint> cs) {
    std::vector<std::uint16_t> out;
    for (const auto& r : split(area, d, cs)) {
        out.push_back(d == Direction::Horizontal ? r.width : r.height);
    }
    return out;
}

TEST(Split, SizesOfTheScreensConstraints) {
    struct Case {
        std::uint16_t total;
        std::vector<Constraint> cs;
        std::vector<std::uint16_t> want;
    };
    // In the first row 25% of 81 is 20.25, which rounds to an end of 20; the second ends at 100%,
    // cell 81, and so gets 61.
    const Case cases[] = {
        {81, {C::percentage(25), C::percentage(75)}, {20, 61}},
        {80, {C::percentage(25), C::percentage(75)}, {20, 60}},
        {24, {C::min(10), C::length(1), C::length(1)}, {22, 1, 1}},
        {10, {C::min(10), C::length(1), C::length(1)}, {10, 0, 0}},  // too small: cut from the end backwards
        {5, {C::length(3), C::length(3), C::length(3)}, {3, 2, 0}},
        {27, {C::min(0), C::length(27), C::min(0)}, {0, 27, 0}},
        {30, {C::min(0), C::length(27), C::min(0)}, {1, 27, 2}},  // odd cells to the later minimum
        {20, {C::length(3), C::min(3)}, {3, 17}},
        {20, {C::length(5)}, {5}},  // no minimum: the rest stays unused
        {100, {C::percentage(15), C::percentage(70), C::percentage(15)}, {15, 70, 15}},
        {33, {C::percentage(15), C::percentage(70), C::percentage(15)}, {5, 23, 5}},
        {0, {C::percentage(40), C::percentage(60)}, {0, 0}},
    };
    for (const auto& c : cases) {
        // The total is printed on a mismatch to point to the failing row.
        EXPECT_EQ(sizes(Rect{0, 0, c.total, 1}, Direction::Horizontal, c.cs), c.want) << c.total;
    }
}

TEST(Split, SegmentsTileTheAreaFromItsOrigin) {
    // 40% of 40 rows is 16, so the second segment starts at 5 + 16 = 21 and takes the other 24; x
    // and width stay as given.
    const auto rects = split(Rect{3, 5, 10, 40}, Direction::Vertical,
                             std::vector{C::percentage(40), C::percentage(60)});
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0], (Rect{3, 5, 10, 16}));
    EXPECT_EQ(rects[1], (Rect{3, 21, 10, 24}));
}

}  // namespace
}  // namespace ql::term
