// A table's columns as a structure form must start from: besides name, type, nullability
// and key, what a MySQL MODIFY COLUMN would otherwise drop (the default and
// AUTO_INCREMENT, the comment), so changing one attribute keeps the others.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/ops/schema.hpp"
#include "engine/services/table_cache.hpp"

namespace ql::engine::services {

// `table` is the table as the catalogue names it. On MySQL and MariaDB each column's
// `default_value` is its default as an SQL expression and `data_type` its full column
// type, followed by " AUTO_INCREMENT" when it has it and " COMMENT '…'" when it has
// one; other engines give what
// table_columns gives. Always read from the server (the cached list is replaced).
[[nodiscard]] std::expected<std::vector<ops::ColumnSpec>, std::string> column_definitions(
    const db::DbConnection& connection, const TableCache& cache, const ops::TableName& table, std::stop_token stop);

// A MySQL information_schema COLUMN_DEFAULT as an SQL expression: NULL stays absent,
// an expression or a quoted literal (MariaDB) as it is, a bare value (MySQL) quoted.
[[nodiscard]] std::optional<std::string> mysql_default_expression(std::optional<std::string_view> column_default,
                                                                 std::string_view extra);

}  // namespace ql::engine::services
