// The tables of an open connection as the explorers show them (one group per schema), and
// the SQL text of a structure edit (columns, tables, indexes) for each engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::ops {

using config::DbType;

// One node of a connection's listing: a schema, database or numbered Redis database with
// its tables or collections.
struct TableGroup {
    std::string name;
    std::vector<std::string> tables;  // in the server's order within a schema
    bool expanded = false;            // false in every group listed here; the front ends own it

    bool operator==(const TableGroup&) const = default;
};

// The tables and views of every user schema, one catalogue query whatever their count.
[[nodiscard]] std::expected<std::vector<TableGroup>, std::string> list_tables(const db::DbConnection& connection,
                                                                              std::stop_token stop);

// (schema, table) pairs gathered per schema: groups in byte order of the schema name,
// tables in answer order.
[[nodiscard]] std::vector<TableGroup> group_by_schema(const records::RowStore& pairs);

// The groups of a Redis server that answered `databases` to CONFIG GET databases (none
// when the command failed) while the connection uses database `current`.
[[nodiscard]] std::vector<TableGroup> redis_database_groups(std::optional<std::string_view> databases,
                                                            std::uint32_t current);

// The groups of a MongoDB server: `databases` is the answer of the database listing,
// `collections` lists one database's collections (none on failure).
[[nodiscard]] std::expected<std::vector<TableGroup>, std::string> mongo_database_groups(
    std::expected<std::vector<std::string>, std::string> databases,
    const std::optional<std::string>& default_database,
    const std::function<std::optional<std::vector<std::string>>(const std::string&)>& collections);

// One column as the structure forms edit it.
struct ColumnSpec {
    std::string name;
    std::string data_type;                     // SQL as typed, length or precision included
    std::optional<std::string> default_value;  // a SQL expression, written unchanged
    bool nullable = true;
    bool primary_key = false;

    bool operator==(const ColumnSpec&) const = default;
};

// What a new row of the forms starts as.
[[nodiscard]] ColumnSpec new_column_spec();

// `table` is the table as the catalogue names it: schema and name apart, so a name that
// holds dots, quotes or spaces is addressed exactly.
using TableName = sql::QualifiedName;
struct AddColumn {
    TableName table;
    ColumnSpec column;
    bool operator==(const AddColumn&) const = default;
};
struct DropColumn {
    TableName table;
    std::string column;
    bool operator==(const DropColumn&) const = default;
};
struct RenameColumn {
    TableName table;
    std::string old_name;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
};
struct AlterColumn {
    TableName table;
    ColumnSpec column;
    bool operator==(const AlterColumn&) const = default;
};
struct CreateTable {
    TableName table;
    std::vector<ColumnSpec> columns;
    bool operator==(const CreateTable&) const = default;
};
struct DropTable {
    TableName table;
    bool operator==(const DropTable&) const = default;
};
struct RenameTable {
    TableName table;
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
};
struct CreateIndex {
    TableName table;
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
    bool operator==(const CreateIndex&) const = default;
};
struct DropIndex {
    TableName table;
    std::string name;
    bool operator==(const DropIndex&) const = default;
};

using StructureChange = std::variant<AddColumn, DropColumn, RenameColumn, AlterColumn, CreateTable, DropTable,
                                     RenameTable, CreateIndex, DropIndex>;

// The table the change applies to.
[[nodiscard]] const TableName& structure_change_table(const StructureChange& change);
// "schema.name" (or the name alone): the key the column cache files the table under.
[[nodiscard]] std::string table_key(const TableName& table);

// The SQL text of `change` for the engine. Every table, column and index name is quoted
// with the engine's identifier quotes (schema and table each on its own); data types and
// defaults are SQL the user wrote and go in unchanged.
[[nodiscard]] std::string structure_change_sql(const StructureChange& change, DbType type);

// Every name quoted with the pair, joined with ", ".
[[nodiscard]] std::string quote_column_list(sql::IdentifierQuotes quotes, const std::vector<std::string>& names);

}  // namespace ql::engine::ops
