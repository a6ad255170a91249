#include "gui/app/app.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/table_data.hpp"

#include "gui/app/update.hpp"

#include "base/log.hpp"
#include "engine/config/persisted.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace ql::gui::app {

namespace {

constexpr auto AUTOSAVE_DELAY = std::chrono::seconds(2);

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

std::expected<QueryTabsState, std::string> FileStorage::load_consoles() {
    return engine::services::load_query_tabs();
}

std::expected<void, std::string> FileStorage::save_consoles(const QueryTabsState& state) {
    return engine::services::save_query_tabs(state);
}

std::expected<History, std::string> FileStorage::load_history() {
    History history;
    auto path = engine::services::history_path();
    if (!path) {
        return history;  // no folder to read from: an empty history, as at a first start
    }
    history.path = *path;
    std::error_code ec;
    if (!std::filesystem::exists(history.path, ec)) {
        return history;
    }
    std::ifstream in(history.path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
        return std::unexpected(fmt::format("{} : lecture impossible", history.path.string()));
    }
    auto entries = engine::config::history_from_json(text.str());
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (auto& entry : *entries) {
        engine::services::add_history_entry(history, std::move(entry));
    }
    return history;
}

std::expected<void, std::string> FileStorage::save_history(const History& history) {
    return engine::services::save_history(history);
}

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

std::uint64_t open_transaction(TxMode mode, const std::shared_ptr<engine::ops::ManualTransaction>& tx) {
    if (mode != TxMode::Manual || !tx) {
        return 0;
    }
    const auto status = tx->status().load();
    return status.open ? status.statement_count : 0;
}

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
      }) {
    std::optional<std::string> config_error;
    if (auto loaded = storage.load_config()) {
        config = std::move(*loaded);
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
            if (tab.query.empty() && !tab.connection) {
                continue;
            }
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

App::~App() {
    // The writers' threads use the storage: let them finish before it may go.
    history_writer_.wait_idle();
    consoles_writer_.wait_idle();
}

void App::set_waker(worker::Waker waker) {
    update.waker = waker;
    waker_ = std::move(waker);
}

void App::set_status(std::string text, StatusKind kind) {
    status_text = std::move(text);
    status_kind = kind;
}

void App::start_progress(JobId job, std::uint64_t total, std::string label) {
    std::erase_if(progress, [&](const ProgressEntry& e) { return e.job == job; });
    progress.push_back(ProgressEntry{job, 0, total, std::move(label)});
}

OpenConnection* App::open_connection_mut(const std::string& name) {
    ++connections_revision;
    const auto it = connections.find(name);
    return it == connections.end() ? nullptr : &it->second;
}

TabId App::add_console(std::string connection, std::string title, std::string text) {
    Tab tab;
    tab.id = next_tab_id++;
    tab.connection = std::move(connection);
    tab.title = std::move(title);
    tab.cursor = text.size();
    tab.text = std::move(text);
    tabs.push_back(std::move(tab));
    active = tabs.size() - 1;
    return tabs.back().id;
}

void App::close_tab(std::size_t index) {
    if (index >= tabs.size()) {
        return;
    }
    tab_tasks_.abort_tab(tabs[index].id);
    data_tabs.erase(tabs[index].id);
    ddl_tabs.erase(tabs[index].id);
    tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
    if (active >= tabs.size()) {
        active = tabs.empty() ? 0 : tabs.size() - 1;
    }
    // The closed console leaves the saved file at the next autosave.
    console_dirty_since = clock_();
}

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

std::optional<std::string> App::active_tab_connection() const {
    if (active < tabs.size() && connections.contains(tabs[active].connection)) {
        return tabs[active].connection;
    }
    if (connections.empty()) {
        return std::nullopt;
    }
    return connections.begin()->first;
}

void App::connect(const std::string& name) {
    const auto* saved = engine::config::find_connection(config.connections, name);
    if (saved == nullptr || connecting.contains(name) || runtime_ == nullptr) {
        return;
    }
    connecting.insert(name);
    if (auto old = connect_tasks_.find(name); old != connect_tasks_.end()) {
        old->second->abort();
    }
    connect_tasks_[name] = worker::spawn_job(
        *spawner_, event_sender(), waker_, worker::job_connect_and_list(*saved, *runtime_),
        [name](std::string error) { return worker::WorkerEvent(worker::ConnectFailed{name, std::move(error)}); });
}

void App::abort_connect(const std::string& name) {
    connecting.erase(name);
    if (auto it = connect_tasks_.find(name); it != connect_tasks_.end()) {
        it->second->abort();
        connect_tasks_.erase(it);
    }
}

bool App::run_console(TabId id) {
    Tab* tab = find_tab(id);
    if (tab == nullptr) {
        return false;
    }
    auto open = connections.find(tab->connection);
    if (open == connections.end()) {
        set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return false;
    }
    launch_tab_job(
        id, worker::Slot::Run,
        [&](JobId job) { return worker::job_run_sql(open->second.engine, tab->text, id, job); },
        [id](JobId job, std::string error) {
            worker::QueryOutcome outcome{id, job, {}};
            outcome.results.push_back({std::unexpected(std::move(error)), 0, {}});
            return worker::WorkerEvent(std::move(outcome));
        });
    tab->summary = "Exécution…";
    return true;
}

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

void App::request_rollback_on_close(std::shared_ptr<engine::ops::ManualTransaction> tx) {
    spawner_->spawn([tx = std::move(tx)](std::stop_token) { engine::ops::rollback_abandoned_transaction(*tx); });
}

void App::abort_tab_job(TabId id, worker::Slot slot) {
    Tab* tab = find_tab(id);
    worker::JobSlots ignored;
    tab_tasks_.abort(id, slot, tab != nullptr ? tab->slots : ignored);
    if (tab != nullptr && slot == worker::Slot::Run) {
        tab->summary = "Annulé";
    }
}

JobId App::start_connection_test(worker::TaskPtr task) {
    abort_connection_test();
    const JobId job = next_job_id();
    pending_test = job;
    test_task_ = std::move(task);
    return job;
}

void App::abort_connection_test() {
    if (test_task_) {
        test_task_->abort();
        test_task_.reset();
    }
    pending_test.reset();
}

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
                    deferred_sign_in_notice = std::move(p.message);
                }
            },
            prompt);
    }
}

void App::show_deferred_sign_in_notice() {
    if (!connecting.empty() || (test_task_ && !test_task_->finished())) {
        return;
    }
    if (auto notice = std::exchange(deferred_sign_in_notice, std::nullopt)) {
        set_status(std::move(*notice), StatusKind::Info);
    }
}

bool App::sign_in_cancel_allowed(const std::string& name) const {
    return connecting.contains(name) || (test_task_ && !test_task_->finished());
}

void App::cancel_sign_in(const std::string& name) {
    pending_sign_ins.erase(name);
    if (connecting.contains(name)) {
        abort_connect(name);
    } else {
        abort_connection_test();
    }
    set_status("Connexion annulée", StatusKind::Info);
}

void App::drain_events() {
    tab_tasks_.prune();
    std::erase_if(connect_tasks_, [](const auto& entry) { return entry.second->finished(); });
    for (auto& event : events_.drain()) {
        apply_event(std::move(event));
    }
}

void App::apply_event(worker::WorkerEvent event) {
    if (const auto tab_id = worker::event_tab_id(event)) {
        Tab* tab = find_tab(*tab_id);
        if (tab == nullptr || !worker::event_matches_slot(tab->slots, event)) {
            if (auto* submit = std::get_if<worker::SubmitDone>(&event); submit != nullptr && tab == nullptr) {
                if (submit->result) {
                    set_status(fmt::format("{} modification(s) enregistrée(s)", *submit->result), StatusKind::Success);
                } else {
                    set_status(submit->result.error(), StatusKind::Error);
                }
            }
            return;
        }
        if (data_tabs.contains(*tab_id) || ddl_tabs.contains(*tab_id)) {
            apply_data_tab_event(*this, *tab_id, event);
            return;
        }
        if (auto* outcome = std::get_if<worker::QueryOutcome>(&event)) {
            std::uint64_t total_ms = 0;
            bool failed = false;
            for (const auto& r : outcome->results) {
                total_ms += r.elapsed_ms;
                failed = failed || !r.result;
            }
            tab->summary = failed ? fmt::format("Erreur · {} ms", total_ms) : fmt::format("{} ms", total_ms);
            if (!outcome->results.empty()) {
                const auto at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                               std::chrono::system_clock::now().time_since_epoch())
                                                               .count());
                engine::services::add_history_entry(
                    history, engine::config::HistoryEntry{tab->text, tab->connection, at, total_ms, !failed});
                ++history_revision;
                if (!history_load_failed) {
                    history_writer_.post(history);
                }
            }
            tab->results = std::move(outcome->results);
        }
        return;
    }
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, worker::Connected>) {
                if (connecting.erase(e.connection) == 0) {
                    return;  // cancelled meanwhile: the connection closes with its last share
                }
                const auto* saved = engine::config::find_connection(config.connections, e.connection);
                OpenConnection open;
                open.config = saved != nullptr ? *saved : engine::config::ConnectionConfig{};
                open.tables = std::move(e.tables);
                open.engine = std::move(e.handle);
                open.config.name = e.connection;
                connections[e.connection] = std::move(open);
                connection_errors.erase(e.connection);
                set_status(fmt::format("Connecté à {}", e.connection), StatusKind::Success);
            } else if constexpr (std::is_same_v<T, worker::ConnectFailed>) {
                if (connecting.erase(e.connection) == 0) {
                    return;
                }
                connection_errors[e.connection] = e.error;
                set_status(e.error, StatusKind::Error);
            } else if constexpr (std::is_same_v<T, worker::ConnectionTested>) {
                if (pending_test != e.job_id) {
                    return;  // another form's test, or one given up
                }
                pending_test.reset();
                test_task_.reset();
                last_test_result = e.result ? *e.result : e.result.error();
            } else if constexpr (std::is_same_v<T, worker::TablesLoaded>) {
                if (auto it = connections.find(e.connection); it != connections.end()) {
                    if (e.result) {
                        it->second.tables = std::move(*e.result);
                        ++connections_revision;
                    } else {
                        set_status(e.result.error(), StatusKind::Error);
                    }
                }
            } else if constexpr (std::is_same_v<T, worker::TableStructure>) {
                apply_table_structure(*this, e);
            } else if constexpr (std::is_same_v<T, worker::KeyTree>) {
                apply_key_tree(*this, e);
            } else if constexpr (std::is_same_v<T, worker::ServerInfo>) {
                apply_server_info(*this, e);
            } else if constexpr (std::is_same_v<T, worker::ExportDone>) {
                if (std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; }) == 0) {
                    return;  // not an export this window started
                }
                if (e.result) {
                    set_status(fmt::format("{} lignes exportées vers {}", e.result->rows, e.result->path),
                               StatusKind::Success);
                } else {
                    set_status(e.result.error(), StatusKind::Error);
                }
            } else if constexpr (std::is_same_v<T, worker::TransferDone>) {
                std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; });
                if (!e.result) {
                    set_status(fmt::format("{} : {}", e.label, e.result.error()), StatusKind::Error);
                } else if (!e.result->errors.empty()) {
                    set_status(fmt::format("{} : {}", e.label, e.result->errors.front()), StatusKind::Error);
                } else {
                    set_status(fmt::format("{} : {}/{} terminé(s), {} lignes", e.label, e.result->items_done,
                                           e.result->items, e.result->rows),
                               StatusKind::Success);
                }
            } else if constexpr (std::is_same_v<T, worker::ImportDone>) {
                std::erase_if(progress, [&](const ProgressEntry& p) { return p.job == e.job_id; });
                if (!e.result) {
                    set_status(e.result.error(), StatusKind::Error);
                }
            } else if constexpr (std::is_same_v<T, worker::ManualTxStarted>) {
                if (!e.result) {
                    if (auto* open = open_connection_mut(e.connection); open != nullptr && open->tx_mode == TxMode::Starting) {
                        open->tx_mode = TxMode::Automatic;
                    }
                    set_status(e.result.error(), StatusKind::Error);
                    return;
                }
                auto* open = open_connection_mut(e.connection);
                if (open == nullptr || open->tx_mode != TxMode::Starting) {
                    // Nobody waits for it any more: it must not stay open on the server.
                    spawner_->spawn([tx = std::move(*e.result)](std::stop_token) {
                        engine::ops::rollback_abandoned_transaction(*tx);
                    });
                    return;
                }
                open->tx_mode = TxMode::Manual;
                open->tx_connection = std::move(*e.result);
                open->tx_ending = false;
                open->tx_leave_after_end = false;
                set_status(fmt::format("{} : mode de transaction manuel, validez avec Commit ou annulez avec Rollback",
                                       e.connection),
                           StatusKind::Info);
                refresh_tabs_of_connection(*this, e.connection, std::nullopt);
            } else if constexpr (std::is_same_v<T, worker::TransactionEnded>) {
                apply_transaction_ended(*this, e);
            } else if constexpr (std::is_same_v<T, worker::Progress>) {
                for (auto& p : progress) {
                    if (p.job == e.job_id) {
                        p = ProgressEntry{e.job_id, e.done, e.total, std::move(e.label)};
                        return;
                    }
                }
                progress.push_back(ProgressEntry{e.job_id, e.done, e.total, std::move(e.label)});
            }
        },
        event);
}

void App::apply_tab_cycle() {
    const auto steps = std::exchange(tab_cycle_steps, 0);
    if (steps == 0 || tabs.empty()) {
        return;
    }
    const auto n = static_cast<std::int64_t>(tabs.size());
    active = static_cast<std::size_t>((((static_cast<std::int64_t>(active) + steps) % n) + n) % n);
}

Theme App::cycle_theme() {
    theme = theme == Theme::System ? Theme::Dark : theme == Theme::Dark ? Theme::Light : Theme::System;
    config.theme = widgets::set_config_theme(theme);
    save_config_with_status();
    return theme;
}

void App::save_config_with_status() {
    if (config_load_failed) {
        base::log_error(APP_TARGET, "saving config: {}", not_replaced("config.toml"));
        set_status(fmt::format("Impossible d'enregistrer la configuration : {}", not_replaced("config.toml")),
                   StatusKind::Error);
        return;
    }
    if (auto saved = storage_->save_config(config); !saved) {
        set_status(fmt::format("Impossible d'enregistrer la configuration : {}", saved.error()), StatusKind::Error);
    }
}

QueryTabsState App::query_tabs_state() const {
    QueryTabsState state;
    for (const auto& tab : tabs) {
        if (data_tabs.contains(tab.id) || ddl_tabs.contains(tab.id)) {
            continue;  // not consoles: nothing of them is saved
        }
        state.tabs.push_back(QueryTab{tab.title, tab.text, tab.cursor, false, tab.connection, tab.scope});
    }
    state.tabs.insert(state.tabs.end(), pending_consoles.begin(), pending_consoles.end());
    state.active_tab = 0;
    return state;
}

std::expected<void, std::string> App::save_consoles() {
    consoles_writer_.wait_idle();
    console_dirty_since.reset();
    if (consoles_load_failed) {
        return std::unexpected(not_replaced("queries.toml"));
    }
    return storage_->save_consoles(query_tabs_state());
}

std::optional<double> App::autosave() {
    const auto now = clock_();
    for (auto& tab : tabs) {
        if (tab.changed) {
            tab.changed = false;
            console_dirty_since = now;
        }
    }
    if (!console_dirty_since) {
        return std::nullopt;
    }
    const auto since = *console_dirty_since;
    if (now >= since && now - since >= AUTOSAVE_DELAY) {
        console_dirty_since.reset();
        if (!consoles_load_failed) {
            consoles_writer_.post(query_tabs_state());
        }
        return std::nullopt;
    }
    const auto remaining = now >= since ? AUTOSAVE_DELAY - (now - since) : AUTOSAVE_DELAY;
    return std::max(0.0, std::chrono::duration<double>(remaining).count());
}

void App::persist_on_close() {
    if (std::exchange(persisted_on_close, true)) {
        return;
    }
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
    } else if (auto saved = storage_->save_config(config); !saved) {
        base::log_error(APP_TARGET, "saving config: {}", saved.error());
    }
    plan_update_on_exit(update);
    if (pending_update) {
        if (update.exit_plan) {
            pending_update->put(*update.exit_plan);
        } else {
            (void)pending_update->take();
        }
    }
}

void plan_update_on_exit(UpdateState& update) {
    if (!update.exit_plan && std::holds_alternative<update_status::Installed>(update.status) && update.installed) {
        update.exit_plan = updater::pending_update::RunMsi{*update.installed};
    }
}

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

std::uint64_t App::count_unsaved_tabs() {
    // Consoles save themselves; only grid edits can be unsent, and no tab holds a grid yet.
    return 0;
}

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
    modal = QuitDialog{.open_transactions = std::move(open), .unsent_tabs = unsent};
    return false;
}

std::optional<ModalOutcome> dialog_outcome(const Modal& dialog, const ModalAction& action, bool close_requested) {
    const bool nothing = std::holds_alternative<modal_action::Nothing>(action);
    if (nothing && !close_requested) {
        return std::nullopt;
    }
    const bool cancel = nothing || std::holds_alternative<modal_action::Cancel>(action);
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

ModalKeep App::apply_modal_outcome(Modal& /*dialog*/, const ModalOutcome& outcome) {
    if (std::holds_alternative<modal_outcome::QuitAnyway>(outcome)) {
        quit_confirmed = true;
        close_window_requested = true;
    } else if (std::holds_alternative<modal_outcome::CancelQuit>(outcome)) {
        downgrade_exit_plan(update);
    } else if (const auto* chosen = std::get_if<modal_outcome::UpdateChoice>(&outcome)) {
        return apply_update_choice(*this, chosen->choice);
    }
    return ModalKeep::Close;
}

void App::settle_modal(Modal dialog, const std::optional<ModalOutcome>& outcome) {
    const auto keep = outcome ? apply_modal_outcome(dialog, *outcome) : ModalKeep::Keep;
    if (keep == ModalKeep::Keep && !modal) {
        modal = std::move(dialog);
    }
}

void release_check_thread(const ReleaseChecker& check, const std::optional<std::string>& skipped,
                          base::Channel<ReleaseCheck>::Sender sender, const worker::Waker& waker) {
    auto found = check();
    ReleaseCheck message = release_check::UpToDate{};
    if (!found) {
        message = release_check::Failed{std::move(found.error())};
    } else if (*found && !updater::is_skipped_version(**found, skipped)) {
        message = release_check::Found{std::move(**found)};
    }
    sender.send(std::move(message));
    if (waker) {
        waker();
    }
}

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
        skipped.reset();
    }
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
                update.status = update_status::Failed{std::move(m.error)};
            } else if constexpr (std::is_same_v<T, release_check::Found>) {
                if (!quiet) {
                    set_status(fmt::format("Version {} disponible", updater::semver_text(m.release.version)),
                               StatusKind::Info);
                }
                update.status = update_status::Available{std::move(m.release)};
            } else {
                auto* downloading = std::get_if<update_status::Downloading>(&update.status);
                if (downloading == nullptr) {
                    return;  // no installation was waited for
                }
                if (m.result) {
                    update.installed = std::move(*m.result);
                    update.banner_dismissed = false;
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
