// A table's indexes and its own foreign keys, read from the catalogue of each engine.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>
#include <vector>

#include "engine/db/catalogue_rows.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

// Primary index first, then by name (SQLite: in the pragma's order). A table that does not
// exist has none.
[[nodiscard]] std::expected<std::vector<TableIndex>, DbError> fetch_indexes(const DbConnection& connection,
                                                                            std::string_view table,
                                                                            std::stop_token stop);

// By constraint name (SQLite: in the order of the keys' numbers, names empty).
[[nodiscard]] std::expected<std::vector<ForeignKey>, DbError> fetch_foreign_keys(
    const DbConnection& connection, std::string_view table, std::stop_token stop);

}  // namespace ql::engine::db
