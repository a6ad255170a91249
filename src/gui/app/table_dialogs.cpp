/*
 * Turns the answers of the transfer, emptying and structure dialogs into background jobs on the
 * connection's engine. An answer passes through two steps: table_dialog_outcome reads the dialog
 * without changing anything, then apply_table_dialog_outcome acts on the result and says whether
 * the dialog closes or stays. Emptying takes two dialogs, the table choice and then a
 * confirmation, and only the second starts a job. A structure change leaves its dialog busy until
 * apply_schema_changed receives the worker's answer and has the table's structure loaded again.
 */
#include "gui/app/table_dialogs.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/table_data.hpp"

#include "engine/records/result.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/worker/table_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::app {

namespace {

using engine::config::DbType;

bool is_nosql(DbType type) { return type == DbType::MongoDB || type == DbType::Redis; }

constexpr std::string_view NOSQL_TRANSFER =
    "Export / import SQL indisponible pour MongoDB et Redis : utilisez Exporter… / Importer…";

void not_connected(App& app, const std::string& name) {
    app.set_status(fmt::format("{} n'est pas connectée", name), StatusKind::Error);
}

// Quotes both parts for the connection's engine, doubling a quote character inside a name: public
// and or"ders give "public"."or""ders" on PostgreSQL, but `public`.`or"ders` on MySQL, where the
// double quote is an ordinary character.
std::string quoted_pair(const OpenConnection& open, const std::string& schema, const std::string& table) {
    return worker::quoted_table({schema, table}, engine::sql::identifier_quotes(open.config.db_type));
}

void start_truncate(App& app, const std::string& name, std::vector<std::string> tables) {
    auto* open = app.open_connection_mut(name);
    if (open == nullptr) {
        not_connected(app, name);
        return;
    }
    const auto job = app.next_job_id();
    // Counted here because the names are moved into the job below.
    const auto total = tables.size();
    (void)app.spawn_detached(worker::job_truncate(open->engine, name, std::move(tables), job, app.event_sender(),
                                                  app.waker()),
                             [name, job](std::string error) -> worker::WorkerEvent {
                                 return worker::TransferDone{name, "Vidage", job, std::unexpected(std::move(error))};
                             });
    // The progress entry has the job id that the worker also received, which ties the job's events
    // to it.
    app.start_progress(job, total, "tables");
}

void start_sql_transfer(App& app, dialogs::SqlTransferRequest request) {
    auto* open = app.open_connection_mut(request.connection);
    if (open == nullptr) {
        not_connected(app, request.connection);
        return;
    }
    // Emptying needs no folder, so it branches off before the folder check. It runs nothing yet:
    // the quoted names go to the confirmation dialog, and start_truncate runs only once that is
    // confirmed.
    if (request.mode == dialogs::TransferMode::Empty) {
        std::vector<std::string> quoted;
        for (const auto& [schema, table] : request.tables) {
            quoted.push_back(quoted_pair(*open, schema, table));
        }
        open_truncate_dialog(app, request.connection, std::move(quoted));
        return;
    }
    if (!request.folder) {
        return;
    }
    const auto job = app.next_job_id();
    // Count and name are taken before the request's tables are moved into a job; both are still
    // needed afterwards.
    const auto total = request.tables.size();
    const std::string name = request.connection;
    const bool export_mode = request.mode == dialogs::TransferMode::Export;
    // Shared by both branches, so an export or import that breaks down ends with a TransferDone
    // carrying its own label and job id.
    auto fault = [name, job, label = std::string(export_mode ? "Export" : "Import")](std::string error) {
        return worker::WorkerEvent{worker::TransferDone{name, label, job, std::unexpected(std::move(error))}};
    };
    if (export_mode) {
        worker::ExportBatch batch{*request.folder, std::move(request.tables), request.format,
                                  request.replace_existing};
        (void)app.spawn_detached(
            worker::job_export(open->engine, name, std::move(batch), job, app.event_sender(), app.waker()), fault);
    } else {
        (void)app.spawn_detached(worker::job_import_csv(open->engine, name, *request.folder, std::move(request.tables),
                                                        job, app.event_sender(), app.waker()),
                                 fault);
    }
    app.start_progress(job, total, "tables");
}

// Acts on one code from the structure dialog. Cancelling the form stays in the dialog, following a
// link replaces it with the target's dialog, and applying sends the change and keeps the dialog
// open to show the answer. Codes that cannot be carried out leave it open unchanged, apart from a
// link request, which is used up either way.
ModalKeep apply_structure(App& app, dialogs::StructureDialog& dialog, int code) {
    if (code == dialogs::kStructureCancelForm) {
        dialog.form.reset();
        dialog.error.reset();
        return ModalKeep::Keep;
    }
    if (code == dialogs::kStructureOpen) {
        // Taken out of the dialog so that one click on a link is followed at most once.
        auto target = std::exchange(dialog.open_request, std::nullopt);
        const auto* open = app.open_connection_mut(dialog.connection);
        if (!target || open == nullptr) {
            return ModalKeep::Keep;
        }
        // The link is resolved against the table being shown: "users" followed from
        // "public"."orders" becomes "crm"."users" when only crm holds it, and the title is then
        // crm.users.
        std::string quoted = table_select_text(*open, dialog.table, *target);
        std::string title = engine::sql::normalize_qualified_name(quoted);
        open_structure_dialog(app, dialog.connection, std::move(quoted), std::move(title));
        return ModalKeep::Close;
    }
    // The busy test lets one change run at a time; a second Apply before the answer is ignored.
    if (code != dialogs::kStructureApply || !dialog.form || !dialogs::structure_form_valid(*dialog.form) ||
        dialog.busy) {
        return ModalKeep::Keep;
    }
    auto* open = app.open_connection_mut(dialog.connection);
    if (open == nullptr) {
        return ModalKeep::Keep;
    }
    // Stays set until apply_schema_changed finds this dialog again by its connection and table,
    // whether the change succeeded or not.
    dialog.busy = true;
    dialog.error.reset();
    auto change = dialogs::structure_change(*dialog.form, engine::sql::split_qualified_name(dialog.table));
    (void)app.spawn_detached(
        worker::job_schema_op(open->engine, column_cache(*open), dialog.connection, dialog.table, std::move(change)),
        [name = dialog.connection, table = dialog.table](std::string error) -> worker::WorkerEvent {
            return worker::SchemaChanged{name, table, std::unexpected(std::move(error))};
        });
    return ModalKeep::Keep;
}

}  // namespace

void open_transfer_dialog(App& app, const std::string& connection, dialogs::TransferMode mode,
                          const std::optional<std::pair<std::string, std::string>>& target) {
    const auto* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    // MongoDB has its own dialog for export and import. Its Empty mode, and Redis in every mode,
    // fall through to the error status below.
    if (open->config.db_type == DbType::MongoDB && mode != dialogs::TransferMode::Empty) {
        app.modal = dialogs::new_nosql_transfer_dialog(connection, mode, open->tables, target);
        return;
    }
    if (is_nosql(open->config.db_type)) {
        app.set_status(std::string(NOSQL_TRANSFER), StatusKind::Error);
        return;
    }
    app.modal = dialogs::new_sql_transfer_dialog(connection, mode, open->tables, target);
}

void open_truncate_dialog(App& app, const std::string& connection, std::vector<std::string> tables) {
    const auto* open = app.open_connection_mut(connection);
    if (open != nullptr && is_nosql(open->config.db_type)) {
        app.set_status(std::string(NOSQL_TRANSFER), StatusKind::Error);
        return;
    }
    // A connection that is not open still gets the confirmation, with manual false; start_truncate
    // reports the missing connection once the user confirms.
    const bool manual = open != nullptr && open->tx_mode == TxMode::Manual;
    app.modal = dialogs::TruncateDialog{connection, std::move(tables), manual};
}

void open_structure_dialog(App& app, const std::string& connection, std::string table, std::string title) {
    auto* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    if (is_nosql(open->config.db_type)) {
        app.set_status(fmt::format("Structure indisponible pour {}",
                                   engine::records::db_type_name(open->config.db_type)),
                       StatusKind::Error);
        return;
    }
    // Only finished results are checked here, since load_table_structure itself ignores a table
    // whose load is under way.
    if (!open->table_details.contains(table)) {
        load_table_structure(app, connection, table);
    }
    app.modal = dialogs::StructureDialog{std::nullopt, connection, std::move(table), std::move(title),
                                         std::nullopt, std::nullopt, false};
}

// Looks twice through the loaded table list: first in the wanted schema alone, then in list order
// for the first schema holding the name. From "public"."orders", the target users has no schema,
// so public is tried; if it has no users, a crm group that does gives "crm"."users". Names are
// compared exactly, case included.
std::string table_select_text(const OpenConnection& open, const std::string& source, const std::string& target) {
    const auto wanted = engine::sql::split_qualified_name(target);
    const auto from = engine::sql::split_qualified_name(source);
    const auto schema = wanted.schema ? wanted.schema : from.schema;
    const auto holds = [&](const engine::ops::TableGroup& g) {
        return std::find(g.tables.begin(), g.tables.end(), wanted.name) != g.tables.end();
    };
    for (const auto& group : open.tables) {
        if (schema && group.name == *schema && holds(group)) {
            return quoted_pair(open, group.name, wanted.name);
        }
    }
    for (const auto& group : open.tables) {
        if (holds(group)) {
            return quoted_pair(open, group.name, wanted.name);
        }
    }
    // The list does not hold the table, so the reference is built from the names alone: the
    // target's schema, else the source's, else an empty one.
    return quoted_pair(open, schema.value_or(""), wanted.name);
}

// Gathers what the dialog draws from the connection's state. The structure and definitions are
// pointers into the connection's maps, not copies, so the view must not outlive a change to those
// entries, such as the erasing in apply_schema_changed.
dialogs::StructureView structure_view(const App& app, const dialogs::StructureDialog& dialog, bool dark) {
    dialogs::StructureView view;
    view.dark = dark;
    const auto it = app.connections.find(dialog.connection);
    if (it == app.connections.end()) {
        return view;
    }
    const auto& open = it->second;
    view.sqlite = open.config.db_type == DbType::SQLite;
    view.mysql = open.config.db_type == DbType::MySQL;
    view.manual_transaction = open.tx_mode == TxMode::Manual;
    const auto found = open.table_details.find(dialog.table);
    // No entry means loading: the first load has not answered yet, or a change has just erased the
    // old structure.
    if (found == open.table_details.end()) {
        view.load = dialogs::StructureView::Load::Loading;
        return view;
    }
    if (!found->second) {
        view.load = dialogs::StructureView::Load::Failed;
        view.error = found->second.error();
        return view;
    }
    view.load = dialogs::StructureView::Load::Loaded;
    view.structure = &*found->second;
    if (const auto d = open.column_definitions.find(dialog.table); d != open.column_definitions.end()) {
        view.definitions = &d->second;
    }
    return view;
}

// The two kinds of nothing differ: None means the dialog is one of these and was dismissed without
// work, while nullopt means another handler must look at it.
std::optional<ModalOutcome> table_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel) {
    if (std::holds_alternative<dialogs::StructureDialog>(dialog)) {
        if (const auto* a = std::get_if<modal_action::StructureAction>(&action); a != nullptr && !cancel) {
            return modal_outcome::Structure{a->code};
        }
        return modal_outcome::None{};
    }
    if (const auto* truncate = std::get_if<dialogs::TruncateDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::Confirm>(action)) {
            return modal_outcome::Truncate{truncate->connection, truncate->tables};
        }
        return modal_outcome::None{};
    }
    if (const auto* transfer = std::get_if<dialogs::SqlTransferDialog>(&dialog)) {
        if (!cancel && std::holds_alternative<modal_action::StartSqlTransfer>(action)) {
            // An unfinished choice, such as an export without a folder, yields no request and ends
            // as None, just like a cancel.
            if (auto request = dialogs::sql_transfer_request(*transfer)) {
                return modal_outcome::SqlTransfer{std::move(*request)};
            }
        }
        return modal_outcome::None{};
    }
    return std::nullopt;
}

std::optional<ModalKeep> apply_table_dialog_outcome(App& app, Modal& dialog, const ModalOutcome& outcome) {
    if (const auto* pending = std::get_if<modal_outcome::PendingChoice>(&outcome)) {
        // Tried first for table-data tabs; a false answer passes the choice on through nullopt to
        // the handlers of the other tab kinds.
        if (settle_table_pending_change(app, pending->tab_id, pending->choice)) {
            return ModalKeep::Close;
        }
        return std::nullopt;  // a documents or keys tab
    }
    if (const auto* truncate = std::get_if<modal_outcome::Truncate>(&outcome)) {
        start_truncate(app, truncate->connection, truncate->tables);
        return ModalKeep::Close;
    }
    if (const auto* transfer = std::get_if<modal_outcome::SqlTransfer>(&outcome)) {
        start_sql_transfer(app, transfer->request);
        return ModalKeep::Close;
    }
    if (const auto* structure = std::get_if<modal_outcome::Structure>(&outcome)) {
        auto* d = std::get_if<dialogs::StructureDialog>(&dialog);
        return d == nullptr ? ModalKeep::Close : apply_structure(app, *d, structure->code);
    }
    return std::nullopt;
}

void apply_schema_changed(App& app, worker::SchemaChanged& event) {
    if (app.modal) {
        // The user may have closed the dialog or moved to another table meanwhile, so it is
        // touched only if it still shows the changed table. The status and the reload below happen
        // regardless. A refusal keeps the form, so its input can be corrected and sent again.
        if (auto* d = std::get_if<dialogs::StructureDialog>(&*app.modal);
            d != nullptr && d->connection == event.connection && d->table == event.table) {
            d->busy = false;
            if (event.result) {
                d->form.reset();
                d->error.reset();
            } else {
                d->error = event.result.error();
            }
        }
    }
    const std::string name = engine::sql::unqualified_name(event.table);
    if (!event.result) {
        app.set_status(fmt::format("{} : modification de structure impossible : {}", name, event.result.error()),
                       StatusKind::Error);
        return;
    }
    app.set_status(fmt::format("Structure de {} modifiée", name), StatusKind::Success);
    if (auto* open = app.open_connection_mut(event.connection)) {
        // These entries must go before the reload: load_table_structure returns at once while
        // details_loading still holds the table, and the dialog would show the old columns until
        // the new ones arrive.
        open->table_details.erase(event.table);
        open->details_loading.erase(event.table);  // a load begun before the change reads old columns
        open->column_definitions.erase(event.table);
        load_table_structure(app, event.connection, event.table);
    }
}

}  // namespace ql::gui::app
