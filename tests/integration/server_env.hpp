// Where the server tests find their servers: the QL_TEST_* variables that scripts/run-tests
// exports. A test whose variable is missing is skipped when run by hand, but fails under CI,
// where a missing server means the harness broke, not that the developer chose not to start it.
#pragma once

#include <gtest/gtest.h>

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
