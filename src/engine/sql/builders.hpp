// Every SQL text the program writes itself rather than the user: literals of cell texts,
// the WHERE predicates that find one row, the DELETE/INSERT/UPDATE of grid edits (as
// shown text and as statements with bound parameters for the engine to run), paged
// SELECTs, foreign-key lookups, and the helpers the new-row and sorting logic share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/records/result.hpp"

namespace ql::engine::sql {

using config::DbType;

// A read-only list of cell texts, whatever holds them: a result row, a list of strings
// or of views. Only a view: the texts must outlive it. Its constructors are implicit so
// callers pass whatever list they hold.
class CellsRef {
public:
    CellsRef(records::RowView row) noexcept : cells_(row) {}
    CellsRef(std::span<const std::string> cells) noexcept : cells_(cells) {}
    CellsRef(const std::vector<std::string>& cells) noexcept : cells_(std::span<const std::string>(cells)) {}
    CellsRef(std::span<const std::string_view> cells) noexcept : cells_(cells) {}
    CellsRef(const std::vector<std::string_view>& cells) noexcept
        : cells_(std::span<const std::string_view>(cells)) {}
    CellsRef(std::initializer_list<std::string_view> cells) noexcept
        : cells_(std::span<const std::string_view>(cells.begin(), cells.size())) {}

    [[nodiscard]] std::size_t size() const noexcept {
        return std::visit([](const auto& cells) { return cells.size(); }, cells_);
    }
    [[nodiscard]] std::string_view operator[](std::size_t i) const {
        return std::visit([i](const auto& cells) { return std::string_view(cells[i]); }, cells_);
    }

private:
    std::variant<records::RowView, std::span<const std::string>, std::span<const std::string_view>> cells_;
};

// The literal of one cell for a column of `type_name`: NULL for the null mark (and for a
// blank numeric cell), the bare number for a numeric column holding a plain number,
// otherwise quoted text ('…', or N'…' on SQL Server and Azure SQL). This is the text a
// user is shown; statements the engine runs use the *_bound builders.
[[nodiscard]] std::string render_sql_literal(std::string_view type_name, std::string_view cell, DbType type);

// "col IS NULL" when the literal is NULL, else "col = literal".
[[nodiscard]] std::string column_predicate(const records::Column& column, std::string_view cell, DbType type);
// The predicates of the key columns (of every column when none is a key), over the first
// min(columns, cells) columns, joined with " AND "; empty without columns.
[[nodiscard]] std::string primary_key_predicate(std::span<const records::Column> columns, CellsRef cells,
                                                DbType type);
// Pairs each name with its cell (up to the shorter list) as an untyped column.
[[nodiscard]] std::string column_value_predicates(std::span<const std::string> names, CellsRef cells,
                                                  DbType type);

// `table` is inserted unchanged: the caller quotes and qualifies it.
[[nodiscard]] std::string build_delete(std::string_view table, std::span<const records::Column> columns,
                                       CellsRef old_cells, DbType type);
// Unset cells are left to the server's defaults.
[[nodiscard]] std::string build_insert(std::string_view table, std::span<const records::Column> columns,
                                       std::span<const std::optional<std::string>> cells, DbType type);
// Nothing when no cell changed.
[[nodiscard]] std::optional<std::string> build_update(std::string_view table,
                                                      std::span<const records::Column> columns,
                                                      CellsRef old_cells, CellsRef new_cells, DbType type);

// A statement with placeholders ($1… on PostgreSQL, @P1… on SQL Server and Azure SQL,
// ? elsewhere) and one parameter per placeholder in order of appearance: no value for
// NULL, the exact text otherwise. Selects the same rows and writes the same values as
// the text form, but no cell byte ever reaches the SQL text, so backslashes, quotes, NUL
// and line feeds survive whatever the server's string settings.
// What a one-row PostgreSQL UPDATE of build_update_bound is made of, so that a run of
// them differing only in their values can reach the server as one statement: the column
// of each parameter, in parameter order (the columns set, then the key columns compared
// with =).
struct UpdateShape {
    struct Term {
        std::string column;   // unquoted
        bool binary = false;  // its parameter is hexadecimal, read through binary_placeholder

        bool operator==(const Term&) const = default;
    };
    std::string table;  // as given to the builder
    std::vector<Term> set;
    std::vector<Term> keys;
    // A key cell was NULL: that key is compared with IS NULL and has no parameter.
    bool null_key = false;

    bool operator==(const UpdateShape&) const = default;
};

struct BoundStatement {
    std::string sql;
    std::vector<std::optional<std::string>> params;
    // Set by build_update_bound for PostgreSQL only.
    std::optional<UpdateShape> update_shape{};

    bool operator==(const BoundStatement&) const = default;
};

[[nodiscard]] BoundStatement build_delete_bound(std::string_view table,
                                                std::span<const records::Column> columns, CellsRef old_cells,
                                                DbType type);
[[nodiscard]] BoundStatement build_insert_bound(std::string_view table,
                                                std::span<const records::Column> columns,
                                                std::span<const std::optional<std::string>> cells,
                                                DbType type);
[[nodiscard]] std::optional<BoundStatement> build_update_bound(std::string_view table,
                                                               std::span<const records::Column> columns,
                                                               CellsRef old_cells, CellsRef new_cells,
                                                               DbType type);
// The predicates of column_value_predicates with placeholders numbered from 1, for a
// foreign-key lookup whose page_query has no other parameter.
[[nodiscard]] BoundStatement column_value_predicates_bound(std::span<const std::string> names, CellsRef cells,
                                                           DbType type);

// The message of a change that touched `rows` rows instead of exactly one.
[[nodiscard]] std::string row_not_found_error(std::uint64_t rows);

// One page of a table-data tab.
struct TablePageRequest {
    std::string table;     // already quoted and qualified
    std::string filter;    // text typed after WHERE; may be empty
    std::string order_by;  // text typed after ORDER BY; may be empty
    std::uint64_t page = 0;
    std::uint64_t page_size = 0;

    bool operator==(const TablePageRequest&) const = default;
};

[[nodiscard]] std::string select_query(std::string_view column_list, const TablePageRequest& request);
[[nodiscard]] std::string page_query(const TablePageRequest& request, DbType type);

// The row's cells of the local key columns, in key order, for finding the referenced row;
// nothing when a column name is empty or a cell is missing or NULL.
[[nodiscard]] std::optional<std::vector<std::string>> foreign_key_values(
    std::span<const std::string> local_columns, std::span<const std::string> referenced_columns,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

inline constexpr std::array<std::string_view, 8> GENERATED_COLUMN_NAMES{
    "created_at", "updated_at", "createdat",   "updatedat",
    "created_on", "updated_on", "inserted_at", "modified_at",
};

// Positions, in column order, of the columns the server fills itself (ids, identity and
// serial columns, creation and update stamps). `reference_name` is the lower-cased name
// of the table's first column.
[[nodiscard]] std::vector<std::size_t> skip_generated_columns(std::span<const records::Column> columns,
                                                              std::string_view reference_name);

// Stable sort by the names' full Unicode lower-case forms, compared byte by byte.
void sort_names(std::vector<std::string>& names);

}  // namespace ql::engine::sql
