#include "gui/dialogs/connection_form/connection_form_view.hpp"

#include "gui/widgets/text_field.hpp"
#include "engine/config/folders.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/db/url.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/dialogs/sign_in/sign_in.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui_internal.h>

#include <array>

namespace ql::gui::dialogs {

namespace {

using engine::config::AzureAuthMethod;
using engine::config::DbFlavor;

// Fields a chosen file goes to.
constexpr int FILE_DATABASE = 1;
constexpr int FILE_CA = 2;

constexpr std::array<DbType, 7> kEngines = {DbType::Postgres, DbType::MySQL,   DbType::SQLite, DbType::SQLServer,
                                            DbType::Azure,    DbType::MongoDB, DbType::Redis};
constexpr std::array<DbFlavor, 7> kFlavors = {DbFlavor::MariaDb,  DbFlavor::PlanetScale, DbFlavor::CockroachDb,
                                              DbFlavor::TimescaleDb, DbFlavor::Supabase, DbFlavor::Neon,
                                              DbFlavor::Redshift};
constexpr std::array<std::string_view, 5> kSslLabels = {"Désactivé", "Préféré", "Obligatoire",
                                                        "Vérifier l'autorité (CA)", "Vérification complète"};
constexpr std::array<std::string_view, 3> kNosqlTls = {"Désactivé", "Activé", "Activé sans vérifier le certificat"};
constexpr std::array<std::pair<AzureAuthMethod, std::string_view>, 4> kAzureMethods = {{
    {AzureAuthMethod::Credentials, "SQL Auth"},
    {AzureAuthMethod::Interactive, "Azure CLI"},
    {AzureAuthMethod::InteractiveBrowser, "Azure AD interactif (navigateur)"},
    {AzureAuthMethod::ManagedIdentity, "Managed Identity"},
}};
constexpr std::array<dialogs::Rgb, 7> kSwatches = {{
    {0xE5, 0x5C, 0x6C}, {0xF2, 0xA6, 0x4C}, {0xF2, 0xC9, 0x4C}, {0x4C, 0xC3, 0x8A},
    {0x4C, 0x9E, 0xE5}, {0xB3, 0x6B, 0xFF}, {0x9A, 0x9A, 0x9A},
}};
// Where "voir le README" leads; a setting, not part of the form.
constexpr std::string_view kReadmeAzureUrl = "https://quietlighthouse.invalid/README#azure-ad-interactif";

widgets::WidgetId field_id(std::string_view name) { return widgets::WidgetId::of("conn_form", name); }

struct Body {
    ModalContext& context;
    ConnectionForm& form;

    widgets::Ui& ui() const { return context.ui; }

    void weak(std::string_view text) const { widgets::label(ui(), text, widgets::LabelStyle{.weak = true}); }

    void row(std::string_view label, const std::function<void()>& cell) const {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        form_label(ui(), label);
        ImGui::TableSetColumnIndex(1);
        ImGui::PushID(label.data(), label.data() + label.size());
        ImGui::PushItemWidth(-FLT_MIN);
        cell();
        ImGui::PopItemWidth();
        ImGui::PopID();
    }

    widgets::TextFieldResponse text(std::string_view id, std::string& value, const char* hint = "", float width = 0.0F,
                                    bool password = false) const {
        if (width > 0.0F) {
            ImGui::PushItemWidth(width);
        }
        auto r = widgets::text_field(ui(), field_id(id), value, {.hint = hint, .password = password});
        if (width > 0.0F) {
            ImGui::PopItemWidth();
        }
        if (r.changed) {
            form.edited = true;
        }
        return r;
    }

    static float fitted(std::span<const std::string_view> labels) {
        std::vector<float> widths;
        for (auto l : labels) {
            widths.push_back(ImGui::CalcTextSize(l.data(), l.data() + l.size()).x);
        }
        return widgets::fitted_width(widths, ImGui::GetFrameHeight() + 2.0F * ImGui::GetStyle().FramePadding.x, 80.0F);
    }

    // A combo box of `labels`; returns the picked index when it changed.
    std::optional<std::size_t> combo(const char* id, std::span<const std::string_view> labels, std::size_t current) const {
        std::optional<std::size_t> picked;
        ImGui::SetNextItemWidth(fitted(labels));
        const std::string preview(labels[std::min(current, labels.size() - 1)]);
        if (ImGui::BeginCombo(id, preview.c_str())) {
            for (std::size_t i = 0; i < labels.size(); ++i) {
                const std::string item(labels[i]);
                if (ImGui::Selectable(item.c_str(), i == current) && i != current) {
                    picked = i;
                }
            }
            ImGui::EndCombo();
        }
        if (picked) {
            form.edited = true;
        }
        return picked;
    }

    void file_button(int field, std::string_view title, std::vector<widgets::FileFilter> filters) const {
        if (!context.pick_file) {
            return;
        }
        ImGui::SameLine();
        ImGui::PushID(field);
        if (widgets::icon_button(widgets::icons::kFolderOpen, "Choisir un fichier")) {
            context.pick_file(std::string(title), std::move(filters), field);
        }
        ImGui::PopID();
    }

    void color_swatches() const {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        for (std::size_t i = 0; i < kSwatches.size(); ++i) {
            const auto& c = kSwatches[i];
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 p = ImGui::GetCursorScreenPos();
            if (ImGui::InvisibleButton("swatch", ImVec2(18.0F, 18.0F))) {
                form.color = c;
                form.edited = true;
            }
            draw->AddRectFilled(p, ImVec2(p.x + 18.0F, p.y + 18.0F), widgets::rgb(c[0], c[1], c[2]), 3.0F);
            if (form.color == c) {
                draw->AddRect(ImVec2(p.x - 2.0F, p.y - 2.0F), ImVec2(p.x + 20.0F, p.y + 20.0F),
                              ImGui::GetColorU32(ImGuiCol_Text), 4.0F, 0, 2.0F);
            }
            ImGui::PopID();
            ImGui::SameLine();
        }
        if (ImGui::Selectable("aucune", !form.color.has_value(), 0, ImVec2(ImGui::CalcTextSize("aucune").x, 0.0F))) {
            form.color.reset();
            form.edited = true;
        }
    }

    void folder_picker() const {
        text("folder", form.folder, "Racine", 220.0F);
        widgets::hover_text("« / » sépare les sous-dossiers (ex. Clients/ACME)");
        ImGui::SameLine();
        const bool any = !form.folder_options.empty();
        if (!any) {
            ImGui::BeginDisabled();
        }
        if (widgets::icon_button(0xE136, "Dossiers existants")) {
            ImGui::OpenPopup("folder_menu");
        }
        if (!any) {
            ImGui::EndDisabled();
            widgets::hover_text("Dossiers existants");
        }
        if (ImGui::BeginPopup("folder_menu")) {
            if (ImGui::Selectable(fmt::format("{} Racine", widgets::icons::utf8(0xE066)).c_str())) {
                form.folder.clear();
                form.edited = true;
            }
            for (const auto& path : form.folder_options) {
                const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
                const std::string item = fmt::format("{}{} {}##{}", std::string(depth * 4, ' '),
                                                     widgets::icons::utf8(widgets::icons::kFolderClosed),
                                                     engine::config::folder_leaf_name(path), path);
                if (ImGui::Selectable(item.c_str())) {
                    form.folder = path;
                    form.edited = true;
                }
            }
            ImGui::EndPopup();
        }
    }

    void paste_row() const {
        auto r = text("paste_url", form.paste_url, "postgresql://user:motdepasse@hote:5432/base?sslmode=require",
                      std::max(120.0F, ImGui::GetContentRegionAvail().x - 90.0F));
        ImGui::SameLine();
        const bool can = !std::string_view(form.paste_url).empty() &&
                         form.paste_url.find_first_not_of(" \t\r\n") != std::string::npos;
        bool fill = widgets::button("Remplir", widgets::ButtonKind::Normal, can);
        if (!fill && r.submitted && !form.paste_url.empty()) {
            (void)ui().keys().consume(widgets::kNoMods, widgets::Key::Enter);
            fill = true;
        }
        if (fill) {
            dialogs::fill_from_url(form);
        }
    }

    void tls_warning_line() const {
        if (auto warning = dialogs::tls_warning(form)) {
            widgets::label(ui(), fmt::format("⚠ {}", *warning), widgets::LabelStyle{.colour = widgets::rgb(0xF2, 0xA6, 0x4C)});
        }
    }

    void nosql_tls_fields() const {
        row("TLS", [&] {
            std::size_t shown = 0;
            if (form.ssl_mode == SslMode::Require) {
                shown = 2;
            } else if (form.ssl_mode == SslMode::VerifyCa || form.ssl_mode == SslMode::VerifyFull) {
                shown = 1;
            }
            if (auto picked = combo("##nosql_tls", kNosqlTls, shown)) {
                constexpr std::array<SslMode, 3> modes = {SslMode::Disable, SslMode::VerifyFull, SslMode::Require};
                form.ssl_mode = modes[*picked];
            }
            tls_warning_line();
        });
        row("Certificat CA", [&] {
            text("ssl_ca", form.ssl_ca, "racines du système", std::max(120.0F, ImGui::GetContentRegionAvail().x - 40.0F));
            file_button(FILE_CA, "Certificat", {{"Certificat", {"pem", "crt", "cer"}}});
        });
    }

    void credential_field(int code) const {
        switch (code) {
            case 0: {
                const bool browser = form.azure_auth_method == AzureAuthMethod::InteractiveBrowser;
                row(browser ? "Tenant (facultatif)" : "Tenant ID",
                    [&] { text("tenant", form.tenant_id, browser ? "auto : demandé au serveur" : ""); });
                break;
            }
            case 1:
                row("ID client de l'application (facultatif)",
                    [&] { text("client_id", form.azure_client_id, "auto : application des drivers Microsoft"); });
                break;
            case 2: row("Compte (facultatif)", [&] { text("username", form.username, "prenom.nom@organisation.com"); }); break;
            case 3:
                row("ID client de l'identité (vide = identité système)",
                    [&] { text("username", form.username, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"); });
                break;
            case 4:
                row("Compte Google", [&] {
                    text("username", form.username, "compte@projet.iam.gserviceaccount.com");
                    if (auto account = dialogs::trimmed_or_none(form.username)) {
                        const auto user = engine::db::gcp_iam_database_user(form.db_type, *account);
                        if (!user.empty()) {
                            weak(fmt::format("utilisateur base : {}", user));
                            widgets::hover_text("Nom de l'utilisateur IAM sur l'instance Cloud SQL");
                        }
                    }
                });
                break;
            case 5: row("Utilisateur", [&] { text("username", form.username); }); break;
            default: row("Mot de passe", [&] { text("password", form.password, "", 0.0F, true); }); break;
        }
    }

    void sql_rows() const {
        const DbType type = form.db_type;
        row("Hôte", [&] {
            const char* hint = "localhost";
            if (form.flavor) {
                switch (*form.flavor) {
                    case DbFlavor::PlanetScale: hint = "aws.connect.psdb.cloud"; break;
                    case DbFlavor::CockroachDb: hint = "localhost ou xxx.cockroachlabs.cloud"; break;
                    case DbFlavor::Supabase: hint = "db.xxx.supabase.co"; break;
                    case DbFlavor::Neon: hint = "ep-xxx.neon.tech"; break;
                    case DbFlavor::Redshift: hint = "xxx.redshift.amazonaws.com"; break;
                    default: break;
                }
            }
            const bool azure = type == DbType::Azure;
            text("host", form.host, hint, azure ? std::max(120.0F, ImGui::GetContentRegionAvail().x - 180.0F) : 0.0F);
            if (azure) {
                ImGui::SameLine();
                const auto cloud = engine::db::azure_cloud_of_host(form.host);
                const char* name = cloud == engine::db::NationalCloud::UsGovernment ? "Azure Government"
                                   : cloud == engine::db::NationalCloud::China   ? "Azure Chine (21Vianet)"
                                                                                 : "Azure (cloud public)";
                weak(name);
                widgets::hover_text("Cloud Azure déduit de l'hôte");
            }
        });
        row("Port", [&] { text("port", form.port, "", 80.0F); });
        if (type == DbType::Azure) {
            row("Authentification", [&] {
                std::array<std::string_view, 4> labels{};
                std::size_t current = 0;
                for (std::size_t i = 0; i < kAzureMethods.size(); ++i) {
                    labels[i] = kAzureMethods[i].second;
                    if (kAzureMethods[i].first == form.azure_auth_method) {
                        current = i;
                    }
                }
                if (auto picked = combo("##azure_auth", labels, current)) {
                    form.azure_auth_method = kAzureMethods[*picked].first;
                }
            });
        }
        const bool pg_or_my = type == DbType::Postgres || type == DbType::MySQL;
        if (pg_or_my) {
            row("Authentification", [&] {
                constexpr std::array<std::string_view, 2> labels = {"Mot de passe", "IAM Google Cloud"};
                if (auto picked = combo("##db_auth", labels, form.gcp_iam ? 1 : 0)) {
                    form.gcp_iam = *picked == 1;
                    const auto user = dialogs::trimmed_or_none(form.username).value_or("");
                    if (form.gcp_iam && (user == "root" || user == "postgres")) {
                        form.username.clear();
                    }
                }
            });
        }
        if (pg_or_my) {
            if (form.gcp_iam) {
                credential_field(4);
            } else {
                credential_field(5);
                credential_field(6);
            }
        } else if (type == DbType::Azure) {
            switch (form.azure_auth_method) {
                case AzureAuthMethod::Credentials: credential_field(5); credential_field(6); break;
                case AzureAuthMethod::Interactive: credential_field(0); break;
                case AzureAuthMethod::ManagedIdentity: credential_field(3); break;
                case AzureAuthMethod::InteractiveBrowser: credential_field(2); break;
            }
        } else {
            credential_field(5);
            credential_field(6);
        }
        row("Base", [&] { text("database", form.database, pg_or_my ? "facultative" : ""); });
        if (pg_or_my) {
            row("SSL", [&] {
                if (auto picked = combo("##ssl_mode", kSslLabels, static_cast<std::size_t>(form.ssl_mode))) {
                    form.ssl_mode = static_cast<SslMode>(*picked);
                }
                if (form.gcp_iam && (form.ssl_mode == SslMode::Disable || form.ssl_mode == SslMode::Prefer)) {
                    ImGui::SameLine();
                    weak("IAM : au moins Obligatoire");
                }
                tls_warning_line();
            });
            row("Certificat CA", [&] {
                text("ssl_ca", form.ssl_ca, "racines du système", std::max(120.0F, ImGui::GetContentRegionAvail().x - 40.0F));
                widgets::hover_text("utilisé en mode Vérifier");
                file_button(FILE_CA, "Certificat", {{"Certificat", {"pem", "crt", "cer"}}});
                const bool unchecked = form.ssl_mode == SslMode::Disable || form.ssl_mode == SslMode::Prefer ||
                                       form.ssl_mode == SslMode::Require;
                if (unchecked && dialogs::trimmed_or_none(form.ssl_ca)) {
                    weak("utilisé en mode Vérifier");
                }
            });
        }
    }

    void redis_rows() const {
        row("Hôte", [&] { text("host", form.host, "localhost"); });
        row("Port", [&] { text("port", form.port, "", 80.0F); });
        row("Utilisateur", [&] { text("username", form.username, "ACL, facultatif"); });
        row("Mot de passe", [&] { text("password", form.password, "", 0.0F, true); });
        row("Base", [&] {
            std::array<std::string, 16> numbers;
            std::array<std::string_view, 16> labels{};
            for (std::size_t i = 0; i < 16; ++i) {
                numbers[i] = std::to_string(i);
                labels[i] = numbers[i];
            }
            const auto parsed = dialogs::parse_u8(dialogs::trimmed_or_none(form.database).value_or(""));
            const std::size_t shown = parsed ? std::min<std::size_t>(*parsed, 15) : 0;
            if (auto picked = combo("##redis_db", labels, shown)) {
                form.database = numbers[*picked];
            } else if (!dialogs::trimmed_or_none(form.database)) {
                form.database = numbers[shown];
            }
        });
        nosql_tls_fields();
    }

    void mongo_rows() const {
        row("Connexion", [&] {
            if (ImGui::RadioButton("URI", form.uri_mode)) {
                form.uri_mode = true;
                form.edited = true;
            }
            ImGui::SameLine();
            if (ImGui::RadioButton("Paramètres", !form.uri_mode)) {
                form.uri_mode = false;
                form.edited = true;
            }
        });
        if (form.uri_mode) {
            row("URI", [&] {
                text("uri", form.uri, "mongodb://… ou mongodb+srv://…");
                widgets::hover_text("Le mot de passe éventuel est déplacé dans « Mot de passe »");
                // The password never stays in the visible string.
                auto split = engine::db::split_uri_password(form.uri);
                if (split.password) {
                    form.uri = split.uri;
                    form.password = *split.password;
                }
            });
        } else {
            row("Hôte", [&] { text("host", form.host, "localhost"); });
            row("Port", [&] { text("port", form.port, "", 80.0F); });
            row("Utilisateur", [&] { text("username", form.username); });
        }
        row("Mot de passe", [&] {
            text("password", form.password, "", 0.0F, true);
            widgets::hover_text(form.uri_mode ? "Mot de passe de l'utilisateur de l'URI" : "Mot de passe de l'utilisateur");
        });
        row("Base d'authentification",
            [&] { text("auth_source", form.auth_source, form.uri_mode ? "celle de l'URI, sinon admin" : "admin"); });
        row("Base par défaut", [&] { text("database", form.database, "vide = toutes"); });
        nosql_tls_fields();
        row("", [&] {
            // Wrapped in its column: one line of it runs past the dialog's edge.
            wrapped_text("Cosmos DB (API MongoDB) et DocumentDB : collez la chaîne de connexion fournie (DocumentDB : CA "
                         "global-bundle.pem)",
                         ui().style().extra.weak_text != 0 ? ui().style().extra.weak_text
                                                           : ImGui::GetColorU32(ImGuiCol_TextDisabled));
        });
    }

    void shown_schemas_picker() const {
        std::vector<std::pair<std::string, bool>> toggles;
        auto& hidden = form.hidden_schemas;
        auto is_hidden = [&](const std::string& n) { return std::find(hidden.begin(), hidden.end(), n) != hidden.end(); };
        if (form.schema_names) {
            ImGui::BeginChild("shown_schemas", ImVec2(0.0F, std::min(120.0F, ImGui::GetFrameHeightWithSpacing() *
                                                                                  static_cast<float>(form.schema_names->size()) + 4.0F)));
            for (const auto& name : *form.schema_names) {
                bool ticked = !is_hidden(name);
                if (ImGui::Checkbox(name.c_str(), &ticked)) {
                    toggles.emplace_back(name, ticked);
                }
            }
            ImGui::EndChild();
        } else if (hidden.empty()) {
            weak("Tous (aucun schéma masqué)");
        }
        for (const auto& name : hidden) {
            if (form.schema_names && std::find(form.schema_names->begin(), form.schema_names->end(), name) !=
                                         form.schema_names->end()) {
                continue;
            }
            weak(fmt::format("{} {}", widgets::icons::utf8(0xE224), name));
            ImGui::SameLine();
            ImGui::PushID(name.c_str());
            if (ImGui::SmallButton("Réafficher")) {
                toggles.emplace_back(name, true);
            }
            ImGui::PopID();
        }
        for (const auto& [name, shown] : toggles) {
            std::erase(hidden, name);
            if (!shown) {
                hidden.push_back(name);
            }
            form.edited = true;
        }
    }

    void draw() const {
        const DbType type = form.db_type;
        row("Nom", [&] { text("name", form.name); });
        row("Couleur", [&] { color_swatches(); });
        row("Dossier", [&] { folder_picker(); });
        row("Coller une URL", [&] { paste_row(); });
        if (form.paste_error) {
            row("", [&] { widgets::label(ui(), *form.paste_error, widgets::LabelStyle{.colour = widgets::kErrorText}); });
        }
        if (type != DbType::MongoDB && type != DbType::Redis) {
            row("Modèle", [&] {
                std::array<std::string_view, 8> labels{"Aucun"};
                for (std::size_t i = 0; i < kFlavors.size(); ++i) {
                    labels[i + 1] = dialogs::flavor_label(kFlavors[i]);
                }
                const std::size_t current = form.flavor ? static_cast<std::size_t>(*form.flavor) + 1 : 0;
                if (auto picked = combo("##flavor", labels, current)) {
                    dialogs::choose_flavor(form, *picked == 0 ? std::nullopt : std::optional(kFlavors[*picked - 1]));
                }
            });
        }
        row("Type", [&] {
            std::array<std::string_view, 7> labels{};
            for (std::size_t i = 0; i < kEngines.size(); ++i) {
                labels[i] = engine::db::db_type_label(kEngines[i]);
            }
            if (auto picked = combo("##db_type", labels, static_cast<std::size_t>(type))) {
                dialogs::apply_engine_defaults(form, kEngines[*picked]);
            }
        });
        switch (form.db_type) {
            case DbType::SQLite:
                row("Fichier", [&] {
                    text("database", form.database, "", std::max(120.0F, ImGui::GetContentRegionAvail().x - 40.0F));
                    file_button(FILE_DATABASE, "SQLite", {{"SQLite", {"db", "sqlite", "sqlite3"}}});
                });
                break;
            case DbType::Redis: redis_rows(); break;
            case DbType::MongoDB: mongo_rows(); break;
            default: sql_rows(); break;
        }
        const bool nosql = form.db_type == DbType::MongoDB || form.db_type == DbType::Redis;
        row(nosql ? "Bases affichées" : "Schémas affichés", [&] { shown_schemas_picker(); });
    }

    void advanced_section() const {
        const bool applies = form.db_type == DbType::Azure && form.azure_auth_method == AzureAuthMethod::InteractiveBrowser;
        if (!applies) {
            if (form.advanced_state != 2) {
                form.advanced_state = 0;
            }
            return;
        }
        const bool filled = dialogs::trimmed_or_none(form.tenant_id) || dialogs::trimmed_or_none(form.azure_client_id);
        const bool bad = engine::db::validate_tenant_input(form.tenant_id, form.azure_client_id).has_value();
        if (bad) {
            ImGui::SetNextItemOpen(true);
        } else if (form.advanced_state == 2) {
            ImGui::SetNextItemOpen(filled);
        } else if (form.advanced_state == 0 && filled) {
            ImGui::SetNextItemOpen(true);
        }
        form.advanced_state = 1;
        if (ImGui::CollapsingHeader("Options avancées")) {
            const float width = ImGui::GetContentRegionAvail().x;
            if (ImGui::BeginTable("conn_form_advanced", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(width, 0.0F))) {
                ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, std::min(200.0F, width * 0.32F));
                ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
                credential_field(0);
                credential_field(1);
                ImGui::EndTable();
            }
            weak("Le tenant est demandé au serveur ; l'application par défaut est celle des drivers Microsoft. ");
            ImGui::SameLine(0.0F, 0.0F);
            if (widgets::link(ui(), "voir le README")) {
                open_link(kReadmeAzureUrl);
            }
        }
    }

    std::function<void(std::string_view)> open_link;
};

}  // namespace

void connection_form(ModalContext& context, ConnectionForm& form) {
    if (context.picked) {
        auto [field, path] = std::move(*context.picked);
        context.picked.reset();
        (field == FILE_CA ? form.ssl_ca : form.database) = std::move(path);
        form.edited = true;
    }
    Body body{context, form, {}};
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0F, 4.0F));
    // Fixed widths: a table sized by its content inside a dialog sized by its content would
    // grow a little every frame.
    const float width = ImGui::GetContentRegionAvail().x;
    if (ImGui::BeginTable("conn_form", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(width, 0.0F))) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, std::min(200.0F, width * 0.32F));
        ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
        body.draw();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

int connection_form_dialog(ModalContext& context, ConnectionForm& form, const ConnectionFormShown& shown) {
    ModalFrame frame(form.saved_name ? "Modifier la connexion" : "Nouvelle connexion", 0xE1DE, ModalSize::Medium);
    ModalButton test = modal_button(1, "Tester", ButtonStyle::Normal);
    if (form.testing) {
        test.enabled = false;
        test.hover = "Test en cours…";
    }
    frame.buttons.push_back(test);
    frame.buttons.push_back(modal_button(0, "Enregistrer", ButtonStyle::Primary));
    frame.keep_on_backdrop = form.edited;  // a stray click must not throw the typed settings away

    const auto& prompt = shown.sign_in;
    if (form.error) {
        frame.message = ModalMessage{*form.error, MessageTone::Error};
    } else if (const auto* failed = std::get_if<dialogs::test_status::Failed>(&form.test_status)) {
        frame.message = ModalMessage{failed->message, MessageTone::Error};
    } else if (std::holds_alternative<dialogs::test_status::Succeeded>(form.test_status)) {
        frame.message = ModalMessage{"Connexion réussie", MessageTone::Success};
    } else if (form.testing && !prompt) {
        frame.message = ModalMessage{"Test de la connexion en cours…", MessageTone::Weak};
    }
    bool cancel_sign_in = false;
    const int code = modal_frame(context, frame, [&] {
        connection_form(context, form);
        Body advanced{context, form, [&](std::string_view url) {
                          if (context.open_url) {
                              context.open_url(url);
                          }
                      }};
        advanced.advanced_section();
        // Changing the settings of an open connection closes it; a transaction it holds is
        // rolled back, which the user learns before saving.
        if (form.saved_name) {
            if (const auto count = shown.open_statements; count != 0) {
                widgets::label(context.ui,
                               fmt::format("« {} » a une transaction non validée ({} instruction(s)) : elle sera annulée "
                                           "si ses paramètres de connexion changent.",
                                           *form.saved_name, count),
                               widgets::LabelStyle{.colour = widgets::rgb(0xF2, 0xA6, 0x4C)});
            }
        }
        if (prompt) {
            cancel_sign_in = sign_in_notice(context.ui, prompt->first, prompt->second, true);
        }
    });
    if (code == FORM_SAVE || code == FORM_TEST || code == FRAME_CANCEL) {
        return code;
    }
    return cancel_sign_in ? FORM_CANCEL_SIGN_IN : FRAME_NOTHING;
}

}  // namespace ql::gui::dialogs
