// The state of a table-data tab (one table, page by page, with a WHERE filter, an ORDER BY,
// a row count and the grid's unsent edits) and of a DDL tab: what each user request and
// each job result does to it, and the texts its toolbar and pager show. No drawing here.
#pragma once

#include "engine/config/config.hpp"
#include "engine/records/result.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"
#include "engine/console/completion_front.hpp"
#include "gui/grid/state.hpp"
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
    // The completion popups of the two inputs.
    engine::console::CompletionState where_completion;
    engine::console::CompletionState order_completion;
    std::string applied_where;
    // Values bound to the placeholders of `applied_where` (a tab opened on a foreign key);
    // dropped once the user applies another filter text.
    std::vector<std::optional<std::string>> applied_params;
    std::string applied_order;
    std::uint64_t page = 0;
    std::uint64_t page_size = 500;
    std::optional<engine::records::QueryResult> loaded;
    std::vector<std::string> column_names;
    std::optional<SortIndicator> sort;
    // The page's grid: cursor, selection, the cell being edited and the unsent edits.
    grid::GridState grid;
    std::uint64_t generation = 0;  // of the loaded page, for the grid's row order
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
};

// Keeps the text of the cell being edited as the cell's pending value (none when it
// equals the loaded one).
void commit_cell_edit(TableDataState& state);
// The grid holds inserted, edited or deleted rows not sent yet. A cell still open in the
// editor counts once `commit_cell_edit` has kept it.
[[nodiscard]] bool has_unsent_edits(const TableDataState& state);

[[nodiscard]] TableDataState new_table_data_state(std::string table, engine::config::DbType type);

[[nodiscard]] ChangeOutcome apply_table_change(TableDataState& state, const TableChange& change);
// A filter input whose text, blanks around it aside, is not what the page was read with.
[[nodiscard]] bool filter_input_unapplied(std::string_view input, std::string_view applied);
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
void apply_table_page(TableDataState& state, std::expected<engine::records::QueryResult, std::string> result);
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

// The grid's edits as the submit job takes them; the reason when they cannot all be sent
// (no page loaded, an edit outside the page's cells), so that none is dropped unseen.
[[nodiscard]] std::expected<engine::records::RowChanges, std::string> build_row_changes(
    const TableDataState& state);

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
