// The connection form's state: what it starts with, the engine switch and its defaults, the
// service flavour, filling from a pasted URL, and the check that turns it into a saved
// connection record.
#pragma once

#include "engine/config/config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::dialogs {

using engine::config::AppConfig;
using engine::config::AzureAuthMethod;
using engine::config::ConnectionConfig;
using engine::config::DbFlavor;
using engine::config::DbType;
using engine::config::Rgb;
using engine::config::SslMode;

namespace test_status {
struct Untested {};
struct Succeeded {};
struct Failed {
    std::string message;
};
}  // namespace test_status
using TestStatus = std::variant<test_status::Untested, test_status::Succeeded, test_status::Failed>;

// Texts are kept as typed; trimming and parsing happen once, on save or test.
struct ConnectionForm {
    std::string name;
    std::string host;
    std::string port;
    std::string username;
    std::string password;
    std::string database;
    std::string tenant_id;
    std::string azure_client_id;
    std::string ssl_ca;
    std::string paste_url;
    std::vector<ConnectionConfig> tested;  // every configuration tested from this form, oldest first
    std::string folder;
    std::vector<std::string> folder_options;
    std::vector<std::string> hidden_schemas;
    std::string uri;
    std::string auth_source;
    std::optional<std::string> saved_name;
    std::optional<std::string> paste_error;
    std::optional<std::string> error;
    std::optional<std::vector<std::string>> schema_names;
    TestStatus test_status;
    std::optional<Rgb> color;
    bool gcp_iam = false;
    bool testing = false;
    bool uri_mode = false;
    std::uint8_t advanced_state = 2;  // 2 just opened, 1 shown, 0 reset
    AzureAuthMethod azure_auth_method = AzureAuthMethod::Credentials;
    SslMode ssl_mode = SslMode::Prefer;
    DbType db_type = DbType::Postgres;
    std::optional<DbFlavor> flavor;
    // The test whose result this form waits for; a result of any other job is not its own.
    std::optional<std::uint64_t> test_job;
    // Set once a field is edited by the user: a stray click beside the dialog must not
    // throw the typing away.
    bool edited = false;
};

[[nodiscard]] ConnectionConfig default_connection_config();
[[nodiscard]] std::string_view default_port(DbType type);
[[nodiscard]] DbType flavor_family(DbFlavor flavor);
[[nodiscard]] std::string_view flavor_label(DbFlavor flavor);

// A new form (from the defaults) or one for a saved connection; `schema_names` are the
// names the open connection of that name holds, when it is open.
[[nodiscard]] ConnectionForm new_connection_form(const std::vector<std::string>& folder_options,
                                                 std::string folder = {});
[[nodiscard]] ConnectionForm edit_connection_form(const ConnectionConfig& saved,
                                                  const std::vector<std::string>& folder_options,
                                                  std::optional<std::vector<std::string>> schema_names);

void apply_engine_defaults(ConnectionForm& form, DbType engine);
void choose_flavor(ConnectionForm& form, std::optional<DbFlavor> flavor);
void fill_from_url(ConnectionForm& form);

// Optional "+" then digits, within 0..255.
[[nodiscard]] std::optional<std::uint8_t> parse_u8(std::string_view text);
[[nodiscard]] std::optional<std::string> trimmed_or_none(std::string_view text);

[[nodiscard]] std::expected<ConnectionConfig, std::string> validate_connection_form(
    const ConnectionForm& form, const std::vector<ConnectionConfig>& saved);

// The warning shown beside the TLS choice while a password would go to a server whose
// certificate nobody checks; none otherwise.
[[nodiscard]] std::optional<std::string> tls_warning(const ConnectionForm& form);

// Whether an open connection may stay open across a change of its saved settings.
[[nodiscard]] bool equivalent_connection(const ConnectionConfig& a, const ConnectionConfig& b);

}  // namespace ql::gui::dialogs
