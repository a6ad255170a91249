#include "gui/dialogs/nosql_forms/nosql_forms.hpp"
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/sql/scan_chars.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <charconv>

namespace ql::gui::dialogs {

namespace {

namespace redis = engine::nosql::redis;
namespace nw = worker::nosql_write;
using Kind = redis::RedisType::Kind;

std::string trimmed(std::string_view text) { return std::string(engine::sql::scan::trim_white_space(text)); }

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

std::string subtitle_of(const NameInputDialog& d) {
    return std::visit(
        [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, name_input::NewCollection>) {
                return fmt::format("{} · base {}", d.connection, k.database);
            } else {
                return fmt::format("{} · db{} · {}", d.connection, k.db, redis::display_bytes(k.key));
            }
        },
        d.kind);
}

}  // namespace

ConfirmDialog confirm_modal(std::string connection, std::string title, std::string message, std::string confirm_label,
                            NosqlWriteRequest request) {
    return ConfirmDialog{std::move(connection), std::move(title), std::move(message), std::move(confirm_label),
                         std::move(request)};
}

ConfirmDialog confirm_delete_redis_key(std::string connection, std::uint8_t db, std::string key) {
    std::string message = fmt::format("La clé {} de db{} sera supprimée.", redis::display_bytes(key), db);
    return confirm_modal(std::move(connection), "Supprimer la clé", std::move(message), "Supprimer",
                         nw::KeyOps{db, std::move(key), {redis::edit::Delete{}}});
}

NameInputDialog name_input_modal(std::string connection, NameInputKind kind, std::string text) {
    return NameInputDialog{std::move(connection), std::move(text), std::nullopt, std::move(kind)};
}

NameInputDialog open_rename_key_dialog(std::string connection, std::uint8_t db, std::string key) {
    std::string shown = redis::display_bytes(key);
    return name_input_modal(std::move(connection), name_input::RenameKey{db, std::move(key)}, std::move(shown));
}

NewRedisKeyDialog new_key_dialog_state(std::string connection, std::uint8_t db) {
    NewRedisKeyDialog dialog;
    dialog.connection = std::move(connection);
    dialog.db = db;
    return dialog;
}

std::expected<std::optional<std::int64_t>, std::string> parse_ttl_input(std::string_view text) {
    const std::string t = trimmed(text);
    if (t.empty()) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (error != std::errc{} || end != t.data() + t.size() || seconds <= 0) {
        return std::unexpected(std::string("Expiration : un nombre de secondes positif, ou vide (persistante)"));
    }
    return seconds;
}

std::expected<NosqlWriteRequest, std::string> name_input_request(const NameInputDialog& dialog) {
    return std::visit(
        [&](const auto& k) -> std::expected<NosqlWriteRequest, std::string> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, name_input::NewCollection>) {
                const std::string name = trimmed(dialog.text);
                if (name.empty()) {
                    return std::unexpected(std::string("Le nom est obligatoire"));
                }
                if (name.find('$') != std::string::npos || name.find('\0') != std::string::npos) {
                    return std::unexpected(std::string("Le nom ne peut pas contenir « $ »"));
                }
                if (name.starts_with("system.")) {
                    return std::unexpected(std::string("Les noms « system.* » sont réservés"));
                }
                return nw::CreateCollection{k.database, name};
            } else if constexpr (std::is_same_v<T, name_input::RenameKey>) {
                // A trailing space is part of a key name: the text is taken as typed.
                if (dialog.text.empty()) {
                    return std::unexpected(std::string("Le nom est obligatoire"));
                }
                auto bytes = redis::parse_bytes_input(dialog.text);
                if (!bytes) {
                    return std::unexpected(bytes.error());
                }
                if (*bytes == k.key) {
                    return std::unexpected(std::string("Même nom que la clé"));
                }
                return nw::KeyOps{k.db, k.key, {redis::edit::Rename{std::move(*bytes)}}};
            } else {
                auto ttl = parse_ttl_input(dialog.text);
                if (!ttl) {
                    return std::unexpected(ttl.error());
                }
                return nw::KeyOps{k.db, k.key, {redis::edit::Expire{*ttl}}};
            }
        },
        dialog.kind);
}

std::expected<NosqlWriteRequest, std::string> new_key_request(const NewRedisKeyDialog& dialog) {
    if (dialog.name.empty()) {
        return std::unexpected(std::string("Le nom est obligatoire"));
    }
    auto key = redis::parse_bytes_input(dialog.name);
    if (!key) {
        return std::unexpected(key.error());
    }
    redis::RedisValue value;
    if (dialog.key_type.kind == Kind::String) {
        auto bytes = redis::parse_bytes_input(dialog.value);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        value = redis::StringValue{std::move(*bytes)};
    } else {
        redis::JsonValue json;
        try {
            json = redis::JsonValue::parse(dialog.value);
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("Valeur : JSON invalide ({})", e.what()));
        }
        auto converted = redis::redis_value_from_json(dialog.key_type, json);
        if (!converted) {
            return std::unexpected(converted.error());
        }
        value = std::move(*converted);
    }
    auto ttl = parse_ttl_input(dialog.ttl);
    if (!ttl) {
        return std::unexpected(ttl.error());
    }
    return nw::CreateKey{dialog.db, std::move(*key), std::move(value), *ttl};
}

std::string new_key_value_hint(const redis::RedisType& type) {
    redis::RedisValue sample;
    switch (type.kind) {
    case Kind::String: return "texte (\\xHH pour un octet)";
    case Kind::List: sample = redis::ListValue{{"a", "b"}}; break;
    case Kind::Set: sample = redis::SetValue{{"a", "b"}}; break;
    case Kind::ZSet: sample = redis::ZSetValue{{{"a", 1.0}, {"b", 2.0}}}; break;
    case Kind::Hash: sample = redis::HashValue{{{"champ", "valeur"}}}; break;
    case Kind::Stream: sample = redis::StreamValue{{{"*", {{"champ", "valeur"}}}}}; break;
    case Kind::Other: return "JSON";
    }
    try {
        return redis::redis_value_to_json(sample).dump();
    } catch (const std::exception&) {
        return "JSON";
    }
}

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

FrameResult show_name_input(ModalContext& context, NameInputDialog& dialog) {
    widgets::Ui& ui = context.ui;
    struct Texts {
        const char* title;
        const char* label;
        const char* hint;
        const char* button;
    };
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
    look.keep_on_backdrop = !dialog.text.empty();
    look.buttons.push_back(modal_button(1, texts.button, ButtonStyle::Primary));
    if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    bool submitted = false;
    auto result = FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, subtitle_of(dialog), widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        form_label(ui, texts.label);
        ImGui::SameLine();
        const auto id = widgets::WidgetId::of("modal_name_input");
        if (dialog.text.empty() && !ui.focus().has(id)) {
            ui.focus().request(id);
        }
        submitted = widgets::text_field(ui, id, dialog.text, widgets::TextFieldOptions{.hint = texts.hint, .width = -1.0F})
                        .submitted;
    }));
    // Enter in the field submits as the button does.
    if (result.none() && submitted) {
        result = FrameResult{FrameResult::Kind::Button, 1};
    }
    return result;
}

FrameResult show_new_key(ModalContext& context, NewRedisKeyDialog& dialog) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = "Nouvelle clé";
    look.icon = widgets::icons::kKey;
    look.size = ModalSize::Medium;
    look.keep_on_backdrop = !dialog.name.empty() || !dialog.value.empty() || !dialog.ttl.empty();
    look.buttons.push_back(modal_button(1, "Créer", ButtonStyle::Primary));
    if (dialog.error) {
        look.message = ModalMessage{*dialog.error, MessageTone::Error};
    }
    return FrameResult::of(modal_frame(context, look, [&] {
        widgets::label(ui, fmt::format("{} · db{}", dialog.connection, dialog.db), widgets::LabelStyle{.weak = true});
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0F, 3.0F));
        if (ImGui::BeginTable("new_key_form", 2)) {
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
            form_row(ui, "Nom");
            (void)widgets::text_field(ui, widgets::WidgetId::of("new_key_name"), dialog.name,
                                      widgets::TextFieldOptions{.hint = "user:42", .width = -1.0F});
            form_row(ui, "Type");
            const auto shown = fmt::format("{} {}", widgets::icons::utf8(type_icon(dialog.key_type.kind)),
                                           redis::redis_type_name(dialog.key_type));
            if (ImGui::BeginCombo("##new_key_type", shown.c_str())) {
                for (const Kind kind : {Kind::String, Kind::List, Kind::Set, Kind::ZSet, Kind::Hash, Kind::Stream}) {
                    const redis::RedisType type{kind, {}};
                    const auto line = fmt::format("{} {}", widgets::icons::utf8(type_icon(kind)),
                                                  redis::redis_type_name(type));
                    if (ImGui::Selectable(line.c_str(), dialog.key_type.kind == kind)) {
                        dialog.key_type = type;
                    }
                }
                ImGui::EndCombo();
            }
            form_row(ui, "Valeur");
            const std::string hint = new_key_value_hint(dialog.key_type);
            widgets::TextFieldOptions value;
            value.multiline = true;
            value.style = widgets::TextStyle::Mono;
            value.hint = hint;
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
