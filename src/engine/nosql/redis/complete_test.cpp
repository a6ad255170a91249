// Console completion: commands at the line's start, databases after SELECT, keys after a
// command whose first argument is a key, nothing elsewhere.
#include <gtest/gtest.h>

#include "engine/nosql/redis/complete.hpp"

namespace ql::engine::nosql::redis {
namespace {

// Keeps the order in which the items are offered, so the comparisons below check the order too.
std::vector<std::string> labels(std::string_view text, std::size_t cursor, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& item : complete_redis(text, cursor, keys).items) {
        out.push_back(item.label);
    }
    return out;
}

std::vector<std::string> labels(std::string_view text, const std::vector<std::string>& keys = {}) {
    return labels(text, text.size(), keys);
}

TEST(RedisCompletion, CommandsAndDatabases) {
    // An empty line lists the whole command table, so this number changes whenever a command is
    // added or removed.
    EXPECT_EQ(labels("").size(), 162u);
    EXPECT_EQ(labels("ge"), (std::vector<std::string>{"GEOADD", "GEODIST", "GEOPOS", "GEOSEARCH", "GET", "GETDEL",
                                                       "GETEX", "GETRANGE", "GETSET"}));
    EXPECT_EQ(labels("PING\n  ge").size(), 9u);  // only the current line counts
    const auto set = complete_redis("se", 2, {}).items;
    // ASSERT ends the test here, since front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set.front().kind, sql::CompletionKind::Keyword);
    EXPECT_EQ(labels("select ").size(), 16u);
    // The match is on text, not on value: "1" keeps 1 and 10 to 15. Unlike a key, a number typed
    // in full is still offered.
    EXPECT_EQ(labels("SELECT 1"), (std::vector<std::string>{"1", "10", "11", "12", "13", "14", "15"}));
    EXPECT_EQ(complete_redis("SELECT 3", 8, {}).items.front().detail, "base");
    // Covers comment lines, a command whose first argument is not a key, and positions past the
    // first argument.
    for (const char* nothing : {"  # GE", "// GE", "KEYS ", "SET k ", "SET k v"}) {
        EXPECT_TRUE(labels(nothing).empty()) << nothing;
    }
    // A cursor inside a multi-byte character offers nothing.
    EXPECT_TRUE(labels("GET caf\xc3\xa9", 8, {"café"}).empty());
}

TEST(RedisCompletion, KnownKeys) {
    // The list is unsorted and holds user:1 twice, so the first check covers both the sorting and
    // the removal of duplicates.
    const std::vector<std::string> keys = {"user:2", "user:1", "a b", "user:1", "order"};
    EXPECT_EQ(labels("GET ", keys), (std::vector<std::string>{"a b", "order", "user:1", "user:2"}));
    EXPECT_EQ(labels("get user:", keys), (std::vector<std::string>{"user:1", "user:2"}));
    EXPECT_EQ(labels("GET user:1", keys), std::vector<std::string>{});
    EXPECT_EQ(labels("GET \"us", keys), (std::vector<std::string>{"user:1", "user:2"}));
    const auto quoted = complete_redis("HGETALL a", 9, keys).items;
    ASSERT_EQ(quoted.size(), 1u);
    // Without the quotes the space would split the key into two words.
    EXPECT_EQ(quoted[0].insert_text, "\"a b\"");
    EXPECT_EQ(quoted[0].detail, "clé");
    EXPECT_EQ(quoted[0].kind, sql::CompletionKind::Table);
}

}  // namespace
}  // namespace ql::engine::nosql::redis
