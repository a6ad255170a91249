/*
 * Drives effects with made-up times over a small coloured grid and checks the cells, the returned
 * overflow and `done`. Each step draws a new sample before calling `process`, since an effect
 * overwrites what it paints, while the Effect object carries its timer from one step to the next.
 */
#include "lib/term/effects.hpp"

#include <gtest/gtest.h>

namespace ql::term {
namespace {

// The wide character takes two columns, so 10 + 2 + 8 fills all 20 and the sample has no blank of
// its own.
Buffer sample() {
    Buffer buf(Rect{0, 0, 20, 6});
    for (std::uint16_t y = 0; y < 6; ++y) {
        buf.set_string(0, y, "abcdefghij界klmnopqr", Style{}.with_fg(kCyan).with_bg(kBlue), 20);
    }
    return buf;
}

// Any space counted was put there by an effect; a fully hidden sample gives 120.
std::size_t blanks(const Buffer& buf) {
    std::size_t n = 0;
    for (const auto& row : buf.rows()) {
        n += static_cast<std::size_t>(std::count(row.begin(), row.end(), ' '));
    }
    return n;
}

TEST(Easing, Curves) {
    EXPECT_NEAR(ease(Ease::CircOut, 0.5), 0.866, 0.001);
    EXPECT_DOUBLE_EQ(ease(Ease::CubicIn, 0.5), 0.125);
    EXPECT_DOUBLE_EQ(ease(Ease::Linear, 0.25), 0.25);
    for (const Ease e : {Ease::Linear, Ease::CubicIn, Ease::CircOut}) {
        EXPECT_DOUBLE_EQ(ease(e, 0), 0);
        EXPECT_DOUBLE_EQ(ease(e, 1), 1);
        EXPECT_DOUBLE_EQ(ease(e, 2), 1);
    }
}

TEST(SweepIn, StartsAllFromColourAndEndsExact) {
    for (const Sweep dir : {Sweep::LeftToRight, Sweep::TopToBottom, Sweep::BottomToTop, Sweep::RightToLeft}) {
        Buffer buf = sample();
        Effect e = sweep_in(dir, 15, 3, kBlack, Ms{600}, Ease::CircOut, 7);
        EXPECT_EQ(e.process(Ms{0}, buf, buf.area()), Ms{0});
        for (std::uint16_t y = 0; y < 6; ++y) {
            for (std::uint16_t x = 0; x < 20; ++x) {
                EXPECT_EQ(buf.at(x, y)->fg, kBlack);
                EXPECT_EQ(buf.at(x, y)->bg, kBlack);
            }
        }
        // Half way the start of the sweep shows, its far end is still dark.
        buf = sample();
        (void)e.process(Ms{20}, buf, buf.area());
        // 20 of 600 ms is a thirtieth of the time, but CircOut turns it into about 0.256. A
        // horizontal front then stands near 0.256 * 38 = 9.7: past the near edge even with a line
        // delay of 3, and well short of column 19.
        const bool horizontal = dir == Sweep::LeftToRight || dir == Sweep::RightToLeft;
        const std::uint16_t near_x = dir == Sweep::RightToLeft ? 19 : 0, far_x = dir == Sweep::RightToLeft ? 0 : 19;
        const std::uint16_t near_y = dir == Sweep::BottomToTop ? 5 : 0, far_y = dir == Sweep::BottomToTop ? 0 : 5;
        if (horizontal) {
            EXPECT_NE(buf.at(near_x, 2)->fg, kBlack);
            EXPECT_EQ(buf.at(far_x, 2)->fg, kBlack);
        } else {
            // Six rows are short of the gradient: the far end is dimmed, not reached.
            EXPECT_NE(buf.at(3, near_y)->fg, kBlack);
            EXPECT_NE(buf.at(3, far_y)->fg, kCyan);
        }
        EXPECT_FALSE(e.done());
        buf = sample();
        // 20 ms are already spent, so 580 remain and 50 are left over.
        EXPECT_EQ(e.process(Ms{630}, buf, buf.area()), Ms{50});
        EXPECT_TRUE(e.done());
        EXPECT_EQ(buf.rows(), sample().rows());
        // Equality with the named colours shows that finished cells are left alone, not rewritten
        // as RGB.
        EXPECT_EQ(buf.at(4, 4)->fg, kCyan);
        EXPECT_EQ(buf.at(4, 4)->bg, kBlue);
    }
}

TEST(Delay, HoldsTheInitialStateAndPassesTheRestOn) {
    Effect e = delay(Ms{200}, sweep_in(Sweep::LeftToRight, 15, 3, kBlack, Ms{600}, Ease::Linear, 1));
    Buffer buf = sample();
    EXPECT_EQ(e.process(Ms{150}, buf, buf.area()), Ms{0});
    EXPECT_EQ(buf.at(0, 0)->fg, kBlack);
    EXPECT_FALSE(e.done());
    buf = sample();
    // 100 ms: 50 to finish waiting, 50 into the sweep.
    (void)e.process(Ms{100}, buf, buf.area());
    // The front is at 38 * 50 / 600, about 3.2, which passes the largest line delay of 3, so
    // column 0 has started whatever the seed.
    EXPECT_NE(buf.at(0, 0)->fg, kBlack);
    buf = sample();
    // The sweep has 550 ms left, hence 50 over.
    EXPECT_EQ(e.process(Ms{600}, buf, buf.area()), Ms{50});
    EXPECT_TRUE(e.done());
    EXPECT_EQ(buf.at(19, 5)->fg, kCyan);
}

TEST(Coalesce, AssemblesAndDissolveTakesApart) {
    Effect in = coalesce(Ms{400}, Ease::CircOut, 99);
    Buffer buf = sample();
    (void)in.process(Ms{0}, buf, buf.area());
    EXPECT_GT(blanks(buf), 100u);  // almost every cell hidden at the start
    buf = sample();
    (void)in.process(Ms{100}, buf, buf.area());
    // A quarter of the time eases to about 0.66, so roughly a third of the 120 cells should be
    // hidden.
    const std::size_t partly = blanks(buf);
    EXPECT_GT(partly, 0u);
    EXPECT_LT(partly, 100u);
    EXPECT_EQ(buf.at(3, 3)->bg, kBlue);  // a hidden cell keeps its colours
    buf = sample();
    (void)in.process(Ms{300}, buf, buf.area());
    EXPECT_TRUE(in.done());
    EXPECT_EQ(buf.rows(), sample().rows());

    // The same seed hides the same cells.
    Effect a = coalesce(Ms{400}, Ease::Linear, 5), b = coalesce(Ms{400}, Ease::Linear, 5);
    Buffer x = sample(), y = sample();
    (void)a.process(Ms{200}, x, x.area());
    (void)b.process(Ms{200}, y, y.area());
    // Two separate effects agree because the thresholds come from seed and position alone.
    EXPECT_EQ(x.rows(), y.rows());

    Effect out = dissolve(Ms{600}, Ease::CubicIn, 3);
    buf = sample();
    (void)out.process(Ms{600}, buf, buf.area());
    for (const auto& row : buf.rows()) {
        // Twenty spaces also prove that the right half of the wide character was freed; a half
        // still skipped would leave the row short.
        EXPECT_EQ(row, std::string(20, ' '));
    }
}

TEST(Effect, AnEmptyRectangleNeverFinishes) {
    Effect e = coalesce(Ms{10}, Ease::Linear, 1);
    Buffer buf = sample();
    // Returning 0 instead of 990 shows that the time was not spent at all.
    EXPECT_EQ(e.process(Ms{1000}, buf, Rect{0, 0, 0, 5}), Ms{0});
    EXPECT_FALSE(e.done());
    EXPECT_EQ(buf.rows(), sample().rows());
}

}  // namespace
}  // namespace ql::term
