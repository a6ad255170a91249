// Opening a TDS client to Azure SQL by the connection's sign-in method: SQL login, a token
// from the Azure command-line tool, from the machine's managed identity, or from an
// interactive Entra ID sign-in in the browser.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"
#include "engine/db/entra_interactive.hpp"
#include "engine/db/http_client.hpp"
#include "lib/tds/client.hpp"

namespace ql::engine::db {

inline constexpr auto MANAGED_IDENTITY_TIMEOUT = std::chrono::seconds(15);
// The Azure command-line tool gets this long before it is killed.
inline constexpr auto AZURE_CLI_TIME_LIMIT = std::chrono::seconds(120);

inline constexpr std::string_view NO_MANAGED_IDENTITY_ERROR =
    "Aucune identité managée disponible : cette machine n'est pas une ressource Azure avec identité (VM, App "
    "Service, Functions, Container Apps…) ou le point de terminaison d'identité ne répond pas";
inline constexpr std::string_view MISSING_HOST_ERROR =
    "Serveur Azure SQL manquant : indique l'hôte de la connexion (par exemple monserveur.database.windows.net).";

// Where the sign-in methods reach outside; the defaults are the real ones.
struct AzureSignInOptions {
    std::chrono::milliseconds cli_time_limit = AZURE_CLI_TIME_LIMIT;
    std::string imds_endpoint = "http://169.254.169.254/metadata/identity/oauth2/token";
    HttpOptions managed_identity_http{MANAGED_IDENTITY_TIMEOUT, std::chrono::seconds(10), std::size_t{1} << 20, {}};
    // Builds the browser sign-in's environment (tests swap the browser, clock, store...);
    // its store then counts as the desktop keyring when `keyring_persistent` says so.
    std::function<SignInEnv(bool interactive)> sign_in_env;
    bool keyring_persistent = true;
};

// The login settings of an Azure SQL connection: always encrypted, the certificate always
// checked against the system's roots and the host name, whatever the TLS mode says.
[[nodiscard]] tds::ClientSettings azure_client_settings(const config::ConnectionConfig& config);

// Opens the client by the connection's sign-in method. `interactive` false (a reconnect)
// never opens a browser.
[[nodiscard]] std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop, bool interactive = true);
[[nodiscard]] std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop, bool interactive,
    const AzureSignInOptions& options);

// The client id of a user-assigned identity, none for the system-assigned one, or the error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> parse_managed_identity_client_id(
    const std::optional<std::string>& username);

// The token of each method on its own (no SQL Server involved).
[[nodiscard]] std::expected<std::string, std::string> azure_cli_token(const config::ConnectionConfig& config,
                                                                      const std::stop_token& stop,
                                                                      const AzureSignInOptions& options);
[[nodiscard]] std::expected<std::string, std::string> managed_identity_token(const config::ConnectionConfig& config,
                                                                             const std::stop_token& stop,
                                                                             const AzureSignInOptions& options);
// The access token of a managed-identity endpoint's answer, or the user's error text
// (`client_id`: the user-assigned identity asked for, none for the system one).
[[nodiscard]] std::expected<std::string, std::string> read_managed_identity_answer(
    const HttpAnswer& answer, const std::optional<std::string>& client_id);

}  // namespace ql::engine::db
