// What makes a result grid editable: opening a table page with its key and columns,
// deciding whether a result's rows can be edited in place, and turning the grid's
// pending edits into bound DELETE, UPDATE and INSERT statements.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/changes.hpp"
#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_changes.hpp"

namespace ql::engine::ops {

using config::DbType;

// Runs a table page's SELECT (no row limit: paging is in the text) on `run_on`, then
// marks the result with its table's key and, for a page with neither columns nor rows,
// gives it the table's columns, both read through `catalogue`. Only the SELECT can fail.
// `params` are bound to the placeholders of the SELECT's filter.
[[nodiscard]] std::expected<records::QueryResult, std::string> open_table(
    std::string_view select, std::string_view table, const db::DbConnection& run_on,
    const db::DbConnection& catalogue, std::stop_token stop,
    std::span<const std::optional<std::string>> params = {});

// Distinct column names, a key, and every key column among the columns.
[[nodiscard]] bool result_is_editable(const records::QueryResult& result);
// The one table `sql` reads from, when its result is editable.
[[nodiscard]] std::optional<std::string> editable_source_table(std::string_view sql,
                                                               const records::QueryResult& result);

// Indices of the columns the grid proposes to leave to the server in a new row (ids,
// serial and identity types, time stamps). A hint for the grid only: an INSERT keeps
// every value the user typed.
[[nodiscard]] std::vector<std::size_t> auto_managed_columns(std::span<const records::Column> columns);

// Deletes, then updates (unchanged ones skipped), then inserts, every value bound as a
// parameter; 1 row expected of each delete and update. `table` is already quoted.
[[nodiscard]] std::expected<db::ChangeStatements, std::string> build_change_statements(
    DbType type, std::string_view table, std::span<const records::Column> columns,
    const records::RowChanges& changes);

// "schema"."name" (or the name alone) in the given quotes, from a reference as written.
[[nodiscard]] std::string quote_table_reference(std::string_view reference, char open, char close);
[[nodiscard]] std::string quote_table_reference(std::string_view reference, DbType type);
[[nodiscard]] std::string quote_qualified_name(std::string_view schema, std::string_view name, char open,
                                               char close);

[[nodiscard]] records::QueryResult clone_query_result(const records::QueryResult& result);

}  // namespace ql::engine::ops
