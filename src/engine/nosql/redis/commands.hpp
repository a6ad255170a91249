// The one road to the server: sending a prepared command and mapping failures to French
// messages, reading replies as plain values, and the whole-connection operations (PING,
// INFO keyspace, FLUSHDB).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/nosql/redis/connection.hpp"

namespace ql::engine::nosql::redis {

[[nodiscard]] std::expected<RedisReply, std::string> redis_query(ManagedRedisConnection& connection,
                                                                 const RedisParams& params,
                                                                 const RedisCommand& command,
                                                                 std::stop_token stop = {});
[[nodiscard]] std::expected<RedisReply, std::string> redis_run_command(ManagedRedisConnection& connection,
                                                                       const RedisHandle& handle,
                                                                       const std::vector<std::string>& words,
                                                                       std::stop_token stop = {});
[[nodiscard]] RedisCommand build_command(std::vector<std::string> words);
[[nodiscard]] std::vector<std::string> owned_args(std::initializer_list<std::string_view> words);

[[nodiscard]] std::optional<std::string> reply_to_text(const RedisReply& reply);
[[nodiscard]] std::optional<std::int64_t> reply_as_i64(const RedisReply& reply);
[[nodiscard]] std::optional<std::vector<std::string>> reply_to_items(const RedisReply& reply);
// The same, moving the bytes out of a reply that is not needed afterwards.
[[nodiscard]] std::optional<std::vector<std::string>> reply_to_items(RedisReply&& reply);
// The cursor and the item part of a SCAN-family reply.
[[nodiscard]] std::optional<std::pair<std::uint64_t, const RedisReply*>> split_scan_reply(const RedisReply& reply);
[[nodiscard]] std::string redis_unexpected_reply(std::string_view command_word);

[[nodiscard]] std::expected<void, std::string> redis_ping(const RedisHandlePtr& handle, std::stop_token stop = {});
[[nodiscard]] std::expected<std::map<std::uint8_t, std::uint64_t>, std::string> redis_info(
    const RedisHandlePtr& handle, std::stop_token stop = {});
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint64_t>> parse_keyspace_line(std::string_view line);
[[nodiscard]] std::expected<void, std::string> redis_flushdb(const RedisHandlePtr& handle, std::uint8_t db,
                                                            std::stop_token stop = {});

}  // namespace ql::engine::nosql::redis
