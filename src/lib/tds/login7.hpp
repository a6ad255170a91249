// The LOGIN7 message: fixed part, variable texts (UTF-16LE), password obfuscation and
// the FEDAUTH feature extension that carries an access token or asks for one.
#pragma once

#include "lib/tds/errors.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::tds {

inline constexpr std::uint32_t TDS_VERSION_7_4 = 0x74000004;

// The access token is sent in the login itself (library "security token").
struct FedAuthSecurityToken {
    std::string token;                                  // UTF-8; sent as UTF-16LE
    std::optional<std::array<std::uint8_t, 32>> nonce;  // the server's PRELOGIN nonce, echoed
};
// The server is asked for its authority (library ADAL); the token would come later.
struct FedAuthAdal {
    std::uint8_t workflow = 0x03;
};
struct FedAuth {
    std::variant<FedAuthSecurityToken, FedAuthAdal> method;
    bool echo = false;  // the FEDAUTHREQUIRED value of the server's PRELOGIN reply
};

struct Login7 {
    std::uint32_t tds_version = TDS_VERSION_7_4;
    std::uint32_t packet_size = 4096;
    std::uint32_t client_prog_version = 0;
    std::uint32_t client_pid = 0;
    std::uint32_t connection_id = 0;
    // use database + failure to change it is fatal + warn on language change
    std::uint8_t option_flags1 = 0xE0;
    // failure to set the language is fatal + ODBC defaults (ANSI_NULLS, QUOTED_IDENTIFIER …)
    std::uint8_t option_flags2 = 0x03;
    std::uint8_t type_flags = 0x00;
    // unknown collations are accepted; fExtension is added when a feature is sent
    std::uint8_t option_flags3 = 0x08;
    std::int32_t client_time_zone = 0;
    std::uint32_t client_lcid = 0;
    std::string host_name;
    std::string user_name;
    std::string password;
    std::string app_name;
    std::string server_name;
    std::string library_name;
    std::string language;
    std::string database;
    std::optional<FedAuth> fedauth;
};

// Longest text of a LOGIN7 field, in UTF-16 code units.
inline constexpr std::size_t LOGIN7_MAX_FIELD = 128;

// The whole LOGIN7 message. Host, application, server and library names longer than
// 128 UTF-16 units are cut; a user name, password, language or database that long is
// refused, since cutting it would log in as someone else or into another database.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TdsError> encode_login7(const Login7& login);

// UTF-16LE of UTF-8 text; invalid sequences become U+FFFD.
[[nodiscard]] std::vector<std::uint8_t> utf16le(std::string_view utf8);

// The password as LOGIN7 carries it: each byte of its UTF-16LE form with its nibbles
// swapped, then XORed with 0xA5.
[[nodiscard]] std::vector<std::uint8_t> obfuscate_password(std::string_view password);

}  // namespace ql::tds
