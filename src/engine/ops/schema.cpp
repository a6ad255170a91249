/*
 * Lists an engine's schemas and tables as groups, and writes the DDL for a structural change.
 * list_tables picks a branch by connection type: a catalogue query for PostgreSQL, MySQL and
 * SQLite, a catalogue reader for SQL Server, and the native clients for MongoDB and Redis. The
 * grouping functions work on plain data and need no connection. structure_change_sql returns text
 * and runs nothing; column types and defaults go into it as written, so they must already be valid
 * SQL for the engine.
 */
#include "engine/ops/schema.hpp"

#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/db/sqlserver_catalogue.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/values.hpp"
#include "engine/ops/rows.hpp"
#include "engine/sql/builders.hpp"

namespace ql::engine::ops {
namespace {

// The column order, schema then table, is what group_by_schema reads. There is no filter on the
// table type, so views are listed as well.
constexpr std::string_view POSTGRES_TABLES_SQL =
    "SELECT table_schema, table_name FROM information_schema.tables \n"
    "         WHERE table_schema NOT IN ('pg_catalog', 'information_schema')\n"
    "         ORDER BY table_schema, table_name";
// The casts make the server send both names as character data, whatever type its catalogue
// declares for them. The excluded schemas are MySQL's own.
constexpr std::string_view MYSQL_TABLES_SQL =
    "SELECT CAST(TABLE_SCHEMA AS CHAR), CAST(TABLE_NAME AS CHAR)\n"
    "         FROM information_schema.tables\n"
    "         WHERE TABLE_SCHEMA NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')\n"
    "         ORDER BY TABLE_SCHEMA, TABLE_NAME";
// There is a single column here, so list_tables builds the group itself instead of calling
// group_by_schema. Unlike the two queries above, this one leaves views out.
constexpr std::string_view SQLITE_TABLES_SQL =
    "SELECT name FROM sqlite_master \n"
    "         WHERE type='table' AND name NOT LIKE 'sqlite_%'\n"
    "         ORDER BY name";

// Shared by PostgreSQL and MySQL, whose queries return the same two columns. No row limit is set,
// since a cut-off list would hide tables.
std::expected<std::vector<TableGroup>, std::string> list_schema_tables(const db::DbConnection& connection,
                                                                       std::string_view sql, std::stop_token stop) {
    auto result = db::execute_query(std::nullopt, connection, sql, std::move(stop));
    if (!result) {
        return std::unexpected(std::move(result.error().text));
    }
    return group_by_schema(result->rows);
}

std::expected<std::vector<TableGroup>, std::string> list_sqlserver_tables(
    const std::shared_ptr<db::SqlServerSession>& session, std::stop_token stop) {
    auto listed = db::sqlserver_list_tables(session, std::move(stop));
    if (!listed) {
        return std::unexpected(db::sqlserver_db_error(listed.error()).text);
    }
    // Regrouped here so that every engine follows the same ordering rule.
    std::map<std::string, std::vector<std::string>> by_schema;
    for (auto& group : *listed) {
        // Indexing creates the entry even when the group holds no tables, so an empty schema stays
        // in the list, and groups naming the same schema are merged.
        auto& tables = by_schema[group.schema];
        for (auto& table : group.tables) {
            tables.push_back(std::move(table));
        }
    }
    std::vector<TableGroup> groups;
    for (auto& [schema, tables] : by_schema) {
        groups.push_back(TableGroup{schema, std::move(tables), false});
    }
    return groups;
}

sql::IdentifierQuotes quotes_of(DbType type) {
    return sql::identifier_quotes(type);
}

// Azure speaks the same T-SQL, so adding a column, renaming and dropping an index treat the two
// alike.
bool is_sqlserver(DbType type) {
    return type == DbType::SQLServer || type == DbType::Azure;
}

// A text inside a SQL Server string literal: N'…' keeps names outside the server's code
// page intact, and every single quote is doubled.
std::string sqlserver_string(std::string_view text) {
    std::string out = "N'";
    // The quote is copied and then written once more: O'Neil becomes N'O''Neil'.
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

// A comment line ends at the first line break: none may come from a field.
std::string one_line(std::string_view text) {
    std::string out(text);
    // Text after a line break would leave the comment and be read as SQL. Each break character is
    // replaced by one space, so a CRLF pair gives two.
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out;
}

// A name that lives in the table's schema (an index, a renamed table on MySQL), qualified
// with it when the table key has one, so it never lands in another schema of the path.
std::string in_table_schema(const TableName& table, std::string_view name, DbType type) {
    const auto quotes = quotes_of(type);
    // With schema app, an index ix becomes "app"."ix" in PostgreSQL quotes; without a schema it is
    // just "ix".
    if (table.schema) {
        return quote_qualified_name(*table.schema, name, quotes.open, quotes.close);
    }
    return sql::quote_identifier(name, quotes.open, quotes.close);
}

std::string quote_table(const TableName& table, DbType type) {
    return in_table_schema(table, table.name, type);
}

// Builds, for example, ALTER TABLE "app"."users" ADD COLUMN "age" INTEGER NOT NULL DEFAULT 0. The
// optional pieces carry their own spaces, so leaving one out leaves no gap. A text default must
// bring its own quotes.
std::string column_sql(const AddColumn& change, DbType type) {
    const ColumnSpec& column = change.column;
    // SQL Server names no COLUMN keyword after ADD.
    return fmt::format("ALTER TABLE {} ADD {}{} {}{}{}", quote_table(change.table, type),
                       is_sqlserver(type) ? "" : "COLUMN ", sql::quote_identifier(column.name, type),
                       column.data_type, column.nullable ? "" : " NOT NULL",
                       column.default_value ? " DEFAULT " + *column.default_value : std::string());
}

std::string alter_sql(const AlterColumn& change, DbType type) {
    const ColumnSpec& column = change.column;
    // Nullability is spelled out both ways because, on MySQL and SQL Server, a new definition that
    // omits it does not keep the column's current setting.
    const std::string_view nullability = column.nullable ? " NULL" : " NOT NULL";
    const std::string table = quote_table(change.table, type);
    const std::string name = sql::quote_identifier(column.name, type);
    switch (type) {
    case DbType::MySQL:
        // MODIFY replaces the whole definition: a default left out would be dropped.
        return fmt::format("ALTER TABLE {} MODIFY COLUMN {} {}{}{}", table, name, column.data_type, nullability,
                           column.default_value ? " DEFAULT " + *column.default_value : std::string());
    case DbType::SQLServer:
    case DbType::Azure:
        // T-SQL's ALTER COLUMN takes no DEFAULT clause: a default there is a constraint of its
        // own.
        return fmt::format("ALTER TABLE {} ALTER COLUMN {} {}{}", table, name, column.data_type, nullability);
    case DbType::SQLite:
        // The answer is two comment lines, so running it changes nothing. Each field goes through
        // one_line to stay inside its comment.
        return fmt::format(
            "-- SQLite doesn't support MODIFY COLUMN, recreate table required\n-- Column: {} {}",
            one_line(column.name), one_line(column.data_type));
    default:
        return fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {}", table, name, column.data_type);
    }
}

// Needs two passes: the number of key columns must be known before the first column is written,
// because it decides where PRIMARY KEY goes.
std::string create_table_sql(const CreateTable& change, DbType type) {
    std::vector<std::string> keys;
    for (const ColumnSpec& column : change.columns) {
        if (column.primary_key) {
            keys.push_back(column.name);
        }
    }
    // A key of several columns is one table-level clause: a PRIMARY KEY on each column
    // would be refused (or, on SQLite, make a key of the last column alone).
    const bool composite = keys.size() > 1;
    std::string lines;
    for (const ColumnSpec& column : change.columns) {
        // The separator goes before each column but the first, so no trailing comma remains; its
        // indent matches the one the final template gives the first line.
        if (!lines.empty()) {
            lines += ",\n  ";
        }
        lines += sql::quote_identifier(column.name, type);
        lines += ' ';
        lines += column.data_type;
        if (!column.nullable) {
            lines += " NOT NULL";
        }
        // A single key is declared on its column; with two or more, the columns stay bare and the
        // clause after the loop names them.
        if (column.primary_key && !composite) {
            lines += " PRIMARY KEY";
        }
        if (column.default_value) {
            lines += " DEFAULT ";
            lines += *column.default_value;
        }
    }
    // Keys a and b give PRIMARY KEY ("a", "b"), in the order the columns were listed, which is
    // also the order of the key's index.
    if (composite) {
        lines += ",\n  PRIMARY KEY (" + quote_column_list(quotes_of(type), keys) + ")";
    }
    return fmt::format("CREATE TABLE {} (\n  {}\n)", quote_table(change.table, type), lines);
}

// Column order is kept as given, since an index on (a, b) serves different searches from one on
// (b, a).
std::string create_index_sql(const CreateIndex& change, DbType type) {
    const std::string_view unique = change.unique ? "UNIQUE " : "";
    const std::string columns = quote_column_list(quotes_of(type), change.columns);
    if (type == DbType::SQLite) {
        // SQLite names the schema on the index and refuses it on the table.
        return fmt::format("CREATE {}INDEX {} ON {} ({})", unique, in_table_schema(change.table, change.name, type),
                           sql::quote_identifier(change.table.name, type), columns);
    }
    // Elsewhere the index takes its schema from the table, and the syntax accepts no schema before
    // the index name.
    return fmt::format("CREATE {}INDEX {} ON {} ({})", unique, sql::quote_identifier(change.name, type),
                       quote_table(change.table, type), columns);
}

}  // namespace

// Schemas come out sorted, while tables keep the order of the rows, so sorted tables depend on the
// query's ORDER BY. Rows (b, x), (A, y), (b, z) give A with y, then b with x and z.
std::vector<TableGroup> group_by_schema(const records::RowStore& pairs) {
    // std::string orders by unsigned bytes: upper case before lower case.
    std::map<std::string, std::vector<std::string>> by_schema;
    for (const records::RowView row : pairs) {
        // A row needs both columns, as row[1] is read below; a shorter one is skipped rather than
        // failing the list.
        if (row.size() < 2) {
            continue;
        }
        by_schema[std::string(row[0])].emplace_back(row[1]);
    }
    std::vector<TableGroup> groups;
    groups.reserve(by_schema.size());
    // The table lists are moved out, but a map key is const, so the schema name is copied.
    for (auto& [schema, tables] : by_schema) {
        groups.push_back(TableGroup{schema, std::move(tables), false});
    }
    return groups;
}

namespace {

// The numbered databases the server says it has; only a failure to reach it is an error.
std::expected<std::vector<TableGroup>, std::string> list_redis_databases(
    const std::shared_ptr<nosql::redis::RedisHandle>& handle, const std::stop_token& stop) {
    namespace redis = nosql::redis;
    // Connects on the handle's default database; the question asked next concerns the whole
    // server, so any database would do.
    auto connection = redis::redis_connection(handle, handle->default_db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    std::optional<std::string> databases;
    // A server may refuse CONFIG, as hosted ones often do. A failed command, an odd reply or
    // invalid UTF-8 leaves the count unset, and redis_database_groups falls back to its default.
    if (auto reply = redis::redis_run_command(*connection, *handle, redis::owned_args({"CONFIG", "GET", "databases"}),
                                              stop)) {
        if (auto pairs = redis::reply_to_pairs(*reply); pairs && !pairs->empty() &&
                                                        base::is_valid_utf8(pairs->front().second)) {
            databases = pairs->front().second;
        }
    }
    return redis_database_groups(databases, handle->default_db);
}

}  // namespace

// The visit resolves the engine at compile time, which gives each branch typed access to its own
// session, client or handle. Failures of any engine come back as plain text.
std::expected<std::vector<TableGroup>, std::string> list_tables(const db::DbConnection& connection,
                                                                std::stop_token stop) {
    using C = db::DbConnection;
    return std::visit(
        [&](const auto& open) -> std::expected<std::vector<TableGroup>, std::string> {
            using T = std::decay_t<decltype(open)>;
            if constexpr (std::is_same_v<T, C::Postgres>) {
                return list_schema_tables(connection, POSTGRES_TABLES_SQL, stop);
            } else if constexpr (std::is_same_v<T, C::MySql>) {
                return list_schema_tables(connection, MYSQL_TABLES_SQL, stop);
            } else if constexpr (std::is_same_v<T, C::Sqlite>) {
                auto result = db::execute_query(std::nullopt, connection, SQLITE_TABLES_SQL, stop);
                if (!result) {
                    return std::unexpected(std::move(result.error().text));
                }
                // The query names no schema, so its tables go under main, SQLite's name for the
                // primary database file.
                TableGroup main{"main", {}, false};
                for (const records::RowView row : result->rows) {
                    main.tables.emplace_back(row.empty() ? std::string_view() : row[0]);
                }
                return std::vector<TableGroup>{std::move(main)};
            } else if constexpr (std::is_same_v<T, C::SqlServer> || std::is_same_v<T, C::Azure>) {
                // Both connection kinds hold the same session type, so one listing serves them.
                return list_sqlserver_tables(open.session, stop);
            } else if constexpr (std::is_same_v<T, C::Mongo>) {
                // The lambda drops the error of a database whose collections cannot be read, so
                // that database shows up empty instead of failing the whole list.
                return mongo_database_groups(nosql::mongo::mongo_database_names(open.client), open.default_database,
                                             [&](const std::string& database) -> std::optional<std::vector<std::string>> {
                                                 auto names = nosql::mongo::mongo_collection_names(open.client, database);
                                                 if (!names) {
                                                     return std::nullopt;
                                                 }
                                                 return std::move(*names);
                                             });
            } else if constexpr (std::is_same_v<T, C::Redis>) {
                return list_redis_databases(open.handle, stop);
            } else {
                // Every engine has its branch above; this one only completes the visit.
                return std::unexpected(fmt::format("Opération SQL indisponible pour {}", connection.db_type()));
            }
        },
        connection.payload());
}

// Builds the names db0, db1 and so on. No count and current 0 give db0 to db15; a count of "4"
// with current 9 gives db0 to db3, then db9.
std::vector<TableGroup> redis_database_groups(std::optional<std::string_view> databases, std::uint32_t current) {
    std::uint32_t count = 16;
    if (databases) {
        std::string_view text = *databases;
        // from_chars does not accept a leading plus sign, so one is removed first.
        if (text.starts_with('+')) {
            text.remove_prefix(1);
        }
        std::uint16_t parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be a number: "16x", an empty text or a value above 65535 leaves the
        // count at 16.
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
            count = parsed;
        }
    }
    // The bounds keep at least one database and cap the list: "0" gives 1, and "1000" gives 256.
    count = std::clamp<std::uint32_t>(count, 1, 256);
    std::vector<TableGroup> groups;
    for (std::uint32_t i = 0; i < count; ++i) {
        groups.push_back(TableGroup{fmt::format("db{}", i), {}, false});
    }
    // The database in use stays reachable even when its number lies beyond the list. Being past
    // the end, it cannot duplicate an entry.
    if (current >= count) {
        groups.push_back(TableGroup{fmt::format("db{}", current), {}, false});
    }
    return groups;
}

// The collection reader is passed in as a function, so merging, filtering and sorting can run
// without a server. It is called once for each database, in sorted order.
std::expected<std::vector<TableGroup>, std::string> mongo_database_groups(
    std::expected<std::vector<std::string>, std::string> databases,
    const std::optional<std::string>& default_database,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& collections) {
    std::vector<std::string> names;
    // An account may have no right to list databases yet still use the configured one. The listing
    // error is therefore returned only when no default database is set.
    if (databases) {
        names = std::move(*databases);
    } else if (!default_database) {
        return std::unexpected(std::move(databases.error()));
    }
    // The default is added when the server did not name it, which happens while it holds no
    // collections. The search prevents a second entry, and sorting comes after so that it lands in
    // its place.
    if (default_database && std::find(names.begin(), names.end(), *default_database) == names.end()) {
        names.push_back(*default_database);
    }
    sql::sort_names(names);
    std::vector<TableGroup> groups;
    for (const std::string& database : names) {
        std::vector<std::string> kept;
        if (auto listed = collections(database)) {
            for (auto& name : *listed) {
                // Collections starting with system. are MongoDB's internal ones. The prefix is
                // tested before the name is moved away.
                if (!name.starts_with("system.")) {
                    kept.push_back(std::move(name));
                }
            }
        }
        sql::sort_names(kept);
        // The group is added even with no collections kept, so an empty or unreadable database
        // remains visible.
        groups.push_back(TableGroup{database, std::move(kept), false});
    }
    return groups;
}

ColumnSpec new_column_spec() {
    return ColumnSpec{"", "VARCHAR(255)", std::nullopt, true, false};
}

// Works for any kind of change because each has a member called table. The reference points into
// the change passed in, so it must not outlive it.
const TableName& structure_change_table(const StructureChange& change) {
    return std::visit([](const auto& variant) -> const TableName& { return variant.table; }, change);
}

// Gives app.users, or users without a schema. The parts are not quoted, so this is a key to
// compare or show, not text for a statement.
std::string table_key(const TableName& table) {
    return table.schema ? fmt::format("{}.{}", *table.schema, table.name) : table.name;
}

// Turns one change into one statement for the given engine. Branches differ where the dialects do:
// SQL Server renames through a procedure, and dropping an index names its table on some engines.
std::string structure_change_sql(const StructureChange& change, DbType type) {
    const auto quoted = [type](std::string_view name) { return sql::quote_identifier(name, type); };
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, AddColumn>) {
                return column_sql(c, type);
            } else if constexpr (std::is_same_v<T, DropColumn>) {
                return fmt::format("ALTER TABLE {} DROP COLUMN {}", quote_table(c.table, type),
                                   quoted(c.column));
            } else if constexpr (std::is_same_v<T, RenameColumn>) {
                // Renaming old to new in dbo.users gives EXEC sp_rename N'[dbo].[users].[old]',
                // N'new', 'COLUMN'. Bracketing the new name would make the brackets part of it.
                if (is_sqlserver(type)) {
                    // sp_rename reads its first argument as a quoted object name and takes
                    // the new name literally.
                    return fmt::format("EXEC sp_rename {}, {}, 'COLUMN'",
                                       sqlserver_string(quote_table(c.table, type) + "." +
                                                        quoted(c.old_name)),
                                       sqlserver_string(c.new_name));
                }
                return fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", quote_table(c.table, type),
                                   quoted(c.old_name), quoted(c.new_name));
            } else if constexpr (std::is_same_v<T, AlterColumn>) {
                return alter_sql(c, type);
            } else if constexpr (std::is_same_v<T, CreateTable>) {
                return create_table_sql(c, type);
            } else if constexpr (std::is_same_v<T, DropTable>) {
                return fmt::format("DROP TABLE {}", quote_table(c.table, type));
            } else if constexpr (std::is_same_v<T, RenameTable>) {
                // The new name goes in bare, because sp_rename keeps the table in its schema and
                // would take a dotted name as one long table name.
                if (is_sqlserver(type)) {
                    return fmt::format("EXEC sp_rename {}, {}", sqlserver_string(quote_table(c.table, type)),
                                       sqlserver_string(c.new_name));
                }
                // MySQL would move a table renamed to a bare name into the session's
                // default database.
                const std::string new_name =
                    type == DbType::MySQL ? in_table_schema(c.table, c.new_name, type) : quoted(c.new_name);
                // PostgreSQL and SQLite accept just a bare name after RENAME TO, and the table
                // stays in its schema.
                return fmt::format("ALTER TABLE {} RENAME TO {}", quote_table(c.table, type), new_name);
            } else if constexpr (std::is_same_v<T, CreateIndex>) {
                return create_index_sql(c, type);
            } else {
                // A new kind of change without a branch above stops the build here instead of
                // being treated as an index drop.
                static_assert(std::is_same_v<T, DropIndex>);
                // On these engines an index name is unique only within its table, so the statement
                // has to say which table is meant.
                if (type == DbType::MySQL || is_sqlserver(type)) {
                    return fmt::format("DROP INDEX {} ON {}", quoted(c.name), quote_table(c.table, type));
                }
                // An index lives in its table's schema: unqualified, the search path could
                // find a namesake in another schema first.
                return fmt::format("DROP INDEX {}", in_table_schema(c.table, c.name, type));
            }
        },
        change);
}

// Joins the names in the order given: a and b become "a", "b". An empty list gives an empty
// string, so the caller must supply at least one column where the SQL needs one.
std::string quote_column_list(sql::IdentifierQuotes quotes, const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += sql::quote_identifier(name, quotes.open, quotes.close);
    }
    return out;
}

}  // namespace ql::engine::ops
