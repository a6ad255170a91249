// The state of a table-data tab (one table, page by page, with a WHERE filter, an ORDER BY,
// a row count and the grid's unsent edits) and of a DDL tab: what each user request and
// each job result does to it, and the texts its toolbar and pager show. No drawing here.
#pragma once

#include "engine/config/config.hpp"
#include "engine/db/result.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"
#include "gui/worker/events.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

// What the user asks of the tab's page.
namespace change {
struct SetPage {
    std::uint64_t page = 0;
    bool operator==(const SetPage&) const = default;
};
struct Refresh {
    bool operator==(const Refresh&) const = default;
};
struct ApplyFilter {
    bool operator==(const ApplyFilter&) const = default;
};
struct SortBy {
    std::string order_by;
    bool operator==(const SortBy&) const = default;
};
}  // namespace change
using TableChange = std::variant<change::SetPage, change::Refresh, change::ApplyFilter, change::SortBy>;

// Load the current page, and count the rows again when asked.
struct Reload {
    bool with_count = false;
    bool operator==(const Reload&) const = default;
};
// The change waits: the grid holds unsent edits the user must settle first.
struct AskDiscardChanges {
    bool operator==(const AskDiscardChanges&) const = default;
};
using ChangeOutcome = std::variant<Reload, AskDiscardChanges>;

// The grid's unsent edits over the loaded page, by row of the page. Kept apart from the
// grid widget so a submit can be built from it without a display.
struct PendingEdits {
    std::map<std::size_t, std::map<std::size_t, std::string>> cells;  // row -> column -> new text
    std::set<std::size_t> deleted_rows;
    std::vector<std::vector<std::optional<std::string>>> inserted_rows;

    [[nodiscard]] bool empty() const { return cells.empty() && deleted_rows.empty() && inserted_rows.empty(); }
    void clear() { *this = {}; }
};

enum class SortDirection : std::uint8_t { Ascending, Descending };
struct SortIndicator {
    std::size_t column = 0;
    SortDirection direction = SortDirection::Ascending;
    bool operator==(const SortIndicator&) const = default;
};

struct TableDataState {
    std::string table;  // the table as the caches and jobs know it ("schema.name" or the name)
    engine::config::DbType db_type = engine::config::DbType::Postgres;
    std::string where_input;
    std::string order_input;
    std::string applied_where;
    std::string applied_order;
    std::uint64_t page = 0;
    std::uint64_t page_size = 500;
    std::optional<engine::db::QueryResult> loaded;
    std::vector<std::string> column_names;
    std::optional<SortIndicator> sort;
    PendingEdits edits;
    std::optional<std::uint64_t> row_count;
    std::optional<std::string> count_error;
    std::optional<std::string> error;  // the last failed page or submit
    std::optional<TableChange> pending_change;
    std::optional<TableChange> change_after_submit;
    bool loading = false;
    bool needs_load = true;
    bool close_after_submit = false;
    std::optional<std::string> summary;
    worker::JobSlots slots;
    // The cell being edited in the grid (row, column) and its text; the grid's cursor row.
    std::optional<std::pair<std::size_t, std::size_t>> editing;
    std::string edit_text;
    std::optional<std::size_t> cursor_row;
    std::optional<std::pair<std::pair<std::size_t, std::size_t>, double>> last_click;  // cell, time
};

// Keeps the edited text as the cell's pending value (none when it equals the loaded one).
void commit_cell_edit(TableDataState& state);

[[nodiscard]] TableDataState new_table_data_state(std::string table, engine::config::DbType type);

[[nodiscard]] ChangeOutcome apply_table_change(TableDataState& state, const TableChange& change);
// Holds the change back (as `pending_change`) while the grid has unsent edits.
[[nodiscard]] ChangeOutcome apply_table_change_or_confirm(TableDataState& state, TableChange change);

// The page's SELECT and the COUNT of the same rows, for the tab's applied texts.
[[nodiscard]] engine::sql::TablePageRequest page_request(const TableDataState& state);
[[nodiscard]] std::string page_sql(const TableDataState& state);
[[nodiscard]] std::string count_sql(const TableDataState& state);

// Pager: pages when the count is known (at least 1), whether a next page exists, and
// the "page {} / {}" label.
[[nodiscard]] std::optional<std::uint64_t> page_count(const TableDataState& state);
[[nodiscard]] bool has_next_page(const TableDataState& state);
[[nodiscard]] std::string page_label(const TableDataState& state);
// "page {}/{} · {} {} · {} ms", once a page is loaded.
[[nodiscard]] std::optional<std::string> page_summary(const TableDataState& state);

// The sort a header click on `column` asks for: ASC, then DESC, then none.
[[nodiscard]] std::optional<TableChange> sort_by_header(const TableDataState& state, std::size_t column);
[[nodiscard]] std::optional<SortIndicator> sort_indicator(const TableDataState& state);

// A page or a count that came back: a failed page keeps the previous one on screen.
void apply_table_page(TableDataState& state, std::expected<engine::db::QueryResult, std::string> result);
void apply_row_count(TableDataState& state, const std::expected<std::uint64_t, std::string>& result);
// The follow-up of a submit: the status text and whether it is an error.
struct SubmitReport {
    std::string status;
    bool error = false;
    std::optional<ChangeOutcome> follow_up;  // the change that waited, then the reload
    bool close_tab = false;
};
[[nodiscard]] SubmitReport apply_submit_done(TableDataState& state, const std::expected<std::uint64_t, std::string>& result,
                                             bool manual_mode);

// The grid's edits as the submit job takes them; nothing when no page is loaded.
[[nodiscard]] std::optional<engine::ops::RowChanges> build_row_changes(const TableDataState& state);

// A DDL tab: its text, its failure, or still loading.
struct DdlLoading {};
struct DdlLoaded {
    std::string text;
};
struct DdlFailed {
    std::string message;
};
using DdlState = std::variant<DdlLoading, DdlLoaded, DdlFailed>;
struct DdlTabState {
    std::string table;
    DdlState state = DdlLoading{};
    worker::JobSlots slots;
};
void apply_ddl_text(DdlTabState& state, std::expected<std::string, std::string> result);

}  // namespace ql::gui::tabs
