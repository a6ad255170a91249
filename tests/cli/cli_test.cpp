// Runs the built program as a child process with a controlled environment and checks
// the exact bytes it prints, its exit status and what it leaves on disk.
#include "peers/release_site.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with what the program prints. The dash in the title is three UTF-8 bytes
// and the space after it ends the last hex escape; a letter from a to f or a digit placed right
// there would be read as part of the escape.
const std::string USAGE_TEXT =
    "quietLighthouse \xE2\x80\x94 database client (GUI, TUI)\n"
    "\n"
    "USAGE:\n"
    "    quietLighthouse                 Open the graphical interface\n"
    "    quietLighthouse tui [OPTIONS]   Open the terminal interface\n"
    "    quietLighthouse update          Download and install the latest version\n"
    "    quietLighthouse --version       Print the version\n"
    "    quietLighthouse --help          Print this help\n"
    "\n"
    "TUI OPTIONS:\n"
    "    -d, --debug             Show generated SQL in the editor instead of running it\n"
    "    -na, --no-animations    Disable animations\n";

// Stays at -1 with empty texts when the child could not be started. Otherwise status holds the
// exit code, or 128 plus the signal number when a signal ended the child, so a kill by SIGKILL (9)
// shows as 137.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads both pipes until the child closes them, so neither can fill up and block it.
void drain(int out_fd, int err_fd, Outcome& outcome, pid_t pid) {
    // Both descriptors belong to this function from here on. Each is closed either when its stream
    // ends or in the last loop, so the caller must not close them again.
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int open = 2;
    // Counts the streams that have not ended yet. Output goes to the sink with the same index as
    // its descriptor, which keeps standard output and standard error apart even when they arrive
    // interleaved.
    while (open > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Killing the child lets the caller's waitpid return. Without it a hung program would
            // block the whole test run there, since this loop is the sole place with a time limit.
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end within 60 s";
            break;
        }
        // Waits at most one second per round, so a silent child cannot keep the loop from looking
        // at the deadline again.
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // poll skips a negative descriptor and reports no events for it, so a finished stream
            // can keep its slot. A hang-up is reported even though POLLIN alone was asked for; any
            // event therefore leads to a read, which tells data from the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else {
                // A read of 0 is the end of the stream and a negative one is an error; both count
                // as finished. Setting the slot to -1 prevents a second close of a number that may
                // by then belong to another file.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // After a normal end both slots are -1 and nothing happens here. Streams still open after the
    // deadline or a failed poll are released.
    for (const auto& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
}

// Gives each test its own temporary root and a complete environment for the child. A test may
// change env_ or prepare files first, then calls run, and finally compares the Outcome and what
// lies under root_. Nothing is shared between tests, but several runs within one test see the
// files that earlier ones left.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ql-cli-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why the path is a modifiable string and
        // root_ is assigned after the call. The result is a new folder, so an earlier run cannot
        // have left files in it.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directory(root_ / "home");
        fs::create_directory(root_ / "work");
        // The child gets exactly these variables and inherits no others. The configuration folder
        // is named but not created, so its existence later shows that the program made it.
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"QUIETLIGHTHOUSE_CONFIG_DIR", config_dir().string()},
        };
        // Sanitizer builds keep their settings; the MongoDB driver keeps off the shared-memory
        // counters, whose files left by killed processes make it print on standard error.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MONGOC_DISABLE_SHM"}) {
            // A variable that is not set in the parent stays absent in the child instead of
            // becoming an empty string.
            if (const char* value = std::getenv(name)) {
                env_[name] = value;
            }
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    // Lies inside the temporary root, so created() lists it as soon as the program makes it and
    // TearDown removes it.
    [[nodiscard]] fs::path config_dir() const { return root_ / "config"; }

    // Starts the program, collects both outputs to their end and then takes its exit status. The
    // program path is also passed as the child's argv[0]; args follow it unchanged, without a
    // shell, so empty strings and bytes that are not valid UTF-8 arrive as written.
    Outcome run(const std::vector<std::string>& args, const std::string& program = QL_BINARY) {
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // Pointers are taken after the last string is in place. Adding to argv_text later could
        // move the strings and leave the pointers dangling; the same holds for env_text below.
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        // posix_spawn finds the end of the argument list by this null pointer, and that of the
        // environment by the one below.
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env_) {
            env_text.push_back(k + "=" + v);
        }
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        std::array<int, 2> out_pipe{};
        std::array<int, 2> err_pipe{};
        Outcome outcome;
        // Close-on-exec keeps the four pipe ends themselves out of the child. The copies that dup2
        // makes on 1 and 2 do not inherit the flag, so those two stay open in the program.
        if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return outcome;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // An empty input that is no terminal: a read ends at once instead of waiting for the
        // person running the tests, and the terminal front end has a definite reason to refuse.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        const std::string work = (root_ / "work").string();
        // Files the program writes by relative path land in the work folder, where created() finds
        // them. The change happens before the program is executed, so a relative program path
        // would be looked up from there too.
        posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
        pid_t pid = 0;
        // The error comes back as the return value, not through errno. The program is taken by its
        // path; PATH is not searched.
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write ends before reading. While it held them the pipes would
        // never report their end, and drain would run into its 60 second limit after each child.
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (spawned != 0) {
            close(out_pipe[0]);
            close(err_pipe[0]);
            ADD_FAILURE() << "posix_spawn failed: " << spawned;
            return outcome;
        }
        // Reading comes before waiting: a child that prints more than a pipe holds would block in
        // write, and a waitpid placed first would then wait for it forever.
        drain(out_pipe[0], err_pipe[0], outcome, pid);
        int status = 0;
        waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return outcome;
    }

    // Every file or folder under the temporary root besides the two empty starting folders.
    [[nodiscard]] std::vector<std::string> created() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const auto rel = fs::relative(entry.path(), root_).string();
            // Compares the whole relative path, so "home" itself is left out while something the
            // program puts inside, such as "home/.cache", is reported.
            if (rel != "home" && rel != "work") {
                found.push_back(rel);
            }
        }
        return found;
    }

    // Binary mode keeps the bytes as they are, which matters for comparing executables. A file
    // that cannot be opened gives an empty string, so a comparison with known content fails
    // instead of throwing.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
};

// Labels a failed case by its arguments. The brackets make borders and empty arguments visible:
// {"update", "-d"} becomes [update][-d], and {""} becomes [].
std::string shown(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        text += "[" + a + "]";
    }
    return text;
}

TEST_F(Program, VersionAndHelpPrintExactlyAndCreateNothing) {
    const std::string version = "quietLighthouse 0.23.0\n";
    // The mixed cases fix the order of evaluation: with -v first, a later -h or an unknown --bogus
    // has no effect, and after update both flags still print instead of starting an update.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-v"}, version},           {{"--version"}, version},
        {{"-h"}, USAGE_TEXT},        {{"--help"}, USAGE_TEXT},
        {{"-v", "-h"}, version},     {{"-v", "--bogus"}, version},
        {{"update", "-v"}, version}, {{"update", "--help"}, USAGE_TEXT},
    };
    // Counts bytes, not characters: the dash takes three, so the 510 bytes are 508 characters. It
    // catches an accidental edit of the expected text itself, which would otherwise show up as a
    // difference in the program.
    ASSERT_EQ(USAGE_TEXT.size(), 510U);
    for (const auto& [args, expected] : cases) {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << shown(args);
        EXPECT_EQ(o.out, expected) << shown(args);
        EXPECT_EQ(o.err, "") << shown(args);
        // One root serves the whole loop, so a file left by one case also makes the later ones
        // fail; the first reported case is the one to look at.
        EXPECT_EQ(created(), std::vector<std::string>{}) << shown(args);
    }
}

TEST_F(Program, UnrecognisedArgumentPrintsUsageExitsTwoAndCreatesNothing) {
    // Each case pairs the arguments with the word the error must name. A byte that is not valid
    // UTF-8 is shown as U+FFFD, the bytes EF BF BD. The literals are split before the b because a
    // hex escape takes in every hex digit that follows. The last case is the reverse of "-v
    // --bogus" above: an unknown word in front wins over -v.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-V"}, "-V"},
        {{"--debug=1"}, "--debug=1"},
        {{"--no-animation"}, "--no-animation"},
        {{""}, ""},
        {{"a\xff"
          "b"},
         "a\xEF\xBF\xBD"
         "b"},
        {{"update", "-d"}, "-d"},
        {{"update", "tui"}, "tui"},
        {{"tui", "update"}, "update"},
        {{"bogus", "-v"}, "bogus"},
    };
    for (const auto& [args, word] : cases) {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 2) << shown(args);
        EXPECT_EQ(o.out, "") << shown(args);
        // USAGE_TEXT already ends with a line break, so the extra one makes the output end with an
        // empty line. With standard output empty, a script that captures it does not get the help
        // by mistake.
        EXPECT_EQ(o.err, "Unknown argument: " + word + "\n\n" + USAGE_TEXT + "\n") << shown(args);
        EXPECT_EQ(created(), std::vector<std::string>{}) << shown(args);
    }
}

TEST_F(Program, TerminalModeStartsLoggingThenReportsTheFrontEndsError) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"tui"}, {"-d"}, {"-na", "tui", "--debug"}}) {
        // Clears the log of the previous round; otherwise the check for debug.log would pass from
        // the second round on whether or not the program wrote it. The three argument lists show
        // that an option alone selects terminal mode and that options may stand before the word
        // tui.
        fs::remove_all(config_dir());
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << shown(args);
        EXPECT_EQ(o.out, "") << shown(args);
        // Without a terminal the front end refuses to start.
        EXPECT_EQ(o.err, "Error: standard input is not a terminal\n") << shown(args);
        EXPECT_TRUE(fs::is_regular_file(config_dir() / "debug.log")) << shown(args);
    }
}

TEST_F(Program, UpdateModeNeverTouchesTheLog) {
    // Nothing listens on port 1: the check fails at once.
    env_["QUIETLIGHTHOUSE_UPDATE_URL"] = "https://127.0.0.1:1/quietLighthouse/latest.json";
    // Both lines are expected although the check fails, which fixes that they are printed before
    // the request is made.
    const std::string expected_out = "Current version: 0.23.0\nChecking for updates\xE2\x80\xA6\n";
    // Just the start is compared, as the reason after the last colon comes from the network layer
    // and may be worded differently between systems.
    const std::string expected_err =
        "Error: update check failed: request to https://127.0.0.1:1/quietLighthouse/latest.json failed: ";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"update"}, {"update", "update"}}) {
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 1) << shown(args);
        EXPECT_EQ(o.out, expected_out) << shown(args);
        EXPECT_TRUE(o.err.starts_with(expected_err)) << shown(args) << o.err;
        // The first line break has to be the last byte, so the error is a single line. The prefix
        // check above matters here: for an empty string both sides would wrap to the same largest
        // value and compare equal.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_FALSE(fs::exists(config_dir() / "debug.log")) << shown(args);
    }

    // A log left by an earlier run keeps its content.
    fs::create_directories(config_dir());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the program starts.
    std::ofstream(config_dir() / "debug.log", std::ios::binary) << "earlier run\n";
    const Outcome o = run({"update"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(read_file(config_dir() / "debug.log"), "earlier run\n");
}

// Returns 64 lower-case hex digits, the form the manifests here carry and the checksum error
// prints. Each byte gives its high half first: 0xA7 becomes 10 and 7, so "a7".
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 0xF];
    }
    return hex;
}

// A copy of the program updates itself from the loopback release site to a build that
// says it is 0.24.0, and the copy then runs as that version.
class SelfUpdate : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        fs::create_directory(root_ / "bin");
        fs::create_directory(root_ / "tmp");
        copy_ = root_ / "bin" / "quietLighthouse";
        // Without its debug sections: a sanitizer build is larger than a download may be,
        // and those sections play no part in an update.
        const std::string strip = "objcopy --strip-debug '" + std::string(QL_BINARY) + "' '" + copy_.string() + "'";
        // A non-zero status also covers a machine without objcopy; the unstripped program is then
        // used. Overwriting is allowed in the fallback because a failed objcopy may have left a
        // partial file.
        if (std::system(strip.c_str()) != 0) {
            fs::copy_file(QL_BINARY, copy_, fs::copy_options::overwrite_existing);
        }
        fs::permissions(copy_, fs::perms(0755));
        // Read after stripping, so it equals the file that is about to run. The tests compare
        // against these bytes, not against QL_BINARY.
        original_ = read_file(copy_);
        next_ = original_;
        // Same length, so the program stays intact; a sanitizer build may hold the text twice.
        ASSERT_NE(next_.find("0.23.0"), std::string::npos);
        // The search resumes at the replaced spot, which no longer matches, so the loop moves on
        // and ends. Old and new text are both six bytes, which leaves every offset inside the
        // executable as it was.
        for (auto at = next_.find("0.23.0"); at != std::string::npos; at = next_.find("0.23.0", at)) {
            next_.replace(at, 6, "0.24.0");
        }
        site_.set("/files/quietLighthouse-linux-x64", ql::testing::Route::ok(next_));
        // The site's address exists only once it runs, so these are set here rather than in the
        // base fixture. Moving TMPDIR under the root lets staging_leftovers see temporary files
        // wherever the update puts them.
        env_["QUIETLIGHTHOUSE_UPDATE_URL"] = site_.url("/quietLighthouse/latest.json");
        env_["QUIETLIGHTHOUSE_UPDATE_CA_FILE"] = site_.ca_file();
        env_["TMPDIR"] = (root_ / "tmp").string();
    }

    // Puts up the manifest that offers v0.24.0. It has to be called before the update is run. The
    // digest is passed in rather than computed, so a test can offer one that does not fit the
    // served file.
    void publish(const std::string& digest) {
        site_.set("/quietLighthouse/latest.json",
                  ql::testing::Route::ok(R"({"version": "v0.24.0", "page_url": "https://example.invalid/r",
                    "assets": [{"name": "quietLighthouse-linux-x64", "url": ")" +
                                         site_.url("/files/quietLighthouse-linux-x64") + R"(", "sha256": ")" +
                                         digest + R"("}]})"));
    }

    [[nodiscard]] std::vector<std::string> staging_leftovers() const {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            // The installed copy is named just "quietLighthouse", which is shorter than this
            // prefix, so it is not counted as a leftover. The search covers bin, tmp and
            // everything else under the root.
            if (e.path().filename().string().starts_with("quietLighthouse-update")) {
                found.push_back(e.path().string());
            }
        }
        return found;
    }

    ql::testing::ReleaseSite site_;
    fs::path copy_;
    std::string original_;
    std::string next_;
};

TEST_F(SelfUpdate, ReplacesTheRunningCopyWhichThenRunsAsTheNewVersion) {
    publish(sha256_hex(next_));
    // Runs the copy, not QL_BINARY: the update replaces the file it was started from, and the
    // build under test has to stay unchanged for the other tests.
    Outcome o = run({"update"}, copy_.string());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "Current version: 0.23.0\nChecking for updates\xE2\x80\xA6\nInstalling v0.24.0\xE2\x80\xA6\n"
              "Updated to v0.24.0. Restart quietLighthouse to use it.\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(staging_leftovers(), std::vector<std::string>{});

    // Same path as before, now holding the downloaded bytes, so this also shows that the new file
    // can be executed.
    o = run({"-v"}, copy_.string());
    EXPECT_EQ(o.out, "quietLighthouse 0.24.0\n");
    EXPECT_EQ(o.status, 0);

    // The manifest still offers v0.24.0 while the copy calls itself 0.24.0. The leading v must not
    // make the two differ, or each run would install the same version again.
    o = run({"update"}, copy_.string());
    EXPECT_EQ(o.out, "Current version: 0.24.0\nChecking for updates\xE2\x80\xA6\nquietLighthouse is up to date.\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
}

TEST_F(SelfUpdate, WrongDigestLeavesTheProgramUntouched) {
    // Has the length and alphabet of a SHA-256, so it passes the format check and the file really
    // is downloaded; the error can then name the digest that was computed.
    const std::string wrong(64, '0');
    publish(wrong);
    const Outcome o = run({"update"}, copy_.string());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Current version: 0.23.0\nChecking for updates\xE2\x80\xA6\nInstalling v0.24.0\xE2\x80\xA6\n");
    EXPECT_EQ(o.err, "Error: checksum mismatch (expected " + wrong + ", got " + sha256_hex(next_) + ")\n");
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both executables when
    // they differ.
    EXPECT_TRUE(read_file(copy_) == original_);
    EXPECT_EQ(staging_leftovers(), std::vector<std::string>{});
}

// A hostile manifest cannot retitle or clear the terminal through `update`: its texts are
// printed with their control characters escaped, and a digest that is no SHA-256 is refused
// before anything is downloaded.
TEST_F(SelfUpdate, HostileManifestTextsReachTheTerminalEscaped) {
    const std::string attack = R"(\u001b]0;pwned\u0007\u001b[2J\u009b31m)";
    struct Case {
        std::string name;
        std::string version;
        std::string url;
        std::string sha256;
        std::string error;  // the start of the printed error
    };
    const std::string good_url = site_.url("/files/quietLighthouse-linux-x64");
    // Each case spoils one field and leaves the others valid, so the error shows which check
    // stopped it. The url case points to a path the site was not given, which makes the request
    // fail and its address appear in the error.
    const std::vector<Case> cases = {
        {"version", "v0.24.0" + attack, good_url, sha256_hex(next_), "Error: update check failed: "},
        {"url", "v0.24.0", site_.url("/nowhere") + attack, sha256_hex(next_), "Error: request to "},
        {"sha256", "v0.24.0", good_url, attack + std::string(40, 'a'),
         "Error: release asset has a malformed sha256; refusing to install\n"},
    };
    for (const auto& c : cases) {
        site_.set("/quietLighthouse/latest.json",
                  ql::testing::Route::ok(R"({"version": ")" + c.version +
                                         R"(", "page_url": "https://example.invalid/r", "assets": [{"name": "quietLighthouse-linux-x64", "url": ")" +
                                         c.url + R"(", "sha256": ")" + c.sha256 + R"("}]})"));
        const Outcome o = run({"update"}, copy_.string());
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_TRUE(o.err.starts_with(c.error)) << c.name << ": " << o.err;
        // Both streams are searched, since the version and the error go to different ones. U+009B
        // is looked for in its UTF-8 form, the bytes C2 9B.
        for (const std::string& shown : {o.out, o.err}) {
            EXPECT_EQ(shown.find('\x1b'), std::string::npos) << c.name << ": " << shown;
            EXPECT_EQ(shown.find('\x07'), std::string::npos) << c.name << ": " << shown;
            EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << c.name << ": " << shown;
        }
        EXPECT_TRUE(read_file(copy_) == original_) << c.name;
    }
}

TEST_F(Program, WindowModeWithoutDisplayFailsWithTheToolkitsText) {
    // The controlled environment has neither DISPLAY nor WAYLAND_DISPLAY.
    const Outcome o = run({});
    // An empty argument list selects the window, so a missing display is an ordinary error with
    // status 1 and not a fall back to the terminal interface.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    const std::string prefix = "Error: GUI error: ";
    ASSERT_TRUE(o.err.starts_with(prefix)) << o.err;
    // The prefix is 18 bytes long and the line break takes one more, so at least 20 bytes are
    // needed for some text from the toolkit to be present.
    EXPECT_GT(o.err.size(), prefix.size() + 1) << "the toolkit's text follows";
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
}

// The fuzz run goes through every target even after one crashes, lists each outcome and
// fails at the end. Stand-in targets record that they ran.
TEST(FuzzRun, EveryTargetRunsAfterACrashAndTheRunFails) {
    std::string pattern = (fs::temp_directory_path() / "ql-fuzz-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path build = pattern;
    fs::create_directories(build / "fuzz");
    // Writes a shell script that leaves a marker file, prints a closing line and exits with the
    // given status. Markers go beside the fuzz folder, not into it, so they cannot be taken for
    // targets. The stream closes with its statement, as Linux refuses to execute a file still open
    // for writing.
    const auto target = [&](const std::string& name, int status) {
        const fs::path path = build / "fuzz" / name;
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (build / (name + ".ran")).string()
                            << "'\necho 'Done 3 runs in 1 second(s)'\nexit " << status << "\n";
        fs::permissions(path, fs::perms(0755));
    };
    target("a_fuzz", 0);
    // Stands between two good targets by name, so a run that stopped at the first failure would
    // leave one of them without its marker or its line.
    target("b_fuzz", 77);  // crashes
    target("c_fuzz", 0);
    // BUILD and FUZZ_SECONDS are set for this one command. The output goes into a file because
    // std::system returns just a status; 2>&1 comes after the redirection so that errors land in
    // the same file.
    const std::string command = "BUILD='" + build.string() + "' FUZZ_SECONDS=1 '" + QL_SOURCE_DIR +
                                "/scripts/run-fuzz' > '" + (build / "out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a raw wait status rather than the exit code, so it is compared with zero
    // alone.
    EXPECT_NE(status, 0);
    for (const std::string name : {"a_fuzz", "b_fuzz", "c_fuzz"}) {
        EXPECT_TRUE(fs::exists(build / (name + ".ran"))) << name;
    }
    std::ifstream in(build / "out");
    std::stringstream out;
    out << in.rdbuf();
    const std::string text = out.str();
    EXPECT_NE(text.find("ok      a_fuzz"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED  b_fuzz"), std::string::npos) << text;
    EXPECT_NE(text.find("ok      c_fuzz"), std::string::npos) << text;
    // The stand-ins are not the project's targets: each real one shows as not built.
    EXPECT_NE(text.find("MISSING resp_fuzz"), std::string::npos) << text;
    fs::remove_all(build);
}

}  // namespace
