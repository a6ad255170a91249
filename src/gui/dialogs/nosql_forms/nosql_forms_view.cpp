/*
 * Draws three modal dialogs: a confirmation, a single-field name or expiry prompt, and a form for
 * a new Redis key. Each function fills a ModalFrame with title, size, buttons and any error, then
 * passes a body lambda to modal_frame, which turns the frame into a FrameResult. The widgets edit
 * the dialog struct in place, so what was typed lives in that struct between frames. Nothing is
 * written to a server here: the caller acts on button code 1 and puts a failure in dialog.error,
 * which the next frame shows as the message.
 */
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui::dialogs {

namespace {

namespace redis = engine::nosql::redis;
using Kind = redis::RedisType::Kind;

// Maps a key kind to an icon code point. Other has no icon of its own and leaves the switch to
// share the String one. A new Kind needs a case here, or it gets that same fallback.
char32_t type_icon(Kind kind) {
    switch (kind) {
    case Kind::String: return 0xE48A;
    case Kind::List: return 0xE2F6;
    case Kind::Set: return 0xE192;
    case Kind::ZSet: return 0xED62;
    case Kind::Hash: return 0xE2A2;
    case Kind::Stream: return 0xE6DE;
    case Kind::Other: break;
    }
    return 0xE48A;
}

// Builds the weak line above the field from whichever alternative dialog.kind holds. For
// connection "local", a new collection in database "shop" gives "local · base shop", while a key
// in db 2 gives "local · db2 · " and then the key.
std::string subtitle_of(const NameInputDialog& d) {
    return std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            // Only NewCollection has a database. Any other alternative lands in the else branch
            // and must have db and key members, or this does not compile.
            if constexpr (std::is_same_v<T, name_input::NewCollection>) {
                return fmt::format("{} · base {}", d.connection, k.database);
            } else {
                // The key passes through display_bytes before it becomes part of the label, rather
                // than being formatted as it stands.
                return fmt::format("{} · db{} · {}", d.connection, k.db, redis::display_bytes(k.key));
            }
        },
        d.kind);
}

}  // namespace

// The dialog is const: there is nothing to edit, and the answer is carried by the returned result
// alone. Code 1 stands for the confirm button, the same code the two forms below use.
FrameResult show_confirm(ModalContext& context, const ConfirmDialog& dialog) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = dialog.title;
    look.icon = 0xE4E0;
    look.size = ModalSize::Small;
    look.buttons.push_back(modal_button(1, dialog.confirm_label, ButtonStyle::Danger));
    return FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, dialog.connection, widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        wrapped_text(dialog.message, widgets::kErrorText);
    }));
}

// Serves every alternative of dialog.kind with one layout: the variant picks the wording, and the
// one field edits dialog.text whatever it means. The text is not checked here, so the caller has
// to parse and validate it.
FrameResult show_name_input(ModalContext& context, NameInputDialog& dialog) {
    widgets::Ui& ui = context.ui;
    struct Texts {
        const char* title;
        const char* label;
        const char* hint;
        const char* button;
    };
    // The members point at string literals, so they stay valid after the visit returns. The last
    // branch takes whatever is neither NewCollection nor RenameKey, so a new alternative would get
    // the expiry wording until it has a branch.
    const Texts texts = std::visit(
        [](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, name_input::NewCollection>) {
                return Texts{"Nouvelle collection", "Nom", "commandes", "Créer"};
            } else if constexpr (std::is_same_v<T, name_input::RenameKey>) {
                return Texts{"Renommer la clé", "Nouveau nom", "", "Renommer"};
            } else {
                return Texts{"Expiration de la clé", "Secondes", "vide = persistante", "Appliquer"};
            }
        },
        dialog.kind);
    ModalFrame look;
    look.title = texts.title;
    look.size = ModalSize::Small;
    // A click outside the dialog may close it only while there is no typed text to lose.
    look.keep_on_backdrop = !dialog.text.empty();
    look.buttons.push_back(modal_button(1, texts.button, ButtonStyle::Primary));
    if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    // Set inside the body lambda and read after modal_frame returns, because the frame's own
    // result has to be known first.
    bool submitted = false;
    auto result = FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, subtitle_of(dialog), widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        form_label(ui, texts.label);
        ImGui::SameLine();
        const auto id = widgets::WidgetId::of("modal_name_input");
        // Asks for the focus on each frame where the field is empty and lacks it, so typing can
        // start at once. As soon as there is text the focus is left alone and can move to the
        // buttons.
        if (dialog.text.empty() && !ui.focus().has(id)) {
            ui.focus().request(id);
        }
        submitted = widgets::text_field(ui, id, dialog.text, widgets::TextFieldOptions{.hint = texts.hint, .width = -1.0F})
                        .submitted;
    }));
    // Enter in the field submits as the button does.
    if (result.none() && submitted) {
        // Reached only when the frame itself gave no result, so a button or a cancel in the same
        // frame wins over Enter. The code must stay equal to that of the primary button above.
        result = FrameResult{FrameResult::Kind::Button, 1};
    }
    return result;
}

// Edits name, type, value and TTL in place, all of the typed ones as plain text. The results of
// the text fields are discarded, so unlike show_name_input, the outcome comes from modal_frame
// alone.
FrameResult show_new_key(ModalContext& context, NewRedisKeyDialog& dialog) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = "Nouvelle clé";
    look.icon = widgets::icons::kKey;
    look.size = ModalSize::Medium;
    // Only the three typed fields count as work to keep. A changed type alone does not hold the
    // dialog open.
    look.keep_on_backdrop = !dialog.name.empty() || !dialog.value.empty() || !dialog.ttl.empty();
    look.buttons.push_back(modal_button(1, "Créer", ButtonStyle::Primary));
    if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    return FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, fmt::format("{} · db{}", dialog.connection, dialog.db), widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        // Pushed before the table opens and popped after the if block, so the style stack stays
        // balanced even when BeginTable returns false.
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0F, 3.0F));
        if (ImGui::BeginTable("new_key_form", 2)) {
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
            form_row(ui, "Nom");
            (void)widgets::text_field(ui, widgets::WidgetId::of("new_key_name"), dialog.name,
                                      widgets::TextFieldOptions{.hint = "user:42", .width = -1.0F});
            form_row(ui, "Type");
            // The text of the closed combo. It is built from the dialog's current type, so a
            // choice made below shows here on the next frame.
            const auto shown = fmt::format("{} {}", widgets::icons::utf8(type_icon(dialog.key_type.kind)),
                                           redis::redis_type_name(dialog.key_type));
            if (ImGui::BeginCombo("##new_key_type", shown.c_str())) {
                // Kind::Other is left out: it can be displayed but not chosen for a new key.
                for (const Kind kind : {Kind::String, Kind::List, Kind::Set, Kind::ZSet, Kind::Hash, Kind::Stream}) {
                    const redis::RedisType type{kind, {}};
                    const auto line = fmt::format("{} {}", widgets::icons::utf8(type_icon(kind)),
                                                  redis::redis_type_name(type));
                    if (ImGui::Selectable(line.c_str(), dialog.key_type.kind == kind)) {
                        // Replaces the whole type, not just its kind, so the second member is
                        // reset too.
                        dialog.key_type = type;
                    }
                }
                ImGui::EndCombo();
            }
            form_row(ui, "Valeur");
            // Worked out each frame, so the hint follows the chosen type. The local string
            // outlives the text_field call that uses it through the options.
            const std::string hint = new_key_value_hint(dialog.key_type);
            widgets::TextFieldOptions value;
            value.multiline = true;
            value.style = widgets::TextStyle::Mono;
            value.hint = hint;
            // Room for about six lines of the mono font: at a font size of 13 the field is 78
            // high.
            value.height = ui.fonts().font(widgets::TextStyle::Mono)->FontSize * 6.0F;
            (void)widgets::text_field(ui, widgets::WidgetId::of("new_key_value"), dialog.value, value);
            form_row(ui, "TTL (s)");
            (void)widgets::text_field(ui, widgets::WidgetId::of("new_key_ttl"), dialog.ttl,
                                      widgets::TextFieldOptions{.hint = "persistante", .width = 80.0F});
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
    }));
}

}  // namespace ql::gui::dialogs
