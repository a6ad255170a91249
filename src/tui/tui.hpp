// The terminal front end: runs full-screen in the terminal until the user quits.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/state/app_state.hpp"

namespace ql::tui {

// The release check run once the terminal is back and everything is saved: given the
// configuration's skipped version, the line to print on standard output, if any.
using ExitReleaseCheck = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

// `debug` shows generated SQL in the editor instead of running it; `no_animations`
// turns the animations off. The error is reported by main as the mode's error.
[[nodiscard]] std::expected<void, std::string> run_tui(bool debug, bool no_animations,
                                                       const ExitReleaseCheck& release_check = {});

// The end of a run: stops a connection attempt, gives the terminal back (`restore`),
// closes the connection and saves the configuration and the consoles. Returns every
// failure, in that order.
[[nodiscard]] std::vector<std::string> tear_down(AppState& state,
                                                 const std::function<std::expected<void, std::string>()>& restore);

}  // namespace ql::tui
