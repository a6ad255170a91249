/*
 * Turns edit records into Redis commands and runs them in order over one connection.
 * redis_apply_edits checks the expiries before it connects, then builds and sends one command per
 * edit and reads a zero reply as failure for the kinds where it means that nothing was done. It
 * stops at the first failure, and the edits already sent stay in place. The key it works on
 * follows a successful rename. The last two functions build write commands from whole lists of
 * items and leave the sending to their caller.
 */
#include "engine/nosql/redis/edits.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Bounds the size of one command. It counts items, not words: a hash field and its value are one
// item of two words.
constexpr std::size_t ITEMS_PER_COMMAND = 1000;

// Merges the lambdas into one callable so that std::visit picks by edit type. A new edit kind
// without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

std::string list_removal_marker() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // The NUL bytes are added as characters because a string literal would end at the first one.
    std::string marker(1, '\0');
    // The process id keeps two programs apart that read the same clock value; a clock set before
    // 1970 counts as 0.
    marker += fmt::format("quietLighthouse:removed:{}:{}", nanos < 0 ? 0 : nanos, ::getpid());
    marker += '\0';
    return marker;
}

// The result holds exactly one command, and redis_apply_edits relies on that by taking the front.
// Building a list removal twice gives different commands, since its marker is fresh.
std::vector<RedisCommand> redis_edit_commands(std::string_view key_view, const RedisEdit& edit) {
    const std::string key(key_view);
    RedisCommand command = std::visit(
        Overload{
            [&](const edit::SetString& e) {
                // Built word by word: a braced list would copy the value twice.
                RedisCommand set;
                set.reserve(4);
                set.emplace_back("SET");
                set.push_back(key);
                set.push_back(e.value);
                // A plain SET would clear the key's expiry; KEEPTTL preserves it.
                set.emplace_back("KEEPTTL");
                return set;
            },
            [&](const edit::ListSet& e) {
                // The "1" is the number of keys: the next word becomes KEYS[1], then index, old
                // value and new value become ARGV[1] to ARGV[3], in the order the script reads
                // them.
                return RedisCommand{"EVAL", std::string(LIST_SET_SCRIPT), "1", key, std::to_string(e.index),
                                    e.old_value, e.new_value};
            },
            [&](const edit::ListPush& e) { return RedisCommand{e.at_head ? "LPUSH" : "RPUSH", key, e.value}; },
            [&](const edit::ListRemove& e) {
                return RedisCommand{"EVAL", std::string(LIST_REMOVE_SCRIPT), "1", key, std::to_string(e.index),
                                    e.value, list_removal_marker()};
            },
            [&](const edit::SetAdd& e) { return RedisCommand{"SADD", key, e.member}; },
            [&](const edit::SetRemove& e) { return RedisCommand{"SREM", key, e.member}; },
            [&](const edit::ZSetAdd& e) { return RedisCommand{"ZADD", key, format_float(e.score), e.member}; },
            [&](const edit::ZSetRemove& e) { return RedisCommand{"ZREM", key, e.member}; },
            [&](const edit::HashSet& e) { return RedisCommand{"HSET", key, e.field, e.value}; },
            [&](const edit::HashDelete& e) { return RedisCommand{"HDEL", key, e.field}; },
            [&](const edit::StreamAdd& e) {
                // Without an id, "*" makes the server choose one: a field a with value 1 gives
                // XADD key * a 1.
                RedisCommand c{"XADD", key, e.id.value_or("*")};
                for (const auto& [field, value] : e.fields) {
                    c.push_back(field);
                    c.push_back(value);
                }
                return c;
            },
            [&](const edit::StreamDelete& e) { return RedisCommand{"XDEL", key, e.id}; },
            [&](const edit::Expire& e) {
                return e.seconds ? RedisCommand{"EXPIRE", key, std::to_string(*e.seconds)}
                                 : RedisCommand{"PERSIST", key};
            },
            [&](const edit::Rename& e) { return RedisCommand{"RENAMENX", key, e.new_key}; },
            [&](const edit::Delete&) { return RedisCommand{"DEL", key}; },
        },
        edit);
    std::vector<RedisCommand> commands;
    commands.push_back(std::move(command));  // a braced list would copy the command's words
    return commands;
}

std::expected<std::size_t, std::string> redis_apply_edits(const RedisHandlePtr& handle, std::uint8_t db,
                                                         std::string_view key, const std::vector<RedisEdit>& edits,
                                                         std::stop_token stop) {
    // EXPIRE with zero or less deletes the key at once: refused as a typed expiry is.
    for (const RedisEdit& e : edits) {
        // The whole list is checked before anything is sent, so a bad expiry at the end leaves the
        // earlier edits unapplied too. Absent seconds pass, because they mean PERSIST.
        if (const auto* expire = std::get_if<edit::Expire>(&e); expire && expire->seconds && *expire->seconds <= 0) {
            return std::unexpected(std::string("Expiration : un nombre de secondes positif, ou vide (persistante)"));
        }
    }
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    std::string current(key);
    std::size_t applied = 0;
    for (const RedisEdit& e : edits) {
        // The count covers the edits that succeeded before this one: "2 appliquée(s)" means the
        // third failed and the first two remain.
        const auto fail = [&](const std::string& why) {
            return std::unexpected(fmt::format("{} appliquée(s), échec : {}", applied, why));
        };
        // Sent as built: the command's words are not copied again on the way.
        auto reply = redis_query(*connection, handle->params, redis_edit_commands(current, e).front(), stop);
        if (!reply) {
            return fail(reply.error());
        }
        // Zero is a failure just for the kinds tested below. For others it is a normal answer:
        // SADD of a member already present, or HSET overwriting a field, replies 0 and still
        // counts as applied.
        if (reply_as_i64(*reply) == 0) {
            if (const auto* set = std::get_if<edit::ListSet>(&e)) {
                return fail(fmt::format("la liste a changé (élément #{}), rechargez", set->index));
            }
            if (const auto* remove = std::get_if<edit::ListRemove>(&e)) {
                return fail(fmt::format("la liste a changé (élément #{}), rechargez", remove->index));
            }
            if (const auto* del = std::get_if<edit::StreamDelete>(&e)) {
                return fail(fmt::format("entrée {} introuvable", del->id));
            }
            // PERSIST also replies 0 when the key has no expiry, which is the state asked for, so
            // this applies to EXPIRE alone.
            if (const auto* expire = std::get_if<edit::Expire>(&e); expire && expire->seconds) {
                return fail(fmt::format("la clé {} n'existe pas", display_bytes(current)));
            }
            if (const auto* rename = std::get_if<edit::Rename>(&e)) {
                return fail(fmt::format("la clé {} existe déjà", display_bytes(rename->new_key)));
            }
        }
        // Later edits must address the new name, since the old key is gone once RENAMENX has
        // succeeded.
        if (const auto* rename = std::get_if<edit::Rename>(&e)) {
            current = rename->new_key;
        }
        ++applied;
    }
    return applied;
}

std::vector<RedisCommand> chunked_item_commands(std::string_view name, std::string_view key,
                                                std::vector<std::string> words, std::size_t words_per_item) {
    std::vector<RedisCommand> commands;
    // A multiple of the item size, so a pair is not split between two commands: 2500 pairs are
    // 5000 words, sent as 2000, 2000 and 1000. The minimum of 1 keeps the loop advancing when the
    // item size is given as zero.
    const std::size_t group = ITEMS_PER_COMMAND * std::max<std::size_t>(1, words_per_item);
    // No words means no commands, so the server is not sent a write without items.
    for (std::size_t at = 0; at < words.size(); at += group) {
        RedisCommand c{std::string(name), std::string(key)};
        const std::size_t end = std::min(words.size(), at + group);
        c.insert(c.end(), std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(at)),
                 std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(end)));
        commands.push_back(std::move(c));
    }
    return commands;
}

std::expected<std::vector<RedisCommand>, std::string> stream_entry_commands(std::string_view key,
                                                                           const std::vector<StreamEntry>& entries) {
    std::vector<RedisCommand> commands;
    for (const auto& [id, fields] : entries) {
        // XADD needs at least one field. One empty entry fails the whole call, and no commands are
        // returned for the others.
        if (fields.empty()) {
            return std::unexpected(fmt::format("entrée {} sans champ", id));
        }
        // A blank id becomes "*". Entries keep their order, which matters because a stream accepts
        // only increasing ids.
        const std::string_view trimmed = sql::scan::trim_white_space(id);
        RedisCommand c{"XADD", std::string(key), trimmed.empty() ? std::string("*") : std::string(trimmed)};
        for (const auto& [field, value] : fields) {
            c.push_back(field);
            c.push_back(value);
        }
        commands.push_back(std::move(c));
    }
    return commands;
}

}  // namespace ql::engine::nosql::redis
