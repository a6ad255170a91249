// Where and as whom an Azure SQL browser sign-in happens: the national cloud of a server
// name, the login host and tenant (typed, or named by the server), the public client,
// the scope, and the tenant/client-id rules the connection forms share. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"
#include "engine/db/fedauth_probe.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

enum class NationalCloud : std::uint8_t { Public, UsGovernment, China };

struct CloudInfo {
    std::string_view name;  // the value's name, for logs
    std::string_view login_host;
    std::string_view sql_resource;  // https URL, no path, no trailing slash
    std::array<std::string_view, 2> suffixes;
    std::string_view cli_name;     // the Azure command-line tool's cloud name
    std::string_view french_name;  // for the user
};

[[nodiscard]] const CloudInfo& cloud_info(NationalCloud cloud) noexcept;

struct KnownLoginHost {
    std::string_view login_host;
    std::string_view canonical;
};
extern const std::array<KnownLoginHost, 5> KNOWN_LOGIN_HOSTS;

inline constexpr std::string_view DEFAULT_TENANT = "organizations";
// The public client application of the Microsoft drivers for Azure SQL, used when a
// connection names no client id; it accepts a loopback redirect.
inline constexpr std::string_view DEFAULT_CLIENT_ID = "2fd908ad-0664-4344-b9be-cd3e8b574c38";
[[nodiscard]] inline std::string_view default_client_id() noexcept {
    return DEFAULT_CLIENT_ID;
}

struct SignInParams {
    std::string authority;  // "https://" + canonical login host
    std::string tenant;
    std::string client_id;  // ASCII lowercase
    std::string scope;
    std::optional<std::string> login_hint;
    bool operator==(const SignInParams&) const = default;
};

[[nodiscard]] NationalCloud azure_cloud_of_host(std::string_view host);
[[nodiscard]] std::string default_scope(NationalCloud cloud);
[[nodiscard]] bool is_domain_name(std::string_view text) noexcept;
[[nodiscard]] bool is_well_known_tenant(std::string_view text) noexcept;
[[nodiscard]] bool is_guid(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::string> validate_tenant_input(std::string_view tenant,
                                                               std::string_view client_id);
[[nodiscard]] std::expected<SignInParams, std::string> entra_authority(
    const config::ConnectionConfig& config, const std::optional<FedAuthInfo>& discovery);
[[nodiscard]] std::optional<SignInParams> sign_in_params(const config::ConnectionConfig& config);
[[nodiscard]] std::optional<FedAuthInfo> authority_for_tenant(const config::ConnectionConfig& config,
                                                              std::string_view designation);
[[nodiscard]] std::optional<SignInParams> resolve_authority(const config::ConnectionConfig& config,
                                                            std::string_view designation);
[[nodiscard]] std::string authority_endpoint_url(const SignInParams& params, std::string_view endpoint);

// Small text helpers shared by the sign-in code.
[[nodiscard]] std::string ascii_lower(std::string_view text);
using sql::scan::equals_ascii_ci;

}  // namespace ql::engine::db
