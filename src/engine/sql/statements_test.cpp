/*
 * Exercises statement splitting, GO batching, cursor lookup and transaction-word checks with
 * tables of small scripts, three dump or script fixtures and seeded random bytes. Splitter results
 * usually take two routes: their texts are compared with an expected list, and their offsets go
 * through a structural check that needs no expected values. Long fixture statements are reduced to
 * their first and last significant lines before comparing. Tables use non-fatal expectations so
 * that one bad row does not hide the next, while fatal assertions guard later indexing. The tests
 * share no mutable state and can run in any order.
 */
#include "engine/sql/statements.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <utility>

namespace ql::engine::sql {
namespace {

using config::DbType;

// Drops the offsets so that tables can list plain strings; the offsets of the same result are
// checked separately by expect_well_formed.
std::vector<std::string> texts_of(const std::vector<SqlStatement>& statements) {
    std::vector<std::string> out;
    for (const auto& s : statements) {
        out.push_back(s.text);
    }
    return out;
}

// Binary mode keeps carriage returns and byte offsets as they are on disk. A file that cannot be
// opened yields an empty string rather than an error, which is why the dump tests assert that the
// script is not empty before they use it.
std::string read_fixture(std::string_view name) {
    std::ifstream in(std::string(QL_SOURCE_DIR) + "/tests/data/sql/" + std::string(name), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The first line that is neither blank nor a line comment, and the last line: enough
// to pin where a statement of a fixture starts and ends.
std::pair<std::string, std::string> outline(std::string_view text) {
    std::string first;
    std::size_t pos = 0;
    // The bound is inclusive so that an empty last line is still visited. When no line feed is
    // left, lf becomes text.size() and pos then becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        const std::size_t lf = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, lf - pos);
        const std::size_t lead = line.find_first_not_of(" \t\r");
        if (lead != std::string_view::npos && !line.substr(lead).starts_with("--") &&
            !line.substr(lead).starts_with("#")) {
            first = std::string(line);
            break;
        }
        pos = lf + 1;
    }
    // For a one-line text both halves of the pair are that same line, which is why many expected
    // outlines repeat one string. The first half keeps its indentation, since lead is used just
    // for the test above.
    const std::size_t last_lf = text.rfind('\n');
    return {first, std::string(last_lf == std::string_view::npos ? text : text.substr(last_lf + 1))};
}

// Whatever the input, the pieces must be ordered, inside the text, end at a separating
// semicolon (or the end), and carry their trimmed text.
void expect_well_formed(std::string_view script, const std::vector<SqlStatement>& statements) {
    // The assertions here are fatal, but in a helper they leave just the helper. A caller that
    // must stop has to ask HasFatalFailure itself.
    std::size_t previous_end = 0;
    bool first = true;
    for (const auto& s : statements) {
        // These two bounds come first because the indexing and substr calls below rely on them:
        // substr throws when its start lies past the end, and reading a string_view at its size is
        // undefined.
        ASSERT_LE(s.start, s.end);
        ASSERT_LE(s.end, script.size());
        if (!first) {
            // Strictly greater, because the separating semicolon lies between two pieces. The gap
            // may be wider when blank pieces were dropped: "a;;b" gives 0..1 and then 3..4. The
            // first piece is exempt, since it may start at 0.
            ASSERT_GT(s.start, previous_end);
        }
        // The comparison with the size must stay on the left: it short-circuits the read of
        // script[s.end] for a last piece that no semicolon ends.
        ASSERT_TRUE(s.end == script.size() || script[s.end] == ';');
        ASSERT_TRUE(s.start == 0 || script[s.start - 1] == ';');
        ASSERT_FALSE(s.text.empty());
        // Proves that the text is one unbroken run of bytes from its own range, not that it was
        // trimmed; trimming is covered by the tables.
        ASSERT_NE(script.substr(s.start, s.end - s.start).find(s.text), std::string_view::npos);
        previous_end = s.end;
        first = false;
    }
}

// One row for the splitter without a dialect; name appears in the failure message, and expected
// holds trimmed texts without their semicolons.
struct SplitCase {
    std::string name;
    std::string script;
    std::vector<std::string> expected;
};

TEST(SplitStatements, SharedRules) {
    const std::vector<SplitCase> cases = {
        {"empty", "", {}},
        {"only separators and blanks", " ;; ;\n\t; ", {}},
        {"trailing blank piece dropped", "SELECT 1;  ", {"SELECT 1"}},
        {"semicolon in single quotes", "SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
        {"doubled quote stays inside", "SELECT 'it''s;'; SELECT 2", {"SELECT 'it''s;'", "SELECT 2"}},
        {"double-quoted name",
         "SELECT \"a;\"\"b\" FROM t; SELECT 2",
         {"SELECT \"a;\"\"b\" FROM t", "SELECT 2"}},
        {"unterminated quote runs to the end", "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
        {"empty dollar tag body", "SELECT $$a;b$$; SELECT 2", {"SELECT $$a;b$$", "SELECT 2"}},
        {"named dollar tag ignores other tags",
         "CREATE FUNCTION f() AS $fn$ BEGIN; $$; END $fn$; SELECT 1",
         {"CREATE FUNCTION f() AS $fn$ BEGIN; $$; END $fn$", "SELECT 1"}},
        {"dollar after a letter opens nothing", "SELECT x$y; SELECT $$;$$", {"SELECT x$y", "SELECT $$;$$"}},
        {"dollar after a non-ASCII letter opens nothing", "SELECT é$$;$$", {"SELECT é$$", "$$"}},
        {"positional parameter opens nothing", "SELECT $1; SELECT $2", {"SELECT $1", "SELECT $2"}},
        {"tag with a space is no tag", "SELECT $a b$; x $a b$", {"SELECT $a b$", "x $a b$"}},
        {"unterminated dollar body", "SELECT $t$ a; b", {"SELECT $t$ a; b"}},
        {"line comment keeps its line feed", "SELECT 1; -- a;b\nSELECT 2", {"SELECT 1", "-- a;b\nSELECT 2"}},
        {"line comment at the end", "SELECT 1 -- a;b", {"SELECT 1 -- a;b"}},
        {"unterminated block comment", "SELECT 1; /* note;", {"SELECT 1", "/* note;"}},
        {"slash-star-slash does not close itself", "/*/ ; */ SELECT 1", {"/*/ ; */ SELECT 1"}},
        {"block comments do not nest", "/* a /* b */ ; c */", {"/* a /* b */", "c */"}},
        {"backslash escapes nothing", "SELECT E'a\\'; SELECT 2", {"SELECT E'a\\'", "SELECT 2"}},
        {"backquotes and brackets are ordinary",
         "SELECT `a;b` FROM [c;d]",
         {"SELECT `a", "b` FROM [c", "d]"}},
        {"hash is ordinary", "SELECT 1 # x; SELECT 2", {"SELECT 1 # x", "SELECT 2"}},
        {"Unicode white space trimmed", "\xC2\xA0SELECT 1\xE3\x80\x80;\xE2\x80\xA8", {"SELECT 1"}},
    };
    for (const auto& c : cases) {
        const auto statements = split_statements(c.script);
        EXPECT_EQ(texts_of(statements), c.expected) << c.name;
        // Runs even when the texts differ, so a failure shows whether the offsets are broken too.
        expect_well_formed(c.script, statements);
    }
}

TEST(SplitStatements, OffsetsCoverTheUntrimmedPieces) {
    const auto statements = split_statements("SELECT 'a;b'; SELECT 2");
    ASSERT_EQ(statements.size(), 2U);
    // The semicolon after the literal is byte 12, so the first piece is 0..12 with the end
    // exclusive; the one at byte 9 is inside the quotes. The second piece starts at 13, on the
    // blank, although its text starts at 14.
    EXPECT_EQ(statements[0], (SqlStatement{0, 12, "SELECT 'a;b'"}));
    EXPECT_EQ(statements[1], (SqlStatement{13, 22, "SELECT 2"}));

    // Here the ranges keep the padding that the texts lose: 0..4 covers two blanks, the letter and
    // a blank, and 5..9 runs from the line feed after the semicolon to the script length.
    const auto padded = split_statements("  a ;\n b\n");
    ASSERT_EQ(padded.size(), 2U);
    EXPECT_EQ(padded[0], (SqlStatement{0, 4, "a"}));
    EXPECT_EQ(padded[1], (SqlStatement{5, 9, "b"}));
}

TEST(SplitStatements, InvalidUtf8NeverBreaksTheScan) {
    // A broken byte before a dollar sign is no letter, so the tag opens.
    EXPECT_EQ(texts_of(split_statements("SELECT \xC3$$;$$; SELECT 2")),
              (std::vector<std::string>{"SELECT \xC3$$;$$", "SELECT 2"}));
    // Neither half is valid UTF-8: the second is a three-byte sequence cut short. The bytes must
    // come back unchanged, not replaced or trimmed away.
    EXPECT_EQ(texts_of(split_statements("\xFF\xFE;\xE2\x82")),
              (std::vector<std::string>{"\xFF\xFE", "\xE2\x82"}));
    // The same rule from the other side: a byte that is no letter cannot be part of a tag name, so
    // the closing dollar is never reached as one.
    EXPECT_FALSE(dollar_quote_tag("$a\xFF$").has_value());
}

TEST(SplitStatements, RandomInputKeepsInvariants) {
    // Scripts made of the bytes the scanners react to, broken UTF-8 included.
    const std::string alphabet = "ab$_;'\"`[]-/*#\\\n E\xC3\xA9\xFF";
    // The nullopt entry stands for the overload without a dialect, so the shared rules get the
    // same random scripts as the four servers.
    const std::array<std::optional<DbType>, 5> dialects = {std::nullopt, DbType::Postgres, DbType::MySQL,
                                                           DbType::SQLite, DbType::SQLServer};
    // A fixed seed makes a failing round repeatable. The engine's sequence is standardised but the
    // distributions are not, so another standard library may build other scripts from it.
    std::mt19937 rng(20240501);
    // Both bounds of the distribution are inclusive, hence the minus one. The two bytes of é are
    // drawn separately, so whole and broken sequences both turn up.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 60);
    for (int round = 0; round < 3000; ++round) {
        std::string script;
        const std::size_t n = length(rng);
        for (std::size_t k = 0; k < n; ++k) {
            script.push_back(alphabet[pick(rng)]);
        }
        for (const auto& dialect : dialects) {
            const auto statements = dialect ? split_statements(script, *dialect) : split_statements(script);
            expect_well_formed(script, statements);
            // The helper's fatal failure does not stop this loop. Asking for it here ends the test
            // at the first bad script and prints it with unprintable bytes escaped.
            if (testing::Test::HasFatalFailure()) {
                FAIL() << "script: " << testing::PrintToString(script);
            }
        }
        // Checks just that the lookup copes with any script; its result is dropped, and the cast
        // to void quiets [[nodiscard]]. The bound reaches one past the length, so with 6 bytes the
        // cursors are 0 and 7, the latter beyond the end.
        for (std::size_t cursor = 0; cursor <= script.size() + 1; cursor += 7) {
            (void)statements_at_cursor(script, cursor);
        }
        for (const auto& batch : split_go_batches(script)) {
            ASSERT_GE(batch.line, 1U);
            ASSERT_FALSE(batch.text.empty());
        }
    }
}

TEST(DollarQuoteTag, Table) {
    // The tag must open at the first byte, must not begin with a digit and needs its closing
    // dollar: "$1$", "x$$" and "$abc" give nothing, while "$_a1$" is fine because the digit comes
    // later.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"$$ body", "$$"},     {"$body$ x", "$body$"},  {"$_a1$", "$_a1$"},      {"$été$", "$été$"},
        {"$1$", std::nullopt}, {"$a b$", std::nullopt}, {"$a-b$", std::nullopt}, {"$abc", std::nullopt},
        {"$", std::nullopt},   {"x$$", std::nullopt},   {"", std::nullopt},
    };
    // The returned tag is a view into text, which stays valid because the loop binds references to
    // strings owned by cases.
    for (const auto& [text, expected] : cases) {
        const auto tag = dollar_quote_tag(text);
        EXPECT_EQ(tag.has_value(), expected.has_value()) << text;
        // Contents are compared when both sides have a value; a mismatch in presence was already
        // reported above, and this guard avoids dereferencing an empty optional.
        if (tag && expected) {
            EXPECT_EQ(*tag, *expected) << text;
        }
    }
}

// Carries no name, so failures are identified by the dialect and the printed script instead.
struct DialectCase {
    DbType dialect;
    std::string script;
    std::vector<std::string> expected;
};

// Each case holds a form that the server reads differently from the shared rules; the
// split must follow the server so that no statement is cut inside a literal or comment.
TEST(SplitStatements, DialectForms) {
    // C++ escaping doubles the backslashes, so 'a\\\\' is a script with two: the first escapes the
    // second and the quote closes. In E'\\x'';y' the escape takes the x, the doubled quote stays
    // inside, and so does the semicolon. For [a]];b] SQLite closes the name at the first bracket
    // and cuts, whereas SQLServer reads ]] as a bracket within the name and does not.
    const std::vector<DialectCase> cases = {
        {DbType::MySQL,
         "INSERT INTO t VALUES ('It\\'s; ok'); SELECT 2",
         {"INSERT INTO t VALUES ('It\\'s; ok')", "SELECT 2"}},
        {DbType::MySQL, "SELECT \"a\\\";b\"; SELECT 2", {"SELECT \"a\\\";b\"", "SELECT 2"}},
        {DbType::MySQL, "SELECT 'a\\\\'; SELECT 'b'", {"SELECT 'a\\\\'", "SELECT 'b'"}},
        {DbType::MySQL, "SELECT 'x''y;z'; SELECT 2", {"SELECT 'x''y;z'", "SELECT 2"}},
        {DbType::MySQL, "SELECT `a;b``c` FROM t; SELECT 2", {"SELECT `a;b``c` FROM t", "SELECT 2"}},
        {DbType::MySQL, "SELECT 1 # x; y\n; SELECT 2", {"SELECT 1 # x; y", "SELECT 2"}},
        {DbType::MySQL, "SELECT 5--3; SELECT 2", {"SELECT 5--3", "SELECT 2"}},
        {DbType::MySQL, "SELECT 5 -- 3; x\n; SELECT 2", {"SELECT 5 -- 3; x", "SELECT 2"}},
        {DbType::MySQL, "SELECT 5 --\t3; x\n; SELECT 2", {"SELECT 5 --\t3; x", "SELECT 2"}},
        {DbType::MySQL, "SELECT $$;$$", {"SELECT $$", "$$"}},
        {DbType::MySQL, "SELECT 'a\\", {"SELECT 'a\\"}},
        {DbType::Postgres, "SELECT E'a\\'b;'; SELECT 2", {"SELECT E'a\\'b;'", "SELECT 2"}},
        {DbType::Postgres, "SELECT (e'\\\\'); SELECT 2", {"SELECT (e'\\\\')", "SELECT 2"}},
        {DbType::Postgres, "SELECT E'\\x'';y'; SELECT 2", {"SELECT E'\\x'';y'", "SELECT 2"}},
        // xe'…' is a name and a plain string: the backslash stays literal.
        {DbType::Postgres, "SELECT xe'a\\'; SELECT 2", {"SELECT xe'a\\'", "SELECT 2"}},
        {DbType::Postgres, "SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
        {DbType::Postgres,
         "/* a /* b; */ c; */ SELECT 1; SELECT 2",
         {"/* a /* b; */ c; */ SELECT 1", "SELECT 2"}},
        {DbType::Postgres, "SELECT $f$;$f$; SELECT 2", {"SELECT $f$;$f$", "SELECT 2"}},
        {DbType::Postgres, "SELECT `a;b`", {"SELECT `a", "b`"}},
        {DbType::SQLite, "SELECT [a;b], `c;d` FROM t; SELECT 2", {"SELECT [a;b], `c;d` FROM t", "SELECT 2"}},
        {DbType::SQLite, "SELECT [a]];b]", {"SELECT [a]]", "b]"}},
        {DbType::SQLite, "SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
        {DbType::SQLServer, "SELECT [a]];b] FROM t; SELECT 2", {"SELECT [a]];b] FROM t", "SELECT 2"}},
        {DbType::Azure, "/* x /* y */ ; */ SELECT 1; SELECT 2", {"/* x /* y */ ; */ SELECT 1", "SELECT 2"}},
        {DbType::SQLServer, "SELECT N'a\\'; SELECT 2", {"SELECT N'a\\'", "SELECT 2"}},
        {DbType::Redis, "SELECT 'a\\'; SELECT $$;$$", {"SELECT 'a\\'", "SELECT $$;$$"}},
    };
    for (const auto& c : cases) {
        const auto statements = split_statements(c.script, c.dialect);
        EXPECT_EQ(texts_of(statements), c.expected)
            << config::variant_name(c.dialect) << ": " << testing::PrintToString(c.script);
        expect_well_formed(c.script, statements);
    }
}

TEST(SplitStatements, ScriptsWithoutDialectFormsSplitTheSameEverywhere) {
    // The second script stays neutral on purpose: its -- is followed by a blank, which MySQL also
    // needs, its block comment is not nested, and neither $1 nor a$b opens a dollar quote.
    const std::vector<std::string> scripts = {
        read_fixture("tsql_script.sql"),
        "BEGIN;\nUPDATE t SET a = 'x;y' WHERE b = \"c;d\"; -- note; here\n/* block; */ COMMIT;\nSELECT $1, "
        "a$b",
    };
    for (const auto& script : scripts) {
        // The result without a dialect is the reference, and whole statements are compared, so a
        // shifted offset fails even where the texts agree.
        const auto shared = split_statements(script);
        for (const DbType dialect : {DbType::Postgres, DbType::MySQL, DbType::SQLite, DbType::SQLServer,
                                     DbType::Azure, DbType::MongoDB, DbType::Redis}) {
            EXPECT_EQ(split_statements(script, dialect), shared) << config::variant_name(dialect);
        }
    }
}

using Outlines = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and number of the statements, so comparing outlines also detects a missing,
// extra or merged piece.
Outlines outlines_of(const std::vector<SqlStatement>& statements) {
    Outlines out;
    for (const auto& s : statements) {
        out.push_back(outline(s.text));
    }
    return out;
}

TEST(SplitStatements, PostgresDump) {
    const std::string script = read_fixture("pg_dump.sql");
    ASSERT_FALSE(script.empty());
    const auto statements = split_statements(script, DbType::Postgres);
    expect_well_formed(script, statements);
    // The function bodies end in their closing tag, which shows that the semicolons inside did not
    // cut. The nested comment is outlined together with the setval call that follows it, as one
    // piece. The last entry has an empty first half because the comments after the final semicolon
    // form a piece without code.
    const Outlines expected = {
        {"SET statement_timeout = 0", "SET statement_timeout = 0"},
        {"SET client_encoding = 'UTF8'", "SET client_encoding = 'UTF8'"},
        {"SET standard_conforming_strings = on", "SET standard_conforming_strings = on"},
        {"SELECT pg_catalog.set_config('search_path', '', false)",
         "SELECT pg_catalog.set_config('search_path', '', false)"},
        {"CREATE SCHEMA app", "CREATE SCHEMA app"},
        {"CREATE FUNCTION app.touch_updated_at() RETURNS trigger", "$$"},
        {"CREATE FUNCTION app.slugify(txt text) RETURNS text", "$body$"},
        {"CREATE TABLE app.articles (", ")"},
        {"COMMENT ON TABLE app.articles IS 'Articles; one per row'",
         "COMMENT ON TABLE app.articles IS 'Articles; one per row'"},
        {"INSERT INTO app.articles (id, title, body) VALUES (1, 'It''s here; really', E'line one\\nline two; "
         "\\'quoted\\'; end')",
         "INSERT INTO app.articles (id, title, body) VALUES (1, 'It''s here; really', E'line one\\nline two; "
         "\\'quoted\\'; end')"},
        {"INSERT INTO app.articles (id, title, body) VALUES (2, 'Plain', 'C:\\temp\\')",
         "INSERT INTO app.articles (id, title, body) VALUES (2, 'Plain', 'C:\\temp\\')"},
        {"ALTER TABLE ONLY app.articles", "    ADD CONSTRAINT articles_pkey PRIMARY KEY (id)"},
        {"CREATE TRIGGER articles_touch BEFORE UPDATE ON app.articles FOR EACH ROW EXECUTE FUNCTION "
         "app.touch_updated_at()",
         "CREATE TRIGGER articles_touch BEFORE UPDATE ON app.articles FOR EACH ROW EXECUTE FUNCTION "
         "app.touch_updated_at()"},
        {"/* restored by hand; /* nested; */ still inside the comment; */",
         "SELECT pg_catalog.setval('app.articles_id_seq', 2, true)"},
        {"", "--"},
    };
    EXPECT_EQ(outlines_of(statements), expected);
    // Fatal, unlike the comparison before it, because the lines below index into the vector.
    ASSERT_EQ(statements.size(), expected.size());
    // Comments in front of a statement belong to its text; the splitter trims white space but not
    // comments.
    EXPECT_TRUE(statements[0].text.starts_with("--\n-- PostgreSQL database dump\n--\n\nSET"));
    // Compared in full because an outline would not notice damage in the middle. The body holds
    // three semicolons, all between the two $$ tags.
    EXPECT_EQ(
        statements[5].text,
        "CREATE FUNCTION app.touch_updated_at() RETURNS trigger\n    LANGUAGE plpgsql\n    AS $$\nBEGIN\n"
        "    NEW.updated_at := now();\n    RETURN NEW;\nEND;\n$$");
}

TEST(SplitStatements, MySqlDump) {
    const std::string script = read_fixture("mysql_dump.sql");
    ASSERT_FALSE(script.empty());
    const auto statements = split_statements(script, DbType::MySQL);
    expect_well_formed(script, statements);
    // The statement fills one line, so this string serves as both halves of its outline. It mixes
    // escaped quotes, escaped backslashes before a closing quote, and semicolons inside literals
    // and the table name.
    const std::string insert =
        "INSERT INTO `order;items` VALUES (1,'It\\'s fine; really','C:\\\\temp\\\\'),(2,'say \\\"hi\\\"; "
        "bye','\\\\\\\\server\\\\share;x'),(3,'tab\\there',NULL)";
    const Outlines expected = {
        {"/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */",
         "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */"},
        {"/*!50503 SET NAMES utf8mb4 */", "/*!50503 SET NAMES utf8mb4 */"},
        {"/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */", "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */"},
        {"/*!40103 SET TIME_ZONE='+00:00' */", "/*!40103 SET TIME_ZONE='+00:00' */"},
        {"DROP TABLE IF EXISTS `order;items`", "DROP TABLE IF EXISTS `order;items`"},
        {"CREATE TABLE `order;items` (", ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"},
        {"LOCK TABLES `order;items` WRITE", "LOCK TABLES `order;items` WRITE"},
        {"/*!40000 ALTER TABLE `order;items` DISABLE KEYS */",
         "/*!40000 ALTER TABLE `order;items` DISABLE KEYS */"},
        {insert, insert},
        {"/*!40000 ALTER TABLE `order;items` ENABLE KEYS */",
         "/*!40000 ALTER TABLE `order;items` ENABLE KEYS */"},
        {"UNLOCK TABLES", "UNLOCK TABLES"},
        {"/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */", "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */"},
        {"SELECT 10--2 AS `diff`", "SELECT 10--2 AS `diff`"},
        {"", "-- Dump completed on 2024-05-01 12:00:00"},
    };
    EXPECT_EQ(outlines_of(statements), expected);
    // Read by the shared rules the same dump is cut inside its literals and names.
    EXPECT_NE(texts_of(split_statements(script)), texts_of(statements));
}

// ---- GO batches ----

struct GoCase {
    // Expected batches carry the line as well as the text, and a repeated batch is written out
    // once for each run.
    std::string name;
    std::string script;
    std::vector<GoBatch> expected;
};

TEST(SplitGoBatches, Table) {
    const std::vector<GoCase> cases = {
        {"empty", "", {}},
        {"repeat count",
         "SELECT 1\nGO 3\nSELECT 2",
         {{"SELECT 1", 1}, {"SELECT 1", 1}, {"SELECT 1", 1}, {"SELECT 2", 3}}},
        {"count 0 repeats once", "SELECT 1\nGO 0", {{"SELECT 1", 1}}},
        {"explicit plus sign", "SELECT 1\n  GO +2  \n", {{"SELECT 1", 1}, {"SELECT 1", 1}}},
        {"lower case with comment", "select 1\ngo -- done\nselect 2", {{"select 1", 1}, {"select 2", 3}}},
        {"comment glued to GO", "SELECT 1\nGO--note\nSELECT 2", {{"SELECT 1", 1}, {"SELECT 2", 3}}},
        {"ordinary lines that look like GO",
         "SELECT 1\nGOTO label\nGO;\nGO -1\nGO +\nGO 1x\nGO1\nGO 4294967296",
         {{"SELECT 1\nGOTO label\nGO;\nGO -1\nGO +\nGO 1x\nGO1\nGO 4294967296", 1}}},
        {"GO inside a multi-line string",
         "SELECT 'a\nGO\nb'\nGO\nSELECT 2",
         {{"SELECT 'a\nGO\nb'", 1}, {"SELECT 2", 5}}},
        {"GO inside a doubled-quote string", "SELECT 'it''s\nGO\n'\nGO", {{"SELECT 'it''s\nGO\n'", 1}}},
        {"GO inside a bracketed name with ]]",
         "SELECT [a]]\nGO\nb] FROM t\nGO\nSELECT 2",
         {{"SELECT [a]]\nGO\nb] FROM t", 1}, {"SELECT 2", 5}}},
        {"nested block comments keep their depth",
         "/* a /* b */\nGO\n*/ SELECT 1\nGO\nSELECT 2",
         {{"/* a /* b */\nGO\n*/ SELECT 1", 1}, {"SELECT 2", 5}}},
        {"a line comment ends with its line",
         "SELECT 1 -- it's\nGO\nSELECT 2",
         {{"SELECT 1 -- it's", 1}, {"SELECT 2", 3}}},
        {"comment-only batch dropped", "-- note\n\n/* x */\nGO\nSELECT 1", {{"SELECT 1", 5}}},
        {"GO at the start", "GO\nSELECT 1", {{"SELECT 1", 2}}},
        {"first non-blank line", "\n\nSELECT 1", {{"SELECT 1", 3}}},
        {"batch may begin with a comment line", "-- c\nSELECT 1\nGO", {{"-- c\nSELECT 1", 1}}},
        {"carriage returns", "SELECT 1\r\nGO\r\nSELECT 2\r\n", {{"SELECT 1", 1}, {"SELECT 2", 3}}},
        {"leading white space stays", "  SELECT 1  \n\t\nGO", {{"  SELECT 1", 1}}},
        {"Unicode white space around the count",
         "SELECT 1\n\xC2\xA0GO\xC2\xA0"
         "2\xE3\x80\x80",
         {{"SELECT 1", 1}, {"SELECT 1", 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_go_batches(c.script), c.expected) << c.name;
    }
}

// Each repeat is a separate copy in the vector, so without the limit of 1000 the second script
// would ask for over four billion batches.
TEST(SplitGoBatches, LargeCountsAreCapped) {
    EXPECT_EQ(split_go_batches("SELECT 1\nGO 5000").size(), 1000U);
    EXPECT_EQ(split_go_batches("SELECT 1\nGO 4294967295").size(), 1000U);
}

TEST(SplitGoBatches, TsqlScript) {
    const std::string script = read_fixture("tsql_script.sql");
    ASSERT_FALSE(script.empty());
    const auto batches = split_go_batches(script);
    std::vector<std::size_t> lines;
    for (const auto& b : batches) {
        lines.push_back(b.line);
    }
    // The three 28s are one batch with a repeat count: copies share their line number rather than
    // moving on.
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 5, 9, 16, 28, 28, 28, 35}));
    // Fatal, so that the indexes up to 7 below are valid.
    ASSERT_EQ(batches.size(), 8U);
    EXPECT_EQ(batches[0].text, "-- Deployment script\nSET NOCOUNT ON;");
    EXPECT_EQ(batches[1].text, "IF OBJECT_ID(N'dbo.Orders', N'U') IS NOT NULL\n    DROP TABLE dbo.Orders;");
    EXPECT_TRUE(batches[2].text.ends_with("[Note]]s] NVARCHAR(MAX) NULL\n);"));
    // This batch contains GO on a line of its own twice, once in a block comment and once in a
    // string. Finding both its start and its END in one text shows that neither split it.
    EXPECT_TRUE(batches[3].text.starts_with("/* The procedure below\nGO\n"));
    EXPECT_TRUE(batches[3].text.ends_with("N'first line\nGO\nsecond line');\nEND"));
    EXPECT_EQ(batches[4].text, "INSERT INTO dbo.Orders ([Customer Name]) VALUES (N'Seed');");
    // Equality covers text and line, so the last copy must match the first in both.
    EXPECT_EQ(batches[6], batches[4]);
    EXPECT_EQ(batches[7].text, "SELECT COUNT(*) FROM dbo.Orders; -- a GO in a comment is ignored");
}

// ---- statements at the cursor ----

TEST(StatementsAtCursor, EmptyScript) {
    // No statement is reported as a Single with empty text, not as a separate alternative; a
    // script of bare separators gives the same.
    EXPECT_EQ(statements_at_cursor("", 0), CursorStatements(cursor::Single{}));
    EXPECT_EQ(statements_at_cursor(" ; ;\n", 2), CursorStatements(cursor::Single{}));
}

TEST(StatementsAtCursor, PicksTheStatementUnderTheCursor) {
    // The pieces are 0..8, 9..19 and 20..29. A cursor equal to an end still belongs to that piece,
    // so 8 picks the first, while 9 is already the second although its text begins at 11. Offsets
    // past the script fall to the last statement.
    const std::string script = "SELECT 1;  SELECT 2;\nSELECT 3";
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "SELECT 1"},  {8, "SELECT 1"},                      // on the separating semicolon
        {9, "SELECT 2"},                                        // in the blank between statements
        {15, "SELECT 2"}, {21, "SELECT 3"}, {500, "SELECT 3"},  // past the end
    };
    for (const auto& [cursor, text] : cases) {
        EXPECT_EQ(statements_at_cursor(script, cursor), CursorStatements(cursor::Single{text})) << cursor;
    }
}

TEST(StatementsAtCursor, TransactionBlocks) {
    const std::string block = "BEGIN;\nUPDATE t SET a=1;\nCOMMIT;";
    const CursorStatements whole = cursor::Block{{"BEGIN", "UPDATE t SET a=1", "COMMIT"}};
    // One offset in each of the three statements: the opening, the middle and the closing one must
    // all widen to the same block.
    for (const std::size_t cursor : {0U, 10U, 27U}) {
        EXPECT_EQ(statements_at_cursor(block, cursor), whole) << cursor;
    }

    const std::string after = "BEGIN; SELECT 1; COMMIT; SELECT 2";
    // The block is closed before the cursor's statement, so the lookup must not stretch it to
    // cover what follows.
    EXPECT_EQ(statements_at_cursor(after, after.size()), CursorStatements(cursor::Single{"SELECT 2"}));

    EXPECT_EQ(statements_at_cursor("BEGIN; SELECT 1", 10), CursorStatements(cursor::Unclosed{}));
    // Byte 35 lies in SELECT 3. Rolling back to a savepoint leaves the transaction open, so the
    // block started by BEGIN is still unclosed there.
    EXPECT_EQ(statements_at_cursor("BEGIN; ROLLBACK TO SAVEPOINT s; SELECT 3", 35),
              CursorStatements(cursor::Unclosed{}));

    // A statement before an earlier block stays single; the second block is found.
    const std::string two = "SELECT 0; BEGIN; SELECT 1; END; START TRANSACTION; DELETE FROM t; ROLLBACK";
    EXPECT_EQ(statements_at_cursor(two, 0), CursorStatements(cursor::Single{"SELECT 0"}));
    EXPECT_EQ(statements_at_cursor(two, two.find("DELETE")),
              CursorStatements(cursor::Block{{"START TRANSACTION", "DELETE FROM t", "ROLLBACK"}}));
}

TEST(StatementsAtCursor, DialectDecidesWhereStatementsEnd) {
    // The script reads 'a\'; BEGIN'. For MySQL the escaped quote keeps BEGIN inside the literal,
    // so SELECT 2 stands alone. Without a dialect the literal ends after the backslash, and the
    // quote behind BEGIN opens a string that swallows the rest; the first word is then BEGIN with
    // punctuation attached, which opens no transaction.
    const std::string script = "SELECT 'a\\'; BEGIN'; SELECT 2";
    EXPECT_EQ(statements_at_cursor(script, script.size(), DbType::MySQL),
              CursorStatements(cursor::Single{"SELECT 2"}));
    EXPECT_EQ(statements_at_cursor(script, script.size()),
              CursorStatements(cursor::Single{"BEGIN'; SELECT 2"}));
}

TEST(TransactionWords, OpensAndCloses) {
    struct Case {
        std::string text;
        bool opens;
        bool closes;
    };
    // TO matters just where it directly follows ROLLBACK or ROLLBACK WORK; behind AND CHAIN it is
    // ignored and the statement closes. START needs TRANSACTION as its next word, while BEGIN is
    // enough alone.
    const std::vector<Case> cases = {
        {"BEGIN", true, false},
        {"begin transaction", true, false},
        {"BEGIN TRAN", true, false},
        {"Start Transaction READ ONLY", true, false},
        {"\xC5\xBFtart transaction", true, false},  // ſ upper-cases to S
        {"START", false, false},
        {"START WORK", false, false},
        {"BEGINNING", false, false},
        {"BEGIN;", false, false},  // punctuation stays part of the word
        {"COMMIT", false, true},
        {"commit work", false, true},
        {"END", false, true},
        {"ROLLBACK", false, true},
        {"rollback work", false, true},
        {"ROLLBACK TO SAVEPOINT s", false, false},
        {"ROLLBACK WORK TO s", false, false},
        {"ROLLBACK WORK AND CHAIN TO", false, true},
        {"SELECT 1", false, false},
        {"", false, false},
        {"-- done\nCOMMIT", false, true},
        {"/* undo */ ROLLBACK", false, true},
        {"-- a\n/* b */\n  BEGIN", true, false},
        {"-- a\nROLLBACK TO s", false, false},
        {"-- COMMIT\nSELECT 1", false, false},
    };
    // Both predicates run on each text, so a word that opens is also shown not to close, and the
    // reverse.
    for (const auto& c : cases) {
        EXPECT_EQ(opens_transaction(c.text), c.opens) << c.text;
        EXPECT_EQ(closes_transaction(c.text), c.closes) << c.text;
    }
}

}  // namespace
}  // namespace ql::engine::sql
