#include "gui/dialogs/transfer/transfer_nosql.hpp"
#include "gui/dialogs/transfer/transfer_nosql_view.hpp"

#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"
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
using engine::nosql::mongo::transfer_format_from_path;

std::string file_label(const std::filesystem::path& path) { return path.filename().string(); }

std::string_view format_label(TransferFormat format) {
    switch (format) {
    case TransferFormat::Json: return "JSON (tableau)";
    case TransferFormat::JsonLines: return "JSON Lines";
    case TransferFormat::Csv: break;
    }
    return "CSV";
}

}  // namespace

NosqlTransferDialog new_nosql_transfer_dialog(std::string connection, TransferMode mode,
                                              const std::vector<engine::ops::TableGroup>& databases,
                                              const std::optional<std::pair<std::string, std::string>>& target) {
    NosqlTransferDialog d;
    d.connection = std::move(connection);
    d.mode = mode;
    nosql_kind::Mongo mongo;
    for (const auto& group : databases) {
        for (const auto& collection : group.tables) {
            mongo.collections.push_back(
                CollectionChoice{group.name, collection, target && target->first == group.name &&
                                                             target->second == collection});
        }
    }
    if (target) {
        mongo.database = target->first;
    } else if (databases.size() == 1) {
        mongo.database = databases.front().name;
    }
    if (mode == TransferMode::Import) {
        mongo.import_target = target;
    }
    d.kind = std::move(mongo);
    return d;
}

NosqlTransferDialog new_redis_transfer_dialog(std::string connection, TransferMode mode, std::uint8_t db) {
    NosqlTransferDialog d;
    d.connection = std::move(connection);
    d.mode = mode;
    d.kind = nosql_kind::Redis{"*", std::nullopt, db};
    return d;
}

std::optional<std::pair<std::string, std::string>> split_base_collection(std::string_view text) {
    const std::string_view t = engine::sql::scan::trim_white_space(text);
    if (t.empty()) {
        return std::nullopt;
    }
    if (t.front() == '"' || t.front() == '`' || t.front() == '[') {
        auto split = engine::sql::split_qualified_name(t);
        if (split.schema && !split.schema->empty() && !split.name.empty()) {
            return std::pair{*split.schema, split.name};
        }
        return std::nullopt;
    }
    const auto dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size()) {
        return std::nullopt;
    }
    return std::pair{std::string(t.substr(0, dot)), std::string(t.substr(dot + 1))};
}

std::vector<std::pair<std::string, std::string>> ticked_collections(const NosqlTransferDialog& d) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind)) {
        for (const auto& c : mongo->collections) {
            if (c.ticked) {
                out.emplace_back(c.database, c.collection);
            }
        }
    }
    return out;
}

bool import_needs_csv_options(const NosqlTransferDialog& d) {
    if (d.mode == TransferMode::Export) {
        return d.format == TransferFormat::Csv;
    }
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        return redis->file && transfer_format_from_path(*redis->file) == TransferFormat::Csv;
    }
    const auto& files = std::get<nosql_kind::Mongo>(d.kind).files;
    return std::any_of(files.begin(), files.end(),
                       [](const ImportFile& f) { return transfer_format_from_path(f.path) == TransferFormat::Csv; });
}

std::optional<std::string> validate_nosql_transfer(const NosqlTransferDialog& d) {
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        if (!redis->file) {
            return "Choisissez un fichier.";
        }
        if (d.mode == TransferMode::Import && !transfer_format_from_path(*redis->file)) {
            return "Format inconnu (json, csv)";
        }
        return std::nullopt;
    }
    const auto& mongo = std::get<nosql_kind::Mongo>(d.kind);
    if (d.mode == TransferMode::Import) {
        bool any = false;
        for (const auto& f : mongo.files) {
            if (!f.ticked) {
                continue;
            }
            any = true;
            if (!transfer_format_from_path(f.path)) {
                return fmt::format("{} : format inconnu (json, jsonl, csv)", file_label(f.path));
            }
            if (!split_base_collection(f.target)) {
                return fmt::format("{} : collection « base.collection » attendue", file_label(f.path));
            }
        }
        if (!any) {
            return "Choisissez au moins un fichier.";
        }
        return std::nullopt;
    }
    if (ticked_collections(d).empty()) {
        return "Cochez au moins une collection.";
    }
    if (!d.folder) {
        return "Choisissez un dossier.";
    }
    return std::nullopt;
}

void add_import_files(NosqlTransferDialog& d, const std::vector<std::filesystem::path>& paths) {
    auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind);
    if (mongo == nullptr) {
        return;
    }
    for (const auto& path : paths) {
        if (std::any_of(mongo->files.begin(), mongo->files.end(), [&](const ImportFile& f) { return f.path == path; })) {
            continue;
        }
        std::string target;
        const std::string stem = path.stem().string();
        if (mongo->import_target) {
            target = fmt::format("{}.{}", mongo->import_target->first, mongo->import_target->second);
        } else if (const auto split = split_base_collection(stem)) {
            target = fmt::format("{}.{}", split->first, split->second);
        } else if (!mongo->database.empty() && !stem.empty()) {
            target = fmt::format("{}.{}", mongo->database, stem);
        }
        const bool ticked = !target.empty();
        mongo->files.push_back(ImportFile{path, std::move(target), ticked});
    }
}

void choose_redis_file(NosqlTransferDialog& d, const std::filesystem::path& path) {
    auto* redis = std::get_if<nosql_kind::Redis>(&d.kind);
    if (redis == nullptr) {
        return;
    }
    if (const auto format = transfer_format_from_path(path)) {
        d.format = *format;
    }
    redis->file = path;
}

std::optional<NosqlTransferRequest> nosql_transfer_request(const NosqlTransferDialog& d) {
    if (validate_nosql_transfer(d)) {
        return std::nullopt;
    }
    if (const auto* redis = std::get_if<nosql_kind::Redis>(&d.kind)) {
        if (d.mode == TransferMode::Export) {
            const std::string_view pattern = engine::sql::scan::trim_white_space(redis->pattern);
            return nosql_transfer::RedisExport{d.connection, *redis->file, redis->db,
                                               pattern.empty() ? std::string("*") : std::string(pattern),
                                               transfer_format_from_path(*redis->file).value_or(d.format)};
        }
        return nosql_transfer::RedisImport{d.connection, *redis->file, redis->db, d.overwrite, d.keep_text,
                                           d.iso_dates};
    }
    const auto& mongo = std::get<nosql_kind::Mongo>(d.kind);
    if (d.mode == TransferMode::Import) {
        nosql_transfer::MongoImport request{d.connection, {}, d.overwrite, d.keep_text, d.iso_dates};
        for (const auto& f : mongo.files) {
            if (f.ticked) {
                if (auto split = split_base_collection(f.target)) {
                    request.files.push_back({f.path, split->first, split->second});
                }
            }
        }
        return request;
    }
    auto collections = ticked_collections(d);
    std::string filter =
        collections.size() == 1 ? std::string(engine::sql::scan::trim_white_space(d.filter)) : std::string();
    return nosql_transfer::MongoExport{d.connection, std::move(collections), std::move(filter), *d.folder, d.format};
}

FrameResult show_nosql_transfer(ModalContext& context, NosqlTransferDialog& d, widgets::FileDialogs* file_dialogs) {
    widgets::Ui& ui = context.ui;
    auto* mongo = std::get_if<nosql_kind::Mongo>(&d.kind);
    auto* redis = std::get_if<nosql_kind::Redis>(&d.kind);
    if (!d.picked->empty()) {
        auto picked = std::exchange(*d.picked, {});
        if (redis != nullptr) {
            choose_redis_file(d, picked.front());
        } else if (d.mode == TransferMode::Import) {
            add_import_files(d, picked);
        } else {
            d.folder = picked.front();
        }
    }
    const bool exporting = d.mode == TransferMode::Export;
    const auto reason = validate_nosql_transfer(d);
    ModalFrame look;
    look.icon = exporting ? 0xEAF0 : 0xE20C;
    look.title = mongo != nullptr ? (exporting ? "Exporter des collections" : "Importer des collections")
                                  : (exporting ? fmt::format("Exporter db{}", redis->db)
                                               : fmt::format("Importer dans db{}", redis->db));
    look.size = ModalSize::Medium;
    look.buttons.push_back(modal_button(1, exporting ? "Exporter" : "Importer", ButtonStyle::Primary,
                                        !reason.has_value(), reason));
    if (reason) {
        look.message = ModalMessage{*reason, MessageTone::Weak};
    }
    // The chooser opens where the path already chosen is (else where the last choice was).
    const auto ask = [&](widgets::FileDialogKind kind, std::vector<widgets::FileFilter> filters,
                         std::string proposed = {}, const std::optional<std::filesystem::path>& current = {}) {
        if (file_dialogs == nullptr || file_dialogs->waiting()) {
            return;
        }
        widgets::FileRequest request;
        request.kind = kind;
        request.filters = std::move(filters);
        request.proposed_name = std::move(proposed);
        request.folder = current.value_or(std::filesystem::path());
        file_dialogs->request(std::move(request), [picked = d.picked](widgets::FileResult result) {
            *picked = std::move(result);
        });
    };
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
                if (redis != nullptr && format == TransferFormat::JsonLines) {
                    continue;
                }
                ImGui::SameLine();
                if (ImGui::RadioButton(std::string(format_label(format)).c_str(), d.format == format)) {
                    d.format = format;
                }
            }
        }
        if (mongo != nullptr && exporting) {
            form_label(ui, "Dossier :");
            ImGui::SameLine();
            if (widgets::button(choose)) {
                ask(widgets::FileDialogKind::Folder, {}, {}, d.folder);
            }
            path_row(d.folder);
            widgets::label(ui,
                           fmt::format("Un fichier <base>.<collection>.{} par collection.",
                                       transfer_extension(d.format)),
                           weak);
            form_label(ui, "Filtre :");
            ImGui::SameLine();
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
            const float height = std::min(280.0F, ImGui::GetFrameHeightWithSpacing() *
                                                          static_cast<float>(mongo->collections.size()) +
                                                      8.0F);
            ImGui::BeginChild("nosql_transfer_collections", ImVec2(0.0F, height), false);
            for (std::size_t i = 0; i < mongo->collections.size(); ++i) {
                auto& c = mongo->collections[i];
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
            if (ImGui::BeginTable("nosql_import_files", 2)) {
                for (std::size_t i = 0; i < mongo->files.size(); ++i) {
                    auto& f = mongo->files[i];
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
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
                ask(exporting ? widgets::FileDialogKind::Save : widgets::FileDialogKind::Open,
                    {widgets::FileFilter{"JSON, CSV", {"json", "csv"}}},
                    exporting ? fmt::format("db{}.{}", redis->db, transfer_extension(d.format)) : std::string(), redis->file);
            }
            path_row(redis->file);
        }
        if (!exporting) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            ImGui::Checkbox(redis != nullptr ? "Écraser les clés existantes" : "Remplacer les documents de même _id",
                            &d.overwrite);
        }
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
