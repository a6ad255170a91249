#include "gui/dialogs/mongo_index/mongo_index.hpp"
#include "gui/dialogs/mongo_index/mongo_index_view.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/scan_chars.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/text_field.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <charconv>

namespace ql::gui::dialogs {

namespace {

namespace mongo = engine::nosql::mongo;
namespace nw = worker::nosql_write;

std::string_view trimmed(std::string_view text) { return engine::sql::scan::trim_white_space(text); }

constexpr std::string_view KEYS_REQUIRED = "Clés obligatoires, par exemple { email: 1 }";

}  // namespace

MongoIndexDialog new_index_dialog(std::string connection, std::string db, std::string collection) {
    MongoIndexDialog dialog;
    dialog.connection = std::move(connection);
    dialog.db = std::move(db);
    dialog.collection = std::move(collection);
    return dialog;
}

std::expected<worker::NosqlWriteRequest, std::string> index_create_request(const MongoIndexDialog& d) {
    if (trimmed(d.keys).empty()) {
        return std::unexpected(std::string(KEYS_REQUIRED));
    }
    auto keys = mongo::parse_shell_document(d.keys);
    if (!keys) {
        return std::unexpected(fmt::format("Clés : {}", keys.error().message));
    }
    if (keys->empty()) {
        return std::unexpected(std::string(KEYS_REQUIRED));
    }
    std::optional<mongo::BsonDoc> filter;
    if (!trimmed(d.partial_filter).empty()) {
        auto parsed = mongo::parse_shell_document(d.partial_filter);
        if (!parsed) {
            return std::unexpected(fmt::format("Filtre partiel : {}", parsed.error().message));
        }
        filter = std::move(*parsed);
    }
    mongo::BsonDoc options;
    if (const auto name = trimmed(d.name); !name.empty()) {
        bson_append_utf8(options.raw(), "name", -1, name.data(), static_cast<int>(name.size()));
    }
    for (const auto& [flag, key] : {std::pair{d.unique, "unique"}, {d.sparse, "sparse"}, {d.hidden, "hidden"}}) {
        if (flag) {
            bson_append_bool(options.raw(), key, -1, true);
        }
    }
    if (const auto ttl = trimmed(d.ttl); !ttl.empty()) {
        std::int64_t seconds = -1;
        const auto [end, error] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), seconds);
        if (error != std::errc{} || end != ttl.data() + ttl.size() || seconds < 0) {
            return std::unexpected(std::string("TTL : un nombre de secondes (0 ou plus)"));
        }
        mongo::set_ttl_index_option(options, seconds);
    }
    if (filter) {
        bson_append_document(options.raw(), "partialFilterExpression", -1, &filter->get());
    }
    return nw::CreateIndex{d.db, d.collection, std::move(*keys), std::move(options)};
}

std::string index_keys_text(const mongo::BsonDoc& keys) {
    std::string out;
    bson_iter_t it;
    if (!bson_iter_init(&it, &keys.get())) {
        return out;
    }
    while (bson_iter_next(&it)) {
        const bson_value_t* value = bson_iter_value(&it);
        std::string shown;
        switch (value->value_type) {
        case BSON_TYPE_DOUBLE: shown = fmt::format("{}", value->value.v_double); break;
        case BSON_TYPE_INT32: shown = fmt::format("{}", value->value.v_int32); break;
        case BSON_TYPE_INT64: shown = fmt::format("{}", value->value.v_int64); break;
        case BSON_TYPE_UTF8:
            shown = fmt::format("\"{}\"", std::string_view(value->value.v_utf8.str, value->value.v_utf8.len));
            break;
        default: shown = mongo::format_shell_value(*value, mongo::ShellPrintMode::Compact); break;
        }
        out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", bson_iter_key(&it), shown);
    }
    return out;
}

std::string index_options_text(const mongo::IndexInfo& index) {
    std::vector<std::string> tags;
    if (index.unique) {
        tags.emplace_back("unique");
    }
    if (index.sparse) {
        tags.emplace_back("sparse");
    }
    if (index.expire_after_seconds) {
        tags.push_back(fmt::format("TTL {} s", *index.expire_after_seconds));
    }
    if (index.partial_filter_expression) {
        tags.emplace_back("partiel");
    }
    if (index.hidden) {
        tags.emplace_back("caché");
    }
    std::string out;
    for (const auto& t : tags) {
        out += out.empty() ? t : " · " + t;
    }
    return out;
}

IndexDropButton index_drop_button(const MongoIndexDialog& d, const mongo::IndexInfo& index) {
    if (index.name == "_id_") {
        return IndexDropButton{false, "L'index _id_ ne se supprime pas"};
    }
    return IndexDropButton{!d.busy, "Supprimer l'index"};
}

IndexFrame show_mongo_index(ModalContext& context, MongoIndexDialog& d) {
    widgets::Ui& ui = context.ui;
    ModalFrame look;
    look.title = fmt::format("Index de {}.{}", d.db, d.collection);
    look.icon = widgets::icons::kList;
    look.size = ModalSize::Medium;
    look.keep_on_backdrop = !d.keys.empty() || !d.name.empty() || !d.ttl.empty() || !d.partial_filter.empty();
    look.buttons.push_back(modal_button(0, "Créer l'index", ButtonStyle::Primary,
                                        !d.busy && !trimmed(d.keys).empty()));
    if (d.error) {
        look.message = ModalMessage{*d.error, MessageTone::Error};
    }
    std::optional<IndexAction> body_action;
    const auto result = FrameResult::of(modal_frame(context, look, [&] {
        const widgets::LabelStyle weak{.weak = true};
        const widgets::LabelStyle red{.colour = widgets::kErrorText};
        if (std::holds_alternative<index_list::Loading>(d.indexes)) {
            widgets::spinner(ui);
            ImGui::SameLine();
            widgets::label(ui, "Chargement…", weak);
        } else if (const auto* failed = std::get_if<index_list::Failed>(&d.indexes)) {
            widgets::label(ui, failed->message, red);
        } else if (const auto& list = std::get<index_list::Loaded>(d.indexes).indexes; list.empty()) {
            widgets::label(ui, "Aucun index", weak);
        } else if (ImGui::BeginTable("mongo_index_list", 4, ImGuiTableFlags_SizingFixedFit)) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                const auto& index = list[i];
                ImGui::PushID(static_cast<int>(i));
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                widgets::label(ui, index.name, widgets::LabelStyle{.strong = true});
                ImGui::TableNextColumn();
                widgets::label(ui, index_keys_text(index.key), widgets::LabelStyle{.font = widgets::TextStyle::Mono});
                ImGui::TableNextColumn();
                widgets::label(ui, index_options_text(index), weak);
                if (index.partial_filter_expression) {
                    bson_value_t filter{};
                    filter.value_type = BSON_TYPE_DOCUMENT;
                    filter.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&index.partial_filter_expression->get()));
                    filter.value.v_doc.data_len = index.partial_filter_expression->get().len;
                    widgets::hover_text(mongo::format_shell_value(filter, mongo::ShellPrintMode::Compact));
                }
                ImGui::TableNextColumn();
                const IndexDropButton bin = index_drop_button(d, index);
                ImGui::BeginDisabled(!bin.enabled);
                // Red only where it drops: a bin that cannot keeps the faded look of any
                // disabled button.
                if (bin.enabled) {
                    ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
                }
                if (widgets::icon_button(0xE4A6) && bin.enabled) {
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
        if (d.pending_drop) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            form_label(ui, fmt::format("Supprimer l'index « {} » ?", *d.pending_drop), red);
            ImGui::SameLine();
            ImGui::PushStyleColor(ImGuiCol_Text, widgets::kErrorText);
            if (widgets::button("Supprimer")) {
                body_action = IndexAction{IndexActionCode::DropIndexNow, *d.pending_drop};
            }
            ImGui::PopStyleColor();
            ImGui::SameLine();
            if (widgets::button("Garder")) {
                body_action = IndexAction{IndexActionCode::KeepIndex, {}};
            }
        }
        ImGui::Dummy(ImVec2(0.0F, 8.0F));
        ImGui::Separator();
        widgets::label(ui, "Nouvel index", widgets::LabelStyle{.strong = true});
        if (ImGui::BeginTable("mongo_index_form", 2)) {
            ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
            form_row(ui, "Clés");
            ImGui::PushFont(ui.fonts().font(widgets::TextStyle::Mono));
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_keys"), d.keys,
                                      widgets::TextFieldOptions{.hint = "{ email: 1 }", .width = -1.0F});
            ImGui::PopFont();
            form_row(ui, "Nom");
            (void)widgets::text_field(ui, widgets::WidgetId::of("mongo_index_name"), d.name,
                                      widgets::TextFieldOptions{.hint = "auto", .width = -1.0F});
            form_row(ui, "Options");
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
    if (result.cancel()) {
        return IndexFrame{true, std::nullopt};
    }
    if (result.pressed(0)) {
        return IndexFrame{false, IndexAction{IndexActionCode::CreateIndex, {}}};
    }
    return IndexFrame{false, body_action};
}

}  // namespace ql::gui::dialogs
