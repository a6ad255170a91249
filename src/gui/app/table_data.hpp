// The window's table-data and DDL tabs: opening them, launching their page, COUNT, submit
// and CREATE-text jobs on the connection's current handle (the manual transaction in manual
// mode), and applying what those jobs send back.
#pragma once

#include "engine/services/export_import.hpp"
#include "gui/app/app.hpp"
#include "gui/tabs/data_tab.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::app {

// A tab that opens already filtered: its title, and its WHERE text with the values bound
// to its placeholders.
struct TableFilter {
    std::string title;
    std::string where;
    std::vector<std::optional<std::string>> params;
};

// A new tab showing `table` ("schema.name" or the name) page by page; none when the
// connection is not open or speaks no SQL (the status says so).
std::optional<TabId> open_table_tab(App& app, const std::string& connection, const std::string& table,
                                    std::optional<TableFilter> filter = std::nullopt);
// A new tab with the table's CREATE text, always read on the shared connection.
std::optional<TabId> open_ddl_tab(App& app, const std::string& connection, const std::string& table);

// Loads the tab's current page, and counts its rows again when asked.
void reload_table(App& app, TabId tab, bool with_count);
// A change of page, filter or sort; held back while the grid has unsent edits, and the
// pending-changes question asked.
void request_table_change(App& app, TabId tab, tabs::TableChange change);
// The answer to that question: 0 submits, then makes the change once the submit succeeded;
// 1 drops the edits and makes it; 2 forgets it. False when the tab is no table-data tab.
bool settle_table_pending_change(App& app, TabId tab, std::uint8_t choice);
// Sends the grid's edits; false when nothing was sent.
bool submit_table(App& app, TabId tab);
void refresh_ddl(App& app, TabId tab);

// The name the save dialog proposes for a result of `table`: its unqualified part made
// file-safe, or "export", with ".csv".
[[nodiscard]] std::string proposed_export_name(std::string_view table);
// SQL INSERT when the file's extension is "sql" in any case, CSV for anything else.
[[nodiscard]] engine::services::ExportFormat export_format_of(const std::filesystem::path& path);
// The tab's loaded page, copied now, waits for the window to ask where to write it;
// nothing happens before the first page arrives.
void request_page_export(App& app, TabId tab);
// Starts writing `result` to `path`, which the user chose, in the format its name says.
// Returns the export's job id.
JobId export_result_to_file(App& app, const std::string& connection, engine::records::QueryResult result,
                            const std::string& table, const std::filesystem::path& path);

// The connection's transaction mode: 0 automatic, 1 manual, 2 Commit, 3 Rollback.
void set_transaction_mode(App& app, const std::string& connection, int request);
// Back to automatic mode at once, giving the open transaction up.
void leave_manual_mode(App& app, const std::string& connection);
// Reloads (with count) the connection's table-data tabs without unsent edits, only those
// of `table` when given.
void refresh_tabs_of_connection(App& app, const std::string& connection, const std::optional<std::string>& table);
void apply_transaction_ended(App& app, worker::TransactionEnded& event);

// The page, COUNT, submit or CREATE-text event of a data or DDL tab whose slot matched.
void apply_data_tab_event(App& app, TabId tab, worker::WorkerEvent& event);
// Forgets the tab's state when it closes.
void forget_data_tab(App& app, TabId tab);

}  // namespace ql::gui::app
