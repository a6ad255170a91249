#include "gui/table_dialog_layer.hpp"

#include "engine/ops/rows.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/widgets/controls.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui {

namespace {

app::ModalAction to_action(const dialogs::FrameResult& result, app::ModalAction pressed) {
    if (result.cancel()) {
        return app::modal_action::Cancel{};
    }
    if (result.none()) {
        return app::modal_action::Nothing{};
    }
    return pressed;
}

}  // namespace

std::optional<app::ModalAction> show_table_dialog(widgets::Ui& ui, app::App& app, app::Modal& dialog,
                                                  widgets::FileDialogs* file_dialogs) {
    if (auto* d = std::get_if<dialogs::StructureDialog>(&dialog)) {
        const auto view = app::structure_view(app, *d, ui.theme().dark_in_use());
        const auto result = dialogs::show_structure(ui, *d, view);
        return to_action(result, app::modal_action::StructureAction{result.code});
    }
    if (auto* d = std::get_if<dialogs::TruncateDialog>(&dialog)) {
        return to_action(dialogs::show_truncate(ui, *d), app::modal_action::Confirm{});
    }
    if (auto* d = std::get_if<dialogs::SqlTransferDialog>(&dialog)) {
        return to_action(dialogs::show_sql_transfer(ui, *d, file_dialogs), app::modal_action::StartSqlTransfer{});
    }
    return std::nullopt;
}

void table_dialog_entries(widgets::Ui& ui, app::App& app, const std::string& connection) {
    const auto it = app.connections.find(connection);
    if (it == app.connections.end()) {
        return;
    }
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
    const auto quotes = engine::sql::identifier_quotes(it->second.config.db_type);
    // Copies: an entry may open a dialog that reloads the list.
    const auto groups = it->second.tables;
    for (const auto& group : groups) {
        for (const auto& table : group.tables) {
            const std::string text = fmt::format("    {}.{}##{}.{}.{}", group.name, table, connection, group.name, table);
            ImGui::Selectable(text.c_str(), false);
            if (ImGui::BeginPopupContextItem()) {
                if (ImGui::IsWindowAppearing()) {
                    ui.repaint();
                }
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
                    app::open_truncate_dialog(app, connection, {quoted});
                }
                ImGui::EndPopup();
            }
        }
    }
}

}  // namespace ql::gui
