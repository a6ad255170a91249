/*
 * Lists the foreign keys that point at a given table, including those the table has on itself. In
 * each key the two column lists run in parallel: columns[i] refers to referenced_columns[i].
 * fetch_referencing_keys picks the engine's lookup from the connection's payload. PostgreSQL
 * returns one row per key with both lists complete, while MySQL, SQL Server and SQLite return one
 * row per column pair, which are folded into keys as they are read. That folding looks back at the
 * latest key alone, so it relies on the ORDER BY of the statements.
 */
#include "engine/db/references.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>

#include "engine/db/columns.hpp"
#include "engine/db/names.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

// c.conparentid = 0 leaves out the copies of a key that the partitions of a partitioned
// table carry (and those made for the partitions of a partitioned referenced table).
constexpr std::string_view PG_REFERENCING =
    "SELECT c.conname::text,\n"
    "       n.nspname::text || '.' || t.relname::text,\n"
    "       array_to_json(ARRAY(\n"
    "         SELECT (SELECT a.attname::text FROM pg_attribute a\n"
    "                 WHERE a.attrelid = c.conrelid AND a.attnum = k.attnum)\n"
    "         FROM unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord)\n"
    "         ORDER BY k.ord\n"
    "       ))::text,\n"
    "       array_to_json(ARRAY(\n"
    "         SELECT (SELECT a.attname::text FROM pg_attribute a\n"
    "                 WHERE a.attrelid = c.confrelid AND a.attnum = k.attnum)\n"
    "         FROM unnest(c.confkey) WITH ORDINALITY AS k(attnum, ord)\n"
    "         ORDER BY k.ord\n"
    "       ))::text\n"
    "FROM pg_constraint c\n"
    "JOIN pg_class t ON t.oid = c.conrelid\n"
    "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "WHERE c.contype = 'f' AND c.conparentid = 0\n"
    "  AND c.confrelid = {table_oid}\n"
    "ORDER BY n.nspname, t.relname, c.conname";

// An ordinary key has no referenced table, so the WHERE clause keeps foreign keys alone without a
// test of the constraint type. ORDINAL_POSITION comes last in the order, to put the pairs of a
// composite key in key order. An empty or NULL schema means DATABASE().
constexpr std::string_view MYSQL_REFERENCING =
    "SELECT CAST(CONSTRAINT_NAME AS CHAR), CAST(TABLE_SCHEMA AS CHAR),\n"
    "                CAST(TABLE_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR),\n"
    "                CAST(REFERENCED_COLUMN_NAME AS CHAR)\n"
    "         FROM information_schema.KEY_COLUMN_USAGE\n"
    "         WHERE REFERENCED_TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE())\n"
    "           AND REFERENCED_TABLE_NAME = ?\n"
    "         ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION";

// The referenced table is matched by @P1 (schema, NULL for the login's default) and @P2.
constexpr std::string_view SQLSERVER_REFERENCING =
    "SELECT fk.name, s.name, t.name, pc.name, rc.name\n"
    "    FROM sys.foreign_keys fk\n"
    "    JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id\n"
    "    JOIN sys.tables t ON t.object_id = fk.parent_object_id\n"
    "    JOIN sys.schemas s ON s.schema_id = t.schema_id\n"
    "    JOIN sys.columns pc\n"
    "    ON pc.object_id = fkc.parent_object_id AND pc.column_id = fkc.parent_column_id\n"
    "    JOIN sys.tables rt ON rt.object_id = fk.referenced_object_id\n"
    "    JOIN sys.schemas rs ON rs.schema_id = rt.schema_id\n"
    "    JOIN sys.columns rc\n"
    "    ON rc.object_id = fkc.referenced_object_id\n"
    "    AND rc.column_id = fkc.referenced_column_id\n"
    "    WHERE rs.name = COALESCE(@P1, SCHEMA_NAME()) AND rt.name = @P2\n"
    "    ORDER BY s.name, t.name, fk.name, fkc.constraint_column_id";

// Appends one column pair, continuing the last key when it is the same constraint of the
// same table (the statements' order keeps a constraint's pairs together).
void add_referencing_pair(std::vector<ReferencingKey>& keys, std::string name, std::string referencing_table,
                          std::string column, std::string referenced_column) {
    // The table is compared as well as the name, since two tables may use the same constraint
    // name. Rows (fk, s.line, a, x), (fk, s.line, b, y), (fk, s.note, a, x) give two keys: the
    // first with columns a, b and referenced columns x, y, the second with one pair.
    if (keys.empty() || keys.back().name != name || keys.back().referencing_table != referencing_table) {
        keys.push_back(ReferencingKey{std::move(name), std::move(referencing_table), {}, {}});
    }
    // Both lists grow in the same call, which keeps them equal in length and matched by index.
    keys.back().columns.push_back(std::move(column));
    keys.back().referenced_columns.push_back(std::move(referenced_column));
}

// Needs no folding: the statement gathers a constraint's columns into two JSON arrays, both
// ordered by position in the key. A key on (a, b) that refers to (x, y) arrives as one row with
// the lists a, b and x, y.
std::expected<std::vector<ReferencingKey>, DbError> postgres_referencing_keys(
    const std::shared_ptr<PgPool>& pool, std::string_view table, std::stop_token stop) {
    const auto params = postgres_table_params(sql::split_qualified_name(table));
    // The four field types follow the select list in order, two texts and then two lists, and must
    // change along with it. PG_REFERENCING still holds {table_oid}, so it goes through
    // with_table_oid before it is sent.
    auto rows = catalogue_rows<field::Text, field::Text, field::TextList, field::TextList>(pool, with_table_oid(PG_REFERENCING), params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<ReferencingKey> keys;
    for (auto& [name, referencing_table, columns, referenced_columns] : *rows) {
        keys.push_back(ReferencingKey{std::move(name), std::move(referencing_table), std::move(columns),
                                      std::move(referenced_columns)});
    }
    return keys;
}

std::expected<std::vector<ReferencingKey>, DbError> mysql_referencing_keys(
    const std::shared_ptr<MySqlPool>& pool, std::string_view table, std::stop_token stop) {
    const auto params = mysql_table_params(sql::split_qualified_name(table));
    auto rows = catalogue_rows<field::Text, field::Text, field::Text, field::Text, field::Text>(pool, MYSQL_REFERENCING, params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // The statement's order keeps the pairs of one constraint together, so only the last
    // key can continue.
    std::vector<ReferencingKey> keys;
    for (auto& [name, schema, referencing, column, referenced_column] : *rows) {
        // Schema and table are joined before the comparison, so shop.orders and old.orders stay
        // apart even when their constraints share a name.
        add_referencing_pair(keys, std::move(name), fmt::format("{}.{}", schema, referencing),
                             std::move(column), std::move(referenced_column));
    }
    return keys;
}

std::expected<std::vector<ReferencingKey>, DbError> sqlserver_referencing_keys(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop) {
    const sql::QualifiedName name = sql::split_qualified_name(table);
    // The schema is handed on as the optional it is: without one, @P1 is NULL and the statement
    // falls back to SCHEMA_NAME().
    auto rows =
        sqlserver_catalog_query(session, SQLSERVER_REFERENCING, name.schema, name.name, std::move(stop));
    if (!rows) {
        return std::unexpected(sqlserver_db_error(rows.error()));
    }
    // Cells arrive as text with NULL shown by a mark, which becomes an empty string here so that
    // it can't pass for a name.
    const auto text = [](std::string_view cell) {
        return records::is_null_mark(cell) ? std::string() : std::string(cell);
    };
    std::vector<ReferencingKey> keys;
    for (const records::RowView row : *rows) {
        // Cells 0 to 4 are read below, so a shorter row is skipped instead of being read past its
        // end.
        if (row.size() < 5) {
            continue;
        }
        add_referencing_pair(keys, text(row[0]), fmt::format("{}.{}", text(row[1]), text(row[2])),
                             text(row[3]), text(row[4]));
    }
    return keys;
}

// Works in two stages: one statement finds the column pairs, then the tables on both sides are
// resolved to settle the column names. The second stage is needed because a foreign key may spell
// a column in another case than its table does, or leave the referenced columns out.
std::expected<std::vector<ReferencingKey>, DbError> sqlite_referencing_keys(
    const std::shared_ptr<SqlitePool>& pool, std::string_view table, std::stop_token stop) {
    const sql::QualifiedName split = sql::split_qualified_name(table);
    // An unqualified name is looked for in main, and this schema also prefixes the referencing
    // tables in the answer.
    const std::string schema = split.schema.value_or("main");
    // The schema goes into the text quoted (as a name, then as the pragma's string
    // argument); the table name is bound.
    std::string schema_literal;
    // Doubles each single quote so the schema stays one string literal: it's becomes it''s.
    for (const char c : schema) {
        schema_literal.push_back(c);
        if (c == '\'') {
            schema_literal.push_back('\'');
        }
    }
    const std::string statement = fmt::format(
        "SELECT m.name AS src, f.id AS id, f.\"from\" AS col, f.\"to\" AS ref_col\n"
        "         FROM {}.sqlite_master m\n"
        "         JOIN pragma_foreign_key_list(m.name, '{}') f\n"
        "         WHERE m.type = 'table' AND f.\"table\" = ? COLLATE NOCASE\n"
        "         ORDER BY m.name, f.id, f.seq",
        sql::quote_identifier(schema, '"', '"'), schema_literal);
    const std::array<std::optional<std::string>, 1> params{split.name};
    auto result = run_catalogue_statement(pool, statement, params, stop);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    // Fields are found by the aliases in the select list, so the two must agree. ref_col is
    // optional because SQLite reports NULL there when a REFERENCES clause names no columns.
    auto rows = decode_named_rows<field::Text, field::Int64, field::Text, field::OptionalText>(
        *result, {"src", "id", "col", "ref_col"});
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // With no references there are no names to settle, so the table is not resolved at all.
    if (rows->empty()) {
        return std::vector<ReferencingKey>{};
    }

    auto given = resolve_sqlite_table(pool, schema, split.name, stop);
    if (!given) {
        return std::unexpected(std::move(given.error()));
    }
    // Lives for this one call and spares repeated lookups: a composite key, or several keys of one
    // table, resolve that table once.
    SqliteTableMemo memo;
    std::vector<ReferencingKey> keys;
    std::string last_source;
    std::int64_t last_id = 0;
    for (auto& [source, id, column, referenced_column] : *rows) {
        // SQLite numbers foreign keys per table, so ids start again at 0 in each and the source
        // has to be compared too. The test for an empty list makes the first row open a key
        // whatever the starting values are, so keys.back() below is valid.
        if (keys.empty() || source != last_source || id != last_id) {
            keys.push_back(ReferencingKey{"", fmt::format("{}.{}", schema, source), {}, {}});
            last_source = source;
            last_id = id;
        }
        // source is used again here, which is why it was copied into last_source and not moved.
        auto referencing = resolve_sqlite_table_cached(memo, pool, schema, source, stop);
        if (!referencing) {
            return std::unexpected(std::move(referencing.error()));
        }
        ReferencingKey& key = keys.back();
        // Must be read before the push below: it is the pair's zero-based place in the key, 0 for
        // the first and 1 for the second. It goes along with the optional name, which by itself
        // could not tell two unnamed referenced columns apart.
        const std::size_t position = key.columns.size();
        key.columns.push_back(match_column_name(referencing->get().columns, column));
        key.referenced_columns.push_back(referenced_column_name(*given, referenced_column, position));
    }
    return keys;
}

}  // namespace

// An empty list means that nothing refers to the table, while Redis and payloads without a branch
// here give an error, so a caller can tell the two apart.
std::expected<std::vector<ReferencingKey>, DbError> fetch_referencing_keys(const DbConnection& connection,
                                                                           std::string_view table,
                                                                           std::stop_token stop) {
    return std::visit(
        [&](const auto& held) -> std::expected<std::vector<ReferencingKey>, DbError> {
            using Held = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                // Just one branch runs per call, so each can move the shared stop token on.
                return postgres_referencing_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return mysql_referencing_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return sqlite_referencing_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                return sqlserver_referencing_keys(held.session, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                // Collections have no foreign keys: nothing to ask the server.
                return std::vector<ReferencingKey>{};
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(connection.db_type()));
            }
        },
        connection.payload());
}

}  // namespace ql::engine::db
