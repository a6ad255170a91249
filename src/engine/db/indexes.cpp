/*
 * Lists the indexes and foreign keys of a table, giving the same two result types whatever the
 * database engine. The two public functions dispatch on the kind of connection held and call a
 * reader for that engine, which queries the catalogue, decodes typed rows and assembles the
 * results. PostgreSQL returns one row per index or key with its columns as a list, while MySQL and
 * SQLite return one row per column, so their readers regroup rows. Column order within an index or
 * key is significant and is preserved throughout. An error from a query or a decoding step ends
 * the call without a partial list.
 */
#include "engine/db/indexes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <utility>

#include "engine/db/columns.hpp"
#include "engine/db/names.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::db {

namespace {

// Each key field as "name: value" in the shell's one-line text; "_id_" is the key index.
std::vector<TableIndex> mongo_table_indexes(const std::vector<nosql::mongo::IndexInfo>& infos) {
    // The result follows the order of `infos`. An index whose key document cannot be iterated is
    // still listed, with no columns.
    std::vector<TableIndex> out;
    for (const auto& info : infos) {
        TableIndex index{info.name, {}, false, info.name == "_id_"};
        bson_iter_t it;
        if (bson_iter_init(&it, &info.key.get())) {
            while (bson_iter_next(&it)) {
                // The value is kept beside the name because it carries the direction or kind of
                // the key: {a: 1, b: -1} yields two entries, one per field, in key order.
                index.columns.push_back(fmt::format(
                    "{}: {}", bson_iter_key(&it),
                    nosql::mongo::format_shell_value(*bson_iter_value(&it), nosql::mongo::ShellPrintMode::Compact)));
            }
        }
        // MongoDB enforces uniqueness on `_id` without necessarily flagging its index as unique,
        // so the primary index is marked unique here whatever `info` says.
        index.unique = info.unique || index.primary;
        out.push_back(std::move(index));
    }
    return out;
}

// What MySQL and SQLite write for a key part that is an expression.
constexpr std::string_view EXPRESSION_PART = "<expression>";

// Name lists travel as JSON arrays so that names holding commas or quotes survive. Each
// key column's name is looked up by its number alone, which the catalogue's index finds
// directly however wide the table is.
constexpr std::string_view PG_INDEXES =
    "SELECT ic.relname::text,\n"
    "       i.indisunique,\n"
    "       i.indisprimary,\n"
    "       array_to_json(ARRAY(\n"
    "         SELECT COALESCE((SELECT a.attname::text FROM pg_attribute a\n"
    "                          WHERE a.attrelid = i.indrelid AND a.attnum = k.attnum),\n"
    "                         pg_get_indexdef(i.indexrelid, k.ord::int, true))\n"
    "         FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord)\n"
    "         WHERE k.ord <= i.indnkeyatts\n"
    "         ORDER BY k.ord\n"
    "       ))::text\n"
    "FROM pg_index i\n"
    "JOIN pg_class ic ON ic.oid = i.indexrelid\n"
    "WHERE i.indrelid = {table_oid}\n"
    "ORDER BY i.indisprimary DESC, ic.relname";

// The first placeholder is the schema, where an empty string means the connection's current
// database; the second is the table. Sorting by name and then by SEQ_IN_INDEX is what
// `mysql_indexes` relies on to rebuild each index in one pass, with PRIMARY first. COLUMN_NAME is
// NULL for an expression part.
constexpr std::string_view MYSQL_INDEXES =
    "SELECT CAST(INDEX_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR), NON_UNIQUE\n"
    "         FROM information_schema.STATISTICS\n"
    "         WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?\n"
    "         ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX";

// `conkey` and `confkey` are parallel arrays of column numbers, so both lists are ordered by
// position to keep pairs aligned: a key (a, b) referencing (x, y) gives ["a","b"] and ["x","y"].
// Sorting either list by name would break that match.
constexpr std::string_view PG_FOREIGN_KEYS =
    "SELECT c.conname::text,\n"
    "       array_to_json(ARRAY(\n"
    "         SELECT (SELECT a.attname::text FROM pg_attribute a\n"
    "                 WHERE a.attrelid = c.conrelid AND a.attnum = k.attnum)\n"
    "         FROM unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord)\n"
    "         ORDER BY k.ord\n"
    "       ))::text,\n"
    "       rn.nspname::text || '.' || rt.relname::text,\n"
    "       array_to_json(ARRAY(\n"
    "         SELECT (SELECT a.attname::text FROM pg_attribute a\n"
    "                 WHERE a.attrelid = c.confrelid AND a.attnum = k.attnum)\n"
    "         FROM unnest(c.confkey) WITH ORDINALITY AS k(attnum, ord)\n"
    "         ORDER BY k.ord\n"
    "       ))::text\n"
    "FROM pg_constraint c\n"
    "JOIN pg_class rt ON rt.oid = c.confrelid\n"
    "JOIN pg_namespace rn ON rn.oid = rt.relnamespace\n"
    "WHERE c.contype = 'f' AND c.conrelid = {table_oid}\n"
    // A key that references a partitioned table has a copy per partition on the same
    // table; a partition's own copy of its parent's key is its key and stays.
    "  AND NOT EXISTS (SELECT 1 FROM pg_constraint p\n"
    "                  WHERE p.oid = c.conparentid AND p.conrelid = c.conrelid)\n"
    "ORDER BY c.conname";

// This view also lists primary and unique key columns, which have no referenced table; the IS NOT
// NULL test leaves only foreign keys. The final order puts the columns of one constraint next to
// each other and in key order, as `mysql_foreign_keys` requires.
constexpr std::string_view MYSQL_FOREIGN_KEYS =
    "SELECT CAST(CONSTRAINT_NAME AS CHAR), CAST(COLUMN_NAME AS CHAR),\n"
    "                CAST(REFERENCED_TABLE_SCHEMA AS CHAR),\n"
    "                CAST(REFERENCED_TABLE_NAME AS CHAR), CAST(REFERENCED_COLUMN_NAME AS CHAR)\n"
    "         FROM information_schema.KEY_COLUMN_USAGE\n"
    "         WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?\n"
    "           AND REFERENCED_TABLE_NAME IS NOT NULL\n"
    "         ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION";

// An expression in an index has column number 0, which matches no attribute, so the query falls
// back to the text of its definition. Columns added with INCLUDE lie beyond `indnkeyatts` and are
// left out: an index on (a) INCLUDE (b) lists only a.
std::expected<std::vector<TableIndex>, DbError> postgres_indexes(const std::shared_ptr<PgPool>& pool,
                                                                 std::string_view table,
                                                                 std::stop_token stop) {
    const auto params = postgres_table_params(sql::split_qualified_name(table));
    // The types given here follow the SELECT list by position, so a column added to or moved in
    // the query must be matched here and in the loop below.
    auto rows = catalogue_rows<field::Text, field::Flag, field::Flag, field::TextList>(pool, with_table_oid(PG_INDEXES), params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<TableIndex> indexes;
    for (auto& [name, unique, primary, columns] : *rows) {
        indexes.push_back(TableIndex{std::move(name), std::move(columns), unique, primary});
    }
    return indexes;
}

// Folds one row per key part into one entry per index. The rows (PRIMARY, id, 0), (idx, a, 1),
// (idx, b, 1) become a unique primary index on id and a non-unique index on a and b.
std::expected<std::vector<TableIndex>, DbError> mysql_indexes(const std::shared_ptr<MySqlPool>& pool,
                                                              std::string_view table, std::stop_token stop) {
    const auto params = mysql_table_params(sql::split_qualified_name(table));
    auto rows = catalogue_rows<field::Text, field::OptionalText, field::Int64>(pool, MYSQL_INDEXES, params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    // The statement's order puts an index's columns next to each other, so only the last
    // index can continue.
    std::vector<TableIndex> indexes;
    for (auto& [name, column, non_unique] : *rows) {
        // A NULL column name marks an expression part. It keeps a placeholder, so the number and
        // positions of the parts stay right.
        std::string part = column ? std::move(*column) : std::string(EXPRESSION_PART);
        if (indexes.empty() || indexes.back().name != name) {
            // Has to be computed before `name` is moved into the new entry on the next line.
            const bool primary = name == "PRIMARY";
            // The catalogue states the opposite of what is stored: NON_UNIQUE 0 means unique.
            indexes.push_back(TableIndex{std::move(name), {std::move(part)}, non_unique == 0, primary});
        } else {
            indexes.back().columns.push_back(std::move(part));
        }
    }
    return indexes;
}

std::expected<std::vector<TableIndex>, DbError> sqlite_indexes(const std::shared_ptr<SqlitePool>& pool,
                                                               std::string_view table, std::stop_token stop) {
    const sql::QualifiedName split = sql::split_qualified_name(table);
    auto list =
        run_sqlite_pragma(pool, sql::sqlite_pragma_query(split.schema, "index_list", split.name), stop);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    auto rows =
        decode_named_rows<field::Text, field::Int64, field::Text>(*list, {"name", "unique", "origin"});
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<TableIndex> indexes;
    for (auto& [name, unique, origin] : *rows) {
        auto info = run_sqlite_pragma(pool, sql::sqlite_pragma_query(split.schema, "index_info", name), stop);
        if (!info) {
            return std::unexpected(std::move(info.error()));
        }
        auto parts = decode_named_rows<field::OptionalText>(*info, {"name"});
        if (!parts) {
            return std::unexpected(std::move(parts.error()));
        }
        // An origin of "pk" means the index was created by a PRIMARY KEY clause; "u" comes from a
        // UNIQUE constraint and "c" from CREATE INDEX.
        TableIndex index{std::move(name), {}, unique != 0, origin == "pk"};
        for (auto& [column] : *parts) {
            // SQLite reports no name for an expression, so the placeholder holds its position.
            index.columns.push_back(column ? std::move(*column) : std::string(EXPRESSION_PART));
        }
        indexes.push_back(std::move(index));
    }
    return indexes;
}

// The query already yields one row per constraint with both column lists in matching order, so no
// regrouping is needed. The referenced table arrives as "schema.table".
std::expected<std::vector<ForeignKey>, DbError> postgres_foreign_keys(const std::shared_ptr<PgPool>& pool,
                                                                      std::string_view table,
                                                                      std::stop_token stop) {
    const auto params = postgres_table_params(sql::split_qualified_name(table));
    auto rows = catalogue_rows<field::Text, field::TextList, field::Text, field::TextList>(pool, with_table_oid(PG_FOREIGN_KEYS), params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<ForeignKey> keys;
    for (auto& [name, columns, referenced_table, referenced_columns] : *rows) {
        keys.push_back(ForeignKey{std::move(name), std::move(columns), std::move(referenced_table),
                                  std::move(referenced_columns)});
    }
    return keys;
}

// Relies on the statement's order in the same way as `mysql_indexes`: a row continues the last key
// if the constraint name is equal, and otherwise opens a new one.
std::expected<std::vector<ForeignKey>, DbError> mysql_foreign_keys(const std::shared_ptr<MySqlPool>& pool,
                                                                   std::string_view table,
                                                                   std::stop_token stop) {
    const auto params = mysql_table_params(sql::split_qualified_name(table));
    auto rows = catalogue_rows<field::Text, field::Text, field::Text, field::Text, field::Text>(pool, MYSQL_FOREIGN_KEYS, params, std::move(stop));
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    std::vector<ForeignKey> keys;
    for (auto& [name, column, referenced_schema, referenced_table, referenced_column] : *rows) {
        if (keys.empty() || keys.back().name != name) {
            // The referenced table is taken from the first row only, since all the columns of one
            // constraint refer to the same table.
            keys.push_back(ForeignKey{std::move(name),
                                      {std::move(column)},
                                      fmt::format("{}.{}", referenced_schema, referenced_table),
                                      {std::move(referenced_column)}});
        } else {
            // Both lists grow together, so entry i of one always pairs with entry i of the other.
            // For (fk, a, s, t, x) then (fk, b, s, t, y), the result is columns a, b and
            // referenced columns x, y in s.t.
            keys.back().columns.push_back(std::move(column));
            keys.back().referenced_columns.push_back(std::move(referenced_column));
        }
    }
    return keys;
}

std::expected<std::vector<ForeignKey>, DbError> sqlite_foreign_keys(const std::shared_ptr<SqlitePool>& pool,
                                                                    std::string_view table,
                                                                    std::stop_token stop) {
    const sql::QualifiedName split = sql::split_qualified_name(table);
    // An SQLite foreign key cannot reach into another attached database, so one schema serves for
    // the table itself, its parents and the qualified names in the result.
    const std::string schema = split.schema.value_or("main");
    auto list =
        run_sqlite_pragma(pool, sql::sqlite_pragma_query(schema, "foreign_key_list", split.name), stop);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    // "to" is optional because a declaration such as REFERENCES parent, with no column list,
    // refers to the parent's primary key and is reported with NULL.
    auto rows = decode_named_rows<field::Int64, field::Text, field::Text, field::OptionalText>(
        *list, {"id", "table", "from", "to"});
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }

    // One foreign key under construction. Each pair holds a local column and the referenced column
    // as declared, in key order.
    struct Group {
        std::string table;
        std::int64_t id = 0;
        std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    };
    std::vector<Group> groups;
    for (auto& [id, referenced, from, to] : *rows) {
        // Searching by id means the rows of one key need not be adjacent. Groups keep the order in
        // which their ids first appear.
        auto group = std::ranges::find(groups, id, &Group::id);
        if (group == groups.end()) {
            groups.push_back(Group{std::move(referenced), id, {}});
            // `push_back` may reallocate the vector and invalidate `group`, so the iterator is
            // taken again from the end.
            group = std::prev(groups.end());
        }
        group->pairs.emplace_back(std::move(from), std::move(to));
    }
    // A table without foreign keys stops here, which spares the lookups of the table and its
    // parents.
    if (groups.empty()) {
        return std::vector<ForeignKey>{};
    }

    // The table's own columns are needed because SQLite compares names without regard to case, so
    // a declaration may spell a column differently from the table definition.
    auto own = resolve_sqlite_table(pool, schema, split.name, stop);
    if (!own) {
        return std::unexpected(std::move(own.error()));
    }
    // Shared by all turns of the loop, so that several keys to the same parent can reuse one
    // lookup.
    SqliteTableMemo memo;
    std::vector<ForeignKey> keys;
    for (const Group& group : groups) {
        auto target = resolve_sqlite_table_cached(memo, pool, schema, group.table, stop);
        if (!target) {
            return std::unexpected(std::move(target.error()));
        }
        const SqliteTableInfo& referenced = target->get();
        ForeignKey key;
        // When the lookup gives no stored name for the parent, the name written in the declaration
        // is used instead.
        key.referenced_table = fmt::format("{}.{}", schema, referenced.stored_name.value_or(group.table));
        for (std::size_t i = 0; i < group.pairs.size(); ++i) {
            key.columns.push_back(match_column_name(own->columns, group.pairs[i].first));
            // The position goes along with the optional name: where "to" is NULL, it is the only
            // thing that tells which column of the parent's key is meant. In a two-column key, i
            // is 0 and then 1.
            key.referenced_columns.push_back(referenced_column_name(referenced, group.pairs[i].second, i));
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace

// The chain of `if constexpr` compiles each branch only for its own connection type, which allows
// `held.pool`, `held.session` and `held.client` to appear in one generic lambda. The explicit
// return type is required because the branches return different types that all convert to it.
std::expected<std::vector<TableIndex>, DbError> fetch_indexes(const DbConnection& connection,
                                                              std::string_view table, std::stop_token stop) {
    return std::visit(
        [&](const auto& held) -> std::expected<std::vector<TableIndex>, DbError> {
            using Held = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return postgres_indexes(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return mysql_indexes(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return sqlite_indexes(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                // SQL Server and Azure connections both hold a session and share the same reader,
                // whose result is converted to this function's error type.
                return sqlserver_db_result(sqlserver_fetch_indexes(held.session, table, std::move(stop)));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                // A collection reference is parsed before the server is contacted, so a malformed
                // one fails with the parser's own message.
                auto collection = parse_collection_ref(table);
                if (!collection) {
                    return std::unexpected(DbError(std::move(collection.error())));
                }
                auto infos = nosql::mongo::mongo_index_infos(
                    held.client, nosql::mongo::collection_target_new(collection->first, collection->second));
                if (!infos) {
                    return std::unexpected(DbError(std::move(infos.error())));
                }
                return mongo_table_indexes(*infos);
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                // Redis has no tables, so asking for indexes is an error here, not an empty list.
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(connection.db_type()));
            }
        },
        connection.payload());
}

// Dispatches like `fetch_indexes`, and the two should be extended together when a connection type
// is added; until then a new type falls into the last branch and gets an error naming its database
// type. An empty list means that the table has no foreign keys, which callers can tell apart from
// an engine that cannot answer.
std::expected<std::vector<ForeignKey>, DbError> fetch_foreign_keys(const DbConnection& connection,
                                                                   std::string_view table,
                                                                   std::stop_token stop) {
    return std::visit(
        [&](const auto& held) -> std::expected<std::vector<ForeignKey>, DbError> {
            using Held = std::remove_cvref_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return postgres_foreign_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return mysql_foreign_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return sqlite_foreign_keys(held.pool, table, std::move(stop));
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                return sqlserver_db_result(
                    sqlserver_fetch_foreign_keys(held.session, table, std::move(stop)));
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo>) {
                // Collections have no foreign keys: nothing to ask the server.
                return std::vector<ForeignKey>{};
            } else if constexpr (std::is_same_v<Held, DbConnection::Redis>) {
                return std::unexpected(DbError(std::string(NO_TABLES_TEXT)));
            } else {
                return std::unexpected(catalogue_unavailable(connection.db_type()));
            }
        },
        connection.payload());
}

}  // namespace ql::engine::db
