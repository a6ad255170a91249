/*
 * Carries out what the user asked for in the explorer. One visitor takes each action to its
 * effect: a change of the configuration, a call into the application, or an entry in the state's
 * request list for a dialog to pick up. Configuration changes follow one order: change, stop with
 * a status if refused, carry the open and closed marks to the new folder paths, save. Work that
 * ends later, such as the CSV import and the forgotten sign-in, keeps copies of names instead of
 * references into the action, and reports back through an event or a channel.
 */
#include "gui/explorer/actions.hpp"
#include "gui/app/table_dialogs.hpp"

#include "engine/db/entra_interactive.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/services/export_import.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/table_data.hpp"
#include "gui/worker/table_jobs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace ql::gui::explorer {

namespace cfg = engine::config;

// The result points into the application and the state instead of copying them, so it must not
// outlive either and shows their current content.
ExplorerInputs explorer_inputs(const app::App& app, const ExplorerState& state) {
    ExplorerInputs in;
    in.config = &app.config;
    in.open = &app.connections;
    in.connecting = &app.connecting;
    in.errors = &app.connection_errors;
    in.flags = &state.flags;
    in.filter = state.filter;
    in.connections_revision = app.connections_revision;
    return in;
}

std::string collection_console_text(std::string_view database, std::string_view collection) {
    // Dumping the name as JSON adds the quotes and escapes what needs it: users becomes "users",
    // and a name holding a quote stays one string literal. The database name goes in as it is.
    const std::string name = nlohmann::json(std::string(collection)).dump();
    return fmt::format("use {}\ndb.getCollection({}).find({{}})", database, name);
}

namespace {

// Callers that move or delete a folder take this list before the change, since the marks are
// remapped from the old paths, which can no longer be listed afterwards.
std::vector<std::string> folder_choices(const cfg::AppConfig& config) {
    return collect_folder_paths(cfg::build_folder_tree(config));
}

// The window's dialog layer opens this from the request list before its next draw.
void request(app::App& /*app*/, ExplorerState& state, ExplorerAction action, std::string_view /*what*/) {
    // Read before the action is moved into the request; in the other order the texts would be
    // built from an emptied action.
    auto confirm = confirmation_for(action);
    state.requests.push_back(ExplorerRequest{std::move(action), std::move(confirm)});
}

// A connection moved to `folder` (empty: the root).
void move_connection(app::App& app, const std::string& name, const std::string& folder) {
    // An empty folder is passed as no folder at all, so a connection at the root has no value
    // there and not an empty string.
    auto moved = cfg::set_connection_folder(app.config.connections, name,
                                            folder.empty() ? std::nullopt : std::optional<std::string_view>(folder));
    if (!moved) {
        app.set_status(moved.error(), app::StatusKind::Error);
        return;
    }
    app.save_config_with_status();
}

void drop_folder(app::App& app, ExplorerState& state, const std::string& target, const std::string& dragged) {
    // The dragged folder keeps its last part under the new parent: A/D dropped on X becomes X/D,
    // and dropped on the empty target, the root, it becomes D.
    const std::string moved = join_folder_path(target, cfg::folder_leaf_name(dragged));
    const auto folders = folder_choices(app.config);
    // A refusal, such as A dropped into its own subfolder A/D, leaves here before the marks are
    // touched or the file is saved.
    if (auto done = cfg::move_folder(app.config, dragged, moved); !done) {
        app.set_status(done.error(), app::StatusKind::Error);
        return;
    }
    push_unique_name(app.config.folders, moved);
    // Node ids come from paths, so the marks of the folder and its subfolders have to be moved to
    // the new ids. Without this a closed folder would lose its state when dropped elsewhere.
    move_flags(state.flags, remap_folder_ids(folders, dragged, moved));
    app.save_config_with_status();
}

void import_csv(app::App& app, const ExplorerEnv& env, const action::ImportCsv& a) {
    // The connection has to be open and not just saved, because the job needs its engine. Checking
    // first avoids asking for a file that could not be used.
    const auto it = app.connections.find(a.connection);
    if (it == app.connections.end()) {
        app.set_status(fmt::format("{} n'est pas connectée", a.connection), app::StatusKind::Error);
        return;
    }
    // Group 0 is the one the SQL import accepts; the others are sent to their own export and
    // import commands by the message.
    if (engine_group(it->second.config.db_type) != 0) {
        app.set_status("Export / import SQL indisponible pour MongoDB et Redis : utilisez Exporter… / Importer…",
                       app::StatusKind::Error);
        return;
    }
    if (env.files == nullptr) {
        return;
    }
    // The answer comes after this function has returned, so the callback copies the two names out
    // of the action. It keeps the application by reference, which therefore has to outlive the
    // open chooser.
    widgets::FileRequest file;
    file.kind = widgets::FileDialogKind::Open;
    file.title = "Importer un CSV";
    file.filters.push_back(widgets::FileFilter{"CSV", {"csv"}});
    // The chooser answers in a later frame; the window keeps drawing meanwhile.
    env.files->request(std::move(file), [&app, connection = a.connection, table = a.table](widgets::FileResult paths) {
        // An empty list means the user cancelled, which is not an error and leaves the status
        // alone.
        if (paths.empty()) {
            return;
        }
        // Looked up a second time, because the connection can have been closed while the chooser
        // was open and the iterator found earlier may no longer be valid.
        const auto open = app.connections.find(connection);
        if (open == app.connections.end()) {
            app.set_status(fmt::format("{} n'est pas connectée", connection), app::StatusKind::Error);
            return;
        }
        // One id links the progress entry, the reporter that updates it and the final event. The
        // entry is created before the job starts, with a total of 0.
        const app::JobId job = app.next_job_id();
        app.start_progress(job, 0, "lignes");
        app.spawn_event_job(
            worker::job_import_file(open->second.engine, connection, table, paths.front(), job,
                                    std::make_shared<worker::ProgressReporter>(app.event_sender(), app.waker(), job)),
            [connection, table, job](std::string error) {
                // A job that fails with an error text still ends in the ordinary ImportDone event,
                // with the error in place of the result and the same id, so the receiver can match
                // it to its progress entry.
                return worker::WorkerEvent(worker::ImportDone{connection, table, job, std::unexpected(error)});
            });
    });
}

}  // namespace

// The action is taken by value because the branches that leave a request move it whole into the
// list. The visitor's reference points into that same action and must not be read after such a
// move. Actions without a branch of their own reach the last one and become requests, so a new
// action type compiles without being handled here.
void apply_explorer_action(app::App& app, ExplorerState& state, const ExplorerEnv& env, ExplorerAction action) {
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::NewConnection>) {
                app.open_connection_form(std::nullopt, a.folder);
            } else if constexpr (std::is_same_v<T, action::NewFolder>) {
                app.open_folder_dialog(dialogs::FolderDialogKind::Create, a.parent);
            } else if constexpr (std::is_same_v<T, action::RenameFolder>) {
                app.open_folder_dialog(dialogs::FolderDialogKind::Rename, a.path);
            } else if constexpr (std::is_same_v<T, action::MoveToNewFolder>) {
                app.open_folder_dialog(dialogs::FolderDialogKind::CreateAndMove, a.connection);
            } else if constexpr (std::is_same_v<T, action::DeleteFolder>) {
                const auto folders = folder_choices(app.config);
                if (auto done = cfg::delete_folder(app.config, a.path); !done) {
                    app.set_status(done.error(), app::StatusKind::Error);
                    return;
                }
                // Runs only after a successful delete, with the paths listed before it. Deleting
                // A/B lifts A/B/D to A/D, and the mark set on the old path follows.
                move_flags(state.flags, moved_up_folder_ids(folders, a.path));
                app.save_config_with_status();
            } else if constexpr (std::is_same_v<T, action::MoveConnection>) {
                move_connection(app, a.connection, a.folder);
            } else if constexpr (std::is_same_v<T, action::DropIntoFolder>) {
                // The payload's value is a connection name in one case and a full folder path in
                // the other, so the kind must be tested before it is used.
                if (a.payload.kind == ExplorerDragPayload::Kind::Connection) {
                    move_connection(app, a.payload.value, a.target);
                } else {
                    drop_folder(app, state, a.target, a.payload.value);
                }
            } else if constexpr (std::is_same_v<T, action::SetSchemaHidden>) {
                // An open connection holds its own copy of the settings. The saved list is changed
                // first and the result copied across, so that the open tree and the file agree. An
                // unknown name changes neither, but the save below still runs.
                cfg::set_schema_hidden(app.config.connections, a.connection, a.schema, a.hidden);
                const auto* saved = cfg::find_connection(app.config.connections, a.connection);
                if (auto* open = app.open_connection_mut(a.connection); open != nullptr && saved != nullptr) {
                    open->config.hidden_schemas = saved->hidden_schemas;
                }
                app.save_config_with_status();
            } else if constexpr (std::is_same_v<T, action::RefreshOpenConnections>) {
                // The names are copied out first, so that the map is not being iterated while
                // load_tables works on the application that owns it.
                std::vector<std::string> names;
                for (const auto& [name, open] : app.connections) {
                    names.push_back(name);
                }
                for (const auto& name : names) {
                    app::load_tables(app, name);
                }
            } else if constexpr (std::is_same_v<T, action::SetNodeFlag>) {
                state.flags.set(a.id, a.value);
            } else if constexpr (std::is_same_v<T, action::Connect>) {
                app.connect(a.connection);
            } else if constexpr (std::is_same_v<T, action::Disconnect>) {
                app::disconnect(app, a.connection);
            } else if constexpr (std::is_same_v<T, action::RefreshConnection>) {
                app::load_tables(app, a.connection);
            } else if constexpr (std::is_same_v<T, action::EditConnection>) {
                // A name that is no longer in the configuration is ignored, so the form does not
                // open on a connection that has gone.
                if (cfg::find_connection(app.config.connections, a.connection) != nullptr) {
                    app.open_connection_form(a.connection);
                }
            } else if constexpr (std::is_same_v<T, action::DeleteConnection>) {
                app.open_delete_connection(a.connection);
            } else if constexpr (std::is_same_v<T, action::ForgetSignIn>) {
                const auto* saved = cfg::find_connection(app.config.connections, a.connection);
                if (saved == nullptr) {
                    return;
                }
                // The other connections are handed over as copies, since the work goes on after
                // this call while the configuration may change.
                std::vector<ConnectionConfig> others;
                for (const auto& c : app.config.connections) {
                    if (c.name != a.connection) {
                        others.push_back(c);
                    }
                }
                // A function set in the state takes the place of the real one, which lets the
                // tests decide when the work ends.
                const auto forget = state.forget_sign_in ? state.forget_sign_in : engine::db::spawn_forget_sign_in;
                // Reported when the background work has ended, not before.
                forget(*saved, std::move(others),
                       [sender = state.forgotten.sender(), name = a.connection] { sender.send(name); });
            } else if constexpr (std::is_same_v<T, action::NewConsole>) {
                // The title uses the id the next tab is about to get: with next_tab_id at 7 the
                // tab is called "Console 7".
                app.add_console(a.connection, fmt::format("Console {}", app.next_tab_id), a.text);
            } else if constexpr (std::is_same_v<T, action::LoadTableDetails>) {
                app::load_table_structure(app, a.connection, a.qualified);
            } else if constexpr (std::is_same_v<T, action::ImportCsv>) {
                import_csv(app, env, a);
            } else if constexpr (std::is_same_v<T, action::CopyText>) {
                if (env.clipboard != nullptr) {
                    env.clipboard->set(a.text);
                }
            } else if constexpr (std::is_same_v<T, action::LoadKeys>) {
                app::load_redis_keys(app, a.connection, a.db);
            } else if constexpr (std::is_same_v<T, action::OpenTable>) {
                (void)app::open_table_tab(app, a.connection, a.qualified);
            } else if constexpr (std::is_same_v<T, action::OpenDdl>) {
                (void)app::open_ddl_tab(app, a.connection, a.qualified);
            } else if constexpr (std::is_same_v<T, action::OpenStructure>) {
                app::open_structure_dialog(app, a.connection, a.qualified, a.table);
            } else if constexpr (std::is_same_v<T, action::TruncateTable>) {
                request(app, state, std::move(action), fmt::format("Vider {}", a.table));
            } else if constexpr (std::is_same_v<T, action::OpenTransfer>) {
                // The number is cast straight to the dialog's enum, so the order of its values
                // must stay 0 export, 1 import, 2 empty.
                app::open_transfer_dialog(app, a.connection, static_cast<dialogs::TransferMode>(a.mode), a.table);
            } else if constexpr (std::is_same_v<T, action::CollectionTransfer> ||
                                 std::is_same_v<T, action::KeyTransfer>) {
                request(app, state, std::move(action), "Export / import");
            } else if constexpr (std::is_same_v<T, action::OpenDocuments>) {
                // Asking again for a collection that already has a tab gives the id of that tab.
                // The mode is set in both cases, so an open tab switches to the view just asked
                // for.
                const app::TabId id = app.open_documents_tab(a.connection, a.database, a.collection);
                // "Agrégation…" shows the pipeline; a double click the find.
                if (auto* tab = app.find_tab(id); tab != nullptr && tab->documents() != nullptr) {
                    tab->documents()->mode = a.aggregation ? tabs::DocumentsMode::Aggregation
                                                           : tabs::DocumentsMode::Documents;
                }
            } else if constexpr (std::is_same_v<T, action::OpenKeys>) {
                (void)app.open_keys_tab(a.connection, a.db, a.key);
            } else {
                // Dialogs: new collection, indexes, new key, rename, expiry and the
                // confirmations of destructive operations.
                request(app, state, std::move(action), "Dialogue");
            }
        },
        action);
}

// Gives the texts for the operations that have a branch here; TruncateTable and the remaining
// actions get no confirmation. A new action that destroys data needs its own branch, or its
// request will carry none.
std::optional<Confirmation> confirmation_for(const ExplorerAction& action) {
    return std::visit(
        [](const auto& a) -> std::optional<Confirmation> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::DropDatabase>) {
                return Confirmation{"Supprimer la base",
                                    fmt::format("La base {} et toutes ses collections seront supprimées.", a.database),
                                    "Supprimer"};
            } else if constexpr (std::is_same_v<T, action::ClearCollection>) {
                return Confirmation{"Vider la collection",
                                    fmt::format("Tous les documents de {}.{} seront supprimés (les index restent).",
                                                a.database, a.collection),
                                    "Vider"};
            } else if constexpr (std::is_same_v<T, action::DropCollection>) {
                return Confirmation{"Supprimer la collection",
                                    fmt::format("La collection {}.{}, ses documents et ses index seront supprimés.",
                                                a.database, a.collection),
                                    "Supprimer"};
            } else if constexpr (std::is_same_v<T, action::FlushDb>) {
                return Confirmation{"Vider la base",
                                    fmt::format("Toutes les clés de db{} seront supprimées (FLUSHDB).", a.db), "Vider"};
            } else if constexpr (std::is_same_v<T, action::DeleteKey>) {
                // Redis keys are arbitrary bytes, so the key is turned into displayable text
                // before it enters the message. A plain key such as user:1 comes out unchanged.
                return Confirmation{"Supprimer la clé",
                                    fmt::format("La clé {} de db{} sera supprimée.",
                                                engine::nosql::redis::display_bytes(a.key), a.db),
                                    "Supprimer"};
            } else {
                return std::nullopt;
            }
        },
        action);
}

// The background work only sends a name into the channel; the status is set here, by the thread
// that calls this, so the worker does not touch the application.
void drain_forgotten_sign_ins(app::App& app, ExplorerState& state) {
    for (auto& name : state.forgotten.drain()) {
        app.set_status(fmt::format("Connexion Azure AD de {} oubliée", name), app::StatusKind::Info);
    }
}

void carry_folder_renames(app::App& app, ExplorerState& state) {
    // The list is emptied as it is taken, so each rename is applied once even if this runs every
    // frame. Renames are replayed in order, each with the folder list from before it: with A
    // renamed to Z, the mark of A/S moves to Z/S.
    for (const auto& renamed : std::exchange(app.folder_renames, {})) {
        move_flags(state.flags, remap_folder_ids(renamed.folders_before, renamed.from, renamed.to));
    }
}

}  // namespace ql::gui::explorer
