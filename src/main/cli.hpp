// The command line: what each argument means, which mode it chooses, and the exact
// texts printed for the version, the help and an unrecognised argument.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ql::main {

inline constexpr std::string_view USAGE =
    "quietLighthouse — database client (GUI, TUI)\n"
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
static_assert(USAGE.size() == 510);

enum class Mode { Window, Terminal, Update };

namespace command {
struct ShowVersion {};
struct ShowHelp {};
// The first argument that was not understood, with invalid UTF-8 replaced by U+FFFD.
struct Unrecognised {
    std::string argument;
};
struct Run {
    Mode mode = Mode::Window;
    bool debug = false;
    bool no_animations = false;
    friend bool operator==(const Run&, const Run&) = default;
};
}  // namespace command
using Command = std::variant<command::ShowVersion, command::ShowHelp, command::Unrecognised, command::Run>;

// Reads the arguments after the program path, left to right; the first version, help
// or unrecognised argument decides and the rest are not looked at.
[[nodiscard]] Command parse_args(std::span<const std::string> args);

// "quietLighthouse 0.23.0" and a line feed, for standard output.
[[nodiscard]] std::string version_text();

// What standard error receives for an unrecognised argument.
[[nodiscard]] std::string unrecognised_text(std::string_view argument);

}  // namespace ql::main
