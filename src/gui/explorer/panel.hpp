// The explorer panel: header, table filter, root drop zone, the virtually scrolled rows
// with their clicks, drags, drops and context menus, and the folder-name dialog. Drawing
// only appends actions; they are applied after everything is drawn.
#pragma once

#include "gui/explorer/actions.hpp"
#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <string_view>
#include <unordered_map>

namespace ql::gui::explorer {

// The range of rows to lay out: first = floor(top / pitch), end = ceil(bottom / pitch) + 1,
// pulled back to keep its length when it passes the end.
struct ExplorerRowRange {
    int first = 0;
    int end = 0;
};
[[nodiscard]] ExplorerRowRange explorer_row_range(float top, float bottom, float pitch, int count);

// Where the panel drew things last frame (for pointer tests and the window scenario).
struct PanelGeometry {
    ImVec2 new_connection{};
    ImVec2 new_folder{};
    ImVec2 refresh{};
    ImVec2 filter{};
    ImVec2 root_zone{};  // centre of the drop zone while it shows
    bool root_zone_shown = false;
    float scroll = 0.0F;  // of the rows
    // Row id -> centre of its name label, for the rows in view.
    std::unordered_map<std::uint64_t, ImVec2> labels;
    // Rows in view whose name was cut with "…" to fit the line -> where the name ends.
    std::unordered_map<std::uint64_t, float> cut_labels;
};

// What the rows draw from, borrowed for one frame.
struct RowContext {
    app::App* app = nullptr;
    const ExplorerRows* rows = nullptr;
    ExplorerActions* actions = nullptr;
    PanelGeometry* geometry = nullptr;
    std::uint64_t row_id = 0;
    const ExplorerFlags* flags = nullptr;

    [[nodiscard]] bool show_hidden(std::string_view connection) const {
        return flags != nullptr && flags->get(show_hidden_node_id(connection)).value_or(false);
    }
};

void show_explorer_panel(widgets::Ui& ui, app::App& app, ExplorerState& state, const ExplorerEnv& env,
                         PanelGeometry* geometry = nullptr);
// Draws one row inside its area (indentation, look, clicks, drags, drop target, menu).
void show_explorer_rows(widgets::Ui& ui, const RowContext& context, const ExplorerRow& row);
// The id of a row's area: its kind and fields except the depth.
[[nodiscard]] std::uint64_t explorer_row_id(const ExplorerRow& row);

// The line a failure shows in the tree: its first line with something on it, " …" when
// more follows (the whole text is on hover).
[[nodiscard]] std::string error_headline(std::string_view text);

}  // namespace ql::gui::explorer
