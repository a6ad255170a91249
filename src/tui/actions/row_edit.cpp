/*
 * Opens the edit, add and delete dialogs for a row of a SQL result and carries out the confirmed
 * change. An opening function records the table, the cells and the connection's serial in the
 * state; the matching save function checks them again, because the result or connection may have
 * changed while the dialog was open. It then builds one statement and sends it through
 * apply_changes, or in debug mode only shows the SQL. Edits and deletions are repeated on the
 * result in memory, while an inserted row appears only after a refresh. Each save function closes
 * the dialog whatever the outcome.
 */
#include "tui/actions/row_edit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/db/changes.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"
#include "engine/sql/classify.hpp"
#include "tui/actions/connect.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/result_rows.hpp"

namespace ql::tui {

namespace cfg = engine::config;

namespace {

// Shared by editing and deletion, which both have to find one exact row again. Adding a row has no
// such need and uses a looser test.
constexpr std::string_view kReadOnly = "Read-only result: rows must come from one table with its whole primary key";

// Copies the cells into strings of their own, so a snapshot kept in the state stays valid when the
// result's rows are replaced. The row index must be in range.
std::vector<std::string> row_cells(const engine::records::QueryResult& result, std::size_t row) {
    std::vector<std::string> cells;
    for (const auto cell : result.rows[row]) {
        cells.emplace_back(cell);
    }
    return cells;
}

// The result with row `row` replaced by `cells`, or removed when there are none.
void rewrite_row(engine::records::QueryResult& result, std::size_t row,
                 const std::vector<std::string>* cells) {
    // Builds a new row store and moves it in, so views into the old rows must not be used
    // afterwards. With rows {A, B, C} and row 1, cells X give {A, X, C} and a null pointer gives
    // {A, C}.
    engine::records::RowStore rows;
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        if (r != row) {
            rows.append_row(result.rows[r]);
        } else if (cells != nullptr) {
            rows.append_row(*cells);
        }
    }
    result.rows = std::move(rows);
}

// Applies a row change off the loop: the screen keeps coming, Esc stops a statement that
// waits (on a row another session holds, say), and keys typed meanwhile act on nothing.
std::expected<std::uint64_t, engine::db::DbError> apply_changes(AppState& state,
                                                                 std::vector<engine::db::ChangeStatement> statements,
                                                                 std::vector<std::optional<std::uint64_t>> expected) {
    // The connection is captured by copy, while the statements and expected counts are references
    // to this call's parameters; they stay alive because engine_work hands back the result before
    // this function returns. The expected list has one entry for each statement: 1 for an update
    // or deletion, none for an insert.
    return engine_work(state, [&, connection = *state.connection](std::stop_token stop) {
        return engine::db::apply_row_changes(connection, statements, expected, std::move(stop));
    });
}

}  // namespace

// Needs the SQL text as well as the result, since the table is worked out from the query. An empty
// answer means the result is read-only for editing and deletion.
std::optional<std::string> editable_result_table(const AppState& state) {
    if (!state.result || !state.result_sql) {
        return std::nullopt;
    }
    return engine::ops::editable_source_table(*state.result_sql, *state.result);
}

// The result came through an earlier connection: the status says so and nothing opens.
bool refuse_earlier_result(AppState& state) {
    // True means the caller must stop. Having no result gives false, so callers test for that
    // themselves.
    if (!state.result || result_from_open_connection(state)) {
        return false;
    }
    set_status_message(state, earlier_connection_note(state));
    return true;
}

// A row dialog's change goes only to the connection it was opened on.
bool dialog_connection_changed(const AppState& state) {
    // Compares serials and not connection settings, so reconnecting to the same database counts as
    // a change too: a dialog opened at serial 3 is refused at serial 4. Without a recorded serial
    // nothing is refused here.
    return state.row_connection_serial && *state.row_connection_serial != state.connection_serial;
}

// Keeps two versions of the row: row_values is the text being edited, and row_original holds the
// cells exactly as they were read. save_edited_row needs both to tell what changed.
void open_edit_row(AppState& state) {
    if (!state.result || state.result_selected >= state.result->rows.size() || refuse_earlier_result(state)) {
        return;
    }
    const auto table = editable_result_table(state);
    if (!table) {
        set_status_message(state, kReadOnly);
        return;
    }
    auto cells = row_cells(*state.result, state.result_selected);
    std::vector<std::string> values;
    for (const auto& cell : cells) {
        // A null is shown as the word NULL, which the user can also type. The original cell keeps
        // the mark, so a real null and the text "NULL" can still be told apart on saving.
        values.push_back(cell == base::NULL_MARK ? std::string("NULL") : cell);
    }
    state.row_cursor = values.empty() ? 0 : values.front().size();
    state.row_values = std::move(values);
    state.row_original = std::move(cells);
    state.row_table = table;
    state.row_field = 0;
    // The list may still hold columns from an earlier add dialog, and it has no part in an edit.
    state.auto_columns.clear();
    state.row_connection_serial = state.connection_serial;
    state.modal = TuiModal::EditRow;
}

// Asks only that the query reads a single table; no primary key is required, because an insert
// does not have to find an existing row. The result is still needed for its columns.
void open_add_row(AppState& state) {
    if (!state.result) {
        set_status_message(state, "Execute a query first to add rows");
        return;
    }
    if (refuse_earlier_result(state)) {
        return;
    }
    const auto table = state.result_sql ? engine::sql::single_table_select(*state.result_sql) : std::nullopt;
    if (!table) {
        set_status_message(state, "Cannot add a row: the result does not read a single table");
        return;
    }
    // One empty value for each column. insert_new_row treats an empty value as not given, so
    // fields left alone are not sent as empty text.
    state.row_values = std::vector<std::string>(state.result->columns.size());
    state.auto_columns = engine::ops::auto_managed_columns(state.result->columns);
    state.row_original.reset();
    state.row_table = table;
    state.row_field = 0;
    // Starts on the first column the user has to fill. With columns id and name and id managed by
    // the database, the field is 1; if all columns are managed, it stays 0.
    for (std::size_t i = 0; i < state.row_values->size(); ++i) {
        if (std::find(state.auto_columns.begin(), state.auto_columns.end(), i) == state.auto_columns.end()) {
            state.row_field = i;
            break;
        }
    }
    state.row_cursor = 0;
    state.row_connection_serial = state.connection_serial;
    state.modal = TuiModal::AddRow;
}

void open_delete_row(AppState& state) {
    if (!state.result || refuse_earlier_result(state)) {
        return;
    }
    // Stored before the test, so a refused deletion also clears a table left from an earlier
    // dialog.
    state.row_table = editable_result_table(state);
    if (!state.row_table) {
        set_status_message(state, kReadOnly);
        return;
    }
    if (state.result_selected >= state.result->rows.size()) {
        return;
    }
    // The question names the row by its key, so the user sees which row goes.
    state.delete_row_key.clear();
    const auto row = state.result->rows[state.result_selected];
    // Follows the order of the primary key and not that of the columns, and takes the first column
    // with a matching name. The second bound protects against a row with fewer cells than there
    // are columns.
    for (const auto& key : state.result->primary_key) {
        for (std::size_t c = 0; c < state.result->columns.size() && c < row.size(); ++c) {
            if (state.result->columns[c].name == key) {
                state.delete_row_key.emplace_back(key, std::string(row[c]));
                break;
            }
        }
    }
    // The snapshot lets delete_selected_row confirm that the selected row is still the one named
    // in the question.
    state.row_original = row_cells(*state.result, state.result_selected);
    state.row_connection_serial = state.connection_serial;
    state.modal = TuiModal::DeleteRow;
}

// Works out the new cells, updates the one matching row in the database, then repeats the change
// on screen. The early exits go through done, so each failed check sets a status and closes the
// dialog.
void save_edited_row(AppState& state) {
    const auto done = [&](std::string_view status) {
        set_status_message(state, status);
        close_modal(state);
    };
    if (!state.row_table) {
        return done("Cannot save: table name not found");
    }
    // Both sides are checked: the dialog must belong to the current connection, and so must the
    // result its columns and row come from. Otherwise an edit could reach a table of the same name
    // in another database.
    if (dialog_connection_changed(state) || !result_from_open_connection(state)) {
        return done("Cannot save: the connection changed since the dialog opened");
    }
    if (!state.result) {
        return done("Cannot save: no query result");
    }
    if (!state.row_original) {
        return done("Cannot save: original row not found");
    }
    if (!state.row_values) {
        return done("Cannot save: edited row not found");
    }
    const auto& original = *state.row_original;
    const auto& values = *state.row_values;
    std::vector<std::string> updated;
    for (std::size_t i = 0; i < std::min(values.size(), original.size()); ++i) {
        // Compares with what the dialog showed, so an untouched field gives back its original
        // cell. A text cell "NULL" left alone stays text, a null left alone stays null, and
        // changing "abc" to "NULL" makes it null.
        const std::string shown = original[i] == base::NULL_MARK ? std::string("NULL") : original[i];
        if (values[i] == shown) {
            updated.push_back(original[i]);
        } else {
            updated.push_back(values[i] == "NULL" ? std::string(base::NULL_MARK) : values[i]);
        }
    }
    // The raw cells are compared, so an untouched row ends here with no statement sent, in debug
    // mode as well.
    if (updated == original) {
        return done("No changes to save");
    }
    if (!state.connection) {
        return done("Cannot save: not connected");
    }
    const auto type = state.connection->db_type();
    const auto& columns = state.result->columns;
    if (state.debug) {
        auto sql = engine::sql::build_update(*state.row_table, columns, original, updated, type);
        if (!sql) {
            return done("Debug: No changes to generate query");
        }
        show_generated_query(state, std::move(*sql));
        return done("Debug: UPDATE query copied to editor (not executed)");
    }
    set_status_message(state, "Saving row...");
    // Values travel as bound parameters, so no cell text can change the statement.
    auto bound = engine::sql::build_update_bound(*state.row_table, columns, original, updated, type);
    // The count stays 0 when no statement could be built, which leads to the same message as an
    // update that matched no row.
    std::uint64_t count = 0;
    if (bound) {
        std::vector<engine::db::ChangeStatement> statements;
        statements.push_back(std::move(*bound));
        auto applied = apply_changes(state, std::move(statements), {1});
        if (!applied) {
            return done(fmt::format("Update failed: {}", without_url_passwords(applied.error().text)));
        }
        count = *applied;
    }
    if (count == 0) {
        return done("No rows were updated (row may have been modified)");
    }
    // The screen is changed only after the database has reported success, and without running the
    // query again. The index is tested because it is used to rewrite the row directly.
    // result_rows_changed comes last so that it sees the new rows.
    if (state.result_selected < state.result->rows.size()) {
        rewrite_row(*state.result, state.result_selected, &updated);
        result_rows_changed(state);
    }
    done(fmt::format("Row updated ({} row(s) affected)", count));
}

// Inserts the typed values as one row. There is no original row to compare with, so no particular
// row count is expected and only a count of 0 is reported as a failure.
void insert_new_row(AppState& state) {
    const auto done = [&](std::string_view status) {
        set_status_message(state, status);
        close_modal(state);
    };
    if (!state.row_table) {
        return done("Cannot insert: table name not found");
    }
    if (dialog_connection_changed(state) || !result_from_open_connection(state)) {
        return done("Cannot insert: the connection changed since the dialog opened");
    }
    if (!state.result) {
        return done("Cannot insert: no query result");
    }
    if (!state.row_values) {
        return done("Cannot insert: row data not found");
    }
    std::vector<std::optional<std::string>> cells;
    for (const auto& value : *state.row_values) {
        // An empty field becomes a cell without a value, which is kept apart from an explicit
        // null. The fields {"", "NULL", "x"} become {no value, NULL_MARK, "x"}. To insert a null
        // the user therefore types NULL.
        if (value.empty()) {
            cells.emplace_back();
        } else {
            cells.emplace_back(value == "NULL" ? std::string(base::NULL_MARK) : value);
        }
    }
    if (!state.connection) {
        return done("Cannot insert: not connected");
    }
    const auto type = state.connection->db_type();
    const auto& columns = state.result->columns;
    if (state.debug) {
        // The debug text is built with the values written into the SQL so it can be read and run
        // by hand; the real insert below uses bound values.
        show_generated_query(state, engine::sql::build_insert(*state.row_table, columns, cells, type));
        return done("Debug: INSERT query copied to editor (not executed)");
    }
    set_status_message(state, "Inserting row...");
    std::vector<engine::db::ChangeStatement> statements;
    statements.push_back(engine::sql::build_insert_bound(*state.row_table, columns, cells, type));
    auto applied = apply_changes(state, std::move(statements), {std::nullopt});
    if (!applied) {
        return done(fmt::format("Insert failed: {}", without_url_passwords(applied.error().text)));
    }
    if (*applied == 0) {
        return done("No rows were inserted");
    }
    // The new row is not added to the result on screen: the database may have filled in columns,
    // and the query's filter or order may place it elsewhere or leave it out.
    done(fmt::format("Row inserted ({} row(s) affected). Press F5 to refresh.", *applied));
}

// Deletes the row the user confirmed, using its cells as they stand in the result, and then
// removes it from the screen.
void delete_selected_row(AppState& state) {
    const auto done = [&](std::string_view status) {
        set_status_message(state, status);
        close_modal(state);
    };
    if (!state.row_table) {
        return done("Cannot delete: table name not found");
    }
    if (dialog_connection_changed(state) || !result_from_open_connection(state)) {
        return done("Cannot delete: the connection changed since the dialog opened");
    }
    if (!state.result) {
        return done("Cannot delete: no query result");
    }
    // The number of rows can have dropped since the question was asked, so the index is tested
    // before the row is read.
    if (state.result_selected >= state.result->rows.size()) {
        return done("Cannot delete: no row selected");
    }
    const auto row = row_cells(*state.result, state.result_selected);
    // The row the question named: a result that changed meanwhile deletes nothing.
    if (state.row_original && row != *state.row_original) {
        return done("Cannot delete: the selected row changed; choose it again");
    }
    if (!state.connection) {
        return done("Cannot delete: not connected");
    }
    const auto type = state.connection->db_type();
    const auto& columns = state.result->columns;
    if (state.debug) {
        show_generated_query(state, engine::sql::build_delete(*state.row_table, columns, row, type));
        return done("Debug: DELETE query copied to editor (not executed)");
    }
    set_status_message(state, "Deleting row...");
    std::vector<engine::db::ChangeStatement> statements;
    // The whole row is passed with the columns, and the builder makes the condition from them. The
    // expected count of 1 below says that exactly this row should go.
    statements.push_back(engine::sql::build_delete_bound(*state.row_table, columns, row, type));
    auto applied = apply_changes(state, std::move(statements), {1});
    if (!applied) {
        return done(fmt::format("Delete failed: {}", without_url_passwords(applied.error().text)));
    }
    // Nothing matched, so the row stays on screen and the user is told that it may have changed in
    // the database.
    if (*applied == 0) {
        return done("No rows were deleted (row may have been modified)");
    }
    rewrite_row(*state.result, state.result_selected, nullptr);
    result_rows_changed(state);
    // Deleting the last row leaves the selection one past the end, so it moves up: with 3 rows and
    // index 2 selected, 2 rows remain and the index becomes 1. When the only row goes, the index
    // stays 0 on an empty result, which the range checks in the other functions handle.
    if (state.result_selected > 0 && state.result_selected >= state.result->rows.size()) {
        --state.result_selected;
    }
    done(fmt::format("Row deleted ({} row(s) affected)", *applied));
}

}  // namespace ql::tui
