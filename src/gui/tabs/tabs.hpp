// The central tabs as data: what a tab holds, the job slots it waits on, a console's text,
// results and log, and the few edits of the tab list. No drawing here.
#pragma once

#include "engine/records/result.hpp"
#include "engine/console/completion_front.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/result_grid_state.hpp"
#include "gui/tabs/documents.hpp"
#include "gui/tabs/keys.hpp"
#include "gui/worker/events.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

using worker::JobId;
using worker::TabId;

inline constexpr std::size_t CONSOLE_LOG_LIMIT = 2000;
inline constexpr float EDITOR_START_HEIGHT = 220.0F;

// One result set of a console run, shown as one result tab.
struct ResultBlock {
    std::uint64_t id = 0;
    std::string title;
    std::string sql;
    std::string connection;
    engine::records::QueryResult result;
    grid::GridState grid;
    // Changes with every result the block shows (see `next_result_generation`).
    std::uint64_t generation = grid::next_result_generation();
    std::optional<std::string> error;         // of the last failed refresh
    std::optional<std::string> submit_error;  // of the last failed submit, edits kept
    // MongoDB and Redis: what the block's edits are written to, and why they may not be.
    std::optional<engine::nosql::NosqlEditTarget> edit_target;
    // MongoDB: the edits of the write under way, and those a write that failed part way
    // already put on the server, left out of the next one.
    std::vector<engine::nosql::mongo::DocumentEdit> sent_edits;
    std::vector<engine::nosql::mongo::DocumentEdit> written_edits;
    std::optional<std::string> note;
    std::optional<std::string> scope;  // the database the statement ran in
    bool pinned = false;
    bool editable = false;
};

struct ConsoleLogEntry {
    std::string sql;
    std::string summary;
    std::string time;     // local "%H:%M:%S"
    std::string preview;  // first line, at most 120 characters
    bool ok = true;
};

struct ConsoleState {
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    std::optional<std::uint64_t> submitting_block;
    std::optional<std::uint64_t> loading_block;
    std::string text;
    std::vector<ResultBlock> results;
    std::deque<ConsoleLogEntry> log;
    std::vector<std::string> column_names;
    std::optional<std::string> nosql_scope;
    std::optional<std::chrono::steady_clock::time_point> run_started;
    // On the heap so the editor may keep a stable reference across frames.
    std::unique_ptr<engine::console::CompletionState> completion =
        std::make_unique<engine::console::CompletionState>();
    std::size_t cursor = 0;
    std::size_t selected_result = 0;
    std::uint64_t next_block_id = 1;
    float editor_height = EDITOR_START_HEIGHT;
    bool cursor_pending = true;
    bool modified = false;
};

// A table-data or DDL tab: the application keeps its state, by tab id.
struct TableTab {};

// The kinds of tab.
using TabKind = std::variant<ConsoleState, DocumentsState, KeysState, TableTab>;

struct Tab {
    TabId id = 0;
    std::string connection;
    std::string title;
    worker::JobSlots slots;
    std::optional<std::string> summary;
    TabKind kind;

    [[nodiscard]] ConsoleState* console() { return std::get_if<ConsoleState>(&kind); }
    [[nodiscard]] const ConsoleState* console() const { return std::get_if<ConsoleState>(&kind); }
    [[nodiscard]] DocumentsState* documents() { return std::get_if<DocumentsState>(&kind); }
    [[nodiscard]] KeysState* keys() { return std::get_if<KeysState>(&kind); }
};

// The tab list with its active index and the next tab id (ids are never reused in a run).
struct TabList {
    std::vector<Tab>& tabs;
    std::size_t& active;
    TabId& next_id;
};

// Appends a tab, makes it active and returns its id.
TabId add_tab(TabList list, std::string connection, std::string title, TabKind kind);
// Removes the tab at `index` (none past the end), keeping the active tab where it can.
std::optional<Tab> remove_tab(TabList list, std::size_t index);

// A fresh console over `text`, the cursor clamped to it.
[[nodiscard]] ConsoleState new_console_state(std::string text, std::size_t cursor);

// Replaces the selection (or inserts at the cursor) with `inserted`; the range is snapped
// to character boundaries so a UTF-8 sequence is never cut. The caret follows the insert
// and is pushed into the editor on the next frame.
void replace_console_range(ConsoleState& console, std::string_view inserted);

// The byte where character `index` starts, or the text length past the end.
[[nodiscard]] std::size_t char_to_byte_index(std::string_view text, std::size_t index);
// `byte` clamped to the text and moved back to the start of its character.
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t byte);

// What a console's block waits for, if anything: its write, or the run or refresh that
// replaces its rows. A block that waits takes no edits.
[[nodiscard]] std::optional<std::string> row_busy_label(const ConsoleState& console, const ResultBlock& block,
                                                        bool running);

}  // namespace ql::gui::tabs
