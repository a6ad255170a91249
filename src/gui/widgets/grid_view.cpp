/*
 * Draws a scrolling table frame by frame and turns pointer input into a response for the caller.
 * Column widths are kept beside their running sums, so the columns to draw and the column under
 * the pointer both come from binary searches. One memory record, found by widget id, carries
 * widths, a pending scroll target and the state of a resize or drag between frames. A call sizes
 * the content, applies the scroll target, finds the hovered cell, paints body and header, and
 * handles the mouse last, so widths or scroll changed by the mouse show on the next frame.
 */
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/fonts.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace ql::gui::widgets {

// Safe to call every frame: an unchanged count returns at once, and a changed one keeps the widths
// of the columns that remain. Only added columns take `width`.
void ColumnModel::set_count(std::size_t count, float width) {
    if (count == widths_.size()) return;
    const std::size_t old = widths_.size();
    widths_.resize(count, std::max(width, kGridMinColumnWidth));
    lefts_.resize(count + 1, 0.0F);
    // Edges up to the smaller count are still right. Growing from 2 to 4 columns computes entries
    // 3 and 4 from the old total in entry 2; shrinking computes nothing, because the last entry
    // left is already the new total.
    sums(std::min(old, count));
}

// The column must be below the count; nothing checks it. Returning the kept width tells the caller
// when the minimum won: asking for 5 gives 40.
float ColumnModel::resize(std::size_t column, float width) {
    widths_[column] = std::max(width, kGridMinColumnWidth);
    sums(column);
    return widths_[column];
}

void ColumnModel::set_fixed_width(std::size_t column, float width) {
    // An exact comparison is enough here, as the aim is to skip the sums when the same width is
    // set again each frame.
    if (widths_[column] == width) return;
    widths_[column] = width;
    sums(column);
}

// Relies on lefts_[from] being right already, so a change to one column's width passes that
// column: its own left edge stays and the later ones move. Entry 0 stays 0 from the time the
// vector is made.
void ColumnModel::sums(std::size_t from) {
    for (std::size_t i = from; i < widths_.size(); ++i) lefts_[i + 1] = lefts_[i] + widths_[i];
}

// With a width of 0 this serves as a hit test: `first` is the column holding x, while the range
// itself may be empty. With columns of 140, x = 150 gives first = 1. An x at or past the total
// gives first = count, which callers must check or clamp.
std::pair<std::size_t, std::size_t> ColumnModel::visible(float x, float width) const {
    if (widths_.empty()) return {0, 0};
    // The first column whose right edge is past x; the first whose left edge is at or past x + width.
    const auto first = std::upper_bound(lefts_.begin() + 1, lefts_.end(), x) - (lefts_.begin() + 1);
    const auto end = std::lower_bound(lefts_.begin(), lefts_.end() - 1, x + width) - lefts_.begin();
    // An end below first is raised to it, so a loop over the range runs zero times instead of
    // starting past its end.
    return {static_cast<std::size_t>(std::min<std::ptrdiff_t>(first, static_cast<std::ptrdiff_t>(widths_.size()))),
            static_cast<std::size_t>(std::max(end, first))};
}

float scroll_to_show(float scroll, float view, float min, float max) {
    // The size test comes first in effect: an oversized cell would otherwise be aligned by its end
    // and hide its start.
    if (min < scroll || max - min > view) return min;
    if (max > scroll + view) return max - view;
    return scroll;
}

float edge_scroll(float mouse, float min, float max, float speed, float dt) {
    // The clamp keeps one slow frame from throwing the view far away: at 600 points a second a 2 s
    // pause moves 60 points, not 1200.
    const float step = speed * std::clamp(dt, 0.0F, 0.1F);
    if (mouse < min) return -step;
    if (mouse >= max) return step;
    return 0.0F;
}

namespace {

// The functions below all look up their state here, so a target or width set from outside lands in
// the record grid_view reads for the same id.
GridMemory& memory_of(Ui& ui, WidgetId id) { return ui.memory().get<GridMemory>(id.with("grid"), ui.pass()); }

}  // namespace

// Only stores the request; a second call before the grid is drawn replaces the first.
void scroll_to_cell(Ui& ui, WidgetId id, GridCell cell) { memory_of(ui, id).scroll_target = cell; }

// Gives the live model, not a copy. Before the grid's first draw it has no columns, so set the
// count before asking for a width by index.
ColumnModel& grid_columns(Ui& ui, WidgetId id) { return memory_of(ui, id).columns; }

GridResponse grid_view(Ui& ui, WidgetId id, const GridOptions& options) {
    GridResponse out;
    GridMemory& mem = memory_of(ui, id);
    mem.columns.set_count(options.columns);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float pitch = options.row_height > 0.0F ? options.row_height : ImGui::GetTextLineHeight() + 2.0F * style.FramePadding.y;
    const float header_h = options.header_height > 0.0F ? options.header_height : pitch;

    ImGui::PushID(static_cast<int>(id.value()));
    // Without padding the content starts at the view's corner, which the position arithmetic below
    // takes for granted.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::BeginChild("grid", {0, 0}, false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoMove);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 view_pos = window->InnerRect.Min;
    const ImVec2 view_size{window->InnerRect.GetWidth(), window->InnerRect.GetHeight()};
    const float body_view = std::max(0.0F, view_size.y - header_h);

    // Content size: all columns wide, all rows (and the header) high.
    ImGui::Dummy({mem.columns.total(), header_h + pitch * static_cast<float>(options.rows)});

    // A target outside the current grid is neither applied nor dropped: it waits until rows and
    // columns have grown enough to hold it.
    if (mem.scroll_target && mem.scroll_target->row < options.rows && mem.scroll_target->column < options.columns) {
        const GridCell c = *mem.scroll_target;
        const float sx = scroll_to_show(ImGui::GetScrollX(), view_size.x, mem.columns.left(c.column),
                                        mem.columns.left(c.column) + mem.columns.width(c.column));
        // Scroll offsets count from the top of row 0, directly under the header, so the header
        // height is left out and the view is the body alone. With a pitch of 20 and a body of 580,
        // row 900 ends at 18020 and scrolls to 17440 when coming from above.
        const float top = pitch * static_cast<float>(c.row);
        const float sy = scroll_to_show(ImGui::GetScrollY(), body_view, top, top + pitch);
        ImGui::SetScrollX(sx);
        ImGui::SetScrollY(sy);
        window->Scroll = {sx, sy};  // drawn at the new place in this very frame
        mem.scroll_target.reset();
        ui.repaint();
    }
    // Read after the target was applied, so drawing and hit testing below share one offset.
    const float scroll_x = window->Scroll.x;
    const float scroll_y = window->Scroll.y;

    ImDrawList* list = ImGui::GetWindowDrawList();
    const auto [col_first, col_end] = mem.columns.visible(scroll_x, view_size.x);
    const RowRange rows = visible_range(scroll_y, body_view, pitch, static_cast<int>(options.rows));
    const ThemeExtra& extra = ui.style().extra;
    const ImU32 line = ImGui::GetColorU32(ImGuiCol_Border);
    const float body_top = view_pos.y + header_h;
    const ImVec2 mouse = ImGui::GetIO().MousePos;

    // The cell under the pointer: row by pitch, column by the prefix sums.
    if (ImGui::IsWindowHovered() && mouse.y >= body_top && mouse.y < view_pos.y + view_size.y && mouse.x >= view_pos.x) {
        const float cx = mouse.x - view_pos.x + scroll_x;
        // The test above keeps the pointer at or below body_top, so the value cast to an unsigned
        // type is not negative. At pitch 20, 50 points into the body with a scroll of 100 gives
        // 150 / 20, row 7.
        const auto row = static_cast<std::size_t>((mouse.y - body_top + scroll_y) / pitch);
        const std::size_t col = mem.columns.visible(cx, 0.0F).first;
        if (row < options.rows && col < options.columns && cx < mem.columns.total()) out.hovered = GridCell{row, col};
    }
    std::optional<GridCell> sel_min;
    std::optional<GridCell> sel_max;
    if (options.selection) {
        const auto [a, b] = *options.selection;
        // The corners may come in either order, so they are sorted per axis: (4, 2) and (3, 0)
        // become (3, 0) to (4, 2).
        sel_min = GridCell{std::min(a.row, b.row), std::min(a.column, b.column)};
        sel_max = GridCell{std::max(a.row, b.row), std::max(a.column, b.column)};
    }

    // Body: rows of cells, each cell clipped to itself.
    list->PushClipRect({view_pos.x, body_top}, {view_pos.x + view_size.x, view_pos.y + view_size.y}, true);
    for (int r = rows.first; r < rows.end; ++r) {
        const auto row = static_cast<std::size_t>(r);
        const float y = body_top + pitch * static_cast<float>(r) - scroll_y;
        const ImVec2 row_min{view_pos.x, y};
        const ImVec2 row_max{view_pos.x + view_size.x, y + pitch};
        // Paint order is the layering: stripe, then cursor or hover row, then cell tint, then
        // content. The cursor row wins over the hover row.
        if (r % 2 == 1 && extra.faint_row != 0) list->AddRectFilled(row_min, row_max, extra.faint_row);
        if (options.cursor && options.cursor->row == row) {
            list->AddRectFilled(row_min, row_max, extra.selection_fill);
        } else if (out.hovered && out.hovered->row == row && extra.hover_row != 0) {
            list->AddRectFilled(row_min, row_max, extra.hover_row);
        }
        for (std::size_t c = col_first; c < col_end; ++c) {
            const float x = view_pos.x + mem.columns.left(c) - scroll_x;
            const Rect rect{{x, y}, {x + mem.columns.width(c), y + pitch}};
            const GridCell cell{row, c};
            // At most one tint: the selection's over the cell's own.
            const bool selected = sel_min && row >= sel_min->row && row <= sel_max->row && c >= sel_min->column &&
                                  c <= sel_max->column;
            const ImU32 tint = selected ? kGridSelectionTint : options.tint ? options.tint(cell) : 0;
            if (tint != 0) list->AddRectFilled(rect.min, rect.max, tint);
            if (options.cell) {
                list->PushClipRect(rect.min, rect.max, true);
                options.cell(list, cell, rect);
                list->PopClipRect();
            }
            ++out.cells_drawn;
        }
    }
    // Drawn after the cells so their fills can't cover it. A cursor cell scrolled out of view
    // needs no test, because the clip rectangle cuts it away. The 0.75 inset is half the 1.5
    // stroke, which keeps the line inside the cell.
    if (options.cursor && options.cursor->row < options.rows && options.cursor->column < options.columns) {
        const GridCell c = *options.cursor;
        const float x = view_pos.x + mem.columns.left(c.column) - scroll_x;
        const float y = body_top + pitch * static_cast<float>(c.row) - scroll_y;
        list->AddRect({x + 0.75F, y + 0.75F}, {x + mem.columns.width(c.column) - 0.75F, y + pitch - 0.75F},
                      extra.selection_stroke, 0.0F, 0, 1.5F);
    }
    list->PopClipRect();

    // Header: fixed at the top, follows the horizontal scroll.
    list->PushClipRect(view_pos, {view_pos.x + view_size.x, view_pos.y + header_h}, true);
    list->AddRectFilled(view_pos, {view_pos.x + view_size.x, view_pos.y + header_h}, ImGui::GetColorU32(ImGuiCol_TableHeaderBg));
    int hover_edge = -1;
    for (std::size_t c = col_first; c < col_end; ++c) {
        const float x = view_pos.x + mem.columns.left(c) - scroll_x;
        const float right = x + mem.columns.width(c);
        if (options.header_cell) {
            // Text stops 4 points short of the edge, the same distance within which the pointer
            // grabs it.
            list->PushClipRect({x, view_pos.y}, {right - 4.0F, view_pos.y + header_h}, true);
            options.header_cell(list, c, Rect{{x, view_pos.y}, {right, view_pos.y + header_h}});
            list->PopClipRect();
        } else if (options.header) {
            const std::string name = options.header(c);
            note_missing_glyphs(name);
            list->PushClipRect({x, view_pos.y}, {right - 4.0F, view_pos.y + header_h}, true);
            list->AddText({x + style.FramePadding.x, view_pos.y + style.FramePadding.y}, ImGui::GetColorU32(ImGuiCol_Text),
                          name.c_str());
            list->PopClipRect();
        }
        list->AddLine({right - 1.0F, view_pos.y}, {right - 1.0F, view_pos.y + header_h}, line);
        // The grab zone reaches 4 points to both sides of the edge, so it also covers the start of
        // the next column.
        if (ImGui::IsWindowHovered() && std::abs(mouse.x - right) <= 4.0F && mouse.y >= view_pos.y &&
            mouse.y < view_pos.y + header_h) {
            hover_edge = static_cast<int>(c);
        } else if (ImGui::IsWindowHovered() && mouse.x >= x && mouse.x < right && mouse.y >= view_pos.y &&
                   mouse.y < view_pos.y + header_h) {
            out.header_hovered = c;
        }
    }
    list->PopClipRect();
    // Needed because of that overlap: with an edge at 140 and the pointer at 142, column 0 reports
    // the edge and column 1 then reports a hover. The edge wins, so grabbing it doesn't count as a
    // header click.
    if (hover_edge >= 0) out.header_hovered.reset();
    if (out.header_hovered && mem.resizing < 0 && !mem.drag_anchor && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        out.header_clicked = out.header_hovered;
    }

    // Column resize by dragging a header edge.
    if (hover_edge >= 0 || mem.resizing >= 0) ui.set_cursor(Cursor::ResizeHorizontal);
    // Must come before the single click test, since ImGui reports the second press of a double
    // click as a click too and a resize would start instead. The branches of this chain exclude
    // each other, so a frame resizes, drags or takes cell clicks, but not two of these.
    if (hover_edge >= 0 && options.fit && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        mem.columns.resize(static_cast<std::size_t>(hover_edge), options.fit(static_cast<std::size_t>(hover_edge)));
        mem.resizing = -1;
        ui.repaint();
    } else if (hover_edge >= 0 && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        mem.resizing = hover_edge;
        mem.resize_start_width = mem.columns.width(static_cast<std::size_t>(hover_edge));
        mem.resize_start_x = mouse.x;
        ImGui::SetActiveID(window->GetID("resize"), window);
    } else if (mem.resizing >= 0) {
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left) && static_cast<std::size_t>(mem.resizing) < options.columns) {
            // Measured from the width and pointer position at the press, not added up frame by
            // frame, so the edge meets the pointer again after being held at the minimum. From 140
            // at x = 148, a pointer at 1 asks for -7 and gets 40.
            mem.columns.resize(static_cast<std::size_t>(mem.resizing), mem.resize_start_width + mouse.x - mem.resize_start_x);
            ui.repaint();
        } else {
            mem.resizing = -1;
            ImGui::ClearActiveID();
        }
    } else if (mem.drag_anchor) {
        // Empty grids are excluded because `rows - 1` and `columns - 1` below would wrap around.
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left) && options.rows > 0 && options.columns > 0) {
            // The cell under the pointer, clamped into the grid; past an edge the view scrolls.
            const float dt = ImGui::GetIO().DeltaTime;
            // With a factor of 4, a pointer 50 points past the edge scrolls 200 points a second,
            // and one 150 or more past it scrolls 600.
            const auto speed = [&](float at, float min, float max) {
                if (options.edge_scroll_factor <= 0.0F) return 600.0F;
                const float over = at < min ? min - at : at > max ? at - max : 0.0F;
                return options.edge_scroll_factor * std::min(over, 150.0F);
            };
            const float right = view_pos.x + view_size.x;
            const float bottom = view_pos.y + view_size.y;
            const float dx =
                options.edge_scroll_x ? edge_scroll(mouse.x, view_pos.x, right, speed(mouse.x, view_pos.x, right), dt) : 0.0F;
            const float dy = edge_scroll(mouse.y, body_top, bottom, speed(mouse.y, body_top, bottom), dt);
            if (dx != 0.0F || dy != 0.0F) {
                // ImGui applies these offsets at the window's next begin, so this frame's cell is
                // still worked out from the old scroll.
                ImGui::SetScrollX(std::clamp(scroll_x + dx, 0.0F, ImGui::GetScrollMaxX()));
                ImGui::SetScrollY(std::clamp(scroll_y + dy, 0.0F, ImGui::GetScrollMaxY()));
                ui.repaint();
            }
            // A pointer above the body would give a negative number, which can't be cast to an
            // unsigned row. The pointer isn't held to the view, so below the bottom edge the cell
            // can be a row not yet visible.
            const float cy = std::max(0.0F, mouse.y - body_top + scroll_y);
            const float cx = std::clamp(mouse.x - view_pos.x + scroll_x, 0.0F, std::max(0.0F, mem.columns.total() - 1.0F));
            const GridCell cell{std::min(static_cast<std::size_t>(cy / pitch), options.rows - 1),
                                std::min(mem.columns.visible(cx, 0.0F).first, options.columns - 1)};
            out.dragged = std::make_pair(*mem.drag_anchor, cell);
        } else {
            mem.drag_anchor.reset();
            // Also set after a plain click, since each press on a cell starts a drag. `dragged` is
            // empty in this frame, so a caller that needs the final range must keep the last one.
            out.drag_ended = true;
            ImGui::ClearActiveID();
        }
    } else if (out.hovered && !ImGui::IsAnyItemHovered()) {
        // A widget drawn inside a cell (an editor) takes its own clicks.
        const GridCell cell = *out.hovered;
        // The second press of a double click passes here as well, so `clicked` and
        // `double_clicked` arrive together.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            out.clicked = cell;
            mem.drag_anchor = cell;
            ImGui::SetActiveID(window->GetID("drag"), window);
        }
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) out.double_clicked = cell;
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            out.context_clicked = cell;
            if (options.cell_menu) {
                // Remembered because the menu stays open over later frames, when the pointer has
                // moved on to other cells.
                mem.menu_cell = cell;
                ImGui::OpenPopup("cell menu");
            }
        }
    }
    // Has to stay inside the child window and the pushed id, where OpenPopup was called, or the
    // popup's id would not match.
    if (options.cell_menu && ImGui::BeginPopup("cell menu")) {
        out.menu_open = true;
        options.cell_menu(mem.menu_cell);
        ImGui::EndPopup();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();
    return out;
}

}  // namespace ql::gui::widgets
