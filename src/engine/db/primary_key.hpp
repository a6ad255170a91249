// What the catalogue knows about the one table a result was read from: its primary-key
// columns in key order and which of its columns accept NULL, brought into the result so
// the grid can mark keys and address rows for editing.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/records/result.hpp"

namespace ql::engine::db {

// Column name → the column accepts NULL.
using NullabilityMap = std::unordered_map<std::string, bool>;

// The primary-key columns of `table` (a reference as written in a statement: optional
// schema, either part possibly quoted) in key order. Empty when the table has no primary
// key or does not exist. An unqualified PostgreSQL name is found as the server finds it,
// through the whole search path.
[[nodiscard]] std::expected<std::vector<std::string>, DbError> fetch_primary_key(
    const DbConnection& connection, std::string_view table, std::stop_token stop);

// Which columns of `table` accept NULL; empty when the table does not exist.
[[nodiscard]] std::expected<NullabilityMap, DbError> fetch_column_nullability(const DbConnection& connection,
                                                                              std::string_view table,
                                                                              std::stop_token stop);

// When `sql` reads from exactly one table, marks the result's columns with that table's
// nullability and key membership (names compared byte for byte) and sets its primary
// key. A failing lookup leaves what it would have changed as it was; nothing is reported.
void annotate_table_result(const DbConnection& connection, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop);
// The same on a connection the caller holds (a script's session): the lookups run on it,
// so that a script never waits for a second pooled connection while holding its own.
void annotate_table_result(PgConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop);
void annotate_table_result(MySqlConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop);
void annotate_table_result(SqliteConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop);

}  // namespace ql::engine::db
