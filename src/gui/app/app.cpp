/*
 * Holds the main-window state and acts as the hub between the interface and background work. Jobs
 * run through the spawner and report by queued events; drain_events takes them in turn, and
 * apply_event drops those whose tab, slot or attempt is no longer awaited before it changes tabs,
 * connections or the status line. Configuration, consoles and history are read in the constructor,
 * and a file that failed to load is not written back during the run. Background writers handle
 * saves made while running, and persist_on_close waits for them before the final writes. Closing a
 * tab or the window goes through dialogs, whose outcomes are mapped first and applied afterwards.
 */
#include "gui/app/app.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/foreign_keys.hpp"
#include "gui/app/table_data.hpp"

#include "gui/app/update.hpp"

#include "gui/app/nosql_dialogs.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/app/nosql.hpp"

#include "base/log.hpp"
#include "engine/config/persisted.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"
#include "engine/services/history_redact.hpp"
#include "updater/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <thread>

namespace ql::gui::app {

namespace {

// Counted from the last edit seen: autosave restarts the delay each time a console is found
// modified, so steady typing postpones the write.
constexpr auto AUTOSAVE_DELAY = std::chrono::seconds(2);

// Explains a refused save. A file that could not be read may still hold good data, and writing the
// in-memory fallback over it would destroy that data.
std::string not_replaced(std::string_view file) {
    return fmt::format("{} n'a pas pu être lu au démarrage : il n'est pas remplacé", file);
}

}  // namespace

std::expected<AppConfig, std::string> FileStorage::load_config() {
    return engine::config::load_config();
}

std::expected<void, std::string> FileStorage::save_config(const AppConfig& config) {
    return engine::config::save_config(config);
}

std::expected<AppConfig, std::string> FileStorage::load_config_file() {
    return engine::config::load_config_file();
}

std::expected<void, std::string> FileStorage::load_secrets(AppConfig& config) {
    return engine::config::fill_secrets(config);
}

std::expected<QueryTabsState, std::string> FileStorage::load_consoles() {
    return engine::services::load_query_tabs();
}

std::expected<void, std::string> FileStorage::save_consoles(const QueryTabsState& state) {
    return engine::services::save_query_tabs(state);
}

// Having no history path counts as success rather than failure, so history_load_failed stays false
// and later saves are still attempted.
std::expected<History, std::string> FileStorage::load_history() {
    auto path = engine::services::history_path();
    if (!path) {
        return History{};  // no folder to read from: an empty history, as at a first start
    }
    return engine::services::read_history(std::move(*path));
}

std::expected<void, std::string> FileStorage::save_history(const History& history) {
    return engine::services::save_history(history);
}

// Chooses what a job runs on. In manual mode with a transaction at hand it is the transaction, so
// the job sees its uncommitted changes; otherwise it is the plain engine. While the mode is still
// Starting, jobs therefore go to the engine. An empty result means the connection is not open, and
// run_console_at_cursor reports that to the user.
std::optional<JobConnection> connection_handle(const std::map<std::string, OpenConnection>& connections,
                                              const std::string& name) {
    const auto it = connections.find(name);
    if (it == connections.end()) {
        return std::nullopt;
    }
    if (it->second.tx_mode == TxMode::Manual && it->second.tx_connection) {
        return JobConnection(it->second.tx_connection);
    }
    return JobConnection(it->second.engine);
}

// Returns the number of statements at stake rather than a yes or no. Zero covers automatic mode, a
// missing transaction, a transaction that is not open, and one that is open but has run nothing,
// so handle_close_request does not ask about any of these.
std::uint64_t open_transaction(TxMode mode, const std::shared_ptr<engine::ops::ManualTransaction>& tx) {
    if (mode != TxMode::Manual || !tx) {
        return 0;
    }
    const auto status = tx->status().load();
    return status.open ? status.statement_count : 0;
}

// Turns the stored mode into what the interface shows. Automatic and Starting return at once;
// Manual adds the live counters. If the transaction object is missing, pending, active and failed
// keep their default values and just the busy flag is filled in.
ConnectionTxView open_connection_state(const std::map<std::string, OpenConnection>& connections,
                                       const std::string& name) {
    const auto it = connections.find(name);
    if (it == connections.end()) {
        return tx_view::NotOpen{};
    }
    const auto& open = it->second;
    switch (open.tx_mode) {
        case TxMode::Automatic:
            return tx_view::Auto{};
        case TxMode::Starting:
            return tx_view::ManualStarting{};
        case TxMode::Manual:
            break;
    }
    tx_view::Manual view;
    view.busy = open.tx_ending;
    if (open.tx_connection) {
        // The published copy: a script holding the transaction's lock never stalls a frame.
        const auto status = open.tx_connection->status().load();
        view.pending = status.statement_count;
        view.active = status.open;
        view.failed = status.failed;
    }
    return view;
}

// Loads the three files independently: a failure in one sets its own flag and status text and does
// not stop the others. Since there is a single status line, the last failure is the one left on
// screen, while each is logged. The writer callbacks capture the storage pointer instead of this,
// so the storage must outlive the App.
App::App(Storage& storage, worker::Spawner& spawner, base::Runtime* runtime, Clock clock)
    : storage_(&storage),
      spawner_(&spawner),
      runtime_(runtime),
      clock_(std::move(clock)),
      history_writer_([storage = &storage](const History& saved_history) {
          if (auto saved = storage->save_history(saved_history); !saved) {
              base::log_error(APP_TARGET, "saving history: {}", saved.error());
          }
      }),
      consoles_writer_([storage = &storage](const QueryTabsState& state) {
          if (auto saved = storage->save_consoles(state); !saved) {
              base::log_error(APP_TARGET, "saving consoles: {}", saved.error());
          }
      }),
      config_writer_([storage = &storage, saving = config_saving_](const ConfigSave& save) {
          // The callback keeps its own handle on the shared saving state, through which a failed
          // write can later reach the status line by way of apply_config_secrets.
          save_config_apart(*storage, *saving, save, not_replaced("config.toml"));
      }) {
    std::optional<std::string> config_error;
    // Storage that keeps its secrets apart gives the file first and the passwords later; other
    // storage returns both in one call.
    const bool apart = storage.secrets_apart();
    if (auto loaded = apart ? storage.load_config_file() : storage.load_config()) {
        config = std::move(*loaded);
        if (apart) {
            // The keyring may take a while: the window shows the file meanwhile.
            config_saving_->secrets = engine::config::SecretsLoad::start(
                config, [storage = &storage](AppConfig& read) { return storage->load_secrets(read); });
            secrets_applied_ = false;
        }
    } else {
        // Falling back to an empty configuration is fine for this run, but saving it would
        // erase every saved connection.
        config_load_failed = true;
        config_error = loaded.error();
        base::log_error(APP_TARGET, "loading config: {}", loaded.error());
    }
    theme = widgets::theme_from_config(config.theme);

    if (config_error) {
        set_status(fmt::format("Lecture de la configuration impossible : {}", *config_error), StatusKind::Error);
    }
    if (auto consoles = storage.load_consoles()) {
        for (auto& tab : consoles->tabs) {
            // A blank tab tied to no connection carries nothing worth restoring. A blank one with
            // a connection is kept, because it still records a console the user had there.
            if (tab.query.empty() && !tab.connection) {
                continue;
            }
            // Consoles wait here until their connection opens; on_connected turns them into tabs.
            // Until then query_tabs_state writes them back unchanged.
            pending_consoles.push_back(std::move(tab));
        }
    } else {
        consoles_load_failed = true;
        base::log_error(APP_TARGET, "loading consoles: {}", consoles.error());
        set_status(fmt::format("Lecture des consoles impossible : {}", consoles.error()), StatusKind::Error);
    }
    if (auto loaded = storage.load_history()) {
        history = std::move(*loaded);
    } else {
        history_load_failed = true;
        base::log_error(APP_TARGET, "loading history: {}", loaded.error());
        set_status(fmt::format("Lecture de l'historique impossible : {}", loaded.error()), StatusKind::Error);
    }
}

// Blocks until background work that uses the storage is over. It saves nothing itself: the final
// state is written by persist_on_close, which must have run earlier.
App::~App() {
    // The writers' threads use the storage: let them finish before it may go.
    history_writer_.wait_idle();
    consoles_writer_.wait_idle();
    config_writer_.wait_idle();
    if (config_saving_->secrets) {
        (void)config_saving_->secrets->wait();
    }
}

// Hands the function that wakes the window to each party that may finish work off its thread. The
// parameter is copied for the others first and moved into waker_ last, so this order matters. A
// release check already running keeps the waker it copied when it started.
void App::set_waker(worker::Waker waker) {
    update.waker = waker;
    {
        // The saving state is shared with the config writer's thread, so its waker is replaced
        // under the lock.
        const std::lock_guard lock(config_saving_->mutex);
        config_saving_->waker = waker;
    }
    if (config_saving_->secrets) {
        config_saving_->secrets->on_done(waker);
    }
    waker_ = std::move(waker);
}

void App::set_status(std::string text, StatusKind kind) {
    status_text = std::move(text);
    status_kind = kind;
}

// Keeps one entry per job: a repeated start replaces the old entry and puts the job last, the same
// place a Progress event gives it.
void App::start_progress(JobId job, std::uint64_t total, std::string label) {
    std::erase_if(progress, [&](const ProgressEntry& e) { return e.job == job; });
    progress.push_back(ProgressEntry{job, 0, total, std::move(label)});
}

// Gives write access to an open connection and bumps the revision beforehand, on the assumption
// that the caller will change something. The revision rises even for an unknown name; for a plain
// read, look in connections directly. The pointer is null when the connection is not open.
OpenConnection* App::open_connection_mut(const std::string& name) {
    ++connections_revision;
    const auto it = connections.find(name);
    return it == connections.end() ? nullptr : &it->second;
}

// Opens the console with its cursor at the end of the text. The size is read first because the
// text is moved in the call below.
TabId App::add_console(std::string connection, std::string title, std::string text) {
    const auto cursor = text.size();
    return tabs::add_tab({tabs, active, next_tab_id}, std::move(connection), std::move(title),
                         tabs::new_console_state(std::move(text), cursor));
}

// Opens a console and marks the console file dirty so the new tab is saved by the next due
// autosave. The title number is the count of open consoles plus one: with two open, the next is
// "Console 3". Titles may therefore repeat after a close, and the returned id is what identifies
// the tab.
TabId App::open_console_tab(const std::string& connection, std::string text) {
    console_dirty_since = clock_();
    const auto consoles = std::ranges::count_if(tabs, [](const Tab& t) { return t.console() != nullptr; });
    const TabId id = add_console(connection, fmt::format("Console {}", consoles + 1), std::move(text));
    // Relies on add_tab appending the new tab at the end of the list.
    tabs.back().console()->nosql_scope = nosql_scope_for_console(connection, std::nullopt);
    return id;
}

// Yields a scope just for an open NoSQL connection. A scope passed in wins, as with a restored
// console; without one the connection's initial scope is used. SQL engines and closed connections
// get none, even when a scope was passed.
std::optional<std::string> App::nosql_scope_for_console(const std::string& connection,
                                                        std::optional<std::string> scope) const {
    const auto open = connections.find(connection);
    if (open == connections.end() || !is_nosql_engine(open->second.config.db_type)) {
        return std::nullopt;
    }
    return scope ? std::move(scope) : nosql_initial_scope(open->second);
}

void App::new_console_for_active_connection() {
    if (auto connection = active_tab_connection()) {
        open_console_tab(*connection, "");
    } else {
        set_status("Ouvrez d'abord une connexion", StatusKind::Error);
    }
}

// The caller must hold the returned task if it wants to abort it: App does not track it, and
// closing a tab does not stop it.
worker::TaskPtr App::spawn_event_job(worker::JobBody body, worker::FaultEvent fault) {
    return worker::spawn_job(*spawner_, events_.sender(), waker_, std::move(body), std::move(fault));
}

// Closes without asking; request_close_tab is the entry that checks for unsaved work. The tab goes
// first, then its jobs and side tables under the same id, so an event still queued for it finds no
// tab and is dropped by apply_event.
void App::close_tab(std::size_t index) {
    auto removed = tabs::remove_tab({tabs, active, next_tab_id}, index);
    if (!removed) {
        // No tab was removed, so there is no id whose tasks or data could be cleaned up.
        return;
    }
    tab_tasks_.abort_tab(removed->id);
    data_tabs.erase(removed->id);
    ddl_tabs.erase(removed->id);
    if (removed->console() != nullptr) {
        // The closed console leaves the saved file at the next autosave.
        console_dirty_since = clock_();
    }
}

// The pointer refers to an element of tabs, so adding or closing a tab can invalidate it. Code
// that must survive such a change keeps the id and looks the tab up again.
Tab* App::find_tab(TabId id) {
    for (auto& tab : tabs) {
        if (tab.id == id) {
            return &tab;
        }
    }
    return nullptr;
}

Tab* App::active_tab() {
    return active < tabs.size() ? &tabs[active] : nullptr;
}

// Prefers the active tab's connection if it is still open, then the first open one in name order.
// With "a" and "c" open and the active tab on a closed "b", the result is "a". It is empty when
// nothing is open.
std::optional<std::string> App::active_tab_connection() const {
    if (active < tabs.size() && connections.contains(tabs[active].connection)) {
        return tabs[active].connection;
    }
    if (connections.empty()) {
        return std::nullopt;
    }
    return connections.begin()->first;
}

// Starts an attempt in the background; the result comes back as Connected or ConnectFailed. The
// name stays in connecting until then, which blocks a second attempt, and the job id in
// connect_attempts tells this attempt's answer from that of an older one.
void App::connect(const std::string& name) {
    const auto* saved = engine::config::find_connection(config.connections, name);
    if (saved == nullptr) {
        set_status(fmt::format("Connexion « {} » introuvable", name), StatusKind::Error);
        return;
    }
    // Repeated clicks during an attempt are ignored silently. Without a runtime the connect job
    // cannot be built.
    if (connecting.contains(name) || runtime_ == nullptr) {
        return;
    }
    connecting.insert(name);
    connection_errors.erase(name);
    // The task of an earlier attempt may still be listed, since drain_events is what clears
    // finished ones. It is aborted before its entry is overwritten.
    if (auto old = connect_tasks_.find(name); old != connect_tasks_.end()) {
        old->second->abort();
    }
    const JobId job = next_job_id();
    connect_attempts[name] = job;
    // While the passwords are still being read, the job must wait for them, because the saved
    // settings copied here lack them. Once they are merged, or when storage gave them from the
    // start, it can connect straight away.
    auto body = !secrets_applied_ && config_saving_->secrets
                    ? connect_after_secrets(config_saving_->secrets, *saved, *runtime_, job, event_sender())
                    : worker::job_connect_and_list(*saved, *runtime_, job, event_sender());
    // A job that breaks is reported as a failed connection with the same job id. Without that id
    // the event would not match the attempt and the name would stay in connecting, blocking
    // further tries.
    connect_tasks_[name] = worker::spawn_job(
        *spawner_, event_sender(), waker_, std::move(body), [name, job](std::string error) {
            return worker::WorkerEvent(worker::ConnectFailed{name, std::move(error), job});
        });
}

// Forgets the attempt before stopping its task. Aborting may come too late to prevent a result,
// but with the name and id gone apply_event discards it.
void App::abort_connect(const std::string& name) {
    connecting.erase(name);
    connect_attempts.erase(name);
    if (auto it = connect_tasks_.find(name); it != connect_tasks_.end()) {
        it->second->abort();
        connect_tasks_.erase(it);
    }
}

// Runs the whole text and tells whether a job really started. The run itself returns nothing, so
// the Run slot is compared before and after: a new job puts a fresh id there, while a refused run
// leaves it alone.
bool App::run_console(TabId id) {
    const Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return false;
    }
    const auto before = tab->slots[worker::Slot::Run];
    run_console_at_cursor(id, tabs::run_request::Script{tab->console()->text});
    return find_tab(id)->slots[worker::Slot::Run] != before;
}

// Runs either the whole script or the statement under the cursor, depending on which alternative
// the request holds. SQL goes to a job in the tab's Run slot; NoSQL consoles branch off to their
// own runner. The answer arrives later in apply_console_outcome.
void App::run_console_at_cursor(TabId id, const tabs::RunRequest& request) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return;
    }
    // MongoDB and Redis consoles run through the NoSQL command job, which comes with them.
    auto handle = connection_handle(connections, tab->connection);
    if (!handle) {
        set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return;
    }
    // A broken job is turned into an ordinary outcome with one failed result, so the console shows
    // it like any query error. It captures the id by value because it is called after this
    // function has returned.
    auto fault = [id](JobId job, std::string error) {
        worker::QueryOutcome outcome{id, job, {}};
        outcome.results.push_back({std::unexpected(std::move(error)), 0, {}});
        return worker::WorkerEvent(std::move(outcome));
    };
    // Only a plain connection handle can lead here: one that holds a manual transaction carries
    // another type and goes on to the SQL jobs.
    if (const auto* shared = std::get_if<std::shared_ptr<engine::db::DbConnection>>(&*handle);
        shared != nullptr && is_nosql_engine((*shared)->db_type())) {
        run_nosql_console(id, request, false);
        return;
    }
    // Capturing by reference works because launch_tab_job builds the job body before it returns.
    // The handle and text are passed to the job at that moment.
    launch_tab_job(
        id, worker::Slot::Run,
        [&](JobId job) {
            if (const auto* script = std::get_if<tabs::run_request::Script>(&request)) {
                return worker::job_run_script(*handle, script->text, id, job);
            }
            const auto& at = std::get<tabs::run_request::AtCursor>(request);
            return worker::job_run_statement_at_cursor(*handle, at.text, at.cursor, id, job);
        },
        fault);
    mark_console_running(*find_tab(id));
}

// Clears loading_block so the coming outcome is treated as a new run. Were it still set,
// apply_console_outcome would put the results into an existing block and skip the history.
void App::mark_console_running(Tab& tab) {
    tab.console()->loading_block.reset();
    tab.console()->run_started = clock_();
    tab.summary = "Exécution…";
}

// Stops the run and leaves a cancelled entry in the console log. The job is aborted before the
// display is reset, and the tab is looked up afterwards because the abort works by id.
void App::cancel_console_run(TabId id) {
    abort_tab_job(id, worker::Slot::Run);
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return;
    }
    auto& console = *tab->console();
    console.loading_block.reset();
    console.run_started.reset();
    tabs::push_console_log(console, tabs::new_console_log_entry({}, "Annulé", std::time(nullptr), true));
    // One past the last block, so no result block is selected: with three results the value is 3.
    console.selected_result = console.results.size();
    tab->summary = "Annulé";
}

// Completion data and the NoSQL scope describe the old connection and would be wrong for the new
// one, so both are dropped. The console file is marked dirty because it stores each console's
// connection. Result blocks are left as they are.
void App::switch_console_connection(TabId id, const std::string& connection) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return;
    }
    tab->connection = connection;
    *tab->console()->completion = engine::console::CompletionState{};
    tab->console()->nosql_scope.reset();
    console_dirty_since = clock_();
}

// Common path for jobs that belong to a tab. The id is drawn first because both the body and the
// fault event must carry it; the slot then records it as the job awaited. A fast job may finish
// before the slot is set, but its event waits in the queue until drain_events, so it is still
// recognised. Starting another job in the same slot makes the older one's events stale.
JobId App::launch_tab_job(TabId tab, worker::Slot slot, const std::function<worker::JobBody(JobId)>& body,
                          const std::function<worker::WorkerEvent(JobId, std::string)>& fault) {
    const JobId job = next_job_id();
    auto task = worker::spawn_job(*spawner_, event_sender(), waker_, body(job),
                                  [fault, job](std::string error) { return fault(job, std::move(error)); });
    tab_tasks_.track(tab, slot, std::move(task));
    if (Tab* target = find_tab(tab)) {
        target->slots[slot] = job;
    }
    return job;
}

// Rolls back on a background task so the window does not wait for the server. The task owns a
// share of the transaction, which keeps it alive until the rollback is over even if the connection
// has been dropped from the list.
void App::request_rollback_on_close(std::shared_ptr<engine::ops::ManualTransaction> tx) {
    spawner_->spawn([tx = std::move(tx)](std::stop_token) { engine::ops::rollback_abandoned_transaction(*tx); });
}

// Works for a tab that has already gone too: its tasks are still looked up by id, and a throwaway
// set of slots is passed in place of the tab's own.
void App::abort_tab_job(TabId id, worker::Slot slot) {
    Tab* tab = find_tab(id);
    worker::JobSlots ignored;
    tab_tasks_.abort(id, slot, tab != nullptr ? tab->slots : ignored);
    if (tab != nullptr && slot == worker::Slot::Run) {
        tab->summary = "Annulé";
    }
}

// Keeps a single connection test at a time: the previous one is stopped and forgotten before the
// new task is stored.
JobId App::start_connection_test(worker::TaskPtr task) {
    abort_connection_test();
    const JobId job = next_job_id();
    pending_test = job;
    test_task_ = std::move(task);
    return job;
}

worker::TaskPtr App::spawn_detached(worker::JobBody body, worker::FaultEvent fault) {
    return worker::spawn_job(*spawner_, events_.sender(), waker_, std::move(body), std::move(fault));
}

// Clearing pending_test matters as much as the abort: a result that was already queued then
// matches nothing and apply_event ignores it.
void App::abort_connection_test() {
    if (test_task_) {
        test_task_->abort();
        test_task_.reset();
    }
    pending_test.reset();
}

// Takes what the sign-in code has queued since the last call. A started sign-in stores its URL
// under the connection's name for the interface to offer, and a finished one removes it.
void App::drain_sign_ins() {
    for (auto& prompt : sign_ins_.drain()) {
        std::visit(
            [&](auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, engine::db::SignInStarted>) {
                    pending_sign_ins[p.connection] = std::move(p.url);
                } else if constexpr (std::is_same_v<T, engine::db::SignInFinished>) {
                    pending_sign_ins.erase(p.connection);
                } else {
                    base::log_warn("quietLighthouse::gui::sign_in", "{}: {}", p.connection, p.message);
                    // Held back instead of shown now, since the outcome of the connection attempt
                    // would soon overwrite it on the status line. on_connected appends it to its
                    // own message, and a failed connection discards it.
                    deferred_sign_in_notice = std::move(p.message);
                }
            },
            prompt);
    }
}

// Shows a notice that no connection message has taken up, for example one raised by a connection
// test. It waits while an attempt or a test is running, and taking the value out of the field
// makes it appear once.
void App::show_deferred_sign_in_notice() {
    if (!connecting.empty() || (test_task_ && !test_task_->finished())) {
        return;
    }
    if (auto notice = std::exchange(deferred_sign_in_notice, std::nullopt)) {
        set_status(std::move(*notice), StatusKind::Info);
    }
}

// True when there is something to stop. A running test counts whatever the name, because the test
// is not stored under a connection name.
bool App::sign_in_cancel_allowed(const std::string& name) const {
    return connecting.contains(name) || (test_task_ && !test_task_->finished());
}

// An attempt under this name takes precedence; otherwise the sign-in is taken to belong to the
// connection test. The stored URL is dropped in both cases, so the prompt goes away at once.
void App::cancel_sign_in(const std::string& name) {
    pending_sign_ins.erase(name);
    if (connecting.contains(name)) {
        abort_connect(name);
    } else {
        abort_connection_test();
    }
    set_status("Connexion annulée", StatusKind::Info);
}

// Brings background configuration results to the window's thread. The first part acts once, when
// the password load is ready; the second runs at each call and reports a failed background save.
void App::apply_config_secrets() {
    if (!secrets_applied_ && config_saving_->secrets->ready()) {
        secrets_applied_ = true;
        // The ready() test above means this wait returns without holding up the frame.
        const auto* loaded = config_saving_->secrets->wait();
        if (*loaded) {
            // Adds the passwords to the current config instead of replacing it, so changes made
            // since startup, such as the theme, are kept.
            engine::config::merge_secrets(config, **loaded);
            // A form opened before the passwords arrived shows none; saved like that it would
            // clear the stored one.
            if (auto* form = modal ? std::get_if<ConnectionForm>(&*modal) : nullptr;
                form != nullptr && form->saved_name && form->password.empty()) {
                if (const auto* saved = engine::config::find_connection(config.connections, *form->saved_name);
                    saved != nullptr && saved->password) {
                    form->password = *saved->password;
                }
            }
        } else {
            // Saving now would drop every password the keyring could not give back.
            config_load_failed = true;
            base::log_error(APP_TARGET, "loading config: {}", loaded->error());
            set_status(fmt::format("Lecture de la configuration impossible : {}", loaded->error()),
                       StatusKind::Error);
        }
    }
    // The error is swapped out under the lock and reported after it is released. Leaving an empty
    // value behind means each failure is shown once.
    std::optional<std::string> failed;
    {
        const std::lock_guard lock(config_saving_->mutex);
        failed.swap(config_saving_->error);
    }
    if (failed) {
        set_status(fmt::format("Impossible d'enregistrer la configuration : {}", *failed), StatusKind::Error);
    }
}

// Call this regularly from the window's thread: it is where job results take effect. Secrets are
// handled first, so a connection event applied in the same pass can copy settings that already
// hold their password.
void App::drain_events() {
    apply_config_secrets();
    tab_tasks_.prune();
    // Removes just the task. The attempt's id stays in connect_attempts, so the event the finished
    // job queued is still accepted below.
    std::erase_if(connect_tasks_, [](const auto& entry) { return entry.second->finished(); });
    for (auto& event : events_.drain()) {
        apply_event(std::move(event));
    }
}

// Routes one event. Events tied to a tab must find that tab and match the job in its slot; they
// then go to the data, console or NoSQL handlers. The rest concern connections, exports, transfers
// or transactions and are dispatched by type. For example, if run 7 was replaced by run 8 in the
// same tab, the outcome of 7 is dropped here.
void App::apply_event(worker::WorkerEvent event) {
    if (const auto tab_id = worker::event_tab_id(event)) {
        Tab* tab = find_tab(*tab_id);
        if (tab == nullptr || !worker::event_matches_slot(tab->slots, event)) {
            // A write always ends with a report, even when its tab went or waits for a newer one.
            if (auto* submit = std::get_if<worker::SubmitDone>(&event)) {
                if (submit->result) {
                    set_status(fmt::format("{} modification(s) enregistrée(s)", *submit->result), StatusKind::Success);
                } else {
                    set_status(submit->result.error(), StatusKind::Error);
                }
            }
            return;
        }
        // Tabs with a data or DDL entry handle their own events in full, so the console and NoSQL
        // steps below are skipped for them.
        if (data_tabs.contains(*tab_id) || ddl_tabs.contains(*tab_id)) {
            apply_data_tab_event(*this, *tab_id, event);
            return;
        }
        // The results may be moved out of the event here, yet the event still goes on to
        // apply_nosql_tab_event below, so nothing after this point should rely on them.
        if (auto* outcome = std::get_if<worker::QueryOutcome>(&event); outcome != nullptr && tab->console() != nullptr) {
            apply_console_outcome(*tab, *outcome);
        }
        if (auto* outcome = std::get_if<worker::NosqlOutcome>(&event); outcome != nullptr && tab->console() != nullptr) {
            apply_console_nosql_outcome(*tab, *outcome);
        }
        if (auto* submit = std::get_if<worker::SubmitDone>(&event); submit != nullptr && tab->console() != nullptr) {
            apply_console_submit_done(*tab, *submit);
            return;
        }
        apply_nosql_tab_event(*tab, event);
        return;
    }
    // The NoSQL handler sees the event first and says whether it consumed it.
    if (apply_nosql_event(event)) {
        return;
    }
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, worker::Connected> || std::is_same_v<T, worker::ConnectFailed>) {
                // Only the attempt still awaited: a cancelled one, or one replaced by a
                // reconnect with other settings, is dropped (its connection closes with it).
                const auto awaited = connect_attempts.find(e.connection);
                if (!connecting.contains(e.connection) || awaited == connect_attempts.end() ||
                    awaited->second != e.job_id) {
                    return;
                }
                connecting.erase(e.connection);
                connect_attempts.erase(awaited);
                if constexpr (std::is_same_v<T, worker::Connected>) {
                    const auto* saved = engine::config::find_connection(config.connections, e.connection);
                    // The saved connection was removed or renamed during the attempt. Nothing is
                    // opened, and the handle goes away with the event.
                    if (saved == nullptr) {
                        return;
                    }
                    OpenConnection open;
                    open.config = *saved;
                    open.tables = std::move(e.tables);
                    open.engine = std::move(e.handle);
                    on_connected(std::move(open));
                } else {
                    // The error now owns the status line, so a sign-in notice from this attempt
                    // would be out of place later.
                    deferred_sign_in_notice.reset();
                    connection_errors[e.connection] = e.error;
                    set_status(fmt::format("Connexion à {} impossible : {}", e.connection, e.error),
                               StatusKind::Error);
                }
            } else if constexpr (std::is_same_v<T, worker::ConnectionTested>) {
                if (pending_test != e.job_id) {
                    return;  // another form's test, or one given up
                }
                pending_test.reset();
                test_task_.reset();
                // Success text and error text share one field; apply_connection_tested receives
                // the full event and can still tell them apart.
                last_test_result = e.result ? *e.result : e.result.error();
                apply_connection_tested(e);
            } else if constexpr (std::is_same_v<T, worker::TablesLoaded>) {
                // A good list replaces the old one and bumps the revision; a failed read keeps the
                // old tables on screen. A list for a connection closed meanwhile is ignored, but
                // an error is still reported.
                if (auto it = connections.find(e.connection); it != connections.end()) {
                    if (e.result) {
                        it->second.tables = std::move(*e.result);
                        ++connections_revision;
                    }
                }
                if (!e.result) {
                    set_status(fmt::format("{} : lecture des tables impossible : {}", e.connection, e.result.error()),
                               StatusKind::Error);
                }
            } else if constexpr (std::is_same_v<T, worker::TableStructure>) {
                apply_table_structure(*this, e);
            } else if constexpr (std::is_same_v<T, worker::FkRows>) {
                apply_fk_rows(*this, e);
            } else if constexpr (std::is_same_v<T, worker::KeyTree>) {
                apply_key_tree(*this, e);
            } else if constexpr (std::is_same_v<T, worker::ServerInfo>) {
                apply_server_info(*this, e);
            } else if constexpr (std::is_same_v<T, worker::ExportDone>) {
                // An export is known either by its progress entry or by its place in
                // result_exports. The second is consulted and cleared when no progress entry was
                // found.
                if (std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; }) == 0 &&
                    result_exports.erase(e.job_id) == 0) {
                    return;  // not an export this window started
                }
                if (e.result) {
                    set_status(fmt::format("{} ligne(s) exportée(s) vers {}", e.result->rows, e.result->path),
                               StatusKind::Success);
                } else {
                    set_status(fmt::format("Export impossible : {}", e.result.error()), StatusKind::Error);
                }
            } else if constexpr (std::is_same_v<T, worker::TransferDone>) {
                std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; });
                if (!e.result) {
                    set_status(fmt::format("{} ({}) : {}", e.label, e.connection, e.result.error()), StatusKind::Error);
                    return;
                }
                // Whatever an import or an emptying changed must not stay on screen stale.
                if (e.label != "Export" && e.result->items_done != 0) {
                    refresh_tabs_of_connection(*this, e.connection, std::nullopt);
                }
                // Errors win over the totals even if part of the transfer worked: just the count
                // and the first error fit on the status line.
                if (!e.result->errors.empty()) {
                    set_status(fmt::format("{} ({}) : {} erreur(s), première : {}", e.label, e.connection,
                                           e.result->errors.size(), e.result->errors.front()),
                               StatusKind::Error);
                } else {
                    set_status(fmt::format("{} ({}) : {}/{} table(s), {} ligne(s)", e.label, e.connection,
                                           e.result->items_done, e.result->items, e.result->rows),
                               StatusKind::Success);
                }
            } else if constexpr (std::is_same_v<T, worker::ImportDone>) {
                std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; });
                const std::string table = engine::sql::normalize_qualified_name(e.table);
                if (!e.result) {
                    set_status(fmt::format("{} : {}", table, e.result.error()), StatusKind::Error);
                    return;
                }
                // Rows may have been written even when others were refused, so the refresh depends
                // on the counts and comes before errors are looked at. It is limited to the
                // imported table.
                if (e.result->inserted + e.result->updated != 0) {
                    refresh_tabs_of_connection(*this, e.connection, e.table);
                }
                if (!e.result->errors.empty()) {
                    set_status(fmt::format("{} : {} erreur(s), première : {}", table, e.result->refused(),
                                           e.result->errors.front()),
                               StatusKind::Error);
                } else {
                    set_status(fmt::format("{} : {} insérée(s), {} mise(s) à jour", table, e.result->inserted,
                                           e.result->updated),
                               StatusKind::Success);
                }
            } else if constexpr (std::is_same_v<T, worker::ManualTxStarted>) {
                if (!e.result) {
                    // Returns the connection to automatic mode. The open transaction, if one is
                    // held, is taken out of the entry first, so no new job can pick it up while it
                    // is rolled back.
                    if (auto* open = open_connection_mut(e.connection); open != nullptr) {
                        if (auto held = std::exchange(open->tx_connection, nullptr)) {
                            request_rollback_on_close(std::move(held));  // never left open on the server
                        }
                        open->tx_mode = TxMode::Automatic;
                    }
                    set_status(fmt::format("{} : mode manuel impossible : {}", e.connection, e.result.error()),
                               StatusKind::Error);
                    return;
                }
                auto* open = open_connection_mut(e.connection);
                // The mode is no longer Starting, or the connection has been closed, so the new
                // transaction has no owner. Storing it would put the connection in a mode the user
                // has left.
                if (open == nullptr || open->tx_mode != TxMode::Starting) {
                    // Nobody waits for it any more: it must not stay open on the server.
                    spawner_->spawn([tx = std::move(*e.result)](std::stop_token) {
                        engine::ops::rollback_abandoned_transaction(*tx);
                    });
                    return;
                }
                open->tx_mode = TxMode::Manual;
                open->tx_connection = std::move(*e.result);
                // Both flags describe the end of an earlier transaction and must not carry over to
                // this one.
                open->tx_ending = false;
                open->tx_leave_after_end = false;
                set_status(fmt::format("{} : mode de transaction manuel, validez avec Commit ou annulez avec Rollback",
                                       e.connection),
                           StatusKind::Info);
                // From here connection_handle returns the transaction, so the open tabs are read
                // again through it.
                refresh_tabs_of_connection(*this, e.connection, std::nullopt);
            } else if constexpr (std::is_same_v<T, worker::TransactionEnded>) {
                apply_transaction_ended(*this, e);
            } else if constexpr (std::is_same_v<T, worker::TableStructure>) {
                apply_table_structure(*this, e);
            } else if constexpr (std::is_same_v<T, worker::FkRows>) {
                apply_fk_rows(*this, e);
            } else if constexpr (std::is_same_v<T, worker::SchemaChanged>) {
                apply_schema_changed(*this, e);
            } else if constexpr (std::is_same_v<T, worker::IndexList>) {
                apply_index_list(*this, e);
            } else if constexpr (std::is_same_v<T, worker::Progress>) {
                // The job's entry moves to the end: the bar shows the job that reported last.
                std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; });
                progress.push_back(ProgressEntry{e.job_id, e.done, e.total, std::move(e.label)});
            }
        },
        event);
}

// Adds the connection, then brings the window up to date with it: status line, last used name,
// saved consoles, and a blank console if the connection has no tab at all. It runs on a reconnect
// as well, replacing the entry of the same name.
void App::on_connected(OpenConnection open) {
    const std::string name = open.config.name;
    connection_errors.erase(name);
    // Read before the connection is moved into the map on the next line; the name is copied above
    // for the same reason.
    const bool redis = open.config.db_type == engine::config::DbType::Redis;
    connections[name] = std::move(open);
    ++connections_revision;
    // The explorer shows each database's key count before any is expanded.
    if (redis) {
        request_redis_info(*this, name);
    }
    if (auto notice = std::exchange(deferred_sign_in_notice, std::nullopt)) {
        set_status(fmt::format("Connecté à {}. {}", name, *notice), StatusKind::Info);
    } else {
        set_status(fmt::format("Connecté à {}", name), StatusKind::Success);
    }
    // Reconnecting to the same connection leaves the setting unchanged, so the configuration is
    // not written for nothing.
    if (config.last_connection != name) {
        config.last_connection = name;
        save_config_with_status();
    }
    // Saved consoles of this connection, and those of no connection on the first connect.
    std::vector<QueryTab> kept;
    for (auto& saved : pending_consoles) {
        // Consoles without a connection go to whichever one opens first. If "a" opens first it
        // receives its own and the free ones; when "b" opens later it receives just its own, and
        // the rest stay pending.
        if (saved.connection == name || (!saved.connection && !free_consoles_restored)) {
            auto console = tabs::new_console_state(std::move(saved.query), saved.cursor_position);
            // The saved scope is kept for a NoSQL connection and dropped for an SQL one. The new
            // connection must already be in the map for this lookup, which is why consoles are
            // restored after it is stored.
            console.nosql_scope = nosql_scope_for_console(name, std::move(saved.nosql_scope));
            tabs::add_tab({tabs, active, next_tab_id}, name, std::move(saved.name), std::move(console));
        } else {
            kept.push_back(std::move(saved));
        }
    }
    pending_consoles = std::move(kept);
    free_consoles_restored = true;
    // Any tab counts, restored or already open, so a reconnect does not add a blank console each
    // time.
    if (std::ranges::none_of(tabs, [&](const Tab& t) { return t.connection == name; })) {
        open_console_tab(name, "");
    }
}

// Records a finished run. A refresh of one block goes back into that block and ends there; a new
// run is written to the history and then becomes the console's result blocks. History comes first
// because the results are moved away at the end.
void App::apply_console_outcome(Tab& tab, worker::QueryOutcome& outcome) {
    auto& console = *tab.console();
    const auto now = std::time(nullptr);
    console.run_started.reset();
    if (auto target = std::exchange(console.loading_block, std::nullopt)) {
        tab.summary = tabs::console_refresh_result(console, *target, std::move(outcome.results), now);
        return;
    }
    const auto open = connections.find(tab.connection);
    // The connection may have closed while the query ran. The type is still needed for redaction,
    // so Postgres serves as the fallback.
    const auto engine = open != connections.end() ? open->second.config.db_type : engine::config::DbType::Postgres;
    const bool batches = engine == engine::config::DbType::SQLServer || engine == engine::config::DbType::Azure;
    // A failed clock reading is negative, and converted to unsigned it would become a huge date,
    // so it is raised to zero.
    const auto at = static_cast<std::uint64_t>(std::max<std::time_t>(0, now));
    const std::string* previous = nullptr;
    for (const auto& r : outcome.results) {
        // Results that carry no statement text, or just white space, have nothing to record.
        if (r.sql.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
            continue;
        }
        // Several result sets of one T-SQL batch come back with the same text: one entry.
        if (batches && previous != nullptr && *previous == r.sql) {
            continue;
        }
        // Points into outcome.results, which stays untouched until the loop is over. On SQL Server
        // and Azure, a batch returning two result sets gives two results with equal text: the
        // second is skipped, while other engines record repeated statements separately.
        previous = &r.sql;
        // The history file never holds a password; the console keeps the text as typed.
        engine::services::add_history_entry(
            history, engine::config::HistoryEntry{engine::services::redact_history_secrets(r.sql, engine),
                                                  tab.connection, at, r.elapsed_ms, r.result.has_value()});
        ++history_revision;
    }
    // With an unreadable history file, the new entries live in memory for this run and the file
    // keeps its content.
    if (!history_load_failed) {
        history_writer_.post(history);
    }
    tab.summary = tabs::console_result_blocks(console, tab.connection, std::move(outcome.results), now);
}

// Applies the tab steps gathered since the last call, wrapping at both ends. With three tabs and
// the first one active, -1 gives -1 % 3 = -1, then +3 = 2, the last tab. The extra addition is
// needed because % keeps the sign of a negative number. The counter is cleared even when there are
// no tabs.
void App::apply_tab_cycle() {
    const auto steps = std::exchange(tab_cycle_steps, 0);
    if (steps == 0 || tabs.empty()) {
        return;
    }
    const auto n = static_cast<std::int64_t>(tabs.size());
    active = static_cast<std::size_t>((((static_cast<std::int64_t>(active) + steps) % n) + n) % n);
}

// Goes System, Dark, Light and back to System, and saves the choice at once. The new theme stays
// active for this run even if the save fails.
Theme App::cycle_theme() {
    theme = theme == Theme::System ? Theme::Dark : theme == Theme::Dark ? Theme::Light : Theme::System;
    config.theme = widgets::set_config_theme(theme);
    save_config_with_status();
    return theme;
}

// Saves by one of three routes: refused when loading failed, handed to the background writer when
// secrets are kept apart, or written directly. Errors of the first and last appear at once; those
// of the background writer appear later, through apply_config_secrets.
void App::save_config_with_status() {
    if (config_load_failed) {
        base::log_error(APP_TARGET, "saving config: {}", not_replaced("config.toml"));
        set_status(fmt::format("Impossible d'enregistrer la configuration : {}", not_replaced("config.toml")),
                   StatusKind::Error);
        return;
    }
    if (config_saving_->secrets) {
        // The flag travels with its copy of the config, so the writer can tell a password that is
        // absent from one that has not been read yet.
        config_writer_.post(ConfigSave{config, secrets_applied_});
        return;
    }
    if (auto saved = storage_->save_config(config); !saved) {
        set_status(fmt::format("Impossible d'enregistrer la configuration : {}", saved.error()), StatusKind::Error);
    }
}

// Builds what the console file should contain: open consoles in tab order, then the consoles still
// waiting for their connection. Leaving out the waiting ones would erase them from the file at the
// first save of a session in which their connection was not opened.
QueryTabsState App::query_tabs_state() const {
    QueryTabsState state;
    for (const auto& tab : tabs) {
        if (const auto* console = tab.console()) {
            state.tabs.push_back(QueryTab{tab.title, console->text, console->cursor, false, tab.connection,
                                          console->nosql_scope});
        }
    }
    state.tabs.insert(state.tabs.end(), pending_consoles.begin(), pending_consoles.end());
    state.active_tab = 0;
    return state;
}

// Writes immediately and returns the error to the caller. An autosave in progress is allowed to
// finish first, or its older content could land on top of this one. The dirty mark is cleared even
// if the write fails, so autosave does not retry until another change.
std::expected<void, std::string> App::save_consoles() {
    consoles_writer_.wait_idle();
    console_dirty_since.reset();
    if (consoles_load_failed) {
        return std::unexpected(not_replaced("queries.toml"));
    }
    return storage_->save_consoles(query_tabs_state());
}

// Called repeatedly by the window. It returns the seconds left before a save is due, so the caller
// knows when to come back, or nothing when no save is waiting.
std::optional<double> App::autosave() {
    const auto now = clock_();
    for (auto& tab : tabs) {
        // The flag is consumed and turned into a time stamp. Each new edit moves the stamp forward
        // and so restarts the wait.
        if (auto* console = tab.console(); console != nullptr && console->modified) {
            console->modified = false;
            console_dirty_since = now;
        }
    }
    if (!console_dirty_since) {
        return std::nullopt;
    }
    const auto since = *console_dirty_since;
    // An edit at 10.0 s seen at 10.5 s leaves 1.5 s to wait; at 12.0 s the save is posted. The
    // mark is cleared even if the file may not be replaced, or autosave would be due at every
    // call.
    if (now >= since && now - since >= AUTOSAVE_DELAY) {
        console_dirty_since.reset();
        if (!consoles_load_failed) {
            consoles_writer_.post(query_tabs_state());
        }
        return std::nullopt;
    }
    // If the clock went backwards, the elapsed time would be negative, so the full delay is used
    // again.
    const auto remaining = now >= since ? AUTOSAVE_DELAY - (now - since) : AUTOSAVE_DELAY;
    return std::max(0.0, std::chrono::duration<double>(remaining).count());
}

// Final save before the window goes. It may be reached more than once, and the first call does all
// the work. A failure is logged and the remaining files are still written, because by now there is
// no window in which to correct it.
void App::persist_on_close() {
    if (std::exchange(persisted_on_close, true)) {
        return;
    }
    // An older history still being written in the background could otherwise finish after the
    // final one and replace it.
    history_writer_.wait_idle();
    if (auto saved = save_consoles(); !saved) {
        base::log_error(APP_TARGET, "saving consoles: {}", saved.error());
    }
    if (history_load_failed) {
        base::log_error(APP_TARGET, "saving history: {}", not_replaced("history.json"));
    } else if (auto saved = storage_->save_history(history); !saved) {
        base::log_error(APP_TARGET, "saving history: {}", saved.error());
    }
    config.theme = widgets::set_config_theme(theme);
    if (config_load_failed) {
        base::log_error(APP_TARGET, "saving config: {}", not_replaced("config.toml"));
    } else if (config_saving_->secrets) {
        // The window is closing: waiting for the keyring no longer holds up a frame.
        config_writer_.wait_idle();
        // Written on this thread, after the queued saves, so it is the last version to reach the
        // file.
        save_config_apart(*storage_, *config_saving_, ConfigSave{config, secrets_applied_}, not_replaced("config.toml"));
    } else if (auto saved = storage_->save_config(config); !saved) {
        base::log_error(APP_TARGET, "saving config: {}", saved.error());
    }
    // Must come after the saves and before the plan is handed over: it may fill exit_plan for an
    // installed update.
    plan_update_on_exit(update);
    if (pending_update) {
        if (update.exit_plan) {
            pending_update->put(*update.exit_plan);
        } else {
            (void)pending_update->take();
        }
    }
}

// Lets an installed update run when the user simply closes the window. A plan that is already set
// is kept, because the user may have asked for a relaunch. Without a package in installed there is
// nothing left to run.
void plan_update_on_exit(UpdateState& update) {
    if (!update.exit_plan && std::holds_alternative<update_status::Installed>(update.status) && update.installed) {
        update.exit_plan = updater::pending_update::RunMsi{*update.installed};
    }
}

// Used when the user wants to restart into the new version, so it overwrites any earlier plan. If
// a package is present it must run before the relaunch; otherwise the relaunch alone is enough.
void plan_update_relaunch(UpdateState& update) {
    if (!std::holds_alternative<update_status::Installed>(update.status)) {
        return;
    }
    if (update.installed) {
        update.exit_plan = updater::pending_update::RunMsiThenRelaunch{*update.installed};
    } else {
        update.exit_plan = updater::pending_update::Relaunch{};
    }
}

// Finishes any cell being typed in, in whichever grids the tab has. Call it before
// tab_has_unsaved_edits, which sees committed changes and would miss text still in the editor.
void App::commit_tab_cell_edits(Tab& tab) {
    // A cell still being typed counts as an edit, so nothing closes over it.
    if (auto* console = tab.console()) {
        for (auto& block : console->results) {
            grid::commit_cell_edit(block.grid, block.result);
        }
    }
    if (const auto found = data_tabs.find(tab.id); found != data_tabs.end()) {
        tabs::commit_cell_edit(found->second);
    }
    if (auto* docs = tab.documents()) {
        tabs::commit_documents_cell_edit(*docs);
    }
    if (auto* keys = tab.keys()) {
        grid::commit_cell_edit(keys->value_grid_state, keys->value_grid);
    }
}

// Looks for grid changes that have not been sent to the server. The text of a console does not
// count here; request_close_tab checks that separately.
bool App::tab_has_unsaved_edits(const Tab& tab) const {
    if (const auto* console = tab.console()) {
        return std::ranges::any_of(console->results,
                                   [](const tabs::ResultBlock& block) { return block.grid.has_pending_changes(); });
    }
    if (const auto* documents = std::get_if<tabs::DocumentsState>(&tab.kind)) {
        return documents->documents_grid.has_pending_changes();  // the aggregation result is read-only
    }
    if (const auto* keys = std::get_if<tabs::KeysState>(&tab.kind)) {
        return tabs::has_unsaved_value_edits(*keys);
    }
    const auto found = data_tabs.find(tab.id);
    return found != data_tabs.end() && tabs::has_unsent_edits(found->second);  // a DDL tab has none
}

// Counts tabs with unsent edits, on one connection or on all when none is given. It is not a pure
// query: cells being edited are committed on the way so that they are counted.
std::uint64_t App::count_unsaved_tabs(const std::optional<std::string>& connection) {
    std::uint64_t count = 0;
    for (auto& tab : tabs) {
        if (connection && tab.connection != *connection) {
            continue;
        }
        commit_tab_cell_edits(tab);
        count += tab_has_unsaved_edits(tab) ? 1 : 0;
    }
    return count;
}

// Sends the tab's edits and closes it once they are written. Each kind of tab carries a flag that
// the completion of the write acts on, so a failed write leaves the tab open with its edits. The
// flag is set before the submit starts.
void App::apply_then_close_tab(TabId id) {
    Tab* tab = find_tab(id);
    if (tab == nullptr) {
        return;
    }
    if (const auto found = data_tabs.find(id); found != data_tabs.end()) {
        found->second.close_after_submit = true;
        // A submit that could not start leaves the tab open, its edits kept and the reason on
        // the status line; with nothing left to send there is nothing to lose.
        if (!submit_table(*this, id) && !tabs::has_unsent_edits(found->second)) {
            if (const auto index = tab_index(id)) {
                close_tab(*index);
            }
        }
        return;
    }
    // If a write is already running, no second one is started and the flag is left as it was.
    if (auto* docs = tab->documents(); docs != nullptr && !tab->slots[worker::Slot::Submit]) {
        if (!docs->documents_grid.has_pending_changes()) {
            return;
        }
        // Closed once the write has succeeded; a write that did not start keeps the tab.
        docs->close_after_submit = true;
        if (!submit_documents(id)) {
            // Left set, the flag would close the tab after some later, unrelated write.
            docs->close_after_submit = false;
        }
        return;
    }
    if (auto* keys = tab->keys(); keys != nullptr && !tab->slots[worker::Slot::Submit]) {
        const auto next = tabs::keys_tab_next_action(*keys);
        if (!next) {
            return;
        }
        keys->close_after_save = true;
        apply_keys_tab_action(id, *next);
        // The tab is looked up again because the action works by id and may have changed the tab
        // list. An empty Submit slot shows that no write is under way.
        if (Tab* still = find_tab(id); still != nullptr && !still->slots[worker::Slot::Submit]) {
            still->keys()->close_after_save = false;  // the save did not start
        }
    }
}

// Positions shift when tabs close, so an id is turned into an index just before it is used.
std::optional<std::size_t> App::tab_index(TabId id) const {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (tabs[i].id == id) {
            return i;
        }
    }
    return std::nullopt;
}

// Closes at once when nothing would be lost and opens a confirmation otherwise. For a console that
// means no text and no unsent edits; for other tabs the edits alone decide. The dialog refers to
// the tab by id, so it still finds the right one if positions change meanwhile.
void App::request_close_tab(std::size_t index) {
    if (index >= tabs.size()) {
        return;
    }
    Tab& tab = tabs[index];
    commit_tab_cell_edits(tab);
    const bool unsent = tab_has_unsaved_edits(tab);
    if (const auto* console = tab.console()) {
        // Text made of white space counts as empty and does not trigger the question.
        const bool has_text = !engine::sql::scan::trim_white_space(console->text).empty();
        if (!unsent && !has_text) {
            close_tab(index);
            return;
        }
        // The two reasons are passed separately: a blank console with edited results gives kind 0
        // with unsent_edits true, while one with text alone gives kind 1 with it false.
        open_modal(CloseConsoleDialog{.tab_id = tab.id,
                                      .kind = static_cast<std::uint8_t>(has_text ? 1 : 0),
                                      .unsent_edits = unsent});
        return;
    }
    if (!unsent) {
        close_tab(index);
        return;
    }
    open_modal(CloseConsoleDialog{.tab_id = tab.id, .kind = 3, .unsent_edits = true});
}

// Answers whether the window may close now. If edits or transactions are pending it opens the quit
// dialog and returns false. Choosing to quit sets quit_confirmed and asks for the close again, and
// that second call passes the first test and saves.
bool App::handle_close_request() {
    if (quit_confirmed) {
        persist_on_close();
        return true;
    }
    const auto unsent = count_unsaved_tabs();
    std::vector<std::pair<std::string, std::uint64_t>> open;
    for (const auto& [name, connection] : connections) {  // name order
        if (const auto count = open_transaction(connection.tx_mode, connection.tx_connection); count != 0) {
            open.emplace_back(name, count);
        }
    }
    if (unsent == 0 && open.empty()) {
        persist_on_close();
        return true;
    }
    open_modal(QuitDialog{.open_transactions = std::move(open), .unsent_tabs = unsent});
    return false;
}

// Translates what the user did in a dialog into an outcome without changing any state;
// apply_modal_outcome carries it out. An empty result means nothing happened in this frame. A
// request to close the dialog with no other action counts as cancel.
std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action, bool close_requested) {
    const bool nothing = std::holds_alternative<modal_action::Nothing>(action);
    if (nothing && !close_requested) {
        return std::nullopt;
    }
    const bool cancel = nothing || std::holds_alternative<modal_action::Cancel>(action);
    if (!std::holds_alternative<QuitDialog>(dialog) && !std::holds_alternative<UpdateDialog>(dialog)) {
        // Other dialogs are offered to the table handler, then the NoSQL one, then the general
        // one; the first that recognises the dialog decides.
        if (auto outcome = table_dialog_outcome(dialog, action, cancel)) {
            return outcome;
        }
        if (auto outcome = nosql_dialog_outcome(dialog, action, cancel)) {
            return outcome;
        }
        return other_dialog_outcome(dialog, action, cancel);
    }
    return std::visit(
        [&](const auto& open) -> ModalOutcome {
            using T = std::decay_t<decltype(open)>;
            if constexpr (std::is_same_v<T, QuitDialog>) {
                if (cancel) {
                    return modal_outcome::CancelQuit{};
                }
                if (std::holds_alternative<modal_action::Confirm>(action)) {
                    return modal_outcome::QuitAnyway{};
                }
            } else if constexpr (std::is_same_v<T, UpdateDialog>) {
                if (cancel) {
                    return modal_outcome::UpdateChoice{update_choice::Later};
                }
                if (const auto* chosen = std::get_if<modal_action::UpdateChoice>(&action)) {
                    return modal_outcome::UpdateChoice{chosen->choice};
                }
            }
            return modal_outcome::None{};
        },
        dialog);
}

// Carries out an outcome and says whether the dialog stays. Like dialog_outcome it asks the table
// handler, then the NoSQL one; an empty answer means the outcome was not theirs.
ModalKeep App::apply_modal_outcome(Modal& dialog, const ModalOutcome& outcome) {
    if (auto keep = apply_table_dialog_outcome(*this, dialog, outcome)) {
        return *keep;
    }
    if (auto keep = apply_nosql_dialog_outcome(*this, dialog, outcome)) {
        return *keep;
    }
    if (std::holds_alternative<modal_outcome::QuitAnyway>(outcome)) {
        // Both flags are needed: one asks for the window to close, the other lets
        // handle_close_request pass without opening the dialog again.
        quit_confirmed = true;
        close_window_requested = true;
        return ModalKeep::Close;
    }
    if (const auto* chosen = std::get_if<modal_outcome::UpdateChoice>(&outcome)) {
        return apply_update_choice(*this, chosen->choice);
    }
    return apply_dialog_outcome(dialog, outcome);
}

// Decides what becomes of a dialog after its outcome. It works on a copy held outside modal, so an
// outcome that opens another dialog can fill modal freely. The old one returns there if it is to
// be kept and the place is still empty; otherwise it is reported as closed.
void App::settle_modal(Modal dialog, const std::optional<ModalOutcome>& outcome) {
    const auto keep = outcome ? apply_modal_outcome(dialog, *outcome) : ModalKeep::Keep;
    if (modal) {
        ++modal_serial;  // another dialog opened meanwhile: it is new to the dialog layer
    }
    if (keep == ModalKeep::Keep && !modal) {
        modal = std::move(dialog);
    } else {
        dialog_closed(dialog);
    }
}

// Body of the check thread. It uses just what it is given and no App state, because the window may
// be gone before the network answers. A version the user chose to skip is reported as up to date.
void release_check_thread(const ReleaseChecker& check, const std::optional<std::string>& skipped,
                          base::Channel<ReleaseCheck>::Sender sender, const worker::Waker& waker) {
    auto found = check();
    ReleaseCheck message = release_check::UpToDate{};
    if (!found) {
        message = release_check::Failed{std::move(found.error())};
    } else if (*found && !updater::is_skipped_version(**found, skipped)) {
        message = release_check::Found{std::move(**found)};
    }
    // The message is queued before the window is woken, so it is there when the window drains the
    // channel.
    sender.send(std::move(message));
    if (waker) {
        waker();
    }
}

// Starts a check unless one is running, a download is in progress or an update is already
// installed. In those states a new status would overwrite the one still needed.
void App::start_release_check(bool manual, std::optional<std::string> skipped) {
    if (std::holds_alternative<update_status::Checking>(update.status) ||
        std::holds_alternative<update_status::Downloading>(update.status) ||
        std::holds_alternative<update_status::Installed>(update.status)) {
        return;
    }
    update.manual_check = manual;
    update.banner_dismissed = false;
    update.status = update_status::Checking{};
    if (manual) {
        // Someone who asks for a check by hand is told about a newer version even if it was
        // skipped before.
        skipped.reset();
    }
    // Here, on the window's thread: a first curl set-up inside the check thread could race
    // the process's exit clean-up and crash it.
    updater::http_global_init();
    // Detached: a check still waiting on the network must not hold the window's close.
    std::thread([check = update.check, skipped = std::move(skipped), sender = update.channel.sender(),
                 waker = update.waker] { release_check_thread(check, skipped, sender, waker); })
        .detach();
}

void App::drain_release_checks() {
    for (auto& message : update.channel.drain()) {
        apply_release_check(std::move(message));
    }
}

// Applies a result of the release check or of an installation. Results that need no action, and
// failed checks, reach the status line just for a manual check, so automatic ones do not disturb;
// an available version is announced in both cases.
void App::apply_release_check(ReleaseCheck message) {
    // The update dialog shows the status itself.
    const bool quiet = modal && std::holds_alternative<UpdateDialog>(*modal);
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, release_check::UpToDate>) {
                update.status = update_status::UpToDate{};
                if (update.manual_check && !quiet) {
                    set_status("quietLighthouse est à jour", StatusKind::Info);
                }
            } else if constexpr (std::is_same_v<T, release_check::Failed>) {
                base::log_warn("quietLighthouse::updater::background", "update check failed: {}", m.error);
                if (update.manual_check && !quiet) {
                    set_status(fmt::format("Mise à jour : {}", m.error), StatusKind::Error);
                }
                // The error text is moved here, after the log and the status line have used it.
                update.status = update_status::Failed{std::move(m.error)};
            } else if constexpr (std::is_same_v<T, release_check::Found>) {
                if (!quiet) {
                    set_status(fmt::format("Version {} disponible", updater::semver_text(m.release.version)),
                               StatusKind::Info);
                }
                update.status = update_status::Available{std::move(m.release)};
            } else {
                // The remaining message type carries an installation result. It makes sense only
                // while a download is awaited, and that status also holds the release being
                // installed.
                auto* downloading = std::get_if<update_status::Downloading>(&update.status);
                if (downloading == nullptr) {
                    return;  // no installation was waited for
                }
                if (m.result) {
                    update.installed = std::move(*m.result);
                    update.banner_dismissed = false;
                    // The release sits inside the status being replaced. It is moved into the new
                    // value before the assignment destroys the old one, so downloading must not be
                    // used after this line.
                    update.status = update_status::Installed{std::move(downloading->release)};
                    if (!quiet) {
                        set_status("Mise à jour installée : redémarrez pour l'appliquer", StatusKind::Success);
                    }
                } else {
                    if (!quiet) {
                        set_status(fmt::format("Mise à jour : {}", m.result.error()), StatusKind::Error);
                    }
                    update.status = update_status::Failed{std::move(m.result.error())};
                }
            }
        },
        message);
}

}  // namespace ql::gui::app

namespace ql::gui::app {

// Refreshes whatever the active tab shows. Data, document and key tabs reload their own content;
// consoles and DDL tabs have no rows of their own to reload, so the table list of their connection
// is read again.
void App::refresh_active_tab() {
    if (active >= tabs.size()) {
        return;
    }
    const Tab& tab = tabs[active];
    const TabId id = tab.id;
    if (data_tabs.contains(id)) {
        request_table_change(*this, id, tabs::change::Refresh{});
    } else if (std::holds_alternative<tabs::DocumentsState>(tab.kind)) {
        // Goes through the path that may ask for confirmation, since reloading documents can
        // collide with edits not yet sent.
        apply_documents_change_or_confirm(id, tabs::documents_change::Refresh{});
    } else if (std::holds_alternative<tabs::KeysState>(tab.kind)) {
        apply_keys_tab_action(id, tabs::keys_action::LoadPage{false});
    } else {
        load_tables(*this, tab.connection);
    }
}

}  // namespace ql::gui::app
