// Edit records as commands, the import's bounded writes, value grids, and the edits made
// from a grid's pending row changes.
#include "engine/nosql/redis/grids.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/marks.hpp"

namespace ql::engine::nosql::redis {
namespace {

using namespace std::string_literals;

// Checks the exact commands, grid cells and French messages of the Redis editing code, with no
// server involved. Edits made by hand are checked as commands, then values are rendered as grids,
// then row changes go through parse_redis_edit and redis_edit_from_row_form. Whole edit lists are
// compared, so order counts as much as content. rows_of copies a result's rows into plain vectors
// so that one comparison covers all cells.
std::vector<std::vector<std::string>> rows_of(const records::QueryResult& r) {
    std::vector<std::vector<std::string>> out;
    for (const records::RowView row : r.rows) {
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

TEST(RedisEditCommands, OneCommandPerEdit) {
    // KEEPTTL keeps a key's expiry, which a bare SET would drop. An Expire without seconds becomes
    // PERSIST, and RENAMENX does not overwrite a k2 that already exists.
    const std::pair<RedisEdit, RedisCommand> cases[] = {
        {edit::SetString{"v"}, {"SET", "k", "v", "KEEPTTL"}},
        {edit::ListPush{"v", true}, {"LPUSH", "k", "v"}},
        {edit::ListPush{"v", false}, {"RPUSH", "k", "v"}},
        {edit::ZSetAdd{"m", INFINITY}, {"ZADD", "k", "+inf", "m"}},
        {edit::StreamAdd{std::nullopt, {{"f", "v"}}}, {"XADD", "k", "*", "f", "v"}},
        {edit::Expire{60}, {"EXPIRE", "k", "60"}},
        {edit::Expire{}, {"PERSIST", "k"}},
        {edit::Rename{"k2"}, {"RENAMENX", "k", "k2"}},
        {edit::Delete{}, {"DEL", "k"}},
        {edit::ListSet{"old", "new", -3}, {"EVAL", std::string(LIST_SET_SCRIPT), "1", "k", "-3", "old", "new"}},
    };
    for (const auto& [e, command] : cases) {
        EXPECT_EQ(redis_edit_commands("k", e), std::vector<RedisCommand>{command});
    }
    // A script edit that changes its length fails here, even if only whitespace moved.
    EXPECT_EQ(LIST_SET_SCRIPT.size(), 125U);
    EXPECT_EQ(LIST_REMOVE_SCRIPT.size(), 163U);
    const auto remove = redis_edit_commands("k", edit::ListRemove{"v", 4}).front();
    ASSERT_EQ(remove.size(), 7U);
    // The marker starts and ends with a NUL byte. The s suffix keeps the leading one in the
    // expected prefix; as a plain C string that prefix would be empty and match any marker.
    const std::string& marker = remove[6];
    EXPECT_TRUE(marker.starts_with("\0quietLighthouse:removed:"s));
    EXPECT_TRUE(marker.ends_with('\0'));
    // The same edit made twice must carry two different markers, so a marker cannot be a constant
    // or be derived from the edit alone.
    EXPECT_NE(marker, redis_edit_commands("k", edit::ListRemove{"v", 4}).front()[6]);
}

TEST(RedisEditCommands, ImportWritesAreBounded) {
    // Chunks hold up to 1000 items: 2500 members make 1000, 1000 and 500, and the command name and
    // key add two words to each, hence 1002 and 502.
    const std::vector<std::string> members(2500, "m");
    const auto sadd = chunked_item_commands("SADD", "k", members, 1);
    ASSERT_EQ(sadd.size(), 3U);
    EXPECT_EQ(sadd[0].size(), 1002U);
    EXPECT_EQ(sadd[2].size(), 502U);
    // With two strings per item the limit counts pairs: 3000 strings are 1500 pairs, sent as 1000
    // and 500, so 2002 and 1002 words. A field is never parted from its value.
    const auto hset = chunked_item_commands("HSET", "k", std::vector<std::string>(3000, "x"), 2);
    ASSERT_EQ(hset.size(), 2U);
    EXPECT_EQ(hset[0].size(), 2002U);
    EXPECT_EQ(hset[1].size(), 1002U);
    // No items means no command, since SADD without a member is an error in Redis.
    EXPECT_TRUE(chunked_item_commands("SADD", "k", {}, 1).empty());

    // Ids are trimmed, and a blank one becomes *, which lets the server choose.
    const auto xadd = stream_entry_commands("s", {{" 1-1 ", {{"f", "v"}}}, {"  ", {{"a", "b"}}}});
    ASSERT_TRUE(xadd);
    EXPECT_EQ((*xadd)[0], (RedisCommand{"XADD", "s", "1-1", "f", "v"}));
    EXPECT_EQ((*xadd)[1][2], "*");
    // One entry without fields refuses the whole batch, the good first entry included. The message
    // quotes the id untrimmed, hence its two spaces.
    EXPECT_EQ(stream_entry_commands("s", {{"1-1", {{"f", "v"}}}, {" 2-1", {}}}).error(), "entrée  2-1 sans champ");
}

TEST(RedisValueGrid, ColumnsAndCellsPerType) {
    const auto list = redis_value_grid(ListValue{{"a", "b\n", "c"}}, 10);
    EXPECT_EQ(list.columns[0], (records::Column{"#", "integer", false, true}));
    EXPECT_EQ(list.primary_key, std::vector<std::string>{"#"});
    EXPECT_EQ(rows_of(list), (std::vector<std::vector<std::string>>{{"10", "a"}, {"11", R"("b\n")"}, {"12", "c"}}));

    // An empty string still makes one row, whereas the empty set, hash and stream below give
    // columns and no rows.
    const auto str = redis_value_grid(StringValue{""}, 0);
    EXPECT_EQ(rows_of(str), (std::vector<std::vector<std::string>>{{""}}));
    EXPECT_TRUE(str.primary_key.empty());

    const auto zset = redis_value_grid(ZSetValue{{{"m", INFINITY}, {"n", 2}}}, 0);
    EXPECT_EQ(rows_of(zset), (std::vector<std::vector<std::string>>{{"m", "+inf"}, {"n", "2"}}));
    // The byte ff is not valid UTF-8, so the cell shows it escaped inside quotes.
    const auto hash = redis_value_grid(HashValue{{{"f", "\xff"}}}, 0);
    EXPECT_EQ(rows_of(hash), (std::vector<std::vector<std::string>>{{"f", R"("\xff")"}}));
    // All fields of an entry share one cell, split by spaces. Quotes appear where a word is empty
    // or holds a space, the same notation that stream inserts are read from.
    const auto stream = redis_value_grid(StreamValue{{{"1-1", {{"label", "two words"}, {"count", "42"}, {"", "x"}}}}}, 0);
    EXPECT_EQ(rows_of(stream), (std::vector<std::vector<std::string>>{{"1-1", R"(label "two words" count 42 "" x)"}}));
    for (const RedisValue& empty : {RedisValue{SetValue{}}, RedisValue{HashValue{}}, RedisValue{StreamValue{}}}) {
        const auto grid = redis_value_grid(empty, 0);
        EXPECT_FALSE(grid.columns.empty());
        EXPECT_TRUE(grid.rows.empty());
    }
}

RedisValuePage list_page(std::uint64_t offset, std::vector<std::string> items) {
    RedisValuePage page;
    page.offset = offset;
    page.value = ListValue{std::move(items)};
    return page;
}

TEST(RedisGridEdits, ListRowsByPosition) {
    std::vector<std::string> items(10);
    // Each value names its own list position, v500 to v509, so a wrong index shows up in the
    // expected edits.
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i] = "v" + std::to_string(500 + i);
    }
    const auto page = list_page(500, items);
    records::RowChanges changes;
    changes.updates.push_back({{"3", "v503"}, {"3", "new"}});
    // Row 7 is listed twice but removed once. Removals run from the highest position down: taking
    // out 502 first would shift v507 to 506. The update comes before both, while positions still
    // match the page.
    changes.deletes = {{"2", "v502"}, {"7", "v507"}, {"7", "v507"}};
    // An empty cell is a real value and is appended; only an absent one is refused below.
    changes.inserts = {{std::nullopt, ""}};
    const auto edits = parse_redis_edit(page, changes);
    ASSERT_TRUE(edits) << edits.error();
    const std::vector<RedisEdit> want{edit::ListSet{"v503", "new", 503}, edit::ListRemove{"v507", 507},
                                      edit::ListRemove{"v502", 502}, edit::ListPush{"", false}};
    EXPECT_EQ(*edits, want);

    // The braces fill updates, inserts and deletes in that order. In the second case the old cells
    // say other where the page holds v503, so the edit is refused and no different item is
    // overwritten.
    const std::pair<records::RowChanges, std::string> refused[] = {
        {{{{{"3", "v503"}, {"4", "x"}}}, {}, {}}, "Le # d'un élément ne se modifie pas"},
        {{{{{"3", "other"}, {"3", "x"}}}, {}, {}}, "L'élément #3 a changé entre-temps : recharger la valeur"},
        {{{{{"-3", "v503"}, {"-3", "x"}}}, {}, {}}, "# invalide"},
        {{{}, {{std::nullopt, std::nullopt}}, {}}, "valeur : valeur requise"},
        {{{{{"3", "v503"}, {"3", std::string(base::NULL_MARK)}}}, {}, {}},
         "valeur : Redis n'a pas de valeur NULL"},
    };
    for (const auto& [c, message] : refused) {
        EXPECT_EQ(parse_redis_edit(page, c).error(), message);
    }
}

TEST(RedisGridEdits, MembersFieldsEntriesAndStrings) {
    RedisValuePage set;
    set.value = SetValue{};
    records::RowChanges renamed;
    // A changed member becomes a removal and an addition, and a row whose cells did not change
    // gives no edit.
    renamed.updates = {{{"a"}, {"b"}}, {{"same"}, {"same"}}};
    EXPECT_EQ(*parse_redis_edit(set, renamed), (std::vector<RedisEdit>{edit::SetRemove{"a"}, edit::SetAdd{"b"}}));

    RedisValuePage zset;
    zset.value = ZSetValue{};
    records::RowChanges score;
    // Scores 1 and 1.0 are equal as numbers, yet the row still gives a ZSetAdd. The insert without
    // a score gets 0.
    score.updates = {{{"m", "1"}, {"m", "1.0"}}};
    score.inserts = {{"n", std::nullopt}};
    EXPECT_EQ(*parse_redis_edit(zset, score), (std::vector<RedisEdit>{edit::ZSetAdd{"m", 1}, edit::ZSetAdd{"n", 0}}));
    score.updates = {{{"m", "1"}, {"m", "x"}}};
    EXPECT_EQ(parse_redis_edit(zset, score).error(), "Score invalide : x");

    RedisValuePage hash;
    hash.value = HashValue{};
    records::RowChanges fields;
    // Renaming a field deletes f and sets g with the new value. The insert's quoted name is
    // decoded, so its \x00 becomes one NUL byte, and its absent value becomes an empty string.
    fields.updates = {{{"f", "1"}, {"g", "2"}}};
    fields.inserts = {{"\"\\x00k\"", std::nullopt}};
    EXPECT_EQ(*parse_redis_edit(hash, fields),
              (std::vector<RedisEdit>{edit::HashDelete{"f"}, edit::HashSet{"g", "2"}, edit::HashSet{"\0k"s, ""}}));

    RedisValuePage stream;
    stream.value = StreamValue{};
    records::RowChanges entries;
    // An id of * becomes nullopt and the other is trimmed. Deletions are expected ahead of
    // additions although inserts are set first.
    entries.inserts = {{"*", "a 1 b 2"}, {" 5-1 ", "\"x y\" z"}};
    entries.deletes = {{"1-1", "a 1"}};
    EXPECT_EQ(*parse_redis_edit(stream, entries),
              (std::vector<RedisEdit>{edit::StreamDelete{"1-1"}, edit::StreamAdd{std::nullopt, {{"a", "1"}, {"b", "2"}}},
                                      edit::StreamAdd{"5-1", {{"x y", "z"}}}}));
    // Three words leave b without a value.
    entries.inserts = {{"*", "a 1 b"}};
    EXPECT_EQ(parse_redis_edit(stream, entries).error(), "Champs : « champ valeur [champ valeur …] » attendu");
    // Cleared so that the bad insert cannot be the error reported for the update.
    entries.inserts.clear();
    entries.updates = {{{"1-1", "a 1"}, {"1-1", "a 2"}}};
    EXPECT_EQ(parse_redis_edit(stream, entries).error(),
              "Une entrée de flux ne se modifie pas : la supprimer puis en ajouter une");

    RedisValuePage str;
    str.value = StringValue{};
    records::RowChanges deleted;
    deleted.deletes = {{"v"}};
    // The same deletion is refused for a page but, through the row form, deletes the key.
    EXPECT_EQ(parse_redis_edit(str, deleted).error(), "Une chaîne n'a qu'une valeur : la modifier, ou supprimer la clé");
    EXPECT_EQ(*redis_edit_from_row_form("k", RedisType{RedisType::Kind::String, {}}, {{"v"}}, deleted),
              std::vector<RedisEdit>{edit::Delete{}});
    EXPECT_EQ(redis_edit_from_row_form("k", RedisType{RedisType::Kind::Other, "ReJSON-RL"}, {}, deleted).error(),
              "Type ReJSON-RL en lecture seule");
    // The terminal's console grid numbers rows from the list position.
    records::RowChanges console;
    // The first row's 20 gives the offset, so 21 is the second item and stays 21 in the edit,
    // unlike the page-relative 3 that became 503 above.
    console.updates = {{{"21", "b"}, {"21", "B"}}};
    EXPECT_EQ(*redis_edit_from_row_form("k", RedisType{RedisType::Kind::List, {}}, {{"20", "a"}, {"21", "b"}}, console),
              (std::vector<RedisEdit>{edit::ListSet{"b", "B", 21}}));
}

}  // namespace
}  // namespace ql::engine::nosql::redis
