/*
 * Reads table metadata from SQL Server's catalogue and turns the rows, which arrive as text cells,
 * into the engine's column, index, foreign key and schema types. Lookups about one table split its
 * name, run a catalogue query with schema and table as parameters, and hand the rows to a
 * converter; the table listing runs a plain batch instead. Both paths lock the shared session,
 * read the answer to its end and release the session before converting, so a cell that cannot be
 * read fails the call without putting the connection in doubt. The index and foreign key
 * converters fold consecutive rows of the same name into one entry, so they depend on the row
 * order of their queries.
 */
#include "engine/db/sqlserver_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

[[nodiscard]] SqlServerError conversion_error(std::string_view cell, std::string_view kind) {
    SqlServerError error;
    error.kind = SqlServerError::Kind::Protocol;
    error.message = fmt::format("Valeur du catalogue illisible comme {} : {}", kind, cell);
    return error;
}

// NULL becomes an empty string, so callers can no longer tell the two apart.
[[nodiscard]] std::string text_of(std::string_view cell) {
    return records::is_null_mark(cell) ? std::string() : std::string(cell);
}

// NULL counts as false. The match is exact and case-sensitive: "1" and "true" pass, while "True"
// or "2" is an error rather than a guess.
[[nodiscard]] std::expected<bool, SqlServerError> flag_of(std::string_view cell) {
    if (records::is_null_mark(cell) || cell == "false" || cell == "0") {
        return false;
    }
    if (cell == "true" || cell == "1") {
        return true;
    }
    return std::unexpected(conversion_error(cell, "booléen"));
}

// NULL gives an empty optional, which is a success; only text that is not a whole 32-bit number is
// an error.
[[nodiscard]] std::expected<std::optional<std::int32_t>, SqlServerError> int_of(std::string_view cell) {
    if (records::is_null_mark(cell)) {
        return std::nullopt;
    }
    std::int32_t value = 0;
    const auto* end = cell.data() + cell.size();
    const auto [ptr, ec] = std::from_chars(cell.data(), end, value);
    // The end check rejects trailing text: "12a" parses as 12 but stops at "a". A value such as
    // 2147483648 is caught by the error code, being one past the 32-bit maximum.
    if (cell.empty() || ec != std::errc() || ptr != end) {
        return std::unexpected(conversion_error(cell, "entier"));
    }
    return value;
}

// `read` may return either a plain T or an expected, since both convert to the return type. It
// runs once the query has given the session back, so a slow or failing conversion neither blocks
// other operations nor triggers a new login.
template <typename T, typename Read>
std::expected<T, SqlServerError> on_table(const std::shared_ptr<SqlServerSession>& session, std::string_view sql,
                                          std::string_view table, const std::stop_token& stop, Read&& read) {
    const sql::QualifiedName name = sql::split_qualified_name(table);
    auto rows = sqlserver_catalog_query(session, sql, name.schema, name.name, stop);
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    return read(*rows);
}

}  // namespace

std::expected<records::RowStore, SqlServerError> sqlserver_catalog_query(
    const std::shared_ptr<SqlServerSession>& session, std::string_view sql,
    const std::optional<std::string>& schema, std::string_view table, std::stop_token stop) {
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    // Order matters: the schema is the first parameter and the table the second. A name without a
    // schema sends NULL, so the SQL text has to cope with a NULL schema.
    const tds::RpcParam params[] = {schema ? tds::RpcParam::of_text(*schema) : tds::RpcParam::null(),
                                    tds::RpcParam::of_text(std::string(table))};
    std::expected<records::RowStore, SqlServerError> outcome;
    // The answer lives only inside this if chain, so it is read and destroyed before the session
    // is released below.
    if (auto answer = guard->client().rpc_executesql(sql, params, stop); !answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else if (auto sets = sqlserver_result_sets(*answer, std::nullopt, true); !sets) {
        outcome = std::unexpected(std::move(sets.error()));
    } else {
        // No result set at all is treated as zero rows, not as a failure.
        outcome = sets->empty() ? records::RowStore{} : std::move(sets->front().rows);
    }
    // Needed on failure too: dropping the guard without a release would force a new login even
    // after a simple server error. The outcome is only inspected here, so it can still be
    // returned.
    release_sqlserver_session(std::move(*guard), outcome);
    return outcome;
}

// Cells 0 to 3 are used, and one short row or unreadable key cell fails the whole list.
std::expected<std::vector<records::Column>, SqlServerError> sqlserver_columns_from_rows(
    const records::RowStore& rows) {
    std::vector<records::Column> columns;
    for (const records::RowView row : rows) {
        if (row.size() < 4) {
            return std::unexpected(conversion_error("", "colonne"));
        }
        auto key = int_of(row[3]);
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        // A NULL cell counts as nullable; apart from that only the exact text "YES" does. For the
        // key, NULL yields an empty optional, which never equals 1, so the column is not marked.
        const bool nullable = records::is_null_mark(row[2]) || row[2] == "YES";
        columns.push_back(records::Column{text_of(row[0]), text_of(row[1]), nullable, *key == 1});
    }
    return columns;
}

// Expects one row per index column, with the rows of an index next to each other: (A, x), (A, y),
// (B, z) gives A with x and y, then B with z. If A came back after B it would start a second
// entry.
std::expected<std::vector<TableIndex>, SqlServerError> sqlserver_indexes_from_rows(
    const records::RowStore& rows) {
    std::vector<TableIndex> indexes;
    for (const records::RowView row : rows) {
        if (row.size() < 4) {
            return std::unexpected(conversion_error("", "index"));
        }
        auto unique = flag_of(row[2]);
        auto primary = flag_of(row[3]);
        // Flags are checked on every row, although only the first row of an index supplies the
        // stored values. When both are unreadable, the error for the unique flag is reported.
        if (!unique || !primary) {
            return std::unexpected(unique ? std::move(primary.error()) : std::move(unique.error()));
        }
        std::string name = text_of(row[0]);
        if (!indexes.empty() && indexes.back().name == name) {
            indexes.back().columns.push_back(text_of(row[1]));
        } else {
            indexes.push_back(TableIndex{std::move(name), {text_of(row[1])}, *unique, *primary});
        }
    }
    return indexes;
}

// Groups adjacent rows by name as for indexes, but skips a short row instead of failing.
std::vector<ForeignKey> sqlserver_foreign_keys_from_rows(const records::RowStore& rows) {
    std::vector<ForeignKey> keys;
    for (const records::RowView row : rows) {
        if (row.size() < 5) {
            continue;
        }
        std::string name = text_of(row[0]);
        if (!keys.empty() && keys.back().name == name) {
            // Both lists grow together, so position i in one pairs with position i in the other.
            // The referenced table is taken from the first row of the key.
            keys.back().columns.push_back(text_of(row[1]));
            keys.back().referenced_columns.push_back(text_of(row[4]));
        } else {
            keys.push_back(ForeignKey{std::move(name),
                                      {text_of(row[1])},
                                      fmt::format("{}.{}", text_of(row[2]), text_of(row[3])),
                                      {text_of(row[4])}});
        }
    }
    return keys;
}

// The map gathers tables by schema whatever the row order, so schemas come out sorted while tables
// keep the order of their rows. Rows lacking a schema or table name are dropped.
std::vector<SchemaTables> sqlserver_schemas_from_rows(const records::RowStore& rows) {
    std::map<std::string, std::vector<std::string>> by_schema;  // std::string orders byte by byte
    for (const records::RowView row : rows) {
        if (row.size() < 2 || records::is_null_mark(row[0]) || records::is_null_mark(row[1])) {
            continue;
        }
        by_schema[std::string(row[0])].emplace_back(row[1]);
    }
    std::vector<SchemaTables> schemas;
    for (auto& [schema, tables] : by_schema) {
        schemas.push_back(SchemaTables{schema, std::move(tables), false});
    }
    return schemas;
}

std::expected<std::vector<records::Column>, SqlServerError> sqlserver_fetch_columns(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    return on_table<std::vector<records::Column>>(
        session, SQLSERVER_CATALOG_COLUMNS_SQL, table, stop,
        [](const records::RowStore& rows) { return sqlserver_columns_from_rows(rows); });
}

// Built from the full column lookup, so it fails whenever that does, even over an unreadable key
// cell. Should a column name repeat, the last row wins.
std::expected<std::map<std::string, bool>, SqlServerError> sqlserver_column_nullability(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    auto columns = sqlserver_fetch_columns(session, table, std::move(stop));
    if (!columns) {
        return std::unexpected(std::move(columns.error()));
    }
    std::map<std::string, bool> nullability;
    for (const auto& column : *columns) {
        nullability[column.name] = column.nullable;
    }
    return nullability;
}

// Names keep the order of the query's rows; a table for which no row comes back gives an empty
// list, not an error.
std::expected<std::vector<std::string>, SqlServerError> sqlserver_fetch_primary_key(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    return on_table<std::vector<std::string>>(session, SQLSERVER_CATALOG_PRIMARY_KEY_SQL, table, stop,
                                              [](const records::RowStore& rows) {
                                                  std::vector<std::string> names;
                                                  for (const records::RowView row : rows) {
                                                      names.push_back(text_of(row[0]));
                                                  }
                                                  return names;
                                              });
}

std::expected<std::vector<TableIndex>, SqlServerError> sqlserver_fetch_indexes(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    return on_table<std::vector<TableIndex>>(
        session, SQLSERVER_CATALOG_INDEXES_SQL, table, stop,
        [](const records::RowStore& rows) { return sqlserver_indexes_from_rows(rows); });
}

// The converter cannot report an error, so a failure here comes from the session or the query.
std::expected<std::vector<ForeignKey>, SqlServerError> sqlserver_fetch_foreign_keys(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    return on_table<std::vector<ForeignKey>>(
        session, SQLSERVER_CATALOG_FOREIGN_KEYS_SQL, table, stop,
        [](const records::RowStore& rows) { return sqlserver_foreign_keys_from_rows(rows); });
}

std::expected<std::vector<SchemaTables>, SqlServerError> sqlserver_list_tables(
    const std::shared_ptr<SqlServerSession>& session, std::stop_token stop) {
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    std::expected<records::RowStore, SqlServerError> outcome;
    // There is nothing to bind, so the text goes as a plain batch; only its first result set is
    // kept.
    if (auto answer = guard->client().batch(SQLSERVER_LIST_TABLES_SQL, stop); !answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else if (auto sets = sqlserver_result_sets(*answer, std::nullopt, true); !sets) {
        outcome = std::unexpected(std::move(sets.error()));
    } else {
        outcome = sets->empty() ? records::RowStore{} : std::move(sets->front().rows);
    }
    // The release must come before the error is moved out below, because it reads that error to
    // decide whether the next operation logs in again.
    release_sqlserver_session(std::move(*guard), outcome);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return sqlserver_schemas_from_rows(*outcome);
}

}  // namespace ql::engine::db
