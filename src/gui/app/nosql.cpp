/*
 * Starts the background work behind MongoDB and Redis tabs and folds the answers back into those
 * tabs. An action finds its tab by id, copies what it needs out of the tab and launches a job
 * under a slot such as Load or Submit. The answer comes back as a worker event, which
 * apply_nosql_tab_event hands to the tab's state and apply_nosql_event turns into refreshes. The
 * Submit slot keeps a tab to one write at a time. Questions for the user are parked in request
 * fields of App, which open_requested_nosql_dialogs later empties.
 */
#include "gui/app/nosql.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/nosql_dialogs.hpp"
#include "gui/app/table_dialogs.hpp"

#include "engine/nosql/nosql.hpp"

namespace ql::gui::app {

bool is_nosql_engine(engine::config::DbType type) {
    return type == engine::config::DbType::MongoDB || type == engine::config::DbType::Redis;
}

// Redis answers with the handle's default_db as text, so 3 gives "3", and with "0" when the engine
// cannot be taken as a Redis connection. The Redis test needs an engine: without one, any
// connection falls through to its configured database name.
std::string nosql_initial_scope(const OpenConnection& open) {
    if (open.engine && open.engine->db_type() == engine::config::DbType::Redis) {
        if (auto handle = engine::nosql::as_redis_connection(*open.engine)) {
            return std::to_string((*handle)->default_db);
        }
        return "0";
    }
    return open.config.database;
}

// Takes the outcome by value so that each result and its text can be moved out rather than copied.
// Tab id, job id and statement order carry over; the scope the run used does not.
worker::QueryOutcome nosql_query_outcome(worker::NosqlOutcome outcome) {
    worker::QueryOutcome shown{outcome.tab_id, outcome.job_id, {}};
    shown.results.reserve(outcome.results.size());
    for (auto& r : outcome.results) {
        shown.results.push_back(
            worker::StatementResult{std::move(r.outcome), static_cast<std::uint64_t>(r.elapsed_ms), std::move(r.text)});
    }
    return shown;
}

}  // namespace ql::gui::app

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/grids.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

namespace redis = engine::nosql::redis;

namespace {

// MongoDB and Redis writes both report a broken job as a SubmitDone holding an error, so it takes
// the same path through apply_nosql_tab_event as a write that failed normally. The tab id is
// captured by value because the callback outlives the call that made it.
std::function<worker::WorkerEvent(JobId, std::string)> submit_fault(TabId id) {
    return [id](JobId job, std::string error) {
        return worker::WorkerEvent(worker::SubmitDone{id, job, std::unexpected(std::move(error))});
    };
}

}  // namespace

// Null covers both an unknown name and a connection without an engine, so callers test once. The
// returned pointer shares ownership: a job holding it keeps the engine alive even if the
// connection's entry goes away meanwhile.
std::shared_ptr<engine::db::DbConnection> App::nosql_connection(const std::string& name) {
    const auto it = connections.find(name);
    if (it == connections.end() || !it->second.engine) {
        return nullptr;
    }
    return it->second.engine;
}

// Reuses a tab only when connection, database and collection all match, so the same collection on
// another connection gets its own tab. A new tab's title joins both names, as in "shop.orders". No
// read is launched here.
TabId App::open_documents_tab(const std::string& connection, const std::string& database,
                              const std::string& collection) {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (auto* docs = tabs[i].documents(); docs != nullptr && tabs[i].connection == connection &&
                                              docs->database == database && docs->collection == collection) {
            active = i;
            return tabs[i].id;
        }
    }
    return tabs::add_tab({tabs, active, next_tab_id}, connection, fmt::format("{}.{}", database, collection),
                         tabs::new_documents_state(database, collection));
}

// Reads the page the tab's state describes and, when asked, counts with the same request, so both
// answers rest on one filter. Both come back separately, as DocumentsPage and RowCount.
void App::request_documents(TabId id, bool count) {
    Tab* tab = find_tab(id);
    auto shared = tab != nullptr ? nosql_connection(tab->connection) : nullptr;
    if (tab == nullptr || tab->documents() == nullptr || !shared) {
        return;
    }
    auto& docs = *tab->documents();
    // Cleared only past the checks above: a tab whose connection has no engine keeps the flag, and
    // so its wish to load.
    docs.needs_load = false;
    worker::FindRequest request{{docs.database, docs.collection}, docs.filter, docs.sort, docs.projection, docs.skip,
                                static_cast<std::uint32_t>(docs.page_size)};
    // The first lambda borrows this method's locals and is only valid during the launch. The
    // second may run much later, on a failure, so it captures the id by value.
    launch_tab_job(
        id, worker::Slot::Load, [&](JobId job) { return worker::job_mongo_find(request, shared, id, job); },
        [id](JobId job, std::string error) {
            return worker::WorkerEvent(worker::DocumentsPage{id, job, std::unexpected(std::move(error))});
        });
    // The count has its own slot, so it does not take the place of the page load just launched.
    if (count) {
        launch_tab_job(
            id, worker::Slot::Count, [&](JobId job) { return worker::job_mongo_count(request, shared, id, job); },
            [id](JobId job, std::string error) {
                return worker::WorkerEvent(worker::RowCount{id, job, std::unexpected(std::move(error))});
            });
    }
}

// The tab's state takes the change first, then the returned flags say whether a page, and with it
// a count, must be read. The tabs:: prefix is needed: unqualified, the name would find this member
// instead.
void App::apply_documents_change(TabId id, const tabs::DocumentsChange& change) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->documents() == nullptr) {
        return;
    }
    const auto reload = tabs::apply_documents_change(*tab->documents(), change);
    if (reload.load) {
        request_documents(id, reload.count);
    }
}

// Like apply_documents_change, but the change may have to wait for the user's answer about edits
// in the grid. That answer comes back through settle_documents_pending_change.
void App::apply_documents_change_or_confirm(TabId id, tabs::DocumentsChange change) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->documents() == nullptr) {
        return;
    }
    // An empty result and a result with load unset differ: the first means the question must be
    // asked, the second that the change went in and needs no read.
    if (const auto reload = tabs::apply_documents_change_or_confirm(*tab->documents(), std::move(change))) {
        if (reload->load) {
            request_documents(id, reload->count);
        }
        return;
    }
    open_modal(PendingChangesDialog{id});
}

// Choice 1 discards the edits and applies the waiting change, 0 submits the edits first, and any
// other value cancels. After a submit that started, pending_change stays in place: the SubmitDone
// branch of apply_nosql_tab_event applies it once the write has succeeded.
void App::settle_documents_pending_change(TabId id, std::uint8_t choice) {
    Tab* tab = find_tab(id);
    auto* docs = tab != nullptr ? tab->documents() : nullptr;
    if (docs == nullptr || !docs->pending_change) {
        return;
    }
    if (choice == 1) {
        grid::discard_pending_changes(docs->documents_grid);
        docs->submit_error.reset();
        // Taken out of the tab before it is applied, so the change is no longer pending when the
        // reload starts.
        const auto change = *std::exchange(docs->pending_change, std::nullopt);
        // The short circuit matters: submit_documents runs for choice 0 alone. Choice 2, for
        // example, enters this branch without sending anything.
        apply_documents_change(id, change);
    } else if (choice != 0 || !submit_documents(id)) {
        // Cancelled, or the write could not start (its reason is on the status line): the
        // edits stay and the change is dropped.
        if (Tab* still = find_tab(id); still != nullptr && still->documents() != nullptr) {
            still->documents()->pending_change.reset();
        }
    }
}

// True means a write job was launched, not that it succeeded. False leaves the edits in the grid,
// and settle_documents_pending_change then drops the change that was waiting on them.
bool App::submit_documents(TabId id) {
    Tab* tab = find_tab(id);
    auto* docs = tab != nullptr ? tab->documents() : nullptr;
    if (docs == nullptr || tab->slots[worker::Slot::Submit]) {
        return false;
    }
    auto edits = tabs::documents_submit_edits(*docs);
    if (!edits) {
        // The message is kept on the tab as well as on the status line, which the next status
        // replaces.
        docs->submit_error = fmt::format("Submit impossible : {}", edits.error());
        set_status(*docs->submit_error, StatusKind::Error);
        return false;
    }
    // Copied first because the vector itself is moved into the job. The copy reaches sent_edits
    // only once the launch has been accepted, so a refused submit leaves the earlier value alone.
    auto sent = *edits;
    if (!request_mongo_update(id, std::move(*edits))) {
        return false;
    }
    docs->sent_edits = std::move(sent);
    return true;
}

// Opens the export dialog with this tab's collection already chosen; the transfer itself starts
// from the dialog.
void App::export_documents(TabId id) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->documents() == nullptr) {
        return;
    }
    open_transfer_dialog(*this, tab->connection, dialogs::TransferMode::Export,
                         std::pair{tab->documents()->database, tab->documents()->collection});
}

// Runs the pipeline text as it stands at launch, so typing in the tab afterwards does not alter
// this run. The Aggregate slot is separate from Load, and the result comes back as
// AggregateResult.
void App::run_documents_pipeline(TabId id) {
    Tab* tab = find_tab(id);
    auto shared = tab != nullptr ? nosql_connection(tab->connection) : nullptr;
    if (tab == nullptr || tab->documents() == nullptr || !shared) {
        return;
    }
    const auto& docs = *tab->documents();
    worker::CollectionTarget target{docs.database, docs.collection};
    const std::string pipeline = docs.pipeline;
    launch_tab_job(
        id, worker::Slot::Aggregate,
        [&](JobId job) { return worker::job_mongo_aggregate(target, pipeline, shared, id, job); },
        [id](JobId job, std::string error) {
            return worker::WorkerEvent(worker::AggregateResult{id, job, std::unexpected(std::move(error))});
        });
}

// Shared by document and key writes. Body is called once, before this method returns, so callers
// may capture locals by reference and move out of them; fault is copied, because it may be called
// after the return. Without a tab of that id the write still runs, but no slot or summary records
// it.
JobId App::launch_write_job(TabId id, worker::Slot slot, const std::function<worker::JobBody(JobId)>& body,
                            const std::function<worker::WorkerEvent(JobId, std::string)>& fault) {
    const JobId job = next_job_id();
    // Not tracked: nothing may abort a write once it started.
    (void)worker::spawn_write_job(*spawner_, event_sender(), waker_, body(job),
                                  [fault, job](std::string error) { return fault(job, std::move(error)); });
    if (Tab* target = find_tab(id)) {
        // A filled Submit slot is what makes submit_documents, request_mongo_update and save_keys
        // refuse a second write.
        target->slots[slot] = job;
        target->summary = "Envoi…";
    }
    return job;
}

// Common way in for grid edits and for the document editor. It returns true once the job is
// launched; the result arrives later as SubmitDone. The sent_edits record belongs to
// submit_documents and is not touched here.
bool App::request_mongo_update(TabId id, std::vector<engine::nosql::mongo::DocumentEdit> edits) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->documents() == nullptr) {
        return false;
    }
    auto shared = nosql_connection(tab->connection);
    if (!shared) {
        set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return false;
    }
    if (tab->slots[worker::Slot::Submit]) {
        return false;  // one write at a time per tab
    }
    // The old error goes only when a new write is certain to start, so a refused request leaves it
    // on display.
    tab->documents()->submit_error.reset();
    worker::CollectionTarget target{tab->documents()->database, tab->documents()->collection};
    // Moving target and edits out of the lambda relies on launch_write_job calling it exactly
    // once; a second call would send empty values.
    launch_write_job(
        id, worker::Slot::Submit,
        [&](JobId job) { return worker::job_mongo_update(std::move(target), std::move(edits), shared, id, job); },
        submit_fault(id));
    return true;
}

// May take two passes. The first, with confirmed false, looks for risky statements and parks the
// request if it finds some. The dialog's yes calls this again with confirmed true, which skips the
// check, since otherwise the same question would come back forever.
void App::run_nosql_console(TabId id, const tabs::RunRequest& request, bool confirmed) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->console() == nullptr) {
        return;
    }
    auto shared = nosql_connection(tab->connection);
    if (!shared) {
        set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return;
    }
    const auto engine_kind = shared->db_type();
    if (!confirmed) {
        std::vector<engine::nosql::ScriptWarning> warnings;
        // A whole script is checked with no statement singled out. The else branch takes the
        // request to be AtCursor: std::get throws if RunRequest ever holds a third kind.
        if (const auto* script = std::get_if<tabs::run_request::Script>(&request)) {
            warnings = engine::nosql::nosql_script_warnings(engine_kind, script->text, std::nullopt);
        } else if (const auto& at = std::get<tabs::run_request::AtCursor>(request);
                   !worker::cursor_on_blank_line(at.text, at.cursor)) {
            // Only the statement that will run is checked; a blank line runs nothing.
            if (auto found = engine::nosql::nosql_statement_at_cursor(engine_kind, at.text, at.cursor)) {
                warnings = engine::nosql::nosql_script_warnings(engine_kind, at.text, found);
            }
        }
        if (!warnings.empty()) {
            // The opening words are matched by apply_nosql_dialog_outcome to clear this status
            // once the question is answered, so both texts must change together. Only the first
            // warning fits here; the dialog gets the full list, which is moved after this line has
            // read it.
            set_status(fmt::format("Confirmation demandée : {}", warnings.front().message), StatusKind::Info);
            nosql_confirm_request = NosqlConfirmRequest{id, request, std::move(warnings)};
            return;
        }
    }
    // at() finds the entry here, because nosql_connection has just looked up the same name with
    // success.
    const auto& open = connections.at(tab->connection);
    // A scope held by the console wins over the connection's own. With default_db 2 and no
    // nosql_scope the run uses "2"; with nosql_scope "5" it uses "5".
    const std::string scope = tab->console()->nosql_scope.value_or(nosql_initial_scope(open));
    launch_tab_job(
        id, worker::Slot::Run,
        [&](JobId job) {
            if (const auto* script = std::get_if<tabs::run_request::Script>(&request)) {
                return worker::job_run_nosql_command(shared, script->text, worker::NosqlRunAll{}, scope, id, job);
            }
            const auto& at = std::get<tabs::run_request::AtCursor>(request);
            return worker::job_run_nosql_command(shared, at.text, worker::NosqlRunAtCursor{at.cursor}, scope, id,
                                                 job);
        },
        [id, scope](JobId job, std::string error) {
            // A broken job is shown as a run with one failed statement, so the console needs no
            // separate path for it. The scope goes back with it, as the outcome carries one.
            worker::NosqlOutcome outcome{id, job, {}, scope};
            outcome.results.push_back({{}, 0, std::unexpected(std::move(error)), {}, {}});
            return worker::WorkerEvent(std::move(outcome));
        });
    // Dereferenced without a test: the tab was found at the top and must still exist after the
    // launch.
    mark_console_running(*find_tab(id));
}

// Three uses: a new document leaves the request without a document, a duplicate carries one and
// inserts it, and an edit carries one with insert false. With new_document set, duplicate is not
// looked at.
void App::ask_document_editor(TabId id, bool new_document, bool duplicate) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->documents() == nullptr) {
        return;
    }
    const auto& docs = *tab->documents();
    DocumentEditorRequest request{id, tab->connection, {docs.database, docs.collection}, std::nullopt, true};
    if (!new_document) {
        // Gives an error when no document can be prepared for the editor; the reason goes to the
        // status line and no dialog is requested.
        auto document = tabs::document_for_editor(docs, duplicate);
        if (!document) {
            set_status(std::move(document.error()), StatusKind::Error);
            return;
        }
        request.document = std::move(*document);
        request.insert = duplicate;
    }
    document_editor_request = std::move(request);
}

// One tab serves each connection and database number, whatever key is asked for. With a key given,
// a reused tab may hold unsaved edits, so the selection goes through the confirming variant and
// not straight to the new key.
TabId App::open_keys_tab(const std::string& connection, std::uint8_t db, const std::optional<std::string>& key) {
    // Zero stands for "no tab found", so it must not be the id of a real tab.
    TabId id = 0;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (auto* keys = tabs[i].keys(); keys != nullptr && tabs[i].connection == connection && keys->database == db) {
            active = i;
            id = tabs[i].id;
            break;
        }
    }
    if (id == 0) {
        id = tabs::add_tab({tabs, active, next_tab_id}, connection, fmt::format("db{}", db), tabs::new_keys_state(db));
    }
    if (key) {
        // No action back means there is nothing to do. Otherwise the action is either work or a
        // question, and apply_keys_tab_action tells them apart.
        if (auto action = tabs::select_key_or_confirm(*find_tab(id)->keys(), *key)) {
            apply_keys_tab_action(id, *action);
        }
    }
    return id;
}

// With append the scan goes on from the cursor stored in the tab; without it the scan starts over.
void App::request_keys_page(TabId id, bool append) {
    Tab* tab = find_tab(id);
    auto* keys = tab != nullptr ? tab->keys() : nullptr;
    if (keys == nullptr) {
        return;
    }
    auto shared = nosql_connection(tab->connection);
    if (!shared) {
        // Not an error: the wish is noted on the tab so the scan can be made once the connection
        // is there.
        keys->scan_when_connected = true;
        return;
    }
    keys->scan_when_connected = false;
    keys->append_next_page = append;
    // Cursor 0 starts a Redis scan from the beginning. With a stored cursor of 4096, append asks
    // from 4096 and a plain refresh asks from 0.
    const std::uint64_t cursor = append ? keys->cursor : 0;
    const std::string pattern = keys->pattern;
    const auto filter = keys->type_filter;
    const std::uint8_t db = keys->database;
    launch_tab_job(
        id, worker::Slot::Load,
        [&](JobId job) { return worker::job_redis_keys_page(pattern, filter, shared, cursor, id, job, db); },
        [id](JobId job, std::string error) {
            return worker::WorkerEvent(worker::KeysPage{id, job, std::unexpected(std::move(error))});
        });
}

// Does nothing without a selected key or an engine. The offset says where in the value to start
// reading, for values shown in parts.
void App::request_key_value(TabId id, std::uint64_t offset) {
    Tab* tab = find_tab(id);
    auto* keys = tab != nullptr ? tab->keys() : nullptr;
    auto shared = tab != nullptr ? nosql_connection(tab->connection) : nullptr;
    if (keys == nullptr || !keys->selected_key || !shared) {
        return;
    }
    // Remembered so that a successful save can read the same part again.
    keys->value_offset = offset;
    // The key travels with the answer, so apply_key_value is told which key the value belongs to
    // even if the selection has moved on since.
    const std::string key = *keys->selected_key;
    const std::uint8_t db = keys->database;
    launch_tab_job(
        id, worker::Slot::Value,
        [&](JobId job) { return worker::job_redis_key_value(key, shared, offset, id, job, db); },
        [id, key](JobId job, std::string error) {
            return worker::WorkerEvent(worker::KeyValue{id, job, key, std::unexpected(std::move(error))});
        });
}

// Sends the edits of one key. A second save while one is running is dropped without a message. The
// result returns as SubmitDone and becomes a SaveSucceeded or SaveFailed action.
void App::save_keys(TabId id, tabs::KeySaveRequest request) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->keys() == nullptr || tab->slots[worker::Slot::Submit]) {
        return;
    }
    auto shared = nosql_connection(tab->connection);
    if (!shared) {
        set_status(fmt::format("{} n'est pas connectée", tab->connection), StatusKind::Error);
        return;
    }
    const std::uint8_t db = tab->keys()->database;
    launch_write_job(
        id, worker::Slot::Submit,
        [&](JobId job) {
            return worker::job_redis_save_edits(std::move(request.key), std::move(request.edits), shared, id, job, db);
        },
        submit_fault(id));
}

void App::select_key_row(TabId id, std::size_t row) {
    Tab* tab = find_tab(id);
    // Row is an index into the listed keys: with 10 keys, 9 is the last one accepted.
    if (tab == nullptr || tab->keys() == nullptr || row >= tab->keys()->keys.size()) {
        return;
    }
    // The listed record holds the key's exact bytes, whatever the grid shows of them.
    const std::string key = tab->keys()->keys[row].key;
    if (auto action = tabs::select_key_or_confirm(*tab->keys(), key)) {
        apply_keys_tab_action(id, *action);
    }
}

// Single place where the decisions of the keys tab turn into jobs, dialogs or status messages. An
// action type without a branch below compiles and does nothing, so a new one must be added here.
void App::apply_keys_tab_action(TabId id, const tabs::KeysAction& action) {
    Tab* tab = find_tab(id);
    if (tab == nullptr || tab->keys() == nullptr) {
        return;
    }
    auto& keys = *tab->keys();
    // Copies the selected key and the action as they are now, because the dialog opens later.
    // There is one request field: a second question asked before the first is opened replaces it.
    auto dialog = [&](const tabs::KeysAction& asked) {
        keys_dialog_request = KeysDialogRequest{id, tab->connection, keys.database, keys.selected_key, asked};
    };
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            namespace ka = tabs::keys_action;
            if constexpr (std::is_same_v<T, ka::LoadPage>) {
                request_keys_page(id, a.append);
            } else if constexpr (std::is_same_v<T, ka::LoadValue>) {
                request_key_value(id, a.offset);
            } else if constexpr (std::is_same_v<T, ka::AskDiscardChanges> || std::is_same_v<T, ka::NewKey>) {
                dialog(action);
            } else if constexpr (std::is_same_v<T, ka::RenameKey> || std::is_same_v<T, ka::DeleteKey>) {
                // Renaming and deleting need a target, so without a selected key no dialog is
                // asked for.
                if (keys.selected_key) {
                    dialog(action);
                }
            } else if constexpr (std::is_same_v<T, ka::SaveValueEdits>) {
                if (auto request = tabs::value_grid_save_request(keys)) {
                    save_keys(id, std::move(*request));
                }
            } else if constexpr (std::is_same_v<T, ka::SaveString>) {
                auto bytes = tabs::string_edit_bytes(keys);
                // Text that cannot be turned into bytes is never sent; the reason is kept beside
                // the value and the edit stays.
                if (!bytes) {
                    keys.value_error = std::move(bytes.error());
                    return;
                }
                if (auto request = tabs::key_value_target(keys, {redis::edit::SetString{std::move(*bytes)}})) {
                    save_keys(id, std::move(*request));
                }
            } else if constexpr (std::is_same_v<T, ka::ApplyTtl>) {
                if (auto request = tabs::key_value_target(keys, {redis::edit::Expire{a.seconds}})) {
                    save_keys(id, std::move(*request));
                }
            } else if constexpr (std::is_same_v<T, ka::SaveSucceeded>) {
                // Read and cleared in one step, so the flag cannot close the tab after some later
                // save.
                const bool close = std::exchange(keys.close_after_save, false);
                set_status(fmt::format("{} modification(s) appliquée(s)", a.count), StatusKind::Success);
                if (close) {
                    for (std::size_t i = 0; i < tabs.size(); ++i) {
                        if (tabs[i].id == id) {
                            // Return at once: closing takes the tab away, and keys and tab refer
                            // into it.
                            close_tab(i);
                            return;
                        }
                    }
                }
                const std::uint8_t db = keys.database;
                const std::string connection = tab->connection;
                // Must come before the read below, which takes its key from selected_key. The load
                // that select_key proposes is ignored because that read happens anyway.
                if (keys.pending_selection) {
                    // Saved before moving on: the key that waited is shown now.
                    (void)tabs::select_key(keys, *keys.pending_selection);
                }
                request_key_value(id, keys.value_offset);
                // The explorer's key tree is read again only where it is loaded or loading for
                // this database; elsewhere there is nothing to bring up to date.
                if (const auto* open = open_connection_mut(connection);
                    open != nullptr && (open->key_trees.contains(db) || open->keys_loading.contains(db))) {
                    app::load_redis_keys(*this, connection, db);
                }
            } else if constexpr (std::is_same_v<T, ka::SaveFailed>) {
                keys.pending_selection.reset();  // the edits stay; the other key is not shown
                tabs::follow_shown_key(keys);
                set_status(fmt::format("Modification interrompue : {}", a.error), StatusKind::Error);
            }
        },
        action);
}

// The kind of tab is settled first, then the kind of event; an event that does not suit the tab is
// ignored. Payloads are moved out, so the event must not be read again afterwards.
void App::apply_nosql_tab_event(Tab& tab, worker::WorkerEvent& event) {
    if (auto* docs = tab.documents()) {
        if (auto* page = std::get_if<worker::DocumentsPage>(&event)) {
            tabs::apply_documents_page(*docs, std::move(page->result));
        } else if (auto* agg = std::get_if<worker::AggregateResult>(&event)) {
            tabs::apply_aggregate_result(*docs, std::move(agg->result));
        } else if (auto* count = std::get_if<worker::RowCount>(&event)) {
            tabs::apply_documents_count(*docs, std::move(count->result));
        } else if (auto* submit = std::get_if<worker::SubmitDone>(&event)) {
            tab.summary.reset();
            const TabId id = tab.id;
            // Read before the submit result is applied, as that call may change the tab's flags.
            const bool close = docs->close_after_submit;
            // On failure this must leave a message in submit_error, which is dereferenced just
            // below.
            tabs::apply_documents_submit(*docs, submit->result, submit->applied);
            if (!submit->result) {
                // The page is not read again: its rows are what the kept edits point at, and a
                // new page would lose them. What the write reached is in the message.
                set_status(*docs->submit_error, StatusKind::Error);
                return;
            }
            set_status(fmt::format("{} document(s) modifié(s)", *submit->result), StatusKind::Success);
            // Closing comes before any waiting change: the tab is going away, so nothing more is
            // read for it.
            if (close) {
                if (const auto index = tab_index(id)) {
                    close_tab(*index);
                }
                return;
            }
            // The change goes in before the request, so the one read below already uses it. Its
            // reload flags can be ignored because page and count are both read in any case.
            if (auto change = std::exchange(docs->pending_change, std::nullopt)) {
                (void)tabs::apply_documents_change(*docs, *change);
            }
            request_documents(id, true);
        }
        return;
    }
    if (auto* keys = tab.keys()) {
        const TabId id = tab.id;
        if (auto* page = std::get_if<worker::KeysPage>(&event)) {
            tabs::apply_keys_page(*keys, std::move(page->result));
        } else if (auto* value = std::get_if<worker::KeyValue>(&event)) {
            tabs::apply_key_value(*keys, value->key, std::move(value->value));
        } else if (auto* submit = std::get_if<worker::SubmitDone>(&event)) {
            tab.summary.reset();
            // The save's result is turned into an action and handled at once by the same
            // dispatcher as the user's own actions.
            apply_keys_tab_action(id, tabs::apply_key_save(*keys, submit->result));
        }
    }
}

// Handles writes that belong to no tab, such as those started from dialogs. True means the event
// was consumed; false leaves it for the caller. The refresh value names what the write touched,
// and matching tabs are read again.
bool App::apply_nosql_event(worker::WorkerEvent& event) {
    if (auto* done = std::get_if<worker::NosqlOpDone>(&event)) {
        set_status(done->message, done->is_error ? StatusKind::Error : StatusKind::Success);
        std::visit(
            [&](const auto& what) {
                using T = std::decay_t<decltype(what)>;
                if constexpr (std::is_same_v<T, worker::refresh::Documents>) {
                    for (auto& tab : tabs) {
                        // A tab with unsent grid edits keeps its page: a new one would drop them.
                        if (auto* docs = tab.documents(); docs != nullptr && tab.connection == done->connection &&
                                                          docs->database == what.database &&
                                                          docs->collection == what.collection &&
                                                          !docs->documents_grid.has_pending_changes()) {
                            request_documents(tab.id, true);
                        }
                    }
                } else if constexpr (std::is_same_v<T, worker::refresh::RedisDb>) {
                    for (auto& tab : tabs) {
                        if (auto* keys = tab.keys();
                            keys != nullptr && tab.connection == done->connection && keys->database == what.db) {
                            // The list restarts from the first page, since the write may have
                            // changed which keys exist.
                            request_keys_page(tab.id, false);
                            // The shown key may be the one just deleted, renamed or flushed: read
                            // it again rather than keep showing a value the server no longer has.
                            if (keys->selected_key && !tabs::has_unsaved_value_edits(*keys)) {
                                request_key_value(tab.id, 0);
                            }
                        }
                    }
                    // As after a key save, only a key tree already loaded or loading is read
                    // again.
                    if (const auto* open = open_connection_mut(done->connection);
                        open != nullptr && (open->key_trees.contains(what.db) || open->keys_loading.contains(what.db))) {
                        app::load_redis_keys(*this, done->connection, what.db);
                    }
                } else if constexpr (std::is_same_v<T, worker::refresh::Indexes>) {
                    // Passed on after an error too, because the index dialog must leave its busy
                    // state either way.
                    apply_index_write_done(*this, *done, what);
                } else if (!done->is_error) {  // the tree: a collection or database created or dropped
                    load_tables(*this, done->connection);
                }
            },
            done->refresh);
        return true;
    }
    return false;
}

}  // namespace ql::gui::app
