// The columns of one table from the catalogue of each engine, and the SQLite table
// descriptions (stored name, columns, primary key) that the SQLite key readers resolve.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/db/names.hpp"
#include "engine/records/result.hpp"

namespace ql::engine::db {

// One row of SQLite's table_info pragma.
struct TableInfoRow {
    std::string name;
    std::string declared_type;  // empty when the column was declared without a type
    bool nullable = true;
    std::int64_t pk = 0;  // 1-based position in the primary key, 0 outside it

    bool operator==(const TableInfoRow&) const = default;
};

// The table's columns in its own column order, every field from the catalogue. A table
// that does not exist gives an empty list.
[[nodiscard]] std::expected<std::vector<records::Column>, DbError> fetch_columns(
    const DbConnection& connection, std::string_view table, std::stop_token stop);

[[nodiscard]] std::expected<std::vector<records::Column>, DbError> postgres_fetch_columns(
    const std::shared_ptr<PgPool>& pool, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<records::Column>, DbError> mysql_fetch_columns(
    const std::shared_ptr<MySqlPool>& pool, std::string_view table, std::stop_token stop);
// The table_info rows of the split reference.
[[nodiscard]] std::expected<std::vector<TableInfoRow>, DbError> sqlite_fetch_columns(
    const std::shared_ptr<SqlitePool>& pool, std::string_view table, std::stop_token stop);
// The same on a connection the caller holds, without asking its pool for another.
[[nodiscard]] std::expected<std::vector<records::Column>, DbError> postgres_fetch_columns(
    PgConnection& conn, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<records::Column>, DbError> mysql_fetch_columns(MySqlConnection& conn,
                                                                                       std::string_view table,
                                                                                       std::stop_token stop);
[[nodiscard]] std::expected<std::vector<TableInfoRow>, DbError> sqlite_fetch_columns(SqliteConnection& conn,
                                                                                     std::string_view table,
                                                                                     std::stop_token stop);
// Without a schema the pragma has no prefix, so SQLite's own lookup picks the database.
[[nodiscard]] std::expected<std::vector<TableInfoRow>, DbError> sqlite_table_info(
    const std::shared_ptr<SqlitePool>& pool, const std::optional<std::string>& schema, std::string_view name,
    std::stop_token stop);

// Table `name` of attached database `schema`: its name as stored (matched without regard
// to ASCII case), its columns and its primary key.
[[nodiscard]] std::expected<SqliteTableInfo, DbError> resolve_sqlite_table(
    const std::shared_ptr<SqlitePool>& pool, std::string_view schema, std::string_view name,
    std::stop_token stop);

// Tables already resolved during one load, by the text that named them.
using SqliteTableMemo = std::map<std::string, SqliteTableInfo, std::less<>>;

// The memo's entry for `name`, resolved and stored first when missing (a failed resolution
// stores nothing). The entry lives as long as the memo.
[[nodiscard]] std::expected<std::reference_wrapper<const SqliteTableInfo>, DbError>
resolve_sqlite_table_cached(SqliteTableMemo& memo, const std::shared_ptr<SqlitePool>& pool,
                            std::string_view schema, std::string_view name, std::stop_token stop);

}  // namespace ql::engine::db
