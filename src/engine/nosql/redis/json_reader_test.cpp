// The key files' JSON reader: it reads what the JSON library reads to the same values,
// refuses what it refuses, keeps repeated member names, reads any depth, and gives each
// string no more room than its text.
#include "engine/nosql/redis/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ql::engine::nosql::redis {
namespace {

using Json = nlohmann::ordered_json;

TEST(RedisJsonReader, ReadsWhatTheJsonLibraryReads) {
    const char* texts[] = {
        "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "-2.5e-3", "1E+2", "0.1", "1e308", "true", "false", "null", "\"\"",
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20ac\ud83d\ude00")", "\"é€😀\"", " [ 1 , [ ] , { } , [2] ] ",
        R"({"a":{"b":[1,{"c":null}]},"d":"e"})", "\n\t {\"k\" : \"v\" } \r\n",
    };
    // Each text goes through both readers, and SCOPED_TRACE names the one that fails.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto ours = read_json(text);
        // ASSERT rather than EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(ours) << ours.error();
        const Json theirs = Json::parse(text);
        EXPECT_EQ(ours->dump(), theirs.dump());
        // Equal dumps do not prove the same kind of number, so the type is compared too.
        // 18446744073709551615 still fits an unsigned 64-bit integer, while 18446744073709551616,
        // one more, has to become a float as it does in the library.
        EXPECT_EQ(ours->type(), theirs.type());
    }
}

TEST(RedisJsonReader, RefusesWhatTheJsonLibraryRefuses) {
    const std::string texts[] = {
        "", " ", "01", "-", "1.", ".5", "1e", "1e+", "+1", "tru", "nul", "[1,]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}",
        "{a:1}", "{\"a\":1", "[", "\"abc", "\"a\x01\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
        "\"\xff\"", "\"\xc3\"", "1 2", "{}{}", "{\"_id\":1}{\"_id\":2}", "{\"a\":1}, {\"b\":2}", "1e400", "[1]]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto ours = read_json(text);
        EXPECT_FALSE(ours);
        // Checks the table itself: a text that the library accepts would fail here and does not
        // belong in this list.
        EXPECT_FALSE(Json::accept(text));
        if (!ours) {
            // The size counts bytes, so accented letters and the quotation marks « » weigh two
            // each.
            EXPECT_LT(ours.error().size(), 160U);
        }
    }
    // Positions count from zero: in "[1 2]" the 2 is at byte 3. When the text runs out, the
    // position is its length, 6 for the next case.
    EXPECT_EQ(read_json("[1 2]").error(), "« , » ou « ] » attendu à l'octet 3 (« 2] »)");
    EXPECT_EQ(read_json("{\"a\":1").error(), "« , » ou « } » attendu à la fin du texte (octet 6)");
}

TEST(RedisJsonReader, KeepsOrderRepeatsDepthAndRoom) {
    auto repeated = read_json(R"({"z":1,"a":2,"z":3})");
    ASSERT_TRUE(repeated);
    // A reader that merged the two "z" members would give 2 here.
    ASSERT_EQ(repeated->size(), 3U);
    EXPECT_EQ(repeated->items().begin().key(), "z");
    EXPECT_EQ(repeated->dump(), R"({"z":1,"a":2,"z":3})");

    // A reader that called itself for each bracket would need 200000 nested calls for this text.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto nested = read_json(deep);
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_TRUE(nested->is_array());
    // One closing bracket short: the missing end must still be noticed at the outermost level.
    EXPECT_FALSE(read_json(std::string(200000, '[') + std::string(199999, ']')));

    const std::string big(5'000'000, 'x');
    auto string = read_json("[\"" + big + "\"]");
    ASSERT_TRUE(string);
    // A reference, not a copy: a copied string would have a capacity of its own and say nothing
    // about the reader's buffer.
    const auto& held = (*string)[0].get_ref<const std::string&>();
    EXPECT_EQ(held, big);
    // The 16 bytes leave room for rounding by the string type; growth by doubling could leave
    // millions unused.
    EXPECT_LE(held.capacity(), big.size() + 16);
}

}  // namespace
}  // namespace ql::engine::nosql::redis
