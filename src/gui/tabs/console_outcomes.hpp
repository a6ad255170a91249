// A console run's results as result tabs and log lines, their short texts, and the run
// requests built from the editor's text, selection and cursor.
#pragma once

#include "gui/tabs/tabs.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

inline constexpr std::uint64_t CONSOLE_ROW_LIMIT = 1000;

// What to run: a script, statement after statement, or the statement under the cursor.
namespace run_request {
struct Script {
    std::string text;
    bool operator==(const Script&) const = default;
};
struct AtCursor {
    std::string text;
    std::size_t cursor = 0;
    bool operator==(const AtCursor&) const = default;
};
}  // namespace run_request
using RunRequest = std::variant<run_request::Script, run_request::AtCursor>;

// The selected text when it is a valid, non-blank range; else the statement at the cursor;
// nothing for a blank console.
[[nodiscard]] std::optional<RunRequest> selection_run_request(
    std::string_view text, const std::optional<std::pair<std::size_t, std::size_t>>& selection, std::size_t cursor);
// The whole text, unless it is blank.
[[nodiscard]] std::optional<RunRequest> text_run_request(std::string_view text);

[[nodiscard]] std::string affected_rows_text(std::uint64_t rows, bool count_unknown);
[[nodiscard]] std::string result_summary(const engine::records::QueryResult& result,
                                         std::uint64_t elapsed_ms);
[[nodiscard]] bool has_editable_source(std::string_view sql, const engine::records::QueryResult& result);

// The first line of the trimmed text, at most `limit` characters, "…" when cut.
[[nodiscard]] std::string truncate_first_line(std::string_view text, std::size_t limit);
[[nodiscard]] std::string format_time_hms(std::time_t at);
[[nodiscard]] ConsoleLogEntry new_console_log_entry(std::string sql, std::string summary, std::time_t at, bool ok);
// Appends, dropping the oldest beyond 2000; returns the new length.
std::size_t push_console_log(ConsoleState& console, ConsoleLogEntry entry);
void rebuild_column_names(ConsoleState& console);

// A new run: unpinned blocks give way to the run's result sets; returns the run's status.
std::string console_result_blocks(ConsoleState& console, std::string_view connection,
                                  std::vector<worker::StatementResult> outcomes, std::time_t at);
// A run that re-executed the statement of block `block_id`.
std::string console_refresh_result(ConsoleState& console, std::uint64_t block_id,
                                   std::vector<worker::StatementResult> outcomes, std::time_t at);

// Gives a block the object its edits are written to (a Redis key or a collection); none
// makes the block read-only and keeps its title.
void apply_edit_target(ResultBlock& block, std::optional<engine::nosql::NosqlEditTarget> target);

// What a console submit did to its block, for the status line and the re-run that follows.
struct ConsoleSubmitReport {
    std::string status;
    bool error = false;
    // The block to run again (its statement, connection and scope), after a success.
    std::optional<std::uint64_t> rerun_block;
};
// Takes `submitting_block` and applies the submit's outcome to that block, when it still
// exists: a success drops its pending edits, a failure keeps them and shows the error. Of a
// MongoDB write, `applied` edits reached the server before it stopped: they are kept as
// written and the status says the write was cut short, not undone.
[[nodiscard]] ConsoleSubmitReport apply_console_submit_done(ConsoleState& console,
                                                            const std::expected<std::uint64_t, std::string>& result,
                                                            bool manual_mode,
                                                            std::uint64_t applied = 0);

// Removes result block `index`, keeping the same block (or the log) selected.
void close_result_block(ConsoleState& console, std::size_t index);

}  // namespace ql::gui::tabs
