// The console's text side and reply shapes: statements of a script and of a run, the
// verdict of each command, and the grids of replies (RESP2 and RESP3 forms).
#include <gtest/gtest.h>

#include "base/marks.hpp"
#include "engine/nosql/redis/console.hpp"
#include "engine/nosql/redis/replies.hpp"

namespace ql::engine::nosql::redis {
namespace {

using resp::Kind;

// A line that fails to tokenize is recorded as a failed expectation and becomes an empty word
// list, so a table loop reports it and goes on to its next row.
std::vector<std::string> words_of(std::string_view line) {
    auto words = tokenize_cli_line(line);
    EXPECT_TRUE(words) << line;
    return words.value_or(std::vector<std::string>{});
}

// Ranges are half-open byte offsets, end excluded, so {2, 7} is five bytes. Comparing the cut text
// keeps the expected values readable.
std::vector<std::string> texts(std::string_view script, const std::vector<StatementRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& [a, b] : ranges) {
        out.emplace_back(script.substr(a, b - a));
    }
    return out;
}

// Blank lines and lines starting with # or // give no statement, while a lone / is kept as one: a
// single slash does not start a comment.
TEST(RedisConsoleStatements, LinesCommentsAndRanges) {
    const std::string script = "  GET a  \r\n# note\n// other\n\n/\nPING";
    const auto ranges = split_redis_lines(script);
    EXPECT_EQ(texts(script, ranges), (std::vector<std::string>{"GET a", "/", "PING"}));
    // Two leading spaces put the start at 2, and the five bytes of "GET a" put the end at 7. The
    // trailing spaces and the carriage return stay outside the range.
    EXPECT_EQ(ranges[0], (StatementRange{2, 7}));
    EXPECT_TRUE(split_redis_lines("").empty());
    // A line holding a space and a no-break space counts as blank, so trimming has to cover more
    // than ASCII white space.
    EXPECT_TRUE(split_redis_lines("\n \u00a0\n#x").empty());
}

// No selection means the whole script. An empty selection is a caret and takes the statement it
// touches, both edges included, whereas a real selection must overlap a statement by at least one
// byte.
TEST(RedisConsoleStatements, SelectionAndCaret) {
    const std::string script = "GET a\n\n# c\nSET b 1\nPING";
    struct Case {
        std::optional<std::pair<std::size_t, std::size_t>> selection;
        std::vector<std::string> taken;
    };
    // Offsets in the script: "GET a" is [0, 5), the comment [7, 10), "SET b 1" [11, 18) and "PING"
    // [19, 23). Selection {5, 11} therefore begins where one statement ends and stops where the
    // next begins, and takes neither.
    const std::vector<Case> cases = {
        {std::nullopt, {"GET a", "SET b 1", "PING"}},
        {std::pair{5, 5}, {"GET a"}},             // caret right after the statement
        {std::pair{6, 6}, {}},                    // blank line
        {std::pair{8, 8}, {}},                    // comment line
        {std::pair{2, 14}, {"GET a", "SET b 1"}}, // overlaps two
        {std::pair{5, 11}, {}},                   // touches both only at their edges
        {std::pair{13, 2}, {"SET b 1"}},          // start after end: a caret at 13
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(script, redis_script_statements(script, c.selection)), c.taken);
    }
}

// A cursor on a blank line falls back to the nearest statement above it. With nothing above, there
// is no result, even when a statement follows, as the last check shows.
TEST(RedisConsoleStatements, StatementAtCursor) {
    const std::string script = "GET a\n\nPING";
    EXPECT_EQ(redis_statement_at_cursor(script, 6), (StatementRange{0, 5}));  // blank line: the one before
    EXPECT_EQ(redis_statement_at_cursor(script, 5), (StatementRange{0, 5}));
    EXPECT_EQ(redis_statement_at_cursor(script, 7), (StatementRange{7, 11}));
    EXPECT_FALSE(redis_statement_at_cursor("  \nGET a", 1));
}

// The verdict depends on the command word whatever its case, on the subcommand for families such
// as CONFIG or ACL, and on the timeout for blocking commands. Whole words are matched: FLUSHDBX is
// plain although it starts with FLUSHDB.
TEST(RedisConsoleVerdict, CommandTable) {
    using namespace verdict;
    // Shared tail of the refusals for a zero timeout. The command name goes in front in upper
    // case, so "blpop q 0.0" must still report BLPOP.
    const std::string zero = " avec un délai 0 bloquerait la console indéfiniment : indiquer un délai en secondes";
    // The timeout sits in a different place per command: last for BLPOP, BLMOVE or WAIT, first for
    // BLMPOP and BZMPOP, after the word BLOCK for XREAD. A missing or unreadable one is plain. The
    // near-zero rows agree with rounding up to whole milliseconds: -0.0005 s is -0.5 ms and
    // becomes 0, so it is refused; 0.0005 s becomes 1 ms and -0.0011 s becomes -1 ms, so both
    // pass.
    const std::vector<std::pair<std::string, CommandVerdict>> cases = {
        {"", Plain{}},
        {"flushdb", Confirm{"Supprime toutes les clés de la base courante"}},
        {"FLUSHALL ASYNC", Confirm{"Supprime toutes les clés de toutes les bases"}},
        {"config set maxmemory 1", Confirm{"Modifie la configuration du serveur (CONFIG SET)"}},
        {"CONFIG GET maxmemory", Plain{}},
        {"CLUSTER INFO", Confirm{"Modifie ou interroge le cluster (CLUSTER INFO)"}},
        {"CLUSTER", Confirm{"Modifie ou interroge le cluster (CLUSTER )"}},
        {"SCRIPT FLUSH", Confirm{"Supprime tous les scripts Lua"}},
        {"SCRIPT LOAD x", Plain{}},
        {"CLIENT LIST", Plain{}},
        {"client kill id 4", Confirm{"Agit sur les clients connectés (CLIENT KILL)"}},
        {"ACL WHOAMI", Plain{}},
        {"acl deluser bob", Confirm{"Modifie les utilisateurs (ACL DELUSER)"}},
        {"MODULE LIST", Plain{}},
        {"FUNCTION LIST", Plain{}},
        {"function flush", Confirm{"Modifie les fonctions du serveur (FUNCTION FLUSH)"}},
        {"replicaof h 1", Confirm{"Change la réplication du serveur"}},
        {"BLPOP q 0", Refuse{"BLPOP" + zero}},
        {"blpop q 0.0", Refuse{"BLPOP" + zero}},
        {"BLPOP q -0", Refuse{"BLPOP" + zero}},
        {"BRPOP q 0e3", Refuse{"BRPOP" + zero}},
        {"BLPOP q 0.5", Plain{}},
        {"BLPOP q", Plain{}},
        {"BLPOP", Plain{}},
        {"BLPOP q nan", Plain{}},
        // Every form the server reads as zero, or rounds to zero milliseconds.
        {"BLPOP q 0x0", Refuse{"BLPOP" + zero}},
        {"BLPOP q +0", Refuse{"BLPOP" + zero}},
        {"BLPOP q .0e0", Refuse{"BLPOP" + zero}},
        {"BLPOP q 0x0p3", Refuse{"BLPOP" + zero}},
        {"BLPOP q -0.0005", Refuse{"BLPOP" + zero}},
        {"BLPOP q 0e999", Refuse{"BLPOP" + zero}},
        {"BRPOP a b 0X0", Refuse{"BRPOP" + zero}},
        {"BLMOVE a b LEFT RIGHT 0x0", Refuse{"BLMOVE" + zero}},
        {"BRPOPLPUSH a b +0", Refuse{"BRPOPLPUSH" + zero}},
        {"BZPOPMIN z .0", Refuse{"BZPOPMIN" + zero}},
        {"BZPOPMAX z -0x0", Refuse{"BZPOPMAX" + zero}},
        {"BLMPOP 0x0 1 q LEFT", Refuse{"BLMPOP" + zero}},
        {"BZMPOP +0.0 1 z MIN", Refuse{"BZMPOP" + zero}},
        {"BLPOP q 0.0005", Plain{}},
        {"BLPOP q 0x1p-20", Plain{}},
        {"BLPOP q -0.0011", Plain{}},
        {"BLPOP q inf", Plain{}},
        {"BLPOP q 0x", Plain{}},
        {"BLPOP q 0,0", Plain{}},
        {"client reply off", Refuse{"CLIENT REPLY OFF n'est pas disponible dans la console (la connexion resterait bloquée)"}},
        {"CLIENT REPLY Skip", Refuse{"CLIENT REPLY SKIP n'est pas disponible dans la console (la connexion resterait bloquée)"}},
        {"CLIENT REPLY ON", Plain{}},
        {"CLIENT REPLY", Plain{}},
        {"XREAD BLOCK 0 STREAMS s $", Refuse{"XREAD" + zero}},
        {"XREAD block 0 STREAMS s $", Refuse{"XREAD" + zero}},
        {"XREAD COUNT 1 STREAMS s 0", Plain{}},
        {"XREAD BLOCK", Plain{}},
        {"WAIT 1 0", Refuse{"WAIT" + zero}},
        {"WAIT 1", Plain{}},
        {"WAITAOF 1 1 0", Refuse{"WAITAOF" + zero}},
        {"BLMPOP 0 1 q LEFT", Refuse{"BLMPOP" + zero}},
        {"subscribe news", Refuse{"SUBSCRIBE n'est pas disponible dans la console (la connexion resterait bloquée)"}},
        {"MONITOR", Refuse{"MONITOR n'est pas disponible dans la console (la connexion resterait bloquée)"}},
        {"KEYS", Keys{}},
        {"keys user:*", Keys{}},
        {"FLUSHDBX", Plain{}},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redis_command_warning(words_of(line)), expected) << line;
    }
}

// Warnings are computed for the statements that would run, not for the whole text. The last line
// has an unclosed quote and cannot be split into words; it must add no warning and must not
// disturb the one for FLUSHDB.
TEST(RedisConsoleVerdict, ScriptWarningsFollowTheRun) {
    const std::string script = "GET a\nFLUSHDB\nSET b 1\nGET \"x\n";
    const auto all = redis_script_warnings(script, redis_script_statements(script, std::nullopt));
    // An assertion rather than an expectation, because the next check reads the first element.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (CommandWarning{"FLUSHDB", "Supprime toutes les clés de la base courante"}));
    // The caret at 1 takes "GET a" alone, so FLUSHDB further down raises no warning.
    EXPECT_TRUE(redis_script_warnings(script, redis_script_statements(script, std::pair{1, 1})).empty());
}

TEST(RedisConsoleVerdict, CatalogueIsSortedWithKeyFlags) {
    // Strictly increasing names rule out duplicates as well as disorder.
    for (std::size_t i = 1; i < REDIS_COMMANDS.size(); ++i) {
        EXPECT_LT(REDIS_COMMANDS[i - 1].name, REDIS_COMMANDS[i].name);
    }
    // The search result is dereferenced directly, so a name looked up here must be present in the
    // catalogue.
    const auto find = [](std::string_view name) {
        return *std::ranges::find(REDIS_COMMANDS, name, &RedisCommandInfo::name);
    };
    // SCAN walks the whole database and its first argument is a cursor, while HSCAN names a key
    // before its cursor.
    EXPECT_FALSE(find("SCAN").takes_key);
    EXPECT_TRUE(find("HSCAN").takes_key);
    EXPECT_EQ(find("SET").synopsis, "clé valeur [NX|XX] [GET] [EX s | PX ms | KEEPTTL]");
}

TEST(RedisConsoleWords, IntArgAndOptions) {
    // The number comes from the third word, with an optional plus sign: "+10" gives 10 and the 19
    // after it is ignored. A negative number, one too large for 64 bits, or a missing word gives
    // no value.
    EXPECT_EQ(parse_int_arg({"LRANGE", "l", "+10", "19"}), 10u);
    EXPECT_FALSE(parse_int_arg({"LRANGE", "l", "-10", "-1"}));
    EXPECT_FALSE(parse_int_arg({"LRANGE", "l", "99999999999999999999", "1"}));
    EXPECT_FALSE(parse_int_arg({"LRANGE", "l"}));
    EXPECT_TRUE(find_word_ci({"ZRANGE", "z", "0", "-1", "withscores"}, "WITHSCORES"));
    // The word right after the command is a key, so a key that happens to be called "withscores"
    // must not be taken for the option.
    EXPECT_FALSE(find_word_ci({"ZRANGE", "withscores"}, "WITHSCORES"));
}

// --- reply shapes ---

RedisReply make(Kind kind, std::string text = {}, std::vector<RedisReply> elements = {}) {
    // A map keeps its keys and values alternately in the one element list: {f, v} is a single
    // pair, not two entries.
    RedisReply r;
    r.kind = kind;
    r.text = std::move(text);
    r.elements = std::move(elements);
    return r;
}
RedisReply bulk(std::string t) { return make(Kind::Bulk, std::move(t)); }
RedisReply arr(std::vector<RedisReply> e, Kind kind = Kind::Array) { return make(kind, {}, std::move(e)); }
// Integers live in their own field and leave the text empty. Boolean replies in the tests below
// use the same field, with 1 for true.
RedisReply integer(std::int64_t n) {
    RedisReply r = make(Kind::Integer);
    r.integer = n;
    return r;
}

std::vector<std::string> names(const records::QueryResult& grid) {
    std::vector<std::string> out;
    for (const auto& c : grid.columns) {
        out.push_back(c.name);
    }
    return out;
}

// Cells are copied into plain strings so that a whole grid can be compared at once. A grid with
// columns but no rows gives an empty outer list, whatever its width.
std::vector<std::vector<std::string>> cells(const records::QueryResult& grid) {
    std::vector<std::vector<std::string>> out;
    for (const auto row : grid.rows) {
        std::vector<std::string> r;
        for (std::size_t i = 0; i < grid.rows.width(); ++i) {
            r.emplace_back(row[i]);
        }
        out.push_back(std::move(r));
    }
    return out;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(RedisReplyText, EveryKind) {
    RedisReply boolean = make(Kind::Boolean);
    boolean.integer = 1;
    RedisReply dbl = make(Kind::Double);
    dbl.number = 1.5;
    // A string is bare at the top level but quoted inside an array or map. Verbatim text loses its
    // "txt:" prefix, a nested error gets a French prefix, and a number too big for 64 bits stays
    // as its digits.
    const std::vector<std::pair<RedisReply, std::string>> cases = {
        {RedisReply{}, "(nil)"},
        {integer(-42), "-42"},
        {make(Kind::Simple, "OK"), "OK"},
        {bulk("a b"), "a b"},
        {make(Kind::Verbatim, "txt:hi"), "hi"},
        {arr({bulk("a"), bulk("b")}), "[\"a\", \"b\"]"},
        {arr({boolean, dbl, make(Kind::Error, "ERR bad")}, Kind::Set), "[true, 1.5, (erreur) ERR bad]"},
        {make(Kind::Map, {}, {bulk("f"), arr({integer(1)})}), "{\"f\": [1]}"},
        {make(Kind::BigNumber, "123456789012345678901234567890"), "123456789012345678901234567890"},
        {make(Kind::Push, {}, {bulk("message")}), "[\"message\"]"},
    };
    for (const auto& [reply, text] : cases) {
        EXPECT_EQ(format_reply(reply, false), text);
    }
    // In a grid cell nil becomes the NULL mark instead of "(nil)", so that it looks like a missing
    // value in other grids.
    EXPECT_EQ(reply_cell_text(RedisReply{}), std::string(base::NULL_MARK));
}

// The command suggests the columns and the structure of the reply confirms them. When the two
// disagree, the reply falls back to the numbered "#" and "valeur" list instead of being lost.
TEST(RedisReplyGrid, ShapesByCommandAndStructure) {
    struct Case {
        std::string line;
        RedisReply reply;
        std::vector<std::string> columns;
        Rows rows;
    };
    // Covers the INFO parser: a "# " line opens a section, blank lines and lines without a colon
    // are skipped, and the split is at the first colon, so "x:a:b" gives key "x" and value "a:b".
    const std::string info = "# Server\r\nredis_version:7.2.4\r\nno colon here\r\n\r\n# Keyspace\r\ndb0:keys=1,expires=0\r\n"
                             "x:a:b\r\n";
    // Pairs may come flat or as nested two-element arrays; both forms give the same columns. An
    // odd flat list cannot be paired, so three items after HSCAN or WITHSCORES become three
    // numbered rows. Scores are shown as received, even "x". A scan's next cursor goes into the
    // title of the first column.
    const std::vector<Case> cases = {
        {"GET missing", RedisReply{}, {"résultat"}, {{std::string(base::NULL_MARK)}}},
        {"SET k v", make(Kind::Simple, "OK"), {"résultat"}, {{"OK"}}},
        {"INCR n", integer(42), {"résultat"}, {{"42"}}},
        {"LRANGE l 0 -1", arr({bulk("a"), bulk("b")}), {"#", "valeur"}, {{"1", "a"}, {"2", "b"}}},
        {"LRANGE l 0 -1", arr({}), {"#", "valeur"}, {}},
        {"X", arr({arr({bulk("a"), bulk("b")})}), {"#", "valeur"}, {{"1", "[\"a\", \"b\"]"}}},
        {"HELLO 3", make(Kind::Map, {}, {bulk("f"), bulk("v")}), {"clé", "valeur"}, {{"f", "v"}}},
        {"SCAN 0 MATCH user:*", arr({bulk("17"), arr({bulk("user:1"), bulk("user:2")})}),
         {"clé (curseur suivant : 17)"}, {{"user:1"}, {"user:2"}}},
        {"HSCAN h 0 NOVALUES", arr({bulk("0"), arr({bulk("f")})}), {"champ (curseur suivant : 0)"}, {{"f"}}},
        {"HSCAN h 0", arr({bulk("0"), arr({bulk("f"), bulk("v"), bulk("g")})}),
         {"# (curseur suivant : 0)", "valeur"}, {{"1", "f"}, {"2", "v"}, {"3", "g"}}},
        {"ZSCAN z 0", arr({bulk("0"), arr({bulk("m"), bulk("1")})}), {"membre (curseur suivant : 0)", "score"},
         {{"m", "1"}}},
        {"SSCAN s 0", arr({bulk("5"), arr({bulk("m")})}), {"membre (curseur suivant : 5)"}, {{"m"}}},
        {"INFO", make(Kind::Bulk, info), {"section", "clé", "valeur"},
         {{"Server", "redis_version", "7.2.4"}, {"Keyspace", "db0", "keys=1,expires=0"}, {"Keyspace", "x", "a:b"}}},
        {"info", make(Kind::Verbatim, "txt:a:1"), {"section", "clé", "valeur"}, {{"", "a", "1"}}},
        {"XRANGE s - +", arr({arr({bulk("1-0"), arr({bulk("name"), bulk("a b")})})}), {"id", "champs"},
         {{"1-0", "name \"a b\""}}},
        {"XRANGE s - +", arr({arr({bulk("1-0"), arr({bulk("name"), integer(1)})})}), {"#", "valeur"},
         {{"1", "[\"1-0\", [\"name\", 1]]"}}},
        {"CONFIG GET maxmemory", arr({bulk("maxmemory"), bulk("0")}), {"paramètre", "valeur"}, {{"maxmemory", "0"}}},
        {"CONFIG SET maxmemory 0", make(Kind::Simple, "OK"), {"résultat"}, {{"OK"}}},
        {"ZRANGE z 0 -1 WITHSCORES", arr({bulk("a"), bulk("x")}), {"membre", "score"}, {{"a", "x"}}},
        {"ZRANGE z 0 -1 WITHSCORES", arr({arr({bulk("a"), make(Kind::Double)})}), {"membre", "score"}, {{"a", "0"}}},
        {"ZRANGE z 0 -1 WITHSCORES", arr({bulk("a"), bulk("1"), bulk("b")}), {"#", "valeur"},
         {{"1", "a"}, {"2", "1"}, {"3", "b"}}},
        {"HRANDFIELD h 2 WITHVALUES", arr({bulk("f"), bulk("v")}), {"champ", "valeur"}, {{"f", "v"}}},
        {"SUBSCRIBE-LIKE", make(Kind::Push, {}, {bulk("m")}), {"#", "valeur"}, {{"1", "m"}}},
    };
    for (const auto& c : cases) {
        const auto grid = reply_grid(words_of(c.line), c.reply);
        EXPECT_EQ(names(grid), c.columns) << c.line;
        EXPECT_EQ(cells(grid), c.rows) << c.line;
        EXPECT_FALSE(grid.truncated) << c.line;
    }
}

// The limit caps the rows built and sets the truncated flag.
TEST(RedisReplyGrid, RowLimitStopsBuilding) {
    std::vector<RedisReply> items;
    for (int i = 0; i < 5000; ++i) {
        items.push_back(bulk(std::to_string(i)));
    }
    const auto grid = reply_grid({"LRANGE", "l", "-5000", "-1"}, arr(std::move(items)), 1000);
    EXPECT_EQ(grid.rows.size(), 1000u);
    EXPECT_TRUE(grid.truncated);
    // Row numbers start at 1 and the items at 0, so the thousandth row shows item 999.
    EXPECT_EQ(cells(grid).back(), (std::vector<std::string>{"1000", "999"}));
    // A reply of exactly the limit's size is complete and must not be marked as truncated.
    const auto exact = reply_grid({"LRANGE", "l", "0", "1"}, arr({bulk("a"), bulk("b")}), 2);
    EXPECT_FALSE(exact.truncated);
}

}  // namespace
}  // namespace ql::engine::nosql::redis
