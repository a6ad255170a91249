/*
 * Draws the index dialog for one frame and reports what the user asked for, without carrying it
 * out. The text fields and check boxes write straight into the dialog state, while creating,
 * dropping and cancelling come back to the caller as an `IndexFrame`. The body shows the list
 * according to its loading state, then the drop confirmation if one is pending, then the creation
 * form. A drop takes two answers in different frames: the bin asks, and the confirmation appears
 * once the caller has set `pending_drop`.
 */
#include "gui/dialogs/mongo_index/mongo_index_view.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui::dialogs {

namespace {

namespace mongo = engine::nosql::mongo;
using index_form::trimmed;

}  // namespace

// The frame's look is settled first, then the body is drawn through a callback, and the answers
// are sorted out at the end.
IndexFrame show_mongo_index(ModalContext& context, MongoIndexDialog& d) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = fmt::format("Index de {}.{}", d.db, d.collection);
    look.icon = widgets::icons::kList;
    look.size = ModalSize::Medium;
    // One character in a text field, even a space, counts as a started form; ticked boxes alone do
    // not.
    look.keep_on_backdrop = !d.keys.empty() || !d.name.empty() || !d.ttl.empty() || !d.partial_filter.empty();
    // The id 0 is what `pressed(0)` looks for below. The button only needs keys that are not
    // blank; the syntax of the keys, the filter and the TTL is checked by `index_create_request`,
    // whose refusal is meant for `d.error`.
    look.buttons.push_back(modal_button(0, "Créer l'index", ButtonStyle::Primary,
                                        !d.busy && !trimmed(d.keys).empty()));
    if (d.error) {
        look.message = ModalMessage{*d.error, MessageTone::Error};
    }
    // Lives outside the callback, which fills it by reference, so that the choice made in the body
    // can be weighed against the frame's own result afterwards.
    std::optional<IndexAction> body_action;
    const auto result = FrameResult::of(modal_frame(context, look, [&] {
        const widgets::LabelStyle weak{.weak = true};
        const widgets::LabelStyle red{.colour = widgets::kErrorText};
        // The three states of the list exclude each other. With Loading and Failed tested first,
        // the `std::get` further down can only meet Loaded, so it does not throw.
        if (std::holds_alternative<index_list::Loading>(d.indexes)) {
            widgets::spinner(ui);
            ImGui::SameLine();
            widgets::label(ui, "Chargement…", weak);
        } else if (const auto* failed = std::get_if<index_list::Failed>(&d.indexes)) {
            widgets::label(ui, failed->message, red);
        } else if (const auto& list = std::get<index_list::Loaded>(d.indexes).indexes; list.empty()) {
            widgets::label(ui, "Aucun index", weak);
        } else if (ImGui::BeginTable("mongo_index_list", 4, ImGuiTableFlags_SizingFixedFit)) {
            // `list` was declared in the condition of the branch before, and stays in scope for
            // the branches that follow it.
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto& index = list[i];
                // The bins all carry the same icon, so ImGui could not tell them apart without the
                // row number in their id.
                ImGui::PushID(static_cast<int>(i));
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                widgets::label(ui, index.name, widgets::LabelStyle{.strong = true});
                ImGui::TableNextColumn();
                widgets::label(ui, index_keys_text(index.key), widgets::LabelStyle{.font = widgets::TextStyle::Mono});
                ImGui::TableNextColumn();
                widgets::label(ui, index_options_text(index), weak);
                // The row only says "partiel"; the filter itself is shown on hover. The printer
                // takes a BSON value, so the document's bytes are wrapped in one without a copy.
                // The cast is there because the field has no const pointer type, and the wrapper
                // must not outlive `index`.
                if (index.partial_filter_expression) {
                    bson_value_t filter{};
                    filter.value_type = BSON_TYPE_DOCUMENT;
                    filter.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&index.partial_filter_expression->get()));
                    filter.value.v_doc.data_len = index.partial_filter_expression->get().len;
                    widgets::hover_text(mongo::format_shell_value(filter, mongo::ShellPrintMode::Compact));
                }
                ImGui::TableNextColumn();
                // Kept in a const local for the whole row: the colour push and its pop test the
                // same `enabled`, and must agree or ImGui's style stack goes out of balance.
                const IndexDropButton bin = index_drop_button(d, index);
                ImGui::BeginDisabled(!bin.enabled);
                // Red only where it drops: a bin that cannot keeps the faded look of any
                // disabled button.
                if (bin.enabled) {
                    ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
                }
                if (widgets::icon_button(0xE4A6) && bin.enabled) {
                    // Only asks for the confirmation. `pending_drop` is left to the caller, so
                    // nothing is dropped by this click.
                    body_action = IndexAction{IndexActionCode::AskDropIndex, index.name};
                }
                if (bin.enabled) {
                    ImGui::PopStyleColor();
                }
                ImGui::EndDisabled();
                widgets::hover_text(bin.hover);  // in the tooltip's own colour, not the bin's red
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        // Sits outside the list's branches, so the question stays visible while the list is
        // loading or has failed.
        if (d.pending_drop) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            form_label(ui, fmt::format("Supprimer l'index « {} » ?", *d.pending_drop), red);
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
            if (widgets::button("Supprimer")) {
                // The name comes from the pending drop, not from a row, so the index dropped is
                // the one named in the question even if the list has changed since.
                body_action = IndexAction{IndexActionCode::DropIndexNow, *d.pending_drop};
            }
            ImGui::PopStyleColor();
            ImGui::SameLine();
            if (widgets::button("Garder")) {
                // No name is needed: there is one pending drop at most.
                body_action = IndexAction{IndexActionCode::KeepIndex, {}};
            }
        }
        ImGui::Dummy(ImVec2(0.0F, 8.0F));
        ImGui::Separator();
        widgets::label(ui, "Nouvel index", widgets::LabelStyle{.strong = true});
        if (ImGui::BeginTable("mongo_index_form", 2)) {
            // The labels take the width they need and the fields share out the rest.
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
            form_row(ui, "Clés");
            // Pushed after the row's label and popped right after the field, so only the typed
            // text is in the fixed-width font.
            ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_keys"), d.keys,
                                      widgets::TextFieldOptions{.hint = "{ email: 1 }", .width = -1.0F});
            ImGui::PopFont();
            form_row(ui, "Nom");
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_name"), d.name,
                                      widgets::TextFieldOptions{.hint = "auto", .width = -1.0F});
            form_row(ui, "Options");
            // Bound directly to the dialog, so a tick is kept from frame to frame without any
            // action being returned.
            ImGui::Checkbox("Unique", &d.unique);
            ImGui::SameLine();
            ImGui::Checkbox("Sparse", &d.sparse);
            ImGui::SameLine();
            ImGui::Checkbox("Caché", &d.hidden);
            form_row(ui, "TTL (s)");
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_ttl"), d.ttl,
                                      widgets::TextFieldOptions{.hint = "aucun", .width = 80.0F});
            form_row(ui, "Filtre partiel");
            ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_filter"), d.partial_filter,
                                      widgets::TextFieldOptions{.hint = "{ actif: true }", .width = -1.0F});
            ImGui::PopFont();
            ImGui::EndTable();
        }
    }));
    // Cancel wins over everything, then the create button, then a button of the body; a body click
    // in the same frame as one of the first two is dropped.
    if (result.cancel()) {
        return IndexFrame{true, std::nullopt};
    }
    if (result.pressed(0)) {
        // Carries no form data: the request is made from the dialog's fields, which this frame has
        // already updated.
        return IndexFrame{false, IndexAction{IndexActionCode::CreateIndex, {}}};
    }
    return IndexFrame{false, body_action};
}

}  // namespace ql::gui::dialogs
