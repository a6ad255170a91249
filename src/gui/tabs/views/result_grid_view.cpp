// Console result blocks drawn with the result grid; the documents and keys tabs' row lists
// keep a plain read-only grid.
#include "base/marks.hpp"
#include "engine/ops/rows.hpp"
#include "gui/grid/mod.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/grid_view.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace ql::gui::tabs {

// Both callbacks capture by reference, so result, elide and cut_hovered must stay alive until
// grid_view returns. The return value is set only in the frame of a click; in other frames it is
// empty, even while the cursor stays on a row.
std::optional<std::size_t> show_result_rows(widgets::Ui& ui, widgets::WidgetId id,
                                            const engine::records::QueryResult& result,
                                            ResultGridState& state, bool elide) {
    std::optional<std::string_view> cut_hovered;
    widgets::GridOptions options;
    options.rows = result.rows.size();
    options.columns = result.columns.size();
    options.header = [&](std::size_t column) { return result.columns[column].name; };
    options.cell = [&](ImDrawList* list, widgets::GridCell cell, const widgets::Rect& rect) {
        const auto text = result.rows[cell.row][cell.column];
        const ImVec2 pos(rect.min.x + 4.0F, rect.min.y + 2.0F);
        // The whole cell text is compared with the mark before it is cut to a line, so a NULL is
        // drawn as a dimmed word while an empty string stays blank.
        if (text == base::NULL_MARK) {
            list->AddText(pos, ImGui::GetColorU32(ImGuiCol_TextDisabled), "NULL");
            return;
        }
        // Only the first line is drawn, to keep rows at one height. Without a line break, find
        // gives npos and substr keeps the whole text.
        const auto line = text.substr(0, text.find('\n'));
        widgets::note_missing_glyphs(line);
        if (!elide) {
            list->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), line.data(), line.data() + line.size());
            return;
        }
        const float right = rect.max.x - 4.0F;
        const ImVec2 size = ImGui::CalcTextSize(line.data(), line.data() + line.size());
        ImGui::RenderTextEllipsis(list, pos, ImVec2(right, rect.max.y), right, right, line.data(),
                                  line.data() + line.size(), &size);
        if (pos.x + size.x > right && ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(rect.min, rect.max)) {
            cut_hovered = text;
        }
    };
    if (state.cursor_row && state.cursor_column) {
        options.cursor = widgets::GridCell{*state.cursor_row, *state.cursor_column};
    }
    const auto response = widgets::grid_view(ui, id, options);
    if (cut_hovered) {
        // The text is a view with no terminating zero, so its length is passed as the precision.
        ImGui::SetTooltip("%.*s", static_cast<int>(cut_hovered->size()), cut_hovered->data());
    }
    if (!response.clicked) {
        return std::nullopt;
    }
    // The options already hold the earlier cursor, so the grid gets the new one on the next call.
    state.cursor_row = response.clicked->row;
    state.cursor_column = response.clicked->column;
    return response.clicked->row;
}

grid::GridAction show_result_grid(widgets::Ui& ui, widgets::WidgetId id, ResultBlock& block, bool editable) {
    grid::GridInput input;
    input.result = &block.result;
    input.result_generation = block.generation;
    input.editable = editable;
    return grid::show_grid(ui, id, block.grid, input);
}

// Gives nothing when no edit is pending, when the row changes cannot be built, or when the SQL has
// no single table to write to. The index goes back with the action so the caller can find the
// block again.
std::optional<ConsoleAction> console_submit_action(const ResultBlock& block, std::size_t index) {
    if (!block.grid.has_pending_changes()) {
        return std::nullopt;
    }
    auto changes = grid::build_row_changes(block.grid.pending, block.result);
    if (!changes) {
        return std::nullopt;
    }
    // A block with an edit target skips the lookup of a source table in the SQL text, which only
    // the other blocks need.
    if (block.edit_target) {
        return console_action::SubmitNosql{std::move(*changes), index};
    }
    auto table = engine::ops::editable_source_table(block.sql, block.result);
    if (!table) {
        return std::nullopt;
    }
    return console_action::SubmitSql{std::move(*table), block.result.columns, std::move(*changes), index};
}

}  // namespace ql::gui::tabs
