// The federated-authentication probe: a credential-free PRELOGIN + TLS + LOGIN7 exchange
// that asks a SQL Server which Entra ID authority and resource it expects for a token login.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::db {

// What the server named, exactly as sent.
struct FedAuthInfo {
    std::string sts_url;
    std::string spn;
    bool operator==(const FedAuthInfo&) const = default;
};

// A French message with the underlying failure kept beneath it.
struct ProbeError {
    std::string message;
    std::optional<std::string> cause;
    // The message, then the cause after ": ".
    [[nodiscard]] std::string chain() const { return cause ? message + ": " + *cause : message; }
};

// Information, none (the server wants no token login or refused the request) or an error.
using ProbeOutcome = std::expected<std::optional<FedAuthInfo>, ProbeError>;

struct ProbeLimits {
    std::chrono::milliseconds whole = std::chrono::seconds(15);
    std::chrono::milliseconds connect = std::chrono::seconds(10);
};

// Connects to host:port and runs the exchange; `stop` abandons it.
[[nodiscard]] ProbeOutcome probe_server_fedauth(std::string_view host, std::uint16_t port,
                                                std::stop_token stop = {}, const ProbeLimits& limits = {});

// The pieces of the exchange, apart so that each can be checked on its own.
// The 45-byte PRELOGIN request announcing federated authentication.
[[nodiscard]] std::vector<std::uint8_t> probe_prelogin_payload();
// The LOGIN7 message asking for the authority (ADAL workflow), no credential in it.
[[nodiscard]] std::vector<std::uint8_t> probe_login7(std::string_view workstation, std::string_view host);
// Reads the PRELOGIN reply: none when no token login is asked, else whether TLS may follow.
[[nodiscard]] std::expected<bool, ProbeError> probe_prelogin_wants_fedauth(
    std::span<const std::uint8_t> reply);
// Walks the login reply's tokens.
[[nodiscard]] ProbeOutcome parse_login_reply(std::span<const std::uint8_t> message);

}  // namespace ql::engine::db
