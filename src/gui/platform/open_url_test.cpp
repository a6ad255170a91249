/*
 * Covers the address check with a launcher that only records, then starts real shell commands to
 * see what a spawned program receives.
 */
#include "gui/platform/open_url.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ql::gui::platform {
namespace {

// Records each argument list and reports success, so a false from open_url can only come from the
// address check.
struct FakeLauncher : Launcher {
    bool launch(const std::vector<std::string>& argv) override {
        calls.push_back(argv);
        return true;
    }
    std::vector<std::vector<std::string>> calls;
};

TEST(OpenUrl, OnlyHttpsAddressesReachTheLauncherAsOneArgument) {
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.org/releases?v=1&x=2", true},
        {"HTTPS://example.org", true},
        {"http://example.org", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///path", false},
        {"https://a.org/$(touch${IFS}x);rm", true},  // one argv entry: nothing runs it
        {"https://a.org/ --help", false},
        {"https://a.org/\nx", false},
        {"-https://a.org", false},
    };
    for (const Case& c : cases) {
        // A fresh one for each case, so the call count belongs to this address alone.
        FakeLauncher fake;
        EXPECT_EQ(open_url(c.url, fake), c.opened) << c.url;
        if (c.opened) {
            ASSERT_EQ(fake.calls.size(), 1U);
            EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"xdg-open", c.url}));
        } else {
            EXPECT_TRUE(fake.calls.empty()) << c.url;
        }
    }
}

TEST(OpenUrl, SpawnRunsTheProgramWithoutAShellAndDoesNotWait) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql_open_url_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "args";
    SpawnLauncher launcher;
    // Shell syntax in an argument stays text.
    ASSERT_TRUE(launcher.launch({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a;$(false)|b", out.string()}));
    // Launching does not wait, so the test polls for the output, for up to about 2 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The shell creates the file before printf fills it, so its existence alone does not mean the
    // text is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, "a;$(false)|b");
    // A program that cannot be executed has to show up as a failed launch, not as a child that
    // dies later.
    EXPECT_FALSE(launcher.launch({"/nonexistent/program"}));
    std::filesystem::remove_all(dir);
}

// A descriptor the window holds without close-on-exec (as a database client's socket is)
// never reaches the browser.
TEST(OpenUrl, SpawnedProgramGetsOnlyTheStandardStreams) {
    const auto dir = std::filesystem::temp_directory_path() / ("ql_open_url_fds_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out = dir / "fds";
    int session[2] = {-1, -1};
    // Neither end is marked close-on-exec, so a plain fork and exec would pass both on.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, session), 0);
    SpawnLauncher launcher;
    // $$ is the shell's own process id, so the listing shows what the shell was given. The rename
    // makes the file appear only once it is complete.
    ASSERT_TRUE(launcher.launch({"/bin/sh", "-c", "ls -l /proc/$$/fd/ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", out.string()}));
    // Allows up to about 30 seconds.
    for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::string listing((std::istreambuf_iterator<char>(in)), {});
    // Proves that the listing worked; an empty one would pass the socket check below for nothing.
    EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    ::close(session[0]);
    ::close(session[1]);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql::gui::platform
