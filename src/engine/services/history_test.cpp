/*
 * Exercises the history list, its JSON file, the search and the choice of the file's folder. List
 * and search tests work in memory; the others use real files in a new temporary folder for each
 * test, removed afterwards. The path tests also steer history_path through environment variables,
 * which guards put back when the test ends. Most file tests go through load_history, so a failed
 * read shows up as an empty list that still has its path.
 */
#include "engine/services/history.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::engine::services {
namespace {

namespace stdfs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        // An empty optional means the variable was not set before, which differs from set but
        // empty, so it is removed rather than set to "".
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after another guard had changed
    // it.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so it needs a writable buffer,
        // and dir_ can be set only after the call.
        std::string pattern = (stdfs::temp_directory_path() / "ql-history-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code keeps a failed removal from throwing out of the
        // teardown.
        std::error_code ignored;
        stdfs::remove_all(dir_, ignored);
    }

    static void write_file(const stdfs::path& path, const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file when the function returns.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const stdfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode_of(const stdfs::path& path) {
        struct stat st {};
        // EXPECT rather than ASSERT, since the fatal form can be used only in functions returning
        // void.
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Drops the file type bits and keeps the permissions: 0100600 becomes 0600.
        return st.st_mode & 07777;
    }

    stdfs::path dir_;
};

// The defaults let a test name only the fields it is about. Entries built with the same defaults
// still differ when sql or connection differs.
HistoryEntry entry(std::string sql, std::string connection, std::uint64_t at = 1, std::uint64_t duration = 5,
                   bool ok = true) {
    return HistoryEntry{std::move(sql), std::move(connection), at, duration, ok};
}

// Reduces the list to its statements, oldest first, for comparing order.
std::vector<std::string> sqls(const History& history) {
    std::vector<std::string> out;
    for (const auto& e : history.entries) {
        out.push_back(e.sql);
    }
    return out;
}

TEST(HistoryAdd, RepeatOfNewestMergesOtherwiseAppends) {
    History history;
    add_history_entry(history, entry("select 1", "pg", 10, 3, true));
    // Same statement and connection as the newest entry, so its time, duration and result
    // overwrite the old ones instead of adding a row.
    add_history_entry(history, entry("select 1", "pg", 20, 7, false));
    ASSERT_EQ(history.entries.size(), 1U);
    EXPECT_EQ(history.entries[0], entry("select 1", "pg", 20, 7, false));

    // Another connection makes it a new entry. The last "select 1" is appended too, because only
    // the newest entry is compared and that is "select 2" by then.
    add_history_entry(history, entry("select 1", "mysql", 30));
    add_history_entry(history, entry("select 2", "mysql", 40));
    add_history_entry(history, entry("select 1", "mysql", 50));
    EXPECT_EQ(sqls(history), (std::vector<std::string>{"select 1", "select 1", "select 2", "select 1"}));
}

TEST(HistoryAdd, LineEndsBecomeLineFeedsBeforeComparing) {
    History history;
    // Traced: CR LF gives one LF, the lone CR after b gives one, and in CR CR LF the first CR
    // gives one and the pair another, hence the empty line before d.
    add_history_entry(history, entry("a\r\nb\rc\r\r\nd", "pg", 1));
    ASSERT_EQ(history.entries.size(), 1U);
    EXPECT_EQ(history.entries[0].sql, "a\nb\nc\n\nd");
    // This text already has plain line feeds and equals the stored one, so it merges and only the
    // time moves to 2.
    add_history_entry(history, entry("a\nb\nc\n\nd", "pg", 2));
    ASSERT_EQ(history.entries.size(), 1U);
    EXPECT_EQ(history.entries[0].at, 2U);
}

TEST(HistoryAdd, KeepsTheNewest500) {
    History history;
    // The statements differ, so none merge; the 501st entry pushes out "select 0".
    for (int i = 0; i < 501; ++i) {
        add_history_entry(history, entry(fmt::format("select {}", i), "pg"));
    }
    ASSERT_EQ(history.entries.size(), HISTORY_LIMIT);
    EXPECT_EQ(history.entries.front().sql, "select 1");
    EXPECT_EQ(history.entries.back().sql, "select 500");
}

TEST_F(HistoryTest, FileFormatIsPrettyJsonInFieldOrder) {
    History history;
    history.path = dir_ / "history.json";
    EXPECT_EQ(history_to_json(history), "[]");

    add_history_entry(history, entry("select \"x\"\nfrom t\\u", "prod é", 1700000000, 42, true));
    add_history_entry(history, entry("bad", "pg", 2, 0, false));
    ASSERT_TRUE(save_history(history));
    EXPECT_EQ(read_file(history.path),
              "[\n"
              "  {\n"
              "    \"sql\": \"select \\\"x\\\"\\nfrom t\\\\u\",\n"
              "    \"connection\": \"prod é\",\n"
              "    \"at\": 1700000000,\n"
              "    \"duration_ms\": 42,\n"
              "    \"ok\": true\n"
              "  },\n"
              "  {\n"
              "    \"sql\": \"bad\",\n"
              "    \"connection\": \"pg\",\n"
              "    \"at\": 2,\n"
              "    \"duration_ms\": 0,\n"
              "    \"ok\": false\n"
              "  }\n"
              "]");
    EXPECT_EQ(mode_of(history.path), 0600U);

    // Reading back must give equal entries and the same path, so escaping and parsing undo each
    // other for valid UTF-8.
    const History loaded = load_history(history.path);
    EXPECT_EQ(loaded.entries, history.entries);
    EXPECT_EQ(loaded.path, history.path);

    // Control characters survive; bytes that are not UTF-8 must not make the file unreadable.
    add_history_entry(history, entry("a\x01\b\f\t\x1f\x7f b\xff", "\xc3", 3));
    ASSERT_TRUE(save_history(history));
    const History repaired = load_history(history.path);
    ASSERT_EQ(repaired.entries.size(), 3U);
    // The expected entry is spelled out because the repair happens while writing: the list in
    // memory still holds the raw 0xFF and 0xC3 bytes, and the loaded one holds EF BF BD, which is
    // U+FFFD, in their place.
    EXPECT_EQ(repaired.entries.back(), entry("a\x01\b\f\t\x1f\x7f b\xef\xbf\xbd", "\xef\xbf\xbd", 3));
}

TEST_F(HistoryTest, UnusableFilesLoadEmpty) {
    const stdfs::path path = dir_ / "history.json";
    // In turn: no JSON at all, an object where an array is needed, an entry lacking fields, and an
    // empty file.
    for (const std::string text : {"not json", "{\"sql\": 1}", "[{\"sql\": \"x\"}]", ""}) {
        write_file(path, text);
        const History loaded = load_history(path);
        EXPECT_TRUE(loaded.entries.empty()) << text;
        // The path survives a failed load, so a later save knows where to write.
        EXPECT_EQ(loaded.path, path);
    }
    // A missing file is not an error for read_history; it returns an empty list before trying to
    // read.
    EXPECT_TRUE(load_history(dir_ / "absent.json").entries.empty());
}

// A FIFO, a folder or an endless file planted as history.json loads as an empty history at
// once, instead of keeping the window from opening.
TEST_F(HistoryTest, OnlyARegularFileOfBoundedSizeIsRead) {
    // Nothing has this FIFO open for writing, so a plain blocking open for reading would wait
    // without end.
    const stdfs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const stdfs::path huge = dir_ / "huge.json";
    write_file(huge, R"([{"sql":"x","connection":"c","at":1,"duration_ms":1,"ok":true}])");
    // 65 MiB is just above the 64 MiB limit. The file begins with a valid entry, yet none of it
    // may turn up in the list.
    stdfs::resize_file(huge, std::uintmax_t{65} << 20);  // the rest is NUL bytes
    stdfs::create_directory(dir_ / "folder.json");
    for (const stdfs::path& path : {fifo, huge, dir_ / "folder.json"}) {
        // Loading runs on its own thread so that a blocked read becomes a reported failure. The
        // lambda refers to path, which is fine because get() waits for the thread within the same
        // pass.
        auto loading = std::async(std::launch::async, [&] { return load_history(path); });
        // After a timeout get() would still block, so the branch first releases a reader stuck on
        // the FIFO.
        if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << path << ": loading is stuck";
            ::close(::open(fifo.c_str(), O_WRONLY));  // a writer that comes and goes ends the read
        }
        const History loaded = loading.get();
        EXPECT_TRUE(loaded.entries.empty()) << path;
        EXPECT_EQ(loaded.path, path);
    }
}

TEST_F(HistoryTest, LoadingAppliesTheListRules) {
    std::string text = "[";
    for (int i = 0; i < 600; ++i) {
        // Doubled braces are literal ones for fmt. The first placeholder is the separating comma,
        // left out for entry 0.
        text += fmt::format(R"({}{{"sql":"q{}","connection":"c","at":{},"duration_ms":1,"ok":true}})",
                            i == 0 ? "" : ",", i, i);
    }
    // Two consecutive runs of one statement, written by an older version, load as one.
    text += R"(,{"sql":"q599","connection":"c","at":9999,"duration_ms":1,"ok":false}])";
    const stdfs::path path = dir_ / "history.json";
    write_file(path, text);

    const History loaded = load_history(path);
    // The file holds 601 entries. The last merges into q599, leaving 600, and dropping the oldest
    // 100 makes q100 the first.
    ASSERT_EQ(loaded.entries.size(), HISTORY_LIMIT);
    EXPECT_EQ(loaded.entries.front().sql, "q100");
    EXPECT_EQ(loaded.entries.back(), entry("q599", "c", 9999, 1, false));
}

TEST_F(HistoryTest, SaveFailureIsReported) {
    write_file(dir_ / "file", "x");
    History history;
    // A regular file stands where a folder is needed, so no file can be created below it, whatever
    // rights the user has.
    history.path = dir_ / "file" / "history.json";
    add_history_entry(history, entry("select 1", "pg"));
    EXPECT_FALSE(save_history(history));
    // A failed save leaves the list in memory as it was.
    EXPECT_EQ(history.entries.size(), 1U);
}

TEST(HistorySearch, AllWordsCaseInsensitiveNewestFirst) {
    History history;
    add_history_entry(history, entry("SELECT * FROM Orders", "prod"));
    add_history_entry(history, entry("select * from users", "prod"));
    add_history_entry(history, entry("delete from orders", "staging"));
    add_history_entry(history, entry("UPDATE Événements SET x = 1", "prod"));
    add_history_entry(history, entry("select * from orders", "PROD-eu"));

    // The view filters while it is walked and refers to history, so the positions are copied into
    // a vector to compare them.
    auto positions = [&history](std::vector<std::string> words) {
        std::vector<std::size_t> out;
        for (std::size_t i : history_search_matches(history, std::move(words))) {
            out.push_back(i);
        }
        return out;
    };
    // No words match each entry, which shows the plain order: newest first.
    EXPECT_EQ(positions({}), (std::vector<std::size_t>{4, 3, 2, 1, 0}));
    // Both words must occur, but one may be in the statement and the other in the connection.
    // Entry 4 matches through "PROD-eu" in lower case; entry 1 has the connection but not
    // "orders".
    EXPECT_EQ(positions({"orders", "prod"}), (std::vector<std::size_t>{4, 0}));
    EXPECT_EQ(positions({"staging", "orders"}), (std::vector<std::size_t>{2}));
    // Folding has to cover letters beyond ASCII: the stored statement has a capital É. The search
    // words are expected in lower case already.
    EXPECT_EQ(positions({"événements"}), (std::vector<std::size_t>{3}));
    // Statement and connection are separate texts: no word spans the line feed.
    EXPECT_EQ(positions({"ordersstaging"}), (std::vector<std::size_t>{}));
    EXPECT_EQ(positions({"nothing"}), (std::vector<std::size_t>{}));
}

class HistoryPathTest : public HistoryTest {
protected:
    void SetUp() override {
        // Must come first, since it creates dir_, on which the paths below are built.
        HistoryTest::SetUp();
        // A regular file; a configuration folder asked for below it cannot be created.
        write_file(dir_ / "blocker", "x");
        tmp_ = dir_ / "tmp";
        stdfs::create_directory(tmp_);
        // Has to match the name history_path builds from the effective user id. The folder is not
        // created here, so each test decides what stands at that place.
        private_ = tmp_ / fmt::format("quietLighthouse-{}", ::geteuid());
    }

    stdfs::path tmp_;
    stdfs::path private_;
};

TEST_F(HistoryPathTest, ConfigFolderHoldsHistoryJson) {
    const EnvGuard config("QUIETLIGHTHOUSE_CONFIG_DIR", (dir_ / "config").string());
    // Comparing the expected object with a path is true only when it holds a value and that value
    // is equal, so an error fails here too.
    EXPECT_EQ(history_path(), dir_ / "config" / "history.json");
}

TEST_F(HistoryPathTest, WithoutConfigFolderUsesAPrivateTemporaryFolder) {
    // A configuration folder that cannot be created counts as none.
    const EnvGuard config("QUIETLIGHTHOUSE_CONFIG_DIR", (dir_ / "blocker" / "config").string());
    const EnvGuard tmpdir("TMPDIR", tmp_.string());

    const auto path = history_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, private_ / "quietLighthouse-history.json");
    EXPECT_EQ(mode_of(private_), 0700U);

    History history = load_history(*path);
    add_history_entry(history, entry("select 1", "pg"));
    ASSERT_TRUE(save_history(history));
    EXPECT_EQ(mode_of(*path), 0600U);
    // The second history_path call finds the folder already there and accepts it, as it is still
    // private to this user.
    EXPECT_EQ(load_history(*history_path()).entries, history.entries);
}

TEST_F(HistoryPathTest, RefusesATemporaryFolderSomeoneElseCouldUse) {
    const EnvGuard config("QUIETLIGHTHOUSE_CONFIG_DIR", (dir_ / "blocker" / "config").string());
    const EnvGuard tmpdir("TMPDIR", tmp_.string());

    ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
    // chmod sets the mode exactly, while the mode given to mkdir is reduced by the umask.
    ASSERT_EQ(::chmod(private_.c_str(), 0777), 0);
    EXPECT_FALSE(history_path());
    ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
    // The same folder is accepted once it is closed again, so the mode alone caused the refusal.
    EXPECT_TRUE(history_path());
    stdfs::remove(private_);

    // A link planted under our name, even to a folder of ours.
    stdfs::create_directory(dir_ / "elsewhere");
    // The target would pass the owner and mode checks itself; the refusal comes from lstat, which
    // looks at the link and not at what it points to.
    ASSERT_EQ(::chmod((dir_ / "elsewhere").c_str(), 0700), 0);
    stdfs::create_directory_symlink(dir_ / "elsewhere", private_);
    EXPECT_FALSE(history_path());
    stdfs::remove(private_);

    // mkdir reports that the name exists, and the check for a real folder then turns the plain
    // file down.
    write_file(private_, "");
    EXPECT_FALSE(history_path());
    stdfs::remove(private_);

    // Giving a folder to another user generally takes root, so the ownership check is tested only
    // then. The mode is 0700, which leaves the owner as the only reason to refuse.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(private_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(private_.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(history_path());
    }
}

}  // namespace
}  // namespace ql::engine::services
