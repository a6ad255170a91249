/*
 * Turns a connection's settings into an open TDS client for Azure SQL. acquire_azure_sql_token
 * checks the host, then branches on the sign-in method: a password login connects straight away,
 * while the other methods first obtain a token as text and hand it to connect_with_token. Both
 * routes build on azure_client_settings and end in connect_azure_sql. The host also decides which
 * cloud the command-line and managed-identity tokens are requested for. The token helpers report
 * failures as user-facing text, which acquire_azure_sql_token wraps in a TdsError.
 */
#include "engine/db/azure.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/config/persisted.hpp"
#include "engine/db/child_process.hpp"
#include "engine/sql/scan_chars.hpp"
#include "lib/tds/packet.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::azure";
using sql::scan::trim_white_space;

// Given once per process, whatever the number of connections.
std::atomic<bool> keyring_notice_sent{false};  // NOLINT: process-wide by design

// Gives local failures, such as a missing host or a refused token, the same error type as the TDS
// client's own, so callers handle a single type.
[[nodiscard]] tds::TdsError azure_error(std::string message) {
    return tds::error_of(tds::TdsError::Kind::Protocol, std::move(message));
}

[[nodiscard]] std::expected<std::unique_ptr<tds::Client>, tds::TdsError> connect_azure_sql(
    tds::ClientSettings settings, std::stop_token stop) {
    // Set here, on the by-value copy, because password and token connections both pass through
    // this function.
    settings.tcp_nodelay = true;
    return tds::Client::connect(settings, std::move(stop));
}

[[nodiscard]] std::expected<std::unique_ptr<tds::Client>, tds::TdsError> connect_with_token(
    const config::ConnectionConfig& config, std::string token, std::stop_token stop) {
    tds::ClientSettings settings = azure_client_settings(config);
    // The username may hold a managed identity's client ID rather than a SQL login, so user and
    // password are emptied and the token is left as the sole credential.
    settings.user.clear();
    settings.password.clear();
    settings.access_token = std::move(token);
    return connect_azure_sql(std::move(settings), std::move(stop));
}

[[nodiscard]] std::string resource_of(NationalCloud cloud) {
    return std::string(cloud_info(cloud).sql_resource);
}

// Returns a pointer into the process environment, not a copy, so it must be used before anything
// changes that variable. A value that is not valid UTF-8 is treated as unset.
[[nodiscard]] const char* env_text(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
    return value != nullptr && base::is_valid_utf8(value) ? value : nullptr;
}

[[nodiscard]] std::string url_query_value(std::string_view text) {
    // Encodes a single pair under the dummy key "x", then cuts off the two characters "x=": "a/b"
    // becomes "x=a%2Fb", then "a%2Fb".
    return form_urlencode({{"x", std::string(text)}}).substr(2);
}

// The first readable error text of a token endpoint answer.
[[nodiscard]] std::string identity_error_text(const HttpAnswer& answer) {
    // With exceptions turned off, a malformed body yields a discarded value. That is not an
    // object, so the function falls through to the bare HTTP status.
    const auto doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (doc.is_object()) {
        // The order matters: an OAuth error often has a short code in "error" beside a full
        // sentence in "error_description", and the sentence should win.
        for (const char* name : {"error_description", "message", "error"}) {
            if (const auto it = doc.find(name); it != doc.end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
    }
    return fmt::format("HTTP {}", answer.status);
}

}  // namespace

tds::ClientSettings azure_client_settings(const config::ConnectionConfig& config) {
    tds::ClientSettings settings;
    // Absent optional fields become empty text. An empty host is not refused here;
    // acquire_azure_sql_token does that before it asks for these settings.
    settings.host = config.host.value_or("");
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

// White space around the GUID is dropped, and a username of nothing else counts as absent. Other
// text, such as a leftover SQL login, is an error rather than a silent fallback to the system
// identity, which could sign in as a different account.
std::expected<std::optional<std::string>, std::string> parse_managed_identity_client_id(
    const std::optional<std::string>& username) {
    if (!username) {
        return std::nullopt;
    }
    const std::string_view trimmed = trim_white_space(*username);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (is_guid(trimmed)) {
        return std::string(trimmed);
    }
    return std::unexpected(fmt::format("« {} » n'est pas un ID client d'identité managée : attendu un GUID "
                                       "(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), ou laisse vide pour l'identité système",
                                       trimmed));
}

std::expected<std::string, std::string> azure_cli_token(const config::ConnectionConfig& config,
                                                        const std::stop_token& stop,
                                                        const AzureSignInOptions& options) {
    // The token is bound to one resource, so it has to be requested for the cloud the host belongs
    // to.
    const NationalCloud cloud = azure_cloud_of_host(config.host.value_or(""));
    std::vector<std::string> args{"az",     "account", "get-access-token", "--resource", resource_of(cloud),
                                  "--output", "json"};
    if (config.tenant_id) {
        // One "--tenant=value" argument: a value can never be read as another option.
        if (!is_domain_name(*config.tenant_id)) {
            return std::unexpected(
                std::string("Le tenant doit être un GUID ou un nom de domaine (lettres, chiffres, « . » et « - »)"));
        }
        args.push_back(fmt::format("--tenant={}", *config.tenant_id));
    }
    base::log_info(LOG_TARGET, "Acquiring Azure SQL token via Azure CLI ({}, tenant: {})...", cloud_info(cloud).name,
                   config.tenant_id ? std::string_view(*config.tenant_id) : std::string_view("default"));
    const ChildRun run = run_child(args, stop, options.cli_time_limit);
    // These checks run from the most specific cause to the least: a failed start, the time limit
    // and a cancellation each get their own message before the exit code is judged.
    if (run.spawn_error != 0) {
        return std::unexpected(fmt::format("Impossible de lancer Azure CLI (« az ») : est-il installé ? ({})",
                                           std::strerror(run.spawn_error)));  // NOLINT(concurrency-mt-unsafe)
    }
    if (run.timed_out) {
        // The cast drops fractions of a second: the default limit shows as 120, and 1500 ms would
        // show as 1.
        return std::unexpected(fmt::format(
            "Azure CLI n'a pas répondu en {} s.",
            std::chrono::duration_cast<std::chrono::seconds>(options.cli_time_limit).count()));
    }
    if (run.stopped) {
        return std::unexpected(std::string("Connexion annulée."));
    }
    if (run.exit_code != 0) {
        const std::string detail(trim_white_space(base::utf8_lossy(run.err)));
        // A second run, made only after a failure, asks which cloud the tool is set to so that the
        // advice fits. It has its own full time limit, so with the default options a failing call
        // can take up to about 240 s.
        const ChildRun shown = run_child({"az", "cloud", "show", "--query", "name", "--output", "tsv"}, stop,
                                         options.cli_time_limit);
        std::optional<std::string> active;
        // A failure of this query is not reported. It leaves `active` empty, and the error from
        // the first run is still the one shown.
        if (shown.spawn_error == 0 && !shown.timed_out && !shown.stopped && shown.exit_code == 0) {
            const std::string text(trim_white_space(base::utf8_lossy(shown.out)));
            if (!text.empty()) {
                active = text;
            }
        }
        const CloudInfo& info = cloud_info(cloud);
        // Advises a plain login when the tool is already on the host's cloud, or when its cloud is
        // unknown and the host is in the public one. An unknown cloud with a national-cloud host
        // therefore gets the advice to switch clouds first.
        if ((active && equals_ascii_ci(*active, info.cli_name)) || (!active && cloud == NationalCloud::Public)) {
            return std::unexpected(
                fmt::format("Azure CLI n'a pas fourni de jeton : {}. Lance `az login` d'abord.", detail));
        }
        return std::unexpected(fmt::format(
            "{}\n\nDétail d'Azure CLI : {}",
            fmt::format("Cet hôte est dans {} : lance `az cloud set --name {}` puis `az login`", info.french_name,
                        info.cli_name),
            detail));
    }
    // Exit code 0 alone does not prove there is a token, so the output must also parse.
    auto parsed = config::cli_token_from_json(base::utf8_lossy(run.out));
    if (!parsed) {
        return std::unexpected(fmt::format("Réponse d'Azure CLI illisible : {}", parsed.error()));
    }
    base::log_info(LOG_TARGET, "Azure CLI token acquired successfully");
    return std::move(parsed->access_token);
}

std::expected<std::string, std::string> managed_identity_token(const config::ConnectionConfig& config,
                                                               const std::stop_token& stop,
                                                               const AzureSignInOptions& options) {
    // Parsed before any request, so a mistyped client ID fails at once without network traffic.
    auto client_id = parse_managed_identity_client_id(config.username);
    if (!client_id) {
        return std::unexpected(std::move(client_id.error()));
    }
    const NationalCloud cloud = azure_cloud_of_host(config.host.value_or(""));
    base::log_info(LOG_TARGET, "Acquiring Azure SQL token via managed identity ({}, {})...", cloud_info(cloud).name,
                   client_id->value_or("system-assigned"));
    // The identity endpoints take the resource, i.e. the scope without "/.default".
    const std::string resource = resource_of(cloud);
    std::string url;
    std::vector<std::string> headers;
    // The presence of this variable selects the App Service style of endpoint; without it the
    // request goes to the address in options.imds_endpoint. The two differ in API version,
    // required header and support for a client ID.
    if (const char* endpoint = env_text("IDENTITY_ENDPOINT")) {
        if (*client_id) {
            return std::unexpected(std::string(
                "Les identités affectées par l'utilisateur ne sont pas prises en charge sur App Service / Functions / "
                "Container Apps : laisse l'ID client vide pour utiliser l'identité système"));
        }
        const char* secret = env_text("IDENTITY_HEADER");
        // The endpoint variable without its companion secret is an error; there is no fallback to
        // the other endpoint.
        if (secret == nullptr) {
            return std::unexpected(fmt::format("{}: {}", NO_MANAGED_IDENTITY_ERROR, "IDENTITY_HEADER absent"));
        }
        url = fmt::format("{}?api-version=2019-08-01&resource={}", endpoint, url_query_value(resource));
        headers.push_back(fmt::format("X-IDENTITY-HEADER: {}", secret));
    } else {
        url = fmt::format("{}?api-version=2018-02-01&resource={}", options.imds_endpoint, url_query_value(resource));
        if (*client_id) {
            url += fmt::format("&client_id={}", url_query_value(**client_id));
        }
        // The Azure instance metadata service refuses requests that lack this header.
        headers.emplace_back("Metadata: true");
    }
    auto answer = http_request("GET", url, headers, {}, options.managed_identity_http, stop);
    if (!answer) {
        // Nothing answering usually means the machine has no identity endpoint, so the user gets
        // that explanation instead of a transport error. Other transport failures keep their own
        // text.
        if (answer.error().unreachable) {
            return std::unexpected(std::string(NO_MANAGED_IDENTITY_ERROR));
        }
        return std::unexpected(
            fmt::format("Échec de l'obtention d'un jeton par identité managée : {}", answer.error().text));
    }
    auto token = read_managed_identity_answer(*answer, *client_id);
    if (token) {
        base::log_info(LOG_TARGET, "Managed Identity token acquired successfully");
    }
    return token;
}

std::expected<std::string, std::string> read_managed_identity_answer(const HttpAnswer& answer,
                                                                     const std::optional<std::string>& client_id) {
    // A success status is not enough: the body must be a JSON object with a textual access_token,
    // otherwise the answer is reported as having no token.
    if (answer.status >= 200 && answer.status <= 299) {
        const auto doc = nlohmann::json::parse(answer.body, nullptr, false);
        if (doc.is_object()) {
            if (const auto it = doc.find("access_token"); it != doc.end() && it->is_string()) {
                return it->get<std::string>();
            }
        }
        return std::unexpected(std::string(
            "Échec de l'obtention d'un jeton par identité managée : réponse sans jeton d'accès"));
    }
    const std::string text = identity_error_text(answer);
    // The cause is recognised by its wording, and `client_id` only selects which of the two hints
    // is shown. For example, a 400 whose error_description is "Identity not found" does not match
    // and ends in the general message with that text appended.
    if (text.find("not been assigned") != std::string::npos) {
        if (client_id) {
            return std::unexpected(
                fmt::format("L'identité managée d'ID client {} n'est pas affectée à cette ressource Azure", *client_id));
        }
        return std::unexpected(std::string(
            "Aucune identité managée système n'est activée sur cette ressource Azure (ou précise l'ID client d'une "
            "identité affectée par l'utilisateur)"));
    }
    return std::unexpected(fmt::format("Échec de l'obtention d'un jeton par identité managée : {}", text));
}

std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop, bool interactive) {
    return acquire_azure_sql_token(config, std::move(stop), interactive, AzureSignInOptions{});
}

std::expected<std::unique_ptr<tds::Client>, tds::TdsError> acquire_azure_sql_token(
    const config::ConnectionConfig& config, std::stop_token stop, bool interactive,
    const AzureSignInOptions& options) {
    // Never a built-in host: a password or a token would go to a name anyone could hold.
    if (!config.host || trim_white_space(*config.host).empty()) {
        return std::unexpected(azure_error(std::string(MISSING_HOST_ERROR)));
    }
    // A connection with no sign-in method stored is treated as a password login.
    const auto method = config.azure_auth_method.value_or(config::AzureAuthMethod::Credentials);
    switch (method) {
        case config::AzureAuthMethod::Credentials:
            return connect_azure_sql(azure_client_settings(config), std::move(stop));
        case config::AzureAuthMethod::Interactive: {
            // `stop` is passed by reference here and moved only into the connect call below, so
            // one cancellation request covers both the token step and the connection.
            auto token = azure_cli_token(config, stop, options);
            if (!token) {
                return std::unexpected(azure_error(std::move(token.error())));
            }
            return connect_with_token(config, std::move(*token), std::move(stop));
        }
        case config::AzureAuthMethod::ManagedIdentity: {
            auto token = managed_identity_token(config, stop, options);
            if (!token) {
                return std::unexpected(azure_error(std::move(token.error())));
            }
            return connect_with_token(config, std::move(*token), std::move(stop));
        }
        case config::AzureAuthMethod::InteractiveBrowser:
            // The browser method continues after the switch; the other cases have all returned by
            // then.
            break;
    }
    SignInEnv env;
    bool persistent = true;
    if (options.sign_in_env) {
        // `interactive` matters only for this method. A supplied factory replaces the real
        // environment entirely, so the system's secret store is not opened and persistence comes
        // from the options.
        env = options.sign_in_env(interactive);
        persistent = options.keyring_persistent;
    } else {
        const auto store = secrets::secret_store();
        persistent = store.persistent;
        env = default_sign_in_env(interactive, store.store);
    }
    auto token = acquire_entra_token(config, env, stop);
    if (!token) {
        return std::unexpected(azure_error(std::move(token.error())));
    }
    // Reached only once a token was obtained, so a failed sign-in shows no notice. The persistence
    // test must come first: exchange sets the flag, and running it for a persistent store would
    // use up the one notice. Being atomic, exchange lets a single thread win when several connect
    // together.
    if (!persistent && !keyring_notice_sent.exchange(true)) {
        notify_sign_in(SignInNotice{config.name, "Trousseau du système indisponible : il faudra se reconnecter au "
                                                 "prochain lancement."});
    }
    auto client = connect_with_token(config, std::move(*token), std::move(stop));
    // Entra ID has already issued a token, so this login refusal is presented as an account
    // without access to the database, along with the statement that grants it.
    if (!client && client.error().is_server_error() && client.error().number == 18456) {
        // With no username configured, the suggested statement shows the placeholder "compte"
        // instead of empty brackets.
        const std::string_view user = config.username ? trim_white_space(*config.username) : std::string_view{};
        // Works on a copy so that the error number and other fields survive; only the message is
        // replaced, and it still quotes the server's text.
        tds::TdsError e = client.error();
        e.message = fmt::format(
            "{}\n\nDétail : {}",
            fmt::format("Le compte est authentifié mais n'a pas accès à la base : `CREATE USER [{}] FROM EXTERNAL "
                        "PROVIDER`.",
                        user.empty() ? std::string_view("compte") : user),
            client.error().message);
        return std::unexpected(std::move(e));
    }
    return client;
}

}  // namespace ql::engine::db
