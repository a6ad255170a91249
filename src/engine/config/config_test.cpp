/*
 * Checks how the application's settings become TOML text and back, and how passwords are split
 * from the file into a secret store and rejoined on load. The layout and reading tests work on
 * strings alone and pin exact bytes and exact error texts. The fixture tests go through the real
 * file: the configuration folder is redirected by an environment variable, then saves and loads
 * are compared with the file's text and the store's contents. Most of those use an in-memory store
 * that counts writes or fails on demand, while two go through the desktop keyring and need a
 * reachable Secret Service.
 */
#include "engine/config/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "engine/secrets/keyring.hpp"
#include "engine/secrets/secrets.hpp"

namespace ql::engine::config {
namespace {

namespace fs = std::filesystem;

// Counts writes so that a test can see which secrets a save touched; can be made to fail.
class RecordingStore : public secrets::SecretStore {
public:
    // An unknown account is a success holding an empty optional; the error side is kept for a
    // store that can't answer. Callers can so tell "no password saved" from "keyring locked".
    std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
        if (fail) {
            return std::unexpected(std::string("keyring locked"));
        }
        const auto found = values.find(std::string(account));
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::expected<void, std::string> set(std::string_view account, std::string_view value) override {
        if (fail) {
            return std::unexpected(std::string("keyring locked"));
        }
        // Counted after the failure check and without comparing values, so writing the same
        // password twice counts as two. That is what lets a test prove an unchanged save wrote
        // nothing.
        ++sets;
        values[std::string(account)] = std::string(value);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view account) override {
        if (fail) {
            return std::unexpected(std::string("keyring locked"));
        }
        // Counts the request even when the account has no entry, so a count of zero means no
        // removal was asked for at all.
        ++removes;
        values.erase(std::string(account));
        return {};
    }

    std::map<std::string, std::string> values;
    int sets = 0;
    int removes = 0;
    // While set, all three operations return the same error before touching the values or the
    // counters, so a failed call leaves no trace here.
    bool fail = false;
};

// A fresh configuration folder per test.
class ConfigDir : public ::testing::Test {
protected:
    // Points the configuration code at a new directory through the process environment. The
    // variable is shared by the whole process, so tests of this fixture can't run in parallel
    // threads.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ql-config-test-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // mutable string and is read back as the directory's name on the next line.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUIETLIGHTHOUSE_CONFIG_DIR");
        // The overload taking an error code keeps a failed cleanup from throwing out of the
        // teardown; the result is dropped on purpose.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    [[nodiscard]] fs::path file() const { return dir_ / "config.toml"; }
    // Reads in binary so comparisons see the exact bytes. A missing file gives an empty string
    // rather than an error, so a test expecting text also notices that nothing was saved.
    [[nodiscard]] std::string file_text() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Replaces whatever the file held, since an output stream opened this way truncates. It
    // bypasses the save code, which lets tests plant text that a save would not produce.
    void write_file(std::string_view text) const {
        std::ofstream out(file(), std::ios::binary);
        out << text;
    }

    fs::path dir_;
};

// Leaves everything but the name and type at its default. The optional fields are then absent from
// the text, while the database is still written as an empty string.
ConnectionConfig connection(std::string name, DbType type) {
    ConnectionConfig c;
    c.name = std::move(name);
    c.db_type = type;
    return c;
}

// Every field set, with non-default choices, to catch a field the writer or reader drops.
ConnectionConfig full_connection() {
    ConnectionConfig c = connection("Tout « plein »", DbType::Azure);
    // An empty host and a zero port are set, which differs from unset. A writer that skipped empty
    // or zero values would lose them, and the round trip would then compare unequal.
    c.host = "";
    c.port = 0;
    c.username = "sa";
    // The quote, backslash and newline all need escaping in a basic TOML string, as does the tab
    // in the second hidden schema on some writers, so the round trip also covers escaping.
    c.password = "p\"w\\d\n";
    c.database = "";
    c.azure_auth_method = AzureAuthMethod::InteractiveBrowser;
    c.tenant_id = "tenant";
    c.azure_client_id = "client";
    c.color = Rgb{0, 255, 7};
    c.ssl_mode = SslMode::VerifyFull;
    c.ssl_ca = "/etc/ssl/ca é.pem";
    c.flavor = DbFlavor::Redshift;
    c.db_auth = DbAuth::GcpIam;
    c.folder = "Prod/EU";
    c.hidden_schemas = {"pg_toast", "audit\ttab"};
    c.uri = "postgres://u@h/db";
    c.auth_source = "admin";
    return c;
}

// The top-level keys must come before the connections: in TOML, a key after a [[connections]]
// header belongs to that connection. The text also shows unset fields left out, such as the second
// connection's username, and a one-entry list on one line while the three colour parts take a line
// each.
TEST(ConfigLayout, TwoConnectionsDarkThemeOneFolderByteExact) {
    AppConfig config;
    config.theme = "dark";
    config.folders = {"Prod"};
    ConnectionConfig main = connection("Main", DbType::Postgres);
    main.host = "localhost";
    main.port = 5432;
    main.username = "alice";
    main.database = "app";
    main.color = Rgb{255, 128, 0};
    ConnectionConfig cache = connection("Cache", DbType::Redis);
    cache.host = "127.0.0.1";
    cache.port = 6379;
    cache.database = "0";
    cache.folder = "Prod";
    config.connections = {main, cache};

    const auto text = config_to_toml(config, false);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "theme = \"dark\"\n"
              "folders = [\"Prod\"]\n"
              "\n"
              "[[connections]]\n"
              "name = \"Main\"\n"
              "db_type = \"Postgres\"\n"
              "host = \"localhost\"\n"
              "port = 5432\n"
              "username = \"alice\"\n"
              "database = \"app\"\n"
              "color = [\n"
              "    255,\n"
              "    128,\n"
              "    0,\n"
              "]\n"
              "\n"
              "[[connections]]\n"
              "name = \"Cache\"\n"
              "db_type = \"Redis\"\n"
              "host = \"127.0.0.1\"\n"
              "port = 6379\n"
              "database = \"0\"\n"
              "folder = \"Prod\"\n");
    // Reading the text back proves the layout loses nothing, which the byte comparison alone would
    // not show.
    const auto back = config_from_toml(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

// With no connections there is no table header to write, yet the reader rejects a file without the
// `connections` key. An explicit empty array is therefore written, ahead of the other keys.
TEST(ConfigLayout, EmptyConnectionsComeFirstAndAloneForTheDefault) {
    const auto empty = config_to_toml(AppConfig{}, false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "connections = []\n");
    // Comparing the expected result with a plain value fails both when reading fails and when the
    // value differs, so no separate success check is needed.
    EXPECT_EQ(config_from_toml(*empty), AppConfig{});

    AppConfig config;
    config.last_connection = "x";
    config.skipped_version = "0.24.0";
    config.theme = "light";
    // Two entries make the list spread over several lines with a trailing comma, in contrast to
    // the single folder of the previous test.
    config.folders = {"A", "B/C"};
    const auto text = config_to_toml(config, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "connections = []\n"
              "last_connection = \"x\"\n"
              "skipped_version = \"0.24.0\"\n"
              "theme = \"light\"\n"
              "folders = [\n"
              "    \"A\",\n"
              "    \"B/C\",\n"
              "]\n");
    EXPECT_EQ(config_from_toml(*text), config);
}

// The layout depends on the number of entries, not on their length: "audit" alone stays on one
// line, and adding "pg_toast" puts each entry on its own indented line between the brackets.
TEST(ConfigLayout, HiddenSchemasOneLineForOneEntryFourLinesForTwo) {
    AppConfig config;
    ConnectionConfig c = connection("c", DbType::Postgres);
    c.hidden_schemas = {"audit"};
    config.connections = {c};
    auto text = config_to_toml(config, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[[connections]]\nname = \"c\"\ndb_type = \"Postgres\"\ndatabase = \"\"\n"
              "hidden_schemas = [\"audit\"]\n");

    config.connections[0].hidden_schemas.push_back("pg_toast");
    text = config_to_toml(config, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[[connections]]\nname = \"c\"\ndb_type = \"Postgres\"\ndatabase = \"\"\n"
              "hidden_schemas = [\n    \"audit\",\n    \"pg_toast\",\n]\n");
    EXPECT_EQ(config_from_toml(*text), config);
}

TEST(ConfigLayout, EveryFieldRoundTripsInDeclarationOrder) {
    AppConfig config;
    // The second connection has only defaults, so the same text covers fully set and almost empty
    // records next to each other, and values leaking from one into the other would show.
    config.connections = {full_connection(), connection("second", DbType::SQLite)};
    config.last_connection = "second";

    const auto with = config_to_toml(config, true);
    ASSERT_TRUE(with) << with.error();
    const auto back = config_from_toml(*with);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);

    // Key order follows the declaration order of the record.
    const std::vector<std::string> order{"name =",           "db_type =",
                                         "host =",           "port =",
                                         "username =",       "password =",
                                         "database =",       "azure_auth_method =",
                                         "tenant_id =",      "azure_client_id =",
                                         "color =",          "ssl_mode =",
                                         "ssl_ca =",         "flavor =",
                                         "db_auth =",        "folder =",
                                         "hidden_schemas =", "uri =",
                                         "auth_source ="};
    // The search position moves forward past each key found, so a key written earlier than its
    // turn is not found and the test fails. The leading newline ties the match to the start of a
    // line; without it "name =" would also match inside "username =".
    std::size_t at = 0;
    for (const auto& key : order) {
        const auto found = with->find("\n" + key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found + 1;
    }

    // Without passwords only the password key is gone.
    const auto without = config_to_toml(config, false);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->find("password"), std::string::npos);
    auto expected = config;
    // A password left out of the text reads back as unset, not as an empty string, so the expected
    // value is reset rather than cleared to "".
    expected.connections[0].password.reset();
    EXPECT_EQ(config_from_toml(*without), expected);
}

TEST(ConfigLayout, UnwritableValuesFailTheText) {
    AppConfig config;
    config.connections = {connection("c", DbType::Postgres)};
    // The byte 0xff can't occur in UTF-8, but a Linux path may contain it. The conversion has to
    // fail as a whole, because TOML text must be valid UTF-8 and a replaced character would name
    // another file.
    config.connections[0].ssl_ca = fs::path(std::string("/tmp/\xff.pem"));
    EXPECT_EQ(config_to_toml(config, false),
              std::unexpected(std::string("path contains invalid UTF-8 characters")));

    // Clearing the path leaves the host as the one bad value, so the second message can only come
    // from it.
    config.connections[0].ssl_ca.reset();
    // 0xc3 opens a two-byte sequence whose second byte is missing. For a string field the message
    // names the key, while the path message above does not.
    config.connections[0].host = std::string("h\xc3", 2);
    EXPECT_EQ(config_to_toml(config, false),
              std::unexpected(std::string("`host` contains invalid UTF-8 characters")));
}

// Unknown keys are accepted at the top level, even with nested content, and inside a connection.
// They are not kept in the record, so the next write drops them.
TEST(ConfigReading, UnknownKeysAreSkippedAndNotWrittenBack) {
    const auto config = config_from_toml(
        "extra = { deep = [1, 2] }\n"
        "theme = \"dark\"\n"
        "[[connections]]\n"
        "name = \"a\"\n"
        "db_type = \"MySQL\"\n"
        "colour = \"blue\"\n"
        "database = \"d\"\n");
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->connections.size(), 1U);
    // The misspelt or unknown key must not disturb its neighbours: fields that were not given stay
    // unset.
    EXPECT_FALSE(config->connections[0].host);
    const auto text = config_to_toml(*config, false);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "theme = \"dark\"\n\n[[connections]]\nname = \"a\"\ndb_type = \"MySQL\"\ndatabase = \"d\"\n");
}

TEST(ConfigReading, AlternativeFormsOfChoicesAndRecords) {
    // A choice as a one-key table, a connection as an array of its leading values.
    const auto config = config_from_toml(
        "connections = [\n"
        "  [\"pos\", \"SQLServer\", \"h\", 1433, \"sa\", \"pw\", \"master\"],\n"
        "  { name = \"tab\", db_type = { MongoDB = {} }, database = \"\", ssl_mode = { Require = {} } },\n"
        "]\n");
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->connections.size(), 2U);
    // Seven values fill the fields in declaration order, from the name to the database. Seven is
    // the shortest accepted form because the database is required: six values give an "invalid
    // length" error in the error table below, and fields after the seventh stay unset.
    const auto& pos = config->connections[0];
    EXPECT_EQ(pos.db_type, DbType::SQLServer);
    EXPECT_EQ(pos.port, 1433);
    EXPECT_EQ(pos.password, "pw");
    EXPECT_EQ(pos.database, "master");
    EXPECT_FALSE(pos.ssl_mode);
    EXPECT_EQ(config->connections[1].db_type, DbType::MongoDB);
    EXPECT_EQ(config->connections[1].ssl_mode, SslMode::Require);
}

// One row of the error table: the label identifies the row when a check fails, and the error is
// the complete expected text, position included. The TOML is an owning string because many rows
// are assembled at run time.
struct ErrorCase {
    const char* label;
    std::string toml;
    std::string error;
};

// A connection header followed by the given lines; the three required keys come first so
// that the line numbers of the case's own lines start at 5.
std::string with_connection(std::string_view lines) {
    return "[[connections]]\nname = \"a\"\ndb_type = \"Postgres\"\ndatabase = \"d\"\n" + std::string(lines);
}

TEST(ConfigReading, ErrorsNameTheProblemAndItsPosition) {
    // The wording depends on the number of choices: a type with two variants reads "expected `A`
    // or `B`", longer lists start with "one of". Adding a database type changes this text.
    const std::string all_db_types =
        "one of `Postgres`, `MySQL`, `SQLite`, `SQLServer`, `Azure`, `MongoDB`, `Redis`";
    const std::vector<ErrorCase> cases{
        {"no connections key", "theme = \"dark\"\n",
         "TOML parse error at line 1, column 1\nmissing field `connections`"},
        {"connection without database", "[[connections]]\nname = \"a\"\ndb_type = \"Postgres\"\n",
         "TOML parse error at line 1, column 1\nmissing field `database`"},
        {"lower-case variant", "[[connections]]\nname = \"a\"\ndb_type = \"postgres\"\ndatabase = \"\"\n",
         "TOML parse error at line 3, column 11\nunknown variant `postgres`, expected " + all_db_types},
        {"two variants listed", with_connection("db_auth = \"Token\"\n"),
         "TOML parse error at line 5, column 11\nunknown variant `Token`, expected `Password` or `GcpIam`"},
        {"port too large", with_connection("port = 70000\n"),
         "TOML parse error at line 5, column 8\ninvalid value: integer `70000`, expected u16"},
        {"port negative", with_connection("port = -1\n"),
         "TOML parse error at line 5, column 8\ninvalid value: integer `-1`, expected u16"},
        {"port as text", with_connection("port = \"5432\"\n"),
         "TOML parse error at line 5, column 8\ninvalid type: string \"5432\", expected u16"},
        {"port as float", with_connection("port = 1.5\n"),
         "TOML parse error at line 5, column 8\ninvalid type: floating point `1.5`, expected u16"},
        {"colour of two", with_connection("color = [1, 2]\n"),
         "TOML parse error at line 5, column 9\ninvalid length 2, expected an array of length 3"},
        {"colour of four", with_connection("color = [1, 2, 3, 4]\n"),
         "TOML parse error at line 5, column 9\ninvalid length 4, expected an array of length 3"},
        {"colour component too large", with_connection("color = [1, 2, 256]\n"),
         "TOML parse error at line 5, column 16\ninvalid value: integer `256`, expected u8"},
        {"colour as text", with_connection("color = \"red\"\n"),
         "TOML parse error at line 5, column 9\ninvalid type: string \"red\", expected an array of length 3"},
        {"list as text", with_connection("hidden_schemas = \"public\"\n"),
         "TOML parse error at line 5, column 18\ninvalid type: string \"public\", expected a sequence"},
        {"list of numbers", with_connection("hidden_schemas = [\"a\", 7]\n"),
         "TOML parse error at line 5, column 24\ninvalid type: integer `7`, expected a string"},
        {"name as number", "[[connections]]\nname = 5\ndb_type = \"Postgres\"\ndatabase = \"\"\n",
         "TOML parse error at line 2, column 8\ninvalid type: integer `5`, expected a string"},
        {"date as text", "connections = []\nlast_connection = 1979-05-27\n",
         "TOML parse error at line 2, column 19\ninvalid type: datetime, expected a string"},
        {"boolean as text", "connections = []\ntheme = true\n",
         "TOML parse error at line 2, column 9\ninvalid type: boolean `true`, expected a string"},
        {"connections as text", "connections = \"x\"\n",
         "TOML parse error at line 1, column 15\ninvalid type: string \"x\", expected a sequence"},
        {"connection as text", "connections = [\"x\"]\n",
         "TOML parse error at line 1, column 16\ninvalid type: string \"x\", expected struct "
         "ConnectionConfig"},
        {"positional connection too short", "connections = [[\"a\", \"Postgres\", \"h\", 1, \"u\", \"p\"]]\n",
         "TOML parse error at line 1, column 16\n"
         "invalid length 6, expected struct ConnectionConfig with 19 elements"},
        {"choice table with two keys", with_connection("ssl_mode = { Prefer = {}, Require = {} }\n"),
         "TOML parse error at line 5, column 12\ninvalid type: map, expected enum SslMode"},
        {"choice table naming no variant", with_connection("ssl_mode = { Strict = {} }\n"),
         "TOML parse error at line 5, column 12\nunknown variant `Strict`, expected one of `Disable`, "
         "`Prefer`, "
         "`Require`, `VerifyCa`, `VerifyFull`"},
        {"choice table with content", with_connection("ssl_mode = { Require = 1 }\n"),
         "TOML parse error at line 5, column 24\ninvalid type: integer `1`, expected unit variant"},
        {"choice as number", with_connection("flavor = 3\n"),
         "TOML parse error at line 5, column 10\ninvalid type: integer `3`, expected enum DbFlavor"},
        {"first error in file order", with_connection("port = \"x\"\ncolor = 5\n"),
         "TOML parse error at line 5, column 8\ninvalid type: string \"x\", expected u16"},
        {"syntax error", "connections = []\ntheme = \"dark\n",
         "TOML parse error at line 2, column 14\nError while parsing string: unescaped control characters "
         "other than TAB "
         "(U+0009) are explicitly prohibited"},
        {"key given twice", "connections = []\ntheme = \"a\"\ntheme = \"b\"\n",
         "TOML parse error at line 3, column 9\n"
         "Error while parsing key-value pair: cannot redefine existing string 'theme'"},
    };
    // An accepted document ends the test at once, because there would be no error to read. A wrong
    // message is only recorded, so one run reports the remaining mismatches too.
    for (const auto& c : cases) {
        const auto result = config_from_toml(c.toml);
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error(), c.error) << c.label;
    }
}

// Other fields quote the bad value in the message, as in "integer `5`". For the password and the
// URI the value may be a real secret typed without quotes, and error texts can end up on screen or
// in logs.
TEST(ConfigReading, SecretValuesOfTheWrongTypeAreNotEchoed) {
    for (const char* line :
         {"password = 918273\n", "password = 91.5\n", "uri = 4455\n", "password = false\n"}) {
        const auto result = config_from_toml(with_connection(line));
        ASSERT_FALSE(result) << line;
        // Each message is searched for all four values, so the checks don't have to be paired with
        // their input line.
        EXPECT_EQ(result.error().find("918273"), std::string::npos);
        EXPECT_EQ(result.error().find("91.5"), std::string::npos);
        EXPECT_EQ(result.error().find("4455"), std::string::npos);
        EXPECT_EQ(result.error().find("false"), std::string::npos);
        // The message must still say what was expected; hiding the value is no reason to return an
        // empty or vague error.
        EXPECT_NE(result.error().find("expected a string"), std::string::npos) << result.error();
    }
}

TEST(ConfigReading, AppConfigAsARecordValue) {
    // Only reachable where an AppConfig is nested in another document, but the same
    // machinery must word it.
    const auto read = [](std::string_view toml) -> std::expected<AppConfig, std::string> {
        auto value = parse_toml(toml);
        if (!value) {
            return std::unexpected(value.error());
        }
        // Takes the first entry of the root table without a check, so the document passed in must
        // have at least one key.
        auto config = read_value<AppConfig>(std::get<Value::Table>(value->data).front().value);
        if (!config) {
            // Passes on the message alone, without the position, which is why the texts expected
            // below have no "line, column" part.
            return std::unexpected(config.error().message);
        }
        return *config;
    };
    // Two values, for the connections and the last connection, are enough. With one value the
    // message names the full count of five fields, not the smallest accepted count.
    const auto positional = read("x = [[], \"last\"]\n");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->last_connection, "last");
    EXPECT_EQ(read("x = [[]]\n"),
              std::unexpected(std::string("invalid length 1, expected struct AppConfig with 5 elements")));
    EXPECT_EQ(read("x = 5\n"),
              std::unexpected(std::string("invalid type: integer `5`, expected struct AppConfig")));
}

TEST(ConfigLookups, FindConnectionIsExactAndReturnsTheFirst) {
    std::vector<ConnectionConfig> list;
    // Adding a second "dup" succeeds: names are not required to be unique, so lookups by name have
    // to define which one wins.
    push_connection(list, connection("dup", DbType::Postgres));
    push_connection(list, connection("dup", DbType::MySQL));
    push_connection(list, connection("Other", DbType::Redis));
    ASSERT_NE(find_connection(list, "dup"), nullptr);
    EXPECT_EQ(find_connection(list, "dup")->db_type, DbType::Postgres);
    EXPECT_EQ(find_connection(list, "other"), nullptr);
    // Comparing addresses shows that the lookup returns the element in the list, not a copy. Like
    // other pointers into a vector, it is invalidated when the list reallocates.
    EXPECT_EQ(find_connection(list, "Other"), &list[2]);

    const std::set<std::string> open{"dup"};
    // Success hands the name back; a name missing from the open set gives an error meant for the
    // user, in French and naming the connection.
    EXPECT_EQ(ensure_connected("dup", open), "dup");
    EXPECT_EQ(ensure_connected("Other", open), std::unexpected(std::string("Other n'est pas connectée")));
}

// A first start without a file is not an error, and loading must leave the folder empty: the file
// appears only once something is saved.
TEST_F(ConfigDir, MissingFileGivesTheDefaultAndCreatesNothing) {
    RecordingStore store;
    const auto config = load_config(store);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, AppConfig{});
    EXPECT_TRUE(fs::is_empty(dir_));

    ASSERT_TRUE(save_config(AppConfig{}, store, true));
    EXPECT_EQ(file_text(), "connections = []\n");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Only the owner may read or
    // write the file, since it can hold passwords when no lasting store is available.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(load_config(store), AppConfig{});
}

TEST_F(ConfigDir, PasswordMovesToTheStoreAndComesBack) {
    // Starts from a file with the password in plain text and an empty store. Loading takes the
    // password from the file, and the next save moves it out.
    write_file(with_connection("password = \"s3cret\"\n"));
    RecordingStore store;
    auto config = load_config(store);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->connections[0].password, "s3cret");

    ASSERT_TRUE(save_config(*config, store, true));
    EXPECT_EQ(file_text().find("password"), std::string::npos);
    EXPECT_EQ(file_text().find("s3cret"), std::string::npos);
    EXPECT_EQ(store.values.at(password_account("a")), "s3cret");
    // One write is the baseline for the next save, which must not add to it.
    EXPECT_EQ(store.sets, 1);

    const auto reloaded = load_config(store);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded, *config);

    // An unchanged password is not written to the keyring again.
    ASSERT_TRUE(save_config(*reloaded, store, true));
    EXPECT_EQ(store.sets, 1);
    EXPECT_EQ(store.removes, 0);

    // A cleared password does not come back from the store at the next load.
    auto cleared = *reloaded;
    // The save has to delete the stored entry as well. Leaving the field out of the file is not
    // enough, because the next load would find the old password in the store and fill it in again.
    cleared.connections[0].password.reset();
    ASSERT_TRUE(save_config(cleared, store, true));
    EXPECT_FALSE(store.values.contains(password_account("a")));
    EXPECT_EQ(load_config(store), cleared);
}

// Two connections may share a name; each keeps its own password and URI password, and the
// first keeps the account it always had.
TEST_F(ConfigDir, SameNamedConnectionsKeepTheirOwnPasswords) {
    AppConfig config;
    config.connections = {connection("prod", DbType::Postgres), connection("prod", DbType::MySQL),
                          connection("other", DbType::Postgres), connection("prod", DbType::SQLite)};
    config.connections[0].password = "first";
    config.connections[1].password = "second";
    config.connections[2].password = "third";
    config.connections[3].uri = "postgresql://u:fourth@h/db";
    RecordingStore store;
    ASSERT_TRUE(save_config(config, store, true));
    // The account carries the connection's place among those with the same name. The first has no
    // number, the second gets 2, and the fourth in the list is the third "prod", so its URI
    // password is under "uri-password.3:prod". "other" starts its own count.
    EXPECT_EQ(store.values.at("password:prod"), "first");
    EXPECT_EQ(store.values.at("password.2:prod"), "second");
    EXPECT_EQ(store.values.at("password:other"), "third");
    EXPECT_EQ(store.values.at("uri-password.3:prod"), "fourth");
    EXPECT_EQ(file_text().find("second"), std::string::npos);

    const auto reloaded = load_config(store);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded, config);
    // Occurrences count from zero per name, so the list prod, prod, other, prod gives 0, 1, 0, 2;
    // the number in an account name is one higher.
    EXPECT_EQ(name_occurrences(config.connections), (std::vector<std::size_t>{0, 1, 0, 2}));
}

// The same through the desktop keyring (the private Secret Service of the test run).
TEST_F(ConfigDir, SameNamedConnectionsKeepTheirOwnPasswordsInTheKeyring) {
    secrets::KeyringSecretStore store(secrets::secret_service_entries());
    // The keyring is shared by the whole session and outlives the test, so the process id keeps
    // concurrent runs out of each other's entries.
    const std::string name = "ql-config-test-" + std::to_string(::getpid());
    // A trial write tells whether a keyring can be used at all, before the test makes any
    // statement about it.
    const auto reachable = store.set(name + ":probe", "x");
    if (!reachable) {
        // A missing Secret Service is a failure on the build server, where a skip could go
        // unnoticed, and a skip on a developer's machine. An empty CI variable counts as not set.
        if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
            FAIL() << "no usable Secret Service: " << reachable.error();
        }
        GTEST_SKIP() << "no usable Secret Service: " << reachable.error();
    }
    (void)store.remove(name + ":probe");
    AppConfig config;
    config.connections = {connection(name, DbType::Postgres), connection(name, DbType::MySQL)};
    config.connections[0].password = "for-the-first-server";
    config.connections[1].password = "for-the-second-server";
    ASSERT_TRUE(save_config(config, store, true));
    const auto reloaded = load_config(store);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded, config);
    // Removing the temporary folder doesn't touch the keyring, so the entries are deleted here.
    // Both connections share one name, hence the index serves as the occurrence.
    for (std::size_t i = 0; i < 2; ++i) {
        (void)store.remove(password_account(name, i));
    }
}

// The desktop keyring's entries, counted.
struct CountedEntries final : secrets::KeyringEntries {
    // Every operation is counted before it is passed on, so failed calls count as well, and
    // results come back unchanged.
    std::unique_ptr<secrets::KeyringEntries> inner = secrets::secret_service_entries();
    int calls = 0;

    std::expected<std::optional<std::string>, std::string> get_password(std::string_view account) override {
        ++calls;
        return inner->get_password(account);
    }
    std::expected<void, std::string> set_password(std::string_view account, std::string_view value) override {
        ++calls;
        return inner->set_password(account, value);
    }
    std::expected<bool, std::string> delete_entry(std::string_view account) override {
        ++calls;
        return inner->delete_entry(account);
    }
    // Fetching all the passwords counts as one call however many entries there are, which is what
    // makes the single-call check on loading meaningful.
    std::expected<std::optional<std::map<std::string, std::string, std::less<>>>, std::string> all_passwords()
        override {
        ++calls;
        return inner->all_passwords();
    }
};

// Through the private Secret Service: a load reads every secret in one call, an unchanged
// save makes none, and a changed password rewrites only its own entry.
TEST_F(ConfigDir, LoadReadsTheKeyringOnceAndUnchangedSaveNever) {
    auto counted = std::make_unique<CountedEntries>();
    // Ownership moves into the store two lines further on; the reference keeps the counter
    // readable and is valid as long as the store keeps the object.
    CountedEntries& entries = *counted;
    secrets::KeyringSecretStore store(std::move(counted));
    const std::string name = "ql-config-count-" + std::to_string(::getpid());
    if (const auto reachable = store.set(name + ":probe", "x"); !reachable) {
        if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
            FAIL() << "no usable Secret Service: " << reachable.error();
        }
        GTEST_SKIP() << "no usable Secret Service: " << reachable.error();
    }
    ASSERT_TRUE(store.remove(name + ":probe"));
    AppConfig config;
    // Mixes the cases: numbers not divisible by 3 get a password and multiples of 5 a URI
    // password. So 1 has only a password, 0 only a URI password, 5 has both and 3 has neither.
    for (int i = 0; i < 30; ++i) {
        config.connections.push_back(connection(name + "-" + std::to_string(i), DbType::Postgres));
        if (i % 3 != 0) {
            config.connections.back().password = "pw-" + std::to_string(i);
        }
        if (i % 5 == 0) {
            config.connections.back().uri = "postgres://u:uri-pw-" + std::to_string(i) + "@h/db";
        }
    }
    config.connections[1].password = std::string(5000, 'p');  // several chunks
    ASSERT_TRUE(save_config(config, store, true));

    // A second store starts with no knowledge of what the first one wrote and with its count at
    // zero, as after a restart of the program.
    auto fresh_counted = std::make_unique<CountedEntries>();
    CountedEntries& fresh_entries = *fresh_counted;
    secrets::KeyringSecretStore fresh(std::move(fresh_counted));
    const auto loaded = load_config(fresh);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, config);
    // One call serves all 30 connections, including those that have no secret. Asking for each
    // account in turn would cost dozens of round trips.
    EXPECT_EQ(fresh_entries.calls, 1);

    ASSERT_TRUE(save_config(*loaded, fresh, true));
    // The count is unchanged since the load: the save can tell from what was already read that no
    // secret differs.
    EXPECT_EQ(fresh_entries.calls, 1);

    AppConfig changed = *loaded;
    changed.connections[2].password = "new-pw";
    ASSERT_TRUE(save_config(changed, fresh, true));
    // The count still includes the one call of the load, so changing one password may cost at most
    // three more, far below one per connection.
    EXPECT_LE(fresh_entries.calls, 4);
    // Loads through the first store, which wrote the old password itself before the second one
    // replaced it. The new password must appear, so a load can't rely on values the store
    // remembers from earlier.
    const auto reloaded = load_config(store);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(*reloaded, changed);

    // Confirms that the store really went through the counting object; a bypassed counter would
    // make the low counts above meaningless.
    EXPECT_GT(entries.calls, 0);
    // The names differ by their number, so each is the first of its name and has occurrence 0.
    // Both kinds of account are removed for all 30, without working out which ones were written.
    for (std::size_t i = 0; i < 30; ++i) {
        (void)store.remove(password_account(name + "-" + std::to_string(i), 0));
        (void)store.remove(uri_password_account(name + "-" + std::to_string(i), 0));
    }
}

TEST_F(ConfigDir, MemoryOnlyStoreKeepsPasswordsInTheFile) {
    AppConfig config;
    config.connections = {connection("a", DbType::Postgres)};
    config.connections[0].password = "kept";
    config.connections[0].uri = "postgres://u:urlpw@h/db";
    RecordingStore store;
    // The last argument says whether the store outlives the program. With false, taking secrets
    // out of the file would lose them at exit, so the password and the full URI stay in the text
    // and the store gets no write.
    ASSERT_TRUE(save_config(config, store, false));
    EXPECT_NE(file_text().find("password = \"kept\""), std::string::npos);
    EXPECT_NE(file_text().find("uri = \"postgres://u:urlpw@h/db\""), std::string::npos);
    EXPECT_EQ(store.sets, 0);
    // The store is still empty here, so the secrets can only have come from the file.
    EXPECT_EQ(load_config(store), config);
}

TEST_F(ConfigDir, UriPasswordIsStoredApartAndPutBack) {
    AppConfig config;
    config.connections = {connection("m", DbType::MongoDB), connection("r", DbType::Redis),
                          connection("plain", DbType::Postgres)};
    // The password runs from the first colon after the user name to the @, so it may contain a
    // colon itself. It is stored as "p%40ss:w", still percent-encoded, and putting it back gives
    // the same URI text. The host list and the query stay in the file.
    config.connections[0].uri = "mongodb://user:p%40ss:w@h1:27017,h2/db?authSource=admin";
    config.connections[1].uri = "redis://:onlypw@127.0.0.1:6379/0";
    // The colon and the @ in the query look like a password but come after the host, so the URI
    // must be written unchanged and no account created.
    config.connections[2].uri = "postgres://nobody@h/db?x=a:b@c";
    RecordingStore store;
    ASSERT_TRUE(save_config(config, store, true));
    const std::string text = file_text();
    EXPECT_NE(text.find("uri = \"mongodb://user@h1:27017,h2/db?authSource=admin\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("uri = \"redis://@127.0.0.1:6379/0\""), std::string::npos) << text;
    EXPECT_NE(text.find("uri = \"postgres://nobody@h/db?x=a:b@c\""), std::string::npos) << text;
    EXPECT_EQ(store.values.at(uri_password_account("m")), "p%40ss:w");
    EXPECT_EQ(store.values.at(uri_password_account("r")), "onlypw");
    EXPECT_FALSE(store.values.contains(uri_password_account("plain")));
    EXPECT_EQ(load_config(store), config);
}

TEST_F(ConfigDir, StoreFailuresFailTheSaveAndTheLoad) {
    write_file("connections = []\ntheme = \"old\"\n");
    AppConfig config;
    config.connections = {connection("a", DbType::Postgres)};
    config.connections[0].password = "pw";
    RecordingStore store;
    store.fail = true;
    // The failed save must leave the old file as it was. Writing a file without the password while
    // the store refused to take it would lose the password.
    EXPECT_EQ(save_config(config, store, true), std::unexpected(std::string("keyring locked")));
    EXPECT_EQ(file_text(), "connections = []\ntheme = \"old\"\n");

    // The file needs a connection for the load to have a secret to ask for. The load then fails
    // instead of returning the connection without a password, which a later save could mistake for
    // a cleared one.
    write_file(with_connection(""));
    EXPECT_EQ(load_config(store), std::unexpected(std::string("keyring locked")));
}

// The file alone makes no store call; the secrets put in afterwards give what one load gives.
TEST_F(ConfigDir, TheFileAloneThenItsSecretsGiveTheWholeLoad) {
    AppConfig config;
    config.connections = {connection("prod", DbType::Postgres), connection("prod", DbType::MySQL),
                          connection("m", DbType::MongoDB)};
    config.connections[0].password = "first";
    config.connections[1].password = "second";
    config.connections[2].uri = "mongodb://user:pw@h/db";
    RecordingStore store;
    ASSERT_TRUE(save_config(config, store, true));

    store.fail = true;  // any store call would fail the file-only load
    auto file_only = load_config_file();
    ASSERT_TRUE(file_only) << file_only.error();
    // Until the secrets are filled in, a password missing here means "not read yet" just as well
    // as "none", and the URI lacks its password part.
    EXPECT_EQ(file_only->connections[0].password, std::nullopt);
    EXPECT_EQ(file_only->connections[2].uri, "mongodb://user@h/db");
    EXPECT_EQ(fill_secrets(*file_only, store), std::unexpected(std::string("keyring locked")));

    store.fail = false;
    // Reads the file again so that the second attempt starts from the file's own state and not
    // from what the failed one left.
    file_only = load_config_file();
    ASSERT_TRUE(file_only);
    ASSERT_TRUE(fill_secrets(*file_only, store));
    EXPECT_EQ(*file_only, config);
}

// Changes made while the secrets were being read keep what was changed and gain only the
// secrets they lack, each from the same connection.
TEST(MergeSecrets, OnlyWhatIsMissingFromTheSameConnection) {
    AppConfig loaded;
    loaded.connections = {connection("prod", DbType::Postgres), connection("prod", DbType::MySQL),
                          connection("m", DbType::MongoDB), connection("gone", DbType::Postgres)};
    loaded.connections[0].password = "first";
    loaded.connections[1].password = "second";
    loaded.connections[2].uri = "mongodb://user:pw@h/db";
    loaded.connections[3].password = "old";

    AppConfig target;
    // Connections are paired by name and by place among equal names, not by list index: the last
    // entry is the third "prod", and the loaded side has only two, so it gets nothing. "new" has
    // no partner either.
    target.connections = {connection("prod", DbType::Postgres), connection("prod", DbType::MySQL),
                          connection("m", DbType::MongoDB), connection("new", DbType::Postgres),
                          connection("prod", DbType::SQLite)};
    // A password entered while the store was still being read wins over the stored one, "second".
    target.connections[1].password = "typed meanwhile";
    target.connections[2].uri = "mongodb://user@h/db";
    merge_secrets(target, loaded);
    EXPECT_EQ(target.connections[0].password, "first");
    EXPECT_EQ(target.connections[1].password, "typed meanwhile");
    EXPECT_EQ(target.connections[2].uri, "mongodb://user:pw@h/db");
    EXPECT_EQ(target.connections[3].password, std::nullopt);
    EXPECT_EQ(target.connections[4].password, std::nullopt);  // a third "prod" had none

    // A uri edited to another address does not get the old one's password.
    ConnectionConfig moved = connection("m", DbType::MongoDB);
    // Name and type still match, but the host differs. Filling in the password would send it to a
    // server it was not meant for, so the edited URI stays as it is.
    moved.uri = "mongodb://user@elsewhere/db";
    merge_secrets(moved, loaded);
    EXPECT_EQ(moved.uri, "mongodb://user@elsewhere/db");
    ConnectionConfig single = connection("prod", DbType::Postgres);
    // A single connection has no list to count equal names in; here it receives the password of
    // the first "prod".
    merge_secrets(single, loaded);
    EXPECT_EQ(single.password, "first");
}

TEST_F(ConfigDir, UnsavableConfigLeavesTheFileAndTheStoreAlone) {
    write_file("connections = []\n");
    AppConfig config;
    config.connections = {connection("a", DbType::Postgres)};
    config.connections[0].password = "pw";
    // The password could be stored, but the path can't be written as text. Such a save has to fail
    // before it changes anything, or the store would hold a secret for a configuration that was
    // never saved.
    config.connections[0].ssl_ca = fs::path(std::string("\xfe"));
    RecordingStore store;
    EXPECT_EQ(save_config(config, store, true),
              std::unexpected(std::string("path contains invalid UTF-8 characters")));
    EXPECT_EQ(file_text(), "connections = []\n");
    EXPECT_TRUE(store.values.empty());
}

TEST_F(ConfigDir, LoadErrorsKeepTheFile) {
    // An array that is never closed. The file is compared afterwards because replacing an
    // unreadable file with defaults would destroy connections the user could still repair by hand.
    const std::string broken = "connections = [\n";
    write_file(broken);
    RecordingStore store;
    const auto config = load_config(store);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with("TOML parse error at line ")) << config.error();
    EXPECT_EQ(file_text(), broken);

    // A folder where the file should be is the system's read error.
    fs::remove(file());
    fs::create_directory(file());
    // The text names the path, and a directory gives the same message as the pipe and the device
    // tested below.
    EXPECT_EQ(load_config(store), std::unexpected(file().string() + " is not a regular file"));
}

// Files planted in the folder: each is refused at once with a clear error instead of
// hanging, filling memory or crashing every start.
TEST_F(ConfigDir, HostileFilesAreRefused) {
    RecordingStore store;
    // Opening a named pipe for reading normally blocks until a writer appears, so a plain open
    // would hang the start. The refusal has to come without waiting for data.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(load_config(store), std::unexpected(file().string() + " is not a regular file"));
    fs::remove(file());

    // The device delivers bytes without end, so reading to the end of the file would not finish.
    // The check must look at what the link leads to, since the link itself is neither a directory
    // nor a device.
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(load_config(store), std::unexpected(file().string() + " is not a regular file"));
    fs::remove(file());

    write_file("");
    // Sets the size to 16777217 bytes, one more than the limit of 16777216, without writing that
    // much data.
    fs::resize_file(file(), (std::size_t{16} << 20) + 1);
    EXPECT_EQ(load_config(store), std::unexpected(file().string() + " is larger than 16 MiB"));

    // Builds 10000 nested tables from a short line of text, well under the size limit, so a
    // separate depth limit is needed. A parser or destructor that recurses per level could
    // otherwise run out of stack.
    std::string dotted;
    std::string header = "[";
    for (int i = 0; i < 10000; ++i) {
        dotted += "a.";
        header += "a.";
    }
    // The depth is reached in two ways, by a dotted key and by a table header, and both must hit
    // the limit of 128 levels.
    for (const std::string& deep : {dotted + "b = 1\n", header + "b]\n"}) {
        write_file(deep);
        const auto config = load_config(store);
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().find("nested deeper than 128 levels") != std::string::npos) << config.error();
    }
}

}  // namespace
}  // namespace ql::engine::config
