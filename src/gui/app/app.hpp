// The window application's state and rules, without any drawing: what it loads at start,
// the status line and progress, the tabs and their jobs, the events jobs send back, the
// console autosave and the save on close. The window frame draws over this.
#pragma once

#include "engine/config/config.hpp"
#include "engine/db/sign_in_notifier.hpp"
#include "engine/ops/tx.hpp"
#include "engine/services/history.hpp"
#include "engine/services/query_tabs.hpp"
#include "gui/tabs/data_tab.hpp"
#include "engine/services/table_cache.hpp"
#include "gui/app/config_saving.hpp"
#include "gui/app/modal.hpp"
#include "gui/app/records.hpp"
#include "gui/tabs/console_outcomes.hpp"
#include "gui/tabs/tabs.hpp"
#include "gui/value_panel/value_panel.hpp"
#include "gui/worker/console_jobs.hpp"
#include "gui/worker/nosql_jobs.hpp"
#include "gui/widgets/theme_choice.hpp"
#include "gui/worker/worker.hpp"
#include "updater/updater.hpp"

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ql::gui::app {

using engine::config::AppConfig;
using engine::config::QueryTab;
using engine::config::QueryTabsState;
using engine::services::History;
using widgets::Theme;
using worker::JobId;
using worker::TabId;

inline constexpr std::string_view APP_TARGET = "quietLighthouse::gui::app";

// The application's three files. Loading tells an absent file (a first start: empty
// state) from one that exists but cannot be read (an error).
class Storage {
public:
    virtual ~Storage() = default;
    virtual std::expected<AppConfig, std::string> load_config() = 0;
    virtual std::expected<void, std::string> save_config(const AppConfig& config) = 0;
    virtual std::expected<QueryTabsState, std::string> load_consoles() = 0;
    virtual std::expected<void, std::string> save_consoles(const QueryTabsState& state) = 0;
    virtual std::expected<History, std::string> load_history() = 0;
    virtual std::expected<void, std::string> save_history(const History& history) = 0;
    // True where the configuration's secrets are kept apart from its file, in a store whose
    // calls block (the keyring): the window then loads the file with load_config_file, the
    // secrets with load_secrets on a thread, and saves on a thread.
    virtual bool secrets_apart() const { return false; }
    virtual std::expected<AppConfig, std::string> load_config_file() { return load_config(); }
    virtual std::expected<void, std::string> load_secrets(AppConfig& /*config*/) { return {}; }
};

// config.toml, queries.toml and history.json in the configuration folder.
class FileStorage : public Storage {
public:
    std::expected<AppConfig, std::string> load_config() override;
    std::expected<void, std::string> save_config(const AppConfig& config) override;
    std::expected<QueryTabsState, std::string> load_consoles() override;
    std::expected<void, std::string> save_consoles(const QueryTabsState& state) override;
    std::expected<History, std::string> load_history() override;
    std::expected<void, std::string> save_history(const History& history) override;
    bool secrets_apart() const override { return true; }
    std::expected<AppConfig, std::string> load_config_file() override;
    std::expected<void, std::string> load_secrets(AppConfig& config) override;
};

using tabs::ConsoleState;
using tabs::Tab;

enum class TxMode : std::uint8_t { Automatic, Starting, Manual };

// The keys of one Redis database as the explorer's key tree holds them.
struct RedisKeyTree {
    std::vector<engine::nosql::redis::KeyInfo> keys;
    bool truncated = false;  // the scan stopped at its cap
};

struct OpenConnection {
    engine::config::ConnectionConfig config;
    std::vector<engine::ops::TableGroup> tables;
    std::shared_ptr<engine::db::DbConnection> engine;
    TxMode tx_mode = TxMode::Automatic;
    std::shared_ptr<engine::ops::ManualTransaction> tx_connection;  // present in manual mode
    bool tx_ending = false;
    bool tx_leave_after_end = false;
    // What the explorer shows below the connection, and the jobs loading it.
    std::map<std::string, std::expected<engine::db::TableStructure, std::string>> table_details;
    std::map<std::string, JobId> details_loading;
    std::map<std::uint8_t, std::expected<RedisKeyTree, std::string>> key_trees;
    std::map<std::uint8_t, JobId> keys_loading;
    std::optional<std::map<std::uint8_t, std::uint64_t>> key_counts;  // from INFO keyspace
    std::optional<engine::services::TableCache> column_cache;          // created on first use
    // MySQL/MariaDB: the columns' full definitions, by table (see job_table_structure).
    std::map<std::string, std::vector<engine::ops::ColumnSpec>> column_definitions;
};

// The connection a job of that connection must use: the manual transaction in manual mode,
// else the shared connection; none when it is not open.
using JobConnection = worker::JobConnection;
[[nodiscard]] std::optional<JobConnection> connection_handle(const std::map<std::string, OpenConnection>& connections,
                                                             const std::string& name);
// Statements run in the open manual transaction, 0 when none is open. Reads the published
// status, so the window never waits for a job holding the transaction.
[[nodiscard]] std::uint64_t open_transaction(TxMode mode, const std::shared_ptr<engine::ops::ManualTransaction>& tx);

// What the console toolbar shows of a connection's transaction mode. Built from the
// published status only, never under the transaction's own lock.
namespace tx_view {
struct NotOpen {};
struct Auto {};
struct ManualStarting {};
struct Manual {
    bool busy = false;
    std::uint64_t pending = 0;
    bool active = false;
    bool failed = false;
};
}  // namespace tx_view
using ConnectionTxView = std::variant<tx_view::NotOpen, tx_view::Auto, tx_view::ManualStarting, tx_view::Manual>;
[[nodiscard]] ConnectionTxView open_connection_state(const std::map<std::string, OpenConnection>& connections,
                                                     const std::string& name);

namespace update_status {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    updater::ReleaseInfo release;
};
struct Downloading {
    updater::ReleaseInfo release;
};
struct Installed {
    updater::ReleaseInfo release;
};
struct Failed {
    std::string error;
};
}  // namespace update_status
using UpdateStatus = std::variant<update_status::Idle, update_status::Checking, update_status::UpToDate,
                                  update_status::Available, update_status::Downloading, update_status::Installed,
                                  update_status::Failed>;

// What the release-check and install threads send back.
namespace release_check {
struct Found {
    updater::ReleaseInfo release;
};
struct UpToDate {};
struct Failed {
    std::string error;
};
// Success: the installer left to run after the window closes, if any.
struct InstallEnded {
    std::expected<std::optional<std::filesystem::path>, std::string> result;
};
}  // namespace release_check
using ReleaseCheck =
    std::variant<release_check::Found, release_check::UpToDate, release_check::Failed, release_check::InstallEnded>;

using ReleaseChecker = std::function<std::expected<std::optional<updater::ReleaseInfo>, std::string>()>;
// Downloads and installs a release: the installer left to run after the window, if any.
using ReleaseInstaller =
    std::function<std::expected<std::optional<std::filesystem::path>, std::string>(const updater::ReleaseInfo&)>;
// The real installation, over the running program.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> install_release(
    const updater::ReleaseInfo& release);

// The release check's body: one message, then a repaint.
void release_check_thread(const ReleaseChecker& check, const std::optional<std::string>& skipped,
                          base::Channel<ReleaseCheck>::Sender sender, const worker::Waker& waker);

struct UpdateState {
    base::Channel<ReleaseCheck> channel;
    UpdateStatus status;
    std::optional<updater::PendingUpdate> exit_plan;
    std::optional<std::filesystem::path> installed;
    worker::Waker waker;
    bool banner_dismissed = false;
    bool manual_check = false;
    // The check the thread runs; tests replace the release site's.
    ReleaseChecker check = updater::check_for_update;
    // The installation the install thread runs; tests replace it.
    ReleaseInstaller install = install_release;
};

// At close: an installer left by a finished installation runs after the window, unless the
// user already planned something.
void plan_update_on_exit(UpdateState& update);
// The user's restart choice: relaunch, after the installer when one is left.
void plan_update_relaunch(UpdateState& update);

class App {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Loads configuration, saved consoles and history. `runtime` serves the connection
    // jobs (the engine spawns renewal tasks on it); it may be null where none are run.
    App(Storage& storage, worker::Spawner& spawner, base::Runtime* runtime, Clock clock = std::chrono::steady_clock::now);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Called by jobs from any thread to ask for a frame.
    void set_waker(worker::Waker waker);

    void set_status(std::string text, StatusKind kind);
    // The open connection for change (none when not open); every call bumps the revision
    // by which the explorer knows its rows are stale.
    [[nodiscard]] OpenConnection* open_connection_mut(const std::string& name);
    void start_progress(JobId job, std::uint64_t total, std::string label);
    [[nodiscard]] JobId next_job_id() { return ++job_counter; }

    // Appends a console and makes it active; returns its id.
    TabId add_console(std::string connection, std::string title, std::string text);
    // Removes the tab at `index`, aborting its cancellable jobs.
    void close_tab(std::size_t index);
    [[nodiscard]] Tab* find_tab(TabId id);
    [[nodiscard]] Tab* active_tab();
    // The active tab's connection when it is open, else the first open connection.
    [[nodiscard]] std::optional<std::string> active_tab_connection() const;

    // Starts connecting a saved connection (ignored while an attempt for it runs).
    void connect(const std::string& name);
    // Cancels a connection attempt; its late answer is dropped.
    void abort_connect(const std::string& name);
    // Runs the console's text on its connection; false with a status when it is not open.
    bool run_console(TabId tab);
    // A console's run request: the script, or the statement at the cursor; marks it running.
    void run_console_at_cursor(TabId tab, const tabs::RunRequest& request);
    // Opens a console on the connection ("Console n") and makes it active.
    TabId open_console_tab(const std::string& connection, std::string text);
    // The database a console of that connection works in: the given one, else the
    // connection's first; none unless the connection is an open MongoDB or Redis one.
    [[nodiscard]] std::optional<std::string> nosql_scope_for_console(const std::string& connection,
                                                                     std::optional<std::string> scope) const;
    // The console's cancel: stops its run on the server and logs "Annulé".
    void cancel_console_run(TabId tab);
    // Sends the edits of console result block `block` to the table its statement reads, in
    // the open manual transaction when there is one.
    void submit_console_sql(TabId tab, std::size_t block, const std::string& table,
                            std::vector<engine::records::Column> columns,
                            engine::records::RowChanges changes);
    // Sends the edits of a MongoDB or Redis console result block to its edit target.
    void submit_console_nosql(TabId tab, std::size_t block, const engine::records::RowChanges& changes);
    // The console now works on another connection.
    void switch_console_connection(TabId tab, const std::string& connection);
    // The tab strip's new-console button (and Ctrl+T).
    void new_console_for_active_connection();
    // Spawns a job outside the tab slots (explorer loads, table lists, imports); its event comes back
    // through the channel like any other.
    worker::TaskPtr spawn_event_job(worker::JobBody body, worker::FaultEvent fault);
    // The launch of every cancellable tab job: a new id, the slot's older job aborted, the
    // job spawned and tracked, its id written into the slot. Returns the id.
    JobId launch_tab_job(TabId tab, worker::Slot slot, const std::function<worker::JobBody(JobId)>& body,
                         const std::function<worker::WorkerEvent(JobId, std::string)>& fault);
    // Rolls a given-up manual transaction back in the background; nothing is reported.
    void request_rollback_on_close(std::shared_ptr<engine::ops::ManualTransaction> tx);
    [[nodiscard]] base::Runtime* runtime() const { return runtime_; }
    // Where jobs started outside the launchers (dialogs, transfers) send their event.
    [[nodiscard]] worker::EventSender event_sender() const { return events_.sender(); }
    // Stops one kind of work of a tab and stops waiting for it.
    void abort_tab_job(TabId tab, worker::Slot slot);
    // Remembers which connection test a form waits for (its events carry the id).
    JobId start_connection_test(worker::TaskPtr task);
    void abort_connection_test();
    // Spawns a job no tab waits for (dialog work, transfers): its event comes back like
    // any other.
    worker::TaskPtr spawn_detached(worker::JobBody body, worker::FaultEvent fault);
    [[nodiscard]] worker::Waker waker() const { return waker_; }

    // Where the sign-in code hands its prompts (from any thread).
    [[nodiscard]] base::Channel<engine::db::SignInPrompt>::Sender sign_in_sender() const {
        return sign_ins_.sender();
    }
    // Takes the waiting sign-in prompts and applies them in arrival order.
    void drain_sign_ins();
    // The last sign-in notice becomes the status line once no attempt or test runs.
    void show_deferred_sign_in_notice();
    // The sign-in banner's cancel: stops the attempt (or the form's test) waiting for it.
    void cancel_sign_in(const std::string& name);
    // The banner may offer cancel while an attempt or a test still runs for it.
    [[nodiscard]] bool sign_in_cancel_allowed(const std::string& name) const;

    // Takes every event waiting, without waiting, and applies them in order.
    void drain_events();
    void apply_event(worker::WorkerEvent event);

    // Ctrl+Tab steps collected by the input hook, applied once per frame.
    void apply_tab_cycle();
    // The status bar's theme button: next theme, stored in the configuration and saved.
    Theme cycle_theme();
    void save_config_with_status();

    [[nodiscard]] QueryTabsState query_tabs_state() const;
    // Writes queries.toml now (Ctrl+S).
    std::expected<void, std::string> save_consoles();
    // Posts the consoles two seconds after their last change; answers how long to wait
    // for the next frame when a save is still to come.
    std::optional<double> autosave();
    // Starts the background release check unless one is under way or an update is
    // downloading or installed; a manual check ignores the skipped version.
    void start_release_check(bool manual, std::optional<std::string> skipped);
    // Takes the release-check messages waiting, without waiting.
    void drain_release_checks();
    void apply_release_check(ReleaseCheck message);

    // Consoles, history, then configuration; runs once.
    void persist_on_close();
    // The window's close button: true when the window may close (everything saved), false
    // when the quit dialog now asks first (manual transactions or unsent edits).
    [[nodiscard]] bool handle_close_request();
    // Moves the cell being edited in each of the tab's grids into its pending edits.
    void commit_tab_cell_edits(Tab& tab);
    // The tab holds edits not sent to the server; call after commit_tab_cell_edits.
    [[nodiscard]] bool tab_has_unsaved_edits(const Tab& tab) const;
    // Tabs of that connection (of all when none) holding edits not sent to the server; cells
    // being edited count, as they are committed first.
    [[nodiscard]] std::uint64_t count_unsaved_tabs(const std::optional<std::string>& connection = std::nullopt);
    // The tab strip's close and Ctrl+W: an empty console or a tab without unsent edits closes
    // at once; a console with text or a tab with unsent edits asks first.
    void request_close_tab(std::size_t index);
    // The close dialog's "apply, then close": sends the tab's edits and closes it once they
    // are applied.
    void apply_then_close_tab(TabId id);
    [[nodiscard]] std::optional<std::size_t> tab_index(TabId id) const;

    // Carries out a dialog's answer; says whether the dialog stays open.
    ModalKeep apply_modal_outcome(Modal& dialog, const ModalOutcome& outcome);
    // After the dialog taken out of `modal` was shown: applies its answer and puts it back
    // unless it closed or another dialog opened meanwhile.
    void settle_modal(Modal dialog, const std::optional<ModalOutcome>& outcome);

    // Dialogs: each opener stores a new dialog in the slot (replacing an open one).
    void open_modal(Modal dialog);
    void open_connection_form(const std::optional<std::string>& saved_name, std::string folder = {});
    void open_delete_connection(std::string name);
    void open_history(std::string search = {});
    void open_table_search();
    void open_folder_dialog(dialogs::FolderDialogKind kind, std::string context);
    void open_end_transaction(std::string connection);
    // Every dialog other than the quit dialog.
    ModalKeep apply_dialog_outcome(Modal& dialog, const ModalOutcome& outcome);
    // A dialog that leaves the slot: a closed connection form stops its test.
    void dialog_closed(const Modal& dialog);
    // The answer of a connection test, for the form that started it.
    void apply_connection_tested(const worker::ConnectionTested& event);
    // Closes an open connection, rolling back its manual transaction, and says so.
    void disconnect(const std::string& name);
    // Opens the table's data on an open connection (an error status for Redis).
    void open_table(const std::string& connection, const std::string& schema, const std::string& table);
    // Starts testing the form's configuration; its answer carries the returned id.
    JobId start_form_test(const engine::config::ConnectionConfig& tested);
    // The connection form's save: a new entry, or the edited one replaced in place with its
    // open connection kept, renamed or closed.
    void save_connection(engine::config::ConnectionConfig built, const std::optional<std::string>& saved_name);
    [[nodiscard]] std::size_t count_tabs_of(const std::string& connection) const;
    // Statements of the open manual transaction of that connection, 0 when none.
    [[nodiscard]] std::uint64_t open_statements(const std::string& connection) const;
    // MongoDB documents tabs and Redis keys tabs, each found again by what it shows.
    TabId open_documents_tab(const std::string& connection, const std::string& database,
                             const std::string& collection);
    TabId open_keys_tab(const std::string& connection, std::uint8_t db, const std::optional<std::string>& key);
    // A documents tab's change: the page again (and the count when it asks for it).
    void apply_documents_change(TabId tab, const tabs::DocumentsChange& change);
    // The same, unless the grid holds unsent edits: then the change waits and the user is
    // asked to discard them or write them first.
    void apply_documents_change_or_confirm(TabId tab, tabs::DocumentsChange change);
    // The answer to that question: 0 write the edits then apply the change once written,
    // 1 discard them and apply it, 2 drop the change and keep the edits.
    void settle_documents_pending_change(TabId tab, std::uint8_t choice);
    void run_documents_pipeline(TabId tab);
    // Writes the documents grid's pending edits by _id; false (the reason on the status
    // line) when the write did not start.
    bool submit_documents(TabId tab);
    // Writes the documents tab's edits by _id; the write is never aborted. False when it
    // did not start.
    bool request_mongo_update(TabId tab, std::vector<engine::nosql::mongo::DocumentEdit> edits);
    // The export dialog of the documents tab's collection.
    void export_documents(TabId tab);
    void apply_keys_tab_action(TabId tab, const tabs::KeysAction& action);
    // Ctrl+R: the active tab's data again (table data keeps its filter, sort and page and
    // asks first over unsent edits); consoles and DDL tabs reload their connection's tables.
    void refresh_active_tab();
    // A MongoDB or Redis console's run; unless `confirmed`, dangerous commands hold it back
    // for a confirmation first.
    void run_nosql_console(TabId tab, const tabs::RunRequest& request, bool confirmed);
    // The document editor on a new document, the selected one, or a copy of it.
    void ask_document_editor(TabId tab, bool new_document, bool duplicate);
    // The key row the user clicked, by its exact bytes.
    void select_key_row(TabId tab, std::size_t row);

    // Load failures of this run: such a file is never written over.
    bool config_load_failed = false;
    bool consoles_load_failed = false;
    bool history_load_failed = false;

    AppConfig config;
    History history;
    std::uint64_t history_revision = 0;
    Theme theme = Theme::System;
    std::vector<Tab> tabs;
    std::size_t active = 0;
    TabId next_tab_id = 1;
    std::vector<QueryTab> pending_consoles;
    std::string status_text = "Prêt";
    StatusKind status_kind = StatusKind::Info;
    std::vector<ProgressEntry> progress;
    JobId job_counter = 0;
    std::map<std::string, OpenConnection> connections;
    std::set<std::string> connecting;
    std::map<std::string, JobId> connect_attempts;  // the attempt awaited for each name
    std::uint64_t connections_revision = 0;
    std::unordered_map<std::string, std::string> connection_errors;
    std::int64_t tab_cycle_steps = 0;
    bool value_panel_visible = false;
    // The value panel's cell, its draft and the foreign-key preview it shows.
    value_panel::ValuePanelState value_panel;
    bool persisted_on_close = false;
    std::optional<Modal> modal;
    UpdateState update;
    // Shared with main, which carries the plan out after the window has closed.
    std::shared_ptr<updater::PendingUpdateSlot> pending_update;
    bool quit_confirmed = false;
    bool close_window_requested = false;  // the frame turns it into a close request
    std::optional<std::chrono::steady_clock::time_point> console_dirty_since;
    std::map<std::string, std::string> pending_sign_ins;  // connection name -> browser address
    std::optional<std::string> deferred_sign_in_notice;
    std::optional<JobId> pending_test;  // the connection test the open form waits for
    // A result the user asked to write to a file: the window asks for the path, then
    // export_result_to_file starts the job. The result is the copy taken at the request.
    struct ResultExportRequest {
        std::string connection;
        engine::records::QueryResult result;
        std::string table;
    };
    std::optional<ResultExportRequest> result_export_request;
    // Folders renamed through the folder dialog, with the folder list before: the explorer
    // carries its open and closed marks over to the new paths.
    struct FolderRename {
        std::vector<std::string> folders_before;
        std::string from;
        std::string to;
    };
    std::vector<FolderRename> folder_renames;
    std::set<JobId> result_exports;  // the result exports started and not yet reported
    std::optional<std::string> last_test_result;
    bool free_consoles_restored = false;
    // Counts the dialogs stored in the slot, so a dialog that replaces another is new to the
    // dialog layer even with the same title.
    std::uint64_t modal_serial = 0;
    // Dialogs the keys tab asks for (rename, delete, new key, discard edits): the dialog
    // layer takes them from here.
    struct KeysDialogRequest {
        TabId tab = 0;
        std::string connection;
        std::uint8_t db = 0;
        std::optional<std::string> key;  // exact bytes
        tabs::KeysAction action;
    };
    std::optional<KeysDialogRequest> keys_dialog_request;
    // The document editor a documents tab asks for: the document to start from (none: a new
    // one) and whether it is written as a new document.
    struct DocumentEditorRequest {
        TabId tab = 0;
        std::string connection;
        worker::CollectionTarget target;
        std::optional<engine::nosql::mongo::BsonDoc> document;
        bool insert = true;
    };
    std::optional<DocumentEditorRequest> document_editor_request;
    // A NoSQL console run held back until its dangerous commands are confirmed; the dialog
    // layer shows the warnings and, on confirmation, runs it with `run_nosql_console(…, true)`.
    struct NosqlConfirmRequest {
        TabId tab = 0;
        tabs::RunRequest request;
        std::vector<engine::nosql::ScriptWarning> warnings;
    };
    std::optional<NosqlConfirmRequest> nosql_confirm_request;
    // The table-data and DDL tabs among `tabs`, by tab id.
    std::map<TabId, tabs::TableDataState> data_tabs;
    std::map<TabId, tabs::DdlTabState> ddl_tabs;

private:
    void on_connected(OpenConnection open);
    void apply_console_outcome(Tab& tab, worker::QueryOutcome& outcome);
    void apply_console_nosql_outcome(Tab& tab, worker::NosqlOutcome& outcome);
    void apply_console_submit_done(Tab& tab, const worker::SubmitDone& done);
    // Runs block `block_id`'s statement again into that block; false when it cannot now.
    bool rerun_console_block(TabId tab, std::uint64_t block_id);
    void mark_console_running(Tab& tab);
    void apply_nosql_tab_event(Tab& tab, worker::WorkerEvent& event);
    // True when the event was one of the NoSQL connection events (tree, INFO, operations).
    bool apply_nosql_event(worker::WorkerEvent& event);
    void request_documents(TabId tab, bool count);
    void request_keys_page(TabId tab, bool append);
    void request_key_value(TabId tab, std::uint64_t offset);
    void save_keys(TabId tab, tabs::KeySaveRequest request);
    // A write of a tab: its id in the slot, never tracked for abort, always reported.
    JobId launch_write_job(TabId tab, worker::Slot slot, const std::function<worker::JobBody(JobId)>& body,
                           const std::function<worker::WorkerEvent(JobId, std::string)>& fault);
    std::shared_ptr<engine::db::DbConnection> nosql_connection(const std::string& name);

    Storage* storage_;
    worker::Spawner* spawner_;
    base::Runtime* runtime_;
    Clock clock_;
    base::Channel<worker::WorkerEvent> events_;
    base::Channel<engine::db::SignInPrompt> sign_ins_;
    worker::Waker waker_;
    worker::TabTasks tab_tasks_;
    std::map<std::string, worker::TaskPtr> connect_tasks_;
    worker::TaskPtr test_task_;
    BackgroundWriter<History> history_writer_;
    BackgroundWriter<QueryTabsState> consoles_writer_;
    // Puts the secrets read at start into the configuration once they are in, and shows a
    // failed background save.
    void apply_config_secrets();
    bool secrets_applied_ = true;
    std::shared_ptr<ConfigSaving> config_saving_ = std::make_shared<ConfigSaving>();
    BackgroundWriter<ConfigSave> config_writer_;
};

}  // namespace ql::gui::app
