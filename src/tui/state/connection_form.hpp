// The dialog that adds a saved connection or changes one: its fields, which of them an
// engine shows, filling it from a URL, and building the configuration record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/config.hpp"

namespace ql::tui {

enum class ConnectionField : std::uint8_t {
    Name, Uri, Flavor, Engine, AzureMethod, Tenant, ClientId, Host, Port, AuthSelector, Username, Password,
    AuthDatabase, DatabaseName, TlsMode, CaCertificate
};
inline constexpr std::size_t kConnectionFieldCount = 16;

struct TuiConnectionForm {
    std::string name = "New Connection";
    std::string uri;
    std::optional<engine::config::DbFlavor> flavor;
    engine::config::DbType db_type = engine::config::DbType::Postgres;
    engine::config::AzureAuthMethod azure_auth_method = engine::config::AzureAuthMethod::Credentials;
    std::string tenant_id = "common";
    std::string azure_client_id;
    std::string host = "localhost";
    std::string port = "5432";
    bool iam = false;
    std::string username = "postgres";
    std::string password;
    std::string auth_source;
    std::string database = "postgres";
    engine::config::SslMode ssl_mode = engine::config::SslMode::Prefer;
    std::string ssl_ca;
    std::optional<engine::config::Rgb> color;
    std::optional<std::string> folder;
    std::vector<std::string> hidden_schemas;
    ConnectionField focus = ConnectionField::Name;
    std::size_t cursor = 14;
    // What the URI field held right after it filled the form: Enter on it again saves.
    std::optional<std::string> filled_from_uri;
};

[[nodiscard]] bool is_form_field_hidden(ConnectionField field, engine::config::DbType engine,
                                        engine::config::AzureAuthMethod method, bool iam);
[[nodiscard]] bool is_text_field(ConnectionField field);
[[nodiscard]] const std::string* field_text(const TuiConnectionForm& form, ConnectionField field);
void set_form_engine(TuiConnectionForm& form, engine::config::DbType engine);
void cycle_flavor(TuiConnectionForm& form, int direction);
// Fills the form from its URI field; the parser's error text on failure.
[[nodiscard]] std::optional<std::string> apply_url_to_form(TuiConnectionForm& form);
// The record the form describes, or the message that says why it cannot be saved.
[[nodiscard]] std::expected<engine::config::ConnectionConfig, std::string> form_to_config(
    const TuiConnectionForm& form, bool new_connection);
// The warning the form shows while the TLS mode lets a password go without a checked
// certificate; none otherwise.
[[nodiscard]] std::optional<std::string> tls_warning(const TuiConnectionForm& form);


}  // namespace ql::tui
