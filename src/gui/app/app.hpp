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
#include "gui/app/modal.hpp"
#include "gui/app/records.hpp"
#include "gui/widgets/theme.hpp"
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
};

// A console tab: its text and the jobs it waits for.
struct Tab {
    TabId id = 0;
    std::string connection;
    std::string title;
    std::string text;
    std::uint64_t cursor = 0;
    std::optional<std::string> scope;
    bool changed = false;  // set by the editor, cleared by the autosave
    worker::JobSlots slots;
    std::optional<std::string> summary;
    std::vector<worker::StatementResult> results;
};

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
};

// The connection a job of that connection must use: the manual transaction in manual mode,
// else the shared connection; none when it is not open.
using JobConnection =
    std::variant<std::shared_ptr<engine::db::DbConnection>, std::shared_ptr<engine::ops::ManualTransaction>>;
[[nodiscard]] std::optional<JobConnection> connection_handle(const std::map<std::string, OpenConnection>& connections,
                                                             const std::string& name);
// Statements run in the open manual transaction, 0 when none is open. Reads the published
// status, so the window never waits for a job holding the transaction.
[[nodiscard]] std::uint64_t open_transaction(TxMode mode, const std::shared_ptr<engine::ops::ManualTransaction>& tx);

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
    // The launch of every cancellable tab job: a new id, the slot's older job aborted, the
    // job spawned and tracked, its id written into the slot. Returns the id.
    JobId launch_tab_job(TabId tab, worker::Slot slot, const std::function<worker::JobBody(JobId)>& body,
                         const std::function<worker::WorkerEvent(JobId, std::string)>& fault);
    // Spawns a job outside the tab slots (explorer loads, imports); its event comes back
    // through the channel like any other.
    worker::TaskPtr spawn_event_job(worker::JobBody body, worker::FaultEvent fault);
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
    // Tabs holding edits not sent to the server (cells being edited are committed first).
    [[nodiscard]] std::uint64_t count_unsaved_tabs();

    // Carries out a dialog's answer; says whether the dialog stays open.
    ModalKeep apply_modal_outcome(Modal& dialog, const ModalOutcome& outcome);
    // After the dialog taken out of `modal` was shown: applies its answer and puts it back
    // unless it closed or another dialog opened meanwhile.
    void settle_modal(Modal dialog, const std::optional<ModalOutcome>& outcome);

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
    std::uint64_t connections_revision = 0;
    std::unordered_map<std::string, std::string> connection_errors;
    std::int64_t tab_cycle_steps = 0;
    bool value_panel_visible = false;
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
    std::optional<std::string> last_test_result;
    // The table-data and DDL tabs among `tabs`, by tab id.
    std::map<TabId, tabs::TableDataState> data_tabs;
    std::map<TabId, tabs::DdlTabState> ddl_tabs;

private:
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
};

}  // namespace ql::gui::app
