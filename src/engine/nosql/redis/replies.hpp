// Console replies as text and as result grids: the shape follows the command (SCAN pages,
// INFO sections, stream entries, pairs) and, failing that, the reply's structure.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/records/result.hpp"
#include "engine/nosql/redis/connection.hpp"

namespace ql::engine::nosql::redis {

inline constexpr std::size_t NO_ROW_LIMIT = std::numeric_limits<std::size_t>::max();

[[nodiscard]] std::string format_reply(const RedisReply& reply, bool nested);
[[nodiscard]] std::string reply_cell_text(const RedisReply& reply);
[[nodiscard]] records::QueryResult text_grid(const std::vector<std::string>& columns,
                                             const std::vector<std::vector<std::string>>& rows);
[[nodiscard]] std::optional<std::vector<std::pair<const RedisReply*, const RedisReply*>>> reply_pairs(
    const RedisReply& reply);
[[nodiscard]] records::QueryResult reply_array_grid(const RedisReply& reply,
                                                    std::size_t max_rows = NO_ROW_LIMIT);
[[nodiscard]] std::optional<std::vector<std::string>> reply_words(const std::vector<RedisReply>& items);
[[nodiscard]] std::optional<std::pair<std::string, std::string>> stream_entry_row(const RedisReply& entry);
// Rows past `max_rows` are not built; `truncated` then tells that there were more.
[[nodiscard]] records::QueryResult reply_grid(const std::vector<std::string>& words, const RedisReply& reply,
                                              std::size_t max_rows = NO_ROW_LIMIT);

}  // namespace ql::engine::nosql::redis
