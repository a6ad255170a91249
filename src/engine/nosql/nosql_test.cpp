// Statement choice, the statement under the cursor and warnings of NoSQL console scripts,
// and a run on a connection of another engine.
#include "engine/nosql/nosql.hpp"

#include <gtest/gtest.h>

namespace ql::engine::nosql {
namespace {

// The script is split once and every case applies the choice to those same ranges, so no
// connection is needed. A selection whose start is below its end takes the statements it overlaps,
// even in part: {a0 + 3, b0 + 3} covers the end of the first and the beginning of the second, so
// both are expected.
TEST(NosqlStatements, ChoiceByCaretAndSelection) {
    const std::string script = "db.a.find()\n\ndb.b.find();\ndb.c.find()";
    const auto ranges = mongo::split_shell_statements(script);
    ASSERT_EQ(ranges.size(), 3U);
    const auto [a0, a1] = ranges[0];
    const auto [b0, b1] = ranges[1];
    struct Case {
        std::optional<ByteRange> selection;
        std::vector<ByteRange> expected;
    };
    const Case cases[] = {
        {std::nullopt, ranges},
        {ByteRange{b0 + 2, b0 + 2}, {ranges[1]}},
        {ByteRange{a1, a1}, {ranges[0]}},  // right after the last character
        {ByteRange{b0, 0}, {ranges[1]}},    // a caret is any start not below its end
        {ByteRange{a0 + 3, b0 + 3}, {ranges[0], ranges[1]}},
        {ByteRange{a1, b1}, {ranges[1]}},  // touching an edge does not choose
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_statements(ranges, c.selection), c.expected);
    }
}

// The first statement starts at offset 2 and the second at 16. A cursor at 14, on the blank lines
// between them, gets the statement before it, while offset 0, in the leading spaces, has none
// before it and gets nothing.
TEST(NosqlStatements, StatementAtCursor) {
    const std::string script = "  db.a.find()\n\n\ndb.b.find()";
    const auto ranges = mongo::split_shell_statements(script);
    ASSERT_EQ(ranges.size(), 2U);
    EXPECT_EQ(nosql_statement_at_cursor(config::DbType::MongoDB, script, script.find("\n\n") + 1), ranges[0]);
    EXPECT_EQ(nosql_statement_at_cursor(config::DbType::MongoDB, script, 0), std::nullopt);
    EXPECT_EQ(nosql_statement_at_cursor(config::DbType::MongoDB, script, script.size()), ranges[1]);
    // Offset 3 lies inside the first statement, so the empty answer comes from the engine and not
    // from the position.
    EXPECT_EQ(nosql_statement_at_cursor(config::DbType::Postgres, script, 3), std::nullopt);
}

// Dropping a collection warns, deleteMany with a filter does not, and the unclosed last statement
// adds no warning. The expected statement text leaves out the semicolon.
TEST(NosqlStatements, WarningsOfTheChosenStatementsOnly) {
    const std::string script = "db.a.drop();\ndb.b.deleteMany({x: 1});\ndb.c.deleteMany({}";
    const auto warnings = nosql_script_warnings(config::DbType::MongoDB, script, std::nullopt);
    EXPECT_EQ(warnings, (std::vector<ScriptWarning>{{"db.a.drop()", "Supprime la collection a et ses index"}}));
    // The first line and its newline take offsets 0 to 12, so a caret at 15 is in the second
    // statement and the drop is not among the statements to run.
    EXPECT_TRUE(nosql_script_warnings(config::DbType::MongoDB, script, ByteRange{15, 15}).empty());
    EXPECT_TRUE(nosql_script_warnings(config::DbType::SQLite, script, std::nullopt).empty());
}

// On an engine that is not NoSQL the two lines are not split: a single result carries the whole
// text, a zero duration and the error.
TEST(NosqlScripts, OtherEnginesAnswerOnceWithTheWholeScript) {
    const db::DbConnection connection(db::DbConnection::Sqlite{});
    std::string scope;
    const auto results = run_nosql_script({std::nullopt, connection, "db.a.find()\ndb.b.find()", scope, 10});
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].text, "db.a.find()\ndb.b.find()");
    EXPECT_EQ(results[0].elapsed_ms, 0U);
    EXPECT_EQ(results[0].outcome.error(), "SQLite n'est pas un moteur NoSQL");
    EXPECT_EQ(as_mongo_connection(connection).error(), "SQLite : connexion non MongoDB");
    EXPECT_EQ(as_redis_connection(connection).error(), "SQLite : connexion non Redis");
    EXPECT_TRUE(as_redis_connection(db::DbConnection(db::DbConnection::Redis{})));
    std::string empty_scope;
    const db::DbConnection mongo(db::DbConnection::Mongo{});
    EXPECT_EQ(as_redis_connection(mongo).error(), "MongoDB : connexion non Redis");
    EXPECT_TRUE(as_mongo_connection(mongo));
    // A script holding just a comment has no statement, so the list is empty instead of carrying
    // an error.
    EXPECT_TRUE(run_nosql_script({std::nullopt, mongo, "  // nothing\n", empty_scope, 0}).empty());
    // Without a database nothing reaches the server.
    const auto hint = run_nosql_script({std::nullopt, mongo, "db.c.find()", empty_scope, 0});
    ASSERT_EQ(hint.size(), 1U);
    EXPECT_EQ(hint[0].outcome.error(), mongo::NO_DATABASE_TEXT);
}

}  // namespace
}  // namespace ql::engine::nosql
