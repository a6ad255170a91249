/*
 * Drives complete_filter_input with a one-table schema held in memory and checks the candidates,
 * flags and offsets it leaves in a CompletionState. Most tests pass one state through several
 * calls, so they also show that each outcome replaces the last, while `requested` accumulates.
 * Between calls the tests change the provider's public fields, which turns columns from pending to
 * loaded or alters the column list.
 */
#include "engine/console/completion_front.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace ql::engine::console {
namespace {

// A provider for one table "items"; its columns are loaded once `loaded` is set.
class ItemsProvider : public sql::SchemaProvider {
public:
    // While false, columns() answers nullopt for "items", which the completion reports as pending.
    bool loaded = true;
    // "name" and "nature" share a prefix, so typing "na" drops "id" and still leaves two
    // candidates whose order can be checked.
    std::vector<sql::CompletionColumn> item_columns = {
        {"id", "integer", {}, true}, {"name", "text", {}, false}, {"nature", "text", {}, false}};
    sql::IdentifierQuotes quotes_{'"', '"'};

    [[nodiscard]] sql::IdentifierQuotes quotes() const override { return quotes_; }
    [[nodiscard]] std::vector<std::string> table_names() const override { return {"items"}; }
    [[nodiscard]] std::optional<std::vector<sql::CompletionColumn>> columns(
        const sql::TableRef& table) const override {
        // Another table counts as loaded with no columns: an empty list, unlike nullopt, does not
        // mean pending. This test comes before `loaded`, so the flag affects "items" alone.
        if (table.name != "items") {
            return std::vector<sql::CompletionColumn>{};
        }
        if (!loaded) {
            return std::nullopt;
        }
        return item_columns;
    }
};

// Keeps the order of the items, so comparing the result checks the ranking as well as the choice
// of candidates.
std::vector<std::string> labels(const CompletionState& state) {
    std::vector<std::string> out;
    for (const sql::CompletionItem& item : state.items) {
        out.push_back(item.label);
    }
    return out;
}

// Must stay above the two modes: constants in one source file are initialized in order of
// definition, and both modes copy this one.
const sql::TableRef ITEMS{"items", {}, {}};
const CompletionMode WHERE_MODE = FilterInput{FilterClause::Where, ITEMS};
const CompletionMode ORDER_MODE = FilterInput{FilterClause::OrderBy, ITEMS};

TEST(CompleteFilterInput, FilterInputsOfferColumnsThenTheirWords) {
    ItemsProvider provider;
    CompletionState state;
    complete_filter_input(state, "", 0, provider, WHERE_MODE);
    // With no word typed nothing is filtered out: the columns come in provider order, then
    // WHERE_FILTER_WORDS in array order.
    EXPECT_EQ(labels(state), (std::vector<std::string>{"id", "name", "nature", "AND", "OR", "NOT", "IS NULL",
                                                       "IS NOT NULL", "LIKE", "IN", "BETWEEN"}));
    // Index 3 is "AND", the first entry after the three columns.
    EXPECT_EQ(state.items[3].detail, "keyword");
    EXPECT_TRUE(state.open);
    EXPECT_EQ(state.language, COMPLETION_LANGUAGE_SQL);

    // Offset 7 lies after the trailing space, so the word at the caret is empty and the full list
    // returns, now with the ordering words.
    complete_filter_input(state, "id = 1 ", 7, provider, ORDER_MODE);
    EXPECT_EQ(labels(state),
              (std::vector<std::string>{"id", "name", "nature", "ASC", "DESC", "NULLS FIRST", "NULLS LAST"}));
    EXPECT_EQ(state.anchor, 7U);

    complete_filter_input(state, "price > 3 AND na", 16, provider, WHERE_MODE);
    EXPECT_EQ(labels(state), (std::vector<std::string>{"name", "nature"}));
    // Matching ignores case and looks at the start of the label: "i" finds "IS NULL" and "IN", but
    // not "LIKE", which only contains the letter.
    complete_filter_input(state, "i", 1, provider, WHERE_MODE);
    EXPECT_EQ(labels(state), (std::vector<std::string>{"id", "IS NULL", "IS NOT NULL", "IN"}));
    complete_filter_input(state, "id n", 4, provider, ORDER_MODE);
    EXPECT_EQ(labels(state), (std::vector<std::string>{"name", "nature", "NULLS FIRST", "NULLS LAST"}));
}

TEST(CompleteFilterInput, TypedQuoteOffersQuotedColumnsOnly) {
    ItemsProvider provider;
    // The provider quotes with brackets, yet the accepted text must close the double quote the
    // user typed: `"na` becomes `"name"`.
    provider.quotes_ = {'[', ']'};
    CompletionState state;
    complete_filter_input(state, "\"na", 3, provider, WHERE_MODE);
    ASSERT_EQ(labels(state), (std::vector<std::string>{"name", "nature"}));
    EXPECT_EQ(state.items[0].insert_text, "\"name\"");
    // Inside a string there is nothing to offer, and the list closes.
    complete_filter_input(state, "name = 'na", 10, provider, WHERE_MODE);
    EXPECT_TRUE(state.items.empty());
    EXPECT_FALSE(state.open);
}

TEST(CompleteFilterInput, PendingColumnsAreRequestedOnce) {
    ItemsProvider provider;
    provider.loaded = false;
    CompletionState state;
    complete_filter_input(state, "", 0, provider, ORDER_MODE);
    // The clause words do not depend on the schema, so they are offered while the columns are
    // still awaited.
    EXPECT_EQ(labels(state), (std::vector<std::string>{"ASC", "DESC", "NULLS FIRST", "NULLS LAST"}));
    EXPECT_EQ(state.pending, std::vector<sql::TableRef>{ITEMS});
    EXPECT_EQ(state.requested, std::vector<sql::TableRef>{ITEMS});

    complete_filter_input(state, "", 0, provider, ORDER_MODE);
    // `pending` describes the latest request and is filled again; `requested` already holds the
    // table and must not gain a second entry.
    EXPECT_EQ(state.pending, std::vector<sql::TableRef>{ITEMS});
    EXPECT_EQ(state.requested, std::vector<sql::TableRef>{ITEMS});

    // Columns arrived: the request is asked again; nothing is pending, `requested` stays.
    provider.loaded = true;
    complete_filter_input(state, "", 0, provider, ORDER_MODE);
    EXPECT_TRUE(state.pending.empty());
    EXPECT_EQ(state.requested, std::vector<sql::TableRef>{ITEMS});
    // Three columns and four ordering words.
    EXPECT_EQ(state.items.size(), 7U);

    // A console asking for another table adds it after the first, in order.
    provider.loaded = false;
    // The alias is part of a TableRef's identity, so `items i` and `items` are two entries.
    // `pending` follows the FROM clause, aliased one first; `requested` keeps the plain one from
    // the earlier calls in front and appends the other.
    const std::string console = "SELECT * FROM items i, items WHERE ";
    complete_filter_input(state, console, console.size(), provider, SqlConsole{});
    EXPECT_EQ(state.pending, (std::vector<sql::TableRef>{{"items", {}, "i"}, ITEMS}));
    EXPECT_EQ(state.requested, (std::vector<sql::TableRef>{ITEMS, {"items", {}, "i"}}));
}

TEST(CompleteFilterInput, KeepsTheFirstHundredCandidates) {
    ItemsProvider provider;
    provider.item_columns.clear();
    // Zero-padded names make label order equal numeric order. All 150 match "c", and the cap keeps
    // c000 to c099.
    for (int i = 0; i < 150; ++i) {
        provider.item_columns.push_back({fmt::format("c{:03}", i), "", {}, false});
    }
    CompletionState state;
    // A selection left from an earlier list; a new request must set it back to 0, since the old
    // index may not exist in the new list.
    state.selected = 5;
    complete_filter_input(state, "c", 1, provider, WHERE_MODE);
    ASSERT_EQ(state.items.size(), MAX_COMPLETION_ITEMS);
    EXPECT_EQ(state.items.front().label, "c000");
    EXPECT_EQ(state.items.back().label, "c099");
    EXPECT_EQ(state.selected, 0U);
    EXPECT_TRUE(state.open);

    complete_filter_input(state, "zz", 2, provider, WHERE_MODE);
    EXPECT_TRUE(state.items.empty());
    EXPECT_FALSE(state.open);
}

TEST(CompleteFilterInput, SqlConsoleUsesTheProviderAndKnownNames) {
    ItemsProvider provider;
    CompletionState state;
    // With a table in FROM its columns come first, then matching keywords; the known name "nanos"
    // is left out.
    complete_filter_input(state, "SELECT * FROM items WHERE na", 28, provider, SqlConsole{{"nanos"}});
    EXPECT_EQ(labels(state), (std::vector<std::string>{"name", "nature", "NATURAL"}));
    // Without a FROM clause there are no columns to offer, and the known names take their place
    // ahead of the keywords.
    complete_filter_input(state, "SELECT na", 9, provider, SqlConsole{{"nanos"}});
    EXPECT_EQ(labels(state), (std::vector<std::string>{"nanos", "NATURAL"}));
    // The caret is clamped for the request; the anchor keeps what the editor passed.
    complete_filter_input(state, "SELECT * FROM it", 400, provider, SqlConsole{});
    EXPECT_EQ(labels(state), std::vector<std::string>{"items"});
    EXPECT_EQ(state.anchor, 400U);
}

TEST(CompleteFilterInput, NosqlConsoleSetsLanguageAndAnchor) {
    ItemsProvider provider;
    CompletionState state;
    // A leftover candidate, to show that a request without results clears the list instead of
    // keeping the old one.
    state.items = {{"old", "", "old", sql::CompletionKind::Column}};
    NosqlConsole mode;
    mode.engine = config::DbType::Redis;
    mode.prefix = "db.items.aggregate(";
    complete_filter_input(state, "GET k", 5, provider, mode);
    EXPECT_EQ(state.language, COMPLETION_LANGUAGE_REDIS);
    // The anchor is an offset into the editor's text, so the prefix set above adds nothing to it.
    EXPECT_EQ(state.anchor, 5U);
    EXPECT_TRUE(state.items.empty());
    EXPECT_FALSE(state.open);
    mode.engine = config::DbType::MongoDB;
    complete_filter_input(state, "db.", 3, provider, mode);
    EXPECT_EQ(state.language, COMPLETION_LANGUAGE_MONGO);
}

}  // namespace
}  // namespace ql::engine::console

namespace ql::engine::console {
namespace {

TEST(CompleteFilterInput, MongoConsolesReadThePrefixAndTheKnownDatabases) {
    ItemsProvider provider;
    CompletionState state;
    NosqlConsole console;
    console.current_database = "shop";
    // The current database with its one known collection, named like the provider's table so that
    // its columns can serve as fields.
    console.databases = {{"shop", {"items"}}};
    // The pipeline editor's text is read after the collection call it belongs to.
    console.prefix = "db.items.aggregate(";
    // Read together with the prefix this is `db.items.aggregate([{$ma`, a stage name being typed.
    // The anchor stays 5, without the prefix's 19 bytes.
    complete_filter_input(state, "[{$ma", 5, provider, console);
    EXPECT_EQ(labels(state), (std::vector<std::string>{"$match"}));
    EXPECT_EQ(state.language, COMPLETION_LANGUAGE_MONGO);
    EXPECT_EQ(state.anchor, 5U);

    // The next text holds a complete call of its own; with the prefix left in place it would be
    // read as an argument of aggregate.
    console.prefix.clear();
    complete_filter_input(state, "db.items.find({n", 16, provider, console);
    EXPECT_EQ(labels(state), (std::vector<std::string>{"name", "nature"}));
    provider.loaded = false;
    complete_filter_input(state, "db.items.find({n", 16, provider, console);
    // The pending table carries the console's current database, though the text names only the
    // collection.
    EXPECT_EQ(state.pending, (std::vector<sql::TableRef>{{"items", "shop", std::nullopt}}));
}

}  // namespace
}  // namespace ql::engine::console
