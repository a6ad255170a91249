// Which keys match a pattern (the server's SCAN cursor, a page at a time or all at once)
// and what each key is: type, time to live and size, in two pipelined round trips.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/nosql/redis/connection.hpp"

namespace ql::engine::nosql::redis {

struct RedisType {
    enum class Kind : std::uint8_t { String, List, Set, ZSet, Hash, Stream, Other };
    Kind kind = Kind::String;
    std::string other_name;  // Other: the name exactly as the server gave it

    bool operator==(const RedisType&) const = default;
};

struct KeyInfo {
    std::string key;
    RedisType key_type;
    std::optional<std::int64_t> ttl;
    std::optional<std::uint64_t> size;

    bool operator==(const KeyInfo&) const = default;
};

[[nodiscard]] std::string redis_type_name(const RedisType& type);
[[nodiscard]] RedisType parse_redis_type(std::string_view text);

// The SCAN command of one page, as it is sent.
[[nodiscard]] RedisCommand scan_command(std::string_view pattern, const std::optional<RedisType>& filter,
                                        std::uint64_t cursor, std::uint64_t page_size);

[[nodiscard]] std::expected<std::pair<std::uint64_t, std::vector<std::string>>, std::string> redis_scan_keys(
    ManagedRedisConnection& connection, const RedisHandle& handle, std::string_view pattern,
    const std::optional<RedisType>& filter, std::uint64_t cursor, std::uint64_t page_size, std::stop_token stop = {});
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::vector<KeyInfo>>, std::string> redis_scan_page(
    const RedisHandlePtr& handle, std::uint8_t db, std::string_view pattern, const std::optional<RedisType>& filter,
    std::uint64_t cursor, std::uint64_t page_size, std::stop_token stop = {});
[[nodiscard]] std::expected<std::vector<KeyInfo>, std::string> redis_key_metadata(
    ManagedRedisConnection& connection, const RedisHandle& handle, const std::vector<std::string>& keys,
    std::stop_token stop = {});
[[nodiscard]] std::expected<std::optional<KeyInfo>, std::string> redis_key_infos(const RedisHandlePtr& handle,
                                                                                 std::uint8_t db,
                                                                                 std::string_view key,
                                                                                 std::stop_token stop = {});
[[nodiscard]] std::expected<std::vector<std::string>, std::string> redis_scan_all_keys(const RedisHandlePtr& handle,
                                                                                      std::uint8_t db,
                                                                                      std::string_view pattern,
                                                                                      std::stop_token stop = {});

}  // namespace ql::engine::nosql::redis
