/*
 * Finds which columns form a table's primary key and which accept NULL, then writes both answers
 * into a query result. The two fetch functions visit the connection's payload to choose the
 * engine's lookup, and small helpers reduce the rows to an ordered name list or a name-to-bool
 * map, handing a failed lookup's error straight on. The annotate_table_result overloads differ in
 * where the lookups run: they pass annotate_with two callables, bound to a DbConnection or to a
 * single held connection. Nullability is asked for first and the key second, and neither answer
 * depends on the other.
 */
#include "engine/db/primary_key.hpp"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/db/catalogue_rows.hpp"
#include "engine/db/columns.hpp"
#include "engine/db/names.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

// The table is resolved as the server resolves a name in a statement (an unqualified name
// through the whole search path, not only current_schema()). Only key columns count: a
// key's INCLUDE columns follow them in indkey, beyond indnkeyatts.
constexpr std::string_view PG_PRIMARY_KEY_SQL =
    "SELECT a.attname::text\n"
    "         FROM pg_index i\n"
    "         CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)\n"
    "         JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum\n"
    "         WHERE i.indisprimary AND i.indrelid = {}\n"
    "           AND k.ord <= i.indnkeyatts\n"
    "         ORDER BY k.ord";

// The first placeholder takes the schema and the second the table. An empty or NULL schema falls
// through to DATABASE(), while 'shop' is used as it stands. MySQL names a primary key's constraint
// PRIMARY, so that name is enough to pick out its columns.
constexpr std::string_view MYSQL_PRIMARY_KEY_SQL =
    "SELECT CAST(COLUMN_NAME AS CHAR)\n"
    "         FROM information_schema.KEY_COLUMN_USAGE\n"
    "         WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?\n"
    "           AND CONSTRAINT_NAME = 'PRIMARY'\n"
    "         ORDER BY ORDINAL_POSITION";

// Takes the statement's outcome, not its rows, so a lookup can pass its call straight in. Row
// order is kept, so the ORDER BY of the statement decides the key order; zero rows give an empty
// list, not an error.
std::expected<std::vector<std::string>, DbError> key_names(
    std::expected<records::QueryResult, DbError> rows) {
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // Both key statements select a single text column; adding one to either would need a matching
    // change to this decoding.
    auto decoded = decode_rows<field::Text>(*rows);
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    std::vector<std::string> names;
    names.reserve(decoded->size());
    for (auto& [name] : *decoded) {
        names.push_back(std::move(name));
    }
    return names;
}

// Serves the engines whose lookup yields records::Column; SQLite's TableInfoRow goes through
// sqlite_nullability instead. The list is taken by value, so the names can be moved into the map.
std::expected<NullabilityMap, DbError> nullability_of(
    std::expected<std::vector<records::Column>, DbError> columns) {
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    NullabilityMap map;
    for (records::Column& column : *columns) {
        map.insert_or_assign(std::move(column.name), column.nullable);  // a later entry wins
    }
    return map;
}

// The lookups of one engine, on its pool or on a connection the caller holds.
template <typename Source>
std::expected<std::vector<std::string>, DbError> postgres_key(Source& source, std::string_view table,
                                                              const std::stop_token& stop) {
    const auto params = postgres_table_params(sql::split_qualified_name(table));
    // The key statement has no placeholders of its own: the parameters belong to the table
    // expression put in for {}. With fmt::runtime the text is parsed at the call, so a stray brace
    // added to the SQL would throw here instead of failing to compile.
    return key_names(run_catalogue_statement(source, fmt::format(fmt::runtime(PG_PRIMARY_KEY_SQL), PG_TABLE_OID_SQL),
                                             params, stop));
}

// Source is a pool or a held connection, as for postgres_key, so both routes send the same
// statement and parameters.
template <typename Source>
std::expected<std::vector<std::string>, DbError> mysql_key(Source& source, std::string_view table,
                                                           const std::stop_token& stop) {
    const auto params = mysql_table_params(sql::split_qualified_name(table));
    return key_names(run_catalogue_statement(source, MYSQL_PRIMARY_KEY_SQL, params, stop));
}

// Builds the key from the table's column rows, since SQLite reports in pk a column's 1-based place
// in the key and 0 outside it. Rows a (pk 2), b (pk 0), c (pk 1) lose b and sort to c, a, which is
// the key order even though a was declared first.
std::expected<std::vector<std::string>, DbError> sqlite_key(std::expected<std::vector<TableInfoRow>, DbError> rows) {
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::erase_if(*rows, [](const TableInfoRow& row) { return row.pk <= 0; });
    // The name breaks a tie between equal pk values, which keeps the order independent of how the
    // rows arrived.
    std::ranges::stable_sort(*rows, [](const TableInfoRow& a, const TableInfoRow& b) {
        return std::tie(a.pk, a.name) < std::tie(b.pk, b.name);
    });
    std::vector<std::string> key;
    key.reserve(rows->size());
    for (TableInfoRow& row : *rows) {
        key.push_back(std::move(row.name));
    }
    return key;
}

std::expected<NullabilityMap, DbError> sqlite_nullability(std::expected<std::vector<TableInfoRow>, DbError> rows) {
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    NullabilityMap map;
    for (TableInfoRow& row : *rows) {
        map.insert_or_assign(std::move(row.name), row.nullable);
    }
    return map;
}

// Marks the result with what the two lookups of its one table give.
template <typename Nullability, typename Key>
void annotate_with(std::string_view sql, records::QueryResult& result, Nullability&& nullability_of_table,
                   Key&& key_of) {
    // Gives the table reference as the statement wrote it, or nothing when the statement is not a
    // select from one table; then neither lookup runs.
    const auto table = sql::single_table_select(sql);
    if (!table) {
        return;
    }
    // A failed lookup and an empty map are treated alike: the flags that came with the result
    // stay.
    if (auto nullability = nullability_of_table(*table); nullability && !nullability->empty()) {
        for (records::Column& column : result.columns) {
            // A result column missing from the map, such as a computed one, keeps its own flag
            // instead of being set to a default.
            if (const auto found = nullability->find(column.name); found != nullability->end()) {
                column.nullable = found->second;
            }
        }
    }
    // Runs even when the nullability lookup failed, so a result can gain its key without the other
    // marks.
    auto key = key_of(*table);
    if (!key) {
        return;
    }
    for (records::Column& column : result.columns) {
        // Both outcomes are written, so an old mark is cleared too. With key {id}, columns id and
        // name become true and false; an empty key sets false throughout.
        column.is_primary_key = std::ranges::find(*key, column.name) != key->end();
    }
    // Moved last because the loop above still searches the list. It holds the whole key even if
    // the select left some of it out: selecting just name from a table keyed by id marks no
    // column, yet primary_key is {id}.
    result.primary_key = std::move(*key);
}

}  // namespace

std::expected<std::vector<std::string>, DbError> fetch_primary_key(const DbConnection& connection,
                                                                   std::string_view table,
                                                                   std::stop_token stop) {
    const config::DbType type = connection.db_type();
    // The lambda states its return type because the branches return different types, from plain
    // vectors to std::unexpected. A payload type that no branch names ends in the last else and
    // reports the catalogue as unavailable.
    return std::visit(
        [&](const auto& held) -> std::expected<std::vector<std::string>, DbError> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return postgres_key(held.pool, table, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return mysql_key(held.pool, table, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return sqlite_key(sqlite_fetch_columns(held.pool, table, stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                // Both payloads carry a session, so one branch serves them; sqlserver_db_result
                // brings the outcome to the DbError form used here.
                return sqlserver_db_result(sqlserver_fetch_primary_key(held.session, table, stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                // Every collection is keyed by _id: no need to ask the server.
                if (auto parsed = parse_collection_ref(table); !parsed) {
                    // The reference is still checked: "shop.orders" yields _id, but "orders"
                    // without its database part is an error.
                    return std::unexpected(DbError(std::move(parsed.error())));
                }
                return std::vector<std::string>{"_id"};
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(type));
            }
        },
        connection.payload());
}

// Follows the same dispatch as fetch_primary_key, with the column lists of each engine reduced to
// a map.
std::expected<NullabilityMap, DbError> fetch_column_nullability(const DbConnection& connection,
                                                                std::string_view table,
                                                                std::stop_token stop) {
    const config::DbType type = connection.db_type();
    return std::visit(
        [&](const auto& held) -> std::expected<NullabilityMap, DbError> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return nullability_of(postgres_fetch_columns(held.pool, table, stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return nullability_of(mysql_fetch_columns(held.pool, table, stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return sqlite_nullability(sqlite_fetch_columns(held.pool, table, stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                return nullability_of(
                    sqlserver_db_result(sqlserver_fetch_columns(held.session, table, stop)));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                auto parsed = parse_collection_ref(table);
                if (!parsed) {
                    return std::unexpected(DbError(std::move(parsed.error())));
                }
                // MongoDB's answer comes from sampled columns, not from a catalogue, so here the
                // parsed reference is really used and the server is asked.
                auto sampled = nosql::mongo::mongo_sample_columns(
                    held.client, nosql::mongo::collection_target_new(parsed->first, parsed->second), 200);
                if (!sampled) {
                    return std::unexpected(DbError(std::move(sampled.error())));
                }
                NullabilityMap map;
                for (const records::Column& column : *sampled) {
                    map.insert_or_assign(column.name, column.nullable);
                }
                return map;
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(type));
            }
        },
        connection.payload());
}

void annotate_table_result(const DbConnection& connection, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop) {
    const config::DbType type = connection.db_type();
    // Returns before the statement is examined. Otherwise a MongoDB result could be given _id as
    // its key, although these results must stay exactly as they came.
    if (type == config::DbType::MongoDB || type == config::DbType::Redis) {
        return;
    }
    // The callables capture by reference, which holds because annotate_with calls them before it
    // returns. Each call gets its own copy of the stop token.
    annotate_with(
        sql, result, [&](std::string_view table) { return fetch_column_nullability(connection, table, stop); },
        [&](std::string_view table) { return fetch_primary_key(connection, table, stop); });
}

void annotate_table_result(PgConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop) {
    annotate_with(
        sql, result, [&](std::string_view table) { return nullability_of(postgres_fetch_columns(conn, table, stop)); },
        [&](std::string_view table) { return postgres_key(conn, table, stop); });
}

void annotate_table_result(MySqlConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop) {
    annotate_with(
        sql, result, [&](std::string_view table) { return nullability_of(mysql_fetch_columns(conn, table, stop)); },
        [&](std::string_view table) { return mysql_key(conn, table, stop); });
}

void annotate_table_result(SqliteConnection& conn, std::string_view sql, records::QueryResult& result,
                           std::stop_token stop) {
    // Each callable fetches its own rows, because both helpers consume the rows they are given by
    // moving the names out.
    annotate_with(
        sql, result, [&](std::string_view table) { return sqlite_nullability(sqlite_fetch_columns(conn, table, stop)); },
        [&](std::string_view table) { return sqlite_key(sqlite_fetch_columns(conn, table, stop)); });
}

}  // namespace ql::engine::db
