/*
 * Pins down how TOML and JSON text becomes typed records: which keys may be absent, what is
 * skipped, and the exact wording of failures. Most tests go through the public readers, such as
 * query_tabs_from_toml and manifest_from_json, and compare whole records or whole error strings.
 * The record expectation test instead goes through read_json, which runs the parser and the typed
 * reader without a wrapper. Because the messages are compared literally, rewording an error or
 * adding a field to a record means changing the expectations here too.
 */
#include "engine/config/persisted.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/config/config.hpp"

namespace ql::engine::config {
namespace {

// Reads a record from JSON text and gives the bare reason on failure.
template <typename T>
std::expected<T, std::string> read_json(std::string_view text) {
    // Parsing and typed reading fail separately: text that is not JSON stops here with the
    // parser's own message, before any record type is involved.
    auto value = parse_json(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    auto read = read_value<T>(*value);
    if (!read) {
        // Only the message part of the error is passed on, so expectations built on this helper
        // carry no position prefix.
        return std::unexpected(read.error().message);
    }
    return *read;
}

// Lets a result be compared with an expected failure in one step. A std::expected equals a
// std::unexpected only when it holds an error and the errors match, so a read that wrongly
// succeeds fails the check as well.
std::unexpected<std::string> err(std::string text) {
    return std::unexpected(std::move(text));
}

// The triple single quotes make a TOML literal string: the newline right after the opening quotes
// is dropped and the backslash in a\b stays as it is. The first tab leaves out is_modified,
// connection and nosql_scope and gets false and two empty values. The unknown keys sit both at the
// top level and inside a tab, so skipping is checked at both depths.
TEST(QueryTabsReading, OptionalKeysDefaultAndTextsComeBackUnchanged) {
    const auto state = query_tabs_from_toml(
        "active_tab = 1\n"
        "unknown = 3\n"
        "[[tabs]]\n"
        "name = \"Query 1\"\n"
        "query = '''\n"
        "select \"a\\b\" from t;\n"
        "-- done'''\n"
        "cursor_position = 12\n"
        "[[tabs]]\n"
        "name = \"Mongo\"\n"
        "query = \"db.c.find()\"\n"
        "cursor_position = 0\n"
        "is_modified = true\n"
        "connection = \"m\"\n"
        "nosql_scope = \"shop\"\n"
        "extra = [1, 2]\n");
    // The assertion ends the test on a failed read, since the lines after it dereference the
    // result.
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->tabs.size(), 2U);
    EXPECT_EQ(state->active_tab, 1U);
    EXPECT_EQ(state->tabs[0], (QueryTab{"Query 1", "select \"a\\b\" from t;\n-- done", 12, false, {}, {}}));
    EXPECT_EQ(state->tabs[1], (QueryTab{"Mongo", "db.c.find()", 0, true, "m", "shop"}));
}

TEST(QueryTabsReading, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"tabs = []\n", "TOML parse error at line 1, column 1\nmissing field `active_tab`"},
        {"active_tab = 0\n", "TOML parse error at line 1, column 1\nmissing field `tabs`"},
        {"active_tab = -1\ntabs = []\n",
         "TOML parse error at line 1, column 14\ninvalid value: integer `-1`, expected u64"},
        {"active_tab = 0\n[[tabs]]\nname = \"q\"\nquery = \"\"\ncursor_position = -3\n",
         "TOML parse error at line 5, column 19\ninvalid value: integer `-3`, expected u64"},
        {"active_tab = 0\n[[tabs]]\nname = \"q\"\ncursor_position = 0\n",
         "TOML parse error at line 2, column 1\nmissing field `query`"},
        {"active_tab = 0\ntabs = [[\"q\", \"select 1\"]]\n",
         "TOML parse error at line 2, column 9\ninvalid length 2, expected struct QueryTab with 6 elements"},
        {"active_tab = 0\ntabs = [\"q\"]\n",
         "TOML parse error at line 2, column 9\ninvalid type: string \"q\", expected struct QueryTab"},
        {"active_tab = 0\n[[tabs]]\nname = \"q\"\nquery = \"\"\ncursor_position = 0\nis_modified = \"yes\"\n",
         "TOML parse error at line 6, column 15\ninvalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [toml, error] : cases) {
        EXPECT_EQ(query_tabs_from_toml(toml), err(error)) << toml;
    }
}

// A record may also be written as an array, matched to fields by position. The first three
// positions of a tab are required and the rest may be cut off from the end: three elements leave
// the last three fields at their defaults, and five leave only nosql_scope. Two elements are too
// few, which the error cases above cover.
TEST(QueryTabsReading, ArrayFormTakesDefaultsAfterTheRequiredPositions) {
    const auto state = query_tabs_from_toml(
        "active_tab = 0\ntabs = [[\"q\", \"select 1\", 4], [\"r\", \"\", 0, true, \"c\"]]\n");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->tabs[0], (QueryTab{"q", "select 1", 4, false, {}, {}}));
    EXPECT_EQ(state->tabs[1], (QueryTab{"r", "", 0, true, "c", {}}));
}

// The field count in a length error is the total, optional fields included, not the minimum
// accepted. Adding a field to one of these records therefore changes the number in its row.
TEST(RecordExpectations, EveryRecordNamesItselfInTypeAndLengthErrors) {
    struct Case {
        std::string name;
        std::size_t fields;
        std::function<std::expected<void, std::string>(std::string_view)> read;
    };
    // The pointer argument only carries the type, so T can be deduced from a null pointer that is
    // never dereferenced. The inner lambda drops the record and keeps success or error, which
    // gives readers of different record types one signature to share a table.
    const auto reader = []<typename T>(T*) {
        return [](std::string_view text) -> std::expected<void, std::string> {
            auto read = read_json<T>(text);
            if (!read) {
                return std::unexpected(read.error());
            }
            return {};
        };
    };
    const std::vector<Case> cases{
        {"AppConfig", 5, reader(static_cast<AppConfig*>(nullptr))},
        {"ConnectionConfig", 19, reader(static_cast<ConnectionConfig*>(nullptr))},
        {"QueryTabsState", 2, reader(static_cast<QueryTabsState*>(nullptr))},
        {"QueryTab", 6, reader(static_cast<QueryTab*>(nullptr))},
        {"ManifestAsset", 3, reader(static_cast<ManifestAsset*>(nullptr))},
        {"Manifest", 4, reader(static_cast<Manifest*>(nullptr))},
        {"HistoryEntry", 5, reader(static_cast<HistoryEntry*>(nullptr))},
        {"CliTokenResponse", 1, reader(static_cast<CliTokenResponse*>(nullptr))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read("\"x\""), err("invalid type: string \"x\", expected struct " + c.name));
        EXPECT_EQ(c.read("true"), err("invalid type: boolean `true`, expected struct " + c.name));
        // An empty array is too short for all the listed records, as each has at least one
        // required position. CliTokenResponse, with one field, exercises the singular "element".
        EXPECT_EQ(c.read("[]"), err(fmt::format("invalid length 0, expected struct {} with {} element{}",
                                                c.name, c.fields, c.fields == 1 ? "" : "s")));
    }
}

// The two assets use the object and the array form side by side, so the form is chosen per value
// and not per document. An empty sha256 is accepted as long as it is present.
TEST(ManifestReading, RequiredKeysDefaultsAndExtraKeys) {
    const auto manifest = manifest_from_json(R"( {
        "version": "v0.24.0", "page_url": "https://example.invalid/r", "published": 1,
        "assets": [
            {"name": "quietLighthouse-linux-x64", "url": "https://example.invalid/a", "sha256": "ab", "size": 3},
            ["quietLighthouse-linux-x64.AppImage", "https://example.invalid/b", ""]
        ]
    } )");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "v0.24.0");
    EXPECT_EQ(manifest->notes, "");
    ASSERT_EQ(manifest->assets.size(), 2U);
    EXPECT_EQ(manifest->assets[0],
              (ManifestAsset{"quietLighthouse-linux-x64", "https://example.invalid/a", "ab"}));
    EXPECT_EQ(manifest->assets[1].sha256, "");

    // The array form works for the outermost record too: two elements fill version and page_url,
    // and notes and assets stay empty.
    const auto minimal = manifest_from_json(R"(["1.0.0", "u"])");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(*minimal, (Manifest{"1.0.0", "u", "", {}}));
}

// All three positions of an asset are required, so both two and four elements are refused. Text
// after the closing brace is an error as well: the object ends at column 33, and the stray x is
// reported at column 35.
TEST(ManifestReading, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"version": "1", "page_url": "u", "assets": [{"name": "n", "url": "u"}]})",
         "missing field `sha256`"},
        {R"({"page_url": "u"})", "missing field `version`"},
        {R"({"version": "1", "version": "2", "page_url": "u"})", "duplicate field `version`"},
        {R"({"version": "1", "page_url": "u", "assets": [["n", "u"]]})",
         "invalid length 2, expected struct ManifestAsset with 3 elements"},
        {R"({"version": "1", "page_url": "u", "assets": [["n", "u", "", "x"]]})",
         "invalid length 4, expected struct ManifestAsset with 3 elements"},
        {R"({"version": "1", "page_url": "u", "assets": {}})", "invalid type: map, expected a sequence"},
        {R"({"version": 1.0, "page_url": "u"})", "invalid type: floating point `1.0`, expected a string"},
        {R"({"version": null, "page_url": "u"})", "invalid type: null, expected a string"},
        {R"({"version": "1", "page_url": "u"} x)",
         "parse error at line 1, column 35: syntax error while parsing value - invalid literal; expected end "
         "of input"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected "
         "'[', '{', or a literal"},
    };
    for (const auto& [json, error] : cases) {
        EXPECT_EQ(manifest_from_json(json), err(error)) << json;
    }
    // Repeated keys the record does not know are simply skipped.
    EXPECT_TRUE(manifest_from_json(R"({"x": 1, "x": 2, "version": "1", "page_url": "u"})"));
}

// The nesting sits under a key the record does not know, which shows that skipped values count
// towards the depth limit too. 100000 levels must come back as an ordinary error, while 100 arrays
// inside the object still pass.
TEST(ManifestReading, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = R"({"version": "1", "page_url": "u", "x": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    EXPECT_EQ(manifest_from_json(deep), err("recursion limit exceeded"));
    const std::string nested =
        R"({"version": "1", "page_url": "u", "x": )" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(manifest_from_json(nested));
}

// 18446744073709551615 is the largest 64-bit unsigned value; going through a signed integer or a
// double on the way would lose it.
TEST(HistoryReading, EntriesInOrderWithFullUnsignedRange) {
    const auto entries = history_from_json(R"([
  {"sql": "select 1", "connection": "a", "at": 18446744073709551615, "duration_ms": 0, "ok": true},
  {"sql": "x", "connection": "b", "at": 1, "duration_ms": 12, "ok": false, "more": {}}
])");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0], (HistoryEntry{"select 1", "a", 18446744073709551615ULL, 0, true}));
    EXPECT_EQ((*entries)[1], (HistoryEntry{"x", "b", 1, 12, false}));

    EXPECT_EQ(history_from_json(R"([{"sql": "", "connection": "", "at": -5, "duration_ms": 0, "ok": true}])"),
              err("invalid value: integer `-5`, expected u64"));
    EXPECT_EQ(history_from_json(R"([{"sql": "", "connection": "", "at": 0, "duration_ms": 0, "ok": 1}])"),
              err("invalid type: integer `1`, expected a boolean"));
    EXPECT_EQ(history_from_json(R"([{"sql": "", "connection": "", "at": 0, "ok": true}])"),
              err("missing field `duration_ms`"));
    EXPECT_EQ(history_from_json(R"({})"), err("invalid type: map, expected a sequence"));
}

// The integer case expects no value in the message, unlike the `1` quoted for a history entry,
// because here the value could be the secret itself.
TEST(CliTokenReading, TokenIsReadAndNeverEchoed) {
    const auto token =
        cli_token_from_json("\n {\"accessToken\": \"eyJ0\", \"expiresOn\": \"2030-01-01\"} \n");
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->access_token, "eyJ0");

    EXPECT_EQ(cli_token_from_json("{}"), err("missing field `accessToken`"));
    EXPECT_EQ(cli_token_from_json(R"({"accessToken": 424242})"),
              err("invalid type: integer, expected a string"));
    EXPECT_EQ(cli_token_from_json(R"({"accessToken": "a", "accessToken": "b"})"),
              err("duplicate field `accessToken`"));
    // A broken answer is reported without the excerpt of the input that the JSON reader
    // would quote.
    const auto broken = cli_token_from_json("{\"accessToken\": \"eyJhbGciOi\x01\"}");
    ASSERT_FALSE(broken);
    // The raw control character makes the string invalid JSON after the token text has been read.
    // The error may give the position but must not contain that text.
    EXPECT_EQ(broken.error().find("eyJhbGciOi"), std::string::npos) << broken.error();
    EXPECT_TRUE(broken.error().starts_with("parse error at line 1, column ")) << broken.error();
}

}  // namespace
}  // namespace ql::engine::config
