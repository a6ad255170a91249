/*
 * Fills a ConnectionForm from defaults, a saved record or a pasted URL, adjusts it when the engine
 * or flavour changes, and turns it into a ConnectionConfig. The form holds raw text, so most
 * trimming and number parsing waits for validate_connection_form, which returns either a record or
 * the first error message. Both choose_flavor and fill_from_url go through apply_engine_defaults
 * first and then write their own values over its result. That function compares the form with the
 * engine it is leaving, so db_type must still hold the old engine when it is called. The last two
 * functions judge TLS risk and whether two records connect the same way.
 */
#include "gui/dialogs/connection_form/connection_form.hpp"

#include "engine/config/folders.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/db/url.hpp"

#include <algorithm>
#include <charconv>

namespace ql::gui::dialogs {

namespace {

// Returns a view into the caller's text, so it is valid only while that text lives unchanged. Text
// made only of whitespace gives an empty view.
std::string_view trim_view(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string trimmed(std::string_view text) { return std::string(trim_view(text)); }

// Accepts "5432" and "+5432", but refuses "", "+", "-1" and "12a". Spaces are refused too, so
// callers trim first.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    // std::from_chars does not accept a leading plus, so one is removed here; a second one fails
    // the digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow the type: "300" for an 8-bit value is reported as out of
    // range and gives no value.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_sql_family(DbType type) { return type == DbType::Postgres || type == DbType::MySQL; }

}  // namespace

// The port has to match default_port for PostgreSQL, or a new form's untouched port would look
// typed by the user and would not follow an engine switch.
ConnectionConfig default_connection_config() {
    ConnectionConfig config;
    config.name = "New Connection";
    config.db_type = DbType::Postgres;
    config.host = "localhost";
    config.port = 5432;
    config.username = "postgres";
    config.database = "postgres";
    return config;
}

// Returned as text because the form's port is text. SQLite has no port, hence the empty string.
std::string_view default_port(DbType type) {
    switch (type) {
        case DbType::Postgres: return "5432";
        case DbType::MySQL: return "3306";
        case DbType::SQLite: return "";
        case DbType::SQLServer:
        case DbType::Azure: return "1433";
        case DbType::MongoDB: return "27017";
        case DbType::Redis: return "6379";
    }
    return "";
}

// Flavours other than MariaDB and PlanetScale count as PostgreSQL, so a new MySQL-based flavour
// must be added here.
DbType flavor_family(DbFlavor flavor) {
    return flavor == DbFlavor::MariaDb || flavor == DbFlavor::PlanetScale ? DbType::MySQL : DbType::Postgres;
}

std::string_view flavor_label(DbFlavor flavor) { return engine::db::flavor_display_name(flavor); }

namespace {

struct FlavorDefaults {
    std::uint16_t port;
    SslMode ssl;
    std::string_view user;
};

// The values choose_flavor writes into the form: port, TLS mode and the usual user name.
FlavorDefaults flavor_defaults(DbFlavor flavor) {
    switch (flavor) {
        case DbFlavor::MariaDb: return {3306, SslMode::Prefer, "root"};
        case DbFlavor::PlanetScale: return {3306, SslMode::VerifyFull, "root"};
        case DbFlavor::CockroachDb: return {26257, SslMode::Require, "root"};
        case DbFlavor::TimescaleDb: return {5432, SslMode::Prefer, "postgres"};
        case DbFlavor::Supabase: return {5432, SslMode::Require, "postgres"};
        case DbFlavor::Neon: return {5432, SslMode::Require, "postgres"};
        case DbFlavor::Redshift: return {5439, SslMode::Require, "postgres"};
    }
    return {5432, SslMode::Prefer, "postgres"};
}

ConnectionForm common_form(const std::vector<std::string>& folder_options) {
    ConnectionForm form;
    form.folder_options = folder_options;
    return form;
}

}  // namespace

// Dereferences the host, port and user name of the default record without a check, so
// default_connection_config must keep setting all three.
ConnectionForm new_connection_form(const std::vector<std::string>& folder_options, std::string folder) {
    const auto d = default_connection_config();
    ConnectionForm form = common_form(folder_options);
    form.name = d.name;
    form.db_type = d.db_type;
    form.host = *d.host;
    form.port = std::to_string(*d.port);
    form.username = *d.username;
    form.database = d.database;
    form.folder = std::move(folder);
    return form;
}

// Optional fields that are missing become empty text, which validate_connection_form turns back
// into missing ones on save.
ConnectionForm edit_connection_form(const ConnectionConfig& saved, const std::vector<std::string>& folder_options,
                                    std::optional<std::vector<std::string>> schema_names) {
    ConnectionForm form = common_form(folder_options);
    form.name = saved.name;
    form.db_type = saved.db_type;
    form.host = saved.host.value_or("");
    form.port = saved.port ? std::to_string(*saved.port) : std::string();
    form.username = saved.username.value_or("");
    form.password = saved.password.value_or("");
    form.database = saved.database;
    form.tenant_id = saved.tenant_id.value_or("");
    form.azure_client_id = saved.azure_client_id.value_or("");
    form.ssl_ca = saved.ssl_ca ? saved.ssl_ca->string() : std::string();
    form.folder = saved.folder.value_or("");
    form.hidden_schemas = saved.hidden_schemas;
    form.uri = saved.uri.value_or("");
    form.auth_source = saved.auth_source.value_or("");
    // Marks the form as an edit. It lets the record keep its own name in the duplicate check and
    // stops an engine switch from touching its hidden schemas.
    form.saved_name = saved.name;
    form.schema_names = std::move(schema_names);
    form.color = saved.color;
    form.gcp_iam = saved.db_auth == engine::config::DbAuth::GcpIam;
    // The mode is not stored by itself; a record with a URI opens in URI mode.
    form.uri_mode = saved.uri.has_value();
    form.azure_auth_method = saved.azure_auth_method.value_or(AzureAuthMethod::Credentials);
    // A MongoDB or Redis record saved without a TLS mode opens as Prefer, and Prefer is left out
    // again on save, so the round trip changes nothing.
    form.ssl_mode = saved.ssl_mode.value_or(SslMode::Prefer);
    form.flavor = saved.flavor;
    return form;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }

std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto t = trim_view(text);
    if (t.empty()) {
        return std::nullopt;
    }
    return std::string(t);
}

// Replaces values that look like untouched defaults of the old engine and keeps what the user
// typed. From PostgreSQL to MySQL, port "5432" becomes "3306", but "5433" stays.
void apply_engine_defaults(ConnectionForm& form, DbType engine) {
    const DbType current = form.db_type;
    if (form.port.empty() || form.port == default_port(current)) {
        if (!(current == DbType::SQLite && !form.port.empty())) {
            form.port = std::string(default_port(engine));
        }
    }
    // A flavour belongs to one engine family, so it is dropped when the new engine is another one.
    if (form.flavor && flavor_family(*form.flavor) != engine) {
        form.flavor.reset();
    }
    // For new connections only: MongoDB starts with two databases hidden, and leaving it clears
    // the list only if it is still exactly that one.
    if (!form.saved_name) {
        const std::vector<std::string> mongo_hidden{"config", "local"};
        if (engine == DbType::MongoDB && form.hidden_schemas.empty()) {
            form.hidden_schemas = mongo_hidden;
        } else if (engine != DbType::MongoDB && form.hidden_schemas == mongo_hidden) {
            form.hidden_schemas.clear();
        }
    }
    // Redis databases are numbers, so a name such as "postgres" becomes "0" while "3" stays. The
    // upper limit of 15 is checked on save.
    if (engine == DbType::Redis && !parse_u8(trim_view(form.database))) {
        form.database = "0";
    }
    // Taken after the Redis step, because that assignment could invalidate an earlier view.
    const auto db = trim_view(form.database);
    // A Redis number means nothing to another engine, so leaving Redis clears it. MongoDB also
    // drops the "postgres" that a new form starts with.
    if ((engine == DbType::MongoDB && (db.empty() || form.database == "postgres")) ||
        (current == DbType::Redis && engine != DbType::Redis)) {
        form.database.clear();
    }
    if ((engine == DbType::MongoDB || engine == DbType::Redis) && engine::db::is_default_admin_user(form.username)) {
        form.username.clear();
    }
    form.db_type = engine;
}

// Choosing the current flavour again changes nothing, so edited ports and TLS modes survive.
// Choosing none removes only the flavour and leaves the other fields as they are.
void choose_flavor(ConnectionForm& form, std::optional<DbFlavor> flavor) {
    if (flavor == form.flavor) {
        return;
    }
    if (!flavor) {
        form.flavor.reset();
        return;
    }
    // Set before the engine defaults are applied; its family matches the engine passed there, so
    // it is not reset.
    form.flavor = flavor;
    apply_engine_defaults(form, flavor_family(*flavor));
    const auto d = flavor_defaults(*flavor);
    // Unlike an engine switch, this replaces the port even if the user typed one.
    form.port = std::to_string(d.port);
    form.ssl_mode = d.ssl;
    const auto user = trim_view(form.username);
    // Only an empty name or one of the two stock names is replaced: going from Supabase to
    // CockroachDB turns "postgres" into "root", but "alice" stays.
    if (user.empty() || user == "root" || user == "postgres") {
        form.username = std::string(d.user);
    }
}

// If the URL cannot be parsed, only paste_error changes and the pasted text stays for the user to
// correct.
void fill_from_url(ConnectionForm& form) {
    auto parsed = engine::db::parse_connection_url(trim_view(form.paste_url));
    if (!parsed) {
        form.paste_error = parsed.error();
        return;
    }
    // Must come before the fields below, since it may reset the port, database and user name that
    // the URL is about to supply.
    apply_engine_defaults(form, parsed->db_type);
    form.flavor = parsed->flavor;
    if (parsed->uri) {
        form.uri = *parsed->uri;
        form.uri_mode = true;
    }
    form.host = parsed->host;
    // A URL without a port means the engine's default one, not the port the form had before.
    form.port = parsed->port ? std::to_string(*parsed->port) : std::string(default_port(parsed->db_type));
    if (parsed->username) {
        // Without a user in the URL, MongoDB and Redis get none, while the other engines keep the
        // name already in the form.
        form.username = *parsed->username;
    } else if (parsed->db_type == DbType::MongoDB || parsed->db_type == DbType::Redis) {
        form.username.clear();
    }
    if (parsed->password) {
        form.password = *parsed->password;
    }
    if (parsed->database) {
        form.database = *parsed->database;
    }
    // TLS settings are replaced even when the URL says nothing about them, so a mode or CA file
    // from an earlier server does not carry over.
    form.ssl_mode = parsed->ssl_mode.value_or(SslMode::Prefer);
    form.ssl_ca = parsed->ssl_ca.value_or("");
    form.paste_url.clear();
    form.paste_error.reset();
    form.edited = true;
}

// Leaves the form untouched and stops at the first problem, so the order of the checks decides
// which message the user sees.
std::expected<ConnectionConfig, std::string> validate_connection_form(const ConnectionForm& form,
                                                                      const std::vector<ConnectionConfig>& saved) {
    const DbType type = form.db_type;
    const std::string name = trimmed(form.name);
    if (name.empty()) {
        return std::unexpected(std::string("Le nom est obligatoire"));
    }
    // An edit that keeps its name would otherwise collide with its own saved record. A new or
    // changed name must differ from every saved one.
    if (!form.saved_name || *form.saved_name != name) {
        if (std::any_of(saved.begin(), saved.end(), [&](const ConnectionConfig& c) { return c.name == name; })) {
            return std::unexpected(std::string("Une connexion porte déjà ce nom"));
        }
    }
    std::string database = trimmed(form.database);
    if (database.empty()) {
        if (type == DbType::SQLite) {
            return std::unexpected(std::string("Le fichier est obligatoire"));
        }
        if (type == DbType::SQLServer || type == DbType::Azure) {
            return std::unexpected(std::string("La base est obligatoire"));
        }
    }
    // Empty means database 0. "16" fails the range test and "300" does not even fit the 8-bit
    // type; both get the same message.
    if (type == DbType::Redis) {
        if (database.empty()) {
            database = "0";
        }
        const auto number = parse_u8(database);
        if (!number || *number > 15) {
            return std::unexpected(std::string("La base Redis est un numéro de 0 à 15"));
        }
    }
    // Separates a password written in the URI, so that it is saved in the password field and not
    // inside the URI.
    const auto split = engine::db::split_uri_password(form.uri);
    const bool uri_mode = type == DbType::MongoDB && form.uri_mode;
    if (uri_mode) {
        // This lower-case copy serves the scheme check only; the URI is saved with the case the
        // user typed.
        std::string lower = trimmed(split.uri);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (!lower.starts_with("mongodb://") && !lower.starts_with("mongodb+srv://")) {
            return std::unexpected(std::string("URI MongoDB attendue : mongodb://… ou mongodb+srv://…"));
        }
    }
    std::optional<std::uint16_t> port;
    // SQLite skips this, so text left in a hidden port field cannot block the save. For the others
    // an empty port is allowed, and "70000" is refused because it overflows 16 bits.
    if (type != DbType::SQLite) {
        const auto text = trim_view(form.port);
        if (!text.empty()) {
            port = parse_unsigned<std::uint16_t>(text);
            if (!port) {
                return std::unexpected(std::string("Le port doit être un nombre"));
            }
        }
    }
    const bool iam = is_sql_family(type) && form.gcp_iam;
    if (type == DbType::Azure && form.azure_auth_method == AzureAuthMethod::InteractiveBrowser) {
        if (auto problem = engine::db::validate_tenant_input(form.tenant_id, form.azure_client_id)) {
            return std::unexpected(*problem);
        }
    }
    // With a managed identity the user name field carries the client id. It is only checked here;
    // the trimmed text is what gets saved.
    if (type == DbType::Azure && form.azure_auth_method == AzureAuthMethod::ManagedIdentity) {
        auto parsed = engine::db::parse_managed_identity_client_id(form.username);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
    }
    if (iam) {
        if (auto problem = engine::db::validate_gcp_iam_account(type, form.username)) {
            return std::unexpected(*problem);
        }
    }
    std::optional<std::string> folder;
    if (auto text = trimmed_or_none(form.folder)) {
        auto normal = engine::config::normalize_folder_path(*text);
        if (!normal) {
            return std::unexpected(normal.error());
        }
        folder = std::move(*normal);
    }

    // Nothing below can be refused. The record starts empty and takes only the fields that apply
    // to the chosen engine and mode, so leftovers from another engine are not saved.
    ConnectionConfig c;
    c.name = name;
    c.db_type = type;
    if (type != DbType::SQLite) {
        c.host = trimmed_or_none(form.host);
    }
    c.port = port;
    if (type != DbType::SQLite && !uri_mode) {
        c.username = trimmed_or_none(form.username);
    }
    if (type != DbType::SQLite && !iam) {
        // A password in the URI wins over the password field. The field is copied untrimmed,
        // because spaces may be part of a password.
        if (uri_mode && split.password) {
            c.password = split.password;
        } else if (!form.password.empty()) {
            c.password = form.password;
        }
    }
    c.database = database;
    if (type == DbType::Azure) {
        c.azure_auth_method = form.azure_auth_method;
        c.tenant_id = trimmed_or_none(form.tenant_id);
        if (form.azure_auth_method == AzureAuthMethod::InteractiveBrowser) {
            c.azure_client_id = trimmed_or_none(form.azure_client_id);
        }
    }
    c.color = form.color;
    const bool no_tls = type == DbType::SQLite || type == DbType::SQLServer || type == DbType::Azure;
    if (!no_tls) {
        // For these engines Disable and Prefer both mean no TLS, so neither is written;
        // effective_ssl reads the missing mode as Disable.
        if (type == DbType::MongoDB || type == DbType::Redis) {
            if (form.ssl_mode != SslMode::Disable && form.ssl_mode != SslMode::Prefer) {
                c.ssl_mode = form.ssl_mode;
            }
        } else {
            c.ssl_mode = form.ssl_mode;
        }
        if (auto ca = trimmed_or_none(form.ssl_ca)) {
            c.ssl_ca = std::filesystem::path(*ca);
        }
    }
    // A second guard against a flavour of another family, for a form whose engine was changed some
    // other way.
    if (form.flavor && flavor_family(*form.flavor) == type) {
        c.flavor = form.flavor;
    }
    if (iam) {
        c.db_auth = engine::config::DbAuth::GcpIam;
    }
    c.folder = folder;
    c.hidden_schemas = form.hidden_schemas;
    if (uri_mode) {
        c.uri = trimmed(split.uri);
    }
    if (type == DbType::MongoDB) {
        c.auth_source = trimmed_or_none(form.auth_source);
    }
    return c;
}

// There is nothing to warn about without a password in the form, or with IAM sign-in, which does
// not save one.
std::optional<std::string> tls_warning(const ConnectionForm& form) {
    const DbType type = form.db_type;
    if (type == DbType::SQLite || type == DbType::SQLServer || type == DbType::Azure || form.password.empty() ||
        (is_sql_family(type) && form.gcp_iam)) {
        return std::nullopt;
    }
    // Comes before the certificate check because Prefer appears in both, and for MongoDB and Redis
    // it means a plain connection.
    if (form.ssl_mode == SslMode::Disable ||
        ((type == DbType::MongoDB || type == DbType::Redis) && form.ssl_mode == SslMode::Prefer)) {
        return std::string("TLS désactivé : le mot de passe part en clair");
    }
    if (form.ssl_mode == SslMode::Prefer || form.ssl_mode == SslMode::Require) {
        return std::string("Certificat du serveur non vérifié : le mot de passe peut aller à un imposteur");
    }
    return std::nullopt;
}

namespace {

// The TLS mode a connection actually uses: the form writes "Préféré" out for PostgreSQL and
// MySQL and leaves "Désactivé" out for MongoDB and Redis, where an older record may differ
// only in spelling.
std::optional<SslMode> effective_ssl(const ConnectionConfig& c) {
    if (is_sql_family(c.db_type)) {
        return c.ssl_mode.value_or(SslMode::Prefer);
    }
    if (c.db_type == DbType::MongoDB || c.db_type == DbType::Redis) {
        if (!c.ssl_mode || *c.ssl_mode == SslMode::Prefer) {
            return SslMode::Disable;
        }
    }
    return c.ssl_mode;
}

}  // namespace

// Compares only what affects the connection itself. Name, colour, folder, flavour and hidden
// schemas are left out, so changing those alone still counts as equivalent. User names and TLS
// modes are compared by their effective values, so a PostgreSQL record with no mode equals one
// with Prefer.
bool equivalent_connection(const ConnectionConfig& a, const ConnectionConfig& b) {
    if (a.db_type != b.db_type) {
        return false;
    }
    // The sign-in method is compared only for PostgreSQL and MySQL, the two engines for which the
    // form can set it.
    const bool db_auth_counts = is_sql_family(a.db_type);
    return a.host == b.host && a.port == b.port &&
           engine::db::effective_username(a) == engine::db::effective_username(b) && a.password == b.password &&
           a.database == b.database && a.azure_auth_method == b.azure_auth_method && a.tenant_id == b.tenant_id &&
           a.azure_client_id == b.azure_client_id && effective_ssl(a) == effective_ssl(b) && a.ssl_ca == b.ssl_ca &&
           (!db_auth_counts || a.db_auth == b.db_auth) && a.uri == b.uri && a.auth_source == b.auth_source;
}

}  // namespace ql::gui::dialogs
