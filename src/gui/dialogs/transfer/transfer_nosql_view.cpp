/*
 * Draws the transfer dialog from its state on each frame and writes the user's edits straight back
 * into that state. A frame first takes in the paths a file chooser left in the shared list, then
 * validates, then prepares the title and the button, and last draws the body. An edit made in the
 * body therefore reaches the button and its message on the next frame. Nothing is transferred
 * here: the pressed button goes back to the caller as the frame's result.
 */
#include "gui/dialogs/transfer/transfer_nosql_view.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

using engine::nosql::mongo::transfer_extension;

std::string_view format_label(TransferFormat format) {
    // There is no default case, so a compiler can warn when a format is added without a label. Csv
    // leaves by break to share the final return.
    switch (format) {
    case TransferFormat::Json: return "JSON (tableau)";
    case TransferFormat::JsonLines: return "JSON Lines";
    case TransferFormat::Csv: break;
    }
    return "CSV";
}

}  // namespace

FrameResult show_nosql_transfer(ModalContext& context, NosqlTransferDialog& d, widgets::FileDialogs* file_dialogs) {
    widgets::Ui& ui = context.ui;
    // The variant holds one kind at a time, so one pointer is set and the other null. The tests on
    // them below choose which controls are drawn.
    auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind);
    auto* redis = std::get_if<nosql_kind::Redis>(&d.kind);
    if (!d.picked->empty()) {
        // The exchange empties the shared list as it is read, so a choice is applied once. Left in
        // place, it would be applied again on every frame and undo later edits.
        auto picked = std::exchange(*d.picked, {});
        if (redis != nullptr) {
            // Redis works on a single file in both modes, so only the first path counts. The list
            // was just tested as not empty, which front() requires.
            choose_redis_file(d, picked.front());
        } else if (d.mode == TransferMode::Import) {
            add_import_files(d, picked);
        } else {
            d.folder = picked.front();
        }
    }
    const bool exporting = d.mode == TransferMode::Export;
    // Validation comes after the picked paths are taken in, so a fresh choice can enable the
    // button in the same frame.
    const auto reason = validate_nosql_transfer(d);
    ModalFrame look;
    look.icon = exporting ? 0xEAF0 : 0xE20C;
    look.title = mongo != nullptr ? (exporting ? "Exporter des collections" : "Importer des collections")
                                  : (exporting ? fmt::format("Exporter db{}", redis->db)
                                               : fmt::format("Importer dans db{}", redis->db));
    look.size = ModalSize::Medium;
    // The enabled flag and the reason come from the same optional, so a disabled button has its
    // explanation.
    look.buttons.push_back(modal_button(1, exporting ? "Exporter" : "Importer", ButtonStyle::Primary,
                                        !reason.has_value(), reason));
    if (reason) {
        look.message = ModalMessage{*reason, MessageTone::Weak};
    }
    // The chooser opens where the path already chosen is (else where the last choice was).
    const auto ask = [&](widgets::FileDialogKind kind, std::vector<widgets::FileFilter> filters,
                         std::string proposed = {}, const std::optional<std::filesystem::path>& current = {}) {
        // Without a chooser, or while one is still waiting for an answer, the press is dropped, so
        // this dialog adds no second request.
        if (file_dialogs == nullptr || file_dialogs->waiting()) {
            return;
        }
        widgets::FileRequest request;
        request.kind = kind;
        request.filters = std::move(filters);
        request.proposed_name = std::move(proposed);
        request.folder = current.value_or(std::filesystem::path());
        // The answer comes in a later frame, when the dialog may be gone. The callback therefore
        // holds its own share of the list and no reference to d.
        file_dialogs->request(std::move(request), [picked = d.picked](widgets::FileResult result) {
            *picked = std::move(result);
        });
    };
    // Call this right after the button of the row: SameLine places the path beside the last item
    // drawn. The path may be shortened to the width left, so the hover text carries it whole.
    const auto path_row = [&](const std::optional<std::filesystem::path>& path) {
        const std::string shown = path ? path->string() : std::string("—");
        ImGui::SameLine();
        ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
        widgets::elided(ui, shown, ImGui::GetContentRegionAvail().x);
        ImGui::PopFont();
        widgets::hover_text(shown);
    };
    const std::string choose = fmt::format("{} Choisir…", widgets::icons::utf8(0xE256));
    return FrameResult::of(modal_frame(context, look, [&] {
        const widgets::LabelStyle weak{.weak = true};
        widgets::label(ui, d.connection, widgets::LabelStyle{.font = widgets::TextStyle::Small, .weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        if (exporting) {
            form_label(ui, "Format :");
            for (const auto format : {TransferFormat::Json, TransferFormat::JsonLines, TransferFormat::Csv}) {
                // JSON Lines is not offered for Redis, in line with its file filter, which lists
                // json and csv.
                if (redis != nullptr && format == TransferFormat::JsonLines) {
                    continue;
                }
                ImGui::SameLine();
                // ImGui needs a terminated string and a string_view does not promise one, hence
                // the copy, which lives until the call returns.
                if (ImGui::RadioButton(std::string(format_label(format)).c_str(), d.format == format)) {
                    d.format = format;
                }
            }
        }
        if (mongo != nullptr && exporting) {
            form_label(ui, "Dossier :");
            ImGui::SameLine();
            if (widgets::button(choose)) {
                // Nothing is stored here: the folder arrives through the shared list and is read
                // at the top of a later frame.
                ask(widgets::FileDialogKind::Folder, {}, {}, d.folder);
            }
            path_row(d.folder);
            widgets::label(ui,
                           fmt::format("Un fichier <base>.<collection>.{} par collection.",
                                       transfer_extension(d.format)),
                           weak);
            form_label(ui, "Filtre :");
            ImGui::SameLine();
            // The filter can be edited with exactly one collection ticked; with none or several it
            // is greyed but keeps its text. The count is taken once, so BeginDisabled and
            // EndDisabled stay paired.
            const bool one = ticked_collections(d).size() == 1;
            if (!one) {
                ImGui::BeginDisabled();
            }
            ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
            (void)widgets::text_field(ui, widgets::WidgetId::of("nosql_transfer_filter"), d.filter,
                                      widgets::TextFieldOptions{.hint = "{ actif: true }", .width = -1.0F});
            ImGui::PopFont();
            if (!one) {
                ImGui::EndDisabled();
                widgets::hover_text("Une seule collection cochée");
            }
            if (ImGui::SmallButton("Tout")) {
                for (auto& c : mongo->collections) {
                    c.ticked = true;
                }
            }
            ImGui::SameLine();
            if (ImGui::SmallButton("Rien")) {
                for (auto& c : mongo->collections) {
                    c.ticked = false;
                }
            }
            // The list grows with its rows up to 280 pixels and then scrolls. With rows of 25
            // pixels, 3 collections take 83, while 20 would need 508 and get 280. The extra 8 also
            // keeps an empty list above zero, which ImGui would read as all the height left.
            const float height = std::min(280.0F, ImGui::GetFrameHeightWithSpacing() *
                                                          static_cast<float>(mongo->collections.size()) +
                                                      8.0F);
            ImGui::BeginChild("nosql_transfer_collections", ImVec2(0.0F, height), false);
            for (std::size_t i = 0; i < mongo->collections.size(); ++i) {
                auto& c = mongo->collections[i];
                // The index after ## keeps the ids apart when labels are equal: base "a" with
                // "b.c" and base "a.b" with "c" both show as a.b.c.
                ImGui::Checkbox(fmt::format("{}.{}##c{}", c.database, c.collection, i).c_str(), &c.ticked);
            }
            ImGui::EndChild();
        }
        if (mongo != nullptr && !exporting) {
            if (widgets::button(fmt::format("{} Choisir des fichiers…", widgets::icons::utf8(0xE256)))) {
                ask(widgets::FileDialogKind::OpenMany,
                    {widgets::FileFilter{"JSON, JSON Lines, CSV", {"json", "jsonl", "ndjson", "csv"}}});
            }
            ImGui::SameLine();
            widgets::label(ui,
                           mongo->import_target
                               ? fmt::format("vers {}.{}", mongo->import_target->first, mongo->import_target->second)
                               : std::string("Collection déduite du nom <base>.<collection>.<ext>"),
                           weak);
            // EndTable may be called only when BeginTable returned true, unlike EndChild above,
            // which must follow BeginChild in either case.
            if (ImGui::BeginTable("nosql_import_files", 2)) {
                for (std::size_t i = 0; i < mongo->files.size(); ++i) {
                    auto& f = mongo->files[i];
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    // The label is the file name alone, so files from two folders can look the
                    // same. The index separates their ids and the hover text shows the full path.
                    ImGui::Checkbox(fmt::format("{}##f{}", file_label(f.path), i).c_str(), &f.ticked);
                    widgets::hover_text(f.path.string());
                    ImGui::TableNextColumn();
                    (void)widgets::text_field(ui, widgets::WidgetId::of("nosql_import_target").with(std::to_string(i)),
                                              f.target,
                                              widgets::TextFieldOptions{.hint = "base.collection", .width = 240.0F});
                }
                ImGui::EndTable();
            }
        }
        if (redis != nullptr) {
            if (exporting) {
                form_label(ui, "Motif :");
                ImGui::SameLine();
                (void)widgets::text_field(ui, widgets::WidgetId::of("nosql_transfer_pattern"), redis->pattern,
                                          widgets::TextFieldOptions{.hint = "*", .width = -1.0F});
            }
            form_label(ui, "Fichier :");
            ImGui::SameLine();
            if (widgets::button(choose)) {
                // An export proposes a name built from the database and the format, such as
                // db3.csv for database 3 in CSV. An import opens an existing file and proposes
                // none.
                ask(exporting ? widgets::FileDialogKind::Save : widgets::FileDialogKind::Open,
                    {widgets::FileFilter{"JSON, CSV", {"json", "csv"}}},
                    exporting ? fmt::format("db{}.{}", redis->db, transfer_extension(d.format)) : std::string(), redis->file);
            }
            path_row(redis->file);
        }
        if (!exporting) {
            // Both kinds share the one overwrite flag; only its wording differs, keys for Redis
            // and documents with the same _id for MongoDB.
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            ImGui::Checkbox(redis != nullptr ? "Écraser les clés existantes" : "Remplacer les documents de même _id",
                            &d.overwrite);
        }
        // The mode is not tested here, unlike for the checkboxes below, because the note describes
        // both directions.
        if (import_needs_csv_options(d) && mongo != nullptr) {
            ImGui::PushTextWrapPos(0.0F);
            widgets::label(ui,
                           "CSV : null et champ absent s'exportent tous deux vides ; une chaîne vide s'écrit \"\" ; "
                           "à l'import, vide = champ absent, null = valeur nulle.",
                           widgets::LabelStyle{.font = widgets::TextStyle::Small, .weak = true});
            ImGui::PopTextWrapPos();
        }
        if (import_needs_csv_options(d) && !exporting) {
            ImGui::Checkbox("Tout garder en texte", &d.keep_text);
            // Keeping everything as text leaves no dates to recognise, so the second checkbox is
            // greyed; its value is kept. That checkbox changes only iso_dates, so both tests of
            // keep_text agree and the disabled block is closed.
            if (d.keep_text) {
                ImGui::BeginDisabled();
            }
            ImGui::Checkbox("Reconnaître les dates ISO", &d.iso_dates);
            if (d.keep_text) {
                ImGui::EndDisabled();
            }
        }
    }));
}

}  // namespace ql::gui::dialogs
