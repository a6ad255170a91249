// Every change to an existing key: the edit records, the one command each becomes (list
// positions guarded by server-side scripts), applying a list in order, and the bounded
// write commands of the key import.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/values.hpp"

namespace ql::engine::nosql::redis {

// The comparison and the write run as one atomic script, so no other client can change the list in
// between. ARGV holds the index, the expected value and the new value. A missing key or position
// gives false from LINDEX, which differs from any string, so the script returns 0 and writes
// nothing.
inline constexpr std::string_view LIST_SET_SCRIPT =
    "if redis.call('LINDEX', KEYS[1], ARGV[1]) ~= ARGV[2] then return 0 end redis.call('LSET', KEYS[1], "
    "ARGV[1], ARGV[3]) return 1";
// Redis has no removal by position, so the element is first overwritten with a marker and the
// marker is then removed by value. In [a, b, a] at index 2, removing "a" directly would drop the
// first one; with the marker M the list becomes [a, b, M], then [a, b].
inline constexpr std::string_view LIST_REMOVE_SCRIPT =
    "if redis.call('LINDEX', KEYS[1], ARGV[1]) ~= ARGV[2] then return 0 end redis.call('LSET', KEYS[1], "
    "ARGV[1], ARGV[3]) return redis.call('LREM', KEYS[1], 1, ARGV[3])";

namespace edit {
struct SetString { std::string value; bool operator==(const SetString&) const = default; };
// The index counts from the head, starting at 0, in the whole list and not in a page. old_value is
// the guard the script compares.
struct ListSet { std::string old_value; std::string new_value; std::int64_t index = 0; bool operator==(const ListSet&) const = default; };
struct ListPush { std::string value; bool at_head = false; bool operator==(const ListPush&) const = default; };
// The position must hold when this edit runs, so removals in one list have to go from the highest
// index down.
struct ListRemove { std::string value; std::int64_t index = 0; bool operator==(const ListRemove&) const = default; };
struct SetAdd { std::string member; bool operator==(const SetAdd&) const = default; };
struct SetRemove { std::string member; bool operator==(const SetRemove&) const = default; };
struct ZSetAdd { std::string member; double score = 0; bool operator==(const ZSetAdd&) const = default; };
struct ZSetRemove { std::string member; bool operator==(const ZSetRemove&) const = default; };
struct HashSet { std::string field; std::string value; bool operator==(const HashSet&) const = default; };
struct HashDelete { std::string field; bool operator==(const HashDelete&) const = default; };
// Without an id the server assigns one.
struct StreamAdd { std::optional<std::string> id; BytePairs fields; bool operator==(const StreamAdd&) const = default; };
struct StreamDelete { std::string id; bool operator==(const StreamDelete&) const = default; };
// Absent seconds remove the expiry. redis_apply_edits refuses zero and negative values;
// redis_edit_commands does not check them.
struct Expire { std::optional<std::int64_t> seconds; bool operator==(const Expire&) const = default; };
// The new name must be free: the rename fails rather than overwrite an existing key.
struct Rename { std::string new_key; bool operator==(const Rename&) const = default; };
struct Delete { bool operator==(const Delete&) const = default; };
}  // namespace edit

using RedisEdit = std::variant<edit::SetString, edit::ListSet, edit::ListPush, edit::ListRemove, edit::SetAdd,
                               edit::SetRemove, edit::ZSetAdd, edit::ZSetRemove, edit::HashSet, edit::HashDelete,
                               edit::StreamAdd, edit::StreamDelete, edit::Expire, edit::Rename, edit::Delete>;

// A value no user data holds in practice, fresh for each list removal.
[[nodiscard]] std::string list_removal_marker();
[[nodiscard]] std::vector<RedisCommand> redis_edit_commands(std::string_view key, const RedisEdit& edit);
// On success the count equals the number of edits. On failure after sending has begun, the message
// carries the count already applied.
[[nodiscard]] std::expected<std::size_t, std::string> redis_apply_edits(const RedisHandlePtr& handle, std::uint8_t db,
                                                                       std::string_view key,
                                                                       const std::vector<RedisEdit>& edits,
                                                                       std::stop_token stop = {});
// The words move into the commands.
[[nodiscard]] std::vector<RedisCommand> chunked_item_commands(std::string_view name, std::string_view key,
                                                              std::vector<std::string> words,
                                                              std::size_t words_per_item);
[[nodiscard]] std::expected<std::vector<RedisCommand>, std::string> stream_entry_commands(
    std::string_view key, const std::vector<StreamEntry>& entries);

}  // namespace ql::engine::nosql::redis
