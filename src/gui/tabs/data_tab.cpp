/*
 * Turns user requests and job results into changes of a tab's state, without running SQL or
 * drawing. A request goes through apply_table_change_or_confirm, which updates page, filter or
 * order and answers Reload, or parks the request while the grid has unsent edits. Queries are then
 * built from the applied texts, not from what is being typed. Results come back through
 * apply_table_page, apply_row_count and apply_submit_done, which also renew the summary line.
 * Sorts are recognised by comparing text: quoted column name plus direction.
 */
#include "gui/tabs/data_tab.hpp"

#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/worker/table_data_jobs.hpp"

#include <fmt/format.h>

namespace ql::gui::tabs {

namespace {

// The result is a view into the argument, so the caller's string must outlive it.
[[nodiscard]] std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Folds A to Z alone and compares other bytes exactly: "`Name` asc" equals "`Name` ASC", while É
// and é differ.
[[nodiscard]] bool equal_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] std::string quoted(const TableDataState& state, std::string_view name) {
    return engine::sql::quote_identifier(name, state.db_type);
}

}  // namespace

TableDataState new_table_data_state(std::string table, engine::config::DbType type) {
    TableDataState state;
    state.table = std::move(table);
    state.db_type = type;
    return state;
}

bool filter_input_unapplied(std::string_view input, std::string_view applied) {
    return trim(input) != trim(applied);
}

ChangeOutcome apply_table_change(TableDataState& state, const TableChange& change) {
    return std::visit(
        [&](const auto& c) -> ChangeOutcome {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, change::SetPage>) {
                // 0-based and taken as given, with no check against page_count. The WHERE is
                // unchanged, so the known count is kept.
                state.page = c.page;
                return Reload{false};
            } else if constexpr (std::is_same_v<T, change::Refresh>) {
                return Reload{true};
            } else if constexpr (std::is_same_v<T, change::ApplyFilter>) {
                std::string where(trim(state.where_input));
                // The bound values belong to the placeholders of the old text: applying the same
                // text again keeps them, a different one drops them. The test has to come before
                // `where` is moved from.
                if (where != state.applied_where) {
                    state.applied_params.clear();
                }
                state.applied_where = std::move(where);
                state.applied_order = std::string(trim(state.order_input));
                state.page = 0;
                return Reload{true};
            } else {
                // SortBy is the alternative left. The order goes into the input too, so a later
                // ApplyFilter keeps the sort. Reordering moves rows between pages, hence page 0,
                // but does not change their number.
                state.order_input = c.order_by;
                state.applied_order = c.order_by;
                state.page = 0;
                return Reload{false};
            }
        },
        change);
}

void commit_cell_edit(TableDataState& state) {
    if (state.loaded) {
        grid::commit_cell_edit(state.grid, *state.loaded);
    } else {
        // With no page there is no loaded value to compare the text with, so the edit is dropped.
        grid::cancel_cell_edit(state.grid);
    }
}

bool has_unsent_edits(const TableDataState& state) { return state.grid.pending.any(); }

// The open cell is committed first, as has_unsent_edits would miss text still in the editor and
// the reload would lose it.
ChangeOutcome apply_table_change_or_confirm(TableDataState& state, TableChange change) {
    commit_cell_edit(state);
    if (!has_unsent_edits(state)) {
        return apply_table_change(state, change);
    }
    state.pending_change = std::move(change);
    return AskDiscardChanges{};
}

// Page and count both start from this request, so they share one WHERE. The values in
// applied_params are not in it: placeholders stay in the text.
engine::sql::TablePageRequest page_request(const TableDataState& state) {
    return {engine::ops::quote_table_reference(state.table, state.db_type), state.applied_where, state.applied_order,
            state.page, state.page_size};
}

std::string page_sql(const TableDataState& state) {
    return engine::sql::page_query(page_request(state), state.db_type);
}

std::string count_sql(const TableDataState& state) {
    return worker::count_query(page_request(state));
}

std::optional<std::uint64_t> page_count(const TableDataState& state) {
    if (!state.row_count) {
        return std::nullopt;
    }
    // The floor of 1 prevents a division by zero. 1001 rows at 500 per page give 2, plus 1 for the
    // remainder, so 3; 0 rows still give one page.
    const std::uint64_t size = std::max<std::uint64_t>(state.page_size, 1);
    const std::uint64_t pages = *state.row_count / size + (*state.row_count % size != 0 ? 1 : 0);
    return std::max<std::uint64_t>(pages, 1);
}

bool has_next_page(const TableDataState& state) {
    if (const auto pages = page_count(state)) {
        return state.page + 1 < *pages;
    }
    // Without a count, a full page hints at more: 500 rows of 500 allow a next page, which may
    // turn out empty, and 499 do not.
    return state.loaded && state.loaded->rows.size() >= state.page_size;
}

std::string page_label(const TableDataState& state) {
    const auto pages = page_count(state);
    return fmt::format("page {} / {}", state.page + 1, pages ? std::to_string(*pages) : std::string("?"));
}

std::optional<std::string> page_summary(const TableDataState& state) {
    if (!state.loaded) {
        return std::nullopt;
    }
    const auto pages = page_count(state);
    const std::size_t rows = state.loaded->rows.size();
    return fmt::format("page {}/{} · {} {} · {} ms", state.page + 1, pages ? std::to_string(*pages) : std::string("?"),
                       rows, rows == 1 ? "ligne" : "lignes", static_cast<std::uint64_t>(state.loaded->execution_time_ms));
}

// Goes by the applied order, not the typed one. An order that is not exactly this column's ASC or
// DESC, such as a list of columns, starts again at ASC. An empty SortBy means no order.
std::optional<TableChange> sort_by_header(const TableDataState& state, std::size_t column) {
    if (column >= state.column_names.size()) {
        return std::nullopt;
    }
    const std::string q = quoted(state, state.column_names[column]);
    const std::string_view applied = trim(state.applied_order);
    if (equal_ascii_ci(applied, q + " ASC")) {
        return change::SortBy{q + " DESC"};
    }
    if (equal_ascii_ci(applied, q + " DESC")) {
        return change::SortBy{""};
    }
    return change::SortBy{q + " ASC"};
}

// The term must be the whole applied order, so a sort on two columns shows no indicator.
std::optional<SortIndicator> sort_indicator(const TableDataState& state) {
    const std::string_view applied = trim(state.applied_order);
    for (std::size_t i = 0; i < state.column_names.size(); ++i) {
        const std::string q = quoted(state, state.column_names[i]);
        if (equal_ascii_ci(applied, q + " ASC")) {
            return SortIndicator{i, SortDirection::Ascending};
        }
        if (equal_ascii_ci(applied, q + " DESC")) {
            return SortIndicator{i, SortDirection::Descending};
        }
    }
    return std::nullopt;
}

void apply_table_page(TableDataState& state,
                      std::expected<engine::records::QueryResult, std::string> result) {
    state.loading = false;
    if (!result) {
        state.error = std::move(result.error());
    } else {
        // The names are copied before the result is moved into `loaded`, and before
        // sort_indicator, which reads them.
        state.column_names.clear();
        for (const auto& column : result->columns) {
            state.column_names.push_back(column.name);
        }
        state.sort = sort_indicator(state);
        state.loaded = std::move(*result);
        state.generation = grid::next_result_generation();
        grid::reset_grid_state(state.grid);
        state.error.reset();
    }
    if (auto line = page_summary(state)) {
        state.summary = std::move(line);
    }
}

void apply_row_count(TableDataState& state, const std::expected<std::uint64_t, std::string>& result) {
    if (result) {
        state.row_count = *result;
        state.count_error.reset();
    } else {
        // Clearing the old number makes the pager show "?" and fall back on the full-page test.
        state.row_count.reset();
        state.count_error = result.error();
    }
    if (auto line = page_summary(state)) {
        state.summary = std::move(line);
    }
}

SubmitReport apply_submit_done(TableDataState& state, const std::expected<std::uint64_t, std::string>& result,
                               bool manual_mode) {
    SubmitReport report;
    if (result) {
        grid::discard_pending_changes(state.grid);
        state.error.reset();
        // exchange empties the slot as it takes the change, so it is applied once. The outcome is
        // ignored because the code below picks between closing the tab and a full reload.
        if (auto waiting = std::exchange(state.change_after_submit, std::nullopt)) {
            (void)apply_table_change(state, *waiting);
        }
        report.status =
            fmt::format("{} modification(s) appliquée(s){}", *result, manual_mode ? " (en attente de Commit)" : "");
        if (state.close_after_submit) {
            state.close_after_submit = false;
            report.close_tab = true;
        } else {
            report.follow_up = Reload{true};
        }
    } else {
        // A failure cancels what waited on the submit, while the grid keeps its edits for another
        // try.
        state.change_after_submit.reset();
        state.close_after_submit = false;
        state.error = fmt::format("Submit annulé (transaction annulée) : {}", result.error());
        report.status = fmt::format("Submit annulé ({}) : {}",
                                    manual_mode ? "le reste de la transaction est conservé" : "transaction annulée",
                                    result.error());
        report.error = true;
    }
    if (auto line = page_summary(state)) {
        state.summary = std::move(line);
    }
    return report;
}

std::expected<engine::records::RowChanges, std::string> build_row_changes(const TableDataState& state) {
    if (!state.loaded) {
        return std::unexpected(std::string("aucune page chargée"));
    }
    return grid::build_row_changes(state.grid.pending, *state.loaded);
}

// The previous alternative is replaced whole: a failed refresh leaves the message in place of the
// earlier text.
void apply_ddl_text(DdlTabState& state, std::expected<std::string, std::string> result) {
    if (result) {
        state.state = DdlLoaded{std::move(*result)};
    } else {
        state.state = DdlFailed{std::move(result.error())};
    }
}

}  // namespace ql::gui::tabs
