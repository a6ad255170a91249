// The console's work: putting text into it, its selection and the clipboard, storing a
// result, and one run prepared on the loop, executed on a worker and applied on the loop.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tui/state/app_state.hpp"

namespace ql::tui {

void replace_active_query(AppState& state, std::string text);
// Removes the editor's selected text; returns it, or none without a selection.
std::optional<std::string> delete_editor_selection(AppState& state);
[[nodiscard]] std::optional<std::string> selected_editor_text(const AppState& state);
// Keeps the text and sends it to the terminal's clipboard with the next frame.
void copy_to_clipboard(AppState& state, std::string text);
// Puts a statement the program wrote into a console: the active one when it is blank or
// holds only what was put there this way before, else a new tab, so typed work is never
// replaced.
void show_generated_query(AppState& state, std::string text);
void store_result(AppState& state, engine::records::QueryResult result, std::optional<std::string> source);
[[nodiscard]] std::optional<std::string> selected_table_name(const AppState& state);
// The selected table's first rows as the active console's text (not run); focus Editor.
void open_selected_table_query(AppState& state);

// One console run, prepared on the loop, executed on a worker, applied on the loop.
struct RunJob {
    RunRequest kind = RunRequest::All;
    engine::db::DbConnection connection;
    std::string text;
    std::size_t cursor = 0;
};
struct RunOutcome {
    std::optional<engine::records::QueryResult> result;
    std::optional<std::string> source;
    std::string status;
};
// Sets the status and `busy`; none when there is nothing to run (the status says why).
[[nodiscard]] std::optional<RunJob> prepare_run(AppState& state, RunRequest kind);
[[nodiscard]] RunOutcome execute_run(const RunJob& job, std::stop_token stop);
void apply_run(AppState& state, RunOutcome outcome);

// The OSC 52 sequence that puts `text` on the terminal's clipboard.
[[nodiscard]] std::string osc52_copy(std::string_view text);

}  // namespace ql::tui
