// The catalogue of a SQL Server or Azure SQL connection: tables by schema, a table's
// columns, primary key, indexes and foreign keys, read with the table's names bound as
// parameters of sp_executesql, never pasted into the SQL text.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db/catalogue_rows.hpp"
#include "engine/records/result.hpp"
#include "engine/db/sqlserver.hpp"

namespace ql::engine::db {

// The TABLE_TYPE filter leaves views out. The sort by table name settles the order inside each
// SchemaTables, because the row reader keeps the answer's order there.
inline constexpr std::string_view SQLSERVER_LIST_TABLES_SQL =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES \n"
    "    WHERE TABLE_TYPE = 'BASE TABLE' \n"
    "    ORDER BY TABLE_SCHEMA, TABLE_NAME";

// A null @P1 falls back to the login's default schema through SCHEMA_NAME(). Sorting by
// ORDINAL_POSITION gives the order inside the key, not inside the table: a key declared as (b, a)
// answers b, then a. A table without a primary key and a table that does not exist both give no
// rows, so the rows alone cannot tell them apart.
inline constexpr std::string_view SQLSERVER_CATALOG_PRIMARY_KEY_SQL =
    "SELECT ku.COLUMN_NAME\n"
    "    FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku\n"
    "    JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc\n"
    "    ON tc.CONSTRAINT_SCHEMA = ku.CONSTRAINT_SCHEMA\n"
    "    AND tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME\n"
    "    WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    "    AND ku.TABLE_SCHEMA = COALESCE(@P1, SCHEMA_NAME()) AND ku.TABLE_NAME = @P2\n"
    "    ORDER BY ku.ORDINAL_POSITION";

// Gives one row per key column, so an index on (b, a) takes two rows. The reader groups
// consecutive rows, which makes the ORDER BY part of the contract: it keeps the rows of one index
// together and its columns in key order, with the primary key first. A heap has an entry in
// sys.indexes with a null name, hence the IS NOT NULL test, and INCLUDE columns are dropped
// because they are not part of the key.
inline constexpr std::string_view SQLSERVER_CATALOG_INDEXES_SQL =
    "SELECT i.name, c.name, i.is_unique, i.is_primary_key\n"
    "    FROM sys.indexes i\n"
    "    JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id\n"
    "    JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id\n"
    "    JOIN sys.tables t ON t.object_id = i.object_id\n"
    "    JOIN sys.schemas s ON s.schema_id = t.schema_id\n"
    "    WHERE s.name = COALESCE(@P1, SCHEMA_NAME()) AND t.name = @P2\n"
    "    AND i.name IS NOT NULL AND ic.is_included_column = 0\n"
    "    ORDER BY i.is_primary_key DESC, i.name, ic.key_ordinal";

// Gives one row per column pair, so a two-column key takes two rows with the same fk.name. Sorting
// by constraint_column_id keeps the pairs in declared order, and the local and referenced lists
// built from them match by position. The reader takes its cells by position, so the select list
// must keep this order: key, local column, referenced schema, table and column.
inline constexpr std::string_view SQLSERVER_CATALOG_FOREIGN_KEYS_SQL =
    "SELECT fk.name, pc.name, rs.name, rt.name, rc.name\n"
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
    "    WHERE s.name = COALESCE(@P1, SCHEMA_NAME()) AND t.name = @P2\n"
    "    ORDER BY fk.name, fkc.constraint_column_id";

// Builds the type text in SQL: a length of 100 gives nvarchar(100), a length of -1 gives
// nvarchar(max), precision 10 with scale 2 gives decimal(10,2), and int stays bare. The casts are
// needed because + between text and a number would attempt an addition. The LEFT JOIN keeps
// columns outside the primary key, whose flag then becomes 0.
inline constexpr std::string_view SQLSERVER_CATALOG_COLUMNS_SQL =
    "SELECT c.COLUMN_NAME,\n"
    "    c.DATA_TYPE + CASE\n"
    "    WHEN c.DATA_TYPE IN ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary')\n"
    "    THEN '(' + CASE WHEN c.CHARACTER_MAXIMUM_LENGTH = -1 THEN 'max'\n"
    "    ELSE CAST(c.CHARACTER_MAXIMUM_LENGTH AS varchar(10)) END + ')'\n"
    "    WHEN c.DATA_TYPE IN ('decimal', 'numeric')\n"
    "    THEN '(' + CAST(c.NUMERIC_PRECISION AS varchar(10)) + ','\n"
    "    + CAST(c.NUMERIC_SCALE AS varchar(10)) + ')'\n"
    "    ELSE '' END,\n"
    "    c.IS_NULLABLE,\n"
    "    CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END\n"
    "    FROM INFORMATION_SCHEMA.COLUMNS c\n"
    "    LEFT JOIN (\n"
    "    SELECT ku.TABLE_SCHEMA, ku.TABLE_NAME, ku.COLUMN_NAME\n"
    "    FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku\n"
    "    JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc\n"
    "    ON tc.CONSTRAINT_SCHEMA = ku.CONSTRAINT_SCHEMA\n"
    "    AND tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME\n"
    "    WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n"
    "    ) pk ON c.TABLE_SCHEMA = pk.TABLE_SCHEMA AND c.TABLE_NAME = pk.TABLE_NAME\n"
    "    AND c.COLUMN_NAME = pk.COLUMN_NAME\n"
    "    WHERE c.TABLE_SCHEMA = COALESCE(@P1, SCHEMA_NAME()) AND c.TABLE_NAME = @P2\n"
    "    ORDER BY c.ORDINAL_POSITION";

// One schema of the table listing.
struct SchemaTables {
    std::string schema;
    std::vector<std::string> tables;  // in answer order
    // The row reader leaves this false; a listing alone carries no view state.
    bool expanded = false;

    // The comparison includes expanded, so two listings with the same tables differ once one of
    // them is expanded.
    bool operator==(const SchemaTables&) const = default;
};

// The rows of the first result set of `sql` run with @P1 = `schema` (NULL when absent) and
// @P2 = `table`.
[[nodiscard]] std::expected<records::RowStore, SqlServerError> sqlserver_catalog_query(
    const std::shared_ptr<SqlServerSession>& session, std::string_view sql,
    const std::optional<std::string>& schema, std::string_view table, std::stop_token stop);

[[nodiscard]] std::expected<std::vector<records::Column>, SqlServerError> sqlserver_fetch_columns(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop);
// The map is ordered by column name, so the table's own column order is not kept; use
// sqlserver_fetch_columns where that order matters.
[[nodiscard]] std::expected<std::map<std::string, bool>, SqlServerError> sqlserver_column_nullability(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<std::string>, SqlServerError> sqlserver_fetch_primary_key(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<TableIndex>, SqlServerError> sqlserver_fetch_indexes(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<ForeignKey>, SqlServerError> sqlserver_fetch_foreign_keys(
    const std::shared_ptr<SqlServerSession>& session, std::string_view table, std::stop_token stop);
[[nodiscard]] std::expected<std::vector<SchemaTables>, SqlServerError> sqlserver_list_tables(
    const std::shared_ptr<SqlServerSession>& session, std::stop_token stop);

// The row readers of the calls above, on rows already fetched.
[[nodiscard]] std::expected<std::vector<records::Column>, SqlServerError> sqlserver_columns_from_rows(
    const records::RowStore& rows);
// Fails when a flag is neither a readable boolean nor NULL; a NULL flag counts as false.
[[nodiscard]] std::expected<std::vector<TableIndex>, SqlServerError> sqlserver_indexes_from_rows(
    const records::RowStore& rows);
// Returns a plain list, since each cell is used as text and there is no flag to misread. The
// referenced schema and table are joined with a dot, as in dbo.parent.
[[nodiscard]] std::vector<ForeignKey> sqlserver_foreign_keys_from_rows(const records::RowStore& rows);
// Sorts the schemas by byte value and skips rows whose schema is NULL.
[[nodiscard]] std::vector<SchemaTables> sqlserver_schemas_from_rows(const records::RowStore& rows);

}  // namespace ql::engine::db
