// The foreign keys of other tables that point at a given table, read from the catalogue
// of each engine.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>
#include <vector>

#include "engine/db/catalogue_rows.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

// Ordered by referencing schema, referencing table and constraint name (SQLite: by
// referencing table and key number). Empty when nothing references the table or when it
// does not exist.
[[nodiscard]] std::expected<std::vector<ReferencingKey>, DbError> fetch_referencing_keys(
    const DbConnection& connection, std::string_view table, std::stop_token stop);

}  // namespace ql::engine::db
