// Statements as the query history keeps them: passwords and other secrets that a
// statement carries are replaced, so the history file never holds them in the clear.
#pragma once

#include "engine/config/config.hpp"

#include <string>
#include <string_view>

namespace ql::engine::services {

inline constexpr std::string_view REDACTED_SECRET = "***";

// SQL: the string after PASSWORD or IDENTIFIED BY (ALTER/CREATE USER, ROLE, LOGIN, SET
// PASSWORD). Redis: AUTH and HELLO … AUTH passwords, ACL SETUSER >pw / <pw / #hash rules,
// CONFIG SET requirepass / masterauth values. Anything else comes back unchanged.
[[nodiscard]] std::string redact_history_secrets(std::string_view statement, config::DbType engine);

}  // namespace ql::engine::services
