// Export, import and emptying of tables: one table at a time (the current result, one
// CSV file, the selected table) and many at once from a checklist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/export_import.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

void open_export_modal(AppState& state);
void open_import_modal(AppState& state);
void open_truncate_confirm(AppState& state);
void open_batch_export(AppState& state);
void open_batch_import(AppState& state);
void open_batch_truncate(AppState& state);

// Enter in the many-tables emptying: counts the ticked tables' rows for its question.
void ask_batch_truncate(AppState& state);
[[nodiscard]] bool is_transfer_modal(TuiModal modal);

// Runs the confirmed action, drawing progress frames through `redraw`.
void run_pending_transfer(AppState& state, const Redraw& redraw);

void export_result(AppState& state);
void run_import(AppState& state, const Redraw& redraw);
void run_truncate(AppState& state);
void run_batch_export(AppState& state, const Redraw& redraw);
void run_batch_import(AppState& state, const Redraw& redraw);
void run_batch_truncate(AppState& state, const Redraw& redraw);

// The file name the export dialog proposes for a result read by `source`: the table's
// own name made safe as a file name, or "export", with ".csv".
[[nodiscard]] std::string default_export_file_name(std::string_view source);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> ticked_tables(std::span<const TableChoice> tables);

// The statements of a CSV import into `table`: a row whose file gives every primary-key
// column updates the one row with that key, and is inserted when there is none; without
// a usable key every row is inserted.
[[nodiscard]] std::vector<engine::services::ImportItem> keyed_import_items(
    std::string_view table, std::span<const std::string> header, std::span<const std::vector<std::string>> rows,
    std::span<const std::string> primary_key, engine::config::DbType engine);

}  // namespace ql::tui
