// "config.toml": its records' field descriptors, the writer with the file's fixed layout,
// and load/save with the passwords kept in the secret store.
#include "engine/config/config.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "engine/config/persisted.hpp"
#include "engine/secrets/secrets.hpp"

namespace ql::engine::config {

std::string toml_basic_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}


namespace {
constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::config";
// Far above any real connection list; a planted endless file must not fill memory.
constexpr std::size_t MAX_CONFIG_BYTES = std::size_t{16} << 20;
}  // namespace

namespace {

constexpr std::array CONNECTION_FIELDS{
    field<&ConnectionConfig::name>("name", true),
    field<&ConnectionConfig::db_type>("db_type", true),
    field<&ConnectionConfig::host>("host", false),
    field<&ConnectionConfig::port>("port", false),
    field<&ConnectionConfig::username>("username", false),
    field<&ConnectionConfig::password>("password", false, true),
    field<&ConnectionConfig::database>("database", true),
    field<&ConnectionConfig::azure_auth_method>("azure_auth_method", false),
    field<&ConnectionConfig::tenant_id>("tenant_id", false),
    field<&ConnectionConfig::azure_client_id>("azure_client_id", false),
    field<&ConnectionConfig::color>("color", false),
    field<&ConnectionConfig::ssl_mode>("ssl_mode", false),
    field<&ConnectionConfig::ssl_ca>("ssl_ca", false),
    field<&ConnectionConfig::flavor>("flavor", false),
    field<&ConnectionConfig::db_auth>("db_auth", false),
    field<&ConnectionConfig::folder>("folder", false),
    field<&ConnectionConfig::hidden_schemas>("hidden_schemas", false),
    // A URL may carry a password in its user information.
    field<&ConnectionConfig::uri>("uri", false, true),
    field<&ConnectionConfig::auth_source>("auth_source", false),
};

constexpr std::array APP_FIELDS{
    field<&AppConfig::connections>("connections", true),
    field<&AppConfig::last_connection>("last_connection", false),
    field<&AppConfig::skipped_version>("skipped_version", false),
    field<&AppConfig::theme>("theme", false),
    field<&AppConfig::folders>("folders", false),
};

template <typename E>
std::string_view name_of(E v) noexcept {
    const auto& names = ChoiceNames<E>::names;
    const auto index = static_cast<std::size_t>(v);
    return index < names.size() ? names[index] : std::string_view{};
}


class TomlWriter {
public:
    [[nodiscard]] std::expected<void, std::string> text(std::string_view key, std::string_view value) {
        if (!ql::base::is_valid_utf8(value)) {
            return std::unexpected(fmt::format("`{}` contains invalid UTF-8 characters", key));
        }
        line(key, toml_basic_string(value));
        return {};
    }
    [[nodiscard]] std::expected<void, std::string> opt_text(std::string_view key,
                                                            const std::optional<std::string>& value) {
        return value ? text(key, *value) : std::expected<void, std::string>{};
    }
    void raw(std::string_view key, std::string_view value) { line(key, value); }

    // Two or more elements go over several lines, four spaces in, each followed by a comma.
    void array(std::string_view key, const std::vector<std::string>& elements) {
        out_ += key;
        out_ += " = [";
        if (elements.size() == 1) {
            out_ += elements.front();
        } else if (elements.size() > 1) {
            out_ += '\n';
            for (const auto& element : elements) {
                out_ += "    ";
                out_ += element;
                out_ += ",\n";
            }
        }
        out_ += "]\n";
    }
    [[nodiscard]] std::expected<void, std::string> text_array(std::string_view key,
                                                              const std::vector<std::string>& values) {
        std::vector<std::string> elements;
        elements.reserve(values.size());
        for (const auto& value : values) {
            if (!ql::base::is_valid_utf8(value)) {
                return std::unexpected(fmt::format("`{}` contains invalid UTF-8 characters", key));
            }
            elements.push_back(toml_basic_string(value));
        }
        array(key, elements);
        return {};
    }
    void blank_line_unless_first() {
        if (!out_.empty()) {
            out_ += '\n';
        }
    }
    void header(std::string_view text) {
        out_ += text;
        out_ += '\n';
    }
    [[nodiscard]] std::string take() && { return std::move(out_); }

private:
    void line(std::string_view key, std::string_view value) {
        out_ += key;
        out_ += " = ";
        out_ += value;
        out_ += '\n';
    }
    std::string out_;
};

// Where the password of "scheme://user:password@host/..." sits: the '@' that ends the
// user information and the ':' before the password, when there is one.
struct UriUserInfo {
    std::size_t at = 0;
    std::optional<std::size_t> colon;
};

std::optional<UriUserInfo> uri_user_info(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t begin = scheme_end + 3;
    std::size_t end = uri.find_first_of("/?#", begin);
    if (end == std::string_view::npos) {
        end = uri.size();
    }
    const std::string_view authority = uri.substr(begin, end - begin);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    UriUserInfo info{begin + at, std::nullopt};
    if (const auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
        info.colon = begin + colon;
    }
    return info;
}

struct SplitUri {
    std::string without_password;
    std::optional<std::string> password;
};

SplitUri split_uri_password(const std::string& uri) {
    const auto info = uri_user_info(uri);
    if (!info || !info->colon) {
        return SplitUri{uri, std::nullopt};
    }
    std::string password = uri.substr(*info->colon + 1, info->at - *info->colon - 1);
    std::string without = uri.substr(0, *info->colon) + uri.substr(info->at);
    return SplitUri{std::move(without), std::move(password)};
}

// Puts a stored password back into a URL that has user information without one.
std::optional<std::string> with_uri_password(const std::string& uri, std::string_view password) {
    const auto info = uri_user_info(uri);
    if (!info || info->colon) {
        return std::nullopt;
    }
    std::string out = uri.substr(0, info->at);
    out += ':';
    out += password;
    out += uri.substr(info->at);
    return out;
}

std::expected<void, std::string> write_connection(TomlWriter& w, const ConnectionConfig& c,
                                                  bool with_passwords) {
    w.blank_line_unless_first();
    w.header("[[connections]]");
    std::expected<void, std::string> ok;
    if (ok = w.text("name", c.name); !ok) {
        return ok;
    }
    w.raw("db_type", toml_basic_string(name_of(c.db_type)));
    if (ok = w.opt_text("host", c.host); !ok) {
        return ok;
    }
    if (c.port) {
        w.raw("port", fmt::format("{}", *c.port));
    }
    if (ok = w.opt_text("username", c.username); !ok) {
        return ok;
    }
    if (with_passwords) {
        if (ok = w.opt_text("password", c.password); !ok) {
            return ok;
        }
    }
    if (ok = w.text("database", c.database); !ok) {
        return ok;
    }
    if (c.azure_auth_method) {
        w.raw("azure_auth_method", toml_basic_string(name_of(*c.azure_auth_method)));
    }
    if (ok = w.opt_text("tenant_id", c.tenant_id); !ok) {
        return ok;
    }
    if (ok = w.opt_text("azure_client_id", c.azure_client_id); !ok) {
        return ok;
    }
    if (c.color) {
        w.array("color", {fmt::format("{}", (*c.color)[0]), fmt::format("{}", (*c.color)[1]),
                          fmt::format("{}", (*c.color)[2])});
    }
    if (c.ssl_mode) {
        w.raw("ssl_mode", toml_basic_string(name_of(*c.ssl_mode)));
    }
    if (c.ssl_ca) {
        const std::string& bytes = c.ssl_ca->native();
        if (!ql::base::is_valid_utf8(bytes)) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
        w.raw("ssl_ca", toml_basic_string(bytes));
    }
    if (c.flavor) {
        w.raw("flavor", toml_basic_string(name_of(*c.flavor)));
    }
    if (c.db_auth) {
        w.raw("db_auth", toml_basic_string(name_of(*c.db_auth)));
    }
    if (ok = w.opt_text("folder", c.folder); !ok) {
        return ok;
    }
    if (!c.hidden_schemas.empty()) {
        if (ok = w.text_array("hidden_schemas", c.hidden_schemas); !ok) {
            return ok;
        }
    }
    if (c.uri) {
        const std::string uri = with_passwords ? *c.uri : split_uri_password(*c.uri).without_password;
        if (ok = w.text("uri", uri); !ok) {
            return ok;
        }
    }
    return w.opt_text("auth_source", c.auth_source);
}


// Makes the stored secret of an account equal `wanted`; an unchanged value is not
// written again, so a save does not rewrite every keyring entry.
std::expected<void, std::string> sync_secret(secrets::SecretStore& store, const std::string& account,
                                             const std::optional<std::string>& wanted) {
    auto current = store.get(account);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    if (wanted) {
        if (*current != wanted) {
            return store.set(account, *wanted);
        }
        return {};
    }
    if (current->has_value()) {
        return store.remove(account);
    }
    return {};
}

}  // namespace

RecordLayout<ConnectionConfig> RecordReader<ConnectionConfig>::layout() {
    return RecordLayout<ConnectionConfig>{"ConnectionConfig", 7, CONNECTION_FIELDS};
}
RecordLayout<AppConfig> RecordReader<AppConfig>::layout() {
    return RecordLayout<AppConfig>{"AppConfig", 2, APP_FIELDS};
}

std::string_view variant_name(DbType v) noexcept {
    return name_of(v);
}
std::string_view variant_name(SslMode v) noexcept {
    return name_of(v);
}
std::string_view variant_name(AzureAuthMethod v) noexcept {
    return name_of(v);
}
std::string_view variant_name(DbFlavor v) noexcept {
    return name_of(v);
}
std::string_view variant_name(DbAuth v) noexcept {
    return name_of(v);
}

std::string password_account(std::string_view connection_name, std::size_t occurrence) {
    return occurrence == 0 ? fmt::format("password:{}", connection_name)
                           : fmt::format("password.{}:{}", occurrence + 1, connection_name);
}

std::string uri_password_account(std::string_view connection_name, std::size_t occurrence) {
    return occurrence == 0 ? fmt::format("uri-password:{}", connection_name)
                           : fmt::format("uri-password.{}:{}", occurrence + 1, connection_name);
}

std::vector<std::size_t> name_occurrences(const std::vector<ConnectionConfig>& connections) {
    std::vector<std::size_t> occurrences;
    occurrences.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        std::size_t before = 0;
        for (std::size_t j = 0; j < i; ++j) {
            before += connections[j].name == connections[i].name ? 1 : 0;
        }
        occurrences.push_back(before);
    }
    return occurrences;
}

std::expected<std::filesystem::path, std::string> config_file_path() {
    auto dir = base::config_dir();
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return *dir / "config.toml";
}

std::expected<std::string, std::string> config_to_toml(const AppConfig& config, bool with_passwords) {
    TomlWriter w;
    if (config.connections.empty()) {
        w.raw("connections", "[]");
    }
    std::expected<void, std::string> ok;
    if (ok = w.opt_text("last_connection", config.last_connection); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (ok = w.opt_text("skipped_version", config.skipped_version); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (ok = w.opt_text("theme", config.theme); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (!config.folders.empty()) {
        if (ok = w.text_array("folders", config.folders); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    for (const auto& connection : config.connections) {
        if (ok = write_connection(w, connection, with_passwords); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    return std::move(w).take();
}

std::expected<AppConfig, std::string> config_from_toml(std::string_view text) {
    auto value = parse_toml(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto config = read_value<AppConfig>(*value);
    if (!config) {
        return std::unexpected(toml_error_text(config.error()));
    }
    return std::move(*config);
}

std::expected<AppConfig, std::string> load_config() {
    return load_config(secrets::secret_store().store);
}

std::expected<AppConfig, std::string> load_config(secrets::SecretStore& store) {
    auto config = load_config_file();
    if (!config) {
        return config;
    }
    if (auto filled = fill_secrets(*config, store); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    return config;
}

std::expected<AppConfig, std::string> load_config_file() {
    auto path = config_file_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    std::error_code ec;
    const auto status = std::filesystem::status(*path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        return AppConfig{};
    }
    auto text = base::read_settings_file(*path, MAX_CONFIG_BYTES);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return config_from_toml(*text);
}

std::expected<void, std::string> fill_secrets(AppConfig& config) {
    return fill_secrets(config, secrets::secret_store().store);
}

std::expected<void, std::string> fill_secrets(AppConfig& config, secrets::SecretStore& store) {
    // One read of every secret instead of a keyring call or two per connection; the
    // secrets read stay known, so saving them unchanged makes no call. When it fails,
    // each get below asks on its own and gives its own error.
    if (auto all = store.read_all(); !all) {
        base::log_warn(LOG_TARGET, "reading every secret at once failed: {}", all.error());
    }
    // A store that fails here fails the load: carrying on without the password would let
    // the next save remove it from the store for good.
    const std::vector<std::size_t> occurrences = name_occurrences(config.connections);
    for (std::size_t i = 0; i < config.connections.size(); ++i) {
        ConnectionConfig& connection = config.connections[i];
        if (!connection.password) {
            auto stored = store.get(password_account(connection.name, occurrences[i]));
            if (!stored) {
                return std::unexpected(std::move(stored.error()));
            }
            connection.password = std::move(*stored);
        }
        if (connection.uri && !split_uri_password(*connection.uri).password) {
            auto stored = store.get(uri_password_account(connection.name, occurrences[i]));
            if (!stored) {
                return std::unexpected(std::move(stored.error()));
            }
            if (*stored) {
                if (auto uri = with_uri_password(*connection.uri, **stored)) {
                    connection.uri = std::move(*uri);
                }
            }
        }
    }
    return {};
}

namespace {

// The secrets `loaded` holds for a connection that `target` lacks: a password it has
// none of, and the password of a `uri` that is otherwise the same.
void merge_connection_secrets(ConnectionConfig& target, const ConnectionConfig& loaded) {
    if (!target.password && loaded.password) {
        target.password = loaded.password;
    }
    if (target.uri && loaded.uri && !split_uri_password(*target.uri).password) {
        const SplitUri split = split_uri_password(*loaded.uri);
        if (split.password && split.without_password == *target.uri) {
            target.uri = loaded.uri;
        }
    }
}

}  // namespace

void merge_secrets(AppConfig& target, const AppConfig& loaded) {
    const std::vector<std::size_t> target_occurrences = name_occurrences(target.connections);
    const std::vector<std::size_t> loaded_occurrences = name_occurrences(loaded.connections);
    for (std::size_t i = 0; i < target.connections.size(); ++i) {
        for (std::size_t j = 0; j < loaded.connections.size(); ++j) {
            if (loaded_occurrences[j] == target_occurrences[i] &&
                loaded.connections[j].name == target.connections[i].name) {
                merge_connection_secrets(target.connections[i], loaded.connections[j]);
                break;
            }
        }
    }
}

void merge_secrets(ConnectionConfig& target, const AppConfig& loaded) {
    if (const ConnectionConfig* found = find_connection(loaded.connections, target.name)) {
        merge_connection_secrets(target, *found);
    }
}

std::expected<void, std::string> save_config(const AppConfig& config) {
    auto ref = secrets::secret_store();
    return save_config(config, ref.store, ref.persistent);
}

std::expected<void, std::string> save_config(const AppConfig& config, secrets::SecretStore& store,
                                             bool persistent) {
    auto path = config_file_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    auto text = config_to_toml(config, !persistent);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (persistent) {
        const std::vector<std::size_t> occurrences = name_occurrences(config.connections);
        for (std::size_t i = 0; i < config.connections.size(); ++i) {
            const ConnectionConfig& connection = config.connections[i];
            if (auto ok = sync_secret(store, password_account(connection.name, occurrences[i]), connection.password);
                !ok) {
                return ok;
            }
            std::optional<std::string> uri_password;
            if (connection.uri) {
                uri_password = split_uri_password(*connection.uri).password;
            }
            if (auto ok = sync_secret(store, uri_password_account(connection.name, occurrences[i]), uri_password);
                !ok) {
                return ok;
            }
        }
    } else {
        std::size_t kept = 0;
        for (const auto& connection : config.connections) {
            if (connection.password || (connection.uri && split_uri_password(*connection.uri).password)) {
                ++kept;
            }
        }
        if (kept > 0) {
            base::log_warn(
                LOG_TARGET,
                "the secret store keeps secrets only for this run: {} connection password(s) left in {}",
                kept, path->string());
        }
    }
    return base::write_atomic(*path, *text);
}

void push_connection(std::vector<ConnectionConfig>& connections, ConnectionConfig connection) {
    connections.push_back(std::move(connection));
}

const ConnectionConfig* find_connection(const std::vector<ConnectionConfig>& connections,
                                        std::string_view name) {
    for (const auto& connection : connections) {
        if (connection.name == name) {
            return &connection;
        }
    }
    return nullptr;
}

ConnectionConfig* find_connection(std::vector<ConnectionConfig>& connections, std::string_view name) {
    return const_cast<ConnectionConfig*>(find_connection(std::as_const(connections), name));
}

}  // namespace ql::engine::config
