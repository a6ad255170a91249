/*
 * Sends one command at a time over a managed connection and turns the outcome into plain values or
 * a French message. redis_run_command hands a word list to redis_query, which folds transport
 * failures and server error replies into one unexpected string, so PING, INFO and FLUSHDB have a
 * single failure path. The reply readers build on each other: the item reader falls back on
 * reply_to_text, and the cursor split on reply_as_i64. They answer nullopt for a shape they cannot
 * read and leave the wording of that failure to the caller.
 */
#include "engine/nosql/redis/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

using resp::Kind;

std::expected<RedisReply, std::string> redis_query(ManagedRedisConnection& connection, const RedisParams& params,
                                                   const RedisCommand& command, std::stop_token stop) {
    auto reply = connection.command(command, std::move(stop));
    if (!reply) {
        return std::unexpected(redis_error_message(params, reply.error()));
    }
    // An error reply arrives as a value, not as a failure of command(), so without this test
    // callers would take it for a result.
    if (reply->is_error()) {
        // Authentication refusals read like the connection's own, with the address.
        const std::string_view code = reply->error_code();
        if (code == "NOAUTH" || code == "WRONGPASS") {
            // Kind Auth sends redis_error_message down its first branch, which names host and
            // port. Other server errors keep just their own text.
            resp::Error e;
            e.kind = resp::Error::Kind::Auth;
            e.detail = reply->text;
            e.code = std::string(code);
            return std::unexpected(redis_error_message(params, e));
        }
        return std::unexpected(fmt::format("Redis : {}", reply->text));
    }
    return std::move(*reply);
}

std::expected<RedisReply, std::string> redis_run_command(ManagedRedisConnection& connection,
                                                         const RedisHandle& handle,
                                                         const std::vector<std::string>& words,
                                                         std::stop_token stop) {
    // The handle's params serve only to word a failure. The connection carries its own copy, which
    // may select another database.
    return redis_query(connection, handle.params, build_command(words), std::move(stop));
}

RedisCommand build_command(std::vector<std::string> words) {
    return words;
}

std::vector<std::string> owned_args(std::initializer_list<std::string_view> words) {
    return {words.begin(), words.end()};
}

// Kinds without a text form, Array and Set among them, give nullopt, so callers can tell "no text"
// from an empty string.
std::optional<std::string> reply_to_text(const RedisReply& reply) {
    switch (reply.kind) {
        case Kind::Integer:
            return std::to_string(reply.integer);
        case Kind::Bulk:
        case Kind::Simple:
            return reply.text;
        case Kind::Double:
            return format_float(reply.number);
        case Kind::Verbatim:
            return std::string(reply.verbatim_text());
        default:
            return std::nullopt;
    }
}

// Takes an Integer as it is and otherwise parses the whole text form: "42" and "+42" give 42,
// while "", "4x" and a number past the int64 range give nullopt.
std::optional<std::int64_t> reply_as_i64(const RedisReply& reply) {
    if (reply.kind == Kind::Integer) {
        return reply.integer;
    }
    const auto text = reply_to_text(reply);
    if (!text || !base::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    std::string_view t = *text;
    // from_chars accepts a minus but no plus, so the plus is dropped by hand. The second test is
    // needed because "+-5" would then parse as -5.
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    // from_chars stops without error at the first character that is not a digit, so `end` must
    // have reached the end of the text: "12ab" stops at "a" and is refused.
    if (t.empty() || error != std::errc() || end != t.data() + t.size()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// The items of an array or set reply, copied from a kept reply or moved from one that is done.
template <typename R>
std::optional<std::vector<std::string>> items_of(R&& reply) {
    if (reply.kind != Kind::Array && reply.kind != Kind::Set) {
        return std::nullopt;
    }
    std::vector<std::string> items;
    items.reserve(reply.elements.size());
    for (auto& element : reply.elements) {
        if (element.kind == Kind::Bulk || element.kind == Kind::Simple) {
            // For an lvalue reply R deduces to a reference and R&& collapses to an lvalue
            // reference, so the move happens only when the caller gave the reply away with
            // std::move.
            if constexpr (std::is_rvalue_reference_v<R&&>) {
                items.push_back(std::move(element.text));
            } else {
                items.push_back(element.text);
            }
            continue;
        }
        auto text = reply_to_text(element);
        if (!text) {
            // One element without a text form refuses the whole reply. Skipping it would shift the
            // items behind it.
            return std::nullopt;
        }
        items.push_back(std::move(*text));
    }
    return items;
}

}  // namespace

std::optional<std::vector<std::string>> reply_to_items(const RedisReply& reply) {
    return items_of(reply);
}

std::optional<std::vector<std::string>> reply_to_items(RedisReply&& reply) {
    return items_of(std::move(reply));
}

// The returned pointer points into `reply`, so the reply must outlive it; passing a temporary
// would leave it dangling.
std::optional<std::pair<std::uint64_t, const RedisReply*>> split_scan_reply(const RedisReply& reply) {
    if ((reply.kind != Kind::Array && reply.kind != Kind::Set) || reply.elements.size() != 2) {
        return std::nullopt;
    }
    // SCAN sends its cursor as a string, as in ["17", [...]], hence the parsing reader. A negative
    // value is refused because the cast below would turn -1 into a huge cursor.
    const auto cursor = reply_as_i64(reply.elements[0]);
    if (!cursor || *cursor < 0) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint64_t>(*cursor), &reply.elements[1]};
}

std::string redis_unexpected_reply(std::string_view command_word) {
    return fmt::format("Redis : réponse inattendue à {}", command_word);
}

// Succeeds on any reply that is not an error; the text is not compared with PONG.
std::expected<void, std::string> redis_ping(const RedisHandlePtr& handle, std::stop_token stop) {
    auto connection = redis_connection(handle, handle->default_db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto reply = redis_run_command(*connection, *handle, owned_args({"PING"}), stop);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

// Reads "db0:keys=12,expires=3" as {0, 12}. A header such as "# Keyspace" has no colon and gives
// nullopt. The trim also removes the carriage return that is left when the caller cuts lines at
// '\n'.
std::optional<std::pair<std::uint8_t, std::uint64_t>> parse_keyspace_line(std::string_view line) {
    line = sql::scan::trim_white_space(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(colon + 1);
    std::optional<std::string_view> keys;
    // Looks the field up by name, so "keys=" may stand anywhere among the comma-separated pieces.
    // Without a comma, substr(0, npos) takes the whole remainder as the last piece.
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (piece.starts_with("keys=")) {
            keys = piece.substr(5);
            break;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (!keys) {
        return std::nullopt;
    }
    std::string_view digits = *keys;
    // For an unsigned type from_chars refuses a minus sign, so "+-1" fails without the extra test
    // reply_as_i64 needs.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    const auto db = parse_db_index(line.substr(0, colon));
    if (!db) {
        return std::nullopt;
    }
    return std::pair{*db, count};
}

std::expected<std::map<std::uint8_t, std::uint64_t>, std::string> redis_info(const RedisHandlePtr& handle,
                                                                            std::stop_token stop) {
    auto connection = redis_connection(handle, handle->default_db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto reply = redis_run_command(*connection, *handle, owned_args({"INFO", "keyspace"}), stop);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // A reply without text becomes an empty string and so an empty map, not an error.
    const std::string text = base::utf8_lossy(reply_to_text(*reply).value_or(std::string()));
    std::vector<std::pair<std::uint8_t, std::uint64_t>> pairs;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (auto pair = parse_keyspace_line(rest.substr(0, nl))) {
            pairs.push_back(*pair);
        }
        if (nl == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nl + 1);
    }
    // The sort must stay stable: an unstable one could swap two lines of the same database, and
    // the loop below would keep the wrong count.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::uint8_t, std::uint64_t> out;
    for (const auto& [db, count] : pairs) {
        out[db] = count;  // the later line wins
    }
    return out;
}

// FLUSHDB names no database and empties the one its connection has selected, so `db` has to choose
// the connection.
std::expected<void, std::string> redis_flushdb(const RedisHandlePtr& handle, std::uint8_t db, std::stop_token stop) {
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto reply = redis_run_command(*connection, *handle, owned_args({"FLUSHDB"}), stop);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

}  // namespace ql::engine::nosql::redis
