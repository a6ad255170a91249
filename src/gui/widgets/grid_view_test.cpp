#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ql::gui::widgets {
namespace {

TEST(GridColumns, VisibleColumnsComeFromPrefixSumsAndResizeKeepsMinimum) {
    ColumnModel m;
    m.set_count(300);
    EXPECT_FLOAT_EQ(m.total(), 300 * 140.0F);
    EXPECT_EQ(m.visible(0.0F, 280.0F), std::make_pair(std::size_t{0}, std::size_t{2}));
    EXPECT_EQ(m.visible(139.0F, 2.0F), std::make_pair(std::size_t{0}, std::size_t{2}));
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
    EXPECT_FLOAT_EQ(edge_scroll(-5.0F, 0.0F, 100.0F, 600.0F, 0.05F), -30.0F);
    EXPECT_FLOAT_EQ(edge_scroll(100.0F, 0.0F, 100.0F, 600.0F, 2.0F), 60.0F);
}

struct GridFixture {
    GridResponse frame() {
        ui.frame([&](Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({800, 600});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            drawn.clear();
            GridOptions o;
            o.rows = rows;
            o.columns = columns;
            o.header = [](std::size_t c) { return "col" + std::to_string(c); };
            o.fit = [](std::size_t c) { return c == 0 ? 230.0F : 12.0F; };
            o.cell = [&](ImDrawList*, GridCell cell, const Rect&) { drawn.insert({cell.row, cell.column}); };
            if (target) scroll_to_cell(u, id, *target);
            target.reset();
            out = grid_view(u, id, o);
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
};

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
    f.ui.move({edge - 300.0F < 0 ? 1.0F : edge - 300.0F, 15.0F});
    f.frame();
    f.ui.button(0, false);
    f.frame();
    f.frame();
    ColumnModel* m = nullptr;
    f.ui.frame([&](Ui& u) { m = &grid_columns(u, f.id); });
    EXPECT_FLOAT_EQ(m->width(0), 40.0F);
    // A click in the body lands on the cell under the pointer: row 2 of column 1.
    const float pitch = ImGui::GetTextLineHeight() + 2.0F * ImGui::GetStyle().FramePadding.y;
    f.ui.move({8.0F + 40.0F + 10.0F, 8.0F + pitch * 3.5F});
    f.frame();
    f.ui.click({8.0F + 40.0F + 10.0F, 8.0F + pitch * 3.5F});
    std::optional<GridCell> clicked;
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
    for (int i = 0; i < 20; ++i) f.frame();
    ASSERT_TRUE(f.last_drag);
    EXPECT_EQ(f.last_drag->first, (GridCell{0, 0}));
    const GridCell far = f.last_drag->second;
    EXPECT_GT(far.row, 30U);     // beyond the first view's rows
    EXPECT_GT(far.column, 6U);   // and its columns
    EXPECT_FALSE(f.drawn.contains({0, 0}));
    f.ui.button(0, false);
    bool ended = false;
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
    double_click(8.0F + 230.0F + 140.0F);  // the second column's edge
    f.ui.frame([&](Ui& u) { m = &grid_columns(u, f.id); });
    EXPECT_FLOAT_EQ(m->width(1), 40.0F);
}

}  // namespace
}  // namespace ql::gui::widgets
