#include "lib/sqlfmt/sqlfmt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/sqlfmt/tokens.hpp"

namespace ql::sqlfmt {
namespace {

struct Sample {
    std::string input;
    std::string expected;
};

void expect_samples(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        EXPECT_EQ(format(s.input), s.expected) << "input: " << s.input;
    }
}

TEST(SqlFmtLayout, QueriesAreLaidOutClauseByClause) {
    expect_samples({
        {"select a, b.c as x, count(*) from t join u on t.id = u.id left outer join v on v.a=t.a "
         "where a=1 and (b=2 or c between 1 and 3) and d like 'x%' group by a, b order by a desc limit 10",
         "select\n  a,\n  b.c as x,\n  count(*)\nfrom\n  t\n  join u on t.id = u.id\n"
         "  left outer join v on v.a = t.a\nwhere\n  a = 1\n  and (b = 2 or c between 1 and 3)\n"
         "  and d like 'x%'\ngroup by\n  a,\n  b\norder by\n  a desc\nlimit\n  10"},
        // Keyword case is left as written.
        {"SELECT DISTINCT a FROM t WHERE x BETWEEN 1 AND 2 OR y IS DISTINCT FROM z",
         "SELECT DISTINCT\n  a\nFROM\n  t\nWHERE\n  x BETWEEN 1 AND 2\n  OR y IS DISTINCT FROM z"},
        {"select a from t union all select b from u order by 1",
         "select\n  a\nfrom\n  t\nunion all\nselect\n  b\nfrom\n  u\norder by\n  1"},
        {"insert into t (a, b) values (1, 'x'), (2, f(3, 4))",
         "insert into\n  t (a, b)\nvalues\n  (1, 'x'),\n  (2, f(3, 4))"},
        {"update t set a=a+1, b=-2 where id=:id",
         "update\n  t\nset\n  a = a + 1,\n  b = -2\nwhere\n  id = :id"},
        {"delete from t where x in (1,2)", "delete from\n  t\nwhere\n  x in (1, 2)"},
        // A CASE stays on one line: its AND is no clause condition.
        {"select case when a>1 and b<2 then 'x' else 'y' end as c, d from t",
         "select\n  case when a > 1 and b < 2 then 'x' else 'y' end as c,\n  d\nfrom\n  t"},
    });
}

TEST(SqlFmtLayout, SubQueriesAreIndentedInsideTheirParentheses) {
    expect_samples({
        {"select * from (select a from t where x in (select y from z)) as q where exists (select 1 from w)",
         "select\n  *\nfrom\n  (\n    select\n      a\n    from\n      t\n    where\n      x in (\n"
         "        select\n          y\n        from\n          z\n      )\n  ) as q\nwhere\n  exists (\n"
         "    select\n      1\n    from\n      w\n  )"},
        {"with r as (select 1 as n) select n from r",
         "with\n  r as (\n    select\n      1 as n\n  )\nselect\n  n\nfrom\n  r"},
        // Other parentheses (calls, lists) stay inline.
        {"select coalesce(max(a), 0), x in (1, 2) from t",
         "select\n  coalesce(max(a), 0),\n  x in (1, 2)\nfrom\n  t"},
    });
}

TEST(SqlFmtLayout, StatementsAreSeparatedByOneBlankLine) {
    expect_samples({
        {"select 1;select 2;", "select\n  1;\n\nselect\n  2;"},
        // Other statements keep their words on one line; a query after AS is laid out.
        {"create table t (id int primary key,  name text);\ncreate view v as select a from t;\n"
         "grant select on t to bob",
         "create table t (id int primary key, name text);\n\ncreate view v as\nselect\n  a\nfrom\n  t;\n\n"
         "grant select on t to bob"},
        // A comment on the terminator's line stays there; one on its own line opens the
        // next statement.
        {"select 1; -- one\n-- about two\nselect 2", "select\n  1; -- one\n\n-- about two\nselect\n  2"},
        // T-SQL batch separators stay alone on their lines.
        {"select 1\nGO\nselect 2\ngo 5", "select\n  1\n\nGO\n\nselect\n  2\n\ngo 5"},
        {"select 1;;", "select\n  1;\n\n;"},
        {"", ""},
        {" \n\t ", ""},
    });
}

TEST(SqlFmtLayout, CommentsKeepTheirPlaceAndNeverSwallowCode) {
    expect_samples({
        {"-- header\nselect a, -- first\n  b /* inline */ , c\nfrom t -- trailing\n;",
         "-- header\nselect\n  a, -- first\n  b /* inline */,\n  c\nfrom\n  t -- trailing\n  ;"},
        {"select a /* x */ from t", "select\n  a /* x */\nfrom\n  t"},
    });
}

// Each case: the input and its expected output; spacing is only touched where it
// cannot change what a token means.
TEST(SqlFmtSpacing, NeverJoinsOrSplitsTokens) {
    expect_samples({
        {"select a=-1, a - - b, a/ *b, 1e-5+2, x::int, t.*, a||'x', $1, @v",
         "select\n  a = -1,\n  a - - b,\n  a / *b,\n  1e-5 + 2,\n  x::int,\n  t.*,\n  a || 'x',\n  $1,\n  "
         "@v"},
        {"select t.select, from.x, t. order by a", "select\n  t.select,\n  from.x,\n  t.order by a"},
        {"select N'x', n 'y', U&'d\\0061t', _utf8'z', a . b",
         "select\n  N'x',\n  n 'y',\n  U&'d\\0061t',\n  _utf8'z',\n  a.b"},
        {"select j @> '{}', j->>'k', a<=b, a<>b", "select\n  j @> '{}',\n  j ->> 'k',\n  a <= b,\n  a <> b"},
        // Operators written against a name stay whole: @> and <@ (the @ never joins the
        // name before it), #>> and #- (the rest of the line is kept, as MySQL would read
        // a comment), and x<@y, which one server reads as <@ and another as < @y.
        {"select tags@>ARRAY['a'], x<@y, tsv@@q", "select\n  tags @> ARRAY['a'],\n  x <@y,\n  tsv@@q"},
        {"select data#>>'{a}' from t", "select\n  data #>>'{a}' from t"},
        {"select j#-'{a}', 1", "select\n  j #-'{a}', 1"},
        {"select a@b, #t, a#b from t", "select\n  a@b, #t, a#b from t"},
        {"select x from t where a=:id and b := 2", "select\n  x\nfrom\n  t\nwhere\n  a = :id\n  and b := 2"},
        // A name GO is kept off the start of a line, where it would end a batch.
        {"select * from go", "select\n  *\nfrom go"},
        {"select a -- c\ngo from t", "select\n  a -- c\n  go from\n  t"},
        {"go 3 12\nGO 3\n/* c */ x", "go 3 12\n\nGO 3\n\n/* c */ x"},
        // A hash starts a comment in MySQL: the rest of its line is left as written.
        {"select a, b from #tmp  where x = 1\nand y", "select\n  a,\n  b\nfrom #tmp  where x = 1\n  and y"},
    });
}

TEST(SqlFmtPreservation, LiteralsQuotedNamesAndCommentsAreKeptByteForByte) {
    const std::string input =
        "select 'a  b', 'it''s', \"col  \"\"x\"\"\", `b  c`, [or  der], $$ a\n  b $$, $f$ x $f$, "
        "$fonctionné$ a  ,  b $fonctionné$, /* keep\n     this */ x -- and  this\nfrom t";
    const std::string out = format(input);
    for (const char* piece : {"'a  b'", "'it''s'", "\"col  \"\"x\"\"\"", "`b  c`", "[or  der]",
                              "$$ a\n  b $$", "$f$ x $f$", "$fonctionné$ a  ,  b $fonctionné$", "/* keep\n     this */",
                              "-- and  this"}) {
        EXPECT_NE(out.find(piece), std::string::npos) << piece << " in\n" << out;
    }
}

TEST(SqlFmtPreservation, DialectDependentQuotingComesBackUnchanged) {
    // Under backslash escapes the first literal would run on; under nesting the
    // comment would too. Either way re-spacing could alter a literal.
    for (const std::string input :
         {"select 'a\\'  ,  b' from t", "select 'x\\''  ,  'y'", "select /* a /* b */   c */ 1"}) {
        EXPECT_EQ(format(input), input);
    }
}

TEST(SqlFmtRobustness, AnyTextIsAccepted) {
    expect_samples({
        {"select 'unterminated\n  text", "select\n  'unterminated\n  text"},
        {"select /* unterminated\n  comment", "select /* unterminated\n  comment"},
        {"select \"open", "select\n  \"open"},
        {"select [open", "select\n  [open"},
        {"select $$ open", "select\n  $$ open"},
        // Broken UTF-8 stays as it is, inside its word.
        {"select \xff\xfe, caf\xc3\xa9 from t", "select\n  \xff\xfe,\n  caf\xc3\xa9\nfrom\n  t"},
        // Unicode white space separates like a space.
        {"select\xc2\xa0"
         "a\xe3\x80\x80"
         "from t",
         "select\n  a\nfrom\n  t"},
        {")))", ")))"},
        {"(((", "((("},
    });
}

// Texts made of random pieces, glued with and without white space: formatting must be
// idempotent and must give back the very same tokens.
TEST(SqlFmtProperties, IdempotentAndTokenPreservingOnRandomText) {
    const std::array<std::string, 78> pieces = {
        "select",   "SELECT",  "from",       "where",  "and",      "or",    "between",     "case",
        "when",     "then",    "end",        "join",   "left",     "outer", "on",          "group",
        "order",    "by",      "union",      "all",    "with",     "as",    "insert",      "into",
        "values",   "update",  "set",        "delete", "distinct", "go",    "GO",          "exists",
        "in",       "t",       "a.b",        "x1",     "@v",       "#tmp",  ":id",         "$1",
        "12",       "1.5e-3",  ".5",         "'s  t'", "'it''s'",  "N'x'",  "U&'x'",       "$$ q  $$",
        "\"q  n\"", "[b  r]",  "`k  q`",     "=",      "-",        "+",     "*",           "/",
        "::",       "||",      "<=",         "@>",     "(",        ")",     ",",           ".",
        "<@",       "#>>",     "@",          "#-",
        ";",        "-- c  c", "/* b  c */", "'",      "\"",       "\xff",  "caf\xc3\xa9", "\xc2\xa0",
        "?",        "%",
    };
    const std::array<std::string, 6> gaps = {"", " ", "\n", "\t", "  \n  ", "\r\n"};
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        std::size_t n = 1 + rng() % 25;
        for (std::size_t k = 0; k < n; ++k) {
            text += pieces[rng() % pieces.size()];
            text += gaps[rng() % gaps.size()];
        }
        std::string once = format(text);
        ASSERT_EQ(format(once), once) << "input: " << text;
        Tokenized before = tokenize(text);
        Tokenized after = tokenize(once);
        ASSERT_EQ(before.tokens.size(), after.tokens.size()) << "input: " << text << "\noutput: " << once;
        for (std::size_t i = 0; i < before.tokens.size(); ++i) {
            ASSERT_EQ(before.tokens[i].text, after.tokens[i].text)
                << "input: " << text << "\noutput: " << once;
            ASSERT_EQ(before.tokens[i].kind, after.tokens[i].kind)
                << "input: " << text << "\noutput: " << once;
        }
    }
}

TEST(SqlFmtOptions, IndentWidthAndStatementGapFollowTheOptions) {
    FormatOptions options;
    options.indent_width = 4;
    options.lines_between_queries = 3;
    EXPECT_EQ(format("select a from t; select 1", options), "select\n    a\nfrom\n    t;\n\n\nselect\n    1");
}

}  // namespace
}  // namespace ql::sqlfmt
