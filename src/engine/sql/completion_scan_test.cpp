/*
 * Checks the text-only side of completion with tables of cases, from single tokens up to the
 * statement around the caret. A case is SQL text with a byte offset, or the end of the text, as
 * the caret; no schema or connection is involved. The later tests chain the functions as their
 * results feed each other: statement view, enclosing subquery, elements of that level, table
 * references, then removal of the names WITH defines. Small helpers turn tokens and references
 * into values that compare and print well.
 */
#include "engine/sql/completion_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::engine::sql {
namespace {

// A token by its text instead of its offsets, which keeps the expected lists readable. The `ch` of
// a `Char` token is left out and is checked in the broken UTF-8 test.
struct Tok {
    std::string text;
    ScanKind kind;
    bool open = false;

    bool operator==(const Tok&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints the token instead of its raw
// bytes. The kind shows as its number in `ScanKind`, from 0 for `Word` to 5 for `Char`.
void PrintTo(const Tok& t, std::ostream* os) {
    *os << "{" << t.text << ", " << static_cast<int>(t.kind) << (t.open ? ", open}" : "}");
}

std::vector<Tok> scan(std::string_view text) {
    std::vector<Tok> out;
    for (const ScanToken& t : scan_completion_tokens(text)) {
        // `end` is exclusive, so in "a.b" the dot spans 1 to 2 and gives one byte. Blanks yield no
        // token and so never show up in the result.
        out.push_back({std::string(text.substr(t.start, t.end - t.start)), t.kind, t.open});
    }
    return out;
}

using K = ScanKind;

}  // namespace

// Must stay outside the unnamed namespace: argument-dependent lookup searches the namespace of
// `CaretWord` itself and does not follow the using-directive into an unnamed one, so GoogleTest
// would not find it there.
void PrintTo(const CaretWord& w, std::ostream* os) {
    *os << "{" << w.text << ", " << w.start << ", " << (w.quote ? std::string(1, *w.quote) : "none") << "}";
}

namespace {

TEST(CompletionScanner, TokenKindsAndOpenFlags) {
    struct Case {
        std::string text;
        std::vector<Tok> tokens;
    };
    const std::vector<Case> cases = {
        {"a.b, 'x''y' 'open",
         {{"a", K::Word},
          {".", K::Char},
          {"b", K::Word},
          {",", K::Char},
          {"'x''y'", K::String},
          {"'open", K::String, true}}},
        {"\"a\"\"b\" `c` [d]]e] [f",
         {{"\"a\"\"b\"", K::QuotedIdentifier},
          {"`c`", K::QuotedIdentifier},
          {"[d]]e]", K::QuotedIdentifier},
          {"[f", K::QuotedIdentifier, true}}},
        // A line comment stops before the line feed and is always open.
        {"x -- note\ny", {{"x", K::Word}, {"-- note", K::Comment, true}, {"y", K::Word}}},
        {"/* a /* b */ c /* d", {{"/* a /* b */", K::Comment}, {"c", K::Word}, {"/* d", K::Comment, true}}},
        {"$tag$ a; $x$ $tag$ z", {{"$tag$ a; $x$ $tag$", K::String}, {"z", K::Word}}},
        {"$$ open", {{"$$ open", K::String, true}}},
        // A "$" that opens no valid tag is a word character.
        {"$1 a$b @v #t", {{"$1", K::Word}, {"a$b", K::Word}, {"@v", K::Word}, {"#t", K::Word}}},
        {"12.5e3x 3_", {{"12.5e3x", K::Number}, {"3", K::Number}, {"_", K::Word}}},
        {"été\u00a0x_1", {{"été", K::Word}, {"x_1", K::Word}}},
        {"a<=b", {{"a", K::Word}, {"<", K::Char}, {"=", K::Char}, {"b", K::Word}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(c.text), c.tokens) << c.text;
    }
}

// Offsets are bytes: "a" is 0, the stray bytes are 1, 2 and 3, the blank is 4 and "b" is 5. The
// cut-off start of a three-byte character is not merged, so each of its bytes becomes a token of
// its own.
TEST(CompletionScanner, BrokenUtf8BytesAreSingleChars) {
    const std::string text = "a\xff\xe2\x82 b";
    const std::vector<ScanToken> tokens = scan_completion_tokens(text);
    ASSERT_EQ(tokens.size(), 5U);
    EXPECT_EQ(tokens[1].kind, K::Char);
    EXPECT_EQ(tokens[1].end - tokens[1].start, 1U);
    EXPECT_EQ(tokens[1].ch, U'\uFFFD');
    EXPECT_EQ(tokens[3].ch, U'\uFFFD');
    EXPECT_EQ(tokens[4].start, 5U);
}

TEST(WordAtCaret, FindsTheTypedWord) {
    struct Case {
        std::string text;
        std::size_t caret;
        std::optional<CaretWord> word;
    };
    // For a quoted word `start` is the offset of the quote while the text leaves it out: "SELECT
    // \"Us" gives "Us" at 7, so the replacement covers the typed quote too.
    const auto word = [](std::string t, std::size_t start, std::optional<char> q = std::nullopt) {
        return std::optional<CaretWord>(CaretWord{std::move(t), start, q});
    };
    // The word can be narrower than the scanner's token: "@var" and "a$b" are one token each
    // there, yet the word starts after the "@" or "$". It also ends at the caret, so "SELECT na"
    // at 8 gives "n". An empty word still allows completion; no word at all does not.
    const std::vector<Case> cases = {
        {"SELECT 'abc", 11, std::nullopt},
        {"SELECT 'abc' ", 13, word("", 13)},
        {"SELECT 'abc'", 12, word("", 12)},
        {"x -- note", 9, std::nullopt},
        {"x -- note\n", 10, word("", 10)},
        {"x /* note", 9, std::nullopt},
        {"x /* note */", 12, word("", 12)},
        {"SELECT \"Us", 10, word("Us", 7, '"')},
        {"SELECT [Us", 10, word("Us", 7, '[')},
        {"SELECT `Us", 10, word("Us", 7, '`')},
        {"SELECT \"Us\"", 11, word("", 11)},
        {"WHERE @var", 10, word("var", 7)},
        {"WHERE a$", 8, word("", 8)},
        {"WHERE a$b", 9, word("b", 8)},
        {"SELECT na", 9, word("na", 7)},
        {"SELECT na", 8, word("n", 7)},
        {"SELECT été", 12, word("été", 7)},
        {"x 12ab", 6, word("12ab", 2)},
        {"a.", 2, word("", 2)},
        {"", 0, word("", 0)},
        {"$$ a", 4, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(word_at_caret(c.text, c.caret), c.word) << c.text << " @" << c.caret;
    }
}

TEST(WordAtCaret, ToleratesCaretsOutsideTheTextOrInsideACharacter) {
    EXPECT_EQ(completion_word_start("SELECT ab", 500), 7U);
    // Inside "é" (two bytes at 7..9): the caret falls back to 7, before the word's end.
    EXPECT_EQ(clamp_to_char_boundary("SELECT é", 8), 7U);
    EXPECT_EQ(word_at_caret("SELECT é", 8), (CaretWord{"", 7, std::nullopt}));
    EXPECT_EQ(clamp_to_char_boundary("a\xe2\x82", 2), 2U);  // a broken sequence is not one character
    // An open string has no word, so the start is the caret, 7. An open quoted identifier has one,
    // and its start is the quote at 2.
    EXPECT_EQ(completion_word_start("x 'text", 7), 7U);
    EXPECT_EQ(completion_word_start("x \"Na", 5), 2U);
}

std::vector<ParsedTableRef> refs_of(std::string text, std::optional<std::size_t> caret = std::nullopt) {
    // The size is read before `text` is moved into the view; after the move the string's length is
    // unspecified and the default caret with it.
    const std::size_t at = caret.value_or(text.size());
    const StatementView view = make_statement_view(std::move(text));
    const std::vector<QueryElement> elements = level_elements(view, enclosing_subquery(view, at), at);
    // The references alone do not tell which names WITH defines, so the filter gets the whole view
    // as well.
    return drop_cte_refs(view, collect_table_refs(view, elements));
}

ParsedTableRef ref(std::string name, std::optional<std::string> schema = std::nullopt,
                   std::optional<std::string> alias = std::nullopt, bool quoted = false) {
    return ParsedTableRef{std::move(name), std::move(schema), std::move(alias), quoted};
}

TEST(TableRefs, ReadsTheTablesOfTheCaretLevel) {
    struct Case {
        std::string text;
        std::vector<ParsedTableRef> refs;
    };
    // A name followed directly by a group counts as a function and is dropped with its alias,
    // except after INSERT INTO, where the group is the column list. Of db.s.t the last two parts
    // survive, as schema s and table t. A WITH name hides unqualified references alone: t goes,
    // public.t stays.
    const std::vector<Case> cases = {
        {"SELECT * FROM a, b AS x JOIN s.c y WHERE ", {ref("a"), ref("b", {}, "x"), ref("c", "s", "y")}},
        {"SELECT * FROM generate_series(1, 3) g WHERE ", {}},
        {"SELECT * FROM generate_series(1, 3) g, t WHERE ", {ref("t")}},
        {"INSERT INTO t (a, b) VALUES (", {ref("t")}},
        {"SELECT * FROM (SELECT 1) AS d WHERE ", {}},
        {"SELECT * FROM (SELECT 1) AS d, e WHERE ", {ref("e")}},
        {"UPDATE \"My T\" SET ", {ref("My T", {}, {}, true)}},
        {"SELECT * FROM [dbo].[Orders] o WHERE ", {ref("Orders", "dbo", "o", true)}},
        {"SELECT * FROM db.s.t WHERE ", {ref("t", "s")}},
        {"SELECT * FROM a WHERE x LIMIT 1", {ref("a")}},
        // A clause word is no alias, and no table either.
        {"SELECT * FROM a LEFT JOIN b ON ", {ref("a"), ref("b")}},
        {"SELECT * FROM WHERE ", {}},
        {"WITH t AS (SELECT 1) SELECT * FROM t, public.t WHERE ", {ref("t", "public")}},
        {"WITH RECURSIVE r (n) AS (SELECT 1), q AS (SELECT 2) SELECT * FROM r, q, z ", {ref("z")}},
        {"SELECT * FROM a UNION SELECT * FROM b WHERE ", {ref("b")}},
        {"SELECT * FROM a -- FROM x\n WHERE ", {ref("a")}},
        {"SELECT * FROM a WHERE id IN (SELECT id FROM b WHERE ", {ref("b")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refs_of(c.text), c.refs) << c.text;
    }
    // The first branch of a set operation, and the outer level beside a closed subquery.
    EXPECT_EQ(refs_of("SELECT * FROM a WHERE  UNION SELECT * FROM b", 22), std::vector{ref("a")});
    EXPECT_EQ(refs_of("SELECT * FROM a WHERE id IN (SELECT id FROM b) AND ", std::nullopt),
              std::vector{ref("a")});
}

TEST(QueryLevels, ParenthesesAroundTheCaret) {
    const StatementView view = make_statement_view("SELECT f(a) FROM t WHERE x IN (SELECT y FROM (u");
    const std::size_t caret = view.text.size();
    const std::vector<std::size_t> parens = enclosing_parens(view, caret);
    // The innermost "(" comes first: entry 0 stands before "u", entry 1 before the second SELECT.
    // The closed "(a)" of the call does not enclose the caret and is not listed.
    ASSERT_EQ(parens.size(), 2U);
    EXPECT_EQ(token_text(view, parens[0] + 1), "u");
    EXPECT_EQ(token_text(view, parens[1] + 1), "SELECT");
    // The nearest "(" is followed by "u", not by SELECT, so the next one outward is the subquery.
    EXPECT_EQ(enclosing_subquery(view, caret), parens[1]);
    // An unmatched ")" and an unmatched "(" leave the matcher and the walk intact.
    const StatementView broken = make_statement_view(") (SELECT 1 FROM t WHERE ");
    // Token 0 is the stray ")", which has no partner. The "(" is token 1 and still counts as the
    // subquery around the caret.
    EXPECT_FALSE(broken.matches[0].has_value());
    EXPECT_EQ(enclosing_subquery(broken, broken.text.size()), 1U);
}

TEST(QualifierChain, CollectsDottedNamesBeforeTheWord) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
        std::size_t first;
    };
    // `first` counts tokens: in "SELECT s.t." the name s is token 1. Without a chain it is one
    // past the last token here, 3 for "SELECT (.". "1." is a single number token, so that case
    // gives 2. A dot inside brackets belongs to the name and does not split it.
    const std::vector<Case> cases = {
        {"SELECT s.t.", {"s", "t"}, 1}, {"SELECT \"My S\" . x.", {"My S", "x"}, 1},
        {"SELECT [a.b].", {"a.b"}, 1},  {"SELECT (.", {}, 3},
        {"SELECT a. ", {}, 3},          {"SELECT 1.", {}, 2},
    };
    for (const Case& c : cases) {
        const StatementView view = make_statement_view(c.text);
        // The word is empty in these cases, so it starts at the end of the text. In "SELECT a. " a
        // blank separates the dot from that start, and this breaks the chain.
        const QualifierChain chain = qualifier_chain(view, c.text.size());
        EXPECT_EQ(chain.parts, c.parts) << c.text;
        EXPECT_EQ(chain.first, c.first) << c.text;
    }
}

TEST(ClauseContext, DecidesWhatTheClauseExpects) {
    struct Case {
        std::string text;
        ClauseContext context;
    };
    using C = ClauseContext;
    // After a comma a table is expected again in a FROM or UPDATE list, but not after JOIN. A
    // closed group is passed over as a whole, so "FROM (SELECT b FROM u) " is judged by the outer
    // FROM, while the open "(1, " still gives the answer of the WHERE before it.
    const std::vector<Case> cases = {
        {"SELECT * FROM ", C::TableName},
        {"SELECT * FROM a, ", C::TableName},
        {"UPDATE a, ", C::TableName},
        {"SELECT * FROM a JOIN b, ", C::AfterTable},
        {"SELECT * FROM a ", C::AfterTable},
        {"SELECT * FROM a JOIN b ON ", C::ColumnName},
        {"UPDATE t SET ", C::ColumnName},
        {"SELECT * FROM a AS ", C::NoColumns},
        {"SELECT * FROM a JOIN b USING ", C::NoColumns},
        {"SELECT * FROM a LIMIT ", C::NoColumns},
        {"", C::Anywhere},
        {"foo ", C::Anywhere},
        {"SELECT f(a) ", C::ColumnName},
        {"SELECT x FROM t WHERE a = (SELECT ", C::ColumnName},
        {"SELECT x FROM t WHERE a IN (1, ", C::ColumnName},
        {"SELECT x FROM (SELECT b FROM u) ", C::AfterTable},
        {"SELECT x FROM t WHERE a IN (SELECT b FROM u) ", C::ColumnName},
        {"INSERT INTO t VALUES ", C::NoColumns},
        {"SELECT x -- FROM\n", C::ColumnName},
    };
    for (const Case& c : cases) {
        const StatementView view = make_statement_view(c.text);
        const std::size_t caret = c.text.size();
        const std::optional<std::size_t> sub = enclosing_subquery(view, caret);
        const QualifierChain chain = qualifier_chain(view, caret);
        // The floor is the token after the subquery's "(", so looking back cannot run into the
        // outer query; at the top level it is 0. Starting at `chain.first` leaves a dotted
        // qualifier out of the clause.
        EXPECT_EQ(clause_context(view, chain.first, sub ? *sub + 1 : 0), c.context) << c.text;
    }
}

TEST(AnalyseCaret, IsolatesTheStatementAroundTheCaret) {
    const std::string text = "SELECT 1; SELECT ';' FROM b WHERE x; SELECT 3";
    const std::size_t caret = text.find(" x;") + 2;
    const std::optional<CaretAnalysis> at = analyse_caret(text, caret);
    ASSERT_TRUE(at.has_value());
    // The ";" inside the quotes does not split, the one at offset 8 does. The leading blank is
    // kept, so offsets relative to 9 index the view's text directly: caret 35 becomes 26 and the
    // word "x" starts at 25.
    EXPECT_EQ(at->view.text, " SELECT ';' FROM b WHERE x");
    EXPECT_EQ(at->statement_start, 9U);
    EXPECT_EQ(at->caret, caret - 9);
    EXPECT_EQ(at->word_start, caret - 10);
    EXPECT_EQ(at->word.text, "x");

    // Right after a ";" the caret belongs to the next (empty) statement.
    const std::optional<CaretAnalysis> after = analyse_caret("SELECT 1;", 9);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->view.text, "");

    // A word typed after a quote is blanked, so the rest of the line keeps its meaning.
    const std::string quoted = "SELECT \"us FROM users";
    const std::optional<CaretAnalysis> q = analyse_caret(quoted, 10);
    ASSERT_TRUE(q.has_value());
    // The quote and "us" at offsets 7 to 9 turn into blanks beside the two already there, so no
    // offset moves. Left in place, the open quote would draw "FROM users" into the identifier and
    // the table would be lost.
    EXPECT_EQ(q->view.text, "SELECT" + std::string(5, ' ') + "FROM users");
    EXPECT_EQ(q->word, (CaretWord{"us", 7, '"'}));
    EXPECT_EQ(refs_of(q->view.text), std::vector{ref("users")});

    // This ";" is inside the open string, so it starts no new statement and the caret still counts
    // as inside a literal.
    EXPECT_FALSE(analyse_caret("SELECT 'a; b", 12).has_value());
    EXPECT_TRUE(analyse_caret("SELECT \xff\xfe", 99).has_value());
}

}  // namespace
}  // namespace ql::engine::sql
