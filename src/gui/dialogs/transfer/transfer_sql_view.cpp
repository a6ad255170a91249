/*
 * Draws the batch export, import and empty dialog and the truncate confirmation, each rebuilt from
 * its dialog struct every frame. A folder chosen by the user arrives between frames through
 * `dialog.picked` and is taken in before anything else is worked out. The file list, the tick
 * count and the reason for a disabled button are then computed once and used by both the button
 * bar and the body. The controls in the body write straight into `dialog`, so the button bar shows
 * their effect on the next frame.
 */
#include "gui/dialogs/transfer/transfer_sql_view.hpp"

#include "engine/sql/quoting.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

using engine::services::ExportFormat;

}  // namespace

FrameResult show_sql_transfer(ModalContext& context, SqlTransferDialog& dialog, widgets::FileDialogs* file_dialogs) {
    widgets::Ui& ui = context.ui;
    // The exchange empties `picked` as it is read, so one choice is applied in one frame only.
    // This has to come before the three values below, which are computed from the folder.
    if (*dialog.picked) {
        dialog.folder = std::exchange(*dialog.picked, std::nullopt);
        dialog.replace_existing = false;  // a new folder holds other files
        // Import ticks follow the files in the folder, so a new folder needs them set again; the
        // other modes keep the user's ticks.
        if (dialog.mode == TransferMode::Import) {
            retick_from_folder(dialog);
        }
    }
    const std::vector<std::string> existing = existing_export_files(dialog);
    const std::size_t count = ticked_count(dialog);
    // An empty optional means the transfer may start. Otherwise the text disables the primary
    // button and appears both as its hover text and as the frame's message.
    const auto reason = transfer_disabled_reason(dialog, existing);

    ModalFrame look;
    look.size = ModalSize::Medium;
    // The code is 1 in all three modes, so a caller can tell them apart only by `dialog.mode`. The
    // label stays empty until the switch fills it in.
    ModalButton primary = modal_button(1, "", ButtonStyle::Primary, !reason.has_value());
    switch (dialog.mode) {
    case TransferMode::Export:
        look.title = "Export par lot";
        look.icon = 0xEAF0;
        primary.label = fmt::format("Exporter ({})", count);
        break;
    case TransferMode::Import:
        look.title = "Import par lot (CSV)";
        look.icon = 0xE20C;
        primary.label = fmt::format("Importer ({})", count);
        break;
    case TransferMode::Empty:
        look.title = "Vidage par lot";
        look.icon = 0xE21E;
        primary.label = fmt::format("Vider… ({})", count);
        primary.style = ButtonStyle::Danger;
        break;
    }
    primary.hover = reason;
    look.buttons.push_back(primary);
    if (reason) {
        look.message = ModalMessage{*reason, MessageTone::Weak};
    }

    return FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, dialog.connection, widgets::LabelStyle{.font = widgets::TextStyle::Small, .weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        if (needs_folder(dialog.mode)) {
            form_label(ui, "Dossier :");
            ImGui::SameLine();
            // The button call stands first in the condition so that it is drawn whatever the other
            // two say. With no file dialogs, or one still waiting, a click does nothing.
            if (widgets::button(fmt::format("{} Choisir…", widgets::icons::utf8(0xE256))) && file_dialogs != nullptr &&
                !file_dialogs->waiting()) {
                widgets::FileRequest request;
                request.kind = widgets::FileDialogKind::Folder;
                request.folder = dialog.folder.value_or(std::filesystem::path());  // opens where the last one is
                // The answer may come in a later frame, so the callback holds its own copy of the
                // `picked` pointer and no reference to `dialog`. An empty result leaves `picked`
                // as it was, and the current folder stays.
                file_dialogs->request(std::move(request),
                                      [picked = dialog.picked](widgets::FileResult result) {
                                          if (!result.empty()) {
                                              *picked = result.front();
                                          }
                                      });
            }
            ImGui::SameLine();
            // The path may be cut to the width left on the row, so the hover text carries it
            // whole.
            const std::string shown = dialog.folder ? dialog.folder->string() : std::string("—");
            ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
            widgets::elided(ui, shown, ImGui::GetContentRegionAvail().x);
            ImGui::PopFont();
            widgets::hover_text(shown);
        }
        const widgets::LabelStyle weak{.weak = true};
        if (dialog.mode == TransferMode::Export) {
            widgets::label(ui, "Un fichier <schéma>.<table>.<ext> par table.", weak);
            form_label(ui, "Format :");
            for (const auto format : {ExportFormat::Csv, ExportFormat::SqlInsert}) {
                ImGui::SameLine();
                const std::string text(engine::services::export_format_label(format));
                if (ImGui::RadioButton(text.c_str(), dialog.format == format)) {
                    dialog.format = format;
                }
            }
            // The checkbox exists only while there are files to replace, as the list from the top
            // of this frame tells.
            if (!existing.empty()) {
                std::string names;
                for (const auto& name : existing) {
                    // The separator goes before each name but the first: "a.x.csv" and "a.y.csv"
                    // give "a.x.csv, a.y.csv".
                    names += names.empty() ? name : ", " + name;
                }
                ImGui::PushTextWrapPos(0.0F);
                widgets::label(ui, fmt::format("Déjà dans le dossier : {}", names),
                               widgets::LabelStyle{.colour = widgets::rgb(242, 166, 76)});
                ImGui::PopTextWrapPos();
                ImGui::Checkbox("Remplacer les fichiers existants", &dialog.replace_existing);
            }
        } else if (dialog.mode == TransferMode::Import) {
            widgets::label(ui, "Un fichier <schéma>.<table>.csv (ou <table>.csv) par table, cochée s'il existe.", weak);
        }
        if (ImGui::SmallButton("Tout")) {
            for (auto& c : dialog.tables) {
                c.ticked = true;
            }
        }
        ImGui::SameLine();
        if (ImGui::SmallButton("Rien")) {
            for (auto& c : dialog.tables) {
                c.ticked = false;
            }
        }
        const float row = ImGui::GetFrameHeightWithSpacing();
        // One row per table up to 320 pixels, after which the list scrolls: with 24-pixel rows, 5
        // tables give 128 and 13 reach 320. The added 8 keeps the height above zero for an empty
        // list, since ImGui takes zero as "use the height that is left".
        const float height = std::min(320.0F, row * static_cast<float>(dialog.tables.size()) + 8.0F);
        ImGui::BeginChild("sql_transfer_tables", ImVec2(0.0F, height), false);
        for (std::size_t i = 0; i < dialog.tables.size(); ++i) {
            auto& c = dialog.tables[i];
            // ImGui shows the text before "##" and hashes the whole string for the id. The index
            // keeps the ids apart even if two rows have the same schema and table.
            const std::string text = fmt::format("{}.{}##t{}", c.schema, c.table, i);
            ImGui::Checkbox(text.c_str(), &c.ticked);
        }
        // Must run whatever BeginChild returned; ImGui requires the pair to match.
        ImGui::EndChild();
    }));
}

// Keeps no state and changes nothing in `dialog`: it lists the tables and leaves the emptying to
// whoever receives code 1.
FrameResult show_truncate(ModalContext& context, const TruncateDialog& dialog) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = "Vider les tables";
    look.icon = 0xE21E;
    look.size = ModalSize::Small;
    look.buttons.push_back(modal_button(1, "Vider", ButtonStyle::Danger));
    return FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, dialog.connection, widgets::LabelStyle{.font = widgets::TextStyle::Small, .weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        widgets::label(ui, "Toutes les lignes des tables suivantes seront supprimées :",
                       widgets::LabelStyle{.colour = widgets::kErrorText});
        for (const auto& table : dialog.tables) {
            widgets::label(ui, fmt::format("• {}", engine::sql::normalize_qualified_name(table)));
        }
        // Shown only when `manual_transaction` is set, because the open transaction does not cover
        // this operation: the text says that the emptying is committed at once and that a Rollback
        // will not undo it.
        if (dialog.manual_transaction) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            ImGui::PushTextWrapPos(0.0F);
            widgets::label(ui,
                           "Transaction manuelle ouverte : le vidage passe par la connexion partagée et est "
                           "validé aussitôt, un Rollback ne le défera pas.",
                           widgets::LabelStyle{.weak = true});
            ImGui::PopTextWrapPos();
        }
    }));
}

}  // namespace ql::gui::dialogs
