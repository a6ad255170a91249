/*
 * Checks the column arithmetic on its own, then runs the whole grid in a headless UI with
 * simulated pointer input. The fixture builds one 800 by 600 host window a frame, copies its
 * fields into the grid's options and records which cells were drawn and what came back. Tests
 * queue input, run frames and read those records or the vertices of the draw data. Positions rest
 * on one layout: the grid starts at (8, 8), inside the host's padding, and the header is one row
 * high, so row r starts at 8 + pitch * (r + 1).
 */
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace ql::gui::widgets {
namespace {

TEST(GridColumns, VisibleColumnsComeFromPrefixSumsAndResizeKeepsMinimum) {
    ColumnModel m;
    m.set_count(300);
    EXPECT_FLOAT_EQ(m.total(), 300 * 140.0F);
    // Column 2 starts exactly at 280 and is left out, as the range is half open.
    EXPECT_EQ(m.visible(0.0F, 280.0F), std::make_pair(std::size_t{0}, std::size_t{2}));
    // Two points are enough to meet two columns: 139 is still in column 0 and 141 already in
    // column 1.
    EXPECT_EQ(m.visible(139.0F, 2.0F), std::make_pair(std::size_t{0}, std::size_t{2}));
    // A view reaching past the last column ends at the count.
    EXPECT_EQ(m.visible(m.total() - 10.0F, 500.0F), std::make_pair(std::size_t{299}, std::size_t{300}));
    EXPECT_FLOAT_EQ(m.resize(1, 5.0F), 40.0F);
    EXPECT_FLOAT_EQ(m.left(2), 180.0F);  // later columns move with it
    EXPECT_FLOAT_EQ(m.total(), 299 * 140.0F + 40.0F);
}

TEST(GridColumns, ScrollToShowMovesAsLittleAsNeeded) {
    struct Case {
        float scroll, view, min, max, want;
    };
    const Case cases[] = {
        {0, 100, 10, 20, 0},      // already in view
        {50, 100, 10, 20, 10},    // above: its top at the top
        {0, 100, 150, 170, 70},   // below: its bottom at the bottom
        {0, 100, 150, 400, 150},  // larger than the view: its start
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(scroll_to_show(c.scroll, c.view, c.min, c.max), c.want) << c.min;
}

TEST(GridColumns, EdgeScrollOnlyPastAnEdgeAndBoundedByALongPause) {
    EXPECT_FLOAT_EQ(edge_scroll(50.0F, 0.0F, 100.0F, 600.0F, 0.016F), 0.0F);
    // 600 points a second over 0.05 s is 30, negative towards the start.
    EXPECT_FLOAT_EQ(edge_scroll(-5.0F, 0.0F, 100.0F, 600.0F, 0.05F), -30.0F);
    // Checks two limits at once: a pointer exactly at the far edge counts as outside, and 2 s is
    // cut to 0.1 s, which gives 60.
    EXPECT_FLOAT_EQ(edge_scroll(100.0F, 0.0F, 100.0F, 600.0F, 2.0F), 60.0F);
}

struct GridFixture {
    // Runs one frame from the current fields, so a test changes a field and calls this again to
    // see the effect.
    GridResponse frame() {
        shown = ui.frame([&](Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({800, 600});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            // Cleared inside the build, so the set holds the cells of the latest build only.
            drawn.clear();
            GridOptions o;
            o.rows = rows;
            o.columns = columns;
            o.header = [](std::size_t c) { return "col" + std::to_string(c); };
            // Column 0 fits above the minimum width and the others below it, so one fixture covers
            // both outcomes.
            o.fit = [](std::size_t c) { return c == 0 ? 230.0F : 12.0F; };
            o.cell = [&](ImDrawList*, GridCell cell, const Rect&) { drawn.insert({cell.row, cell.column}); };
            o.cursor = cursor;
            o.selection = selection;
            o.tint = tint;
            o.cell_menu = cell_menu;
            // Asked for before the grid is drawn, so it applies in this same frame, then reset so
            // that later frames are free to scroll.
            if (target) scroll_to_cell(u, id, *target);
            target.reset();
            out = grid_view(u, id, o);
            // Kept apart from `out` because the frame that ends a drag no longer carries the
            // range.
            if (out.dragged) last_drag = out.dragged;
            ImGui::End();
        });
        return out;
    }
    HeadlessUi ui{ImVec2(800, 600)};
    WidgetId id = WidgetId::of("grid", 7);
    std::size_t rows = 1000;
    std::size_t columns = 300;
    std::optional<GridCell> target;
    std::set<std::pair<std::size_t, std::size_t>> drawn;
    GridResponse out;
    std::optional<std::pair<GridCell, GridCell>> last_drag;
    std::optional<GridCell> cursor;
    std::optional<std::pair<GridCell, GridCell>> selection;
    std::function<ImU32(GridCell)> tint;
    std::function<void(GridCell)> cell_menu;
    FrameOutput shown;
};

// Whether the frame holds a vertex of colour `col` at `at` (a filled rectangle's corner).
bool vertex_at(const FrameOutput& out, ImU32 col, ImVec2 at) {
    for (int i = 0; i < out.draw_data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : out.draw_data->CmdLists[i]->VtxBuffer) {
            // Colours must match exactly, while positions get a small tolerance for float
            // rounding. Square filled rectangles put their vertices right on their corners, which
            // makes this test possible.
            if (v.col == col && std::abs(v.pos.x - at.x) < 0.01F && std::abs(v.pos.y - at.y) < 0.01F) return true;
        }
    }
    return false;
}

TEST(GridViewTest, DrawsOnlyVisibleCellsOf300ColumnsAndScrollsToACellOnBothAxes) {
    GridFixture f;
    f.frame();
    f.frame();
    ASSERT_FALSE(f.drawn.empty());
    EXPECT_LT(f.drawn.size(), 60U * 8U);  // a view's worth, not 300,000
    EXPECT_TRUE(f.drawn.contains({0, 0}));
    f.target = GridCell{900, 250};
    f.frame();
    f.frame();
    EXPECT_TRUE(f.drawn.contains({900, 250}));
    EXPECT_FALSE(f.drawn.contains({0, 0}));
    for (const auto& [r, c] : f.drawn) {
        // The larger index comes first in the subtraction, because the difference of unsigned
        // values would wrap below zero.
        EXPECT_LT(r > 900 ? r - 900 : 900 - r, 60U);
        EXPECT_LT(c > 250 ? c - 250 : 250 - c, 8U);
    }
}

TEST(GridViewTest, DraggingAHeaderEdgeResizesDownToFortyAndClickHitsTheCell) {
    GridFixture f;
    f.columns = 3;
    f.frame();
    // The first column's right edge, inside the header row.
    const float edge = 8.0F + 140.0F;
    f.ui.move({edge, 15.0F});
    f.frame();
    f.ui.button(0, true);
    f.frame();
    f.frame();
    // 148 - 300 is negative, so the pointer goes to x = 1. That asks for a width of 140 + 1 - 148
    // = -7, which the minimum turns into 40.
    f.ui.move({edge - 300.0F < 0 ? 1.0F : edge - 300.0F, 15.0F});
    f.frame();
    f.ui.button(0, false);
    f.frame();
    f.frame();
    ColumnModel* m = nullptr;
    // The widths can only be reached through a Ui, so an extra frame without the grid fetches
    // them.
    f.ui.frame([&](Ui& u) { m = &grid_columns(u, f.id); });
    EXPECT_FLOAT_EQ(m->width(0), 40.0F);
    // A click in the body lands on the cell under the pointer: row 2 of column 1.
    const float pitch = ImGui::GetTextLineHeight() + 2.0F * ImGui::GetStyle().FramePadding.y;
    // Column 1 now starts at 8 + 40 = 48, so x = 58 hits it only if the resize took hold.
    // Vertically, 3.5 rows less the header is the middle of row 2.
    f.ui.move({8.0F + 40.0F + 10.0F, 8.0F + pitch * 3.5F});
    f.frame();
    f.ui.click({8.0F + 40.0F + 10.0F, 8.0F + pitch * 3.5F});
    std::optional<GridCell> clicked;
    // Press and release may be handed out over several frames, so this polls for the one frame
    // that reports the click.
    for (int i = 0; i < 4 && !clicked; ++i) clicked = f.frame().clicked;
    ASSERT_TRUE(clicked);
    EXPECT_EQ(*clicked, (GridCell{2, 1}));
}

TEST(GridViewTest, DragPastTheBottomRightCornerSelectsAndScrollsOnBothAxes) {
    GridFixture f;
    f.frame();
    const float pitch = ImGui::GetTextLineHeight() + 2.0F * ImGui::GetStyle().FramePadding.y;
    const ImVec2 start{8.0F + 10.0F, 8.0F + pitch * 1.5F};  // row 0, column 0
    f.ui.move(start);
    f.frame();
    f.ui.button(0, true);
    f.frame();
    f.frame();
    f.ui.move({850.0F, 700.0F});  // past the window's bottom-right corner
    // The pointer stays still here: the view must keep scrolling from the held button alone.
    for (int i = 0; i < 20; ++i) f.frame();
    ASSERT_TRUE(f.last_drag);
    EXPECT_EQ(f.last_drag->first, (GridCell{0, 0}));
    const GridCell far = f.last_drag->second;
    EXPECT_GT(far.row, 30U);     // beyond the first view's rows
    // Without sideways scrolling x = 850 would land in (850 - 8) / 140, column 6, so a higher
    // column shows that the view moved.
    EXPECT_GT(far.column, 6U);   // and its columns
    EXPECT_FALSE(f.drawn.contains({0, 0}));
    f.ui.button(0, false);
    bool ended = false;
    // The flag is up for a single frame, so the results are gathered over three.
    for (int i = 0; i < 3; ++i) ended |= f.frame().drag_ended;
    EXPECT_TRUE(ended);
}

TEST(GridViewTest, DoubleClickOnAHeaderEdgeFitsTheColumnNeverBelowForty) {
    GridFixture f;
    f.columns = 3;
    f.frame();
    const auto double_click = [&](float x) {
        f.ui.move({x, 15.0F});
        f.frame();
        // Each click gets two frames, so the press and the release are both seen before the next
        // click begins.
        for (int i = 0; i < 2; ++i) {
            f.ui.click({x, 15.0F});
            f.frame();
            f.frame();
        }
        f.frame();
    };
    double_click(8.0F + 140.0F);
    ColumnModel* m = nullptr;
    f.ui.frame([&](Ui& u) { m = &grid_columns(u, f.id); });
    EXPECT_FLOAT_EQ(m->width(0), 230.0F);
    // Column 0 is 230 wide by now, which puts the second edge at 378. The fit asks for 12 there
    // and the minimum makes it 40.
    double_click(8.0F + 230.0F + 140.0F);  // the second column's edge
    f.ui.frame([&](Ui& u) { m = &grid_columns(u, f.id); });
    EXPECT_FLOAT_EQ(m->width(1), 40.0F);
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(GridTints, PremultipliedTintsBecomeStraightAlpha) {
    // Red, for example, is (39 * 255 + 28) / 56 = 178 in whole numbers, and blue, equal to alpha,
    // becomes 255.
    EXPECT_EQ(kGridSelectionTint, rgb(178, 109, 255, 56));
    EXPECT_EQ(kGridEditTint, rgb(243, 167, 76, 64));
    EXPECT_EQ(kGridInsertedTint, rgb(74, 195, 141, 38));
    // Zero alpha returns before the division.
    EXPECT_EQ(straight_alpha(10, 10, 10, 0), 0U);
}

TEST(GridTints, SelectionCursorHoverAndCellTintsAreDrawnUnderTheCells) {
    GridFixture f;
    f.columns = 5;
    f.cursor = GridCell{1, 1};
    // Covers rows 3 to 4 and columns 0 to 2 once sorted.
    f.selection = std::make_pair(GridCell{4, 2}, GridCell{3, 0});  // corners in either order
    // Columns 1 and 3 are tinted in every row but 6, so column 1 overlaps the selection and column
    // 3 lies beside it.
    f.tint = [](GridCell c) { return c.row == 6 ? kGridInsertedTint : (c.column == 1 || c.column == 3) ? kGridEditTint : 0U; };
    f.frame();
    const float pitch = ImGui::GetTextLineHeight() + 2.0F * ImGui::GetStyle().FramePadding.y;
    // The added row is the header. Passing row + 1 and col + 1 gives a cell's bottom-right corner.
    const auto corner = [&](std::size_t row, std::size_t col) {
        return ImVec2{8.0F + 140.0F * static_cast<float>(col), 8.0F + pitch * static_cast<float>(row + 1)};
    };
    f.ui.move({corner(8, 2).x + 10.0F, corner(8, 2).y + pitch / 2});
    f.frame();
    f.frame();
    const ThemeExtra extra = ThemeState().dark().extra;
    // A cell's fill has its top-left and bottom-right corners (a neighbour shares one at most).
    const auto filled = [&](ImU32 col, std::size_t r, std::size_t c) {
        return vertex_at(f.shown, col, corner(r, c)) && vertex_at(f.shown, col, corner(r + 1, c + 1));
    };
    for (std::size_t r = 3; r <= 4; ++r) {
        for (std::size_t c = 0; c <= 2; ++c) EXPECT_TRUE(filled(kGridSelectionTint, r, c)) << r << c;
    }
    EXPECT_FALSE(filled(kGridSelectionTint, 3, 3));
    // This cell has a tint of its own, but the selection replaces it rather than blending with it.
    EXPECT_FALSE(filled(kGridEditTint, 3, 1));  // one tint only: the selection's
    EXPECT_TRUE(filled(kGridEditTint, 3, 3));
    EXPECT_TRUE(filled(kGridEditTint, 5, 1));
    EXPECT_TRUE(filled(kGridInsertedTint, 6, 4));
    // The cursor's row takes the selection background, the hovered row the hover one.
    EXPECT_TRUE(vertex_at(f.shown, extra.selection_fill, corner(1, 0)));
    EXPECT_TRUE(vertex_at(f.shown, extra.hover_row, corner(8, 0)));
    // Row 7 ends where row 8 starts, so only its top corner can show that the hover fill stayed in
    // one row.
    EXPECT_FALSE(vertex_at(f.shown, extra.hover_row, corner(7, 0)));
    ASSERT_TRUE(f.out.hovered);
    EXPECT_EQ(*f.out.hovered, (GridCell{8, 2}));
    bool outlined = false;  // the accent outline runs along the cursor cell
    for (int i = 0; i < f.shown.draw_data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : f.shown.draw_data->CmdLists[i]->VtxBuffer) {
            // The outline is inset and has a soft edge, so its vertices are not on the cell's
            // corners; a margin of 2 points around the cell finds them.
            outlined |= v.col == extra.selection_stroke && v.pos.x > corner(1, 1).x - 2.0F && v.pos.x < corner(1, 2).x + 2.0F &&
                        v.pos.y > corner(1, 1).y - 2.0F && v.pos.y < corner(2, 1).y + 2.0F;
        }
    }
    EXPECT_TRUE(outlined);
}

TEST(GridMenu, RightClickOpensTheCellsMenuFilledByTheCallerAndAChoiceClosesIt) {
    GridFixture f;
    f.columns = 4;
    std::optional<GridCell> menu_for;
    ImVec2 item{};
    int chosen = 0;
    f.cell_menu = [&](GridCell c) {
        menu_for = c;
        if (ImGui::MenuItem("Copy")) ++chosen;
        // ImGui places the popup, so the test learns the item's position from inside the menu to
        // click on it later.
        item = ImGui::GetItemRectMin();
    };
    f.frame();
    const float pitch = ImGui::GetTextLineHeight() + 2.0F * ImGui::GetStyle().FramePadding.y;
    const ImVec2 at{8.0F + 140.0F + 10.0F, 8.0F + pitch * 3.5F};  // row 2, column 1
    f.ui.move(at);
    f.frame();
    f.ui.click(at, 1);
    bool open = false;
    // Stops at the first open frame, before anything else could close the menu.
    for (int i = 0; i < 4 && !open; ++i) open = f.frame().menu_open;
    ASSERT_TRUE(open);
    ASSERT_TRUE(menu_for);
    EXPECT_EQ(*menu_for, (GridCell{2, 1}));
    f.frame();
    f.ui.move({item.x + 5.0F, item.y + 5.0F});
    f.frame();
    f.ui.click({item.x + 5.0F, item.y + 5.0F});
    for (int i = 0; i < 4; ++i) f.frame();
    // Exactly one: the item must not fire again in the later frames.
    EXPECT_EQ(chosen, 1);
    EXPECT_FALSE(f.frame().menu_open);
    // Without a menu callback a right click is only reported.
    f.cell_menu = nullptr;
    // The same cell as before, so only the missing callback differs.
    f.ui.click(at, 1);
    bool reported = false;
    for (int i = 0; i < 4; ++i) {
        const GridResponse r = f.frame();
        reported |= r.context_clicked.has_value();
        EXPECT_FALSE(r.menu_open);
    }
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace ql::gui::widgets
