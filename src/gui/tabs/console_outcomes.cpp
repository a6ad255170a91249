/*
 * Turns what a console run or submit reports into result blocks, log lines and a status text, and
 * builds the requests that start a run. console_result_blocks and console_refresh_result go
 * through the outcomes in order, log each one and then add or update a block, while
 * apply_edit_target and apply_console_submit_done act on a single block. Blocks are found again by
 * id, because closing or rerunning shifts positions. selected_result is an index into the results,
 * and an index equal to their count stands for the log. Functions that change the results' columns
 * finish with rebuild_column_names to keep the name list in step.
 */
#include "gui/tabs/console_outcomes.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/quoting.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::tabs {

namespace {

bool is_blank(std::string_view text) {
    // An empty text counts as blank, since all_of holds for an empty range.
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    // Both positions are inclusive, hence the + 1: "  a b " has first 2 and last 4, so three bytes
    // remain.
    return text.substr(first, last - first + 1);
}

bool is_continuation(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx. "é" is C3 A9: A9 masked with C0 gives 80
    // and matches, while C3 gives C0 and does not.
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

std::string rows_label(std::uint64_t rows) {
    return fmt::format("{} {}", rows, rows == 1 ? "ligne" : "lignes");
}

// The short label of a statement in the run's status.
std::string short_label(const engine::records::QueryResult& result) {
    // Columns, not rows, tell a result set from a write: a query that finds nothing still has
    // columns and reads "0 lignes".
    if (!result.columns.empty()) {
        return result.truncated ? fmt::format("{}+ lignes", CONSOLE_ROW_LIMIT) : rows_label(result.rows.size());
    }
    return affected_rows_text(result.rows_affected, result.count_unknown);
}

}  // namespace

std::optional<RunRequest> selection_run_request(std::string_view text,
                                                const std::optional<std::pair<std::size_t, std::size_t>>& selection,
                                                std::size_t cursor) {
    if (selection) {
        const auto [start, end] = *selection;
        // Offsets are bytes and `end` is exclusive. The size tests come before the indexing, and a
        // range that starts or ends inside a UTF-8 character is refused: in "é", selecting 0 to 1
        // would split it. Such a range yields no request at all and does not fall back to the
        // cursor.
        if (start > end || end > text.size() || (end < text.size() && is_continuation(text[end])) ||
            (start < text.size() && is_continuation(text[start]))) {
            return std::nullopt;
        }
        const auto selected = text.substr(start, end - start);
        // An empty or blank selection is ignored, and the statement at the cursor is used.
        if (!is_blank(selected)) {
            return run_request::Script{std::string(selected)};
        }
    }
    if (is_blank(text)) {
        return std::nullopt;
    }
    // A cursor past the end is pulled back to the end of the text.
    return run_request::AtCursor{std::string(text), std::min(cursor, text.size())};
}

std::optional<RunRequest> text_run_request(std::string_view text) {
    if (is_blank(text)) {
        return std::nullopt;
    }
    return run_request::Script{std::string(text)};
}

std::string affected_rows_text(std::uint64_t rows, bool count_unknown) {
    // With an unknown count the number in `rows` means nothing, so only the execution is reported.
    if (count_unknown) {
        return "Exécuté";
    }
    return fmt::format("{} {}", rows, rows == 1 ? "ligne affectée" : "lignes affectées");
}

std::string result_summary(const engine::records::QueryResult& result, std::uint64_t elapsed_ms) {
    if (!result.columns.empty()) {
        if (result.truncated) {
            return fmt::format("{}+ lignes (limité) en {} ms", CONSOLE_ROW_LIMIT, elapsed_ms);
        }
        return fmt::format("{} en {} ms", rows_label(result.rows.size()), elapsed_ms);
    }
    return fmt::format("{} en {} ms", affected_rows_text(result.rows_affected, result.count_unknown), elapsed_ms);
}

bool has_editable_source(std::string_view sql, const engine::records::QueryResult& result) {
    return engine::ops::editable_source_table(sql, result).has_value();
}

std::string truncate_first_line(std::string_view text, std::size_t limit) {
    const auto trimmed = trim(text);
    auto line = trimmed.substr(0, trimmed.find('\n'));
    // The text is already trimmed, so a newline left in it has something after it. A mere trailing
    // line break therefore adds no "…".
    const bool more_lines = line.size() < trimmed.size();
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::size_t chars = 0;
    std::size_t cut = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Characters are counted at their first byte, so the cut falls before a whole character.
        // With limit 2, "aéb" reaches the limit at "b" (byte 3) and becomes "aé…".
        if (!is_continuation(line[i])) {
            if (chars == limit) {
                cut = i;
                break;
            }
            ++chars;
        }
    }
    std::string out(line.substr(0, cut));
    if (cut < line.size() || more_lines) {
        out += "…";
    }
    return out;
}

std::string format_time_hms(std::time_t at) {
    std::tm local{};
    // Converts to local time into the caller's own buffer, unlike localtime, whose result is
    // shared between calls.
    localtime_r(&at, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

ConsoleLogEntry new_console_log_entry(std::string sql, std::string summary, std::time_t at, bool ok) {
    ConsoleLogEntry entry;
    // The preview must be taken before `sql` is moved into the entry.
    entry.preview = truncate_first_line(sql, 120);
    entry.sql = std::move(sql);
    entry.summary = std::move(summary);
    entry.time = format_time_hms(at);
    entry.ok = ok;
    return entry;
}

std::size_t push_console_log(ConsoleState& console, ConsoleLogEntry entry) {
    console.log.push_back(std::move(entry));
    while (console.log.size() > CONSOLE_LOG_LIMIT) {
        console.log.pop_front();
    }
    return console.log.size();
}

void rebuild_column_names(ConsoleState& console) {
    std::vector<std::string> names;
    for (const auto& block : console.results) {
        for (const auto& column : block.result.columns) {
            names.push_back(column.name);
        }
    }
    // unique removes only neighbouring duplicates, so the names have to be sorted first. Blocks
    // with "name, id" and "id" give "id, name".
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    console.column_names = std::move(names);
}

std::string console_result_blocks(ConsoleState& console, std::string_view connection,
                                  std::vector<worker::StatementResult> outcomes, std::time_t at) {
    std::erase_if(console.results, [](const ResultBlock& b) { return !b.pinned; });
    // Taken after the unpinned blocks are gone, so it is the index of the run's first new block.
    const std::size_t kept = console.results.size();
    std::uint64_t total_ms = 0;
    bool failed = false;
    std::optional<std::string> last_label;
    for (auto& outcome : outcomes) {
        total_ms += outcome.elapsed_ms;
        // A failed statement gets a log line but no block. The loop goes on, so results of the
        // other outcomes are still shown.
        if (!outcome.result) {
            push_console_log(console, new_console_log_entry(outcome.sql, outcome.result.error(), at, false));
            failed = true;
            continue;
        }
        auto& result = *outcome.result;
        // Logging and the short label come first, because the statement and the result are moved
        // into the block further down.
        push_console_log(console, new_console_log_entry(outcome.sql, result_summary(result, outcome.elapsed_ms), at, true));
        last_label = short_label(result);
        if (result.columns.empty()) {
            continue;
        }
        ResultBlock block;
        // The id comes from a counter and not from the position, so it still names this block
        // after others are closed.
        block.id = console.next_block_id++;
        std::string title;
        if (auto table = engine::sql::table_after_from(outcome.sql)) {
            title = engine::sql::unqualified_name(*table);
        }
        // Without a table name the title uses the block's position, pinned blocks included: after
        // two kept blocks the next is "Résultat 3".
        if (title.empty()) {
            title = fmt::format("Résultat {}", console.results.size() + 1);
        }
        block.title = result.truncated ? fmt::format("{} ({}+)", title, CONSOLE_ROW_LIMIT) : title;
        block.editable = has_editable_source(outcome.sql, result);
        block.sql = std::move(outcome.sql);
        block.connection = std::string(connection);
        block.result = std::move(result);
        console.results.push_back(std::move(block));
    }
    // With two pinned blocks and three new ones, success selects index 2, the first new result,
    // and a failure selects 5, the log. A run without result sets leaves `kept` equal to the
    // count, so the log is selected as well.
    console.selected_result = failed ? console.results.size() : kept;
    rebuild_column_names(console);
    if (failed) {
        return fmt::format("Erreur · {} ms", total_ms);
    }
    // The label is that of the last successful statement, the time is the sum: an insert of 5 ms
    // followed by a query of 3 rows in 7 ms gives "3 lignes · 12 ms".
    if (last_label) {
        return fmt::format("{} · {} ms", *last_label, total_ms);
    }
    return fmt::format("{} ms", total_ms);
}

std::string console_refresh_result(ConsoleState& console, std::uint64_t block_id,
                                   std::vector<worker::StatementResult> outcomes, std::time_t at) {
    std::string status;
    for (auto& outcome : outcomes) {
        // The block may have been closed while the statement ran. The outcome is then only logged.
        auto block = std::ranges::find(console.results, block_id, &ResultBlock::id);
        if (!outcome.result) {
            status = fmt::format("Erreur · {} ms", outcome.elapsed_ms);
            push_console_log(console, new_console_log_entry(outcome.sql, outcome.result.error(), at, false));
            if (block != console.results.end()) {
                // The error is set beside the old result, which stays visible.
                block->error = outcome.result.error();
            }
            continue;
        }
        status = result_summary(*outcome.result, outcome.elapsed_ms);
        push_console_log(console, new_console_log_entry(outcome.sql, status, at, true));
        // An outcome without columns leaves the block's earlier result in place.
        if (block != console.results.end() && !outcome.result->columns.empty()) {
            // Editability is worked out from the new result before the next line moves it away.
            block->editable = has_editable_source(block->sql, *outcome.result);
            block->result = std::move(*outcome.result);
            // The grid state refers to rows of the old result, so it is reset together with the
            // replacement.
            grid::reset_grid_state(block->grid);
            block->generation = grid::next_result_generation();
            block->error.reset();
        }
    }
    rebuild_column_names(console);
    return status;
}

void apply_edit_target(ResultBlock& block, std::optional<engine::nosql::NosqlEditTarget> target) {
    block.written_edits.clear();  // they belonged to the result this one replaces
    if (!target) {
        block.editable = false;
        block.edit_target.reset();
        return;
    }
    std::string title;
    if (const auto* key = std::get_if<engine::nosql::RedisKeyTarget>(&*target)) {
        title = engine::nosql::redis::display_bytes(key->key);
        // Module types have no row form to write back through.
        block.editable = engine::nosql::redis::parse_redis_type(key->key_type).kind !=
                         engine::nosql::redis::RedisType::Kind::Other;
    } else {
        // std::get throws if the target is neither a Redis key nor a document collection, so a
        // further kind of target needs its own branch.
        title = std::get<engine::nosql::mongo::DocumentsTarget>(*target).collection;
        block.editable = true;
    }
    block.title = block.result.truncated ? fmt::format("{} ({}+)", title, CONSOLE_ROW_LIMIT) : std::move(title);
    block.edit_target = std::move(target);
}

ConsoleSubmitReport apply_console_submit_done(ConsoleState& console,
                                              const std::expected<std::uint64_t, std::string>& result,
                                              bool manual_mode, std::uint64_t applied) {
    ConsoleSubmitReport report;
    // Takes the id and clears it in one step, so no return path leaves the console marked as
    // submitting.
    const auto id = std::exchange(console.submitting_block, std::nullopt);
    auto block = id ? std::ranges::find(console.results, *id, &ResultBlock::id) : console.results.end();
    const bool found = block != console.results.end();
    // The sent edits are taken off the block in either case. On success they are dropped; on
    // failure they serve to record which ones were written.
    auto sent = found ? std::exchange(block->sent_edits, {}) : std::vector<engine::nosql::mongo::DocumentEdit>{};
    if (!result) {
        // The edits stay: the user may correct them and send again.
        const bool nosql = found && block->edit_target.has_value();
        if (found) {
            block->submit_error = result.error();
            engine::nosql::mongo::keep_written_edits(block->written_edits, std::move(sent), applied);
        }
        // A MongoDB or Redis write has no transaction: what it reached stays written.
        report.status = nosql ? fmt::format("Submit interrompu : {}", result.error())
                              : fmt::format("Submit annulé (transaction annulée) : {}", result.error());
        report.error = true;
        return report;
    }
    report.status = fmt::format("{} modification(s) appliquée(s)", *result);
    // A block closed in the meantime changes only the status text; there is nothing to clean up or
    // rerun.
    if (found) {
        grid::discard_pending_changes(block->grid);
        block->error.reset();
        block->submit_error.reset();
        block->written_edits.clear();
        // Without a statement there is nothing to rerun, and the note about the pending commit is
        // left out too.
        if (!block->sql.empty()) {
            report.rerun_block = block->id;
            if (manual_mode) {
                report.status += " (en attente de Commit)";
            }
        }
    }
    return report;
}

void close_result_block(ConsoleState& console, std::size_t index) {
    // This also covers the log's index, which equals the number of blocks.
    if (index >= console.results.size()) {
        return;
    }
    console.results.erase(console.results.begin() + static_cast<std::ptrdiff_t>(index));
    // The index drops when an earlier block goes, or when it would pass the log's new place: with
    // three blocks and the log selected (3), closing block 1 gives 2, again the log. Closing the
    // selected block keeps the index, which then points to the next block or, after the last one,
    // to the log.
    if (index < console.selected_result || console.results.size() < console.selected_result) {
        --console.selected_result;
    }
    rebuild_column_names(console);
}

}  // namespace ql::gui::tabs
