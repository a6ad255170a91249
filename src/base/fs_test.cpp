/*
 * Tests config_dir, write_atomic and StreamedFile on a real folder that the fixture makes anew for
 * each test, checking file contents, modes and exact error texts. Work that changes process-wide
 * state, such as the environment, working directory, umask, user or file size limit, runs in a
 * child through run_in_child. The child reports by exit code and printed text, and the parent
 * compares both with what it expects, then looks at the files left on disk. Exit codes 2 and 3
 * mean that the child's own setup failed, so they are not confused with a wrong result. Some
 * checks need root and are skipped or narrowed without it.
 */
#include "base/fs.hpp"

#include "base/test_child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <pwd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::base {
namespace {

namespace stdfs = std::filesystem;
using testing::read_whole_file;
using testing::run_in_child;

// Serves as both user and group id, for files given to another owner and for children that drop
// root.
constexpr uid_t UNPRIVILEGED_UID = 65534;

// Gives each test its own folder under /tmp and removes it afterwards, even when the test has
// taken permissions away inside it.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/ql-fs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        // A folder left at mode 0500 would keep an ordinary user from deleting its entries. The
        // iterator yields a folder before it descends into it, so each one is opened up in time
        // for its content to be visited.
        for (const auto& entry : stdfs::recursive_directory_iterator(root_, ec)) {
            if (entry.is_directory()) {
                stdfs::permissions(entry.path(), stdfs::perms::owner_all, ec);
            }
        }
        stdfs::remove_all(root_, ec);
    }

    // Keeps the low twelve bits, so a stray setuid, setgid or sticky bit also breaks a comparison
    // with 0700 or 0600. A failed stat is recorded as a test failure and yields 0, since st starts
    // zeroed.
    static mode_t mode_of(const stdfs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    // Looks in this one folder only, not below it. It knows temporaries by the ".tmp" prefix
    // alone: if the saving code names them otherwise, the checks for an empty result pass without
    // proving anything.
    static std::vector<std::string> temp_files_in(const stdfs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : stdfs::directory_iterator(folder)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".tmp")) {
                names.push_back(name);
            }
        }
        return names;
    }

    static void write_plain(const stdfs::path& path, std::string_view text, mode_t mode) {
        // The stream is a temporary object, so the file is flushed and closed at the end of this
        // statement. The chmod that follows sets the exact mode whatever the umask is.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }

    stdfs::path root_;
};

// --- config_dir -------------------------------------------------------------

struct EnvCase {
    const char* what;
    // In the three variables nullopt means unset and "" means set but empty, because config_dir
    // has to cope with both.
    std::optional<std::string> own_dir;  // QUIETLIGHTHOUSE_CONFIG_DIR
    std::optional<std::string> xdg;      // XDG_CONFIG_HOME
    std::optional<std::string> home;     // HOME
    std::string expected;                // relative to the test folder
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Runs config_dir in a child with the given environment (and working directory);
// its stdout is "ok:<path>" or "err:<message>".
std::string config_dir_in_child(const EnvCase& c, const stdfs::path& cwd) {
    // The environment and working directory belong to the whole process; changing them here would
    // leak into later tests.
    const auto result = run_in_child([&] {
        set_or_unset("QUIETLIGHTHOUSE_CONFIG_DIR", c.own_dir);
        set_or_unset("XDG_CONFIG_HOME", c.xdg);
        set_or_unset("HOME", c.home);
        if (::chdir(cwd.c_str()) != 0) {
            return 2;
        }
        const auto dir = config_dir();
        // The strings built in this expression live until printf returns, so the pointers from
        // c_str() stay valid.
        std::printf("%s", dir ? ("ok:" + dir->string()).c_str() : ("err:" + dir.error()).c_str());
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

TEST_F(TempFolder, ConfigDirFollowsTheEnvironment) {
    const std::string r = root_.string();
    // Values follow the field order of EnvCase: description, own folder, XDG, HOME, expected path.
    // Each case also sets the variables that must lose, so a wrong precedence shows up as a wrong
    // path.
    const EnvCase cases[] = {
        {"own folder is used as is", r + "/own/nested", r + "/xdg", r + "/home", r + "/own/nested"},
        {"relative own folder is taken from the working directory", "rel/cfg", std::nullopt, r + "/home",
         "rel/cfg"},
        {"empty own folder counts as unset", "", r + "/xdg", r + "/home", r + "/xdg/quiet-lighthouse"},
        {"relative XDG is ignored", std::nullopt, "xdg-rel", r + "/home",
         r + "/home/.config/quiet-lighthouse"},
        {"empty XDG is ignored", std::nullopt, "", r + "/home", r + "/home/.config/quiet-lighthouse"},
    };
    // The cases share one root_. The last one therefore finds home/.config/quiet-lighthouse
    // already made by the case before it, and so covers an existing folder too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(config_dir_in_child(c, root_), "ok:" + c.expected);
        // Only the child changed its working directory to root_, so the parent has to put root_ in
        // front of a relative result such as "rel/cfg" to find the folder.
        const stdfs::path made =
            stdfs::path(c.expected).is_absolute() ? stdfs::path(c.expected) : root_ / c.expected;
        EXPECT_TRUE(stdfs::is_directory(made));
        EXPECT_EQ(mode_of(made), 0700U);
    }
    // Parents it had to create are owner-only as well.
    EXPECT_EQ(mode_of(root_ / "home/.config"), 0700U);
}

// One folder is tried in three states: mode 0777 is refused, 0755 is accepted, and 0755 under
// another owner is refused again.
TEST_F(TempFolder, ConfigDirRefusesAFolderOthersCanChange) {
    const stdfs::path open_to_all = root_ / "open";
    stdfs::create_directories(open_to_all);
    ::chmod(open_to_all.c_str(), 0777);
    const EnvCase writable{"writable by others", open_to_all.string(), std::nullopt, std::nullopt, ""};
    const std::string refusal = "err:refusing " + open_to_all.string() +
                                ": the configuration folder must belong to this user and be writable by this "
                                "user alone";
    EXPECT_EQ(config_dir_in_child(writable, root_), refusal);
    ::chmod(open_to_all.c_str(), 0755);
    EXPECT_EQ(config_dir_in_child(writable, root_), "ok:" + open_to_all.string()) << "readable is fine";
    // Only root may give a folder away. The mode is still 0755 here, so the refusal can come from
    // the owner alone.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(open_to_all.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID), 0);
        EXPECT_EQ(config_dir_in_child(writable, root_), refusal);
    }
}

// With neither folder variable set and HOME empty or unset, the home must come from the password
// database. This creates folders in the real home of the user running the tests.
TEST_F(TempFolder, ConfigDirFallsBackToThePasswordDatabaseHome) {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
        GTEST_SKIP() << "the current user has no home folder in the password database";
    }
    const stdfs::path config = stdfs::path(entry->pw_dir) / ".config";
    const stdfs::path folder = config / "quiet-lighthouse";
    // Noted before config_dir runs, so that the cleanup removes only what the test caused to
    // exist. It uses rmdir, which refuses a folder that is not empty, and goes from the inner
    // folder to the outer.
    const bool had_config = stdfs::exists(config);
    const bool had_folder = stdfs::exists(folder);
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        EXPECT_EQ(config_dir_in_child({"", std::nullopt, std::nullopt, home, ""}, root_),
                  "ok:" + folder.string());
    }
    // Leave the real home as it was.
    if (!had_folder) {
        ::rmdir(folder.c_str());
    }
    if (!had_config) {
        ::rmdir(config.c_str());
    }
}

TEST_F(TempFolder, ConfigDirFailsWhenNoLocationCanBeDetermined) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to a user without a password entry";
    }
    // Counts up from an arbitrary id to one without a password entry, so that the lookup of a home
    // finds nothing.
    uid_t stranger = 54321;
    while (::getpwuid(stranger) != nullptr) {
        ++stranger;
    }
    const auto result = run_in_child([stranger] {
        ::unsetenv("QUIETLIGHTHOUSE_CONFIG_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", "", 1);
        // Done in the child because root cannot take its rights back after setuid.
        if (::setuid(stranger) != 0) {
            return 2;
        }
        const auto dir = config_dir();
        std::printf("%s", dir ? "ok" : dir.error().c_str());
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "Could not determine config directory");
}

// Three ways for a plain file to be in the way. As a parent ("file/sub") it gives "Not a
// directory"; as the folder itself it gives "File exists"; as XDG_CONFIG_HOME it is a parent
// again, since "quiet-lighthouse" is appended to it.
TEST_F(TempFolder, ConfigDirReportsTheSystemErrorWhenTheFolderCannotBeMade) {
    write_plain(root_ / "file", "x", 0600);
    const std::string r = root_.string();
    EXPECT_EQ(config_dir_in_child({"", r + "/file/sub", std::nullopt, std::nullopt, ""}, root_),
              "err:Not a directory");
    EXPECT_EQ(config_dir_in_child({"", r + "/file", std::nullopt, std::nullopt, ""}, root_),
              "err:File exists");
    EXPECT_EQ(config_dir_in_child({"", std::nullopt, r + "/file", std::nullopt, ""}, root_),
              "err:Not a directory");
}

// --- write_atomic -----------------------------------------------------------

TEST_F(TempFolder, SaveCreatesMissingFoldersAndReplacesContentWithMode0600) {
    const stdfs::path target = root_ / "a/b/config.toml";
    ASSERT_TRUE(write_atomic(target, "first"));
    EXPECT_EQ(read_whole_file(target), "first");
    EXPECT_EQ(mode_of(root_ / "a"), 0700U);
    EXPECT_EQ(mode_of(root_ / "a/b"), 0700U);

    ::chmod(target.c_str(), 0644);
    const std::string big(1 << 20, 'z');
    ASSERT_TRUE(write_atomic(target, big));
    EXPECT_EQ(read_whole_file(target), big);
    // The file was set to 0644 just before, so 0600 shows that the save does not carry over the
    // mode of the file it replaces.
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_TRUE(temp_files_in(root_ / "a/b").empty());

    // Empty content is a valid save: the 1 MiB file becomes an empty one and is neither kept nor
    // removed.
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(read_whole_file(target), "");
}

TEST_F(TempFolder, SaveOfABareNameUsesTheWorkingDirectoryAndIgnoresTheUmask) {
    const auto result = run_in_child([&] {
        ::umask(0777);  // would leave a file created with plain 0600 unreadable
        if (::chdir(root_.c_str()) != 0) {
            return 2;
        }
        // A bare name has no parent path, so the temporary file has to go into the working
        // directory. Exit code 1 stands for a failed save, 2 for a failed chdir.
        return write_atomic("bare.json", "{}") ? 0 : 1;
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_whole_file(root_ / "bare.json"), "{}");
    EXPECT_EQ(mode_of(root_ / "bare.json"), 0600U);
}

TEST_F(TempFolder, SaveThatFailsWhileWritingLeavesTheOldFileWhole) {
    const stdfs::path target = root_ / "history.json";
    write_plain(target, "old content", 0600);
    const auto result = run_in_child([&] {
        // The file size limit makes write() fail part way with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        // The save needs 65536 bytes, so it hits the limit after at most 4096. SIGXFSZ is ignored
        // above because its default action would kill the child before write could return EFBIG.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        const auto saved = write_atomic(target, std::string(64 * 1024, 'n'));
        std::printf("%s", saved ? "saved" : saved.error().c_str());
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "File too large");
    EXPECT_EQ(read_whole_file(target), "old content");
    EXPECT_TRUE(temp_files_in(root_).empty());
}

// Small pieces are gathered and large ones written as they come: either way the file holds
// them in order once committed, and until then the old file is what readers see. One never
// committed leaves the old file and no temporary; a missing folder fails unless asked for.
TEST_F(TempFolder, AStreamedFileHoldsItsPiecesInOrderOnlyOnceCommitted) {
    const stdfs::path target = root_ / "out/keys.json";
    stdfs::create_directories(target.parent_path());
    write_plain(target, "old", 0644);
    std::string expected;
    {
        StreamedFile file(target);
        ASSERT_TRUE(file.ok());
        // With a flush size of 1 MiB (1048576 bytes), the first two pieces make 716803 bytes and
        // the third brings the sum to 1228803, past the limit. The 3 MiB piece exceeds it alone,
        // and the last three test tiny and empty pieces after a large one. The total is 4374541
        // bytes.
        for (const std::size_t size : {std::size_t{3}, std::size_t{700} << 10, std::size_t{500} << 10,
                                       std::size_t{3} << 20, std::size_t{1}, std::size_t{0}, std::size_t{9}}) {
            // The letter depends on the offset at which the piece starts: offset 0 gives 'a', 3
            // gives 'd', 716803 gives 'j'. The non-empty pieces all get different letters, so
            // swapped or lost pieces change the content.
            const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
            file.write(piece);
            expected += piece;
        }
        // More than 4 MiB has been handed over by now, yet readers still see the old file because
        // the rename has not happened.
        EXPECT_EQ(read_whole_file(target), "old");
        ASSERT_TRUE(file.commit());
    }
    // Compared inside EXPECT_TRUE, so a mismatch prints a size and not megabytes of text.
    EXPECT_TRUE(read_whole_file(target) == expected) << read_whole_file(target).size() << " bytes";
    EXPECT_EQ(mode_of(target), 0600U);
    {
        // This scope ends without a commit, so the destructor has to remove the temporary that the
        // count below finds.
        StreamedFile abandoned(target);
        abandoned.write(std::string(2 << 20, 'x'));
        EXPECT_EQ(temp_files_in(target.parent_path()).size(), 1U);
    }
    EXPECT_TRUE(read_whole_file(target) == expected);
    EXPECT_TRUE(temp_files_in(target.parent_path()).empty());
    // A name the temporary cannot take (a folder holds it) fails at the commit, and the
    // temporary goes.
    StreamedFile onto_folder(target.parent_path());
    // The target here is the folder "out" itself, so its temporary lies one level up, in root_,
    // which is where the check below looks.
    onto_folder.write("x");
    const auto committed = onto_folder.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "Is a directory");
    EXPECT_TRUE(temp_files_in(root_).empty());
    // A missing folder is made only when asked.
    StreamedFile into_missing(root_ / "missing/keys.json");
    EXPECT_FALSE(into_missing.ok());
    // The constructor already failed, and commit hands back that first error.
    const auto refused = into_missing.commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No such file or directory");
    EXPECT_FALSE(stdfs::exists(root_ / "missing"));
    StreamedFile made(root_ / "missing/keys.json", StreamedFile::MissingFolders::Make);
    made.write("k");
    ASSERT_TRUE(made.commit());
    EXPECT_EQ(read_whole_file(root_ / "missing/keys.json"), "k");
    EXPECT_EQ(mode_of(root_ / "missing"), 0700U);
}

TEST_F(TempFolder, SaveIntoAMissingFolderThatCannotBeMadeReturnsTheSystemError) {
    write_plain(root_ / "file", "x", 0600);
    const auto saved = write_atomic(root_ / "file/sub/x.toml", "x");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory");
}

// Runs a save while a watcher takes write permission off the folder as soon as the
// temporary file appears, and gives it back after `denied_for` (never when empty).
struct DeniedRename {
    // "saved" or the error text of the save. It stays empty when the child's line could not be
    // read.
    std::string outcome;
    std::chrono::milliseconds took{0};
    // Whether the watcher really took the permission away. Tests assert this first, since without
    // it the outcome says nothing about retries.
    bool denied = false;
};

// The child saves on its main thread while a second thread follows the folder through inotify.
// Mode 0500 stops the rename, which needs write permission on the folder, but not writes to the
// temporary that is already open.
DeniedRename save_with_rename_denied(const stdfs::path& folder,
                                     std::optional<std::chrono::milliseconds> denied_for) {
    DeniedRename out;
    const auto result = run_in_child([&] {
        // Root ignores folder permissions, so act as an ordinary user.
        if (::geteuid() == 0) {
            // The new user must own the folder to be able to chmod it. The group is changed before
            // the user, because after setuid the process may no longer change it.
            if (::chown(folder.parent_path().c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID) != 0 ||
                ::chown(folder.c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID) != 0 ||
                ::chown((folder / "config.toml").c_str(), UNPRIVILEGED_UID, UNPRIVILEGED_UID) != 0 ||
                ::setgid(UNPRIVILEGED_UID) != 0 || ::setuid(UNPRIVILEGED_UID) != 0) {
                return 2;
            }
        }
        const int watch = ::inotify_init1(IN_CLOEXEC);
        // Registered before the save starts, so the creation of the temporary cannot be missed.
        if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0) {
            return 3;
        }
        std::atomic<bool> denied = false;
        std::thread watcher([&] {
            // Deny on creation of the temporary file; closing it is the last step
            // before the rename, so the first rename attempt meets the denial.
            alignas(inotify_event) char buffer[4096];
            for (bool closed = false; !closed;) {
                const ssize_t n = ::read(watch, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                // One read may return several events of different lengths: a fixed header followed
                // by `len` bytes of name. The offset moves on before the filter below, so
                // `continue` cannot get stuck on one event.
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (event->len == 0 || !std::string_view(event->name).starts_with(".tmp")) {
                        continue;
                    }
                    if ((event->mask & IN_CREATE) != 0 && ::chmod(folder.c_str(), 0500) == 0) {
                        denied = true;
                    }
                    closed = closed || (event->mask & IN_CLOSE_WRITE) != 0;
                }
            }
            if (denied_for) {
                std::this_thread::sleep_for(*denied_for);
                ::chmod(folder.c_str(), 0700);
            }
        });
        // Large enough that the denial lands long before the write is done.
        const std::string content(16 << 20, 'c');
        // The time covers writing 16 MiB as well as the retries, so it supports only loose bounds.
        const auto start = std::chrono::steady_clock::now();
        const auto saved = write_atomic(folder / "config.toml", content);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The thread uses `denied` and `watch` of this scope, so it must end before they do.
        // Joining first also keeps the final chmod from racing with the watcher.
        watcher.join();
        ::chmod(folder.c_str(), 0700);
        std::printf("%d %lld %s", denied ? 1 : 0, static_cast<long long>(took.count()),
                    saved ? "saved" : saved.error().c_str());
        return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    int denied = 0;
    long long took = 0;
    char text[256] = {};
    // The last field reads up to the end of the line, so "Permission denied" keeps its space; 255
    // characters leave room for the terminator. Unless all three fields are read, `out` keeps its
    // defaults and the caller's check of `denied` fails.
    if (std::sscanf(result.out.c_str(), "%d %lld %255[^\n]", &denied, &took, text) == 3) {
        out.denied = denied != 0;
        out.took = std::chrono::milliseconds(took);
        out.outcome = text;
    }
    return out;
}

TEST_F(TempFolder, RenameDeniedForAMomentIsRetried) {
    const stdfs::path folder = root_ / "cfg";
    stdfs::create_directory(folder);
    ::chmod(root_.c_str(), 0755);
    write_plain(folder / "config.toml", "old", 0600);

    // Permission returns 50 ms after the temporary is closed, so a save that gave up at the first
    // refusal would fail here.
    const auto run = save_with_rename_denied(folder, std::chrono::milliseconds(50));
    ASSERT_TRUE(run.denied);
    EXPECT_EQ(run.outcome, "saved");
    EXPECT_EQ(read_whole_file(folder / "config.toml"), std::string(16 << 20, 'c'));
    EXPECT_TRUE(temp_files_in(folder).empty());
}

TEST_F(TempFolder, RenameDeniedForGoodGivesUpAfterTwentyRetries) {
    const stdfs::path folder = root_ / "cfg";
    stdfs::create_directory(folder);
    ::chmod(root_.c_str(), 0755);
    write_plain(folder / "config.toml", "old", 0600);

    const auto run = save_with_rename_denied(folder, std::nullopt);
    ASSERT_TRUE(run.denied);
    EXPECT_EQ(run.outcome, "Permission denied");
    // Twenty retries in at least 200 ms means an average wait of 10 ms or more. The upper bound
    // catches a save that never stops trying.
    EXPECT_GE(run.took, std::chrono::milliseconds(200));
    EXPECT_LT(run.took, std::chrono::seconds(5));
    EXPECT_EQ(read_whole_file(folder / "config.toml"), "old");
}

}  // namespace
}  // namespace ql::base
