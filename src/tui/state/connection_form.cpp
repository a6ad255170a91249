/*
 * Holds the rules behind the connection form: which fields an engine shows, which defaults it
 * brings, how a pasted URL fills the form, and how the form becomes a saved configuration.
 * Changing engine resets host and port, so `cycle_flavor` and `apply_url_to_form` both call
 * `set_form_engine` first and put their own values over its defaults. The visibility rules also
 * decide whether a user name or password is saved and whether the TLS warning applies.
 * `form_to_config` reads the form without changing it and reports the first problem it meets.
 */
#include "tui/state/connection_form.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/engine_label.hpp"
#include "engine/db/entra_authority.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/db/url.hpp"

namespace ql::tui {

namespace cfg = engine::config;
using cfg::DbType;

namespace {

// Stands in the host field as an example; `cycle_flavor` compares with it to tell a host the user
// typed from a default.
constexpr std::string_view kAzureHost = "your-server.database.windows.net";

// Strips blanks at both ends and keeps inner ones: for " a b " the bounds are 1 and 3, giving "a
// b". Text made only of blanks gives an empty string.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Each flavor yields an engine, Postgres being the fallback, which is why `cycle_flavor` may
// dereference the result unchecked. A new flavor of the MySQL family must be added here or it is
// treated as Postgres.
std::optional<DbType> family(cfg::DbFlavor flavor) {
    return flavor == cfg::DbFlavor::MariaDb || flavor == cfg::DbFlavor::PlanetScale ? DbType::MySQL : DbType::Postgres;
}

// An optional "+" then decimal digits below `limit`.
bool small_number(std::string_view text, unsigned limit) {
    // `from_chars` does not accept a plus sign, so one is removed first; a second one fails the
    // digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Also refuses a lone "+", which is empty by now.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Too many digits set `ec` instead of wrapping. With a limit of 16, "15" passes and "16" does
    // not.
    return ec == std::errc{} && ptr == text.data() + text.size() && value < limit;
}

bool hidden(const TuiConnectionForm& form, ConnectionField field) {
    return is_form_field_hidden(field, form.db_type, form.azure_auth_method, form.iam);
}

}  // namespace

// True means hidden. `form_to_config` relies on the answers for user name and password, so hiding
// either for a new engine or method also stops it from being saved.
bool is_form_field_hidden(ConnectionField field, DbType engine, cfg::AzureAuthMethod method, bool iam) {
    using F = ConnectionField;
    using M = cfg::AzureAuthMethod;
    const bool azure = engine == DbType::Azure;
    const bool pg_or_my = engine == DbType::Postgres || engine == DbType::MySQL;
    switch (field) {
        case F::Flavor: return engine == DbType::MongoDB || engine == DbType::Redis;
        case F::AzureMethod: return !azure;
        // The tenant shows for both interactive methods, the client id below only for the browser
        // one; `form_to_config` saves them under the same conditions.
        case F::Tenant: return !azure || method == M::Credentials || method == M::ManagedIdentity;
        case F::ClientId: return !azure || method != M::InteractiveBrowser;
        case F::AuthSelector: return !pg_or_my;
        // Managed identity keeps this field, because its client id is typed there.
        case F::Username: return azure && method == M::Interactive;
        // The IAM flag counts only for Postgres and MySQL: one left set after switching to Redis
        // does not hide the password.
        case F::Password: return (pg_or_my && iam) || (azure && method != M::Credentials);
        case F::AuthDatabase: return engine != DbType::MongoDB;
        case F::TlsMode:
        // The engines left showing TLS fields are the ones for which `form_to_config` saves a TLS
        // mode and a CA file.
        case F::CaCertificate: return engine == DbType::SQLite || engine == DbType::SQLServer || azure;
        default: return false;
    }
}

bool is_text_field(ConnectionField field) {
    using F = ConnectionField;
    // The excluded fields hold a choice rather than text; `field_text` gives null for them.
    return field != F::Flavor && field != F::Engine && field != F::AzureMethod && field != F::AuthSelector &&
           field != F::TlsMode;
}

// The pointer leads into `form` itself: it is valid only while the form lives, and null means the
// field has no string to edit.
const std::string* field_text(const TuiConnectionForm& form, ConnectionField field) {
    using F = ConnectionField;
    switch (field) {
        case F::Name: return &form.name;
        case F::Uri: return &form.uri;
        case F::Tenant: return &form.tenant_id;
        case F::ClientId: return &form.azure_client_id;
        case F::Host: return &form.host;
        case F::Port: return &form.port;
        case F::Username: return &form.username;
        case F::Password: return &form.password;
        case F::AuthDatabase: return &form.auth_source;
        case F::DatabaseName: return &form.database;
        case F::CaCertificate: return &form.ssl_ca;
        default: return nullptr;
    }
}

// Host and port are overwritten even if the user typed them, so a caller with better values must
// set them afterwards. The password is left as it is.
void set_form_engine(TuiConnectionForm& form, DbType engine) {
    // A flavor of another family cannot stay: MariaDB is dropped on a switch to Postgres, while
    // Neon is kept.
    if (form.flavor && family(*form.flavor) != engine) {
        form.flavor.reset();
    }
    form.db_type = engine;
    switch (engine) {
        case DbType::Postgres: form.port = "5432"; form.host = "localhost"; break;
        case DbType::MySQL: form.port = "3306"; form.host = "localhost"; break;
        case DbType::SQLite: form.port.clear(); form.host.clear(); break;
        case DbType::SQLServer: form.port = "1433"; form.host = "localhost"; form.username = "sa"; break;
        case DbType::Azure: form.port = "1433"; form.host = std::string(kAzureHost); break;
        case DbType::MongoDB: {
            form.port = "27017";
            form.host = "localhost";
            const std::string db = trimmed(form.database);
            // Default database names of other engines are dropped; a name the user chose stays.
            if (db == "mysql" || db == "master" || db == "postgres") {
                form.database.clear();
            }
            if (engine::db::is_default_admin_user(form.username)) {
                form.username.clear();
            }
            break;
        }
        case DbType::Redis:
            form.port = "6379";
            form.host = "localhost";
            // The same check as in `form_to_config`, so the value left here passes there: "3"
            // stays, while "shop" or "16" becomes "0".
            if (!small_number(trimmed(form.database), 16)) {
                form.database = "0";
            }
            if (engine::db::is_default_admin_user(form.username)) {
                form.username.clear();
            }
            break;
    }
}

// Steps through the flavors in a ring whose first place means no flavor. A positive direction goes
// forward, anything else goes back.
void cycle_flavor(TuiConnectionForm& form, int direction) {
    static constexpr std::array<std::optional<cfg::DbFlavor>, 8> kOrder{
        std::nullopt, cfg::DbFlavor::MariaDb, cfg::DbFlavor::PlanetScale, cfg::DbFlavor::CockroachDb,
        cfg::DbFlavor::TimescaleDb, cfg::DbFlavor::Supabase, cfg::DbFlavor::Neon, cfg::DbFlavor::Redshift};
    const auto at = static_cast<std::size_t>(std::find(kOrder.begin(), kOrder.end(), form.flavor) - kOrder.begin());
    // Both ends wrap: from 7 forward, 8 % 8 gives 0; from 0 backward, the index is taken as 8 and
    // becomes 7.
    const std::size_t next = direction > 0 ? (at + 1) % kOrder.size() : (at == 0 ? kOrder.size() : at) - 1;
    const auto flavor = kOrder[next];
    // Arriving at no flavor clears only that choice; engine, port, TLS mode and user name stay as
    // the last flavor set them.
    if (!flavor) {
        form.flavor.reset();
        return;
    }
    const DbType engine = *family(*flavor);
    if (engine != form.db_type) {
        // Copied before the engine change overwrites it. A host the user typed is put back; an
        // empty one, "localhost" or the Azure example gives way to the new engine's default.
        const std::string host = form.host;
        set_form_engine(form, engine);
        const std::string t = trimmed(host);
        if (!t.empty() && t != "localhost" && t != kAzureHost) {
            form.host = host;
        }
    }
    struct Defaults {
        unsigned port;
        cfg::SslMode tls;
        const char* user;
    };
    // Rows are picked by the numeric value of the flavor, not by its place in `kOrder`, so they
    // must follow the order of the enum. A new flavor needs a row here, since the lookup does not
    // check its bounds.
    static constexpr std::array<Defaults, 7> kDefaults{{{3306, cfg::SslMode::Prefer, "root"},
                                                        {3306, cfg::SslMode::VerifyFull, "root"},
                                                        {26257, cfg::SslMode::Require, "root"},
                                                        {5432, cfg::SslMode::Prefer, "postgres"},
                                                        {5432, cfg::SslMode::Require, "postgres"},
                                                        {5432, cfg::SslMode::Require, "postgres"},
                                                        {5439, cfg::SslMode::Require, "postgres"}}};
    const auto& d = kDefaults[static_cast<std::size_t>(*flavor)];
    form.flavor = flavor;
    // Port and TLS mode are replaced on each step, typed or not.
    form.port = std::to_string(d.port);
    form.ssl_mode = d.tls;
    const std::string user = trimmed(form.username);
    // Only an empty name or a usual default gives way: "sa" becomes "root" for MariaDB, while
    // "alice" is kept.
    if (user.empty() || user == "sa" || user == "root" || user == "postgres") {
        form.username = d.user;
    }
}

namespace {

// The file a text in the URL field names as a SQLite database: a "sqlite:" URL, or a
// path (it starts like one, or ends like a database file) that is no URL.
std::optional<std::string> sqlite_path_of(std::string_view text) {
    const std::string t = trimmed(text);
    for (const std::string_view prefix : {"sqlite://", "sqlite:"}) {
        if (t.starts_with(prefix) && t.size() > prefix.size()) {
            return t.substr(prefix.size());
        }
    }
    // Must come before the suffix test, or a server URL ending in ".db" would be taken for a file.
    if (t.find("://") != std::string::npos) {
        return std::nullopt;
    }
    const auto ends = [&](std::string_view suffix) { return t.ends_with(suffix); };
    if (t.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        // Dropping only the tilde keeps the slash: "~/a.db" with a home of "/home/u" gives
        // "/home/u/a.db". Without HOME the text is returned as typed.
        return home != nullptr ? std::string(home) + t.substr(1) : t;
    }
    // The endings are compared with case, and a bare word such as "server" matches nothing, so it
    // goes on to the URL parser.
    if (t.starts_with('/') || t.starts_with("./") || t.starts_with("../") || ends(".db") || ends(".sqlite") ||
        ends(".sqlite3") || ends(".db3")) {
        return t;
    }
    return std::nullopt;
}

}  // namespace

// Returns nothing on success and the parser's message on failure, in which case the form is
// unchanged. File paths are tried first, because the parser would otherwise be given text that is
// no URL.
std::optional<std::string> apply_url_to_form(TuiConnectionForm& form) {
    if (auto path = sqlite_path_of(form.uri)) {
        // A file: SQLite, with none of the server fields another engine had filled in.
        set_form_engine(form, DbType::SQLite);
        form.flavor.reset();
        form.database = std::move(*path);
        form.username.clear();
        form.password.clear();
        form.ssl_ca.clear();
        form.uri.clear();
        form.cursor = 0;
        form.filled_from_uri = form.uri;
        return std::nullopt;
    }
    auto parsed = engine::db::parse_connection_url(form.uri);
    if (!parsed) {
        return parsed.error();
    }
    // Has to run before the parsed values are written, as it resets host and port. A MySQL URL
    // without a port therefore ends up with 3306.
    set_form_engine(form, parsed->db_type);
    form.flavor = parsed->flavor;
    form.host = parsed->host;
    if (parsed->username) {
        form.username = *parsed->username;
    } else if (parsed->db_type == DbType::MongoDB || parsed->db_type == DbType::Redis) {
        // For these two engines a URL without a user name empties the field; for the others the
        // name already in the form stays.
        form.username.clear();
    }
    if (parsed->password) {
        form.password = *parsed->password;
    }
    if (parsed->database) {
        form.database = *parsed->database;
    }
    if (parsed->port) {
        form.port = std::to_string(*parsed->port);
    }
    // Mode and CA file are set even when the URL names neither, so settings of an earlier entry do
    // not carry over.
    form.ssl_mode = parsed->ssl_mode.value_or(cfg::SslMode::Prefer);
    form.ssl_ca = parsed->ssl_ca.value_or("");
    // The password never stays in the URL field, where it would show.
    form.uri = parsed->uri.value_or("");
    // The URL text has just been replaced, so the old cursor position could lie past its end.
    form.cursor = 0;
    // Remembers the text the URL field holds after filling, not the one the user pasted.
    form.filled_from_uri = form.uri;
    return std::nullopt;
}

// The checks for each engine run before the configuration is built, but the port is checked during
// the build, so a port error appears only once the others are settled. `new_connection` matters
// only for the hidden schemas of MongoDB.
std::expected<cfg::ConnectionConfig, std::string> form_to_config(const TuiConnectionForm& form, bool new_connection) {
    const DbType engine = form.db_type;
    if (engine == DbType::Redis) {
        const std::string db = trimmed(form.database);
        // An empty database is accepted and saved as empty.
        if (!db.empty() && !small_number(db, 16)) {
            return std::unexpected(std::string("La base Redis doit être un nombre de 0 à 15"));
        }
    }
    const std::string uri = trimmed(form.uri);
    if (engine == DbType::MongoDB) {
        if (!uri.empty()) {
            const auto scheme = uri.find("://");
            if (scheme == std::string::npos ||
                (uri.substr(0, scheme) != "mongodb" && uri.substr(0, scheme) != "mongodb+srv")) {
                return std::unexpected(std::string("L'URI MongoDB doit commencer par mongodb:// ou mongodb+srv://"));
            }
        } else if (trimmed(form.host).empty()) {
            return std::unexpected(std::string("Indique un hôte ou une URI MongoDB"));
        }
    }
    const bool pg_or_my = engine == DbType::Postgres || engine == DbType::MySQL;
    if (pg_or_my && form.iam) {
        if (auto problem = engine::db::validate_gcp_iam_account(engine, form.username)) {
            return std::unexpected(*problem);
        }
    }
    if (engine == DbType::Azure && form.azure_auth_method == cfg::AzureAuthMethod::InteractiveBrowser) {
        if (auto problem = engine::db::validate_tenant_input(form.tenant_id, form.azure_client_id)) {
            return std::unexpected(*problem);
        }
    }
    if (engine == DbType::Azure && form.azure_auth_method == cfg::AzureAuthMethod::ManagedIdentity) {
        // The parsed id serves only as a check; what is saved is the user name as typed.
        if (auto id = engine::db::parse_managed_identity_client_id(form.username); !id) {
            return std::unexpected(id.error());
        }
    }
    // Blanks alone count as empty, but an accepted name is saved with the blanks around it.
    if (trimmed(form.name).empty()) {
        return std::unexpected(std::string("Le nom de la connexion est vide"));
    }
    cfg::ConnectionConfig c;
    c.name = form.name;
    c.db_type = engine;
    const auto hide = [&](ConnectionField f) { return hidden(form, f); };
    if (!form.host.empty()) {
        c.host = form.host;
    }
    if (!form.port.empty()) {
        // A type wider than the port lets 70000 be read and refused instead of being cut down by
        // the cast below.
        unsigned long value = 0;
        const auto [ptr, ec] = std::from_chars(form.port.data(), form.port.data() + form.port.size(), value);
        // The whole text must be digits: "5432x" stops early, and a leading blank fails at once
        // because `from_chars` skips none.
        if (ec != std::errc{} || ptr != form.port.data() + form.port.size() || value > 65535) {
            return std::unexpected(fmt::format("Port invalide : « {} »", form.port));
        }
        c.port = static_cast<std::uint16_t>(value);
    }
    // Fields the engine and method do not show are not saved: a password typed before
    // switching to a sign-in without one must not linger in the secret store.
    if (!form.username.empty() && !hide(ConnectionField::Username) && !(engine == DbType::MongoDB && !uri.empty())) {
        // Left unset for MongoDB when a URI is given, since the URI is saved in its place.
        c.username = form.username;
    }
    if (!form.password.empty() && !hide(ConnectionField::Password)) {
        c.password = form.password;
    }
    c.database = form.database;
    const bool azure = engine == DbType::Azure;
    if (azure) {
        using M = cfg::AzureAuthMethod;
        c.azure_auth_method = form.azure_auth_method;
        if (form.azure_auth_method == M::Interactive || form.azure_auth_method == M::InteractiveBrowser) {
            if (auto t = trimmed(form.tenant_id); !t.empty()) {
                c.tenant_id = t;
            }
        }
        if (form.azure_auth_method == M::InteractiveBrowser) {
            if (auto t = trimmed(form.azure_client_id); !t.empty()) {
                c.azure_client_id = t;
            }
        }
    }
    c.color = form.color;
    // For other engines the mode stays unset, so a choice made before switching engine is not
    // saved with them.
    if (pg_or_my || engine == DbType::MongoDB || engine == DbType::Redis) {
        c.ssl_mode = form.ssl_mode;
        if (auto ca = trimmed(form.ssl_ca); !ca.empty()) {
            c.ssl_ca = std::filesystem::path(ca);
        }
    }
    // A flavor that does not belong to the chosen engine is left out rather than reported.
    if (form.flavor && family(*form.flavor) == engine) {
        c.flavor = form.flavor;
    }
    if (pg_or_my && form.iam) {
        c.db_auth = cfg::DbAuth::GcpIam;
    }
    c.folder = form.folder;
    c.hidden_schemas = form.hidden_schemas;
    // Only a new connection gets these two; when editing, a list the user emptied stays empty.
    if (engine == DbType::MongoDB && new_connection && c.hidden_schemas.empty()) {
        c.hidden_schemas = {"config", "local"};
    }
    if (engine == DbType::MongoDB && !uri.empty()) {
        // Stores the URI that `split_uri_password` hands back, not the text as typed.
        c.uri = engine::db::split_uri_password(uri).uri;
    }
    if (engine == DbType::MongoDB) {
        if (auto a = trimmed(form.auth_source); !a.empty()) {
            c.auth_source = a;
        }
    }
    return c;
}

// Says nothing when no password would be sent: the field is empty, or the sign-in method hides it.
// Engines without a TLS choice give no warning either.
std::optional<std::string> tls_warning(const TuiConnectionForm& form) {
    if (hidden(form, ConnectionField::TlsMode) || hidden(form, ConnectionField::Password) || form.password.empty()) {
        return std::nullopt;
    }
    if (form.ssl_mode == cfg::SslMode::Disable) {
        return std::string("⚠ SSL désactivé : le mot de passe part en clair");
    }
    // Neither mode checks the server's certificate; Prefer is also the mode a URL without one
    // gets, so this warning is common after pasting.
    if (form.ssl_mode == cfg::SslMode::Prefer || form.ssl_mode == cfg::SslMode::Require) {
        return std::string("⚠ Certificat du serveur non vérifié : le mot de passe peut aller à un imposteur");
    }
    return std::nullopt;
}

}  // namespace ql::tui
