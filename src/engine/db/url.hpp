// Reading a pasted connection URL into the fields of a connection record, and taking
// the password out of a MongoDB connection string so that it is never kept in the text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::db {

// What a URL gives; the parser fills in no defaults, so whatever the URL leaves out
// stays absent and the forms or the connection engine decide it.
struct ParsedUrl {
    config::DbType db_type = config::DbType::Postgres;  // Postgres, MySQL, MongoDB or Redis
    std::string host;                                   // never empty; IPv6 without brackets
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;  // never an empty text
    std::optional<std::string> password;  // may be present and empty
    std::optional<std::string> database;  // never an empty text; Redis: the number as written
    std::optional<config::SslMode> ssl_mode;
    std::optional<std::string> ssl_ca;
    std::optional<config::DbFlavor> flavor;
    std::optional<std::string> uri;  // MongoDB: the connection string without its password

    bool operator==(const ParsedUrl&) const = default;
};

// Fails only with one of four French texts that the forms show as they are.
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_connection_url(std::string_view text);

struct UriWithoutPassword {
    std::string uri;                      // trimmed; the ':' and the password removed
    std::optional<std::string> password;  // percent-decoded; absent when the text held none

    bool operator==(const UriWithoutPassword&) const = default;
};

[[nodiscard]] UriWithoutPassword split_uri_password(std::string_view text);

}  // namespace ql::engine::db
