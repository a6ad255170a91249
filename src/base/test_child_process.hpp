// Test support: runs a piece of code in a forked child, so that tests can change
// process-wide state (environment, limits, user id, the log receiver) without leaking it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace ql::base::testing {

struct ChildResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Forks; the child runs `body` with stdout and stderr sent to files and exits with its
// result without running exit handlers. Call only while the test process has one thread.
inline ChildResult run_in_child(const std::function<int()>& body) {
    char out_name[] = "/tmp/ql-child-out-XXXXXX";
    char err_name[] = "/tmp/ql-child-err-XXXXXX";
    const int out_fd = ::mkstemp(out_name);
    const int err_fd = ::mkstemp(err_name);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        int code = 98;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    ::close(out_fd);
    ::close(err_fd);
    result.out = read_whole_file(out_name);
    result.err = read_whole_file(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    return result;
}

}  // namespace ql::base::testing
