/*
 * Table-driven tests that pin what the statement recognisers accept and refuse, mostly at the
 * edges: unclosed comments and quotes, non-ASCII text, and keywords inside strings or names. Most
 * tests loop over pairs of input and expected answer and print the input on failure, so a broken
 * row can be found without a debugger. The tests of the dotted name feed it the output of the
 * tokenizer, so a change in tokens can break them too. Cases hold no shared state, and their order
 * does not matter.
 */
#include "engine/sql/classify.hpp"

#include <gtest/gtest.h>

namespace ql::engine::sql {
namespace {

using Statements = std::vector<std::string>;

TEST(LeadingKeyword, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/* a */ -- b\n   select * from t", "SELECT"},
        {"(SELECT 1)", ""},
        {"/* never closed", ""},
        {"-- only a comment", ""},
        {"", ""},
        {"1", ""},
        {"insert_x", "INSERT"},
        {"with1 AS (SELECT 1)", "WITH"},
        {"\xC2\xA0\xE2\x80\x83update t", "UPDATE"},  // non-ASCII White_Space
        {"/*/ */Delete", "DELETE"},
    };
    for (const auto& [text, keyword] : cases) {
        EXPECT_EQ(leading_keyword(text), keyword) << text;
    }
    // Only the front is cut; a comment after the statement stays in the result.
    EXPECT_EQ(skip_leading_comments("  -- a\n/* b */\tSELECT 1 -- c"), "SELECT 1 -- c");
    EXPECT_EQ(skip_leading_comments("-- a"), "");
}

// The first word alone decides, so a DELETE behind WITH is not recognised, while MERGE counts
// whatever follows it. INSERTED fails because its letter run is longer than INSERT.
TEST(IsDmlStatement, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"merge into t using s on 1=1 when matched then delete", true},
        {"WITH x AS (SELECT 1) DELETE FROM t", false},
        {"INSERT INTO t VALUES (1)", true},
        {"update t set a = 1", true},
        {"-- c\nDELETE FROM t", true},
        {"replace into t values (1)", true},
        {"INSERTED", false},
        {"SELECT 1", false},
    };
    for (const auto& [text, dml] : cases) {
        EXPECT_EQ(is_dml_statement(text), dml) << text;
    }
}

// Control statements may surround the changes but are not enough alone: BEGIN TRAN with COMMIT is
// false, and so is an empty batch. An OUTPUT clause returns rows and makes the answer false,
// unless the word stands in a string or comment. SET NOCOUNT ON sets no variable, so it is not
// accepted as a control statement.
TEST(BatchIsPureDml, Table) {
    const std::vector<std::pair<Statements, bool>> cases = {
        {{"SET @x = 1", "UPDATE t SET a = @x"}, true},
        {{"UPDATE t SET a = 1 OUTPUT inserted.a"}, false},
        {{"delete from t output deleted.*"}, false},
        {{"SELECT 1"}, false},
        {{"BEGIN TRAN", "COMMIT"}, false},
        {{}, false},
        {{"UPDATE t SET note = 'OUTPUT'"}, true},
        {{"DELETE FROM t -- OUTPUT\n"}, true},
        {{"DECLARE @n int", "SET @n = 1", "BEGIN TRANSACTION", "INSERT INTO t VALUES (@n)",
          "SAVE TRANSACTION s", "COMMIT"},
         true},
        {{"SET NOCOUNT ON", "UPDATE t SET a = 1"}, false},
        {{"BEGIN TRY", "UPDATE t SET a = 1"}, false},
        {{"UPDATE t SET a = 1", "SELECT @@ROWCOUNT"}, false},
    };
    for (const auto& [batch, pure] : cases) {
        EXPECT_EQ(batch_is_pure_dml(batch), pure) << testing::PrintToString(batch);
    }
}

// A doubled quote splits the literal: 'x''y' comes out as 'x' and 'y', two adjoining slices of the
// text. An unclosed bracket runs to the end, an unclosed comment yields no word, and an invalid
// byte becomes a word of its own.
TEST(TsqlWords, Table) {
    using Words = std::vector<std::string_view>;
    const std::vector<std::pair<std::string, Words>> cases = {
        {"SELECT [a b],'x''y'", {"SELECT", "[a b]", ",", "'x'", "'y'"}},
        {"SET @x = N'a--b' -- note", {"SET", "@x", "=", "N", "'a--b'"}},
        {"SELECT 1 /* never closed", {"SELECT", "1"}},
        {"SELECT /* a */ 1 -- b\n+2", {"SELECT", "1", "+", "2"}},
        {"a -- no line feed", {"a"}},
        {"#tmp.$c_1 @@ROWCOUNT;", {"#tmp", ".", "$c_1", "@@ROWCOUNT", ";"}},
        {"\"q\"\"x\" [open", {"\"q\"", "\"x\"", "[open"}},
        {"é1\xE3\x80\x80\xE2\x88\x91", {"é1", "\xE2\x88\x91"}},  // U+3000 splits, ∑ is no letter
        {"a\xFF"
         "b",
         {"a", "\xFF", "b"}},
        {"", {}},
    };
    for (const auto& [text, words] : cases) {
        EXPECT_EQ(tsql_words(text), words) << text;
    }
    // The text is a named string because the words point into it and would dangle after a
    // temporary is gone. The word x starts at byte 7, after six letters and a space.
    const std::string text = "SELECT x";
    const auto words = tsql_words(text);
    ASSERT_EQ(words.size(), 2U);
    EXPECT_EQ(words[1].data(), text.data() + 7);  // slices, not copies
}

// Begins and commits must match in number: the last row has two of each, while a lone COMMIT is
// one too many. BEGIN TRY opens no transaction, so the COMMIT after it is surplus. A ROLLBACK in
// code gives false even when the counts match, as in the IF @@ERROR row; in a string or comment it
// is ignored.
TEST(TsqlTransactions, Balanced) {
    const std::vector<std::pair<Statements, bool>> cases = {
        {{"BEGIN TRAN", "UPDATE t SET a = 1", "COMMIT"}, true},
        {{"BEGIN TRAN", "UPDATE t SET a = 1"}, false},
        {{"BEGIN TRAN", "UPDATE t SET a = 1", "rollback"}, false},
        {{"BEGIN TRAN", "IF @@ERROR <> 0 RoLlBaCk TRAN", "COMMIT"}, false},
        {{"UPDATE t SET note = 'rollback' -- rollback"}, true},
        {{}, true},
        {{"COMMIT"}, false},
        {{"BEGIN TRY", "COMMIT"}, false},
        {{"BEGIN DISTRIBUTED TRANSACTION", "BEGIN TRAN", "COMMIT", "COMMIT TRANSACTION"}, true},
    };
    for (const auto& [batch, balanced] : cases) {
        EXPECT_EQ(tsql_transactions_balanced(batch), balanced) << testing::PrintToString(batch);
    }
}

// SET must be directly followed by the word XACT_ABORT once comments are dropped. ON and OFF both
// count, since the setting is only mentioned, but a bracketed name or a variable with that
// spelling does not.
TEST(TsqlTransactions, SetXactAbort) {
    const std::vector<std::pair<Statements, bool>> cases = {
        {{"SET XACT_ABORT ON"}, true},
        {{"UPDATE t SET a = 1", "set  xact_abort off"}, true},
        {{"SET NOCOUNT ON; SET /* c */ XACT_ABORT ON"}, true},
        {{"SELECT 'SET XACT_ABORT'"}, false},
        {{"SET [XACT_ABORT] ON"}, false},
        {{"UPDATE t SET", "XACT_ABORT"}, false},  // the pair must sit in one statement
        {{"SET @XACT_ABORT = 1"}, false},
        {{}, false},
    };
    for (const auto& [batch, mentions] : cases) {
        EXPECT_EQ(mentions_set_xact_abort(batch), mentions) << testing::PrintToString(batch);
    }
}

TEST(TsqlControlStatements, Table) {
    // One text with the answers of two recognisers. In the rows below, a text that begins a
    // transaction is also a control statement, but not the other way round.
    struct Case {
        std::string text;
        bool control;
        bool begin_transaction;
    };
    // SET counts only with a variable after it, and needs no space: "SET@n=1" is control, "SET
    // NOCOUNT ON" is not. BEGIN needs a whole following word, so TRANSACTIONS is refused.
    const std::vector<Case> cases = {
        {"SET @n = 1", true, false},
        {"SET@n=1", true, false},
        {"-- c\nSET\t@x = 2", true, false},
        {"SET NOCOUNT ON", false, false},
        {"SET", false, false},
        {"BEGIN TRY", false, false},
        {"BEGIN", false, false},
        {"begin tran", true, true},
        {"BEGIN /* c */ TRANSACTION", true, true},
        {"BEGIN DISTRIBUTED TRANSACTION", true, true},
        {"BEGIN TRANSACTIONS", false, false},
        {"SAVE TRAN s", true, false},
        {"DECLARE @a int", true, false},
        {"COMMIT", true, false},
        {"ROLLBACK TRAN", true, false},
        {"SELECT 1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_tsql_control_statement(c.text), c.control) << c.text;
        EXPECT_EQ(is_begin_transaction(c.text), c.begin_transaction) << c.text;
    }
}

// Unlike tsql_words, a doubled quote or bracket stays inside one QuotedName. A number takes in the
// letters and dots that follow, so "1a.b" is a single NumberLiteral, while the minus before it is
// a separate Symbol. The invalid last byte is reported as U+FFFD.
TEST(AnalysisTokens, Kinds) {
    using namespace analysis;
    const std::string text =
        "SELECT \"a\"\"b\", [x]]y], `q`, 'it''s', 12.5e3, @@ROWCOUNT, #t -- c\n /* d */ é1 ; - 1a.b\xFF";
    const std::vector<AnalysisToken> expected = {
        Word{"SELECT"},    QuotedName{"\"a\"\"b\""},
        Symbol{U','},      QuotedName{"[x]]y]"},
        Symbol{U','},      QuotedName{"`q`"},
        Symbol{U','},      StringLiteral{},
        Symbol{U','},      NumberLiteral{},
        Symbol{U','},      Word{"@@ROWCOUNT"},
        Symbol{U','},      Word{"#t"},
        Word{"é1"},        Symbol{U';'},
        Symbol{U'-'},      NumberLiteral{},
        Symbol{U'\uFFFD'},
    };
    EXPECT_EQ(analysis_tokens(text), expected);

    // An unclosed string or quoted name still gives a token that runs to the end of the text; an
    // unclosed comment gives none.
    EXPECT_EQ(analysis_tokens("SELECT 'abc"), (std::vector<AnalysisToken>{Word{"SELECT"}, StringLiteral{}}));
    EXPECT_EQ(analysis_tokens("a [b"), (std::vector<AnalysisToken>{Word{"a"}, QuotedName{"[b"}}));
    EXPECT_EQ(analysis_tokens("a /* b"), (std::vector<AnalysisToken>{Word{"a"}}));
    EXPECT_EQ(analysis_tokens("a -- b"), (std::vector<AnalysisToken>{Word{"a"}}));
    EXPECT_EQ(analysis_tokens("/*/ b */ c"), (std::vector<AnalysisToken>{Word{"c"}}));
}

TEST(QualifiedNameAt, Table) {
    // The token vector is a temporary that lives until the call has returned, which is enough
    // because the result owns its string.
    const auto name_at = [](std::string_view text, std::size_t index) {
        return qualified_name_at(analysis_tokens(text), index);
    };
    // The second value counts tokens, not parts: a, dot, b, dot, c make five, so the next index is
    // 5.
    EXPECT_EQ(name_at("a.b.c", 0), (DottedNameAt{"a.b.c", 5}));
    EXPECT_EQ(name_at("[dbo].\"T\" x", 0), (DottedNameAt{"[dbo].\"T\"", 3}));
    EXPECT_EQ(name_at("x y", 1), (DottedNameAt{"y", 2}));
    // A dot with no name after it voids the whole name instead of returning the part before it. An
    // index past the last token gives nothing as well.
    EXPECT_EQ(name_at("a.", 0), std::nullopt);
    EXPECT_EQ(name_at("a.(b)", 0), std::nullopt);
    EXPECT_EQ(name_at("'s'.x", 0), std::nullopt);
    EXPECT_EQ(name_at("a", 1), std::nullopt);

    EXPECT_TRUE(token_is_keyword(analysis::Word{"select"}, "SELECT"));
    EXPECT_FALSE(token_is_keyword(analysis::QuotedName{"\"SELECT\""}, "SELECT"));
    EXPECT_FALSE(token_is_keyword(analysis::Word{"SELECTS"}, "SELECT"));
}

// The table comes back exactly as written, quotes included, without its alias. Clauses after it
// are allowed, and a FROM inside a subquery or a string does not count as a second table.
TEST(SingleTableSelect, EditableSelects) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT * FROM t", "t"},
        {"select a, b from dbo.t x where a > 1 order by b", "dbo.t"},
        {"SELECT t.* FROM t AS t", "t"},
        {"SELECT TOP (5) * FROM [dbo].[T]", "[dbo].[T]"},
        {"SELECT TOP 10 a FROM \"s\".\"T\"", "\"s\".\"T\""},
        {"SELECT * FROM t WHERE a IN (SELECT b FROM u)", "t"},
        {"SELECT * FROM t LIMIT 10 OFFSET 20", "t"},
        {"SELECT * FROM t;", "t"},
        {"SELECT a.b.c, *, s.t.* FROM t", "t"},
        {"/* c */ SELECT * FROM `db`.`t` WHERE x = 'FROM'", "`db`.`t`"},
        {"SELECT * FROM t FETCH FIRST 5 ROWS ONLY", "t"},
    };
    for (const auto& [text, table] : cases) {
        EXPECT_EQ(single_table_select(text), std::optional<std::string>(table)) << text;
    }
}

// Expressions or aliases in the select list, joins, grouping and set operations are refused, as
// are unbalanced parentheses. Neighbouring rows mark the limits: one closing semicolon passes in
// the table above but two fail here, and TOP takes (5) but not (a).
TEST(SingleTableSelect, OtherStatements) {
    const std::vector<std::string> cases = {
        "SELECT DISTINCT a FROM t",
        "SELECT ALL a FROM t",
        "SELECT count(*) FROM t",
        "SELECT a AS x FROM t",
        "SELECT a x FROM t",
        "SELECT a.* b FROM t",
        "SELECT 'a' FROM t",
        "SELECT * FROM t JOIN u ON t.id = u.id",
        "SELECT * FROM t, u",
        "SELECT * FROM t GROUP BY a",
        "SELECT * FROM t WHERE a = 1 UNION SELECT * FROM u",
        "SELECT * FROM t WHERE a = 1 FOR UPDATE",
        "SELECT * FROM t AS",
        "SELECT * FROM t AS where",
        "SELECT * FROM t x y",
        "SELECT * FROM t.",
        "SELECT * FROM",
        "SELECT *",
        "SELECT 1",
        "SELECT",
        "",
        "SELECT * FROM t; SELECT 2",
        "SELECT * FROM t WHERE a = 1;;",
        "SELECT TOP 10 PERCENT * FROM t",
        "SELECT TOP (a) * FROM t",
        "SELECT * FROM t WHERE (a = 1",
        "SELECT * FROM t WHERE a = 1)",
        "UPDATE t SET a = 1",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(single_table_select(text), std::nullopt) << text;
    }
}

// Looser than single_table_select: a DELETE or a join is fine, and only the first table is given.
// Parentheses hide the inner FROM in the first row. The first top-level FROM is final: when
// "a.(1)" fails as a name, the later FROM b is not tried.
TEST(TableAfterFrom, Table) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"SELECT (SELECT 1 FROM u) FROM s.t", "s.t"},
        {"SELECT * FROM (SELECT 1) x", std::nullopt},
        {"UPDATE t SET a = 1", std::nullopt},
        {"DELETE FROM [dbo].[T] WHERE x = 1", "[dbo].[T]"},
        {"select * from public.users u join x on true", "public.users"},
        {"SELECT 'FROM x', \"FROM\" FROM y", "y"},
        {"SELECT * FROM", std::nullopt},
        {"SELECT * FROM a.(1) FROM b", std::nullopt},
    };
    for (const auto& [text, table] : cases) {
        EXPECT_EQ(table_after_from(text), table) << text;
    }
}

}  // namespace
}  // namespace ql::engine::sql
