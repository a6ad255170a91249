/*
 * Reads one page of a key's value: it picks the command for the key's type, sends it and turns the
 * reply into a typed page. redis_read_value looks up the type and size, then passes the same
 * offset, page size and last id to value_page_command and value_page_from_reply, which must agree
 * on them. An offset is a position for lists, sorted sets and streams, but a scan cursor for sets
 * and hashes, so a page's `next` has meaning only for the type it came from. A reply of the wrong
 * shape fails the whole page instead of giving a partial one.
 */
#include "engine/nosql/redis/values.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/commands.hpp"

namespace ql::engine::nosql::redis {

using resp::Kind;

namespace {

// RESP3 has a set type of its own, so member lists may arrive as either kind. Maps are left out
// because reply_to_pairs handles them apart.
bool is_list_like(const RedisReply& r) {
    return r.kind == Kind::Array || r.kind == Kind::Set;
}

}  // namespace

// Accepts the three shapes in which pairs arrive: a map, a list of two-element lists, and a flat
// list. Both [[a,1],[b,2]] and [a,1,b,2] give (a,1), (b,2). Order and duplicates are kept.
// Anything else, or an element with no text form, gives nothing at all, never the pairs read so
// far.
std::optional<BytePairs> reply_to_pairs(const RedisReply& reply) {
    BytePairs pairs;
    const auto add = [&pairs](const RedisReply& a, const RedisReply& b) {
        auto first = reply_to_text(a);
        auto second = reply_to_text(b);
        if (!first || !second) {
            return false;
        }
        pairs.emplace_back(std::move(*first), std::move(*second));
        return true;
    };
    const auto& e = reply.elements;
    if (reply.kind == Kind::Map) {
        // A map's elements lie flat as key, value, key, value; the bound keeps e[i + 1] inside the
        // list.
        for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
            if (!add(e[i], e[i + 1])) {
                return std::nullopt;
            }
        }
        return pairs;
    }
    if (!is_list_like(reply)) {
        return std::nullopt;
    }
    // An empty list is a good reply with no pairs, which callers must be able to tell from
    // nullopt, a reply of the wrong shape.
    if (e.empty()) {
        return pairs;
    }
    // Every element must be a two-element list for the nested reading; a single one that is not
    // sends the whole reply to the flat reading below.
    const bool nested =
        std::all_of(e.begin(), e.end(), [](const RedisReply& x) { return is_list_like(x) && x.elements.size() == 2; });
    if (nested) {
        for (const RedisReply& x : e) {
            if (!add(x.elements[0], x.elements[1])) {
                return std::nullopt;
            }
        }
        return pairs;
    }
    // A flat list of odd length has an element without a partner, so it is refused before the
    // loop, which reads two at a time without checking.
    if (e.size() % 2 != 0) {
        return std::nullopt;
    }
    pairs.reserve(e.size() / 2);
    for (std::size_t i = 0; i < e.size(); i += 2) {
        if (!add(e[i], e[i + 1])) {
            return std::nullopt;
        }
    }
    return pairs;
}

// Each entry is a two-element list: the id, then its fields in a shape reply_to_pairs accepts. One
// malformed entry rejects the whole reply, so no entry is dropped silently.
std::optional<std::vector<StreamEntry>> reply_to_stream_entries(const RedisReply& reply) {
    if (!is_list_like(reply)) {
        return std::nullopt;
    }
    std::vector<StreamEntry> entries;
    entries.reserve(reply.elements.size());
    for (const RedisReply& x : reply.elements) {
        if (!is_list_like(x) || x.elements.size() != 2) {
            return std::nullopt;
        }
        auto id = reply_to_text(x.elements[0]);
        // Ids must be valid UTF-8, while field names and values may be any bytes.
        if (!id || !base::is_valid_utf8(*id)) {
            return std::nullopt;
        }
        auto fields = reply_to_pairs(x.elements[1]);
        if (!fields) {
            return std::nullopt;
        }
        entries.emplace_back(std::move(*id), std::move(*fields));
    }
    return entries;
}

// Turns (member, score text) pairs into numbers, keeping their order. Members may be any bytes;
// only the score is checked, and one that cannot be parsed rejects the whole list.
std::optional<std::vector<std::pair<std::string, double>>> parse_scored_members(const BytePairs& pairs) {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(pairs.size());
    for (const auto& [member, score_text] : pairs) {
        if (!base::is_valid_utf8(score_text)) {
            return std::nullopt;
        }
        auto score = parse_score(score_text);
        if (!score) {
            return std::nullopt;
        }
        out.emplace_back(member, *score);
    }
    return out;
}

// Offset and size are ignored for strings, which are read whole. A stream page given "1-0" as
// `after_id` starts at "(1-0", where the parenthesis excludes that id itself. An unsupported type
// gives an empty command, which must not be sent; redis_read_value turns such types away first.
RedisCommand value_page_command(const RedisType& type, std::string_view key, std::uint64_t offset,
                                std::uint64_t page_size, const std::optional<std::string>& after_id) {
    // A page size of 0 counts as 1. Otherwise offset + size - 1 would wrap around to a huge number
    // at offset 0.
    const std::uint64_t size = page_size == 0 ? 1 : page_size;
    const std::string k(key);
    switch (type.kind) {
        case RedisType::Kind::String:
            return {"GET", k};
        case RedisType::Kind::List:
            // The end index is inclusive, hence the - 1: offset 100 with size 50 asks for 100 to
            // 149.
            return {"LRANGE", k, std::to_string(offset), std::to_string(offset + size - 1)};
        case RedisType::Kind::Set:
            // Here `offset` is the cursor returned by the previous page, 0 to begin. COUNT is only
            // a hint to the server, so a page may hold more or fewer members than asked, even
            // none.
            return {"SSCAN", k, std::to_string(offset), "COUNT", std::to_string(size)};
        case RedisType::Kind::Hash:
            return {"HSCAN", k, std::to_string(offset), "COUNT", std::to_string(size)};
        case RedisType::Kind::ZSet:
            return {"ZRANGE", k, std::to_string(offset), std::to_string(offset + size - 1), "WITHSCORES"};
        case RedisType::Kind::Stream:
            // With the last id of the previous page the server starts right after it;
            // without, the first `offset` entries are read and dropped.
            return after_id ? RedisCommand{"XRANGE", k, "(" + *after_id, "+", "COUNT", std::to_string(size)}
                            : RedisCommand{"XRANGE", k, "-", "+", "COUNT", std::to_string(offset + size)};
        case RedisType::Kind::Other:
            break;
    }
    return {};
}

// `offset`, `page_size` and `after_id` must be the ones the command was built with, since the
// reply does not repeat them. `known` is the element count if there is one; without it the total
// is reported as 0.
std::expected<RedisValuePage, std::string> value_page_from_reply(const RedisType& type, RedisReply reply,
                                                                 std::uint64_t offset, std::uint64_t page_size,
                                                                 std::optional<std::uint64_t> known,
                                                                 const std::optional<std::string>& after_id) {
    // The same adjustment as in value_page_command; without it a page of size 0 would never count
    // as full.
    const std::uint64_t size = page_size == 0 ? 1 : page_size;
    RedisValuePage page;
    page.total = known.value_or(0);
    // Positional pages: another follows while this one came back full, and, when the size
    // is known, while it ends before the last element. An unknown size never stops the
    // reader early: a full page is followed by one more read.
    const auto positional = [&](std::uint64_t n) {
        page.offset = offset;
        page.next = offset + n;
        // With size 50 and offset 100, a full page ends at 150: more follows if 200 elements are
        // known, none if 150 are.
        page.has_more = n == size && (!known || offset + n < *known);
    };
    switch (type.kind) {
        case RedisType::Kind::String: {
            // A bulk value is moved out whole: strings are read at any size.
            auto text = reply.kind == resp::Kind::Bulk ? std::optional<std::string>(std::move(reply.text))
                                                       : reply_to_text(reply);
            if (!text) {
                return std::unexpected(redis_unexpected_reply("GET"));
            }
            // For a string the total is its length in bytes, replacing any known size. It is read
            // before the next line moves the text away.
            page.total = text->size();
            page.value = StringValue{std::move(*text)};
            return page;
        }
        case RedisType::Kind::List: {
            auto items = reply_to_items(std::move(reply));
            if (!items) {
                return std::unexpected(redis_unexpected_reply("LRANGE"));
            }
            // Counted before the items are moved into the page.
            positional(items->size());
            page.value = ListValue{std::move(*items)};
            return page;
        }
        case RedisType::Kind::Set:
        case RedisType::Kind::Hash: {
            const bool is_set = type.kind == RedisType::Kind::Set;
            const auto split = split_scan_reply(reply);
            if (!split) {
                return std::unexpected(redis_unexpected_reply("SCAN"));
            }
            page.next = split->first;
            // The cursor alone tells whether more follows: 0 ends the scan, and an empty page with
            // another cursor does not.
            page.has_more = split->first != 0;
            if (is_set) {
                auto members = reply_to_items(*split->second);
                if (!members) {
                    return std::unexpected(redis_unexpected_reply("SSCAN"));
                }
                page.value = SetValue{std::move(*members)};
            } else {
                auto fields = reply_to_pairs(*split->second);
                if (!fields) {
                    return std::unexpected(redis_unexpected_reply("HSCAN"));
                }
                page.value = HashValue{std::move(*fields)};
            }
            return page;
        }
        case RedisType::Kind::ZSet: {
            auto pairs = reply_to_pairs(reply);
            // Either step may fail, the pairing or the score parsing, and both end in the same
            // error.
            auto members = pairs ? parse_scored_members(*pairs) : std::nullopt;
            if (!members) {
                return std::unexpected(redis_unexpected_reply("ZRANGE"));
            }
            positional(members->size());
            page.value = ZSetValue{std::move(*members)};
            return page;
        }
        case RedisType::Kind::Stream: {
            auto entries = reply_to_stream_entries(reply);
            if (!entries) {
                return std::unexpected(redis_unexpected_reply("XRANGE"));
            }
            // Without a last id the command read from the start of the stream, so the first
            // `offset` entries belong to earlier pages. At offset 100, a reply of 150 entries
            // keeps 50; one of 80 keeps none, and the min stops the erase from running past the
            // end.
            if (!after_id) {
                entries->erase(entries->begin(), entries->begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min<std::uint64_t>(offset, entries->size())));
            }
            // Must come after the erase, so that only this page's own entries are counted.
            positional(entries->size());
            // The last id is where the next page resumes. An empty page hands back the id it was
            // given, so the position in the stream is not lost. This also has to happen before the
            // entries are moved out below.
            if (!entries->empty()) {
                page.next_id = entries->back().first;
            } else {
                page.next_id = after_id;
            }
            page.value = StreamValue{std::move(*entries)};
            return page;
        }
        case RedisType::Kind::Other:
            break;
    }
    return std::unexpected(
        fmt::format("Redis : type « {} » non pris en charge (lecture seule)", redis_type_name(type)));
}

std::expected<RedisValuePage, std::string> redis_read_value(const RedisHandlePtr& handle, std::uint8_t db,
                                                            std::string_view key, std::uint64_t offset,
                                                            std::uint64_t page_size,
                                                            const std::optional<std::string>& after_id,
                                                            std::stop_token stop) {
    // The type decides which command to send, so it is looked up first, together with the size
    // that later tells whether more pages follow.
    auto info = redis_key_infos(handle, db, key, stop);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (!*info) {
        return std::unexpected(fmt::format("Redis : la clé {} n'existe pas", display_bytes(key)));
    }
    const RedisType& type = (*info)->key_type;
    // Stops here because value_page_command would return an empty command for such a type.
    if (type.kind == RedisType::Kind::Other) {
        return std::unexpected(
            fmt::format("Redis : type « {} » non pris en charge (lecture seule)", redis_type_name(type)));
    }
    auto connection = redis_connection(handle, db, stop);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    auto reply = redis_query(*connection, handle->params, value_page_command(type, key, offset, page_size, after_id),
                             stop);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    // The size comes from the earlier lookup, not from this reply, so whether more follows is
    // judged against the key as it was then.
    return value_page_from_reply(type, std::move(*reply), offset, page_size, (*info)->size, after_id);
}

}  // namespace ql::engine::nosql::redis
