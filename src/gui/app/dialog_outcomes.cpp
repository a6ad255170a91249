// What the application does with the answers of the connection form, the confirmations,
// the folder dialog, the history popup and the table search, and the openers of these
// dialogs.
#include "gui/app/app.hpp"
#include "gui/app/table_data.hpp"
#include "gui/app/update.hpp"

#include "base/log.hpp"
#include "engine/config/folders.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda naming the exact type is
// preferred over the one taking auto, which serves as the fallback.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Every folder of the explorer's tree, parents before children.
void collect_folder_paths(const engine::config::FolderNode& node, std::vector<std::string>& out) {
    for (const auto& child : node.children) {
        // Pushed before the recursion, which is what puts parents ahead of their children. The
        // node passed in first is not listed itself: a root holding A, with B inside A, and then C
        // gives A, B, C.
        out.push_back(child.path);
        collect_folder_paths(child, out);
    }
}

std::vector<std::string> folder_choices(const AppConfig& config) {
    std::vector<std::string> out;
    collect_folder_paths(engine::config::build_folder_tree(config), out);
    return out;
}

// The body owns its copy of the configuration, so later edits of the form do not reach it, but it
// only refers to the runtime, which must outlive the job. The opened connection is dropped when
// the body returns; only the success or the error text goes back.
worker::JobBody job_connect_test(engine::config::ConnectionConfig config, base::Runtime& runtime, JobId job) {
    return [config = std::move(config), &runtime, job](std::stop_token stop) -> worker::WorkerEvent {
        auto opened = engine::db::connect(std::nullopt, config, stop, runtime);
        if (!opened) {
            return worker::ConnectionTested{job, std::unexpected(opened.error().text)};
        }
        return worker::ConnectionTested{job, std::string("Connexion réussie")};
    };
}

}  // namespace

// Translates an answer into an outcome and changes nothing itself; apply_dialog_outcome acts on
// the result. An action that does not belong to the dialog gives None, so nothing is done for it.
ModalOutcome other_dialog_outcome(const Modal& dialog, const ModalAction& action, bool cancel) {
    // The guard answers every action, cancel included: the held action is dropped.
    if (const auto* guard = std::get_if<PendingChangesDialog>(&dialog)) {
        // 0 applies the changes and continues, 1 discards them, 2 drops the held action. Starting
        // from 2 makes cancel and any unexpected action count as a refusal.
        std::uint8_t choice = 2;
        if (!cancel && std::holds_alternative<modal_action::ApplyThenContinue>(action)) {
            choice = 0;
        } else if (!cancel && std::holds_alternative<modal_action::Discard>(action)) {
            choice = 1;
        }
        return modal_outcome::PendingChoice{guard->tab_id, choice};
    }
    if (cancel) {
        return modal_outcome::None{};
    }
    return std::visit(
        Overloaded{
            [](const QuitDialog&) -> ModalOutcome { return modal_outcome::None{}; },
            [&](const ConnectionForm&) -> ModalOutcome {
                // The code is passed on as it is; apply_connection_form decides what it means.
                if (const auto* button = std::get_if<modal_action::FormButton>(&action)) {
                    return modal_outcome::ConnectionForm{button->code};
                }
                return modal_outcome::None{};
            },
            [&](const DeleteConnectionDialog& d) -> ModalOutcome {
                if (std::holds_alternative<modal_action::Confirm>(action)) {
                    return modal_outcome::DeleteConnection{d.name};
                }
                return modal_outcome::None{};
            },
            [&](const HistoryPopup&) -> ModalOutcome {
                // The index is not checked here, as the popup does not hold the entries. That
                // happens in apply_dialog_outcome, against the history itself.
                if (const auto* pick = std::get_if<modal_action::PickHistory>(&action)) {
                    return modal_outcome::InsertHistory{pick->index};
                }
                return modal_outcome::None{};
            },
            [&](const TableSearchPopup& d) -> ModalOutcome {
                const auto* pick = std::get_if<modal_action::PickTable>(&action);
                // The index must fall within the list the popup was opened with; any other answer
                // opens nothing.
                if (pick == nullptr || pick->index >= d.tables.size()) {
                    return modal_outcome::None{};
                }
                const auto& entry = d.tables[pick->index];
                return modal_outcome::OpenTable{entry.connection, entry.schema, entry.table};
            },
            [&](const EndTransactionDialog& d) -> ModalOutcome {
                // The flag is true for a commit and false for a rollback, and no other action ends
                // the transaction.
                if (std::holds_alternative<modal_action::Commit>(action)) {
                    return modal_outcome::EndTransaction{d.connection, true};
                }
                if (std::holds_alternative<modal_action::Rollback>(action)) {
                    return modal_outcome::EndTransaction{d.connection, false};
                }
                return modal_outcome::None{};
            },
            [&](const FolderDialog&) -> ModalOutcome {
                if (std::holds_alternative<modal_action::ConfirmFolder>(action)) {
                    return modal_outcome::Folder{};
                }
                return modal_outcome::None{};
            },
            [](const PendingChangesDialog&) -> ModalOutcome { return modal_outcome::None{}; },
            [&](const CloseConsoleDialog& d) -> ModalOutcome {
                // Applying leads to a submit that closes the tab afterwards, discarding closes it
                // directly, and any other action leaves it open.
                if (std::holds_alternative<modal_action::ApplyThenContinue>(action)) {
                    return modal_outcome::ApplyThenCloseTab{d.tab_id};
                }
                if (std::holds_alternative<modal_action::Discard>(action)) {
                    return modal_outcome::CloseTab{d.tab_id};
                }
                return modal_outcome::None{};
            },
            [&](const DiscardUnpinnedDialog& d) -> ModalOutcome {
                if (std::holds_alternative<modal_action::Confirm>(action)) {
                    return modal_outcome::RunAnyway{d.run, d.tab_id};
                }
                return modal_outcome::None{};
            },
            // The update, table and NoSQL dialogs answer through their own mappings.
            [](const auto&) -> ModalOutcome { return modal_outcome::None{}; },
        },
        dialog);
}

// The openers below all go through here, so the serial changes even when a dialog takes the place
// of another of the same kind.
void App::open_modal(Modal dialog) {
    modal = std::move(dialog);
    ++modal_serial;
}

// Opens an edit form for a saved connection, or an empty form when no name is given or the name is
// not in the configuration. The folder argument is used for a new connection only.
void App::open_connection_form(const std::optional<std::string>& saved_name, std::string folder) {
    const auto choices = folder_choices(config);
    const auto* saved = saved_name ? engine::config::find_connection(config.connections, *saved_name) : nullptr;
    if (saved == nullptr) {
        open_modal(dialogs::new_connection_form(choices, std::move(folder)));
        return;
    }
    // Stays empty when the connection is not open, which differs from an open connection without
    // any schema: that one gives an empty list.
    std::optional<std::vector<std::string>> schemas;
    if (auto it = connections.find(saved->name); it != connections.end()) {
        schemas.emplace();
        for (const auto& group : it->second.tables) {
            schemas->push_back(group.name);
        }
    }
    open_modal(dialogs::edit_connection_form(*saved, choices, std::move(schemas)));
}

void App::open_delete_connection(std::string name) { open_modal(DeleteConnectionDialog{std::move(name)}); }

void App::open_history(std::string search) {
    HistoryPopup popup;
    popup.search = std::move(search);
    open_modal(std::move(popup));
}

void App::open_table_search() {
    if (connections.empty()) {
        set_status("Ouvrez d'abord une connexion", StatusKind::Error);
        return;
    }
    std::vector<dialogs::TableSearchEntry> tables;
    for (const auto& [name, open] : connections) {  // name order
        for (const auto& group : open.tables) {
            // Schemas hidden in the connection's settings are left out together with all their
            // tables.
            const auto& hidden = open.config.hidden_schemas;
            if (std::find(hidden.begin(), hidden.end(), group.name) != hidden.end()) {
                continue;
            }
            for (const auto& table : group.tables) {
                tables.push_back({name, group.name, table});
            }
        }
    }
    open_modal(dialogs::open_table_search(std::move(tables)));
}

void App::open_folder_dialog(dialogs::FolderDialogKind kind, std::string context) {
    open_modal(dialogs::open_folder_dialog(kind, std::move(context)));
}

void App::open_end_transaction(std::string connection) { open_modal(EndTransactionDialog{std::move(connection)}); }

std::size_t App::count_tabs_of(const std::string& connection) const {
    return static_cast<std::size_t>(
        std::count_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.connection == connection; }));
}

// A connection that is not open counts as 0, the same as one without statements waiting in a
// transaction.
std::uint64_t App::open_statements(const std::string& connection) const {
    const auto it = connections.find(connection);
    return it == connections.end() ? 0 : open_transaction(it->second.tx_mode, it->second.tx_connection);
}

// Closes an open connection and reports it; an unknown name does nothing, so callers need not
// check first. The entry is moved out before it is erased, because its transaction is still needed
// afterwards.
void App::disconnect(const std::string& name) {
    const auto it = connections.find(name);
    if (it == connections.end()) {
        return;
    }
    OpenConnection open = std::move(it->second);
    connections.erase(it);
    ++connections_revision;
    // Must be counted before the transaction connection is moved into the job below, after which
    // there would be nothing left to count.
    const auto count = open_transaction(open.tx_mode, open.tx_connection);
    if (open.tx_connection) {
        // Rolled back off the window thread; the server must not keep it open.
        spawner_->spawn([tx = std::move(open.tx_connection)](std::stop_token) {
            engine::ops::rollback_abandoned_transaction(*tx);
        });
    }
    // The transaction is rolled back even when it holds no statement, but it is mentioned only
    // when work is lost.
    if (count != 0) {
        set_status(fmt::format("{} déconnecté, transaction annulée ({} instruction(s))", name, count),
                   StatusKind::Info);
    } else {
        set_status(fmt::format("{} déconnecté", name), StatusKind::Info);
    }
}

// The job id ties an answer to the test that asked for it. If job 7 is replaced by job 8, the late
// answer of 7 no longer matches and is dropped; after a cancel test_job is empty and matches
// nothing.
void App::apply_connection_tested(const worker::ConnectionTested& event) {
    auto* form = modal ? std::get_if<ConnectionForm>(&*modal) : nullptr;
    if (form == nullptr || form->test_job != event.job_id) {
        return;  // the form that asked is gone, or this is another form's test
    }
    form->testing = false;
    form->test_job.reset();
    if (event.result) {
        form->test_status = dialogs::test_status::Succeeded{};
    } else {
        form->test_status = dialogs::test_status::Failed{event.result.error()};
    }
}

// Cleans up after a connection form. A running test is stopped, and every configuration that was
// tested but not saved gives up its sign-in.
void App::dialog_closed(const Modal& dialog) {
    const auto* form = std::get_if<ConnectionForm>(&dialog);
    if (form == nullptr) {
        return;
    }
    if (form->testing) {
        abort_connection_test();
    }
    for (const auto& tested : form->tested) {
        // The whole configuration is compared, not just its name. A saved form must therefore
        // already be in the list when this runs, or its sign-in would be treated as unused.
        const bool saved = std::any_of(config.connections.begin(), config.connections.end(),
                                       [&](const engine::config::ConnectionConfig& c) { return c == tested; });
        if (!saved) {
            pending_sign_ins.erase(tested.name);
            engine::db::forget_sign_in_if_unused(tested, config.connections);
        }
    }
}

namespace {

ModalKeep apply_connection_form(App& app, ConnectionForm& form, std::uint8_t code);

}  // namespace

// Carries out what other_dialog_outcome decided and says whether the dialog stays open. Only the
// connection form and a refused folder change can keep it; every other outcome closes it.
ModalKeep App::apply_dialog_outcome(Modal& dialog, const ModalOutcome& outcome) {
    return std::visit(
        Overloaded{
            [&](const modal_outcome::CancelQuit&) {
                downgrade_exit_plan(update);
                return ModalKeep::Close;
            },
            [&](const modal_outcome::DeleteConnection& o) {
                disconnect(o.name);
                std::erase_if(pending_consoles, [&](const QueryTab& t) { return t.connection == o.name; });
                // Walked from the end, so closing a tab does not move the ones still to be
                // checked. Going forward, the second of two neighbouring tabs would slip into the
                // index just passed and be missed.
                for (std::size_t i = tabs.size(); i-- > 0;) {
                    if (tabs[i].connection == o.name) {
                        close_tab(i);
                    }
                }
                console_dirty_since = clock_();
                auto& list = config.connections;
                if (auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.name == o.name; });
                    it != list.end()) {
                    // Copied before the erase, because the sign-in is then checked against the
                    // list without this connection: it is forgotten only if no remaining
                    // connection uses it.
                    const auto removed = *it;
                    list.erase(it);
                    engine::db::forget_sign_in_if_unused(removed, list);
                }
                connection_errors.erase(o.name);
                if (config.last_connection == o.name) {
                    config.last_connection.reset();
                }
                save_config_with_status();
                set_status(fmt::format("Connexion « {} » supprimée", o.name), StatusKind::Info);
                return ModalKeep::Close;
            },
            [&](const modal_outcome::EndTransaction& o) {
                // Set before the transaction is ended, so that the wish to leave manual mode is
                // already recorded when the end is handled.
                if (auto* open = open_connection_mut(o.connection); open != nullptr && open->tx_mode == TxMode::Manual) {
                    open->tx_leave_after_end = true;
                }
                // Code 2 commits and 3 rolls back.
                set_transaction_mode(*this, o.connection, o.commit ? 2 : 3);
                return ModalKeep::Close;
            },
            [&](const modal_outcome::ConnectionForm& o) {
                auto* form = std::get_if<ConnectionForm>(&dialog);
                return form == nullptr ? ModalKeep::Close : apply_connection_form(*this, *form, o.code);
            },
            [&](const modal_outcome::InsertHistory& o) {
                Tab* tab = active_tab();
                auto* console = tab != nullptr ? tab->console() : nullptr;
                // The entry is looked up by index at this point, so the index is checked against
                // the history as it is now. Without an active console nothing is inserted.
                if (console != nullptr && o.index < history.entries.size()) {
                    tabs::replace_console_range(*console, history.entries[o.index].sql);
                    console->modified = true;
                    console_dirty_since = clock_();
                }
                return ModalKeep::Close;
            },
            [&](const modal_outcome::OpenTable& o) {
                open_table(o.connection, o.schema, o.table);
                return ModalKeep::Close;
            },
            [&](const modal_outcome::Folder&) {
                auto* folder = std::get_if<FolderDialog>(&dialog);
                if (folder == nullptr) {
                    return ModalKeep::Close;
                }
                const bool rename = folder->kind == dialogs::FolderDialogKind::Rename;
                // Taken before confirm_folder changes the configuration, since the old paths could
                // not be listed afterwards. Only a rename needs them.
                std::vector<std::string> before = rename ? folder_choices(config) : std::vector<std::string>{};
                auto done = dialogs::confirm_folder(config, *folder);
                if (!done) {
                    // The dialog stays open with the reason, and neither the rename list nor the
                    // saved configuration is touched.
                    folder->error = done.error();
                    return ModalKeep::Keep;
                }
                if (rename) {
                    // Records the paths before the rename, the folder's old path and the result of
                    // the change.
                    folder_renames.push_back({std::move(before), folder->context, *done});
                }
                save_config_with_status();
                return ModalKeep::Close;
            },
            [&](const modal_outcome::CloseTab& o) {
                for (std::size_t i = 0; i < tabs.size(); ++i) {
                    if (tabs[i].id == o.tab_id) {
                        close_tab(i);
                        // Closing changes the list being walked, so the loop ends here.
                        break;
                    }
                }
                return ModalKeep::Close;
            },
            [&](const modal_outcome::ApplyThenCloseTab& o) {
                apply_then_close_tab(o.tab_id);
                return ModalKeep::Close;
            },
            [&](const modal_outcome::RunAnyway& o) {
                run_console_at_cursor(o.tab_id, o.run);
                return ModalKeep::Close;
            },
            // The others were answered before (tables, documents and keys dialogs).
            [&](const auto&) { return ModalKeep::Close; },
        },
        outcome);
}

// Opens a table tab under a quoted name. The quote characters depend on the database type, which
// is read from the open connection; without one the request is ignored.
void App::open_table(const std::string& connection, const std::string& schema, const std::string& table) {
    const auto it = connections.find(connection);
    if (it == connections.end()) {
        return;
    }
    const auto quotes = engine::sql::identifier_quotes(it->second.config.db_type);
    (void)open_table_tab(*this, connection, engine::ops::quote_qualified_name(schema, table, quotes.open, quotes.close));
}

namespace {

// Handles the form's buttons: 2 cancels the running test, 1 starts one, and any other code saves.
// Only a successful validation followed by a save closes the form.
ModalKeep apply_connection_form(App& app, ConnectionForm& form, std::uint8_t code) {
    // Comes before the validation, so a test can be cancelled even if the fields have become
    // invalid since it began.
    if (code == 2) {
        // The last entry of tested is the configuration under test, as each new test is added at
        // the end.
        if (form.testing && !form.tested.empty()) {
            app.pending_sign_ins.erase(form.tested.back().name);
        }
        app.abort_connection_test();
        form.testing = false;
        form.test_job.reset();
        form.test_status = dialogs::test_status::Failed{"Connexion annulée"};
        return ModalKeep::Keep;
    }
    auto built = dialogs::validate_connection_form(form, app.config.connections);
    if (!built) {
        form.error = built.error();
        return ModalKeep::Keep;
    }
    if (code == 1) {
        form.error.reset();
        form.testing = true;
        form.test_status = dialogs::test_status::Untested{};
        // Remembered so that dialog_closed can forget the sign-in of a configuration that was
        // tried but never saved.
        form.tested.push_back(*built);
        form.test_job = app.start_form_test(*built);
        return ModalKeep::Keep;
    }
    app.save_connection(std::move(*built), form.saved_name);
    return ModalKeep::Close;
}

}  // namespace

// Starts a test and returns its job id, which the form keeps to recognise the answer. Any earlier
// test is aborted first, so one runs at a time. Without a runtime an id is still given out, but no
// job is started.
JobId App::start_form_test(const engine::config::ConnectionConfig& tested) {
    abort_connection_test();
    const JobId job = next_job_id();
    pending_test = job;
    if (runtime_ == nullptr) {
        return job;
    }
    test_task_ = worker::spawn_job(*spawner_, event_sender(), waker_, job_connect_test(tested, *runtime_, job),
                                   [job](std::string error) {
                                       return worker::WorkerEvent(worker::ConnectionTested{job, std::unexpected(std::move(error))});
                                   });
    return job;
}

// Adds a connection or replaces the one called saved_name, then brings everything that refers to
// it by name into line. An open connection survives a rename if its settings are equivalent;
// otherwise it is closed. A saved_name that is no longer in the list leads to a new entry.
void App::save_connection(engine::config::ConnectionConfig built, const std::optional<std::string>& saved_name) {
    if (built.folder && !engine::config::folder_exists(config, *built.folder)) {
        (void)engine::config::create_folder(config, *built.folder);  // refused: saved with its folder text
    }
    auto& list = config.connections;
    auto it = saved_name ? std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.name == *saved_name; })
                         : list.end();
    if (it == list.end()) {
        list.push_back(std::move(built));
        save_config_with_status();
        return;
    }
    // The entry is overwritten next, and every comparison below needs its former values.
    const auto old = *it;
    *it = built;
    // Checked after the list holds the new configuration, so a sign-in that another connection
    // still uses is kept.
    if (engine::db::sign_in_key_changed(old, built)) {
        engine::db::forget_sign_in_if_unused(old, list);
    }
    const bool same = dialogs::equivalent_connection(old, built);
    const bool renamed = old.name != built.name;
    // A connect under way uses the old name and settings, so it is aborted as soon as either of
    // them changes.
    if ((renamed || !same) && connecting.contains(old.name)) {
        abort_connect(old.name);
        pending_sign_ins.erase(old.name);
    }
    if (!renamed) {
        // With the name unchanged, only a real change of settings costs the open connection; an
        // equivalent one stays up.
        if (!same) {
            disconnect(old.name);
        }
    } else {
        // Tabs and waiting consoles hold the connection by name, so they follow the rename. This
        // happens before any disconnect below, which leaves the tabs in place.
        for (auto& tab : tabs) {
            if (tab.connection == old.name) {
                tab.connection = built.name;
            }
        }
        for (auto& waiting : pending_consoles) {
            if (waiting.connection == old.name) {
                waiting.connection = built.name;
            }
        }
        if (config.last_connection == old.name) {
            config.last_connection = built.name;
        }
        console_dirty_since = clock_();
        connection_errors.erase(old.name);
        if (auto open = connections.find(old.name); open != connections.end()) {
            // Taking the node out allows its key to be changed without rebuilding the connection
            // it holds. Insert refuses a key that already exists, so this relies on the new name
            // not being open under another entry.
            if (same) {
                auto node = connections.extract(open);
                node.key() = built.name;
                connections.insert(std::move(node));
                ++connections_revision;
            } else {
                // Closed through the disconnect path, so a manual transaction it held is
                // rolled back and reported rather than dropped silently.
                disconnect(old.name);
            }
        }
    }
    // Finds the connection only if it stayed open. After renaming "a" to "b" with equivalent
    // settings it is found under "b" and given the new configuration; after a disconnect there is
    // nothing to update.
    if (auto open = connections.find(built.name); open != connections.end()) {
        open->second.config = built;
        ++connections_revision;
    }
    save_config_with_status();
}

}  // namespace ql::gui::app
