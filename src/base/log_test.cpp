/*
 * Checks the logger from outside the process that runs it, because init_logging() may run only
 * once per process and may end it. The fixture gives each test a fresh temporary root; start()
 * points a child process at root_/cfg, sets the filter and NO_COLOR, starts logging and runs the
 * test's body there. The parent then judges the exit code, the standard error text and the
 * debug.log left behind, read back through log_text(). Where exact line text matters NO_COLOR is
 * "1", since lines otherwise carry colour codes.
 */
#include "base/log.hpp"

#include "base/test_child_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ql::base {
namespace {

namespace stdfs = std::filesystem;
using testing::ChildResult;
using testing::read_whole_file;
using testing::run_in_child;

constexpr std::string_view GUI = "quietLighthouse::gui";

// Drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two lines, so the
// size equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/ql-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
    }
    void TearDown() override {
        // The error_code overload does not throw for file system errors, so a failed clean-up
        // cannot turn into a test failure.
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }

    // Starts logging in a child with the given filter and NO_COLOR (nullopt = unset),
    // then runs `body` there.
    ChildResult start(std::optional<std::string> filter, std::optional<std::string> no_colour,
                      const std::function<int()>& body) const {
        // The variables are set inside the child and before init_logging(), so they are in place
        // when logging starts and do not leak into the next start().
        return run_in_child([&] {
            ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", (root_ / "cfg").c_str(), 1);
            // A string_view promises no terminating zero; the temporary string supplies one and
            // lives until the call returns.
            set_or_unset(std::string(LOG_FILTER_VAR).c_str(), filter);
            set_or_unset("NO_COLOR", no_colour);
            init_logging();
            return body();
        });
    }

    // Call it after start() has returned, when the child has done its writing.
    [[nodiscard]] std::string log_text() const { return read_whole_file(root_ / "cfg/debug.log"); }

    // Keeps "unset" apart from "set to nothing": nullopt removes the variable while "" leaves it
    // present but empty, a difference the filter and colour tests rely on.
    static void set_or_unset(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    stdfs::path root_;
};

// With no filter the threshold is Error for any target, so the warning disappears while both
// errors stay, even the one from outside the program's own module path.
TEST_F(LogFile, DefaultFilterWritesErrorsOnlyOneLinePerEvent) {
    const auto result = start(std::nullopt, "1", [] {
        log_warn(GUI, "window icon: {}", "missing");
        log_error(GUI, "cannot open {}", 42);
        log_error("mongoc", "library error");
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), 2U) << log_text();
    // The timestamp has six fractional digits and ends in Z; regex_match must cover the whole
    // line, so stray text before or after the record fails too.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR quietLighthouse::gui: cannot open 42)");
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" ERROR mongoc: library error")) << lines[1];
}

TEST_F(LogFile, FileIsOwnerOnlyAndTruncatedOnEachStart) {
    auto first = start(std::nullopt, "1", [] {
        log_error(GUI, "first run");
        return 0;
    });
    ASSERT_EQ(first.exit_code, 0);
    EXPECT_TRUE(contains(log_text(), "first run"));
    ::chmod((root_ / "cfg/debug.log").c_str(), 0644);

    // The log now has mode 0644, so the 0600 expected below shows that a start narrows an existing
    // file and does not merely create new ones that way.
    auto second = start(std::nullopt, "1", [] {
        log_error(GUI, "second run");
        return 0;
    });
    ASSERT_EQ(second.exit_code, 0);
    EXPECT_FALSE(contains(log_text(), "first run"));
    EXPECT_TRUE(contains(log_text(), "second run"));

    struct stat st {};
    ASSERT_EQ(::stat((root_ / "cfg/debug.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // SetUp() makes only root_, so cfg was created by the child's start and its 0700 comes from
    // there.
    ASSERT_EQ(::stat((root_ / "cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

// One event tried against one filter; `written` is the answer expected both from log_enabled() and
// from the file.
struct FilterCase {
    const char* filter;
    LogLevel level;
    std::string_view target;
    bool written;
};

// A directive covers its own path and what follows it after "::", so "quietLighthouse::gui" covers
// "quietLighthouse::gui::grid" but not "quietLighthouse::guide". The longest covering path wins
// whatever the order of the list. A bare level sets the default for uncovered targets, and a bare
// path lets everything under it through. Spaces, letter case and empty items do not matter.
TEST_F(LogFile, MostSpecificDirectiveOnWholePathSegmentsDecides) {
    const FilterCase cases[] = {
        {"quietLighthouse=debug", LogLevel::Debug, "quietLighthouse::gui", true},
        {"quietLighthouse=debug", LogLevel::Info, "quietLighthouse::engine::db::sqlserver", true},
        {"quietLighthouse=debug", LogLevel::Warn, "quietLighthouse", true},
        {"quietLighthouse=debug", LogLevel::Trace, "quietLighthouse::gui", false},
        {"quietLighthouse=debug", LogLevel::Warn, "mongoc", false},
        {"quietLighthouse=debug", LogLevel::Error, "mongoc", true},
        {"quietLighthouse=debug", LogLevel::Debug, "quietLighthouseExtra", false},
        {"quietLighthouse=debug,quietLighthouse::gui=off", LogLevel::Error, "quietLighthouse::gui::grid",
         false},
        {"quietLighthouse=debug,quietLighthouse::gui=off", LogLevel::Debug, "quietLighthouse::tui", true},
        {"quietLighthouse::gui=trace,quietLighthouse=error", LogLevel::Trace, "quietLighthouse::gui", true},
        {"quietLighthouse::gui=trace,quietLighthouse=error", LogLevel::Trace, "quietLighthouse::guide",
         false},
        {"quietLighthouse::engine", LogLevel::Trace, "quietLighthouse::engine::ops", true},
        {"quietLighthouse::engine", LogLevel::Info, "quietLighthouse::gui", false},
        {"warn", LogLevel::Warn, "anything", true},
        {"warn", LogLevel::Info, "anything", false},
        {"off", LogLevel::Error, "quietLighthouse", false},
        {"off,quietLighthouse=info", LogLevel::Info, "quietLighthouse::gui", true},
        {" quietLighthouse = DEBUG , ", LogLevel::Debug, "quietLighthouse::gui", true},
        {"", LogLevel::Warn, "quietLighthouse", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " / " + std::string(c.target));
        // Each row needs its own child because the filter is installed once, at start.
        const auto result = start(c.filter, "1", [&] {
            const bool enabled = log_enabled(c.level, c.target);
            // Called without regard to `enabled`, so log_event() has to apply the filter by itself
            // and come to the same answer.
            log_event(c.level, c.target, "probe");
            // 10 and 11 cannot be confused with status 1, which init_logging() uses when it cannot
            // start.
            return enabled ? 10 : 11;
        });
        EXPECT_EQ(result.exit_code, c.written ? 10 : 11);
        // Each start empties the file, so a "probe" found here was written by this row and not by
        // an earlier one.
        EXPECT_EQ(contains(log_text(), "probe"), c.written);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(LogFile, BadDirectiveIsReportedOnceAndTheOthersStillApply) {
    const auto result = start("quietLighthouse=loud,quietLighthouse::gui=debug", "1", [] {
        log_debug(GUI, "kept");
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0);
    // Only the faulty item is dropped: gui=debug after it still lets the debug event through.
    EXPECT_EQ(result.err, "ignoring `quietLighthouse=loud`: invalid level\n");
    EXPECT_TRUE(contains(log_text(), "kept"));

    // The first item has no target and the second has a space in its target, so two reports are
    // expected; the remaining "warn" must still enable the warning, which gives exit code 0.
    const auto more =
        start("=debug,a b=info,warn", "1", [] { return log_enabled(LogLevel::Warn, GUI) ? 0 : 1; });
    EXPECT_EQ(more.exit_code, 0);
    EXPECT_EQ(lines_of(more.err).size(), 2U) << more.err;
    EXPECT_TRUE(more.err.starts_with("ignoring `=debug`: ")) << more.err;
}

// The byte 0xFF never occurs in UTF-8. The whole value is then ignored without a report, so not
// even a bad level is mentioned and Debug stays off.
TEST_F(LogFile, FilterThatIsNotUnicodeCountsAsEmpty) {
    const auto result =
        start("quietLighthouse=debug\xFF", "1", [] { return log_enabled(LogLevel::Debug, GUI) ? 1 : 0; });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

TEST_F(LogFile, ColourCodesFollowNoColor) {
    struct Case {
        std::optional<std::string> no_colour;
        bool escapes;
    };
    // Only a non-empty, readable value turns colours off; empty, unset and undecodable values all
    // leave them on.
    const Case cases[] = {{"1", false}, {"", true}, {std::nullopt, true}, {"\xFF", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_colour ? "NO_COLOR=" + *c.no_colour : "NO_COLOR unset");
        const auto result = start(std::nullopt, c.no_colour, [] {
            log_error(GUI, "coloured?");
            return 0;
        });
        ASSERT_EQ(result.exit_code, 0);
        const std::string text = log_text();
        EXPECT_TRUE(contains(text, "coloured?"));
        EXPECT_EQ(contains(text, "\x1b["), c.escapes) << text;
        if (c.escapes) {
            // Red (31) begins right before the level word and is reset (0) right after it, so the
            // target and message follow in plain text.
            EXPECT_TRUE(contains(text, "\x1b[31mERROR\x1b[0m quietLighthouse::gui: coloured?")) << text;
        }
    }
}

// A server's notice with escape sequences and line breaks (RAISE WARNING E'\x1b]0;…') stays
// one record on one line, its controls visible and inert for `tail -f`.
TEST_F(LogFile, ControlCharactersOfAMessageAreEscaped) {
    const auto result = start(std::nullopt, "1", [] {
        // The literal is split after \x9b because a hex escape takes in all hex digits that follow
        // and would swallow the 1. The bytes c2 9b are U+009B in UTF-8, a control character beyond
        // ASCII.
        log_error(GUI, "server said: {}", "\x1b]0;pwned\x07\x1b[2J\r\nforged ERROR line\tend \xc2\x9b" "1m");
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string text = log_text();
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1U) << text;
    EXPECT_TRUE(lines[0].ends_with(
        " ERROR quietLighthouse::gui: server said: \\x1b]0;pwned\\x07\\x1b[2J\\x0d\\x0aforged ERROR line\tend \\u{9b}1m"))
        << lines[0];
    // Colours are off in this run, so an escape byte in the file could only have come from the
    // message.
    EXPECT_FALSE(contains(text, "\x1b"));
}

TEST_F(LogFile, LinesFromManyThreadsDoNotInterleave) {
    constexpr int THREADS = 8;
    constexpr int EACH = 500;
    const auto result = start("quietLighthouse=info", "1", [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([t] {
                // The letter is tied to the thread number, 'a' for 0 up to 'h' for 7, so a line
                // mixed from two threads gives itself away.
                const std::string padding(200, static_cast<char>('a' + t));
                for (int i = 0; i < EACH; ++i) {
                    log_info(GUI, "thread {} event {} {}", t, i, padding);
                }
            });
        }
        // Every thread is joined before the body returns, so all 4000 events are logged before the
        // child ends.
        for (auto& th : threads) {
            th.join();
        }
        return 0;
    });
    ASSERT_EQ(result.exit_code, 0);
    const auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * EACH));
    // \2{199} asks for 199 more copies of the captured letter, 200 in all. INFO has two spaces
    // before it because levels are padded to five characters.
    const std::regex line(R"(\S+Z  INFO quietLighthouse::gui: thread (\d) event \d+ ([a-h])\2{199})");
    int bad = 0;
    for (const auto& l : lines) {
        std::smatch m;
        // The conditional applies to the whole && expression: a line adds 0 only if it matches and
        // its letter fits its thread, such as 'c' for thread 2. The groups are read only after a
        // match.
        bad += std::regex_match(l, m, line) && m[2].str()[0] == 'a' + std::stoi(m[1].str()) ? 0 : 1;
    }
    EXPECT_EQ(bad, 0);
}

// The filter alone would allow this event; without init_logging() it must still be refused.
TEST_F(LogFile, NothingIsWrittenBeforeStart) {
    const auto result = run_in_child([] {
        ::setenv(std::string(LOG_FILTER_VAR).c_str(), "trace", 1);
        return log_enabled(LogLevel::Error, GUI) ? 1 : 0;
    });
    EXPECT_EQ(result.exit_code, 0);
}

TEST_F(LogFile, StartStopsWhenFolderOrFileCannotBeHad) {
    // A regular file stands where a parent folder is needed, so plain/sub cannot be created.
    // start() does not fit here because it always uses cfg.
    std::ofstream(root_ / "plain") << "x";
    const auto no_folder = run_in_child([&] {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", (root_ / "plain/sub").c_str(), 1);
        init_logging();
        return 0;
    });
    EXPECT_EQ(no_folder.exit_code, 1);
    EXPECT_EQ(no_folder.err, "Could not create config directory: Not a directory\n");

    // A directory already has the log's name, so the folder is fine and opening the file fails.
    // The body would return 0, so status 1 shows that init_logging() ended the process.
    stdfs::create_directories(root_ / "cfg/debug.log");
    const auto no_file = start(std::nullopt, std::nullopt, [] { return 0; });
    EXPECT_EQ(no_file.exit_code, 1);
    EXPECT_EQ(no_file.err, "Error: Is a directory\n");
}

// A link or a FIFO planted as the log: the program stops instead of emptying or
// narrowing the link's target, or hanging on the FIFO.
TEST_F(LogFile, NeverOpensThroughALinkOrAFifo) {
    const stdfs::path log = root_ / "cfg/debug.log";
    const stdfs::path victim = root_ / "victim.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // child starts.
    std::ofstream(victim) << "keep me";
    ::chmod(victim.c_str(), 0644);
    stdfs::create_directories(root_ / "cfg");
    ::chmod((root_ / "cfg").c_str(), 0700);
    stdfs::create_symlink(victim, log);
    const auto linked = start(std::nullopt, std::nullopt, [] { return 0; });
    EXPECT_EQ(linked.exit_code, 1);
    // Content and mode are both checked, as opening through the link could have emptied the file
    // or changed its permissions.
    EXPECT_EQ(read_whole_file(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U);

    // Removes the link itself, not the file it points to, and frees the name for the FIFO.
    stdfs::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // A plain open for writing would block on a FIFO without a reader, so getting an exit code at
    // all is part of the check.
    const auto fifo = start(std::nullopt, std::nullopt, [] { return 0; });
    EXPECT_EQ(fifo.exit_code, 1);

    // Giving a file to another user normally needs root, so this part is skipped for others. Root
    // could open the file regardless, which means the refusal must come from an ownership check.
    if (::geteuid() == 0) {
        stdfs::remove(log);
        std::ofstream(log) << "theirs";
        ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
        const auto foreign = start(std::nullopt, std::nullopt, [] { return 0; });
        EXPECT_EQ(foreign.exit_code, 1);
        EXPECT_EQ(foreign.err, "Error: " + log.string() + " is not a regular file of this user\n");
        EXPECT_EQ(read_whole_file(log), "theirs");
    }
}

}  // namespace
}  // namespace ql::base
