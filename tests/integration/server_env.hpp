// Where the server tests find their servers: the QL_TEST_* variables that scripts/run-tests
// exports. A test whose variable is missing is skipped when run by hand, but fails under CI,
// where a missing server means the harness broke, not that the developer chose not to start it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ql::test {

// CI counts as set when the variable is non-empty and not "false" (the build reads it so too).
[[nodiscard]] inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view{ci} != "" && std::string_view{ci} != "false";
}

// The value of an environment variable; an empty value counts as missing.
[[nodiscard]] inline std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string{value};
}

[[nodiscard]] inline std::string missing_server_message(const char* name) {
    return std::string{name} +
           " is not set: the test servers are not running (scripts/run-tests starts them)";
}

// ctest runs every test case in a process of its own, side by side: fixtures that build
// the same named schema objects on a shared server hold this lock (an flock on a file in
// the temporary folder) from set-up to tear-down so they take turns.
class FixtureLock {
public:
    explicit FixtureLock(std::string_view name) {
        const char* tmp = std::getenv("TMPDIR");
        const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                                 "/ql-test-lock-" + std::string(name);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FixtureLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // closing releases the lock
        }
    }
    FixtureLock(const FixtureLock&) = delete;
    FixtureLock& operator=(const FixtureLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace ql::test

// Declares `std::string var` holding the variable `name`, or leaves the current test (or void
// SetUp): failed under CI, skipped otherwise.
#define QL_REQUIRE_SERVER_ENV(var, name)                              \
    std::string var;                                                  \
    do {                                                              \
        auto ql_found_ = ::ql::test::env_value(name);                 \
        if (!ql_found_) {                                             \
            if (::ql::test::in_ci()) {                                \
                FAIL() << ::ql::test::missing_server_message(name);   \
            }                                                         \
            GTEST_SKIP() << ::ql::test::missing_server_message(name); \
        }                                                             \
        var = std::move(*ql_found_);                                  \
    } while (false)
