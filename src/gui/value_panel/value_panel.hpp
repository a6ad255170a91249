// The value panel: the grid cell under the cursor of the active tab, shown whole (JSON
// indented) and edited into the grid's pending changes; and, while one is open, the
// foreign-key preview of referenced rows in its place.
#pragma once

#include "engine/db/structure.hpp"
#include "gui/fk/navigation.hpp"
#include "gui/fk/targets.hpp"
#include "gui/grid/state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace ql::gui::value_panel {

using fk::ValueCellKey;

// What a loaded text was taken from: any change to the grid's cells, its discards and
// resets, or a new result changes one of these numbers.
struct LoadedIdentity {
    std::uint64_t edit_counter = 0;
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
    bool operator==(const LoadedIdentity&) const = default;
};

// An edit that could not be applied when its cell was left; it comes back when the user
// returns to the same, unchanged cell.
struct KeptDraft {
    ValueCellKey cell;
    LoadedIdentity loaded;
    std::string edit;
};

struct ValuePanelState {
    std::optional<LoadedIdentity> loaded;
    std::optional<ValueCellKey> cell;
    std::string edit;
    std::string baseline;
    std::optional<std::string> error;
    bool indented = false;
    bool is_null = false;
    std::optional<fk::FkPreview> fk_preview;
    std::optional<KeptDraft> kept;

    [[nodiscard]] bool dirty() const { return edit != baseline; }
};

// One grid cell the panel can read and, when editable, write.
struct ValueTarget {
    ValueCellKey key;
    // None for a read-only row list: it holds no edits and is never editable.
    grid::GridState* grid = nullptr;
    const grid::QueryResult* result = nullptr;
    std::uint64_t generation = 0;
    const engine::records::Column* column = nullptr;
    bool editable = false;
};

// What the panel needs of the application this frame.
struct PanelContext {
    std::optional<ValueCellKey> current;
    std::function<std::optional<ValueTarget>(const ValueCellKey&)> find_target;
    // The foreign-key target of the current cell (table-data tabs), when it has one.
    std::optional<fk::FkTarget> fk_target;
    // The row's whole document (MongoDB results).
    std::optional<std::string> document;
    // The loaded structure of the preview's current table, when the cache holds one.
    const engine::db::TableStructure* preview_structure = nullptr;
};

struct FollowRequest {
    ValueCellKey cell;
    bool open_in_tab = false;
};

struct PanelOutput {
    std::optional<FollowRequest> follow;
    std::optional<fk::PreviewCommand> preview_command;  // the ones the caller carries out
    std::optional<std::string> status_error;
};

// The foreign-key target offered for a table-data cell: its column's key among the table's
// foreign keys, for a result row that is not deleted, has no pending edit in that cell and
// whose loaded text is not NULL; none otherwise.
[[nodiscard]] std::optional<fk::FkTarget> value_fk_target(std::span<const fk::ForeignKey> keys,
                                                          const grid::GridState& grid,
                                                          const grid::QueryResult& result, const ValueCellKey& key);

// Compact (`indent` false) or indented JSON of an object or array, keeping key order,
// numbers and escapes as typed; none for anything else or invalid JSON.
[[nodiscard]] std::optional<std::string> reformat_json(std::string_view text, bool indent);
// The value to store for the current edit: as typed, or the compact JSON of an indented
// value ("JSON invalide" when it no longer parses).
[[nodiscard]] std::expected<std::string, std::string> value_to_write(const ValuePanelState& state);

// Step 2 of a frame: leaving the loaded cell writes a dirty edit into its grid, or says
// why not (the error text for the status line).
[[nodiscard]] std::optional<std::string> leave_cell(ValuePanelState& state, const PanelContext& context);
// Loads the target's text unless the same cell and identity are loaded already.
void load_cell(ValuePanelState& state, const ValueTarget& target);

}  // namespace ql::gui::value_panel
