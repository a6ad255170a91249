/*
 * Passes console text through format_console_text and compares the result byte for byte, for SQL
 * with and without a dialect and for MongoDB shell text. SQL literals are swapped for
 * placeholders, the text is laid out, keywords are upper-cased and the literals are put back; many
 * cases aim at one of these steps. Others check the editor state around the rewrite: selection,
 * cursor and modified flag. When the formatter declines, the console keeps its text, so an
 * expected value equal to the input means it was left alone.
 */
#include "engine/console/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::engine::console {
namespace {

// Formats as a SQL console with no selection and no dialect. The outcome is dropped because a
// declined format shows up as unchanged text.
std::string format_whole(std::string text) {
    ConsoleText console{std::move(text), std::nullopt, 0, false};
    (void)format_console_text(console, std::nullopt);
    return console.text;
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(ConsoleFormatSql, KeywordsAreUpperCasedOutsideNamesAndLiterals) {
    // Function names change only when a parenthesis follows, spaces allowed: `max (b)` does, a
    // bare `count` does not. A word after a dot keeps its case even across a space, as in `t.
    // from`. Bracketed names get no placeholder and rely on the keyword pass tracking the open
    // bracket. The long-s case stays on one line because the layout step runs before the keyword
    // pass turns the word into SELECT.
    const std::vector<Case> cases = {
        {"select n'été' from t", "SELECT\n  n'été'\nFROM\n  t"},
        {"select x'FF', u&'d\\0061t' from t", "SELECT\n  x'FF',\n  u&'d\\0061t'\nFROM\n  t"},
        // Protected: the backslash keeps the literal open past "from", which stays as written.
        {"select e'it\\'s from' from t", "SELECT\n  e'it\\'s from'\nFROM\n  t"},
        // "an" is a name, not an n prefix; whether its string ends at the backslash
        // depends on the server, which nobody named: nothing is touched.
        {"select an'a\\' from t", "select an'a\\' from t"},
        {"select count from t", "SELECT\n  count\nFROM\n  t"},
        {"select count(*), coalesce(a, 0), max (b) from t",
         "SELECT\n  COUNT(*),\n  COALESCE(a, 0),\n  MAX (b)\nFROM\n  t"},
        {"select t.select, t. from from t", "SELECT\n  t.select,\n  t.from\nFROM\n  t"},
        {"select [order], `group by` from t", "SELECT\n  [order],\n  `group by`\nFROM\n  t"},
        {"select 'from', \"where\" -- and where\nfrom t",
         "SELECT\n  'from',\n  \"where\" -- and where\nFROM\n  t"},
        // Full Unicode case mapping: a long s makes the word SELECT.
        {"\xc5\xbf"
         "elect 1",
         "SELECT 1"},
        {"  select 1;select 2  ", "SELECT\n  1;\n\nSELECT\n  2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_whole(c.input), c.expected) << "input: " << c.input;
    }
}

// Like format_whole, but quotes are read as `dialect` says, so a backslash before a quote is no
// longer ambiguous.
std::string format_as(std::string text, sql::SqlDialect dialect) {
    ConsoleText console{std::move(text), std::nullopt, 0, false};
    (void)format_console_text(console, std::nullopt, dialect);
    return console.text;
}

// Literals and quoted names come back byte for byte: keywords in a dollar-quoted body or
// in a string the server ends later than the plain reading does keep their case, and a
// tag with a non-ASCII letter is one tag.
TEST(ConsoleFormatSql, LiteralsAndNamesAreUntouchedForTheConsolesServer) {
    // An empty `dialect` means the server is unknown, and text is formatted only if its quotes end
    // in the same place with and without backslash escapes.
    struct DialectCase {
        std::optional<sql::SqlDialect> dialect;
        std::string input;
        std::string expected;
    };
    const sql::SqlDialect pg = sql::default_dialect(config::DbType::Postgres);
    const sql::SqlDialect mysql = sql::default_dialect(config::DbType::MySQL);
    // In `'C:\' as p, 'select' as q` the default Postgres reading ends the first literal right
    // after the backslash. With escapes it would run to the quote before `select`, leaving that
    // word exposed to upper-casing. In `'It\'s a select  from t'` the plain reading ends after the
    // backslash and the escaping one after the last `t`, hence the refusal when no dialect is
    // given.
    const std::vector<DialectCase> cases = {
        {std::nullopt, "create function f() returns int as $$ select  1 from t $$ language sql",
         "CREATE function f() returns int AS $$ select  1 from t $$ language sql"},
        {pg, "select $fonctionné$ a  from  b $fonctionné$ as x",
         "SELECT\n  $fonctionné$ a  from  b $fonctionné$ AS x"},
        {mysql, "select 'It\\'s a select  from t' from t", "SELECT\n  'It\\'s a select  from t'\nFROM\n  t"},
        {mysql, "select \"say \\\" select\" as q", "SELECT\n  \"say \\\" select\" AS q"},
        {pg, "select 'C:\\' as p, 'select' as q", "SELECT\n  'C:\\' AS p,\n  'select' AS q"},
        {sql::SqlDialect{config::DbType::Postgres, true}, "select 'a\\' select' as q",
         "SELECT\n  'a\\' select' AS q"},
        {std::nullopt, "select \"select  a\", `from  b` from t",
         "SELECT\n  \"select  a\",\n  `from  b`\nFROM\n  t"},
        // Without a dialect the same text is left alone.
        {std::nullopt, "select 'It\\'s a select  from t' from t", "select 'It\\'s a select  from t' from t"},
    };
    for (const auto& c : cases) {
        ConsoleText console{c.input, std::nullopt, 0, false};
        (void)format_console_text(console, std::nullopt, c.dialect);
        EXPECT_EQ(console.text, c.expected) << "input: " << c.input;
    }
    EXPECT_EQ(format_as("select 1", mysql), "SELECT\n  1");
}

TEST(ConsoleFormatSql, PlaceholderLookalikesInTheTextSurvive) {
    // In the first case the text already holds the placeholder stem, so the stem count is 2 for
    // one literal and another stem is chosen. In the second the lookalike sits inside a literal:
    // restoring is a single pass, so `__qh_literal_1__` is not replaced by literal 1, `x'AB'`.
    const std::vector<Case> cases = {
        {"select __qh_literal_0__, n'x' from t", "SELECT\n  __qh_literal_0__,\n  n'x'\nFROM\n  t"},
        {"select n'__qh_literal_1__', x'AB' from t", "SELECT\n  n'__qh_literal_1__',\n  x'AB'\nFROM\n  t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_whole(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(ConsoleFormatSql, BadInputIsFormattedWithoutLoss) {
    // An unclosed literal or comment runs to the end of the text and is kept whole. Bytes that are
    // not valid UTF-8 must come through unchanged.
    const std::vector<Case> cases = {
        {"select 'abc", "SELECT\n  'abc"},
        {"select n'abc", "SELECT\n  n'abc"},
        {"select /* where", "SELECT /* where"},
        {"select \xff, caf\xc3 from t", "SELECT\n  \xff,\n  caf\xc3\nFROM\n  t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_whole(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(ConsoleFormat, SelectionInTheMiddleIsReplacedAndTheCursorFollowsIt) {
    const std::string before = "-- head\n";
    const std::string after = "\n-- tail";
    // The 21 selected bytes are the 17 of the statement plus two blanks on each side. The blanks
    // are trimmed with the selection, while the newlines outside it stay. The cursor starts at 3,
    // before the selection, so it has to move.
    ConsoleText console{before + "  select a,b from t  " + after,
                        ConsoleSelection{before.size(), before.size() + 21}, 3, false};
    ConsoleFormatOutcome outcome = format_console_text(console, std::nullopt);
    const std::string formatted = "SELECT\n  a,\n  b\nFROM\n  t";
    EXPECT_TRUE(outcome.replaced);
    EXPECT_EQ(console.text, before + formatted + after);
    // 8 bytes of head plus 24 of formatted text put the cursor at 32, right before the untouched
    // tail.
    EXPECT_EQ(console.cursor, before.size() + formatted.size());
    EXPECT_EQ(outcome.cursor, console.cursor);
    EXPECT_FALSE(console.selection.has_value());
    EXPECT_TRUE(console.modified);
}

TEST(ConsoleFormat, SelectionPastTheEndIsClamped) {
    // The text has 11 bytes, so the end 99 is cut to 11 and only `select 1` is rewritten; `x; `
    // stays in front as it was.
    ConsoleText console{"x; select 1", ConsoleSelection{3, 99}, 0, false};
    ASSERT_TRUE(format_console_text(console, std::nullopt).replaced);
    EXPECT_EQ(console.text, "x; SELECT\n  1");
    EXPECT_EQ(console.cursor, console.text.size());
}

TEST(ConsoleFormat, NothingChangesWhenThereIsNothingToFormat) {
    struct Untouched {
        ConsoleText console;
        std::optional<config::DbType> engine;
    };
    // Each entry makes the formatter decline for its own reason. The blank console includes a
    // no-break space, which counts as white space when trimming. In the MongoDB entry the first
    // statement parses, but its printed form is thrown away when the second fails.
    const std::vector<Untouched> cases = {
        {{"a   b", ConsoleSelection{1, 4}, 2, false}, std::nullopt},  // a blank selection
        {{" \n\t\xc2\xa0", std::nullopt, 1, false}, std::nullopt},    // a blank console
        {{"a b", ConsoleSelection{2, 2}, 2, false}, std::nullopt},    // an empty selection
        // One statement that does not parse leaves the whole console as it is.
        {{"db.t.find( {a:1}); db.t.bogus()", std::nullopt, 0, false}, config::DbType::MongoDB},
        {{"GET  key", std::nullopt, 0, false}, config::DbType::Redis},
        {{"select 1", std::nullopt, 0, false},
         config::DbType::Postgres},  // only consoles without a kind are SQL
    };
    for (const Untouched& c : cases) {
        // The formatter edits in place, so it gets a copy and `c` remains as the reference for the
        // comparisons.
        ConsoleText console = c.console;
        ConsoleFormatOutcome outcome = format_console_text(console, c.engine);
        EXPECT_FALSE(outcome.replaced) << c.console.text;
        // Even when nothing is replaced the outcome reports the console's current cursor, not 0.
        EXPECT_EQ(outcome.cursor, c.console.cursor);
        EXPECT_EQ(console.text, c.console.text);
        EXPECT_EQ(console.cursor, c.console.cursor);
        EXPECT_EQ(console.selection.has_value(), c.console.selection.has_value());
        EXPECT_FALSE(console.modified);
    }
}

TEST(ConsoleFormat, MongoConsolesArePrintedStatementByStatement) {
    // Both the semicolon and the line break separate statements, which gives three. Each is
    // printed on its own line, a count on a find comes out as countDocuments, and the final
    // newline is part of the result, so the cursor lands after it.
    ConsoleText console{"db.t.find( {a:1}); db.t.find({}).count()\nuse  x", std::nullopt, 0, false};
    ConsoleFormatOutcome outcome = format_console_text(console, config::DbType::MongoDB);
    EXPECT_TRUE(outcome.replaced);
    EXPECT_EQ(console.text, "db.t.find({a: 1})\ndb.t.countDocuments({})\nuse x\n");
    EXPECT_EQ(console.cursor, console.text.size());
}

TEST(ConsoleFormat, FormattingTwiceChangesNothingMore) {
    // The escaped quote in `e'y\'z'` is accepted without a dialect because an E prefix always
    // takes backslash escapes, so only one reading exists.
    for (const std::string text :
         {"select a, count(*) from t join u on t.id=u.id where x between 1 and 2 group by a order by 2 desc",
          "insert into t (a) values (n'x'), (e'y\\'z'); update t set a=1 where b in (select c from d)",
          "with r as (select 1) select * from r union all select [order] from `k` -- done"}) {
        std::string once = format_whole(text);
        // The second pass is compared with the first, not with a fixed layout, so this holds
        // whatever the layout rules are.
        EXPECT_EQ(format_whole(once), once);
    }
}

}  // namespace
}  // namespace ql::engine::console
