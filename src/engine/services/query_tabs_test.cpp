/*
 * Exercises the saved tab list through real files in a temporary configuration folder, then the
 * in-memory tab operations. The fixture redirects the folder through an environment variable, so
 * load_query_tabs and save_query_tabs run unchanged; write_file and read_file reach the same
 * "queries.toml" directly to plant input or inspect output. Loading is checked for a missing file,
 * repaired values and rejected content. The variable is process-wide state, so the fixture puts
 * the former value back after each test.
 */
#include "engine/services/query_tabs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ql::engine::services {
namespace {

namespace stdfs = std::filesystem;

// Points the configuration folder at a fresh temporary folder for one test.
class QueryTabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "ql-tabs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid once setenv changes the variable. An empty old_ means the variable was not set,
        // which TearDown restores by unsetting it.
        if (const char* old = std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR")) {
            old_ = old;
        }
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_) {
            ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", old_->c_str(), 1);
        } else {
            ::unsetenv("QUIETLIGHTHOUSE_CONFIG_DIR");
        }
        std::error_code ignored;
        stdfs::remove_all(dir_, ignored);
    }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a load right after sees the whole text. Opening also truncates, so successive cases
    // do not mix.
    void write_file(const std::string& text) const { std::ofstream(dir_ / "queries.toml", std::ios::binary) << text; }
    std::string read_file() const {
        std::ifstream in(dir_ / "queries.toml", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    stdfs::path dir_;
    std::optional<std::string> old_;
};

// Builds an unmodified tab without a connection or scope, the shape in which the loader returns a
// tab that names neither.
QueryTab tab(std::string name, std::string query = "", std::uint64_t cursor = 0) {
    return QueryTab{std::move(name), std::move(query), cursor, false, std::nullopt, std::nullopt};
}

TEST_F(QueryTabsTest, MissingFileGivesOneDefaultTab) {
    const auto state = load_query_tabs();
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, (QueryTabsState{{tab("Query 1")}, 0}));
    EXPECT_EQ(query_tabs_path(), dir_ / "queries.toml");
}

TEST_F(QueryTabsTest, SaveWritesFieldsInOrderAndLoadsBackUnmodified) {
    QueryTabsState state;
    state.tabs.push_back(QueryTab{"Ventes", "select 1", 3, true, "prod", std::nullopt});
    // The query gathers characters that need care in a TOML basic string: quotes, a backslash,
    // tab, CR, LF, a control character and multi-byte text. Caret 12 lies in the ASCII start of
    // the text, so clamping leaves it alone.
    state.tabs.push_back(QueryTab{"Mongo", "db.users.find({\"a\": 'b'})\n\tC:\\dir\r\n« é »\x01", 12, false,
                                  "mongo local", "admin"});
    state.tabs.push_back(tab("Vide"));
    state.active_tab = 1;
    ASSERT_TRUE(save_query_tabs(state));

    // Comparing the whole text pins the field order and shows that an unset connection or scope
    // writes no line at all.
    EXPECT_EQ(read_file(),
              "active_tab = 1\n"
              "\n[[tabs]]\nname = \"Ventes\"\nquery = \"select 1\"\ncursor_position = 3\nis_modified = true\n"
              "connection = \"prod\"\n"
              "\n[[tabs]]\nname = \"Mongo\"\n"
              "query = \"db.users.find({\\\"a\\\": 'b'})\\n\\tC:\\\\dir\\r\\n« é »\\u0001\"\n"
              "cursor_position = 12\nis_modified = false\nconnection = \"mongo local\"\nnosql_scope = \"admin\"\n"
              "\n[[tabs]]\nname = \"Vide\"\nquery = \"\"\ncursor_position = 0\nis_modified = false\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "queries.toml").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const auto loaded = load_query_tabs();
    ASSERT_TRUE(loaded) << loaded.error();
    QueryTabsState expected = state;
    // The first tab was saved with is_modified = true, but loading clears the flag; the rest must
    // come back equal.
    expected.tabs[0].is_modified = false;
    EXPECT_EQ(*loaded, expected);
}

TEST_F(QueryTabsTest, ReadsOtherStringForms) {
    // In TOML literal strings a backslash is an ordinary character, and a newline right after the
    // opening ''' is dropped. The query therefore starts at "line" and keeps its inner newline.
    write_file("active_tab = 0\n[[tabs]]\nname = 'lit\\eral'\nquery = '''\nline \"1\"\nline 2'''\ncursor_position = 0\n");
    const auto loaded = load_query_tabs();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tabs, (std::vector<QueryTab>{tab("lit\\eral", "line \"1\"\nline 2")}));
}

TEST_F(QueryTabsTest, EmptyTabListLoadsTheDefaultTab) {
    write_file("active_tab = 0\ntabs = []\n");
    const auto loaded = load_query_tabs();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, (QueryTabsState{{tab("Query 1")}, 0}));
}

TEST_F(QueryTabsTest, OutOfRangePositionsAreBroughtBack) {
    struct Case {
        const char* file;
        std::uint64_t active;
        std::uint64_t cursor;
    };
    // "é" is two bytes: 1 lies inside it.
    const Case cases[] = {
        {"active_tab = 7\n[[tabs]]\nname = 'a'\nquery = 'xé!'\ncursor_position = 2\n[[tabs]]\nname = 'b'\n"
         "query = ''\ncursor_position = 0\n",
         1, 1},
        {"active_tab = 3\ntabs = []\n", 0, 0},
        {"active_tab = 0\n[[tabs]]\nname = 'a'\nquery = 'xé!'\ncursor_position = 99\n", 0, 4},
        {"active_tab = 0\n[[tabs]]\nname = 'a'\nquery = 'xé!'\ncursor_position = 3\n", 0, 3},
    };
    // In 'xé!' the x is byte 0, é is bytes 1 and 2, and ! is byte 3, four bytes in all. Caret 2
    // steps back to 1, caret 99 becomes 4 (the end is allowed) and caret 3 stays. Active tab 7 of
    // two becomes 1; with no tabs the default one is added first, so active 3 becomes 0.
    for (const Case& c : cases) {
        write_file(c.file);
        const auto loaded = load_query_tabs();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->active_tab, c.active) << c.file;
        EXPECT_EQ(loaded->tabs.front().cursor_position, c.cursor) << c.file;
    }
}

TEST_F(QueryTabsTest, InvalidFilesFailWithTheReadersMessage) {
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"[[tabs]]\nname = 'a'\nquery = ''\ncursor_position = 0\n", "missing field `active_tab`"},
        {"active_tab = 0\n[[tabs]]\nquery = ''\ncursor_position = 0\n", "missing field `name`"},
        {"active_tab = 0\ntabs = [\n", "TOML parse error at line"},
        {"active_tab = -1\ntabs = []\n", "invalid value"},
    };
    for (const Case& c : cases) {
        write_file(c.file);
        const auto loaded = load_query_tabs();
        ASSERT_FALSE(loaded) << c.file;
        // A substring match is enough, as the full message may carry further detail such as the
        // position.
        EXPECT_NE(loaded.error().find(c.message), std::string::npos) << loaded.error();
    }

    stdfs::remove(dir_ / "queries.toml");
    // Something does exist at the path now, so lstat succeeds and the missing-file default must
    // not be used; the reader's refusal has to come through.
    stdfs::create_directory(dir_ / "queries.toml");
    const auto folder = load_query_tabs();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), (dir_ / "queries.toml").string() + " is not a regular file");

    // A FIFO would block the start for good.
    stdfs::remove(dir_ / "queries.toml");
    ASSERT_EQ(::mkfifo((dir_ / "queries.toml").c_str(), 0600), 0);
    const auto fifo = load_query_tabs();
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), (dir_ / "queries.toml").string() + " is not a regular file");
}

TEST_F(QueryTabsTest, NoConfigurationFolderFailsBothWays) {
    // A regular file cannot contain a folder, so a path below "blocker" can be neither opened nor
    // created. The load must report an error here instead of falling back to the default tab.
    std::ofstream(dir_ / "blocker") << "x";
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", (dir_ / "blocker" / "sub").c_str(), 1);
    EXPECT_FALSE(load_query_tabs());
    EXPECT_FALSE(save_query_tabs(QueryTabsState{{default_query_tab()}, 0}));
}

TEST(QueryTabList, NewAndClose) {
    QueryTabsState state{{default_query_tab()}, 0};
    // With a single tab the close is refused and the list keeps its one entry.
    EXPECT_FALSE(close_active_tab(state));
    EXPECT_EQ(state.tabs.size(), 1U);

    // Names come from the tab count plus one, so two calls on a one-tab list give "Query 2" and
    // "Query 3", the last one active at index 2.
    new_query_tab(state);
    new_query_tab(state);
    EXPECT_EQ(state.tabs.back(), tab("Query 3"));
    EXPECT_EQ(state.active_tab, 2U);

    // Closing the active last tab activates the new last one.
    EXPECT_TRUE(close_active_tab(state));
    EXPECT_EQ(state.tabs, (std::vector<QueryTab>{tab("Query 1"), tab("Query 2")}));
    EXPECT_EQ(state.active_tab, 1U);

    // Closing the first keeps position 0; the next new tab reuses the number 2.
    state.active_tab = 0;
    EXPECT_TRUE(close_active_tab(state));
    EXPECT_EQ(state.active_tab, 0U);
    new_query_tab(state);
    EXPECT_EQ(state.tabs, (std::vector<QueryTab>{tab("Query 2"), tab("Query 2")}));
    EXPECT_EQ(state.active_tab, 1U);
}

}  // namespace
}  // namespace ql::engine::services
