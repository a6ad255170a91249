// A read-only least form of the result grid for console result blocks: the grid module
// takes its place (editing, selection, export) once it is in.
#include "base/marks.hpp"
#include "gui/tabs/central_view.hpp"
#include "gui/widgets/grid_view.hpp"

#include <imgui.h>

namespace ql::gui::tabs {

void show_result_grid(widgets::Ui& ui, widgets::WidgetId id, ResultBlock& block) {
    const auto& result = block.result;
    widgets::GridOptions options;
    options.rows = result.rows.size();
    options.columns = result.columns.size();
    // The callbacks refer to the block's result instead of copying it, so that result must stay
    // unchanged until grid_view returns.
    options.header = [&](std::size_t column) { return result.columns[column].name; };
    options.cell = [&](ImDrawList* list, widgets::GridCell cell, const widgets::Rect& rect) {
        const auto text = result.rows[cell.row][cell.column];
        // A cell equal to the mark is drawn as a greyed "NULL", which tells it from a cell holding
        // that word as text.
        if (text == base::NULL_MARK) {
            list->AddText(ImVec2(rect.min.x + 4.0F, rect.min.y + 2.0F), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                          "NULL");
            return;
        }
        // Only the first line fits a row. Without a newline, find returns npos and substr keeps
        // the whole text.
        const auto line = text.substr(0, text.find('\n'));
        list->AddText(ImVec2(rect.min.x + 4.0F, rect.min.y + 2.0F), ImGui::GetColorU32(ImGuiCol_Text), line.data(),
                      line.data() + line.size());
    };
    // A cursor needs both halves; with one missing, none is drawn.
    if (block.grid.cursor_row && block.grid.cursor_column) {
        options.cursor = widgets::GridCell{*block.grid.cursor_row, *block.grid.cursor_column};
    }
    const auto response = widgets::grid_view(ui, id, options);
    // The options were built before the click was known, so the new cursor shows from the next
    // frame.
    if (response.clicked) {
        block.grid.cursor_row = response.clicked->row;
        block.grid.cursor_column = response.clicked->column;
    }
}

}  // namespace ql::gui::tabs
