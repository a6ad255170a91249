// What the console formatter needs of the MongoDB shell syntax: cutting a script into
// statements, parsing one statement and printing it back in canonical form.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::engine::nosql {

// One parsed shell statement (use, show, db.<collection>.<method>(...), ...). Stand-in
// shape until the shell parser lands with its own record.
struct ShellCommand {};

// A French message and the byte position it points at (the base offset included).
struct ShellSyntaxError {
    std::string message;
    std::size_t position = 0;
};

// (start, end) byte ranges of the script's statements, in order; never fails.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> split_shell_statements(
    std::string_view script);

// Parses one statement; `base` is the statement's offset in its script and is added to
// every position an error reports.
[[nodiscard]] std::expected<ShellCommand, ShellSyntaxError> parse_shell_command(std::string_view statement,
                                                                                std::size_t base);

// The command's canonical shell text.
[[nodiscard]] std::string format_shell_command(const ShellCommand& command);

}  // namespace ql::engine::nosql
