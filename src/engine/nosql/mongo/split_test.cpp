/*
 * Checks how scripts are cut into statements and how the cursor skips blanks and comments. The
 * cutting rules are listed as a table of scripts and expected pieces, with ranges turned back into
 * text before they are compared. The cursor is checked by where it stops and by the position its
 * error reports.
 */
#include "engine/nosql/mongo/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::engine::nosql::mongo {
namespace {

// Copies each range out of the script, so a case states its statements as text instead of byte
// offsets and shows at once which blanks or comments a range left out.
std::vector<std::string> pieces(std::string_view script) {
    std::vector<std::string> out;
    for (auto [start, end] : split_shell_statements(script)) {
        out.emplace_back(script.substr(start, end - start));
    }
    return out;
}

TEST(SplitShellStatements, CutsByTheShellRules) {
    struct Case {
        std::string script;
        std::vector<std::string> statements;
    };
    const std::vector<Case> cases = {
        {"use app\ndb.users.find()", {"use app", "db.users.find()"}},
        {"use app; db.users.find()", {"use app", "db.users.find()"}},
        {";; db.users.find() ;;", {"db.users.find()"}},
        // Chains continued by lines that begin with a dot, after indentation, blank lines or comments.
        {"db.users.find({a: 1})\n  .sort({a: 1})\n\n  // why\n  /* note */ .limit(5)\nuse x",
         {"db.users.find({a: 1})\n  .sort({a: 1})\n\n  // why\n  /* note */ .limit(5)", "use x"}},
        {"db.t.insertOne({\n a: 1\n})\nshow dbs", {"db.t.insertOne({\n a: 1\n})", "show dbs"}},
        // A stray closer does not make the depth negative.
        {"}\nshow dbs", {"}", "show dbs"}},
        {"db.t.find({a: 'x;y'}) // z;\n", {"db.t.find({a: 'x;y'})"}},
        {"db.t.find({a: /x;y[/;]/gi}); use b", {"db.t.find({a: /x;y[/;]/gi})", "use b"}},
        {"db.t.find({a: 4/2}); use b", {"db.t.find({a: 4/2})", "use b"}},
        {"db.t.find({a: 4/2;}) /* never closed ; x", {"db.t.find({a: 4/2;})"}},
        {"use \"open\nuse b", {"use \"open", "use b"}},
        {"db.t.find()\n.5\n", {"db.t.find()", ".5"}},
        {"db.t.find()\n.\n", {"db.t.find()\n."}},
        {"  ;\n // only\n /* comments */ ;", {}},
        {"use a\n\v\nuse b", {"use a", "\v", "use b"}},
        {"use a\n\xc2\xa0\nuse b", {"use a", "\xc2\xa0", "use b"}},
        // The continuation test stops at an unclosed block comment.
        {"db.t.find()\n/* .sort", {"db.t.find()"}},
        // A backslash at the very end does not run past the text.
        {"db.t.find('\\", {"db.t.find('\\"}},
    };
    for (const Case& c : cases) {
        // The script is printed on a mismatch, because the loop goes on and the cases have no
        // names.
        EXPECT_EQ(pieces(c.script), c.statements) << c.script;
    }
}

TEST(SkipBlanksAndComments, StopsBeforeTheNextTokenOrFailsOnAnOpenComment) {
    // The text mixes both comment forms with a vertical tab and U+3000, written as three bytes.
    // The splitter would read these last two as tokens; here they must be skipped up to the x.
    ShellCursor cursor{" \t/* a */ // b\n\xe3\x80\x80\v x", 0, 100};
    ASSERT_TRUE(skip_blanks_and_comments(cursor));
    EXPECT_EQ(cursor.peek(), 'x');

    // A slash followed by a blank opens no comment, so the cursor stops on it and succeeds.
    ShellCursor division{"  / 2", 0, 0};
    ASSERT_TRUE(skip_blanks_and_comments(division));
    EXPECT_EQ(division.pos, 2U);

    // The comment opens at offset 2 and `base` is 40, hence position 42. The cursor must still be
    // on the comment afterwards.
    ShellCursor open{"  /* never", 0, 40};
    const auto failed = skip_blanks_and_comments(open);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ShellSyntaxError{"Commentaire non fermé", 42}));
    EXPECT_EQ(open.pos, 2U);
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
