/*
 * Opens table and DDL tabs and runs their page loads, row counts, submits, exports and transaction
 * changes as background jobs. A tab's content lives beside the tab list, in app.data_tabs or
 * app.ddl_tabs under the tab's id, and functions look it up by id because a tab can close while a
 * job runs. Each job is given a function that turns an error text into the same event type as its
 * normal answer, so failures take the same way back. apply_data_tab_event and
 * apply_transaction_ended put those answers into the state and may start further reloads.
 */
#include "gui/app/table_data.hpp"

#include "engine/db/names.hpp"
#include "engine/files/file_names.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/worker/table_data_jobs.hpp"
#include "gui/worker/table_jobs.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

namespace {

using engine::config::DbType;

// An exclusion test: a DbType added later counts as SQL until it is listed here.
[[nodiscard]] bool speaks_sql(DbType type) { return type != DbType::MongoDB && type != DbType::Redis; }

// Table and DDL tabs share the TableTab kind; which map holds the id tells them apart. The caller
// must store the state under the returned id before it starts a load, because reload_table and
// refresh_ddl return at once when they find none.
[[nodiscard]] TabId add_tab(App& app, const std::string& connection, std::string title) {
    Tab tab;
    tab.kind = tabs::TableTab{};
    tab.id = app.next_tab_id++;
    tab.connection = connection;
    tab.title = std::move(title);
    app.tabs.push_back(std::move(tab));
    app.active = app.tabs.size() - 1;
    return app.tabs.back().id;
}

// Each alternative of the handle must convert to worker::JobConnection; a new alternative without
// that conversion does not compile.
[[nodiscard]] worker::JobConnection job_connection(const JobConnection& handle) {
    return std::visit([](const auto& h) { return worker::JobConnection(h); }, handle);
}

// A connection still in TxMode::Starting, or in Manual without a transaction connection, does not
// count as manual.
[[nodiscard]] bool manual_mode(const App& app, const std::string& connection) {
    const auto it = app.connections.find(connection);
    return it != app.connections.end() && it->second.tx_mode == TxMode::Manual && it->second.tx_connection;
}

// The engine of an open SQL connection; none (with `refusal` on the status line for the
// other engines) otherwise.
[[nodiscard]] std::optional<DbType> sql_engine(App& app, const std::string& connection, std::string_view refusal) {
    // Only an engine without SQL gets the refusal text; a connection that is not open gives none
    // without setting a status here.
    const OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return std::nullopt;
    }
    const DbType type = open->config.db_type;
    if (!speaks_sql(type)) {
        app.set_status(fmt::format("{} {}", refusal, type), StatusKind::Error);
        return std::nullopt;
    }
    return type;
}

}  // namespace

// MongoDB collections go to a documents tab and Redis is refused. For SQL engines, a call without
// a filter reuses a tab that already shows the table, while a call with a filter adds a new tab.
// None means that no tab was opened or brought forward.
std::optional<TabId> open_table_tab(App& app, const std::string& connection, const std::string& table,
                                    std::optional<TableFilter> filter) {
    if (const auto open = app.connections.find(connection); open != app.connections.end()) {
        const DbType engine = open->second.config.db_type;
        if (engine == DbType::Redis) {
            app.set_status("Redis : pas de tables (ouvrez une base dans l'explorateur)", StatusKind::Error);
            return std::nullopt;
        }
        if (engine == DbType::MongoDB) {
            // A collection opens as its documents, never as SQL run against the server.
            const auto names = engine::db::unquote_name(table);
            // The database and collection come out of the quoted name as a pair; a name that
            // cannot be split opens nothing.
            if (!names) {
                app.set_status(fmt::format("Collection « {} » introuvable", engine::sql::unqualified_name(table)),
                               StatusKind::Error);
                return std::nullopt;
            }
            const TabId id = app.open_documents_tab(connection, names->first, names->second);
            // The mode is set after the open, so the tab shows documents whatever mode
            // open_documents_tab left it in.
            if (Tab* tab = app.find_tab(id); tab != nullptr && tab->documents() != nullptr) {
                tab->documents()->mode = tabs::DocumentsMode::Documents;
            }
            return id;
        }
    }
    // This search comes before the engine check below, so an existing tab can be brought forward
    // even when its connection is no longer open.
    if (!filter) {
        // The table is shown once per connection: asking again brings its tab forward.
        for (std::size_t i = 0; i < app.tabs.size(); ++i) {
            const auto data = app.data_tabs.find(app.tabs[i].id);
            if (app.tabs[i].connection == connection && data != app.data_tabs.end() && data->second.table == table) {
                app.active = i;
                return app.tabs[i].id;
            }
        }
    }
    const auto type = sql_engine(app, connection, "Opération SQL indisponible pour");
    if (!type) {
        return std::nullopt;
    }
    const TabId id = add_tab(app, connection, filter ? filter->title : engine::sql::unqualified_name(table));
    auto state = tabs::new_table_data_state(table, *type);
    if (filter) {
        // The input field gets a copy before the next line moves the same text into the applied
        // filter; swapping the two lines would leave the input empty or unspecified.
        state.where_input = filter->where;
        state.applied_where = std::move(filter->where);
        state.applied_params = std::move(filter->params);
    }
    // The state must be in the map before reload_table, which finds it by id.
    app.data_tabs.emplace(id, std::move(state));
    reload_table(app, id, true);
    return id;
}

// Adds a new tab on each successful call. The engine is checked first, so a refusal leaves no
// empty tab behind.
std::optional<TabId> open_ddl_tab(App& app, const std::string& connection, const std::string& table) {
    if (!sql_engine(app, connection, "DDL indisponible pour")) {
        return std::nullopt;
    }
    const TabId id = add_tab(app, connection, fmt::format("DDL {}", engine::sql::unqualified_name(table)));
    app.ddl_tabs.emplace(id, tabs::DdlTabState{table, tabs::DdlLoading{}, {}});
    refresh_ddl(app, id);
    return id;
}

// Starts the page query and, with with_count, a separate count job, so the rows need not wait for
// the total. Without with_count the total already in the state is kept.
void reload_table(App& app, TabId id, bool with_count) {
    Tab* tab = app.find_tab(id);
    const auto found = app.data_tabs.find(id);
    if (tab == nullptr || found == app.data_tabs.end()) {
        return;
    }
    // The flags below change only once a connection handle exists; without one the tab keeps
    // needs_load and is not left showing a load that never started.
    const auto handle = connection_handle(app.connections, tab->connection);
    if (!handle) {
        return;
    }
    tabs::TableDataState& state = found->second;
    state.needs_load = false;
    state.loading = true;
    const std::string page = tabs::page_sql(state);
    const std::string table = state.table;
    // The first function captures locals by reference, so it must run before reload_table returns.
    // The error function may run later and therefore holds only the id, by value.
    app.launch_tab_job(
        id, worker::Slot::Load,
        [&](JobId job) {
            return worker::job_run_query_page(job_connection(*handle), page, table, id, job, state.applied_params);
        },
        [id](JobId job, std::string error) {
            return worker::WorkerEvent(worker::TablePage{id, job, std::unexpected(std::move(error))});
        });
    if (with_count) {
        // The old total and its error go before the new count starts, so neither stands beside
        // rows they may not belong to.
        state.row_count.reset();
        state.count_error.reset();
        const std::string count = tabs::count_sql(state);
        app.launch_tab_job(
            id, worker::Slot::Count,
            [&](JobId job) { return worker::job_count_rows(job_connection(*handle), count, id, job, state.applied_params); },
            [id](JobId job, std::string error) {
                return worker::WorkerEvent(worker::RowCount{id, job, std::unexpected(std::move(error))});
            });
    }
}

// An outcome of Reload means the change was applied and only the data must follow. Otherwise the
// pending-changes dialog opens, and settle_table_pending_change later takes the waiting change
// from state.pending_change.
void request_table_change(App& app, TabId id, tabs::TableChange change) {
    const auto found = app.data_tabs.find(id);
    if (found == app.data_tabs.end()) {
        return;
    }
    const auto outcome = tabs::apply_table_change_or_confirm(found->second, std::move(change));
    if (const auto* reload = std::get_if<tabs::Reload>(&outcome)) {
        reload_table(app, id, reload->with_count);
    } else {
        app.open_modal(PendingChangesDialog{id});
    }
}

// Choice 0 submits the edits, 1 discards them and applies the change, and another value drops the
// change and keeps the edits. The result is false only when the tab has no table state; true does
// not mean that a submit started.
bool settle_table_pending_change(App& app, TabId id, std::uint8_t choice) {
    const auto found = app.data_tabs.find(id);
    if (found == app.data_tabs.end()) {
        return false;
    }
    tabs::TableDataState& state = found->second;
    if (choice == 0) {
        // The change waits for the submit's success; a submit that fails or cannot start
        // forgets it and keeps the edits.
        state.change_after_submit = std::exchange(state.pending_change, std::nullopt);
        (void)submit_table(app, id);
    } else if (choice == 1) {
        // Taking the change out of the state first means it cannot be applied twice. When there is
        // none, the return below comes before the discard, so the edits stay.
        auto change = std::exchange(state.pending_change, std::nullopt);
        if (!change) {
            return true;
        }
        // The edits go before the change is applied, so the reload that may follow does not carry
        // them into other rows.
        grid::discard_pending_changes(state.grid);
        const auto outcome = tabs::apply_table_change(state, *change);
        if (const auto* reload = std::get_if<tabs::Reload>(&outcome)) {
            reload_table(app, id, reload->with_count);
        }
    } else {
        state.pending_change.reset();
    }
    return true;
}

// Returns true only when a submit job was started. Refusals past the tab lookup clear
// change_after_submit and close_after_submit; otherwise a later, unrelated submit would carry out
// an old follow-up or close the tab.
bool submit_table(App& app, TabId id) {
    Tab* tab = app.find_tab(id);
    const auto found = app.data_tabs.find(id);
    if (tab == nullptr || found == app.data_tabs.end()) {
        return false;
    }
    tabs::TableDataState& state = found->second;
    if (tab->slots[worker::Slot::Submit] || !tabs::has_unsent_edits(state)) {
        state.change_after_submit.reset();
        state.close_after_submit = false;
        return false;
    }
    // The edits are turned into row changes before the connection is looked up, so an invalid edit
    // is reported first and nothing is sent.
    auto changes = tabs::build_row_changes(state);
    if (!changes) {
        state.change_after_submit.reset();
        state.close_after_submit = false;
        app.set_status(fmt::format("Submit impossible : {}", changes.error()), StatusKind::Error);
        return false;
    }
    const auto handle = connection_handle(app.connections, tab->connection);
    if (!handle) {
        state.change_after_submit.reset();
        state.close_after_submit = false;
        app.set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return false;
    }
    const std::string table = engine::ops::quote_table_reference(state.table, state.db_type);
    const JobId job = app.next_job_id();
    // While this slot holds a job, the check at the top refuses another submit, so the same edits
    // are not sent twice.
    tab->slots[worker::Slot::Submit] = job;
    // A submit always runs to its end, also when its tab closes meanwhile.
    app.spawn_event_job(worker::job_submit_edits(job_connection(*handle), table, state.loaded->columns,
                                                 std::move(*changes), id, job),
                        [id, job](std::string error) {
                            return worker::WorkerEvent(worker::SubmitDone{id, job, std::unexpected(std::move(error))});
                        });
    state.error.reset();
    tab->summary = "Submit…";
    return true;
}

// A table whose unqualified name is orders gives orders.csv; an empty name gives export.csv rather
// than a bare .csv.
std::string proposed_export_name(std::string_view table) {
    const std::string base = engine::sql::unqualified_name(table);
    return fmt::format("{}.csv",
                       base.empty() ? std::string("export") : engine::files::sanitize_file_name(base));
}

// Setting bit 0x20 turns an ASCII capital into its small letter: 'S' is 0x53 and becomes 0x73,
// 's'. So dump.sql and dump.SQL both give SqlInsert, and any other extension, or none, gives Csv.
// The length of 4 counts the dot and is tested first, which keeps the indexes in range.
engine::services::ExportFormat export_format_of(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    const bool sql = extension.size() == 4 && (extension[1] | 0x20) == 's' && (extension[2] | 0x20) == 'q' &&
                     (extension[3] | 0x20) == 'l';
    return sql ? engine::services::ExportFormat::SqlInsert : engine::services::ExportFormat::Csv;
}

// Writes no file: it leaves a request on the App with a clone of the loaded page, so a later
// reload does not alter what is exported. Only the rows of that page are included, and a tab with
// nothing loaded makes no request.
void request_page_export(App& app, TabId id) {
    const auto found = app.data_tabs.find(id);
    const Tab* tab = app.find_tab(id);
    if (found == app.data_tabs.end() || tab == nullptr || !found->second.loaded) {
        return;
    }
    app.result_export_request =
        App::ResultExportRequest{tab->connection, engine::ops::clone_query_result(*found->second.loaded),
                                 found->second.table};
}

// Works from the result it is given, so neither the tab nor an open connection is needed. The
// connection only decides the identifier quotes, with double quotes as the fallback when it is
// closed.
JobId export_result_to_file(App& app, const std::string& connection, engine::records::QueryResult result,
                            const std::string& table, const std::filesystem::path& path) {
    const auto open = app.connections.find(connection);
    const engine::sql::IdentifierQuotes quotes = open != app.connections.end()
                                                     ? engine::sql::identifier_quotes(open->second.config.db_type)
                                                     : engine::sql::IdentifierQuotes{'"', '"'};
    app.set_status(fmt::format("Export vers {}…", path.string()), StatusKind::Info);
    const JobId job = app.next_job_id();
    // The id is registered before the job is spawned, so it is already known when the answer
    // arrives.
    app.result_exports.insert(job);
    app.spawn_event_job(worker::job_export_result(std::move(result), path, export_format_of(path),
                                                  engine::ops::quote_table_reference(table, quotes.open, quotes.close),
                                                  quotes, job),
                        [job](std::string error) {
                            return worker::WorkerEvent(worker::ExportDone{job, std::unexpected(std::move(error))});
                        });
    return job;
}

// The text shown is replaced by the loading state at once, but only after the connection is found,
// so a closed connection keeps the old text. The job runs on the connection's engine, not on the
// handle that loads and submits use.
void refresh_ddl(App& app, TabId id) {
    Tab* tab = app.find_tab(id);
    const auto found = app.ddl_tabs.find(id);
    if (tab == nullptr || found == app.ddl_tabs.end()) {
        return;
    }
    OpenConnection* open = app.open_connection_mut(tab->connection);
    if (open == nullptr) {
        return;
    }
    found->second.state = tabs::DdlLoading{};
    const JobId job = app.next_job_id();
    tab->slots[worker::Slot::Ddl] = job;
    app.spawn_event_job(worker::job_table_ddl(open->engine, found->second.table, id, job),
                        [id, job](std::string error) {
                            return worker::WorkerEvent(worker::DdlText{id, job, std::unexpected(std::move(error))});
                        });
}

// Moves the page or DDL text out of the event, so the caller must not read that result afterwards.
// A DDL tab takes only DdlText, and an event whose tab or state is gone is dropped.
void apply_data_tab_event(App& app, TabId id, worker::WorkerEvent& event) {
    if (const auto ddl = app.ddl_tabs.find(id); ddl != app.ddl_tabs.end()) {
        if (auto* text = std::get_if<worker::DdlText>(&event)) {
            tabs::apply_ddl_text(ddl->second, std::move(text->result));
        }
        return;
    }
    const auto found = app.data_tabs.find(id);
    Tab* tab = app.find_tab(id);
    if (found == app.data_tabs.end() || tab == nullptr) {
        return;
    }
    tabs::TableDataState& state = found->second;
    if (auto* page = std::get_if<worker::TablePage>(&event)) {
        tabs::apply_table_page(state, std::move(page->result));
    } else if (auto* count = std::get_if<worker::RowCount>(&event)) {
        tabs::apply_row_count(state, count->result);
    } else if (auto* submit = std::get_if<worker::SubmitDone>(&event)) {
        const std::string connection = tab->connection;
        // Manual mode is read when the answer arrives, not when the submit began.
        auto report = tabs::apply_submit_done(state, submit->result, manual_mode(app, connection));
        app.set_status(report.status, report.error ? StatusKind::Error : StatusKind::Success);
        if (report.close_tab) {
            // close_tab takes a position, so the id is searched for again. The return after it is
            // needed because closing can invalidate both `tab` and `state`.
            for (std::size_t i = 0; i < app.tabs.size(); ++i) {
                if (app.tabs[i].id == id) {
                    app.close_tab(i);
                    break;
                }
            }
            return;
        }
        // A change that waited for this submit may need fresh data; a follow-up other than Reload
        // starts no job here.
        if (report.follow_up) {
            if (const auto* reload = std::get_if<tabs::Reload>(&*report.follow_up)) {
                reload_table(app, id, reload->with_count);
            }
        }
    } else {
        return;
    }
    // The tab is looked up again after the work above. Without a summary in the state, the tab
    // keeps the text it has.
    if (Tab* still = app.find_tab(id); still != nullptr && state.summary) {
        still->summary = state.summary;
    }
}

// Requests are 0 for automatic mode, 1 for manual mode, 2 for commit and 3 for rollback; other
// values do nothing. A request that does not fit the current mode is ignored without a status.
void set_transaction_mode(App& app, const std::string& connection, int request) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        app.set_status(fmt::format("{} n'est pas connectée", connection), StatusKind::Error);
        return;
    }
    const DbType type = open->config.db_type;
    if (!speaks_sql(type)) {
        app.set_status(fmt::format("Mode transaction manuel indisponible pour {}", type), StatusKind::Error);
        return;
    }
    switch (request) {
        case 2:
        case 3: {
            if (open->tx_mode != TxMode::Manual || !open->tx_connection || open->tx_ending) {
                return;
            }
            // Set before the job starts, so a second commit, rollback or switch to automatic is
            // ignored until apply_transaction_ended clears it.
            open->tx_ending = true;
            app.spawn_event_job(worker::job_end_transaction(connection, open->tx_connection, request == 2),
                                [connection, commit = request == 2](std::string error) {
                                    return worker::WorkerEvent(
                                        worker::TransactionEnded{connection, commit, std::unexpected(std::move(error))});
                                });
            return;
        }
        case 1:
            if (open->tx_mode != TxMode::Automatic || app.runtime() == nullptr) {
                return;
            }
            // Starting is set before the job, so a repeated request fails the Automatic check and
            // does not open a second transaction.
            open->tx_mode = TxMode::Starting;
            app.spawn_event_job(worker::job_begin_manual_transaction(open->config, open->engine, *app.runtime()),
                                [connection](std::string error) {
                                    return worker::WorkerEvent(
                                        worker::ManualTxStarted{connection, std::unexpected(std::move(error))});
                                });
            return;
        case 0:
            if (open->tx_mode != TxMode::Manual || open->tx_ending) {
                return;
            }
            // With no statement in the transaction there is nothing to decide and manual mode ends
            // at once; from one statement on, the end-transaction dialog opens and the mode stays
            // Manual for now.
            if (open_transaction(open->tx_mode, open->tx_connection) > 0) {
                // Statements would be lost: the user chooses Commit or Rollback first.
                app.open_end_transaction(connection);
                return;
            }
            leave_manual_mode(app, connection);
            return;
        default:
            return;
    }
}

// The mode and transaction connection are taken out first, so the reloads at the end already see
// the connection in automatic mode. A mode other than Manual, such as Starting, is also reset, but
// without a status or reload.
void leave_manual_mode(App& app, const std::string& connection) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    const TxMode was = std::exchange(open->tx_mode, TxMode::Automatic);
    auto tx = std::exchange(open->tx_connection, nullptr);
    if (was != TxMode::Manual) {
        return;
    }
    if (tx) {
        // Ownership passes on with the move, and the rollback is requested whether or not
        // statements ran.
        app.request_rollback_on_close(std::move(tx));
    }
    app.set_status(fmt::format("{} : mode de transaction automatique", connection), StatusKind::Info);
    refresh_tabs_of_connection(app, connection, std::nullopt);
}

// Reloads the tabs of one connection, limited to one table when a name is given. Tabs with unsent
// edits are skipped, because fresh rows would replace the ones the edits belong to.
void refresh_tabs_of_connection(App& app, const std::string& connection, const std::optional<std::string>& table) {
    std::vector<TabId> reload;
    for (const auto& tab : app.tabs) {
        const auto found = app.data_tabs.find(tab.id);
        if (tab.connection == connection && found != app.data_tabs.end() && !tabs::has_unsent_edits(found->second) &&
            (!table || found->second.table == *table)) {
            reload.push_back(tab.id);
        }
    }
    // The ids are collected first, so app.tabs is not being iterated while reload_table works on
    // the App.
    for (const TabId id : reload) {
        reload_table(app, id, true);
    }
}

void apply_transaction_ended(App& app, worker::TransactionEnded& event) {
    bool leave = false;
    if (OpenConnection* open = app.open_connection_mut(event.connection);
        open != nullptr && open->tx_mode == TxMode::Manual) {
        // The wish to leave is read before it is cleared. Both flags are reset even when the job
        // failed, so the user can try again; a connection closed or no longer Manual is left as it
        // is.
        leave = open->tx_leave_after_end;
        open->tx_ending = false;
        open->tx_leave_after_end = false;
    }
    const char* what = event.commit ? "Commit" : "Rollback";
    if (event.result) {
        app.set_status(event.commit
                           ? fmt::format("{} : Commit, {} instruction(s) validée(s)", event.connection, *event.result)
                           : fmt::format("{} : Rollback, {} instruction(s) annulée(s)", event.connection, *event.result),
                       StatusKind::Success);
    } else {
        app.set_status(fmt::format("{} : {} en échec : {}", event.connection, what, event.result.error()),
                       StatusKind::Error);
    }
    // Manual mode is left only after a success, as a failed end may leave statements undecided.
    // leave_manual_mode reloads the tabs itself, so only the other branch does it here.
    if (event.result && leave) {
        leave_manual_mode(app, event.connection);
    } else {
        refresh_tabs_of_connection(app, event.connection, std::nullopt);
    }
}


// Erasing an absent id does nothing, so this can be called for a tab of any kind.
void forget_data_tab(App& app, TabId tab) {
    app.data_tabs.erase(tab);
    app.ddl_tabs.erase(tab);
}

}  // namespace ql::gui::app
