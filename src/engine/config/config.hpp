// The saved state shared by both front ends: the records of "config.toml", their
// choice types, loading and saving, and connection look-ups.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/persisted.hpp"

namespace ql::engine::secrets {
class SecretStore;
}

namespace ql::engine::config {

// The order of every choice type is the index used by every per-engine table.
enum class DbType : std::uint8_t { Postgres, MySQL, SQLite, SQLServer, Azure, MongoDB, Redis };
enum class SslMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };
enum class AzureAuthMethod : std::uint8_t { Credentials, Interactive, ManagedIdentity, InteractiveBrowser };
enum class DbFlavor : std::uint8_t { MariaDb, PlanetScale, CockroachDb, TimescaleDb, Supabase, Neon, Redshift };
enum class DbAuth : std::uint8_t { Password, GcpIam };

using Rgb = std::array<std::uint8_t, 3>;

struct ConnectionConfig {
    std::string name;
    DbType db_type = DbType::Postgres;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string database;
    std::optional<AzureAuthMethod> azure_auth_method;
    std::optional<std::string> tenant_id;
    std::optional<std::string> azure_client_id;
    std::optional<Rgb> color;
    std::optional<SslMode> ssl_mode;
    std::optional<std::filesystem::path> ssl_ca;
    std::optional<DbFlavor> flavor;
    std::optional<DbAuth> db_auth;
    std::optional<std::string> folder;
    std::vector<std::string> hidden_schemas;
    std::optional<std::string> uri;
    std::optional<std::string> auth_source;

    bool operator==(const ConnectionConfig&) const = default;
};

struct AppConfig {
    std::vector<ConnectionConfig> connections;
    std::optional<std::string> last_connection;
    std::optional<std::string> skipped_version;
    std::optional<std::string> theme;
    std::vector<std::string> folders;

    bool operator==(const AppConfig&) const = default;
};

// What the reading machinery needs to read these records and choices.
template <>
struct ChoiceNames<DbType> {
    static constexpr std::string_view type_name = "DbType";
    static constexpr std::array<std::string_view, 7> names{"Postgres", "MySQL",   "SQLite", "SQLServer",
                                                           "Azure",    "MongoDB", "Redis"};
};
template <>
struct ChoiceNames<SslMode> {
    static constexpr std::string_view type_name = "SslMode";
    static constexpr std::array<std::string_view, 5> names{"Disable", "Prefer", "Require", "VerifyCa", "VerifyFull"};
};
template <>
struct ChoiceNames<AzureAuthMethod> {
    static constexpr std::string_view type_name = "AzureAuthMethod";
    static constexpr std::array<std::string_view, 4> names{"Credentials", "Interactive", "ManagedIdentity",
                                                           "InteractiveBrowser"};
};
template <>
struct ChoiceNames<DbFlavor> {
    static constexpr std::string_view type_name = "DbFlavor";
    static constexpr std::array<std::string_view, 7> names{"MariaDb",  "PlanetScale", "CockroachDb", "TimescaleDb",
                                                           "Supabase", "Neon",        "Redshift"};
};
template <>
struct ChoiceNames<DbAuth> {
    static constexpr std::string_view type_name = "DbAuth";
    static constexpr std::array<std::string_view, 2> names{"Password", "GcpIam"};
};

template <>
struct RecordReader<ConnectionConfig> {
    static RecordLayout<ConnectionConfig> layout();
};
template <>
struct RecordReader<AppConfig> {
    static RecordLayout<AppConfig> layout();
};

// Variant names exactly as written in the file ("Postgres", "VerifyFull", ...).
[[nodiscard]] std::string_view variant_name(DbType v) noexcept;
[[nodiscard]] std::string_view variant_name(SslMode v) noexcept;
[[nodiscard]] std::string_view variant_name(AzureAuthMethod v) noexcept;
[[nodiscard]] std::string_view variant_name(DbFlavor v) noexcept;
[[nodiscard]] std::string_view variant_name(DbAuth v) noexcept;

// "config.toml" in config_dir().
[[nodiscard]] std::expected<std::filesystem::path, std::string> config_file_path();

// A missing file gives the default configuration and creates nothing. Passwords absent
// from the file are taken from the process-wide secret store.
[[nodiscard]] std::expected<AppConfig, std::string> load_config();
[[nodiscard]] std::expected<AppConfig, std::string> load_config(secrets::SecretStore& store);
// The two halves of load_config: the file alone (no secret-store call), then the
// passwords absent from it taken from the store (blocking keyring calls: off any frame).
[[nodiscard]] std::expected<AppConfig, std::string> load_config_file();
[[nodiscard]] std::expected<void, std::string> fill_secrets(AppConfig& config);
[[nodiscard]] std::expected<void, std::string> fill_secrets(AppConfig& config, secrets::SecretStore& store);
// Gives the connections of `target` the secrets they lack from the same connection of
// `loaded` (same name and the same place among connections of that name; a `uri` only
// when it is the same without its password): for changes made while secrets were read.
void merge_secrets(AppConfig& target, const AppConfig& loaded);
// The first connection of `loaded` with the connection's name.
void merge_secrets(ConnectionConfig& target, const AppConfig& loaded);

// Writes the whole file atomically (mode 0600). Passwords go to the secret store and are
// left out of the file, unless the store only keeps them for this run: then they stay in
// the file (with a warning in the log) so that they are not lost at exit.
[[nodiscard]] std::expected<void, std::string> save_config(const AppConfig& config);
[[nodiscard]] std::expected<void, std::string> save_config(const AppConfig& config,
                                                           secrets::SecretStore& store, bool persistent);

// The TOML text that save_config writes. Without passwords, the `password` keys are left
// out and a `uri` is written without the password of its user information.
[[nodiscard]] std::expected<std::string, std::string> config_to_toml(const AppConfig& config,
                                                                     bool with_passwords);
// Reads an AppConfig from TOML text by the strict reading rules (no secret store).
[[nodiscard]] std::expected<AppConfig, std::string> config_from_toml(std::string_view text);

// The secret-store accounts that hold a connection's password and the password of its
// `uri` (a URL's user information), kept apart so that both survive. Names need not be
// unique: `occurrence` counts the connections of the same name before this one in the
// list, and every one after the first gets its number after the kind ("password.2:{}",
// "password.3:{}"…) so each keeps its own secret. The number sits before the colon so no
// connection name, and no chunk entry of the keyring store ("<account>#<n>"), can meet it.
[[nodiscard]] std::string password_account(std::string_view connection_name, std::size_t occurrence = 0);
[[nodiscard]] std::string uri_password_account(std::string_view connection_name, std::size_t occurrence = 0);
// For each connection, how many before it in the list share its name.
[[nodiscard]] std::vector<std::size_t> name_occurrences(const std::vector<ConnectionConfig>& connections);

void push_connection(std::vector<ConnectionConfig>& connections, ConnectionConfig connection);
[[nodiscard]] const ConnectionConfig* find_connection(const std::vector<ConnectionConfig>& connections,
                                                      std::string_view name);
[[nodiscard]] ConnectionConfig* find_connection(std::vector<ConnectionConfig>& connections,
                                                std::string_view name);

// The name back when that connection is open, else "{} n'est pas connectée".
template <typename OpenConnections>
[[nodiscard]] std::expected<std::string, std::string> ensure_connected(std::string_view name,
                                                                       const OpenConnections& open) {
    if (open.find(std::string(name)) != open.end()) {
        return std::string(name);
    }
    return std::unexpected(std::string(name) + " n'est pas connectée");
}

}  // namespace ql::engine::config
