#include "engine/db/azure.hpp"

#include <string>
#include <utility>

namespace ql::engine::db {

tds::ClientSettings azure_client_settings(const config::ConnectionConfig& config) {
    tds::ClientSettings settings;
    settings.host = config.host.value_or(std::string(AZURE_PLACEHOLDER_HOST));
    settings.port = config.port.value_or(1433);
    settings.database = config.database;
    settings.user = config.username.value_or("");
    settings.password = config.password.value_or("");
    settings.encryption = tds::EncryptMode::Required;
    settings.verify = tds::TlsVerify::ChainAndHost;
    settings.ca_file.clear();
    settings.app_name.clear();
    return settings;
}

std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop) {
    const auto method = config.azure_auth_method.value_or(config::AzureAuthMethod::Credentials);
    if (method == config::AzureAuthMethod::Credentials) {
        return tds::Client::connect(azure_client_settings(config), std::move(stop));
    }
    tds::TdsError error;
    error.kind = tds::TdsError::Kind::Protocol;
    error.message =
        "Azure SQL : cette méthode de connexion n’est pas encore disponible ; choisis l’identifiant et le mot de "
        "passe SQL.";
    return std::unexpected(std::move(error));
}

}  // namespace ql::engine::db
