// Reading one page of a key's value with the command of its type, and the reply shapes of
// pairs, scored members and stream entries.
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
#include "engine/nosql/redis/scan.hpp"

namespace ql::engine::nosql::redis {

using BytePairs = std::vector<std::pair<std::string, std::string>>;
using StreamEntry = std::pair<std::string, BytePairs>;

struct StringValue {
    std::string bytes;
    bool operator==(const StringValue&) const = default;
};
struct ListValue {
    std::vector<std::string> items;
    bool operator==(const ListValue&) const = default;
};
struct SetValue {
    std::vector<std::string> members;
    bool operator==(const SetValue&) const = default;
};
struct ZSetValue {
    std::vector<std::pair<std::string, double>> members;
    bool operator==(const ZSetValue&) const = default;
};
struct HashValue {
    BytePairs fields;
    bool operator==(const HashValue&) const = default;
};
struct StreamValue {
    std::vector<StreamEntry> entries;
    bool operator==(const StreamValue&) const = default;
};
using RedisValue = std::variant<StringValue, ListValue, SetValue, ZSetValue, HashValue, StreamValue>;

struct RedisValuePage {
    RedisValue value;
    bool has_more = false;
    std::uint64_t next = 0;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    // Stream pages: the id of the page's last entry, where the next page starts after.
    std::optional<std::string> next_id;
};

// `after_id` (streams only): read the entries after that id instead of counting `offset`
// entries from the first one.
[[nodiscard]] std::expected<RedisValuePage, std::string> redis_read_value(
    const RedisHandlePtr& handle, std::uint8_t db, std::string_view key, std::uint64_t offset,
    std::uint64_t page_size, const std::optional<std::string>& after_id = std::nullopt, std::stop_token stop = {});

// The two halves of one page read, for callers that send many at once: the command of a
// page of a key of that type, and the page its reply makes (`known`: the key's size).
[[nodiscard]] RedisCommand value_page_command(const RedisType& type, std::string_view key, std::uint64_t offset,
                                              std::uint64_t page_size, const std::optional<std::string>& after_id);
[[nodiscard]] std::expected<RedisValuePage, std::string> value_page_from_reply(
    const RedisType& type, RedisReply reply, std::uint64_t offset, std::uint64_t page_size,
    std::optional<std::uint64_t> known, const std::optional<std::string>& after_id);

[[nodiscard]] std::optional<BytePairs> reply_to_pairs(const RedisReply& reply);
[[nodiscard]] std::optional<std::vector<StreamEntry>> reply_to_stream_entries(const RedisReply& reply);
[[nodiscard]] std::optional<std::vector<std::pair<std::string, double>>> parse_scored_members(const BytePairs& pairs);

}  // namespace ql::engine::nosql::redis
