/*
 * Opens the dialogs for MongoDB and Redis work and turns their answers into background jobs.
 * Requests parked on App become dialogs, nosql_dialog_outcome translates a button into an outcome
 * without touching App, and apply_nosql_dialog_outcome then acts on it and says whether the dialog
 * stays. Writes and transfers run detached from any tab and report by event, while an edited
 * document goes through its tab's own submit. The index dialog stays open during its writes, so
 * later events are matched against it before they change it.
 */
#include "gui/app/nosql_dialogs.hpp"

#include "gui/worker/nosql_jobs.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

// Starts a write and returns at once; the result comes later as NosqlOpDone. Without an engine
// nothing starts, and only the status line tells.
void start_destructive_nosql(App& app, const std::string& connection, worker::NosqlWriteRequest request) {
    auto* open = app.open_connection_mut(connection);
    if (open == nullptr || !open->engine) {
        app.set_status(fmt::format("{} n'est pas connectée", connection), StatusKind::Error);
        return;
    }
    app.set_status("Opération en cours…", StatusKind::Info);
    // Worked out before the request is moved into the job on the next statement. The failure
    // callback carries the same value, so a broken job names the same data to refresh as a
    // finished one.
    auto refresh = worker::nosql_write_refresh(request);
    // No tab holds the task, and the job never looks at its stop token: it runs to its end
    // and always reports.
    (void)app.spawn_detached(worker::job_nosql_destructive(open->engine, connection, std::move(request)),
                             [connection, refresh](std::string error) -> worker::WorkerEvent {
                                 return worker::NosqlOpDone{connection, refresh, true, std::move(error)};
                             });
}

namespace {

// Dropping takes two steps: the first click only stores the name in pending_drop, and the write
// starts when the drop is confirmed. Creating is the one case that leaves the switch and goes on
// to the form below.
void apply_index_action(App& app, dialogs::MongoIndexDialog& d, const dialogs::IndexAction& action) {
    using Code = dialogs::IndexActionCode;
    switch (action.code) {
    case Code::AskDropIndex: d.pending_drop = action.name; return;
    case Code::KeepIndex: d.pending_drop.reset(); return;
    case Code::DropIndexNow:
        d.pending_drop.reset();
        // Stays set until apply_index_write_done sees the matching event.
        d.busy = true;
        d.error.reset();
        start_destructive_nosql(app, d.connection, worker::nosql_write::DropIndex{d.db, d.collection, action.name});
        return;
    case Code::CreateIndex: break;
    }
    // A form that cannot be turned into a request keeps its reason in the dialog; busy is not set,
    // as nothing was sent.
    auto request = dialogs::index_create_request(d);
    if (!request) {
        d.error = std::move(request.error());
        return;
    }
    d.busy = true;
    d.error.reset();
    start_destructive_nosql(app, d.connection, std::move(*request));
}

}  // namespace

// Starts one of four transfers, MongoDB or Redis, export or import. The connection name is read
// from whichever kind the request holds, so each kind must have a connection field.
void start_nosql_transfer(App& app, const dialogs::NosqlTransferRequest& request) {
    const std::string name = std::visit([](const auto& r) { return r.connection; }, request);
    auto* open = app.open_connection_mut(name);
    if (open == nullptr || !open->engine) {
        app.set_status(fmt::format("{} n'est pas connectée", name), StatusKind::Error);
        return;
    }
    // One id ties together the job, its progress reports, its final event and the progress display
    // started at the end.
    const auto job = app.next_job_id();
    namespace nt = dialogs::nosql_transfer;
    // Chooses the label of the failure event; both import kinds are what is left when neither
    // export matches.
    const bool exporting = std::holds_alternative<nt::MongoExport>(request) ||
                           std::holds_alternative<nt::RedisExport>(request);
    auto fault = [name, job, label = std::string(exporting ? "Export" : "Import")](std::string error) {
        return worker::WorkerEvent{worker::TransferDone{name, label, job, std::unexpected(std::move(error))}};
    };
    auto progress = std::make_shared<worker::ProgressReporter>(app.event_sender(), app.waker(), job);
    // Starting values that the Redis branches keep. The MongoDB branches replace them: an export
    // of 3 collections starts with a total of 3, an import of 5 files with 5.
    std::uint64_t total = 1;
    std::string label = "clés";
    worker::JobBody body;
    if (const auto* r = std::get_if<nt::MongoExport>(&request)) {
        std::vector<worker::CollectionTarget> targets;
        for (const auto& [db, collection] : r->collections) {
            targets.push_back(engine::nosql::mongo::collection_target_new(db, collection));
        }
        body = worker::job_mongo_export(std::move(targets), r->folder, r->filter, r->format, name, open->engine,
                                        std::move(progress), job);
        total = r->collections.size();
        label = "documents";
    } else if (const auto* mi = std::get_if<nt::MongoImport>(&request)) {
        std::vector<worker::MongoImportItem> items;
        for (const auto& f : mi->files) {
            items.push_back({f.path, engine::nosql::mongo::collection_target_new(f.database, f.collection)});
        }
        // Keeping text rules out date conversion: with keep_text and iso_dates both ticked, the
        // options become true and false.
        const engine::nosql::mongo::ImportOptions options{mi->keep_text, mi->iso_dates && !mi->keep_text,
                                                          mi->overwrite};
        body = worker::job_mongo_import(std::move(items), options, name, open->engine, std::move(progress), job);
        total = mi->files.size();
        label = "documents";
    } else if (const auto* re = std::get_if<nt::RedisExport>(&request)) {
        // The cast carries the bare number across, so the dialog's format values must be numbered
        // like those of TransferFormat.
        body = worker::job_redis_export(re->pattern, re->file, re->db,
                                        static_cast<engine::nosql::redis::TransferFormat>(re->format), name,
                                        open->engine, std::move(progress), job);
    } else {
        // Only RedisImport is left at this point. A fifth kind of request would make std::get
        // throw here, so it needs its own branch above.
        const auto& ri = std::get<nt::RedisImport>(request);
        body = worker::job_redis_import(ri.file, ri.db, ri.overwrite, name, open->engine, std::move(progress), job);
    }
    // Detached: nothing aborts a transfer; it ends with its TransferDone.
    (void)app.spawn_detached(std::move(body), fault);
    app.start_progress(job, total, std::move(label));
}

namespace {

// The editor's write goes through its documents tab's submit, as the tab's own edits do.
ModalKeep submit_document(App& app, dialogs::DocumentEditorDialog& d) {
    // Every refusal from here on keeps the dialog open, so what the user typed is not lost.
    auto write = dialogs::document_editor_write(d);
    if (!write) {
        d.error = std::move(write.error());
        return ModalKeep::Keep;
    }
    auto* open = app.open_connection_mut(d.connection);
    if (open == nullptr || !open->engine) {
        app.set_status(fmt::format("{} n'est pas connectée", d.connection), StatusKind::Error);
        return ModalKeep::Keep;
    }
    // The editor holds a tab id and not a pointer, since the tab can be closed while the dialog is
    // open.
    Tab* tab = app.find_tab(d.tab_id);
    if (tab == nullptr || tab->documents() == nullptr) {
        app.set_status("L'onglet des documents a été fermé", StatusKind::Error);
        return ModalKeep::Keep;
    }
    // request_mongo_update makes this test too, but refuses without a message; testing here lets
    // the user know and keeps the dialog open.
    if (tab->slots[worker::Slot::Submit]) {
        app.set_status("Un envoi est déjà en cours", StatusKind::Error);
        return ModalKeep::Keep;
    }
    // The tab's own write path: never aborted once started, and always reported.
    app.request_mongo_update(d.tab_id, {std::move(*write)});
    tab->summary = "Envoi…";
    return ModalKeep::Close;
}

// The keys tab's question before another key replaces edits not yet saved: discarding
// selects the key that waited; applying saves the edits and selects it once the save has
// succeeded; cancelling keeps the edits and the current key. Not a keys tab: not ours.
std::optional<ModalKeep> apply_keys_pending_choice(App& app, const modal_outcome::PendingChoice& pending) {
    // An empty result tells the caller that the question was not about keys, and the documents
    // handling is tried next.
    Tab* tab = app.find_tab(pending.tab_id);
    auto* keys = tab != nullptr ? tab->keys() : nullptr;
    if (keys == nullptr) {
        return std::nullopt;
    }
    // Both this branch and the next need a waiting key. With none, every choice ends in the last
    // branch, which only puts the highlight back.
    if (pending.choice == 1 && keys->pending_selection) {
        const auto load = tabs::select_key(*keys, *keys->pending_selection);
        app.apply_keys_tab_action(pending.tab_id, load);
    } else if (pending.choice == 0 && keys->pending_selection) {
        // The selection follows the save's success (SaveSucceeded).
        if (const auto next = tabs::keys_tab_next_action(*keys)) {
            app.apply_keys_tab_action(pending.tab_id, *next);
        }
    } else {
        keys->pending_selection.reset();
        tabs::follow_shown_key(*keys);  // the row clicked gives the highlight back
    }
    return ModalKeep::Close;
}

}  // namespace

// Each request is taken out of App before its dialog is opened, so a later call does not open it
// again. The three are looked at in a fixed order, and one call can handle more than one.
void open_requested_nosql_dialogs(App& app) {
    if (auto held = std::exchange(app.nosql_confirm_request, std::nullopt)) {
        app.open_modal(DangerousCommandDialog{std::move(held->warnings), std::move(held->request), held->tab});
    }
    if (auto asked = std::exchange(app.document_editor_request, std::nullopt)) {
        const std::string& db = asked->target.database;
        const std::string& collection = asked->target.collection;
        // A new document has none to show, and a duplicate brings one to fill the form; both
        // insert. Only a request with a document and insert false opens the editor on an existing
        // document.
        if (asked->insert || !asked->document) {
            app.open_modal(dialogs::new_document_modal(asked->connection, db, collection, asked->tab,
                                                       asked->document ? &*asked->document : nullptr));
        } else {
            app.open_modal(dialogs::edit_document_modal(asked->connection, db, collection, asked->tab, *asked->document));
        }
    }
    if (auto asked = std::exchange(app.keys_dialog_request, std::nullopt)) {
        namespace ka = tabs::keys_action;
        // Renaming and deleting are opened only with a key. A request that lacks one is still used
        // up, and no dialog appears.
        if (std::holds_alternative<ka::AskDiscardChanges>(asked->action)) {
            app.open_modal(PendingChangesDialog{asked->tab});
        } else if (std::holds_alternative<ka::NewKey>(asked->action)) {
            app.open_modal(dialogs::new_key_dialog_state(asked->connection, asked->db));
        } else if (std::holds_alternative<ka::RenameKey>(asked->action) && asked->key) {
            app.open_modal(dialogs::open_rename_key_dialog(asked->connection, asked->db, *asked->key));
        } else if (std::holds_alternative<ka::DeleteKey>(asked->action) && asked->key) {
            app.open_modal(dialogs::confirm_delete_redis_key(asked->connection, asked->db, *asked->key));
        }
    }
}

// Cancel wins over whatever action comes with it. None means the dialog is one of these but asks
// for no work; an empty result means it is of another kind and the caller must look elsewhere.
std::optional<ModalOutcome> nosql_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel) {
    if (const auto* held = std::get_if<DangerousCommandDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Confirm>(action)) {
            return modal_outcome::RunDangerous{held->run, held->tab_id};
        }
        return modal_outcome::None{};
    }
    if (const auto* confirm = std::get_if<dialogs::ConfirmDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Confirm>(action)) {
            return modal_outcome::Confirmed{confirm->connection, confirm->request};
        }
        return modal_outcome::None{};
    }
    if (const auto* transfer = std::get_if<dialogs::NosqlTransferDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Submit>(action)) {
            // A form that gives no valid request leads to None, so no transfer starts.
            if (auto request = dialogs::nosql_transfer_request(*transfer)) {
                return modal_outcome::NosqlTransfer{std::move(*request)};
            }
        }
        return modal_outcome::None{};
    }
    if (std::holds_alternative<dialogs::MongoIndexDialog>(dialog)) {
        if (const auto* index = std::get_if<modal_action::Index>(&action); index != nullptr && !cancel) {
            return modal_outcome::IndexAction{index->action};
        }
        return modal_outcome::None{};
    }
    // These forms share one outcome without data: apply_nosql_dialog_outcome reads the fields from
    // the dialog itself, which can then stay open and show an error.
    if (std::holds_alternative<dialogs::NameInputDialog>(dialog) ||
        std::holds_alternative<dialogs::NewRedisKeyDialog>(dialog) ||
        std::holds_alternative<dialogs::DocumentEditorDialog>(dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Submit>(action)) {
            return modal_outcome::SubmitForm{};
        }
        return modal_outcome::None{};
    }
    return std::nullopt;
}

// Carries out what nosql_dialog_outcome decided and says whether the dialog is kept. An empty
// result means the outcome is not handled here.
std::optional<ModalKeep> apply_nosql_dialog_outcome(App& app, Modal& dialog, const ModalOutcome& outcome) {
    // The question is answered, run or not: the status that announced it no longer holds.
    if (std::holds_alternative<DangerousCommandDialog>(dialog) && app.status_text.starts_with("Confirmation demandée")) {
        app.set_status("Prêt", StatusKind::Info);
    }
    if (const auto* confirmed = std::get_if<modal_outcome::Confirmed>(&outcome)) {
        start_destructive_nosql(app, confirmed->connection, confirmed->request);
        return ModalKeep::Close;
    }
    if (const auto* run = std::get_if<modal_outcome::RunDangerous>(&outcome)) {
        // A tab closed meanwhile runs nothing.
        if (app.find_tab(run->tab_id) != nullptr) {
            // True marks the run as confirmed, so the warnings are not looked for again.
            app.run_nosql_console(run->tab_id, run->run, true);
        }
        return ModalKeep::Close;
    }
    if (const auto* pending = std::get_if<modal_outcome::PendingChoice>(&outcome)) {
        // Keys and documents tabs share this question. The keys handler goes first and declines a
        // tab of another kind; the documents handler does nothing when no change is waiting.
        if (auto keep = apply_keys_pending_choice(app, *pending)) {
            return keep;
        }
        app.settle_documents_pending_change(pending->tab_id, pending->choice);
        return ModalKeep::Close;
    }
    if (const auto* index = std::get_if<modal_outcome::IndexAction>(&outcome)) {
        if (auto* d = std::get_if<dialogs::MongoIndexDialog>(&dialog)) {
            apply_index_action(app, *d, index->action);
            // Kept open because the result of the write is shown in this same dialog.
            return ModalKeep::Keep;
        }
        return ModalKeep::Close;
    }
    if (const auto* transfer = std::get_if<modal_outcome::NosqlTransfer>(&outcome)) {
        start_nosql_transfer(app, transfer->request);
        return ModalKeep::Close;
    }
    if (!std::holds_alternative<modal_outcome::SubmitForm>(outcome)) {
        return std::nullopt;
    }
    // Works for any form with error and connection fields. A bad form stays open with its message;
    // a good one closes as soon as the write is requested, and the result then shows on the status
    // line.
    auto submit = [&](auto& form, std::expected<worker::NosqlWriteRequest, std::string> request) {
        if (!request) {
            form.error = std::move(request.error());
            return ModalKeep::Keep;
        }
        start_destructive_nosql(app, form.connection, std::move(*request));
        return ModalKeep::Close;
    };
    if (auto* name = std::get_if<dialogs::NameInputDialog>(&dialog)) {
        return submit(*name, dialogs::name_input_request(*name));
    }
    if (auto* key = std::get_if<dialogs::NewRedisKeyDialog>(&dialog)) {
        return submit(*key, dialogs::new_key_request(*key));
    }
    if (auto* document = std::get_if<dialogs::DocumentEditorDialog>(&dialog)) {
        return submit_document(app, *document);
    }
    return ModalKeep::Close;
}

// The dialog may have been closed or replaced while the write ran, so it is changed only if
// connection, database and collection all match. After an error only busy is cleared, and the
// fields stay for another try.
void apply_index_write_done(App& app, const worker::NosqlOpDone& event, const worker::refresh::Indexes& scope) {
    auto* d = app.modal ? std::get_if<dialogs::MongoIndexDialog>(&*app.modal) : nullptr;
    if (d == nullptr || d->connection != event.connection || d->db != scope.database ||
        d->collection != scope.collection) {
        return;
    }
    d->busy = false;
    if (!event.is_error) {
        // Success starts from an empty form but keeps a drop question that is still open. The copy
        // must come before the list is requested: the request writes its job id into the dialog,
        // and overwriting it later would make apply_index_list reject the answer.
        auto fresh = dialogs::new_index_dialog(d->connection, d->db, d->collection);
        fresh.pending_drop = d->pending_drop;
        *d = std::move(fresh);
        request_mongo_indexes(app, *d);
    }
}

// Replaces any dialog already open. The list is requested on the dialog stored in app.modal, not
// on a temporary one, so that the job id is there when the answer comes.
void open_index_dialog(App& app, const std::string& connection, std::string db, std::string collection) {
    app.modal = dialogs::new_index_dialog(connection, std::move(db), std::move(collection));
    request_mongo_indexes(app, std::get<dialogs::MongoIndexDialog>(*app.modal));
}

// Shows the list as loading and remembers which job will fill it. Without an engine the dialog
// shows the failure itself, and clearing list_job makes a late answer to an earlier request count
// for nothing.
void request_mongo_indexes(App& app, dialogs::MongoIndexDialog& dialog) {
    auto* open = app.open_connection_mut(dialog.connection);
    if (open == nullptr || !open->engine) {
        dialog.indexes = dialogs::index_list::Failed{fmt::format("{} n'est pas connectée", dialog.connection)};
        dialog.list_job.reset();
        return;
    }
    dialog.indexes = dialogs::index_list::Loading{};
    const auto job = app.next_job_id();
    // The latest request wins: if job 7 is followed by job 8, the answer of 7 no longer matches
    // and is dropped.
    dialog.list_job = job;
    (void)app.spawn_detached(
        worker::job_mongo_indexes(open->engine, dialog.connection, dialog.db, dialog.collection, job),
        [name = dialog.connection, db = dialog.db, collection = dialog.collection,
         job](std::string error) -> worker::WorkerEvent {
            return worker::IndexList{name, db, collection, job, std::unexpected(std::move(error))};
        });
}

// Accepts a list only for the dialog that is open now and the job it waits for. With list_job
// empty, no job id matches.
void apply_index_list(App& app, worker::IndexList& event) {
    auto* d = app.modal ? std::get_if<dialogs::MongoIndexDialog>(&*app.modal) : nullptr;
    if (d == nullptr || d->connection != event.connection || d->db != event.database ||
        d->collection != event.collection || d->list_job != event.job_id) {
        return;  // another dialog, or a list asked for before the latest one
    }
    // Nothing is awaited any more, so a second event with the same id would be ignored.
    d->list_job.reset();
    if (event.result) {
        d->indexes = dialogs::index_list::Loaded{std::move(*event.result)};
    } else {
        d->indexes = dialogs::index_list::Failed{std::move(event.result.error())};
    }
}

}  // namespace ql::gui::app
