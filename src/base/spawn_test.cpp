#include "base/spawn.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ql::base {
namespace {

// The child lists the descriptors of its shell (ls runs as a separate process, so its own
// listing descriptor is not among them): "<fd> <target>" per line.
const std::string LIST_FDS = "ls -l /proc/$$/fd/; true";

std::map<int, std::string> parse_listing(const std::string& text) {
    std::map<int, std::string> fds;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        const auto name_start = line.rfind(' ', arrow - 1) + 1;
        fds[std::stoi(line.substr(name_start, arrow - name_start))] = line.substr(arrow + 4);
    }
    return fds;
}

std::string read_all(int fd) {
    std::string out;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string target_of(int fd) {
    std::array<char, 256> buffer{};
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer.data(), buffer.size());
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// Descriptors without close-on-exec (a socket pair and a file) are open while the child
// starts, as a client library's connection would be: the child sees only 0, 1 and 2, each
// where it was asked to go.
TEST(SpawnChild, ChildGetsOnlyItsThreeStreams) {
    std::array<int, 2> session{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, session.data()), 0);
    const int file = ::open("/proc/self/exe", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(file, 0);
    const std::string leaked_socket = target_of(session[0]);
    ASSERT_TRUE(leaked_socket.starts_with("socket:"));

    struct Case {
        std::string name;
        ChildStream in;
        bool new_session;
        std::string stdin_target;  // empty: the test's own standard input
    };
    const std::vector<Case> cases = {
        {"null input", ChildStream::null_device(), false, "/dev/null"},
        {"inherited input, own session", ChildStream::inherit(), true, target_of(STDIN_FILENO)},
    };
    for (const auto& c : cases) {
        std::array<int, 2> out{};
        ASSERT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
        SpawnRequest request;
        request.argv = {"/bin/sh", "-c", LIST_FDS};
        request.search_path = false;
        request.new_session = c.new_session;
        request.in = c.in;
        request.out = ChildStream::to(out[1]);
        request.err = ChildStream::to(out[1]);
        const auto pid = spawn_child(request);
        ::close(out[1]);
        ASSERT_TRUE(pid) << c.name << ": " << pid.error();
        const auto fds = parse_listing(read_all(out[0]));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        EXPECT_EQ(status, 0) << c.name;

        ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << c.name;
        EXPECT_EQ(fds.at(0), c.stdin_target) << c.name;
        EXPECT_TRUE(fds.at(1).starts_with("pipe:")) << c.name;
        for (const auto& [fd, target] : fds) {
            EXPECT_FALSE(target.starts_with("socket:")) << c.name << ": fd " << fd << " -> " << target;
            EXPECT_NE(target, target_of(file)) << c.name << ": fd " << fd;
        }
    }
    ::close(session[0]);
    ::close(session[1]);
    ::close(file);
}

TEST(SpawnChild, FailuresGiveTheSystemError) {
    SpawnRequest missing;
    missing.argv = {"/nonexistent/program"};
    missing.search_path = false;
    const auto started = spawn_child(missing);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), ENOENT);

    SpawnRequest empty;
    EXPECT_EQ(spawn_child(empty).error(), EINVAL);

    // argv[0] need not be the file that runs.
    SpawnRequest named;
    named.argv = {"shown-name", "-c", "exit 7"};
    named.program = "/bin/sh";
    named.search_path = false;
    const auto pid = spawn_child(named);
    ASSERT_TRUE(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace ql::base
