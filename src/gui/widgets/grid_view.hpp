// A grid body without ImGui's 64-column limit: only the visible rows and columns are
// drawn, the header stays on top while the body scrolls, columns resize (never below 40
// points) and the view scrolls to a cell on both axes.
#pragma once

#include "gui/widgets/ids.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/ui.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ql::gui::widgets {

inline constexpr float kGridColumnWidth = 140.0F;
inline constexpr float kGridMinColumnWidth = 40.0F;

// Column widths with prefix sums, so the columns in view are found by binary search.
class ColumnModel {
public:
    void set_count(std::size_t count, float width = kGridColumnWidth);
    [[nodiscard]] std::size_t count() const { return widths_.size(); }
    [[nodiscard]] float width(std::size_t column) const { return widths_[column]; }
    // Sets a width, at least the minimum; returns the width kept.
    float resize(std::size_t column, float width);
    // Sets the width of a column the program sizes itself (a row-number column), below the
    // minimum if need be; a change only.
    void set_fixed_width(std::size_t column, float width);
    [[nodiscard]] float left(std::size_t column) const { return lefts_[column]; }
    [[nodiscard]] float total() const { return lefts_.empty() ? 0.0F : lefts_.back(); }
    // Columns that meet [x, x + width): first and one past the last.
    [[nodiscard]] std::pair<std::size_t, std::size_t> visible(float x, float width) const;

private:
    void sums(std::size_t from);
    std::vector<float> widths_;
    std::vector<float> lefts_;  // count + 1 entries: left edge of each column, then the total
};

// ImGui blends straight alpha; tints given premultiplied (as a painter takes them) are
// divided back by their alpha.
[[nodiscard]] constexpr ImU32 straight_alpha(int r, int g, int b, int a) {
    if (a <= 0) return 0;
    const auto up = [a](int c) { return std::min(255, (c * 255 + a / 2) / a); };
    return rgb(up(r), up(g), up(b), a);
}
// Cell tints: inside the selection rectangle, a pending edit, an inserted row.
inline constexpr ImU32 kGridSelectionTint = straight_alpha(39, 24, 56, 56);
inline constexpr ImU32 kGridEditTint = straight_alpha(61, 42, 19, 64);
inline constexpr ImU32 kGridInsertedTint = straight_alpha(11, 29, 21, 38);

struct GridCell {
    std::size_t row = 0;
    std::size_t column = 0;
    bool operator==(const GridCell&) const = default;
};

// The scroll offset that shows [min, max) in a view of `view` points, moving as little
// as possible (a cell larger than the view shows its start).
[[nodiscard]] float scroll_to_show(float scroll, float view, float min, float max);

// How far a drag held past an edge scrolls in one frame: `speed` points a second outside
// [min, max), nothing inside; a long pause between frames counts as 0.1 s at most.
[[nodiscard]] float edge_scroll(float mouse, float min, float max, float speed, float dt);

struct GridOptions {
    std::size_t rows = 0;
    std::size_t columns = 0;
    float row_height = 0.0F;  // 0: a line of text and the frame padding
    std::function<std::string(std::size_t column)> header;
    // Draws a header cell itself (in place of `header`'s text), clipped to `rect`.
    std::function<void(ImDrawList* list, std::size_t column, const Rect& rect)> header_cell;
    float header_height = 0.0F;  // 0: the row height
    // Past an edge a drag scrolls this many times the overshoot (at most 150 points) a
    // second; 0: a steady 600 points a second.
    float edge_scroll_factor = 0.0F;
    bool edge_scroll_x = true;  // false: a drag past the left or right edge stays put
    // The width that fits a column's content, for a double click on its header edge.
    std::function<float(std::size_t column)> fit;
    // Draws one cell's content into `rect` (clipped to it).
    std::function<void(ImDrawList* list, GridCell cell, const Rect& rect)> cell;
    // The cursor cell: its row takes the selection background, the cell an accent outline.
    std::optional<GridCell> cursor;
    // Corners of the selected rectangle (either order): its cells take the selection tint.
    std::optional<std::pair<GridCell, GridCell>> selection;
    // A cell's own tint outside the selection (0: none).
    std::function<ImU32(GridCell cell)> tint;
    // Fills the menu of a right-clicked cell (menu items); without it no menu opens.
    std::function<void(GridCell cell)> cell_menu;
};

struct GridResponse {
    std::optional<GridCell> clicked;
    std::optional<GridCell> double_clicked;
    std::optional<GridCell> context_clicked;  // right button: open the cell's menu
    // While the left button drags over the body: where the drag began and the cell under
    // the pointer (clamped into the grid; the view scrolls when it is held past an edge).
    std::optional<std::pair<GridCell, GridCell>> dragged;
    bool drag_ended = false;
    std::optional<GridCell> hovered;
    bool menu_open = false;
    std::size_t cells_drawn = 0;
    // A header cell under the pointer (not on a resize edge), and a left click on one.
    std::optional<std::size_t> header_hovered;
    std::optional<std::size_t> header_clicked;
};

struct GridMemory {
    ColumnModel columns;
    std::optional<GridCell> scroll_target;
    int resizing = -1;
    float resize_start_width = 0.0F;
    float resize_start_x = 0.0F;
    std::optional<GridCell> drag_anchor;
    GridCell menu_cell;
};

GridResponse grid_view(Ui& ui, WidgetId id, const GridOptions& options);
// The grid scrolls so the cell is in view when it is next drawn.
void scroll_to_cell(Ui& ui, WidgetId id, GridCell cell);
// The grid's column widths (kept between frames).
ColumnModel& grid_columns(Ui& ui, WidgetId id);

}  // namespace ql::gui::widgets
