/*
 * Reads one table's columns from whichever engine a connection holds and brings each answer to the
 * same shape: name, type, nullability and key membership. fetch_columns chooses the road by the
 * type of the payload. The PostgreSQL, MySQL and SQLite readers are templates over their source,
 * so a pool and a held connection share one body. SQLite rows pass through TableInfoRow first,
 * because resolve_sqlite_table needs the position inside the key, and fetch_columns reduces it to
 * a flag afterwards. A failed step returns its error at once, so a caller gets a full list or an
 * error, not a partial list.
 */
#include "engine/db/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "engine/db/catalogue_rows.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

// The table is matched by oid rather than by schema and name, so that an unqualified name
// finds what the server's own lookup finds. Only the key columns of the primary-key index
// count: columns a covering key merely INCLUDEs are not part of the key. The key is read
// once for the table, not once per column.
constexpr std::string_view PG_COLUMNS =
    "SELECT a.attname::text,\n"
    "       format_type(a.atttypid, a.atttypmod),\n"
    "       NOT a.attnotnull,\n"
    "       a.attnum = ANY(COALESCE((SELECT (i.indkey::int2[])[0:i.indnkeyatts - 1]\n"
    "                                FROM pg_index i\n"
    "                                WHERE i.indrelid = {table_oid} AND i.indisprimary),\n"
    "                               ARRAY[]::int2[]))\n"
    "FROM pg_attribute a\n"
    "WHERE a.attrelid = {table_oid}\n"
    "  AND a.attnum > 0 AND NOT a.attisdropped\n"
    "ORDER BY a.attnum";

// The first placeholder is the schema and the second the table. An empty schema becomes NULL
// through NULLIF, and COALESCE then takes DATABASE(), the session's current database. The explicit
// ORDER BY is needed because information_schema promises no row order of its own.
constexpr std::string_view MYSQL_COLUMNS =
    "SELECT CAST(COLUMN_NAME AS CHAR), CAST(COLUMN_TYPE AS CHAR),\n"
    "                CAST(IS_NULLABLE AS CHAR), CAST(COLUMN_KEY AS CHAR)\n"
    "         FROM information_schema.COLUMNS\n"
    "         WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?\n"
    "         ORDER BY ORDINAL_POSITION";

// The readers below run on a pool or on a connection the caller holds.
template <typename Source>
std::expected<std::vector<records::Column>, DbError> postgres_columns_from(Source& source,
                                                                           std::string_view table,
                                                                           std::stop_token stop) {
    const auto params = postgres_table_params(sql::split_qualified_name(table));
    // The four field types follow the SELECT list by position: name, type, nullable, key. A change
    // to the order in PG_COLUMNS has to be made here and in the binding of the loop below as well.
    auto rows = catalogue_rows<field::Text, field::Text, field::Flag, field::Flag>(source, with_table_oid(PG_COLUMNS), params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<records::Column> columns;
    columns.reserve(rows->size());
    // The binding is a mutable reference so that the strings can be moved out, which leaves the
    // decoded rows hollow. Nothing may read them after this loop.
    for (auto& [name, type_name, nullable, key] : *rows) {
        columns.push_back(records::Column{std::move(name), std::move(type_name), nullable, key});
    }
    return columns;
}

template <typename Source>
std::expected<std::vector<records::Column>, DbError> mysql_columns_from(Source& source,
                                                                        std::string_view table,
                                                                        std::stop_token stop) {
    const auto params = mysql_table_params(sql::split_qualified_name(table));
    auto rows = catalogue_rows<field::Text, field::Text, field::Text, field::Text>(source, MYSQL_COLUMNS, params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<records::Column> columns;
    columns.reserve(rows->size());
    for (auto& [name, type_name, nullable, key] : *rows) {
        // MySQL reports both flags as words. COLUMN_KEY is PRI on every column of the primary key,
        // while UNI and MUL mark other indexes and so count as outside the key. A row of id, int,
        // NO, PRI becomes a column that is not nullable and is in the key.
        columns.push_back(
            records::Column{std::move(name), std::move(type_name), nullable == "YES", key == "PRI"});
    }
    return columns;
}

template <typename Source>
std::expected<std::vector<TableInfoRow>, DbError> sqlite_table_info_from(Source& source,
                                                                         const std::optional<std::string>& schema,
                                                                         std::string_view name,
                                                                         std::stop_token stop) {
    auto result =
        run_sqlite_pragma(source, sql::sqlite_pragma_query(schema, "table_info", name), std::move(stop));
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    auto rows = decode_named_rows<field::Int64, field::Text, field::Text, field::Int64>(
        *result, {"notnull", "name", "type", "pk"});
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<TableInfoRow> out;
    out.reserve(rows->size());
    for (auto& [notnull, column, type, pk] : *rows) {
        out.push_back(TableInfoRow{std::move(column), std::move(type), notnull == 0, pk});
    }
    return out;
}

}  // namespace

std::expected<std::vector<records::Column>, DbError> postgres_fetch_columns(
    const std::shared_ptr<PgPool>& pool, std::string_view table, std::stop_token stop) {
    return postgres_columns_from(pool, table, std::move(stop));
}
std::expected<std::vector<records::Column>, DbError> postgres_fetch_columns(PgConnection& conn,
                                                                            std::string_view table,
                                                                            std::stop_token stop) {
    return postgres_columns_from(conn, table, std::move(stop));
}
std::expected<std::vector<records::Column>, DbError> mysql_fetch_columns(
    const std::shared_ptr<MySqlPool>& pool, std::string_view table, std::stop_token stop) {
    return mysql_columns_from(pool, table, std::move(stop));
}
std::expected<std::vector<records::Column>, DbError> mysql_fetch_columns(MySqlConnection& conn,
                                                                         std::string_view table,
                                                                         std::stop_token stop) {
    return mysql_columns_from(conn, table, std::move(stop));
}
std::expected<std::vector<TableInfoRow>, DbError> sqlite_table_info(const std::shared_ptr<SqlitePool>& pool,
                                                                    const std::optional<std::string>& schema,
                                                                    std::string_view name, std::stop_token stop) {
    return sqlite_table_info_from(pool, schema, name, std::move(stop));
}

std::expected<std::vector<TableInfoRow>, DbError> sqlite_fetch_columns(
    const std::shared_ptr<SqlitePool>& pool, std::string_view table, std::stop_token stop) {
    const sql::QualifiedName split = sql::split_qualified_name(table);
    return sqlite_table_info_from(pool, split.schema, split.name, std::move(stop));
}
std::expected<std::vector<TableInfoRow>, DbError> sqlite_fetch_columns(SqliteConnection& conn,
                                                                       std::string_view table,
                                                                       std::stop_token stop) {
    const sql::QualifiedName split = sql::split_qualified_name(table);
    return sqlite_table_info_from(conn, split.schema, split.name, std::move(stop));
}

std::expected<SqliteTableInfo, DbError> resolve_sqlite_table(const std::shared_ptr<SqlitePool>& pool,
                                                             std::string_view schema, std::string_view name,
                                                             std::stop_token stop) {
    // An identifier cannot be a bound parameter, so the schema is quoted into the text, while the
    // name is bound as a value. The type filter leaves views and indexes out.
    const std::string statement =
        fmt::format("SELECT name FROM {}.sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE",
                    sql::quote_identifier(schema, '"', '"'));
    const std::array<std::optional<std::string>, 1> params{std::string(name)};
    auto stored = run_catalogue_statement(pool, statement, params, stop, 1);
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    auto stored_rows = decode_rows<field::Text>(*stored);
    if (!stored_rows) {
        return std::unexpected(std::move(stored_rows.error()));
    }
    SqliteTableInfo info;
    if (!stored_rows->empty()) {
        info.stored_name = std::move(std::get<0>(stored_rows->front()));
    }

    auto rows = sqlite_table_info(pool, std::string(schema), name, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // These pointers lead into the vector held by rows, which must not grow or be moved from until
    // the key has been copied out below.
    std::vector<const TableInfoRow*> key;
    for (const TableInfoRow& row : *rows) {
        info.columns.push_back(row.name);
        if (row.pk > 0) {
            key.push_back(&row);
        }
    }
    // Puts the key in its declared order. For a table with columns a, b and PRIMARY KEY (b, a),
    // the rows arrive as a with pk 2 and b with pk 1, and the sort yields b, a.
    std::ranges::stable_sort(key, {}, &TableInfoRow::pk);
    for (const TableInfoRow* row : key) {
        info.primary_key.push_back(row->name);
    }
    return info;
}

std::expected<std::reference_wrapper<const SqliteTableInfo>, DbError> resolve_sqlite_table_cached(
    SqliteTableMemo& memo, const std::shared_ptr<SqlitePool>& pool, std::string_view schema,
    std::string_view name, std::stop_token stop) {
    // The lookup key is the exact text of the name and leaves out the schema, so one memo serves
    // one schema of one pool. Two spellings of the same table give two entries. The transparent
    // comparator lets the string_view be searched without building a string.
    if (const auto found = memo.find(name); found != memo.end()) {
        return std::cref(found->second);
    }
    auto resolved = resolve_sqlite_table(pool, schema, name, std::move(stop));
    if (!resolved) {
        return std::unexpected(std::move(resolved.error()));
    }
    // The reference stays valid while later tables are added, because std::map does not move its
    // nodes on insertion. A container that relocates its elements would break callers that hold
    // earlier entries.
    return std::cref(memo.emplace(std::string(name), std::move(*resolved)).first->second);
}

std::expected<std::vector<records::Column>, DbError> fetch_columns(const DbConnection& connection,
                                                                   std::string_view table,
                                                                   std::stop_token stop) {
    // Several branches move the stop token, but only one of them runs per call, so it is moved at
    // most once.
    return std::visit(
        [&](const auto& held) -> std::expected<std::vector<records::Column>, DbError> {
            using Held = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return postgres_fetch_columns(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return mysql_fetch_columns(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                auto rows = sqlite_fetch_columns(held.pool, table, std::move(stop));
                if (!rows) {
                    return std::unexpected(std::move(rows.error()));
                }
                // Only membership survives here: pk 1 and pk 2 both become true. A caller that
                // needs the key's order has to go through resolve_sqlite_table.
                std::vector<records::Column> columns;
                columns.reserve(rows->size());
                for (TableInfoRow& row : *rows) {
                    columns.push_back(records::Column{std::move(row.name), std::move(row.declared_type),
                                                      row.nullable, row.pk > 0});
                }
                return columns;
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                // Both types hold the same kind of session, so they share one reader, and its
                // result is converted to the DbError form the other branches return.
                return sqlserver_db_result(sqlserver_fetch_columns(held.session, table, std::move(stop)));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                // MongoDB keeps no fixed column list for a collection, so the columns come from
                // sampling. The reference is parsed first, and text that does not parse fails
                // before the client is used.
                auto collection = parse_collection_ref(table);
                if (!collection) {
                    return std::unexpected(DbError(std::move(collection.error())));
                }
                auto sampled = nosql::mongo::mongo_sample_columns(
                    held.client, nosql::mongo::collection_target_new(collection->first, collection->second), 200);
                if (!sampled) {
                    return std::unexpected(DbError(std::move(sampled.error())));
                }
                return std::move(*sampled);
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                // An error and not an empty list, since an empty list already means that the table
                // does not exist.
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(connection.db_type()));
            }
        },
        connection.payload());
}

}  // namespace ql::engine::db
