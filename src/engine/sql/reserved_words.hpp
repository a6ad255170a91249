// Words each engine reserves: a name spelt like one must be quoted to be read as a name
// (bare, it is a syntax error or, like CURRENT_DATE, silently means something else).
#pragma once

#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::sql {

// Compared without regard to ASCII letter case. MySQL's list also holds the words
// MySQL 8 reserves and MariaDB does not, since one dialect serves both.
[[nodiscard]] bool is_reserved_word(config::DbType engine, std::string_view word) noexcept;

}  // namespace ql::engine::sql
