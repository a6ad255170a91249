// Opening a TDS client to Azure SQL. Only the SQL login works for now; the sign-in methods
// that obtain an access token are refused with a clear text until they exist.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

#include "engine/config/config.hpp"
#include "lib/tds/client.hpp"

namespace ql::engine::db {

// The server name used when an Azure SQL connection names no host.
inline constexpr std::string_view AZURE_PLACEHOLDER_HOST = "server.database.windows.net";

// The login settings of an Azure SQL connection: always encrypted, the certificate always
// checked against the system's roots and the host name, whatever the TLS mode says.
[[nodiscard]] tds::ClientSettings azure_client_settings(const config::ConnectionConfig& config);

// Opens the client by the connection's sign-in method.
[[nodiscard]] std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop);

}  // namespace ql::engine::db
