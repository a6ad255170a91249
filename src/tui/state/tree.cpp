/*
 * Turns the folder tree of connections, and the schemas of the active connection, into the flat
 * row lists that selections move over. Rows are built from AppState on each call, so they reflect
 * its current folds and filters, and their indexes hold only until it changes. For connections, a
 * set selected_folder takes precedence over selected_connection. For tables, visible_schemas
 * applies hiding and the filter, and visible_table_rows then applies expansion.
 */
#include "tui/state/tree.hpp"

#include "engine/services/text_fold.hpp"

#include <algorithm>

#include "engine/config/folders.hpp"

namespace ql::tui {

namespace cfg = ql::engine::config;

namespace {

// Counts the whole subtree whether folded or not: a folder with 2 connections and a child holding
// 3 gives 5.
std::size_t count_connections(const cfg::FolderNode& node) {
    std::size_t n = node.connections.size();
    for (const auto& child : node.children) {
        n += count_connections(child);
    }
    return n;
}

// The node passed in gets no row of its own, so the root stays unseen. Subfolders come before the
// node's own connections, both at the same depth.
void emit_rows(const AppState& state, const cfg::FolderNode& node, std::size_t depth, std::vector<TreeRow>& out) {
    for (const auto& child : node.children) {
        const bool collapsed = state.collapsed_folders.contains(child.path);
        out.emplace_back(FolderRow{child.path, child.name, depth, count_connections(child), collapsed});
        if (!collapsed) {
            emit_rows(state, child, depth + 1, out);
        }
    }
    for (const std::size_t index : node.connections) {
        out.emplace_back(ConnectionRow{index, depth});
    }
}

}  // namespace

std::vector<TreeRow> connection_tree_rows(const AppState& state) {
    std::vector<TreeRow> rows;
    emit_rows(state, cfg::build_folder_tree(state.config), 0, rows);
    return rows;
}

std::size_t find_tree_row(const AppState& state, const std::vector<TreeRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (state.selected_folder) {
            if (const auto* f = std::get_if<FolderRow>(&rows[i]); f != nullptr && f->path == *state.selected_folder) {
                return i;
            }
        } else if (const auto* c = std::get_if<ConnectionRow>(&rows[i]);
                   c != nullptr && c->index == state.selected_connection) {
            return i;
        }
    }
    // A selection inside a collapsed folder has no row and falls back to the first. The same 0
    // comes back for an empty list, so callers check for that before indexing.
    return 0;
}

void select_tree_row(AppState& state, const TreeRow& row) {
    if (const auto* f = std::get_if<FolderRow>(&row)) {
        state.selected_folder = f->path;
    } else {
        // Must be cleared, or find_tree_row would go on looking for the folder and ignore the
        // connection.
        state.selected_folder.reset();
        state.selected_connection = std::get<ConnectionRow>(row).index;
    }
}

void move_tree_selection(AppState& state, int direction) {
    const auto rows = connection_tree_rows(state);
    if (rows.empty()) {
        return;
    }
    const std::size_t n = rows.size();
    const std::size_t c = find_tree_row(state, rows);
    // With 5 rows, down from 4 gives 5 % 5 = 0, and up from 0 gives 5 - 1 = 4. Replacing 0 by n
    // first keeps the unsigned value from wrapping below zero.
    const std::size_t next = direction > 0 ? (c + 1) % n : (c == 0 ? n : c) - 1;
    select_tree_row(state, rows[next]);
}

bool is_hidden_schema(const AppState& state, const std::string& schema) {
    const auto* conn = state.active_connection ? &*state.active_connection : nullptr;
    return conn != nullptr && std::find(conn->hidden_schemas.begin(), conn->hidden_schemas.end(), schema) !=
                                  conn->hidden_schemas.end();
}

std::vector<VisibleSchema> visible_schemas(const AppState& state) {
    std::vector<VisibleSchema> out;
    const std::string filter = engine::services::lower_case(state.table_filter);
    for (std::size_t s = 0; s < state.schemas.size(); ++s) {
        const auto& schema = state.schemas[s];
        if (!state.show_hidden && is_hidden_schema(state, schema.name)) {
            continue;
        }
        VisibleSchema v{s, {}};
        for (std::size_t t = 0; t < schema.tables.size(); ++t) {
            if (filter.empty() || engine::services::lower_case(schema.tables[t]).find(filter) != std::string::npos) {
                v.tables.push_back(t);
            }
        }
        // A schema whose own name matches stays, with no tables.
        if (filter.empty() || !v.tables.empty() ||
            engine::services::lower_case(schema.name).find(filter) != std::string::npos) {
            out.push_back(std::move(v));
        }
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> visible_table_rows(const AppState& state) {
    std::vector<std::pair<std::size_t, std::size_t>> rows;
    for (const auto& vs : visible_schemas(state)) {
        rows.emplace_back(vs.index, 0);
        if (state.schemas[vs.index].expanded) {
            for (const std::size_t t : vs.tables) {
                // Shifted by one because 0 stands for the schema's own row: table 0 becomes 1.
                rows.emplace_back(vs.index, t + 1);
            }
        }
    }
    return rows;
}

bool selection_visible(const AppState& state) {
    const auto rows = visible_table_rows(state);
    return std::find(rows.begin(), rows.end(), state.selected_table) != rows.end();
}

}  // namespace ql::tui
