/*
 * Exports results and tables to files, imports CSV files and empties tables, one at a time or in
 * batches. The open functions put a dialog's choices into AppState and set the modal;
 * run_pending_transfer later takes the confirmed action out of pending_action and calls its
 * runner. A runner checks its input and connection, does the work, puts the outcome on the status
 * line and closes the dialog. Counting and deleting go through run_engine_work and can be stopped,
 * while imports and batch exports are called directly and draw their progress through the redraw
 * callback. In a batch, a table that fails is noted and the next one is tried.
 */
#include "tui/actions/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "engine/db/primary_key.hpp"
#include "engine/files/csv.hpp"
#include "engine/files/file_names.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/quoting.hpp"
#include "tui/actions/nosql_transfer.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/state/tree.hpp"

namespace ql::tui {

namespace svc = engine::services;
namespace files = engine::files;
namespace cfg = engine::config;

namespace {

// Falls back to standard double quotes without an active connection, because export_result can
// write a result that is still on screen when nothing is connected.
engine::sql::IdentifierQuotes quotes_of(const AppState& state) {
    if (state.active_connection) {
        return engine::sql::identifier_quotes(state.active_connection->db_type);
    }
    return engine::sql::IdentifierQuotes{'"', '"'};
}

// Table names cannot be bound as parameters, so the batch runs quote schema and table here before
// the name goes into SQL text.
std::string qualified(const AppState& state, std::string_view schema, std::string_view table) {
    const auto q = quotes_of(state);
    return engine::ops::quote_qualified_name(schema, table, q.open, q.close);
}

// active_tab is an index into query_tabs and means nothing while that list is empty, hence the
// test first.
std::string active_query_text(const AppState& state) {
    return state.query_tabs.empty() ? std::string() : state.query_tabs[state.active_tab].query;
}

// Prefers result_sql to the editor, whose text may have changed since the result was fetched.
std::string source_text(const AppState& state) {
    return state.result_sql ? *state.result_sql : active_query_text(state);
}

// Every table of the listing, hidden schemas only while they are shown.
std::vector<TableChoice> table_choices(const AppState& state) {
    std::vector<TableChoice> out;
    for (const auto& schema : state.schemas) {
        if (!state.show_hidden && is_hidden_schema(state, schema.name)) {
            continue;
        }
        for (const auto& table : schema.tables) {
            // The last member is the tick: a dialog opens with nothing chosen.
            out.push_back(TableChoice{schema.name, table, false});
        }
    }
    return out;
}

// The table name goes into the statement as given, so the caller must have quoted it. A failed
// query, a result that is not one single cell, or a cell that is not a whole number gives nullopt.
std::optional<std::uint64_t> count_rows(const engine::db::DbConnection& connection, const std::string& table,
                                        const std::stop_token& stop) {
    auto counted =
        engine::db::execute_query(std::nullopt, connection, fmt::format("SELECT COUNT(*) FROM {}", table), stop);
    if (!counted || counted->rows.size() != 1 || counted->rows[0].size() != 1) {
        return std::nullopt;
    }
    const std::string_view text = counted->rows[0][0];
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole cell: "42" gives 42, while "42.0" stops at the dot and is
    // refused, as are empty text and a value too large for 64 bits.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The rows the tables hold now, counted off the loop (a table another session locks makes
// the count wait); none when the user stopped it.
std::optional<TruncateCount> count_tables(AppState& state, const std::vector<std::string>& names) {
    TruncateCount count;
    count.tables = names.size();
    // Without a connection the tables are reported as uncounted instead of nullopt, which callers
    // take to mean that the user cancelled.
    if (!state.connection) {
        count.uncounted = names.size();
        return count;
    }
    // The task writes into count by reference, and count is read again only after run_engine_work
    // has returned.
    const bool stopped = run_engine_work(
        state,
        [&, connection = *state.connection](std::stop_token stop) {
            for (const auto& name : names) {
                // One table that cannot be counted does not end the loop. With 10 rows, a failure
                // and 5 rows, the result is 15 rows and 1 uncounted.
                if (const auto rows = count_rows(connection, name, stop)) {
                    count.rows += *rows;
                } else {
                    ++count.uncounted;
                }
            }
        },
        true);
    // A stopped count covers just part of the tables, so the partial sum is dropped instead of
    // being shown as a total.
    if (stopped) {
        return std::nullopt;
    }
    return count;
}

// "DELETE FROM {}" off the loop: a table another session locks makes it wait, and Esc
// stops it on the server. `stopped` tells that the user stopped it.
struct Emptied {
    // Independent of the flag below: a delete can finish just as the user stops it, and then a
    // result and stopped == true come together.
    std::expected<engine::records::QueryResult, engine::db::DbError> done;
    bool stopped = false;
};
Emptied delete_all_rows(AppState& state, const std::string& table) {
    // Optional because the task may not get to run at all, and an expected on its own has no empty
    // state to show that.
    std::optional<std::expected<engine::records::QueryResult, engine::db::DbError>> done;
    const bool stopped = run_engine_work(
        state,
        [&, connection = *state.connection](std::stop_token stop) {
            done.emplace(engine::db::execute_query(std::nullopt, connection, fmt::format("DELETE FROM {}", table),
                                                   std::move(stop)));
        },
        true);
    // Turns a task that did not run into a Cancelled error, so callers find either a result or an
    // error and need no third case.
    if (!done) {
        done.emplace(std::unexpected(engine::db::DbError(std::string(kNotStarted), engine::db::FailureKind::Cancelled)));
    }
    return Emptied{std::move(*done), stopped};
}

// Reads state.connection without a test, like nosql_connection below; callers must have checked
// that it is set.
std::string nosql_unavailable(const AppState& state) {
    return fmt::format("Opération SQL indisponible pour {}", state.connection->db_type());
}

// The runners here build SQL statements, which MongoDB and Redis do not take. Those databases are
// served by the separate NoSqlTransfer action.
bool nosql_connection(const AppState& state) {
    const auto type = state.connection->db_type();
    return type == cfg::DbType::MongoDB || type == cfg::DbType::Redis;
}

// The rows after which an import's progress is drawn: every `every`-th row, and in a long
// file further apart, so that one file costs about a hundred frames at most (each one is a
// whole screen drawn, which takes longer than sending many rows).
std::uint64_t progress_step(std::uint64_t every, std::uint64_t rows) {
    constexpr std::uint64_t kMostFrames = 100;
    // Rounds up to a multiple of `every`. With every = 10, 1000 rows give 10, 1001 rows give 20
    // and 5000 rows give 50, which is 100 steps. An empty file gives 0 in the division, and max
    // raises the factor to 1 so the step is not zero.
    return every * std::max<std::uint64_t>(1, (rows + every * kMostFrames - 1) / (every * kMostFrames));
}

// The ticked tables a batch run works on; none when it cannot start, with the dialog
// closed and the reason on the status line.
std::optional<std::vector<std::pair<std::string, std::string>>> batch_tables(AppState& state,
                                                                              const std::vector<TableChoice>* tables,
                                                                              std::string_view no_state) {
    std::string reason;
    std::vector<std::pair<std::string, std::string>> chosen;
    // A null pointer means that the dialog's state is gone. The checks run in this order, and the
    // first that fails supplies the reason.
    if (tables == nullptr) {
        reason = no_state;
    } else if (chosen = ticked_tables(*tables); chosen.empty()) {
        reason = "No tables selected";
    } else if (!state.connection) {
        reason = "Not connected to a database";
    } else {
        // A returned list is not empty and the connection is set, so the batch runners dereference
        // state.connection without testing it again.
        return chosen;
    }
    set_status_message(state, reason);
    close_modal(state);
    return std::nullopt;
}

}  // namespace

// NoSqlTransfer is not counted here, although run_pending_transfer dispatches it too; a new
// transfer dialog has to be considered in both switches.
bool is_transfer_modal(TuiModal modal) {
    switch (modal) {
        case TuiModal::Export:
        case TuiModal::Import:
        case TuiModal::Truncate:
        case TuiModal::BatchExport:
        case TuiModal::BatchImport:
        case TuiModal::BatchTruncate:
            return true;
        default:
            return false;
    }
}

// Takes the table after FROM and keeps the part behind the last dot: shop.orders has its dot at
// index 4, which leaves orders and gives orders.csv. A source without such a table gives
// export.csv.
std::string default_export_file_name(std::string_view source) {
    const auto table = engine::sql::table_after_from(source);
    if (!table) {
        return "export.csv";
    }
    const std::string stripped = svc::strip_identifier_quotes(*table);
    const auto dot = stripped.rfind('.');
    const std::string last = dot == std::string::npos ? stripped : stripped.substr(dot + 1);
    // A name from the query never picks the folder: "../x" must not become "/x.csv".
    return engine::files::sanitize_file_name(last) + ".csv";
}

// Keeps the order of the listing and returns copies, so a runner does not depend on the dialog's
// list while it works.
std::vector<std::pair<std::string, std::string>> ticked_tables(std::span<const TableChoice> tables) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : tables) {
        if (t.ticked) {
            out.emplace_back(t.schema, t.table);
        }
    }
    return out;
}

std::vector<svc::ImportItem> keyed_import_items(std::string_view table, std::span<const std::string> header,
                                                std::span<const std::vector<std::string>> rows,
                                                std::span<const std::string> primary_key, cfg::DbType engine) {
    // The plan depends on the table, header and key but not on a row's values, so it is built
    // once. The items come out in row order, item i for row i.
    const svc::ImportPlan plan(table, header, engine::sql::identifier_quotes(engine), engine, {}, primary_key);
    std::vector<svc::ImportItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(plan.item(row));
    }
    return items;
}

void open_export_modal(AppState& state) {
    if (!state.result) {
        return;
    }
    const std::string source = source_text(state);
    ExportState ex;
    // May stay empty when the query names no table; export_result then passes a fixed name in its
    // place.
    ex.table = engine::sql::table_after_from(source);
    ex.path = default_export_file_name(source);
    // Puts the text cursor behind the proposed name, ready for editing at its end.
    ex.cursor = ex.path.size();
    state.export_state = std::move(ex);
    state.modal = TuiModal::Export;
}

void open_import_modal(AppState& state) {
    ImportState im;
    // A proposal taken from the last query. Without a table it is empty, and run_import refuses to
    // start until a name is given.
    im.table = engine::sql::table_after_from(source_text(state)).value_or("");
    state.import_state = std::move(im);
    state.modal = TuiModal::Import;
}

void open_truncate_confirm(AppState& state) {
    const auto name = selected_table_name(state);
    if (!name) {
        return;
    }
    // The counting message replaces the status line for a while; the former text is put back once
    // the count is there.
    const std::string before = state.status;
    set_status_message(state, fmt::format("Counting the rows of {}...", *name));
    const auto count = count_tables(state, {*name});
    if (!count) {
        set_status_message(state, "Truncate cancelled");
        return;
    }
    set_status_message(state, before);
    // The name is stored with the question, so moving the selection afterwards does not change
    // which table is emptied.
    state.truncate_target = *name;
    // An unknown count stays empty rather than 0, which would tell the user that the table has no
    // rows.
    state.truncate_rows = count->uncounted == 0 ? std::optional(count->rows) : std::nullopt;
    state.modal = TuiModal::Truncate;
}

void open_batch_export(AppState& state) {
    // A new state replaces an earlier one, so ticks and progress from a previous run do not carry
    // over. The two openers below do the same.
    BatchExportState st;
    st.tables = table_choices(state);
    state.batch_export = std::move(st);
    state.modal = TuiModal::BatchExport;
}

void open_batch_import(AppState& state) {
    BatchImportState st;
    st.tables = table_choices(state);
    state.batch_import = std::move(st);
    state.modal = TuiModal::BatchImport;
}

void open_batch_truncate(AppState& state) {
    BatchTruncateState st;
    st.tables = table_choices(state);
    state.batch_truncate = std::move(st);
    state.modal = TuiModal::BatchTruncate;
}

// Needs batch_truncate to be set, as it is dereferenced at once. It deletes nothing: it stores the
// count that the confirmation question shows.
void ask_batch_truncate(AppState& state) {
    const auto& st = *state.batch_truncate;
    // The question names what would go: tables and the rows they hold now.
    std::vector<std::string> names;
    for (const auto& [schema, table] : ticked_tables(st.tables)) {
        names.push_back(qualified(state, schema, table));
    }
    auto count = count_tables(state, names);
    if (!count) {
        set_status_message(state, "Truncate cancelled");
        return;
    }
    // Looked up again after the wait instead of through st, so a count that arrives when the
    // dialog's state is gone is dropped.
    if (state.batch_truncate) {
        state.batch_truncate->confirm = *count;
    }
}

void run_pending_transfer(AppState& state, const Redraw& redraw) {
    if (!state.pending_action) {
        return;
    }
    const TuiModal action = *state.pending_action;
    // Cleared before the runner starts, so one confirmation starts one run and the action is not
    // still pending while the runner redraws.
    state.pending_action.reset();
    switch (action) {
        case TuiModal::Export: export_result(state); break;
        case TuiModal::Import: run_import(state, redraw); break;
        case TuiModal::Truncate: run_truncate(state); break;
        case TuiModal::BatchExport: run_batch_export(state, redraw); break;
        case TuiModal::BatchImport: run_batch_import(state, redraw); break;
        case TuiModal::BatchTruncate: run_batch_truncate(state, redraw); break;
        case TuiModal::NoSqlTransfer: tui_nosql_transfer(state, redraw); break;
        default: break;
    }
}

void export_result(AppState& state) {
    if (!state.export_state) {
        set_status_message(state, "Export error: no export state");
        close_modal(state);
        return;
    }
    if (!state.result) {
        set_status_message(state, "No results to export");
        close_modal(state);
        return;
    }
    const auto& ex = *state.export_state;
    // An empty path leaves the dialog open so that one can be typed; the two checks above close it
    // because typing would not help.
    if (ex.path.empty()) {
        set_status_message(state, "File path is required");
        return;
    }
    // On success the value is the number of rows written, which the status line reports.
    const auto written = svc::write_export_file(ex.path, *state.result, ex.format, ex.table.value_or("table"),
                                                quotes_of(state));
    if (written) {
        set_status_message(state, fmt::format("Exported {} rows to {} ({})", *written, ex.path,
                                              svc::export_format_label(ex.format)));
    } else {
        set_status_message(state, fmt::format("Export failed: {}", written.error()));
    }
    close_modal(state);
}

void run_import(AppState& state, const Redraw& redraw) {
    if (!state.import_state) {
        set_status_message(state, "Import error: no import state");
        close_modal(state);
        return;
    }
    // File and table are copied out of the dialog's state, which the progress callback treats as
    // something that may disappear during the run.
    const std::string file = state.import_state->file;
    const std::string table = state.import_state->table;
    if (file.empty()) {
        set_status_message(state, "File path is required");
        return;
    }
    if (table.empty()) {
        set_status_message(state, "Target table name is required");
        return;
    }
    if (!state.connection) {
        set_status_message(state, "Not connected to a database");
        close_modal(state);
        return;
    }
    // The file is read through once here, checked and its rows counted, and once more as
    // its rows are sent: it is never held in memory.
    auto checked = svc::ImportFile::open(file, true);
    // A file that cannot be read ends the run at once. A CSV parse error is held back until the
    // connection type has been checked, so on MongoDB or Redis the message is about the connection
    // and not about the file's format.
    if (!checked && checked.error().kind == svc::ImportFile::Failure::Read) {
        set_status_message(state, fmt::format("Failed to read file: {}", checked.error().text));
        close_modal(state);
        return;
    }
    set_status_message(state, fmt::format("Importing into {}...", table));
    redraw();
    if (nosql_connection(state)) {
        set_status_message(state, nosql_unavailable(state));
        close_modal(state);
        return;
    }
    if (!checked) {
        set_status_message(state, files::csv_parse_error_text(checked.error().text));
        close_modal(state);
        return;
    }
    const engine::db::DbConnection connection = *state.connection;
    const std::uint64_t n = checked->rows();
    // Rows are matched on the table's real key, never on a column that merely is called "id".
    auto key = engine::db::fetch_primary_key(connection, table, {});
    svc::ImportOptions options;
    // A failed key lookup does not stop the import: it goes on with an empty key list, the same as
    // for a table without a primary key.
    options.primary_key = key ? std::move(*key) : std::vector<std::string>{};
    // The closing message quotes one error, so on_error keeps the latest text and the full list is
    // not collected. Returning true lets the import continue after a refused row.
    options.keep_errors = false;
    std::string last_error;
    options.on_error = [&](std::uint64_t, const std::string& error) {
        last_error = error;
        return true;
    };
    // The bar moves at rows 1, 11, 21, … and at the last one (further apart in long files).
    const std::uint64_t step = progress_step(10, n);
    std::uint64_t next = 1;
    std::uint64_t updated = 0;
    std::uint64_t inserted = 0;
    options.progress = [&](std::uint64_t done, const svc::ImportSummary& so_far) {
        // Copied out on each call because a failed import returns an error without totals; the
        // last figures seen here then go into the message.
        updated = so_far.updated;
        inserted = so_far.inserted;
        // Catches up when several marks are passed in one call. With n = 25 and step 10, next runs
        // 1, 11, 21, 25 and then 26, which ends it; the last mark is n itself even when the step
        // does not land on it. With n = 0 nothing is drawn.
        for (; next <= std::min(done, n); next = next < n ? std::min(next + step, n) : n + 1) {
            if (state.import_state) {
                state.import_state->progress = std::pair{static_cast<std::size_t>(next), static_cast<std::size_t>(n)};
                redraw();
            }
        }
    };
    auto imported = svc::import_csv(connection, *checked, table, {}, options);
    if (imported) {
        updated = imported->updated;
        inserted = imported->inserted;
    } else {
        last_error = imported.error();
    }
    const std::uint64_t ok = updated + inserted;
    // Complete means that the import returned normally and the counts add up to the file's rows.
    // With 4 of 5 rows accepted it is partial, and an empty file counts as complete with 0 rows.
    if (imported && ok == n) {
        set_status_message(state, fmt::format("Import complete: {} rows ({} updated, {} inserted) into {}", ok,
                                              updated, inserted, table));
    } else {
        set_status_message(state, fmt::format("Import partial: {}/{} rows ({} updated, {} inserted). Last error: {}",
                                              ok, n, updated, inserted, last_error));
    }
    close_modal(state);
}

void run_truncate(AppState& state) {
    auto target = std::move(state.truncate_target);
    // Moving from an optional leaves it holding a moved-from value, so it has to be reset
    // explicitly; otherwise a later run would still see a target.
    state.truncate_target.reset();
    state.truncate_rows.reset();
    if (!target) {
        close_modal(state);
        return;
    }
    if (!state.connection) {
        set_status_message(state, "Cannot truncate: not connected");
        close_modal(state);
        return;
    }
    // This text is for debug mode; the real run passes the bare table name to delete_all_rows,
    // which builds the same statement. A DELETE reports the affected rows, which the closing
    // message needs.
    const std::string sql = fmt::format("DELETE FROM {}", *target);
    if (state.debug) {
        show_generated_query(state, sql);
        set_status_message(state, "Debug: DELETE FROM query copied to editor (not executed)");
        close_modal(state);
        return;
    }
    // The question is answered: while the rows go, the screen says so, not the question.
    close_modal(state);
    set_status_message(state, fmt::format("Truncating {}...", *target));
    // With a single table there is nothing left to skip, so the stopped flag is not needed and a
    // cancelled delete shows up as an error.
    auto done = delete_all_rows(state, *target).done;
    if (done) {
        set_status_message(state, fmt::format("Truncated {}: {} row(s) deleted", *target, done->rows_affected));
    } else {
        set_status_message(state, fmt::format("Truncate failed: {}", engine::db::error_text(done.error())));
    }
    close_modal(state);
}

void run_batch_export(AppState& state, const Redraw& redraw) {
    const auto ticked = batch_tables(state, state.batch_export ? &state.batch_export->tables : nullptr,
                                     "Batch export error: no state");
    if (!ticked) {
        return;
    }
    const auto& chosen = *ticked;
    const std::string folder = state.batch_export->folder;
    const auto format = state.batch_export->format;
    const std::size_t n = chosen.size();
    std::error_code ec;
    // The error_code overloads report failure through ec instead of throwing, so a folder that
    // cannot be made ends with a message.
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            set_status_message(state, fmt::format("Failed to create directory: {}", ec.message()));
            close_modal(state);
            return;
        }
    }
    const auto quotes = quotes_of(state);
    const engine::db::DbConnection connection = *state.connection;
    std::size_t exported = 0;
    std::string last_error;
    // On a NoSQL connection exported stays 0 while n is at least 1, so the closing message is the
    // partial one and carries this reason.
    if (nosql_connection(state)) {
        last_error = nosql_unavailable(state);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto& [schema, table] = chosen[i];
            if (state.batch_export) {
                // i is the number of tables already handled, so the first of three shows 0 of 3.
                state.batch_export->progress = BatchProgress{i, n, table};
                redraw();
            }
            const std::string name = qualified(state, schema, table);
            // The name is built from schema and table by the function that run_batch_import also
            // uses to name a file it did not find, so a change to it touches both directions.
            const auto file = std::filesystem::path(folder) /
                              svc::table_export_file_name(schema, table, svc::export_format_extension(format));
            // Rows go to the file as the server sends them: a table never sits in memory.
            auto written = svc::export_table(connection, name, file, format, quotes, {});
            if (written) {
                ++exported;
            } else {
                // Prefixed with the table because a later failure overwrites this text and the
                // closing message shows just the last one.
                last_error = fmt::format("{}: {}", table, written.error());
            }
        }
    }
    if (state.batch_export) {
        // The bar is filled even if tables failed; the status line below tells how many succeeded.
        state.batch_export->progress = BatchProgress{n, n, "Done"};
        redraw();
    }
    if (exported == n) {
        set_status_message(state, fmt::format("Batch export complete: {} tables exported to {}", n, folder));
    } else {
        set_status_message(state,
                           fmt::format("Batch export partial: {}/{} tables. Last error: {}", exported, n, last_error));
    }
    close_modal(state);
}

void run_batch_import(AppState& state, const Redraw& redraw) {
    const auto ticked = batch_tables(state, state.batch_import ? &state.batch_import->tables : nullptr,
                                     "Batch import error: no state");
    if (!ticked) {
        return;
    }
    const auto& chosen = *ticked;
    const std::string folder = state.batch_import->folder;
    const std::size_t n = chosen.size();
    const auto progress = [&](std::size_t done, std::string current) {
        if (state.batch_import) {
            state.batch_import->progress = BatchProgress{done, n, std::move(current)};
        }
        redraw();
    };
    const engine::db::DbConnection connection = *state.connection;
    std::size_t imported = 0;
    std::uint64_t rows_done = 0;
    std::string last_error;
    if (nosql_connection(state)) {
        last_error = nosql_unavailable(state);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const auto& [schema, table] = chosen[i];
            progress(i, table);
            const auto found = svc::find_import_csv(folder, schema, table);
            if (!found) {
                // A missing file costs this table alone: it is not counted as imported, and the
                // loop goes on.
                last_error = fmt::format("{}: {} introuvable", table, svc::table_export_file_name(schema, table, "csv"));
                continue;
            }
            auto checked = svc::ImportFile::open(*found, true);
            if (!checked) {
                // A read error is shown as it is, while a format error gets a prefix, so the user
                // can tell an unreadable file from a malformed one.
                last_error = checked.error().kind == svc::ImportFile::Failure::Read
                                 ? fmt::format("{}: {}", table, checked.error().text)
                                 : fmt::format("{}: CSV parse error: {}", table, checked.error().text);
                continue;
            }
            const std::string name = qualified(state, schema, table);
            auto key = engine::db::fetch_primary_key(connection, name, {});
            svc::ImportOptions options;
            options.primary_key = key ? std::move(*key) : std::vector<std::string>{};
            // The first refused row ends the table; the rows before it stay.
            options.on_error = [&](std::uint64_t, const std::string& error) {
                last_error = fmt::format("{}: {}", table, error);
                return false;
            };
            const std::uint64_t m = checked->rows();
            const std::uint64_t step = progress_step(100, m);
            // Here the marks follow accepted rows and start at the first full step. With m = 250
            // and step 100, next runs 100, 200, 250 and then 0, which the test next >= 1 takes as
            // the end. An empty file starts at 0 and draws no row marks.
            std::uint64_t next = std::min(step, m);
            std::uint64_t table_rows = 0;
            options.progress = [&](std::uint64_t, const svc::ImportSummary& so_far) {
                table_rows = so_far.updated + so_far.inserted;
                for (; next >= 1 && next <= table_rows; next = next < m ? std::min(next + step, m) : 0) {
                    progress(i, fmt::format("{} {}/{}", table, next, m));
                }
            };
            auto outcome = svc::import_csv(connection, *checked, name, {}, options);
            if (!outcome) {
                last_error = fmt::format("{}: {}", table, outcome.error());
                // Rows accepted before the failure still go into the total, taken from the last
                // progress call because the error carries no counts.
                rows_done += table_rows;
                continue;
            }
            rows_done += outcome->updated + outcome->inserted;
            // Rows count in either case, but a table counts as imported only without refused rows.
            // This test reads the collected errors, so keep_errors is left at its default here,
            // unlike in run_import.
            if (outcome->errors.empty()) {
                ++imported;
            }
        }
    }
    progress(n, "Done");
    if (imported == n) {
        set_status_message(state,
                           fmt::format("Batch import complete: {} tables, {} rows from {}", n, rows_done, folder));
    } else {
        set_status_message(state, fmt::format("Batch import partial: {}/{} tables, {} rows. Last error: {}",
                                              imported, n, rows_done, last_error));
    }
    close_modal(state);
}

void run_batch_truncate(AppState& state, const Redraw& redraw) {
    if (!state.batch_truncate) {
        close_modal(state);
        return;
    }
    std::vector<std::string> names;
    // The ticks are read again at this point; the count stored by ask_batch_truncate served the
    // question and does not decide what is emptied.
    for (const auto& [schema, table] : ticked_tables(state.batch_truncate->tables)) {
        names.push_back(qualified(state, schema, table));
    }
    const std::size_t n = names.size();
    // Leaves the dialog open so tables can still be ticked, whereas a lost connection below drops
    // its state and closes it.
    if (n == 0) {
        set_status_message(state, "No tables selected for truncation");
        return;
    }
    if (!state.connection) {
        set_status_message(state, "Cannot truncate: not connected");
        state.batch_truncate.reset();
        close_modal(state);
        return;
    }
    if (state.debug) {
        std::string text;
        for (const auto& name : names) {
            // Unlike the single run, each statement ends with a semicolon, because several of them
            // share one editor text.
            append_separated(text, "\n", fmt::format("DELETE FROM {};", name));
        }
        show_generated_query(state, std::move(text));
        set_status_message(state, "Debug: DELETE FROM queries copied to editor (not executed)");
        state.batch_truncate.reset();
        close_modal(state);
        return;
    }
    std::size_t emptied = 0;
    std::uint64_t rows = 0;
    std::string last_error;
    if (nosql_connection(state)) {
        last_error = nosql_unavailable(state);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // The plain form is for the progress display and messages; the quoted names[i] is what
            // goes into the statement.
            const std::string plain = engine::sql::normalize_qualified_name(names[i]);
            if (state.batch_truncate) {
                state.batch_truncate->progress = BatchProgress{i, n, plain};
                redraw();
            }
            auto [done, stopped] = delete_all_rows(state, names[i]);
            // The result is counted before stopped is looked at, so a table emptied just as the
            // user pressed Esc is still included. A stop that cancels the second of three tables
            // gives 1/3 and the partial message.
            if (done) {
                ++emptied;
                rows += done->rows_affected;
            } else {
                last_error = fmt::format("{}: {}", plain, engine::db::error_text(done.error()));
            }
            if (stopped) {
                break;  // Esc stops the tables that are left too
            }
        }
    }
    if (state.batch_truncate) {
        state.batch_truncate->progress = BatchProgress{n, n, "Done"};
        redraw();
    }
    if (emptied == n) {
        set_status_message(state,
                           fmt::format("Batch truncate complete: {}/{} tables, {} total rows deleted", emptied, n, rows));
    } else {
        set_status_message(state, fmt::format("Batch truncate partial: {}/{} tables, {} rows deleted. Last error: {}",
                                              emptied, n, rows, last_error));
    }
    // Dropping the state also drops the ticks and the answered question, so a later run has to
    // start from a newly opened dialog.
    state.batch_truncate.reset();
    close_modal(state);
}

}  // namespace ql::tui
