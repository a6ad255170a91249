// The reply parser on every RESP2/RESP3 shape, fed whole and one byte at a time, and on
// malformed or hostile streams.
#include "lib/resp/reply.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace ql::resp {
namespace {

// Every reply of `bytes`, fed in slices of `slice` bytes; "error" ends the list on failure.
std::vector<Reply> parse_all(std::string_view bytes, std::size_t slice, bool* failed = nullptr) {
    // The caller must pass a slice of at least 1: with 0, the loop would feed empty views without
    // advancing.
    ReplyParser parser;
    std::vector<Reply> out;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        parser.feed(bytes.substr(at, slice));
        // One slice can finish several replies, so next() is drained until it gives an empty
        // optional, which means the parser needs more bytes.
        while (true) {
            auto next = parser.next();
            // Two layers to tell apart: a missing expected is a protocol error, an empty optional
            // inside it is only an unfinished reply.
            if (!next) {
                // The flag is set on failure but not cleared on success, so callers start it at
                // false. Replies read before the error are still returned.
                if (failed != nullptr) {
                    *failed = true;
                }
                return out;
            }
            if (!*next) {
                break;
            }
            out.push_back(std::move(**next));
        }
    }
    return out;
}

TEST(ReplyParser, ReadsEveryKindWholeAndByteByByte) {
    const std::string stream =
        "+OK\r\n-WRONGPASS invalid username-password pair\r\n:-42\r\n$5\r\nhe\r\no\r\n$-1\r\n*-1\r\n_\r\n"
        ",1.5\r\n,inf\r\n,-inf\r\n#t\r\n(12345678901234567890\r\n=8\r\ntxt:abcd\r\n"
        "*2\r\n$1\r\na\r\n*1\r\n:1\r\n%1\r\n+k\r\n+v\r\n~0\r\n>2\r\n+message\r\n+x\r\n"
        "|1\r\n+ttl\r\n:3\r\n:7\r\n!3\r\nERR\r\n$0\r\n\r\n";
    // Slices of 1 put each CR and its LF in separate feeds, while slices of 3 cut lines, lengths
    // and bodies at shifting places. All three sizes must give the same twenty replies.
    for (const std::size_t slice : {stream.size(), std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(slice);
        const auto replies = parse_all(stream, slice);
        ASSERT_EQ(replies.size(), 20U);
        EXPECT_EQ(replies[0].kind, Kind::Simple);
        EXPECT_EQ(replies[0].text, "OK");
        EXPECT_EQ(replies[1].kind, Kind::Error);
        EXPECT_EQ(replies[1].error_code(), "WRONGPASS");
        EXPECT_EQ(replies[2].integer, -42);
        EXPECT_EQ(replies[3].kind, Kind::Bulk);
        EXPECT_EQ(replies[3].text, "he\r\no");  // the body may hold CR LF
        // The null bulk $-1, the null array *-1 and the RESP3 null _ all come out as the same Nil
        // kind.
        EXPECT_EQ(replies[4].kind, Kind::Nil);
        EXPECT_EQ(replies[5].kind, Kind::Nil);
        EXPECT_EQ(replies[6].kind, Kind::Nil);
        EXPECT_EQ(replies[7].number, 1.5);
        EXPECT_TRUE(std::isinf(replies[8].number) && replies[8].number > 0);
        EXPECT_TRUE(std::isinf(replies[9].number) && replies[9].number < 0);
        EXPECT_EQ(replies[10].kind, Kind::Boolean);
        EXPECT_EQ(replies[10].integer, 1);
        // This number is past the int64 maximum of 9223372036854775807, so it is kept as digits in
        // text.
        EXPECT_EQ(replies[11].text, "12345678901234567890");
        EXPECT_EQ(replies[12].verbatim_text(), "abcd");
        ASSERT_EQ(replies[13].elements.size(), 2U);
        EXPECT_EQ(replies[13].elements[1].elements[0].integer, 1);
        EXPECT_EQ(replies[14].kind, Kind::Map);
        // The header %1 counts pairs, so one pair gives two elements, k then v.
        ASSERT_EQ(replies[14].elements.size(), 2U);
        EXPECT_EQ(replies[15].kind, Kind::Set);
        EXPECT_TRUE(replies[15].elements.empty());
        EXPECT_EQ(replies[16].kind, Kind::Push);
        // The attribute is dropped; the value it annotates is the reply.
        EXPECT_EQ(replies[17].kind, Kind::Integer);
        EXPECT_EQ(replies[17].integer, 7);
        EXPECT_EQ(replies[18].kind, Kind::Error);
        EXPECT_EQ(replies[18].text, "ERR");
        // A zero length is an empty Bulk, distinct from the Nil that $-1 gives.
        EXPECT_EQ(replies[19].kind, Kind::Bulk);
        EXPECT_EQ(replies[19].text, "");
    }
}

TEST(ReplyParser, RefusesMalformedStreams) {
    // Each entry breaks one rule. For "$3" with body "abcd", the parser takes "abc" and then finds
    // "d" where the closing CR LF must be; "=2" leaves no room for a three-letter format and its
    // colon.
    const char* bad[] = {
        "?x\r\n",           // unknown type
        ":12a\r\n",         // integer with junk
        ":\r\n",            // empty integer
        "$-2\r\n",          // negative length
        "$3\r\nabcd\r\n",   // body longer than declared
        "*-2\r\n",          // negative count
        "%-1\r\n",          // nil map does not exist
        "#x\r\n",           // boolean
        ",1.5.5\r\n",       // double
        "+a\rb\r\n",        // lone CR
        "\r\n",             // empty line
        "=2\r\nab\r\n",     // verbatim without format
        "_x\r\n",           // nil with content
        ":99999999999999999999\r\n",  // overflow
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        bool failed = false;
        (void)parse_all(text, 1, &failed);
        EXPECT_TRUE(failed);
    }
}

TEST(ReplyParser, BoundsWhatOneReplyHolds) {
    // A declared length past the limit fails at once, before any of its bytes.
    ReplyParser huge;
    // The declared length is 2^40 bytes against a default limit of 2^30, which the message gives
    // as 1024 Mio.
    huge.feed("$1099511627776\r\nab");
    auto next = huge.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "protocole RESP : réponse de plus de 1024 Mio refusée");
    // Within the limit a declared length or count only costs what has arrived.
    ReplyParser waiting;
    // 100 MiB is under the default limit, so two bytes of body leave the reply waiting and not
    // failed.
    waiting.feed("$104857600\r\nab");
    next = waiting.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    ReplyParser counts;
    // The count is 2^61 - 1: multiplied by VALUE_COST it would overflow 64 bits, so it must not be
    // turned into a size up front. One item has come, so the reply is simply incomplete.
    counts.feed("*2305843009213693951\r\n:1\r\n");
    next = counts.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);

    struct Case {
        const char* name;
        std::string stream;
        std::size_t item_limit;
        bool fits;
    };
    // Room for sixteen values without text, written in terms of VALUE_COST so that the cases hold
    // whatever the size of Reply on the platform.
    const std::size_t limit = 16 * ReplyParser::VALUE_COST;
    std::string many_small = "*40\r\n";
    for (int i = 0; i < 40; ++i) {
        many_small += ":1\r\n";
    }
    // As long as the whole limit, so the fixed cost of the value that holds it is enough to go
    // past.
    const std::string big_line(limit, 'x');
    // Worked costs: forty integers plus their array make 41 values against 16, but with an item
    // limit of 4 only 5 are charged. The nested case has 1 outer array, 2 inner ones and 16
    // integers, 19 values in all, though either inner array would fit by itself.
    const Case cases[] = {
        {"items that cost more than their bytes", many_small, SIZE_MAX, false},
        {"items dropped past the item limit cost nothing", many_small, 4, true},
        {"a bulk string past the limit", fmt::format("${}\r\n", limit), SIZE_MAX, false},
        {"a dropped bulk string past the limit", fmt::format("*2\r\n:1\r\n${}\r\n{}\r\n", limit, big_line), 1, true},
        {"a status line past the limit", "+" + big_line + "\r\n", SIZE_MAX, false},
        {"an error line past the limit, still unfinished", "-" + big_line, SIZE_MAX, false},
        {"nested items add up", "*2\r\n*8\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n*8\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n", SIZE_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t slice : {c.stream.size(), std::size_t{7}}) {
            ReplyParser parser;
            parser.set_reply_limit(limit);
            parser.set_top_item_limit(c.item_limit);
            std::optional<Reply> got;
            bool failed = false;
            // Each stream holds at most one reply, so one next() call per feed is enough, and the
            // loop stops at the first reply or error.
            for (std::size_t at = 0; at < c.stream.size() && !got && !failed; at += slice) {
                parser.feed(std::string_view(c.stream).substr(at, slice));
                auto n = parser.next();
                failed = !n;
                if (n && *n) {
                    got = std::move(**n);
                }
                if (failed) {
                    EXPECT_EQ(n.error(), fmt::format("protocole RESP : réponse de plus de {} octets refusée", limit));
                }
            }
            // Both outcomes are checked because a refused stream must report an error; merely
            // waiting for more bytes would leave both flags false.
            EXPECT_EQ(got.has_value(), c.fits);
            EXPECT_EQ(failed, !c.fits);
        }
    }
    // The limit is per reply: many replies in a row each start from nothing.
    ReplyParser row;
    // Each reply costs three values, the array and two integers. If the cost carried over, the
    // second would reach six and pass the limit of four.
    row.set_reply_limit(4 * ReplyParser::VALUE_COST);
    for (int i = 0; i < 100; ++i) {
        row.feed("*2\r\n:1\r\n:2\r\n");
        auto n = row.next();
        ASSERT_TRUE(n && *n) << i;
    }
}

TEST(ReplyParser, StatusAndErrorLinesAreNotCutAtTheHeaderLimit) {
    // 70000 is above MAX_LINE, which is 65536. Slices of 1000 spread a line over many feeds, while
    // 70010 brings the first one whole.
    const std::string long_text(70000, 'x');
    for (const std::size_t slice : {std::size_t{1000}, std::size_t{70010}}) {
        const auto replies = parse_all("+" + long_text + "\r\n-ERR " + long_text + "\r\n(" +
                                           std::string(70000, '7') + "\r\n:5\r\n",
                                       slice);
        ASSERT_EQ(replies.size(), 4U);
        EXPECT_EQ(replies[0].text, long_text);
        EXPECT_EQ(replies[1].text, "ERR " + long_text);
        EXPECT_EQ(replies[2].text.size(), 70000U);
        EXPECT_EQ(replies[3].integer, 5);
    }
    // A length, count or number line has no business being long.
    for (const char type : {'$', '*', ':', ','}) {
        ReplyParser line;
        // No CR LF follows, so the error has to come from the length of the pending line alone,
        // before its digits can be read as a number.
        line.feed(fmt::format("{}{}", type, std::string(ReplyParser::MAX_LINE + 1, '1')));
        auto n = line.next();
        ASSERT_FALSE(n) << type;
        EXPECT_EQ(n.error(), "protocole RESP : ligne trop longue");
    }
}

TEST(ReplyParser, LimitsNesting) {
    std::string deep;
    // The <= opens 257 arrays, one more than MAX_DEPTH; the loop further down opens exactly 256,
    // which must still pass.
    for (std::size_t i = 0; i <= ReplyParser::MAX_DEPTH; ++i) {
        deep += "*1\r\n";
    }
    bool failed = false;
    (void)parse_all(deep + ":1\r\n", deep.size() + 4, &failed);
    EXPECT_TRUE(failed);
    std::string ok;
    for (std::size_t i = 0; i < ReplyParser::MAX_DEPTH; ++i) {
        ok += "*1\r\n";
    }
    // Slices of 7 cut across the four-byte headers, so the depth has to survive between feeds.
    EXPECT_EQ(parse_all(ok + ":1\r\n", 7).size(), 1U);
}

TEST(ReplyParser, TopItemLimitDropsOnlyOuterItems) {
    ReplyParser parser;
    parser.set_top_item_limit(2);
    // Four outer items, "a", [1, 2], "c" and [3], are followed by a second reply holding "z". With
    // a limit of 2, the last two items are read through and dropped.
    parser.feed("*4\r\n$1\r\na\r\n*2\r\n:1\r\n:2\r\n$1\r\nc\r\n*1\r\n:3\r\n*1\r\n$1\r\nz\r\n");
    auto first = parser.next();
    ASSERT_TRUE(first && *first);
    ASSERT_EQ((*first)->elements.size(), 2u);
    EXPECT_EQ((*first)->elements[1].elements.size(), 2u);  // nested items are whole
    // The integer inside the dropped [3] is not counted apart: omitted counts outer items, so it
    // is 2 and not 3.
    EXPECT_EQ((*first)->omitted, 2u);
    // The stream stays in step: the next reply is read from its own start.
    auto second = parser.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->elements.front().text, "z");
    EXPECT_EQ((*second)->omitted, 0u);
}

TEST(CommandWriter, SendsEveryWordAsOneBulkArgument) {
    // An array and not a pointer, because the third word holds a NUL: sizeof sees the full length,
    // and the 1 taken off below is the literal's own terminator.
    static constexpr char expected[] = "*4\r\n$3\r\nSET\r\n$3\r\na b\r\n$3\r\n\0\r\n\r\n$0\r\n\r\n";
    // The explicit length 3 keeps the bytes after the NUL, where the plain constructor would stop.
    // The empty word still counts among the four and is sent as $0.
    EXPECT_EQ(encode_command({"SET", "a b", std::string("\0\r\n", 3), ""}), std::string(expected, sizeof expected - 1));
}

}  // namespace
}  // namespace ql::resp
