// The central area of the window: the tab strip, the banner of a closed connection and the
// body of the active tab, with the requests of the body applied after drawing.
#pragma once

#include "gui/app/app.hpp"
#include "gui/grid/mod.hpp"
#include "gui/tabs/console_outcomes.hpp"
#include "gui/tabs/views/data_tab_view.hpp"
#include "gui/widgets/ui.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

// What a console tab asks for in one frame (at most one).
namespace console_action {
struct Run {
    RunRequest request;
};
struct Cancel {};
struct SwitchConnection {
    std::string connection;
};
struct OpenHistory {
    std::string filter;
};
// A copy of a block's result to write to a file.
struct Export {
    engine::records::QueryResult result;
    std::string connection;
    std::string table;
};
struct Transaction {
    int code = 0;
};
// The edits of an SQL result block, written to the one table its statement reads.
struct SubmitSql {
    std::string table;
    std::vector<engine::records::Column> columns;
    engine::records::RowChanges changes;
    std::size_t block = 0;
};
// The edits of a MongoDB or Redis result block, written to its edit target.
struct SubmitNosql {
    engine::records::RowChanges changes;
    std::size_t block = 0;
};
// The keys tab of a Redis database, on the key a block shows.
struct OpenKeysTab {
    std::string connection;
    std::uint8_t db = 0;
    std::optional<std::string> key;
};
}  // namespace console_action
using ConsoleAction = std::variant<console_action::Run, console_action::Cancel, console_action::SwitchConnection,
                                   console_action::OpenHistory, console_action::Export, console_action::Transaction,
                                   console_action::SubmitSql, console_action::SubmitNosql,
                                   console_action::OpenKeysTab>;

void show_central_panel(widgets::Ui& ui, app::App& app);

// What "Ouvrir dans l'onglet Clés" above a block showing one Redis value asks for: the
// database the statement ran in (else the console's), the key when it is UTF-8 text.
[[nodiscard]] std::optional<console_action::OpenKeysTab> block_keys_tab_request(const ResultBlock& block,
                                                                               const std::optional<std::string>& scope);
// The grid's export of a block: a copy of its result, named after the table its
// statement reads first, else "table".
[[nodiscard]] console_action::Export block_export_request(const ResultBlock& block);

// The transaction toggle's view of a connection, from its published status only.
[[nodiscard]] TxView tx_view_of(const app::ConnectionTxView& view);
// The databases a MongoDB or Redis console may switch to, from the connection's schema
// list: Redis "db3" is offered as "3", the number SELECT takes.
[[nodiscard]] std::vector<std::string> console_scope_choices(engine::config::DbType engine,
                                                             const std::vector<engine::ops::TableGroup>& schemas);

// Draws the active console tab; returns its request of this frame.
std::optional<ConsoleAction> show_console_tab(widgets::Ui& ui, app::App& app, Tab& tab);
// Carries out a console request after the drawing.
void apply_console_action(app::App& app, TabId tab, ConsoleAction action);

// Draws one result block in the result grid (selection, copy, quick filter, sort, cell
// menu); what the grid asks of its owner comes back.
grid::GridAction show_result_grid(widgets::Ui& ui, widgets::WidgetId id, ResultBlock& block, bool editable);
// What the grid's Submit of block `index` asks for: the SQL form when the block has no edit
// target (nothing when its statement reads no single editable table), else the NoSQL form.
[[nodiscard]] std::optional<ConsoleAction> console_submit_action(const ResultBlock& block, std::size_t index);
// A plain read-only grid over a row list; the row clicked in this frame. With `elide` a
// text longer than its column ends with "…" and shows whole on hover.
std::optional<std::size_t> show_result_rows(widgets::Ui& ui, widgets::WidgetId id,
                                            const engine::records::QueryResult& result,
                                            ResultGridState& state, bool elide = false);

// The saved connection's colour, opaque, or grey when it has none.
[[nodiscard]] ImU32 connection_colour_by_name(const app::AppConfig& config, std::string_view name);

// The first non-blank line of the trimmed text, "{} …" when more lines follow.
[[nodiscard]] std::string first_line_ellipsis(std::string_view text);

// The editor height kept between the minimum and what leaves room for the results.
[[nodiscard]] float clamp_editor_height(float wanted, float available);

}  // namespace ql::gui::tabs
