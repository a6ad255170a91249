// Redis values in the result grid (French column names per type, key columns that
// identify a row) and the edit list that a grid's pending row changes make.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/values.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_changes.hpp"

namespace ql::engine::nosql::redis {

// Turns a Redis value into rows for a result grid, and that grid's pending row changes back into
// an ordered edit list or a French error text. Edits are returned, not applied. For a list,
// first_index numbers the first row, so 10 gives rows 10, 11 and 12.
[[nodiscard]] records::QueryResult redis_value_grid(const RedisValue& value, std::uint64_t first_index);
[[nodiscard]] records::Column redis_column(std::string_view name, std::string_view type_name,
                                           bool primary_key);

// The # cells count from the start of the page: row 3 of a page at offset 500 edits list position
// 503.
[[nodiscard]] std::expected<std::vector<RedisEdit>, std::string> parse_redis_edit(
    const RedisValuePage& page, const records::RowChanges& changes);
// Here the # cells are list positions already. Deleting a string's only row gives Delete for the
// whole key, which parse_redis_edit refuses.
[[nodiscard]] std::expected<std::vector<RedisEdit>, std::string> redis_edit_from_row_form(
    std::string_view key, const RedisType& type, const std::vector<std::vector<std::string>>& rows,
    const records::RowChanges& changes);
[[nodiscard]] std::expected<std::string, std::string> cell_value_bytes(const std::optional<std::string>& cell,
                                                                      std::string_view column);
[[nodiscard]] std::expected<double, std::string> score_from_cell(const std::optional<std::string>& cell);
[[nodiscard]] std::expected<std::int64_t, std::string> resolve_list_index(const RedisValuePage& page,
                                                                         const std::vector<std::string>& old_cells);

}  // namespace ql::engine::nosql::redis
