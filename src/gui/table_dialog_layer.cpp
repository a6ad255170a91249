/*
 * Draws the open dialog for one frame and turns its outcome into a modal action, and builds the
 * explorer rows whose context menus open such dialogs. show_table_dialog tries the dialog types in
 * turn; all but the Mongo index dialog pass through to_action. table_dialog_entries draws the
 * connection's menu, then lists the SQL tables itself or hands Redis and MongoDB connections to
 * nosql_entries. A menu entry either assigns app.modal or calls one of the app::open_ functions,
 * so the rows themselves run no export, import or deletion.
 */
#include "gui/table_dialog_layer.hpp"

#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/app/nosql_dialogs.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/widgets/controls.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui {

namespace {

// Reduces a dialog's frame result to one of three outcomes. The caller builds `pressed` before it
// knows whether a button was hit, so it must be a plain value that can be dropped without effect.
app::ModalAction to_action(const dialogs::FrameResult& result, app::ModalAction pressed) {
    // Cancel is tested first and therefore wins over any other answer in the same frame.
    if (result.cancel()) {
        return app::modal_action::Cancel{};
    }
    if (result.none()) {
        return app::modal_action::Nothing{};
    }
    return pressed;
}

// A menu opened from the explorer shows from its second frame.
bool context_menu(widgets::Ui& ui) {
    // Without an id the popup belongs to the last item drawn, so this must be called straight
    // after the row's Selectable. When it returns true the popup is open and the caller has to
    // call ImGui::EndPopup; when it returns false it must not.
    if (!ImGui::BeginPopupContextItem()) {
        return false;
    }
    if (ImGui::IsWindowAppearing()) {
        ui.repaint();
    }
    return true;
}

// Draws one row per group and, indented below it, one per collection. It looks the connection up
// with at(), which throws for an unknown name, so the caller has to check first, as
// table_dialog_entries does.
void nosql_entries(widgets::Ui& ui, app::App& app, const std::string& connection) {
    namespace nw = worker::nosql_write;
    const bool redis = app.connections.at(connection).config.db_type == engine::config::DbType::Redis;
    // A copy, because the entries below hand `app` to functions that may change the connection
    // while the loop still holds references into the list.
    const auto groups = app.connections.at(connection).tables;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        // ImGui hides what follows "##" but uses it for the row's identity. Group "db2" at index 2
        // of connection "c1" gives "    db2##c1.2", which shows as an indented "db2" and stays
        // distinct from a "db2" of another connection.
        ImGui::Selectable(fmt::format("    {}##{}.{}", group.name, connection, g).c_str(), false);
        if (context_menu(ui)) {
            if (redis) {
                // The group's position, not its name, is taken as the database number: the fourth
                // group (g = 3) is database 3. The list must therefore hold the databases in
                // order, starting from 0.
                const auto db = static_cast<std::uint8_t>(g);
                if (ImGui::MenuItem("Nouvelle clé…")) {
                    app.modal = dialogs::new_key_dialog_state(connection, db);
                }
                if (ImGui::MenuItem("Exporter…")) {
                    app.modal = dialogs::new_redis_transfer_dialog(connection, dialogs::TransferMode::Export, db);
                }
                if (ImGui::MenuItem("Importer…")) {
                    app.modal = dialogs::new_redis_transfer_dialog(connection, dialogs::TransferMode::Import, db);
                }
                if (ImGui::MenuItem("Vider la base…")) {
                    // The flush is handed to the confirmation dialog as a value holding the
                    // database number. Choosing the entry only replaces the modal.
                    app.modal = dialogs::confirm_modal(connection, "Vider la base",
                                                       fmt::format("Toutes les clés de db{} seront supprimées (FLUSHDB).", db),
                                                       "Vider", nw::FlushDb{db});
                }
            } else {
                if (ImGui::MenuItem("Nouvelle collection…")) {
                    app.modal = dialogs::name_input_modal(connection, dialogs::name_input::NewCollection{group.name}, "");
                }
                if (ImGui::MenuItem("Exporter…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Export, std::nullopt);
                }
                if (ImGui::MenuItem("Importer…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Import, std::nullopt);
                }
                if (ImGui::MenuItem("Supprimer la base…")) {
                    app.modal = dialogs::confirm_modal(
                        connection, "Supprimer la base",
                        fmt::format("La base {} et toutes ses collections seront supprimées.", group.name), "Supprimer",
                        nw::DropDatabase{group.name});
                }
            }
            // Belongs inside the branch: ImGui requires EndPopup exactly when the popup was begun
            // successfully.
            ImGui::EndPopup();
        }
        for (const auto& collection : group.tables) {
            // The group index is part of the id, so collections with the same name in two
            // databases keep separate rows and menus.
            ImGui::Selectable(fmt::format("        {}##{}.{}.{}", collection, connection, g, collection).c_str(), false);
            if (context_menu(ui)) {
                // Only for the messages shown to the user. The commands get database and
                // collection as separate names, since a MongoDB collection name may itself contain
                // dots and the joined form could not be split reliably.
                const std::string ns = fmt::format("{}.{}", group.name, collection);
                if (ImGui::MenuItem("Exporter…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Export,
                                              std::pair{group.name, collection});
                }
                if (ImGui::MenuItem("Importer…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Import,
                                              std::pair{group.name, collection});
                }
                if (ImGui::MenuItem("Index…")) {
                    app::open_index_dialog(app, connection, group.name, collection);
                }
                if (ImGui::MenuItem("Vider la collection…")) {
                    app.modal = dialogs::confirm_modal(
                        connection, "Vider la collection",
                        fmt::format("Tous les documents de {} seront supprimés (les index restent).", ns), "Vider",
                        nw::ClearCollection{group.name, collection});
                }
                if (ImGui::MenuItem("Supprimer la collection…")) {
                    app.modal = dialogs::confirm_modal(
                        connection, "Supprimer la collection",
                        fmt::format("La collection {}, ses documents et ses index seront supprimés.", ns), "Supprimer",
                        nw::DropCollection{group.name, collection});
                }
                ImGui::EndPopup();
            }
        }
    }
}

}  // namespace

// The dialog is taken by reference and each get_if yields a pointer into it, so the drawing
// functions work on the stored state and input can last from frame to frame. A Nothing answer
// means that the dialog was drawn and has no decision yet, which differs from nullopt, where
// nothing was drawn.
std::optional<app::ModalAction> show_table_dialog(widgets::Ui& ui, app::App& app, app::Modal& dialog,
                                                  widgets::FileDialogs* file_dialogs) {
    if (auto* d = std::get_if<dialogs::StructureDialog>(&dialog)) {
        // The view is built anew from the app in each frame, so it follows changes in the app and
        // a switch between the light and dark theme.
        const auto view = app::structure_view(app, *d, ui.theme().dark_in_use());
        const auto result = dialogs::show_structure(ui, *d, view);
        // The result's code goes along to tell which of the dialog's actions was chosen. On cancel
        // or no answer, to_action drops it.
        return to_action(result, app::modal_action::StructureAction{result.code});
    }
    if (auto* d = std::get_if<dialogs::TruncateDialog>(&dialog)) {
        return to_action(dialogs::show_truncate(ui, *d), app::modal_action::Confirm{});
    }
    if (auto* d = std::get_if<dialogs::SqlTransferDialog>(&dialog)) {
        return to_action(dialogs::show_sql_transfer(ui, *d, file_dialogs), app::modal_action::StartSqlTransfer{});
    }
    // Confirm carries no data and is also the answer of the truncate dialog, just as several
    // dialogs below share Submit. Whoever handles the action must look at the open dialog to know
    // what to carry out.
    if (auto* d = std::get_if<dialogs::ConfirmDialog>(&dialog)) {
        return to_action(dialogs::show_confirm(ui, *d), app::modal_action::Confirm{});
    }
    if (auto* d = std::get_if<dialogs::NameInputDialog>(&dialog)) {
        return to_action(dialogs::show_name_input(ui, *d), app::modal_action::Submit{});
    }
    if (auto* d = std::get_if<dialogs::NewRedisKeyDialog>(&dialog)) {
        return to_action(dialogs::show_new_key(ui, *d), app::modal_action::Submit{});
    }
    if (auto* d = std::get_if<dialogs::NosqlTransferDialog>(&dialog)) {
        return to_action(dialogs::show_nosql_transfer(ui, *d, file_dialogs), app::modal_action::Submit{});
    }
    if (auto* d = std::get_if<dialogs::DocumentEditorDialog>(&dialog)) {
        return to_action(dialogs::show_document_editor(ui, *d), app::modal_action::Submit{});
    }
    if (auto* d = std::get_if<dialogs::MongoIndexDialog>(&dialog)) {
        // This dialog reports a cancel flag and an optional action instead of a FrameResult, so
        // the same order of cancel, action, nothing is written out here.
        const auto frame = dialogs::show_mongo_index(ui, *d);
        if (frame.cancel) {
            return app::modal_action::Cancel{};
        }
        if (frame.action) {
            return app::modal_action::Index{*frame.action};
        }
        return app::modal_action::Nothing{};
    }
    return std::nullopt;
}

void table_dialog_entries(widgets::Ui& ui, app::App& app, const std::string& connection) {
    // An unknown connection draws nothing, which also guarantees the at() lookups in
    // nosql_entries.
    const auto it = app.connections.find(connection);
    if (it == app.connections.end()) {
        return;
    }
    // The explicit id names the popup, but a right click still counts on the last item drawn. The
    // caller must have drawn the connection's row just before this call.
    if (ImGui::BeginPopupContextItem(fmt::format("connection_menu_{}", connection).c_str())) {
        if (ImGui::IsWindowAppearing()) {
            ui.repaint();  // a menu measures itself in its first frame and shows in the next
        }
        if (ImGui::MenuItem("Exporter…")) {
            app::open_transfer_dialog(app, connection, dialogs::TransferMode::Export, std::nullopt);
        }
        if (ImGui::MenuItem("Importer…")) {
            app::open_transfer_dialog(app, connection, dialogs::TransferMode::Import, std::nullopt);
        }
        if (ImGui::MenuItem("Vider…")) {
            app::open_transfer_dialog(app, connection, dialogs::TransferMode::Empty, std::nullopt);
        }
        ImGui::EndPopup();
    }
    const auto type = it->second.config.db_type;
    // The connection menu above is common to all types; only the rows below it differ.
    if (type == engine::config::DbType::Redis || type == engine::config::DbType::MongoDB) {
        nosql_entries(ui, app, connection);
        return;
    }
    // Quote marks depend on the database type, so they are fetched once for the whole list.
    const auto quotes = engine::sql::identifier_quotes(type);
    // Copies: an entry may open a dialog that reloads the list.
    const auto groups = it->second.tables;
    for (const auto& group : groups) {
        for (const auto& table : group.tables) {
            // Table "users" in group "public" of connection "c1" gives "
            // public.users##c1.public.users", shown as "public.users". The connection in the
            // hidden part keeps the same table on two connections apart.
            const std::string text = fmt::format("    {}.{}##{}.{}.{}", group.name, table, connection, group.name, table);
            ImGui::Selectable(text.c_str(), false);
            if (ImGui::BeginPopupContextItem()) {
                if (ImGui::IsWindowAppearing()) {
                    ui.repaint();
                }
                // Transfers take the raw pair of names, while the structure and truncate dialogs
                // take the quoted name. Passing one in place of the other would give a name with
                // quote marks in it, or one without the quoting it needs.
                const auto target = std::make_pair(group.name, table);
                const std::string quoted = engine::ops::quote_qualified_name(group.name, table, quotes.open, quotes.close);
                if (ImGui::MenuItem("Structure…")) {
                    app::open_structure_dialog(app, connection, quoted, fmt::format("{}.{}", group.name, table));
                }
                if (ImGui::MenuItem("Exporter…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Export, target);
                }
                if (ImGui::MenuItem("Importer…")) {
                    app::open_transfer_dialog(app, connection, dialogs::TransferMode::Import, target);
                }
                if (ImGui::MenuItem("Vider…")) {
                    // The truncate dialog takes a list of tables; from a row's menu it holds just
                    // this one.
                    app::open_truncate_dialog(app, connection, {quoted});
                }
                ImGui::EndPopup();
            }
        }
    }
}

}  // namespace ql::gui
