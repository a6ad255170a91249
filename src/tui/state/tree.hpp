// The rows of the connections panel (folders and connections, depth first) and moving
// the selection over them; the visible schemas and tables of the tables panel.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "tui/state/app_state.hpp"

namespace ql::tui {

struct FolderRow {
    std::string path;
    std::string name;
    std::size_t depth = 0;
    std::size_t count = 0;  // connections in it and below
    bool collapsed = false;
};
struct ConnectionRow {
    std::size_t index = 0;
    std::size_t depth = 0;
};
using TreeRow = std::variant<FolderRow, ConnectionRow>;

[[nodiscard]] std::vector<TreeRow> connection_tree_rows(const AppState& state);
[[nodiscard]] std::size_t find_tree_row(const AppState& state, const std::vector<TreeRow>& rows);
void select_tree_row(AppState& state, const TreeRow& row);
// Down +1, up -1, wrapping.
void move_tree_selection(AppState& state, int direction);

struct VisibleSchema {
    std::size_t index = 0;                // into `schemas`
    std::vector<std::size_t> tables;      // indexes of the tables that pass the filter
};
[[nodiscard]] bool is_hidden_schema(const AppState& state, const std::string& schema);
[[nodiscard]] std::vector<VisibleSchema> visible_schemas(const AppState& state);

// (schema, 0) for each visible schema, then (schema, table + 1) for each table it shows
// while it is expanded: the rows of the tables panel in order.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> visible_table_rows(const AppState& state);
// Whether the selected schema or table is one of those rows.
[[nodiscard]] bool selection_visible(const AppState& state);

}  // namespace ql::tui
