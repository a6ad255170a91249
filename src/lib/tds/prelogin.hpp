// The PRELOGIN exchange: the request a client sends in clear before anything else,
// and the reading of the server's answer (encryption, federated authentication).
#pragma once

#include "lib/tds/errors.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ql::tds {

// The values of the ENCRYPTION option, as both sides send them.
enum class Encryption : std::uint8_t { Off = 0x00, On = 0x01, NotSupported = 0x02, Required = 0x03 };

struct PreloginRequest {
    std::array<std::uint8_t, 6> version{};  // client version; servers do not act on it
    Encryption encryption = Encryption::On;
    std::string instance;  // empty: the default instance
    std::uint32_t thread_id = 0;
    bool mars = false;
    // Sent only when set: announces a federated-authentication (token) login.
    std::optional<bool> fedauth_required;
};

struct PreloginReply {
    std::optional<Encryption> encryption;               // absent when the server left it out
    std::optional<std::uint8_t> fedauth_required;       // 0 or 1 when the server sent it
    std::optional<std::array<std::uint8_t, 32>> nonce;  // echoed back in a token login
};

// The PRELOGIN payload: option table (token, big-endian offset and length), 0xFF,
// then the data in the same order.
[[nodiscard]] std::vector<std::uint8_t> encode_prelogin(const PreloginRequest& request);

// Reads the server's PRELOGIN payload. Every entry and its data must lie inside the
// reply; a later occurrence of an option overrides an earlier one.
[[nodiscard]] std::expected<PreloginReply, TdsError> parse_prelogin(std::span<const std::uint8_t> reply);

}  // namespace ql::tds
