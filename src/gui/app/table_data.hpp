// The window's table-data and DDL tabs: opening them, launching their page, COUNT, submit
// and CREATE-text jobs on the connection's current handle (the manual transaction in manual
// mode), and applying what those jobs send back.
#pragma once

#include "gui/app/app.hpp"
#include "gui/tabs/data_tab.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>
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
// A change of page, filter or sort; held back while the grid has unsent edits.
void request_table_change(App& app, TabId tab, tabs::TableChange change);
// Sends the grid's edits; false when nothing was sent.
bool submit_table(App& app, TabId tab);
void refresh_ddl(App& app, TabId tab);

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
// Draws the tab when it is a table-data or DDL tab and applies what the user asked;
// false for any other tab.
bool show_data_tab(widgets::Ui& ui, App& app, const Tab& tab);

// Forgets the tab's state when it closes.
void forget_data_tab(App& app, TabId tab);

}  // namespace ql::gui::app
