/*
 * Edits the active console's text and carries one run from the loop to a worker and back.
 * prepare_run copies what the run needs into a RunJob and sets busy; execute_run works from that
 * job alone, without the AppState; apply_run clears busy and hands a result to store_result, which
 * rebuilds what is derived from the rows. Generated statements go through show_generated_query, so
 * they open a new tab when the active one holds other text. Error texts of a run pass through
 * without_url_passwords before they become its status.
 */
#include "tui/actions/console.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

#include <fmt/format.h>

#include "engine/ops/query.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/sql/statements.hpp"
#include "tui/state/url_passwords.hpp"
#include "tui/state/editor_cursor.hpp"
#include "tui/state/result_rows.hpp"

namespace ql::tui {

namespace cfg = engine::config;

namespace {

// The index is not checked here, so state.active_tab must name an existing tab before any function
// that uses this runs.
cfg::QueryTab& active_tab(AppState& state) { return state.query_tabs[state.active_tab]; }

engine::sql::IdentifierQuotes quotes_of(const AppState& state) {
    if (state.active_connection) {
        return engine::sql::identifier_quotes(state.active_connection->db_type);
    }
    return engine::sql::IdentifierQuotes{'"', '"'};
}

// Doubles each closing quote inside the name so that it cannot end the identifier early: with
// double quotes a"b becomes "a""b", with brackets a]b becomes [a]]b]. An opening bracket needs no
// doubling.
std::string quoted(std::string_view name, engine::sql::IdentifierQuotes q) {
    std::string out(1, q.open);
    for (const char c : name) {
        out += c;
        if (c == q.close) {
            out += c;
        }
    }
    out += q.close;
    return out;
}

}  // namespace

// Base64-encodes the text between the OSC 52 prefix and its terminator. Three bytes at a time form
// a 24-bit number, read out as four 6-bit indexes into kAlphabet; one or two bytes left over are
// padded with "=".
std::string osc52_copy(std::string_view text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "\x1b]52;c;";
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        // Without the casts, a byte above 127 would be negative where char is signed, and its sign
        // bits would overwrite the other bytes of the group.
        const auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i + 1 == text.size()) {
        const auto n = static_cast<unsigned char>(text[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        // Two bytes left give three characters and one pad: "Hi" becomes 0x486900, whose indexes
        // 18, 6 and 36 spell "SGk=".
        const auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    out += "\x1b\\";
    return out;
}

std::optional<std::string> delete_editor_selection(AppState& state) {
    auto [anchor, end] = state.editor_selection;
    if (!anchor || !end) {
        return std::nullopt;
    }
    auto& tab = active_tab(state);
    // The selection may run backwards: anchor 7 and end 3 remove bytes 3 to 6 and leave the cursor
    // at 3.
    const std::size_t lo = std::min(*anchor, *end);
    const std::size_t hi = std::max(*anchor, *end);
    // Cleared before the range check, so a selection that no longer fits the text is dropped as
    // well.
    state.editor_selection = {};
    if (hi > tab.query.size()) {
        return std::nullopt;
    }
    std::string cut = tab.query.substr(lo, hi - lo);
    tab.query.erase(lo, hi - lo);
    tab.cursor_position = lo;
    tab.is_modified = true;
    return cut;
}


// Follows the same range rules as delete_editor_selection, but leaves both the text and the
// selection as they are.
std::optional<std::string> selected_editor_text(const AppState& state) {
    auto [anchor, end] = state.editor_selection;
    const auto& tab = state.query_tabs[state.active_tab];
    if (!anchor || !end || std::max(*anchor, *end) > tab.query.size()) {
        return std::nullopt;
    }
    const std::size_t lo = std::min(*anchor, *end);
    return tab.query.substr(lo, std::max(*anchor, *end) - lo);
}

void copy_to_clipboard(AppState& state, std::string text) {
    // Encoded first, because the next line moves the text away.
    state.clipboard_osc52 = osc52_copy(text);
    state.clipboard = std::move(text);
}

void replace_active_query(AppState& state, std::string text) {
    auto& tab = active_tab(state);
    tab.query = std::move(text);
    tab.cursor_position = tab.query.size();
    tab.is_modified = true;
    // The old offsets pointed into the replaced text.
    state.editor_selection = {};
}

void show_generated_query(AppState& state, std::string text) {
    const std::string& current = active_tab(state).query;
    const bool blank = std::all_of(current.begin(), current.end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    // Generated text that was edited since then no longer equals last_generated_query, so it
    // counts as typed work and keeps its tab. `current` refers into the tab list and must not be
    // read again once a tab has been added.
    if (!blank && current != state.last_generated_query) {
        // The new console works on the same database as the one it comes from.
        auto scope = active_tab(state).nosql_scope;
        state.query_tabs.push_back(engine::config::QueryTab{fmt::format("Query {}", state.query_tabs.size() + 1), "",
                                                            0, false, std::nullopt, std::nullopt});
        state.query_tabs.back().nosql_scope = std::move(scope);
        state.active_tab = state.query_tabs.size() - 1;
    }
    state.last_generated_query = text;
    replace_active_query(state, std::move(text));
}

std::optional<std::string> selected_table_name(const AppState& state) {
    const auto [schema, child] = state.selected_table;
    // Child 0 stands for no table, so child 3 means tables[2]. A collapsed schema yields none even
    // when a child is set.
    if (child == 0 || schema >= state.schemas.size() || !state.schemas[schema].expanded ||
        child - 1 >= state.schemas[schema].tables.size()) {
        return std::nullopt;
    }
    const auto q = quotes_of(state);
    return quoted(state.schemas[schema].name, q) + "." + quoted(state.schemas[schema].tables[child - 1], q);
}

void open_selected_table_query(AppState& state) {
    const auto name = selected_table_name(state);
    if (!name) {
        return;
    }
    const auto engine = state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
    // An empty optional equals neither type, so without an active connection the LIMIT form is
    // written.
    const bool tsql = engine == cfg::DbType::SQLServer || engine == cfg::DbType::Azure;
    show_generated_query(state, tsql ? fmt::format("SELECT TOP 100 * FROM {};", *name)
                                     : fmt::format("SELECT * FROM {} LIMIT 100;", *name));
    state.focus = Focus::Editor;
}

void store_result(AppState& state, engine::records::QueryResult result, std::optional<std::string> source) {
    // The new rows take the place of an earlier connection error.
    state.connection_error.reset();
    // Names and widths are taken from `result` here, before it is moved into the state below.
    state.known_names.clear();
    state.column_widths.clear();
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
        state.known_names.push_back(result.columns[c].name);
        std::size_t w = result.columns[c].name.size();
        for (std::size_t r = 0; r < std::min<std::size_t>(200, result.rows.size()); ++r) {
            const auto row = result.rows[r];
            if (c < row.size()) {
                w = std::max(w, row[c].size());
            }
        }
        // Widths count bytes, over the name and at most the first 200 rows, and are held between
        // 25 and 30: a longest value of 8 gives 25, one of 80 gives 30.
        state.column_widths.push_back(static_cast<std::uint16_t>(std::clamp<std::size_t>(w, 25, 30)));
    }
    state.result = std::move(result);
    // Comes after the new rows are in place and before matching_result_rows is asked for them.
    result_rows_changed(state);
    state.result_sql = std::move(source);
    if (state.connection) {
        // Ties the rows to the connection open now; with none open, both marks are cleared so that
        // nothing from an earlier result remains.
        state.result_connection_serial = state.connection_serial;
        state.result_connection_name = open_connection_name(state);
    } else {
        state.result_connection_serial.reset();
        state.result_connection_name.clear();
    }
    state.result_selected = 0;
    state.result_col_offset = 0;
    state.focus = Focus::Results;
    // A shorter result than the last one must not leave the page past its end.
    const std::size_t shown = matching_result_rows(state).size();
    if (state.result_offset >= shown) {
        // An offset of 50 with 10 matching rows becomes 9, the last row; with no matching rows it
        // becomes 0.
        state.result_offset = shown == 0 ? 0 : shown - 1;
    }
    keep_result_selection_visible(state);
}

std::optional<RunJob> prepare_run(AppState& state, RunRequest kind) {
    if (!state.connection) {
        set_status_message(state, "Not connected. Select a connection and press Enter.");
        return std::nullopt;
    }
    // The job owns its copy of the text, so typing in the tab during the run does not change what
    // is executed.
    RunJob job{kind, *state.connection, state.query_tabs[state.active_tab].query, active_cursor(state)};
    set_status_message(state, "Executing query...");
    // Stays set until apply_run clears it, so the outcome of each prepared job has to get there,
    // failed ones included.
    state.busy = true;
    return job;
}

namespace {

// "statement 3/4 (statements 1-2 ran and were kept)", or the same of GO batches; what a
// rollback undid is named apart from what stayed.
std::string script_failure_place(const engine::ops::ScriptFailure& failure) {
    const bool batches = failure.unit == engine::ops::ScriptFailure::Unit::Batch;
    const std::string_view one = batches ? "batch" : "statement";
    const std::string many = batches ? "batches" : "statements";
    const std::string place = fmt::format("{} {}/{}", one, failure.position, failure.count);
    if (failure.position <= 1) {
        return place;
    }
    // The last unit that completed: with a failure at position 5, units 1 to 4 ran before it.
    const std::size_t last = failure.position - 1;
    // "statement 2" or "statements 2-3".
    const auto span = [&](std::size_t from, std::size_t to) {
        return from == to ? fmt::format("{} {}", one, from) : fmt::format("{} {}-{}", many, from, to);
    };
    const std::size_t rolled_from = failure.rolled_back_from;
    // A start of 0, or one past the last completed unit, means that nothing which ran was undone.
    if (rolled_from == 0 || rolled_from > last) {
        return fmt::format("{} ({} ran and {} kept)", place, span(1, last), last == 1 ? "was" : "were");
    }
    std::string kept;
    if (rolled_from > 1) {
        kept = fmt::format("{} ran and {} kept; ", span(1, rolled_from - 1), rolled_from == 2 ? "was" : "were");
    }
    const bool single = rolled_from == last;
    // Position 5 of 6 with rolled_back_from 3 reads "statement 5/6 (statements 1-2 ran and were
    // kept; statements 3-4 of its transaction block were rolled back)".
    if (failure.in_block) {
        return fmt::format("{} ({}{} of its transaction block {} rolled back)", place, kept, span(rolled_from, last),
                           single ? "was" : "were");
    }
    if (kept.empty()) {
        return fmt::format("{} ({} ran; the transaction {} left open was rolled back)", place, span(1, last),
                           single ? "it" : "they");
    }
    return fmt::format("{} ({}{} ran in the transaction left open, which was rolled back)", place, kept,
                       span(rolled_from, last));
}

}  // namespace

RunOutcome execute_run(const RunJob& job, std::stop_token stop) {
    RunOutcome out;
    const auto type = job.connection.db_type();
    const bool tsql = type == cfg::DbType::SQLServer || type == cfg::DbType::Azure;
    // Both this and `success` move `out` away, so a call to either has to be the function's return
    // value.
    const auto fail = [&](std::string_view message) {
        out.status = fmt::format("Query error: {}", without_url_passwords(message));
        return std::move(out);
    };
    const auto success = [&](engine::records::QueryResult result, std::optional<std::string> source) {
        out.status = fmt::format("Query executed: {} rows in {}ms", result.rows.size(), result.execution_time_ms);
        out.result = std::move(result);
        out.source = std::move(source);
        return std::move(out);
    };
    if (job.kind == RunRequest::All) {
        if (std::all_of(job.text.begin(), job.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
            return fail("Query is empty");
        }
        // Statement by statement in one session (batch by batch on SQL Server): servers
        // refuse several commands in one prepared statement.
        auto run = engine::ops::run_whole_script(std::nullopt, job.connection, job.text, stop);
        auto& outcomes = run.outcomes;
        if (outcomes.empty()) {
            return fail("Query is empty");
        }
        std::optional<std::size_t> shown;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (!outcomes[i].result) {
                // With fewer than two units there is no place worth naming, so the error stands
                // alone.
                if (!run.failure || run.failure->count < 2) {
                    return fail(outcomes[i].result.error());
                }
                // Rows from the units before the failed one are not returned; the status only says
                // whether their work was kept.
                out.status = fmt::format("Query error in {}: {}", script_failure_place(*run.failure),
                                         without_url_passwords(outcomes[i].result.error()));
                return out;
            }
            if (!outcomes[i].result->columns.empty()) {
                shown = i;
            }
        }
        // The last outcome with columns is shown: after SELECT, INSERT, UPDATE that is index 0.
        // When none has columns, the last outcome is taken. The status counts the rows and time of
        // that one alone.
        const std::size_t pick = shown.value_or(outcomes.size() - 1);
        // The statement that gave the shown result is its source (the whole text on SQL
        // Server, whose batches are not split into statements here).
        std::optional<std::string> source = tsql || outcomes.size() == 1 ? job.text : outcomes[pick].sql;
        return success(std::move(*outcomes[pick].result), std::move(source));
    }
    const auto selection = engine::sql::statements_at_cursor(job.text, job.cursor, type);
    auto ran = engine::ops::run_script(std::nullopt, selection, job.connection, stop);
    if (!ran) {
        if (const auto* failed = std::get_if<engine::ops::script::Failed>(&ran.error())) {
            return fail(failed->message);
        }
        out.status = without_url_passwords(engine::ops::cursor_query_error_text(ran.error()));
        return out;
    }
    if (auto* single = std::get_if<engine::ops::script::Single>(&*ran)) {
        std::optional<std::string> source;
        // The source stays unset unless the cursor's selection is a single statement with text.
        if (const auto* s = std::get_if<engine::sql::cursor::Single>(&selection); s != nullptr && !s->text.empty()) {
            source = s->text;
        }
        return success(std::move(single->result), std::move(source));
    }
    auto& block = std::get<engine::ops::script::Block>(*ran);
    // A committed block leaves the source unset. Without rows to count, its status gives the
    // number of statements instead.
    out.status = block.result.rows.empty()
                     ? fmt::format("Transaction committed: {} statements in {}ms", block.statement_count,
                                   block.result.execution_time_ms)
                     : fmt::format("Transaction committed: {} rows in {}ms", block.result.rows.size(),
                                   block.result.execution_time_ms);
    out.result = std::move(block.result);
    return out;
}

void apply_run(AppState& state, RunOutcome outcome) {
    state.busy = false;
    set_status_message(state, outcome.status);
    // A failed run carries no result, so the previous rows stay in place and only the status
    // changes.
    if (outcome.result) {
        store_result(state, std::move(*outcome.result), std::move(outcome.source));
    }
}

}  // namespace ql::tui
