// Replies read as plain values: texts, integers, items, SCAN cursors, pairs, scored members,
// stream entries and INFO keyspace lines.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/values.hpp"

namespace ql::engine::nosql::redis {
namespace {

using resp::Kind;

// Like the helpers below, sets the kind and the one field that goes with it, leaving the rest at
// their defaults.
RedisReply bulk(std::string text) {
    RedisReply r;
    r.kind = Kind::Bulk;
    r.text = std::move(text);
    return r;
}
RedisReply integer(std::int64_t n) {
    RedisReply r;
    r.kind = Kind::Integer;
    r.integer = n;
    return r;
}
RedisReply dbl(double x) {
    RedisReply r;
    r.kind = Kind::Double;
    r.number = x;
    return r;
}
// The kind is a parameter because sets and maps keep their items in the same `elements`; a map
// lists key, value, key, value.
RedisReply array(std::vector<RedisReply> elements, Kind kind = Kind::Array) {
    RedisReply r;
    r.kind = kind;
    r.elements = std::move(elements);
    return r;
}

TEST(RedisReplies, TextAndIntegers) {
    RedisReply ok;
    ok.kind = Kind::Simple;
    ok.text = "OK";
    RedisReply boolean;
    boolean.kind = Kind::Boolean;
    RedisReply verbatim;
    verbatim.kind = Kind::Verbatim;
    verbatim.text = "txt:hello";
    EXPECT_EQ(reply_to_text(integer(-42)), "-42");
    EXPECT_EQ(reply_to_text(ok), "OK");
    // The "txt:" in front is the format mark of a verbatim reply and not part of the text.
    EXPECT_EQ(reply_to_text(verbatim), "hello");
    // A whole double is written without a decimal part.
    EXPECT_EQ(reply_to_text(dbl(2)), "2");
    // Bytes that are not UTF-8 come back unchanged rather than replaced or escaped.
    EXPECT_EQ(reply_to_text(bulk("\xff\x00")), std::string("\xff\x00"));
    // No text at all, as opposed to an empty one, for a default reply, a list and a boolean.
    EXPECT_FALSE(reply_to_text(RedisReply{}));
    EXPECT_FALSE(reply_to_text(array({})));
    EXPECT_FALSE(reply_to_text(boolean));
    EXPECT_EQ(reply_as_i64(bulk("17")), 17);
    // A leading plus sign is accepted, while a blank or a decimal part below is refused: the whole
    // text has to be an integer.
    EXPECT_EQ(reply_as_i64(bulk("+5")), 5);
    EXPECT_EQ(reply_as_i64(integer(-2)), -2);
    EXPECT_FALSE(reply_as_i64(bulk(" 5")));
    EXPECT_FALSE(reply_as_i64(bulk("5.0")));
    // Integers among the items become text, but one nested list refuses the whole reply.
    EXPECT_EQ(reply_to_items(array({bulk("a"), integer(1)}, Kind::Set)), (std::vector<std::string>{"a", "1"}));
    EXPECT_FALSE(reply_to_items(array({bulk("a"), array({})})));
}

TEST(RedisReplies, ScanCursor) {
    // Held in a variable because the result points to the page inside it; a temporary would be
    // gone before the page is read below.
    const RedisReply reply = array({bulk("0"), array({})});
    const auto ok = split_scan_reply(reply);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, 0U);
    EXPECT_TRUE(ok->second->elements.empty());
    // Exactly two elements are required, even when the first two are right.
    EXPECT_FALSE(split_scan_reply(array({bulk("0"), array({}), array({})})));
    // The cursor is unsigned, so a minus sign is refused like any other text that is not a number.
    EXPECT_FALSE(split_scan_reply(array({bulk("-1"), array({})})));
    EXPECT_FALSE(split_scan_reply(array({bulk("abc"), array({})})));
}

TEST(RedisReplies, PairsInEveryShape) {
    const BytePairs ab_cd{{"a", "b"}, {"c", "d"}};
    // Flat list, list of lists and map must all give the same pairs.
    EXPECT_EQ(reply_to_pairs(array({bulk("a"), bulk("b"), bulk("c"), bulk("d")})), ab_cd);
    EXPECT_EQ(reply_to_pairs(array({array({bulk("a"), bulk("b")}), array({bulk("c"), bulk("d")})})), ab_cd);
    EXPECT_EQ(reply_to_pairs(array({bulk("a"), bulk("b"), bulk("c"), bulk("d")}, Kind::Map)), ab_cd);
    // An empty list is a valid answer with no pairs, not a failure.
    EXPECT_EQ(reply_to_pairs(array({})), BytePairs{});
    // The outer list has an even length, yet it must not be paired as a flat one: its items are
    // lists, one of them with three elements.
    EXPECT_FALSE(reply_to_pairs(array({array({bulk("a"), bulk("b")}), array({bulk("c"), bulk("d"), bulk("e")})})));
    EXPECT_FALSE(reply_to_pairs(array({bulk("a"), bulk("b"), bulk("c")})));
    EXPECT_FALSE(reply_to_pairs(bulk("a")));

    // Flat RESP2 scores and nested RESP3 doubles give the same members.
    const auto flat = parse_scored_members(*reply_to_pairs(array({bulk("m"), bulk("1.5"), bulk("n"), bulk("inf")})));
    // Here the scores arrive as doubles and go through text in reply_to_pairs, so 1.5 and infinity
    // must survive being written and read back.
    const auto nested = parse_scored_members(
        *reply_to_pairs(array({array({bulk("m"), dbl(1.5)}), array({bulk("n"), dbl(INFINITY)})})));
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat, nested);
    EXPECT_EQ((*flat)[1].second, INFINITY);
    // NaN is refused though it can be read as a number: it equals nothing and has no place in an
    // order.
    EXPECT_FALSE(parse_scored_members({{"m", "nan"}}));
    EXPECT_FALSE(parse_scored_members({{"m", "\xff"}}));
}

TEST(RedisReplies, StreamEntries) {
    // Builds one entry as the server sends it: a list of the id and a flat list of fields and
    // values.
    const auto entry = [](std::string id, std::vector<RedisReply> fields) {
        return array({bulk(std::move(id)), array(std::move(fields))});
    };
    // The second entry has no fields and is still valid.
    const auto good = reply_to_stream_entries(array({entry("1-1", {bulk("f"), bulk("v")}), entry("1-2", {})}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->size(), 2U);
    EXPECT_EQ((*good)[0].second, (BytePairs{{"f", "v"}}));
    // The id has to be readable text, unlike fields, so one stray byte refuses the reply.
    EXPECT_FALSE(reply_to_stream_entries(array({entry("\xff", {})})));
    // An entry without its field list, then one whose last field has no value, each refuse the
    // whole reply.
    EXPECT_FALSE(reply_to_stream_entries(array({array({bulk("1-1")})})));
    EXPECT_FALSE(reply_to_stream_entries(array({entry("1-1", {bulk("f")})})));
}

TEST(RedisReplies, KeyspaceLines) {
    using Line = std::optional<std::pair<std::uint8_t, std::uint64_t>>;
    // An empty right side means that the line must be refused. The keys count is found by name,
    // not by place, and a trailing carriage return is tolerated; db300 fails because the index
    // must fit in 8 bits, at most 255.
    const std::pair<const char*, Line> cases[] = {
        {"db0:keys=12,expires=0,avg_ttl=0", std::pair<std::uint8_t, std::uint64_t>{0, 12}},
        {"db3:expires=1,keys=7", std::pair<std::uint8_t, std::uint64_t>{3, 7}},
        {"db16:keys=1\r", std::pair<std::uint8_t, std::uint64_t>{16, 1}},
        {"# Keyspace", {}}, {"db0:keys=", {}}, {"db0:keys=x", {}}, {"db300:keys=1", {}}, {"redis_version:7.2.0", {}},
    };
    for (const auto& [line, want] : cases) {
        EXPECT_EQ(parse_keyspace_line(line), want) << line;
    }
}

}  // namespace
}  // namespace ql::engine::nosql::redis
