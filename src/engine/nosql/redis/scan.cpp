/*
 * Builds SCAN requests, follows their cursor and describes the keys they return by type, expiry
 * and size. A single page goes through one SCAN, then a pipeline of TYPE and TTL, then a pipeline
 * of size commands, all on one connection. The full listing skips the descriptions: it repeats
 * SCAN until the cursor comes back as 0 and passes each page through a queue to a second thread
 * that drops repeated keys. That thread alone touches the key list until it has been joined.
 * Failures travel up as message strings.
 */
#include "engine/nosql/redis/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Indexed by RedisType::Kind, so the order must follow the enumerators: "zset" stands at 3, the
// value of Kind::ZSet. Kind::Other has no entry and must be handled before any lookup here.
constexpr std::string_view TYPE_NAMES[] = {"string", "list", "set", "zset", "hash", "stream"};

// STRLEN counts bytes while the other commands count elements or entries. No value means that the
// type has no size command, and the key's size then stays unset.
std::optional<std::string_view> size_command(const RedisType& type) {
    switch (type.kind) {
        case RedisType::Kind::String: return "STRLEN";
        case RedisType::Kind::List: return "LLEN";
        case RedisType::Kind::Set: return "SCARD";
        case RedisType::Kind::ZSet: return "ZCARD";
        case RedisType::Kind::Hash: return "HLEN";
        case RedisType::Kind::Stream: return "XLEN";
        case RedisType::Kind::Other: break;
    }
    return std::nullopt;
}

// The positions of the keys kept so far, by hash, in one open-addressing table: a repeat
// is found without copying any key a second time. Probes are random memory reads, so a
// page's slots are fetched ahead before they are looked at.
class FirstSeen {
public:
    // Moves the keys of `page` not seen before to the end of `keys`, in page order.
    void add_page(std::vector<std::string>& keys, std::vector<std::string>& page) {
        // At most half of the slots are ever used, so a probe always meets an empty slot and ends.
        // The page is counted as if it held no repeats: 300 kept keys and a page of 1000 need 2600
        // slots.
        if ((count_ + page.size()) * 2 > slots_.size()) {
            grow(keys, count_ + page.size());
        }
        hashes_.clear();
        for (const std::string& key : page) {
            const std::size_t h = std::hash<std::string_view>{}(key);
            hashes_.push_back(h);
            __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
        }
        // A new key must be appended right after its insert, because the slot already records the
        // position the key is about to take. It also lets a repeat within the same page be found.
        for (std::size_t k = 0; k < page.size(); ++k) {
            if (insert(keys, page[k], hashes_[k])) {
                keys.push_back(std::move(page[k]));
            }
        }
    }

private:
    // Eight bytes a key: the high half of its hash and its position + 1 (0: empty).
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t position = 0;
    };
    // Linear probing from the slot given by the hash's low bits. Returns true after claiming an
    // empty slot, or false, with the table unchanged, when the key is already kept.
    bool insert(const std::vector<std::string>& keys, std::string_view key, std::size_t h) {
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.position == 0) {
                slot = Slot{tag, static_cast<std::uint32_t>(keys.size() + 1)};
                ++count_;
                return true;
            }
            // The tag is compared first so that most collisions are settled without reading the
            // key's own memory; equal tags still need the full comparison.
            if (slot.tag == tag && keys[slot.position - 1] == key) {
                return false;
            }
        }
    }
    // Rebuilds the table from `keys`, since a slot lacks the low hash bits needed to place it
    // again. Doubling from 1024 keeps the size a power of two, which the `size - 1` masks rely on:
    // 1300 wanted keys give 4096 slots. The kept keys are distinct, so no comparison is needed.
    void grow(const std::vector<std::string>& keys, std::size_t wanted) {
        std::size_t size = std::max<std::size_t>(1024, slots_.size());
        while (size < wanted * 2) {
            size *= 2;
        }
        slots_.assign(size, Slot{});
        constexpr std::size_t BLOCK = 64;
        std::size_t block[BLOCK];
        for (std::size_t start = 0; start < keys.size(); start += BLOCK) {
            const std::size_t n = std::min(BLOCK, keys.size() - start);
            for (std::size_t j = 0; j < n; ++j) {
                block[j] = std::hash<std::string_view>{}(keys[start + j]);
                __builtin_prefetch(&slots_[block[j] & (slots_.size() - 1)]);
            }
            for (std::size_t j = 0; j < n; ++j) {
                std::size_t i = block[j] & (slots_.size() - 1);
                while (slots_[i].position != 0) {
                    i = (i + 1) & (slots_.size() - 1);
                }
                slots_[i] = Slot{static_cast<std::uint32_t>(block[j] >> 32), static_cast<std::uint32_t>(start + j + 1)};
            }
        }
    }
    std::vector<Slot> slots_;
    std::vector<std::size_t> hashes_;
    std::size_t count_ = 0;
};

}  // namespace

// Other returns its stored name before the table is indexed, as its enumerator lies past the
// table's end.
std::string redis_type_name(const RedisType& type) {
    if (type.kind == RedisType::Kind::Other) {
        return type.other_name;
    }
    return std::string(TYPE_NAMES[static_cast<std::size_t>(type.kind)]);
}

// Matching ignores ASCII case, so "ZSET" gives Kind::ZSet. An unknown name keeps its original
// spelling in other_name, because scan_command sends that name back to the server as a filter.
RedisType parse_redis_type(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (std::size_t i = 0; i < std::size(TYPE_NAMES); ++i) {
        if (lower == TYPE_NAMES[i]) {
            return RedisType{static_cast<RedisType::Kind>(i), {}};
        }
    }
    return RedisType{RedisType::Kind::Other, std::string(text)};
}

// A blank pattern means every key and becomes "*". Any other pattern is sent untrimmed, since
// blanks can be part of a key name.
RedisCommand scan_command(std::string_view pattern, const std::optional<RedisType>& filter, std::uint64_t cursor,
                          std::uint64_t page_size) {
    const std::string match = sql::scan::trim_white_space(pattern).empty() ? std::string("*") : std::string(pattern);
    // Redis refuses a COUNT below 1, so a page size of 0 is sent as 1. COUNT is a hint: a page may
    // hold more or fewer keys.
    RedisCommand command{"SCAN", std::to_string(cursor), "MATCH", match, "COUNT",
                         std::to_string(page_size == 0 ? 1 : page_size)};
    if (filter) {
        command.emplace_back("TYPE");
        command.push_back(redis_type_name(*filter));
    }
    return command;
}

// Returns the next cursor with the page's keys. An empty page with a non-zero cursor is normal
// when a filter matches nothing in that part of the keyspace; only cursor 0 ends the scan.
std::expected<std::pair<std::uint64_t, std::vector<std::string>>, std::string> redis_scan_keys(
    ManagedRedisConnection& connection, const RedisHandle& handle, std::string_view pattern,
    const std::optional<RedisType>& filter, std::uint64_t cursor, std::uint64_t page_size, std::stop_token stop) {
    auto reply = redis_query(connection, handle.params, scan_command(pattern, filter, cursor, page_size), stop);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    const auto split = split_scan_reply(*reply);
    if (!split) {
        return std::unexpected(std::string("Redis : réponse SCAN inattendue"));
    }
    // The item part is the reply's own second element, which this call no longer needs.
    auto keys = reply_to_items(std::move(reply->elements[1]));
    if (!keys) {
        return std::unexpected(std::string("Redis : réponse SCAN inattendue"));
    }
    return std::pair{split->first, std::move(*keys)};
}

// The result keeps the order of `keys` but can be shorter, because keys that no longer exist are
// left out. Callers must match entries by name, not by position.
std::expected<std::vector<KeyInfo>, std::string> redis_key_metadata(ManagedRedisConnection& connection,
                                                                    const RedisHandle& handle,
                                                                    const std::vector<std::string>& keys,
                                                                    std::stop_token stop) {
    std::vector<KeyInfo> infos;
    if (keys.empty()) {
        return infos;
    }
    std::vector<RedisCommand> first;
    first.reserve(keys.size() * 2);
    // Two commands per key, so the replies of key i are at 2 * i (TYPE) and 2 * i + 1 (TTL).
    for (const std::string& key : keys) {
        first.push_back({"TYPE", key});
        first.push_back({"TTL", key});
    }
    auto replies = connection.pipeline(first, stop);
    if (!replies) {
        return std::unexpected(redis_error_message(handle.params, replies.error()));
    }
    infos.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size() && 2 * i < replies->size(); ++i) {
        const auto type_text = reply_to_text((*replies)[2 * i]);
        if (!type_text) {
            continue;
        }
        const std::string type = base::utf8_lossy(*type_text);
        // Redis answers -1 for a key without expiry and -2 for a missing key. An absent or
        // unreadable TTL reply is treated as -1, so the key stays listed with no ttl.
        const std::int64_t ttl =
            2 * i + 1 < replies->size() ? reply_as_i64((*replies)[2 * i + 1]).value_or(-1) : -1;
        if (ttl == -2 || type == "none") {
            continue;  // gone since it was listed
        }
        KeyInfo info;
        info.key = keys[i];
        info.key_type = parse_redis_type(type);
        if (ttl >= 0) {
            info.ttl = ttl;
        }
        infos.push_back(std::move(info));
    }
    std::vector<RedisCommand> sizes;
    // Maps each size reply back to its entry, since types without a size command are skipped: for
    // a string, an unknown type and a list it holds 0 and 2, and reply 1 belongs to infos[2].
    std::vector<std::size_t> sized;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (const auto name = size_command(infos[i].key_type)) {
            sizes.push_back({std::string(*name), infos[i].key});
            sized.push_back(i);
        }
    }
    if (!sizes.empty()) {
        // A failure here only leaves the sizes unknown.
        if (auto size_replies = connection.pipeline(sizes, stop)) {
            for (std::size_t j = 0; j < sized.size() && j < size_replies->size(); ++j) {
                const auto n = reply_as_i64((*size_replies)[j]);
                if (n && *n >= 0) {
                    infos[sized[j]].size = static_cast<std::uint64_t>(*n);
                }
            }
        }
    }
    return infos;
}

// The cursor is returned even when keys vanished between SCAN and TYPE, so a short or empty page
// does not stop the caller from continuing.
std::expected<std::pair<std::uint64_t, std::vector<KeyInfo>>, std::string> redis_scan_page(
    const RedisHandlePtr& handle, std::uint8_t db, std::string_view pattern, const std::optional<RedisType>& filter,
    std::uint64_t cursor, std::uint64_t page_size, std::stop_token stop) {
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto page = redis_scan_keys(*connection, *handle, pattern, filter, cursor, page_size, stop);
    if (!page) {
        return std::unexpected(std::move(page.error()));
    }
    auto infos = redis_key_metadata(*connection, *handle, page->second, stop);
    if (!infos) {
        return std::unexpected(std::move(infos.error()));
    }
    return std::pair{page->first, std::move(*infos)};
}

// Reuses the batch path with one key. An empty optional means that the key does not exist, while
// an error means that the question could not be answered.
std::expected<std::optional<KeyInfo>, std::string> redis_key_infos(const RedisHandlePtr& handle, std::uint8_t db,
                                                                   std::string_view key, std::stop_token stop) {
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto infos = redis_key_metadata(*connection, *handle, {std::string(key)}, stop);
    if (!infos) {
        return std::unexpected(std::move(infos.error()));
    }
    if (infos->empty()) {
        return std::optional<KeyInfo>{};
    }
    return std::optional<KeyInfo>{std::move(infos->front())};
}

std::expected<std::vector<std::string>, std::string> redis_scan_all_keys(const RedisHandlePtr& handle,
                                                                        std::uint8_t db, std::string_view pattern,
                                                                        std::stop_token stop) {
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    // Pages are merged on a second thread while the next page is on its way, so the merge
    // adds nothing to the time the server and the network take.
    std::vector<std::string> keys;
    // Guards `pages` and `finished`. `keys` needs no lock, because this thread reads it only after
    // the join.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<std::string>> pages;
    bool finished = false;
    std::thread merger([&] {
        FirstSeen seen;
        std::unique_lock lock(mutex);
        while (true) {
            ready.wait(lock, [&] { return finished || !pages.empty(); });
            // `finished` alone does not end the thread: queued pages are merged first, and it
            // returns once the queue is empty.
            if (pages.empty()) {
                return;
            }
            std::vector<std::string> page = std::move(pages.front());
            pages.pop_front();
            // Merging runs unlocked so that the scanning thread can queue its next page meanwhile.
            lock.unlock();
            seen.add_page(keys, page);
            lock.lock();
        }
    });
    // Every return after the thread starts must go through this, because destroying a std::thread
    // that is still joinable terminates the program.
    const auto stop_merger = [&] {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        ready.notify_one();
        merger.join();
    };
    std::uint64_t cursor = 0;
    // Cursor 0 both starts and ends a scan, so the test comes after the request.
    do {
        auto page = redis_scan_keys(*connection, *handle, pattern, std::nullopt, cursor, 1000, stop);
        if (!page) {
            stop_merger();
            return std::unexpected(std::move(page.error()));
        }
        cursor = page->first;
        {
            std::lock_guard lock(mutex);
            pages.push_back(std::move(page->second));
        }
        ready.notify_one();
    } while (cursor != 0);
    stop_merger();
    return keys;
}

}  // namespace ql::engine::nosql::redis
