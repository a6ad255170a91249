// The terminal front end: runs full-screen in the terminal until the user quits.
#pragma once

#include <expected>
#include <string>

namespace ql::tui {

// `debug` shows generated SQL in the editor instead of running it; `no_animations`
// turns the animations off. The error is reported by main as the mode's error.
[[nodiscard]] std::expected<void, std::string> run_tui(bool debug, bool no_animations);

}  // namespace ql::tui
