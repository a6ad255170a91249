/*
 * Runs completion end to end on a small in-memory schema: SQL text and a caret go in, and the
 * labels, inserted texts, details and pending tables that come out are compared. The fixture's
 * column lookup answers from a map, reports one table as not loaded and logs what it was asked.
 * Expected keyword runs are mostly built from the keyword table, so they follow its content and
 * order. Other tests call the quoting, prefix and table lookup helpers directly, and the last one
 * feeds one awkward text with many carets and cuts.
 */
#include "engine/sql/completion.hpp"
#include "engine/sql/keywords.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ql::engine::sql {
namespace {

using config::DbType;

CompletionColumn col(std::string name, std::string type = "", bool pk = false,
                     std::optional<std::string> fk = std::nullopt) {
    // The struct takes the foreign key before the primary key flag, the reverse of the parameters.
    return CompletionColumn{std::move(name), std::move(type), std::move(fk), pk};
}

// A small database: columns keyed by "schema.name" (schema empty when none); `lazy` has
// columns that are not loaded yet.
class CompletionTest : public ::testing::Test {
protected:
    // `id` stands in both users and orders, and the cases on qualified names and USING depend on
    // it. A table without a schema keeps the leading dot in its key.
    std::map<std::string, std::vector<CompletionColumn>> columns_ = {
        {".users", {col("id", "integer", true), col("name", "text"), col("nation", "text"), col("email")}},
        {".orders", {col("id", "integer", true), col("user_id", "integer", false, "users.id"), col("total")}},
        {"public.accounts", {col("id"), col("Owner")}},
        {"x.widgets", {col("w")}},
    };
    // Logs the references handed to the column lookup, in order and across calls, so a test clears
    // it before the call it wants to inspect.
    std::vector<TableRef> asked_;

    CompletionSchema schema(char open = '"', char close = '"') {
        CompletionSchema s;
        s.open_quote = open;
        s.close_quote = close;
        s.table_names = {"users", "orders", "lazy", "public.accounts", "x.widgets"};
        // No value means the columns are not loaded, and the table then turns up in `pending`; an
        // empty list means there are none and nothing is pending. The lambda holds `this`, so the
        // schema must not outlive the fixture.
        s.columns_of = [this](const TableRef& ref) -> std::optional<std::vector<CompletionColumn>> {
            asked_.push_back(ref);
            if (ref.name == "lazy") {
                return std::nullopt;
            }
            // The map compares case: orders without a schema is looked up as ".orders", and a
            // query on USERS finds its columns only because completion passes the listed spelling.
            const auto it = columns_.find(ref.schema.value_or("") + "." + ref.name);
            return it == columns_.end() ? std::vector<CompletionColumn>{} : it->second;
        };
        return s;
    }

    // Completes with the caret at the "|" of `text`, or at its end.
    CompletionOutcome complete(std::string text, const CompletionSchema& s) {
        // The first "|" marks the caret and is removed before the call. Its offset stays right,
        // since the bytes before it do not move. SQL that itself contains "|" cannot be written
        // without a marker ahead of it.
        std::size_t caret = text.find('|');
        if (caret == std::string::npos) {
            caret = text.size();
        } else {
            text.erase(caret, 1);
        }
        return complete_sql(text, caret, s);
    }
    CompletionOutcome complete(std::string text) { return complete(std::move(text), schema()); }

    static std::vector<std::string> labels(const CompletionOutcome& o) {
        std::vector<std::string> out;
        for (const CompletionItem& item : o.items) {
            out.push_back(item.label);
        }
        return out;
    }
    static std::vector<std::string> inserts(const CompletionOutcome& o) {
        std::vector<std::string> out;
        for (const CompletionItem& item : o.items) {
            out.push_back(item.insert_text);
        }
        return out;
    }
    static std::vector<std::string> keywords_from(std::size_t skip) {
        std::vector<std::string> out;
        // Words keep the order of the table, which is the order completion is expected to offer
        // them in. A `skip` of 0 gives the whole table.
        for (std::size_t i = skip; i < SQL_KEYWORD_COUNT; ++i) {
            out.emplace_back(SQL_KEYWORD_WORDS[i]);
        }
        return out;
    }
    static std::vector<std::string> keywords_matching(std::string_view prefix) {
        std::vector<std::string> out;
        for (const std::string_view word : SQL_KEYWORD_WORDS) {
            // `matches_prefix` has a test of its own further down. Filtering with it here lets the
            // expected lists grow along with the keyword table.
            if (matches_prefix(word, prefix)) {
                out.emplace_back(word);
            }
        }
        return out;
    }
    static std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(CompletionTest, ColumnsOfTheQueryThenMatchingKeywords) {
    const CompletionOutcome o = complete("SELECT * FROM users WHERE na");
    EXPECT_EQ(labels(o), (std::vector<std::string>{"name", "nation", "NATURAL"}));
    EXPECT_EQ(o.items[0].detail, "text");
    EXPECT_EQ(o.items[0].kind, CompletionKind::Column);
    EXPECT_EQ(o.items[2].detail, "keyword");
    EXPECT_EQ(o.items[2].kind, CompletionKind::Keyword);
    EXPECT_TRUE(o.pending.empty());
    // The table is looked up as listed, whatever case the query uses.
    asked_.clear();
    EXPECT_EQ(labels(complete("SELECT * FROM USERS WHERE NA")).size(), 3U);
    ASSERT_FALSE(asked_.empty());
    EXPECT_EQ(asked_[0].name, "users");
}

TEST_F(CompletionTest, SharedColumnNamesAreQualified) {
    const CompletionOutcome plain = complete("SELECT id FROM users JOIN orders ON ");
    // Entries 0 to 3 are the columns of users and 4 to 6 those of orders, then come the keywords.
    // `id` is in both tables and gets the table's name in front; the other columns stay bare.
    EXPECT_EQ(labels(plain), concat({"users.id", "name", "nation", "email", "orders.id", "user_id", "total"},
                                    keywords_from(0)));
    EXPECT_EQ(plain.items[0].insert_text, "users.id");
    EXPECT_EQ(plain.items[0].detail, "PK integer");
    // The target of a foreign key comes before the type. The email column at entry 3 has neither
    // key nor type, so its detail is empty.
    EXPECT_EQ(plain.items[5].detail, "FK → users.id integer");
    EXPECT_EQ(plain.items[3].detail, "");

    // The capital in "U" makes it need quotes again when inserted, while the alias o goes in bare.
    const CompletionOutcome aliased = complete("SELECT id FROM users \"U\" JOIN orders AS o ON i");
    // The alias qualifies the shared name and is quoted as a name of its own; the
    // qualifier takes no part in matching the prefix.
    EXPECT_EQ(labels(aliased), concat({"\"U\".id", "o.id"}, keywords_matching("i")));
    EXPECT_EQ(aliased.items[0].insert_text, "\"U\".id");
}

TEST_F(CompletionTest, QualifiedWords) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;
    };
    // Where both levels use the alias o, the inner one wins, so the columns are those of orders
    // and not of users. "orders." works without orders in FROM because it is a listed table. An
    // unknown qualifier gives an empty list.
    const std::vector<Case> cases = {
        // An alias, then the alias of an outer level, then a listed table, then a schema.
        {"SELECT u.| FROM users u", {"id", "name", "nation", "email"}},
        {"SELECT u.na| FROM users u", {"name", "nation"}},
        {"SELECT * FROM orders o WHERE EXISTS (SELECT 1 FROM users u WHERE u.id = o.",
         {"id", "user_id", "total"}},
        {"SELECT * FROM users o WHERE EXISTS (SELECT 1 FROM orders o WHERE o.", {"id", "user_id", "total"}},
        {"SELECT orders.| FROM users", {"id", "user_id", "total"}},
        {"SELECT public.accounts.| FROM users", {"id", "Owner"}},
        {"SELECT x.| FROM users u", {"x.widgets"}},
        {"SELECT * FROM public.", {"public.accounts"}},
        {"SELECT * FROM x.w", {"x.widgets"}},
        {"SELECT * FROM nowhere.", {}},
        // The table's name qualifies as well as its alias does.
        {"SELECT users.e| FROM users u", {"email"}},
    };
    for (const Case& c : cases) {
        // Whole lists are compared, so these cases also show that no keyword is offered after a
        // qualifier.
        EXPECT_EQ(labels(complete(c.text)), c.labels) << c.text;
    }
    const CompletionOutcome tables = complete("SELECT * FROM public.");
    // The schema is already typed, so the inserted text is just the part after the dot, while the
    // label shows the whole entry.
    EXPECT_EQ(tables.items[0].insert_text, "accounts");
    EXPECT_EQ(tables.items[0].detail, "table");
    EXPECT_EQ(tables.items[0].kind, CompletionKind::Table);
}

TEST_F(CompletionTest, TablePositionsOfferTablesThenSchemas) {
    // The five listed tables come first, in list order, then the schemas found in their names:
    // public from public.accounts and x from x.widgets. Keywords have no place here.
    const std::vector<std::string> expected = {"users",     "orders", "lazy", "public.accounts",
                                               "x.widgets", "public", "x"};
    for (const std::string text :
         {"SELECT * FROM ", "SELECT * FROM users, ", "UPDATE ", "SELECT * FROM a JOIN "}) {
        const CompletionOutcome o = complete(text);
        EXPECT_EQ(labels(o), expected) << text;
        EXPECT_EQ(inserts(o), (std::vector<std::string>{"users", "orders", "lazy", "public.accounts",
                                                        "x.widgets", "public", "x"}));
        EXPECT_EQ(o.items[5].kind, CompletionKind::Schema);
        EXPECT_EQ(o.items[5].detail, "schema");
    }
    // A prefix matches the whole entry or its name part.
    EXPECT_EQ(labels(complete("SELECT * FROM acc")), std::vector<std::string>{"public.accounts"});
    // "pu" fits the entry public.accounts from its start and the schema public as well, and the
    // table still comes first.
    EXPECT_EQ(labels(complete("SELECT * FROM pu")), (std::vector<std::string>{"public.accounts", "public"}));
}

TEST_F(CompletionTest, InsertColumnListAndUsingKeys) {
    // The open group after the INSERT target is its column list, so the target's columns are
    // offered alone, without keywords.
    EXPECT_EQ(labels(complete("INSERT INTO orders (")), (std::vector<std::string>{"id", "user_id", "total"}));
    EXPECT_EQ(labels(complete("INSERT INTO orders (id, u| ) VALUES (1, 2)")),
              std::vector<std::string>{"user_id"});
    EXPECT_EQ(labels(complete("INSERT INTO public.accounts (")), (std::vector<std::string>{"id", "Owner"}));
    // USING takes a column that both sides have, and users and orders share just `id`. With a
    // single table in scope there is nothing to compare, so its columns are all offered; with no
    // table the list is empty.
    EXPECT_EQ(labels(complete("SELECT * FROM users JOIN orders USING (")), std::vector<std::string>{"id"});
    EXPECT_EQ(labels(complete("SELECT * FROM users USING (")),
              (std::vector<std::string>{"id", "name", "nation", "email"}));
    EXPECT_TRUE(complete("SELECT 1 USING (").items.empty());
    // The joined table's columns are not loaded: nothing to offer, the table is pending.
    const CompletionOutcome lazy = complete("SELECT * FROM users JOIN lazy USING (");
    // The columns of users are known, but which of them lazy shares cannot be told yet, so they
    // are held back too.
    EXPECT_TRUE(lazy.items.empty());
    EXPECT_EQ(lazy.pending, (std::vector<TableRef>{{"lazy", {}, {}}}));
}

TEST_F(CompletionTest, TypedQuotes) {
    // The text after the open quote must still be read as FROM users, or no column would be found.
    // The inserted text brings both quotes, because the replacement starts at the typed one.
    const CompletionOutcome dq = complete("SELECT \"na| FROM users");
    EXPECT_EQ(labels(dq), (std::vector<std::string>{"name", "nation"}));
    EXPECT_EQ(dq.items[0].insert_text, "\"name\"");
    // A typed "[" is closed by "]", so the closing quote is not simply the typed character again.
    EXPECT_EQ(inserts(complete("SELECT [na| FROM users", schema('[', ']'))),
              (std::vector<std::string>{"[name]", "[nation]"}));
    // No keyword after a typed quote, and a typed quote wins over the engine's.
    EXPECT_EQ(inserts(complete("SELECT `na| FROM users")), (std::vector<std::string>{"`name`", "`nation`"}));
    EXPECT_TRUE(complete("SELECT \"zz").items.empty());
}

TEST_F(CompletionTest, PendingTablesAreReportedOnce) {
    const CompletionOutcome o = complete("SELECT * FROM lazy l JOIN lazy l ON ");
    // Both references have the same name and alias, so they fold into one entry. With the aliases
    // a and b below they differ, and both are reported.
    EXPECT_EQ(o.pending, (std::vector<TableRef>{{"lazy", {}, "l"}}));
    // Columns that are not loaded do not hold back the keywords.
    EXPECT_EQ(labels(o), keywords_from(0));
    EXPECT_EQ(complete("SELECT * FROM lazy a JOIN lazy b ON ").pending.size(), 2U);
    // A table outside the list is passed as written and has no columns: nothing pending.
    EXPECT_TRUE(complete("SELECT * FROM nowhere WHERE ").pending.empty());
}

TEST_F(CompletionTest, KnownNamesWhereNoTableIsInScope) {
    CompletionSchema s = schema();
    s.known_names = {"total_count", "Name"};
    // Without text there is no table in scope and no prefix, so the known names come first in the
    // given order, followed by the whole keyword table.
    EXPECT_EQ(labels(complete("", s)), concat({"total_count", "Name"}, keywords_from(0)));
    const CompletionOutcome o = complete("SELECT n", s);
    // The keywords keep their table order and are not sorted: NOT and NULL come before NATURAL.
    EXPECT_EQ(labels(o), (std::vector<std::string>{"Name", "NOT", "NULL", "NATURAL", "NULLIF"}));
    // The capital makes the name need quotes under the default double quotes; the label stays
    // plain.
    EXPECT_EQ(o.items[0].insert_text, "\"Name\"");
    EXPECT_EQ(o.items[0].detail, "");
    // After a table, without tables in scope: the known names; with some: keywords only.
    EXPECT_EQ(labels(complete("SELECT 1 LIMIT t", s)), concat({"total_count"}, keywords_matching("t")));
    // total_count would match "t" here too, but it is left out because users is in scope.
    EXPECT_EQ(labels(complete("SELECT * FROM users LIMIT t", s)), keywords_matching("t"));
}

TEST_F(CompletionTest, NoCompletionInsideLiteralsAndComments) {
    for (const std::string text : {"SELECT * FROM users WHERE name = 'na", "SELECT 1 -- FROM us",
                                   "SELECT /* users", "SELECT $$ FROM "}) {
        // Comparing with an empty outcome covers the pending tables as well as the items, even
        // where the literal or comment contains FROM.
        EXPECT_EQ(complete(text), CompletionOutcome{}) << text;
    }
    // The next line after a line comment completes again.
    EXPECT_FALSE(complete("SELECT 1 -- note\n").items.empty());
}

TEST_F(CompletionTest, OnlyTheStatementAtTheCaretCounts) {
    // If either statement on orders were used, "na" would fit no column and NATURAL alone would be
    // left.
    EXPECT_EQ(labels(complete("SELECT * FROM orders; SELECT * FROM users WHERE na|; SELECT * FROM orders")),
              (std::vector<std::string>{"name", "nation", "NATURAL"}));
    // The subquery is closed before the caret, so the outer level applies and the columns come
    // from users.
    EXPECT_EQ(labels(complete("SELECT * FROM users WHERE id IN (SELECT user_id FROM orders) AND na")),
              (std::vector<std::string>{"name", "nation", "NATURAL"}));
}

TEST(QuoteIdentifierIfNeeded, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string name;
        std::optional<char> typed;
        char open;
        char close;
        std::string expected;
    };
    // A capital needs quotes under double quotes, yet Users stays bare with backticks or brackets.
    // Keywords are recognised in either case, as USER shows. A closing quote inside the name is
    // doubled: a]b becomes [a]]b]. In the last two cases the typed quote overrides the given pair.
    const std::vector<Case> cases = {
        {"users", {}, '"', '"', "users"},
        {"_x1", {}, '"', '"', "_x1"},
        {"Users", {}, '"', '"', "\"Users\""},
        {"Users", {}, '`', '`', "Users"},
        {"Users", {}, '[', ']', "Users"},
        {"order", {}, '`', '`', "`order`"},
        {"USER", {}, '[', ']', "[USER]"},
        {"end", {}, '"', '"', "\"end\""},
        {"select", {}, '"', '"', "\"select\""},
        {"count", {}, '"', '"', "count"},
        {"my-table", {}, '"', '"', "\"my-table\""},
        {"1abc", {}, '"', '"', "\"1abc\""},
        {"été", {}, '`', '`', "`été`"},
        {"", {}, '"', '"', "\"\""},
        {"a]b", {}, '[', ']', "[a]]b]"},
        {"a\"b", {}, '"', '"', "\"a\"\"b\""},
        {"name", '"', '[', ']', "\"name\""},
        {"name", '[', '"', '"', "[name]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_identifier_if_needed(c.name, c.typed, c.open, c.close), c.expected) << c.name;
    }
}

// Each engine's own reserved words, which the shared keyword table does not hold.
TEST(QuoteIdentifierIfNeeded, NamesTheEngineReservesAreQuoted) {
    struct Case {
        DbType engine;
        std::string name;
        std::string expected;
    };
    // Of the engines listed here, MySQL alone quotes rank. Its `Interval` case shows that reserved
    // words are matched without regard to case, since a capital by itself needs no backticks.
    const std::vector<Case> cases = {
        {DbType::Postgres, "only", "\"only\""},
        {DbType::Postgres, "for", "\"for\""},
        {DbType::Postgres, "current_date", "\"current_date\""},
        {DbType::Postgres, "interval", "\"interval\""},
        {DbType::Postgres, "rank", "rank"},
        {DbType::MySQL, "rank", "`rank`"},
        {DbType::MySQL, "Interval", "`Interval`"},
        {DbType::MySQL, "only", "only"},
        {DbType::SQLite, "current_time", "\"current_time\""},
        {DbType::SQLite, "notnull", "\"notnull\""},
        {DbType::SQLite, "rank", "rank"},
        {DbType::SQLServer, "for", "[for]"},
        {DbType::Azure, "percent", "[percent]"},
        {DbType::SQLServer, "rank", "rank"},
    };
    for (const Case& c : cases) {
        // The engine is passed along with its quote pair because the pair is not enough: Postgres
        // and SQLite both use double quotes but are checked against their own reserved words.
        const auto quotes = identifier_quotes(c.engine);
        EXPECT_EQ(quote_identifier_if_needed(c.name, std::nullopt, quotes.open, quotes.close, c.engine), c.expected)
            << config::variant_name(c.engine) << " " << c.name;
    }
    // Without a connection only the shared words are quoted.
    EXPECT_EQ(quote_identifier_if_needed("only", std::nullopt, '"', '"'), "only");
}

TEST(MatchesPrefix, IgnoresCaseByUnicodeLowerCasing) {
    EXPECT_TRUE(matches_prefix("anything", ""));
    EXPECT_TRUE(matches_prefix("UserName", "usern"));
    EXPECT_FALSE(matches_prefix("user", "users"));
    // Both sides are lower-cased, "É" to "é" and "C" to "c", so folding goes beyond ASCII. Accents
    // are kept: in the next check "é" does not match a plain "e".
    EXPECT_TRUE(matches_prefix("Éclair", "éC"));
    EXPECT_FALSE(matches_prefix("eclair", "é"));
}

TEST(ResolveRef, MapsAWrittenNameToTheListedTable) {
    // T without a schema resolves to s.t because one entry has that name. dup is listed under both
    // a and b, so it stays as written, without a schema. In the last entry the quotes keep the dot
    // inside the schema name, giving schema my.s and table Q.
    const std::vector<std::string> tables = {"Users", "s.t", "a.dup", "b.dup", "\"my.s\".Q"};
    const auto resolved = [&](std::string name, std::optional<std::string> schema, bool quoted) {
        // The alias "al" goes in with each name and must come back unchanged, whether or not a
        // table was found.
        return resolve_ref(ParsedTableRef{std::move(name), std::move(schema), "al", quoted}, tables);
    };
    EXPECT_EQ(resolved("users", {}, false), (TableRef{"Users", {}, "al"}));
    // A quoted name must match exactly, so users does not find Users and passes through as
    // written.
    EXPECT_EQ(resolved("users", {}, true), (TableRef{"users", {}, "al"}));
    EXPECT_EQ(resolved("T", {}, false), (TableRef{"t", "s", "al"}));
    EXPECT_EQ(resolved("T", "S", false), (TableRef{"t", "s", "al"}));
    // t is listed under s, but a schema that was written out is not replaced by another one.
    EXPECT_EQ(resolved("t", "other", false), (TableRef{"t", "other", "al"}));
    EXPECT_EQ(resolved("dup", {}, false), (TableRef{"dup", {}, "al"}));
    EXPECT_EQ(resolved("q", "MY.S", false), (TableRef{"Q", "my.s", "al"}));
}

// Whatever the text and caret, completion answers and never reads out of bounds.
TEST_F(CompletionTest, SurvivesAnyTextAndCaret) {
    const std::string text =
        "SELECT \"a\xff. FROM [x; 'é\xe2\x82' $t$ ( ) ) ( USING ( INTO t (. a.\"b\".[c --\n/* é";
    const CompletionSchema s = schema();
    // Going two past the end covers carets beyond the text, and stepping by single bytes puts some
    // inside a multi-byte character.
    for (std::size_t caret = 0; caret <= text.size() + 2; ++caret) {
        (void)complete_sql(text, caret, s);
        // Cutting in steps of 7 bytes leaves quotes, groups and comments broken off at different
        // places, often with the caret beyond the cut.
        for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
            (void)complete_sql(std::string_view(text).substr(0, cut), caret, s);
        }
    }
    // No result is compared: what fails this test is a crash, an exception or a sanitizer report
    // in the loops above.
    SUCCEED();
}

}  // namespace
}  // namespace ql::engine::sql
