// The one record the terminal front end works on: configuration, selections, the open
// connection, consoles, the current result, dialogs, status and layout sizes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "engine/config/config.hpp"
#include "engine/config/persisted.hpp"
#include "engine/config/secrets_load.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/sign_in_notifier.hpp"
#include "engine/records/result.hpp"
#include "engine/ops/schema.hpp"
#include "engine/services/table_cache.hpp"
#include "engine/sql/completion.hpp"
#include "engine/sql/lexer.hpp"
#include "lib/term/input.hpp"
#include "tui/state/connection_form.hpp"
#include "tui/state/nosql_state.hpp"
#include "tui/state/transfer_state.hpp"

namespace ql::tui {

enum class Focus : std::uint8_t { Connections, Tables, Editor, Results };

enum class TuiModal : std::uint8_t {
    None, NewConnection, EditConnection, EditRow, AddRow, DeleteRow, Truncate, BatchTruncate,
    SchemaDialog, Export, Import, BatchExport, BatchImport, FolderPrompt, NoSqlConfirm, ValueViewer,
    IndexList, NoSqlForm, NoSqlTransfer
};

struct SchemaEntry {
    std::string name;
    std::vector<std::string> tables;
    bool expanded = false;
};

// What a connect task hands back. The task owns it too, so an outcome that arrives after
// the attempt was dropped is closed with the last holder and never applied.
// The step the structure dialog is in; none shows its menu.
namespace schema_stage {
struct ViewColumns {
    std::vector<engine::ops::ColumnSpec> columns;
};
struct PickColumn {
    std::vector<engine::ops::ColumnSpec> columns;
    std::string action;
};
struct AddColumn {
    engine::ops::ColumnSpec column;
};
struct ModifyColumn {
    engine::ops::ColumnSpec column;
    std::string chosen_name;
};
struct ConfirmDrop {
    std::string column;
};
struct RenameColumn {
    std::string old_name;
    std::string new_name;
};
}  // namespace schema_stage
using SchemaStage = std::variant<schema_stage::ViewColumns, schema_stage::PickColumn, schema_stage::AddColumn,
                                 schema_stage::ModifyColumn, schema_stage::ConfirmDrop, schema_stage::RenameColumn>;

namespace folder_prompt {
struct MoveConnection {
    std::string connection;
};
struct NewFolder {};
struct RenameFolder {
    std::string path;
};
}  // namespace folder_prompt
using FolderPromptKind = std::variant<folder_prompt::MoveConnection, folder_prompt::NewFolder, folder_prompt::RenameFolder>;

struct FolderPromptState {
    FolderPromptKind kind;
    std::string input;
    std::size_t cursor = 0;
};

// The console's tokens from the last frame, reused for the unchanged start of the text.
struct EditorTokens {
    std::string text;
    std::vector<std::string> known;
    std::vector<engine::sql::SqlToken> tokens;
};

// One column load running on the runtime; the task fills the slot.
struct ColumnLoad {
    std::string key;
    base::TaskHandle task;
    std::shared_ptr<std::pair<std::mutex, std::optional<std::expected<std::vector<engine::sql::CompletionColumn>, std::string>>>>
        slot;
};

struct CompletionRequest {
    std::size_t tab = 0;
    std::size_t cursor = 0;
    std::string text;
};

struct ConnectSlot {
    std::mutex mutex;
    std::optional<std::expected<engine::db::DbConnection, std::string>> outcome;
};

struct ConnectAttempt {
    engine::config::ConnectionConfig config;
    base::TaskHandle task;
    std::shared_ptr<ConnectSlot> slot;
};

// Draws the whole screen between two steps of a long action; the loop passes it in.
using Redraw = std::function<void()>;

// A console run that the loop performs after routing the key, so that frames keep
// coming and Esc can cancel it.
enum class RunRequest : std::uint8_t { All, AtCursor };

struct SignInNotice {
    std::string connection;
    std::string address;
};

struct AppState {
    // Configuration and persistence.
    engine::config::AppConfig config;
    std::vector<engine::config::QueryTab> query_tabs;
    std::size_t active_tab = 0;
    engine::services::TableCache table_cache = engine::services::new_table_cache();
    // Why "config.toml" or "queries.toml" did not load at start: while set, this run never
    // saves over that file, so what could not be read is not replaced by an empty state.
    std::optional<std::string> config_load_error;
    // Passwords are saved in config.toml (mode 0600) because no desktop keyring answered;
    // known once the secrets were read at start.
    std::optional<bool> passwords_in_file;
    std::optional<std::string> tabs_load_error;
    // The consoles as queries.toml last received them, and when input last came: once
    // typing pauses, changed consoles are written (`autosave_tabs`).
    std::vector<engine::config::QueryTab> tabs_on_disk;
    std::size_t active_tab_on_disk = 0;
    std::optional<std::chrono::steady_clock::time_point> last_input_at;
    std::optional<std::string> autosave_error;

    // Connections panel and connection.
    std::size_t selected_connection = 0;
    std::optional<std::string> selected_folder;
    std::set<std::string> collapsed_folders;
    std::size_t connections_scroll = 0;
    std::optional<engine::db::DbConnection> connection;
    std::optional<engine::config::ConnectionConfig> active_connection;
    std::optional<ConnectAttempt> connect_attempt;
    bool connecting = false;
    bool busy = false;
    std::optional<std::string> connection_error;
    // Prompts of a browser sign-in, sent from the sign-in's thread (`install_sign_in_notifier`).
    std::shared_ptr<base::Channel<engine::db::SignInPrompt>> sign_in_receiver;
    std::optional<SignInNotice> sign_in_notice;
    std::optional<std::string> sign_in_note;
    std::optional<std::size_t> editing_connection;
    TuiConnectionForm connection_form;
    std::optional<FolderPromptState> folder_prompt;
    // The connection "d" asked to delete; only "y" confirms it.
    std::optional<std::size_t> pending_delete_connection;
    // Successful connects so far. A result remembers the one it was read through and a
    // row dialog the one it opened on: edits only ever go to the server a result came from.
    std::uint64_t connection_serial = 0;
    // Where connect tasks run; set by the entry before the loop starts.
    base::Runtime* runtime = nullptr;

    // Tables panel.
    std::vector<SchemaEntry> schemas;
    std::pair<std::size_t, std::size_t> selected_table{0, 0};
    std::size_t tables_scroll = 0;
    std::string table_filter;
    std::size_t table_filter_cursor = 0;
    bool table_filter_active = false;
    bool show_hidden = false;
    std::vector<std::string> known_names;

    // Editor.
    std::pair<std::optional<std::size_t>, std::optional<std::size_t>> editor_selection;
    std::vector<engine::sql::CompletionItem> completions;
    std::size_t completion_index = 0;
    bool completion_open = false;
    bool completion_refresh_pending = false;
    std::optional<CompletionRequest> completion_request;
    // Columns of tables the console refers to, loaded in the background for completion.
    std::vector<ColumnLoad> column_loads;
    std::map<std::string, std::vector<engine::sql::CompletionColumn>> column_cache;
    std::set<std::string> column_failures;
    // The last copied or cut text; also sent to the terminal's clipboard.
    std::string clipboard;
    std::optional<std::string> clipboard_osc52;
    std::optional<RunRequest> pending_run;
    // The last statement the program put into a console: replacing it loses nothing.
    std::string last_generated_query;
    mutable EditorTokens editor_tokens;
    // A console run is going on: Esc cancels it, typing goes on in the focused text field.
    bool query_running = false;
    bool query_cancellable = false;
    // Set by the loop: runs blocking engine work on the runtime while frames keep coming
    // (see `run_engine_work`); returns whether the user cancelled it.
    std::function<bool(std::function<void(std::stop_token)>, bool cancellable)> work_runner;
    // Set by the program: saves the work, gives the terminal back and ends the process
    // without waiting for engine work that cannot be stopped (a MongoDB command). It does
    // not return there.
    std::function<void()> quit_now;

    // Results panel.
    std::optional<engine::records::QueryResult> result;
    std::optional<std::string> result_sql;
    std::size_t result_offset = 0;
    std::size_t result_col_offset = 0;
    std::size_t result_page_rows = 0;
    std::size_t result_selected = 0;
    std::string result_filter;
    std::size_t result_filter_cursor = 0;
    bool result_filter_active = false;
    std::vector<std::uint16_t> column_widths;
    std::optional<std::uint64_t> result_connection_serial;
    std::string result_connection_name;
    // Bumped with every change of the current result's rows; the filtered rows are kept
    // for one (version, filter) pair.
    std::uint64_t result_version = 0;
    struct FilteredRows {
        bool valid = false;
        std::uint64_t version = 0;
        std::string filter;
        std::vector<std::size_t> rows;
    };
    mutable FilteredRows filtered_rows;

    // Row editor and row deletion.
    std::optional<std::vector<std::string>> row_values;
    std::optional<std::vector<std::string>> row_original;
    std::optional<std::string> row_table;
    std::vector<std::size_t> auto_columns;
    std::size_t row_field = 0;
    std::size_t row_cursor = 0;
    std::optional<std::uint64_t> row_connection_serial;
    // Structure dialog: the table quoted as shown, and as the catalogue names it.
    std::optional<std::string> schema_table;
    std::optional<engine::ops::TableName> schema_table_name;
    std::optional<SchemaStage> schema_stage;
    std::optional<std::string> schema_action;
    std::size_t schema_selected = 0;
    std::size_t schema_cursor = 0;
    // The key of the row the deletion question names; the question is answered for it.
    std::vector<std::pair<std::string, std::string>> delete_row_key;

    // Screen and run.
    Focus focus = Focus::Connections;
    TuiModal modal = TuiModal::None;
    std::string status = "Press ? for help";
    std::uint16_t left_width = 25;
    std::uint16_t editor_height = 40;
    bool debug = false;
    bool no_animations = false;
    bool quit = false;

    // The secrets of `config` while they are still being read off the loop thread (null
    // once they are in): a save or a connect until then waits for them, never goes without.
    std::shared_ptr<engine::config::SecretsLoad> config_secrets;
    // Export, import and emptying dialogs.
    std::optional<ExportState> export_state;
    std::optional<ImportState> import_state;
    std::optional<std::string> truncate_target;
    // The rows the table holds when the question is asked; none when counting failed.
    std::optional<std::uint64_t> truncate_rows;
    std::optional<BatchExportState> batch_export;
    std::optional<BatchImportState> batch_import;
    std::optional<BatchTruncateState> batch_truncate;
    // A confirmed dialog whose action the loop runs next, with the screen at hand.
    std::optional<TuiModal> pending_action;

    // MongoDB and Redis: key browsers, the result's edit target and the NoSQL dialogs.
    NosqlState nosql;
};

// `tabs` is what loading "queries.toml" gave; a failure starts with the single default
// tab and is remembered so that the file is not saved over.
[[nodiscard]] AppState new_app_state(engine::config::AppConfig config, bool debug, bool no_animations,
                                     std::expected<engine::config::QueryTabsState, std::string> tabs);
// Loads the saved consoles itself.
[[nodiscard]] AppState new_app_state(engine::config::AppConfig config, bool debug, bool no_animations);

// Runs blocking engine work through the loop's `work_runner` when there is one (typing
// goes on meanwhile, Esc cancels a cancellable job), else right here. True when cancelled.
bool run_engine_work(AppState& state, const std::function<void(std::stop_token)>& job, bool cancellable);

// `run_engine_work` for a call that gives a value: the call's own value (a stopped call
// says so in it), or none when it was stopped before it began. A call the engine cannot
// stop part way (MongoDB, Redis) is not `cancellable`: it runs to its end.
template <typename Call>
[[nodiscard]] auto engine_work_value(AppState& state, Call&& call, bool cancellable = true)
    -> std::optional<decltype(call(std::stop_token{}))> {
    std::optional<decltype(call(std::stop_token{}))> value;
    (void)run_engine_work(
        state, [&](std::stop_token stop) { value.emplace(call(std::move(stop))); }, cancellable);
    return value;
}

// What a job that was stopped before it began gives.
inline constexpr std::string_view kNotStarted = "cancelled before it began";

// `engine_work_value` for a call that gives a std::expected: the call's value, or the
// failure `kNotStarted`.
template <typename Call>
[[nodiscard]] auto engine_work(AppState& state, Call&& call, bool cancellable = true)
    -> decltype(call(std::stop_token{})) {
    using Error = typename decltype(call(std::stop_token{}))::error_type;
    auto value = engine_work_value(state, std::forward<Call>(call), cancellable);
    if (!value) {
        return std::unexpected(Error(std::string(kNotStarted)));
    }
    return std::move(*value);
}

void set_status_message(AppState& state, std::string_view text);
void close_modal(AppState& state);

// Saves that refuse to replace a file that failed to load at start.
[[nodiscard]] std::expected<void, std::string> save_state_config(const AppState& state);
[[nodiscard]] std::expected<void, std::string> save_state_tabs(const AppState& state);
// How long typing must pause before changed consoles are written.
inline constexpr std::chrono::milliseconds kAutosavePause{1000};
// Writes the consoles when they changed since the last write and input paused for
// `kAutosavePause`; a failure shows once in the status. True when it wrote.
bool autosave_tabs(AppState& state, std::chrono::steady_clock::time_point now);

// The open connection's engine, else that of the last connected configuration.
[[nodiscard]] std::optional<engine::config::DbType> current_engine(const AppState& state);
[[nodiscard]] bool is_nosql(std::optional<engine::config::DbType> engine);
// The results panel is shown while there is a result, a connection error or an attempt.
[[nodiscard]] bool results_shown(const AppState& state);
// The current result was read through the connection open now (a result stored without a
// connection counts as such: nothing can be written without one anyway).
[[nodiscard]] bool result_from_open_connection(const AppState& state);
// Why the current result can no longer change: it came through an earlier connection.
[[nodiscard]] std::string earlier_connection_note(const AppState& state);
// The name of the open connection, for the questions that say where a change goes.
[[nodiscard]] std::string open_connection_name(const AppState& state);

}  // namespace ql::tui
