// The terminal front end: runs full-screen in the terminal until the user quits.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tui/app_state.hpp"

namespace ql::tui {

// `debug` shows generated SQL in the editor instead of running it; `no_animations`
// turns the animations off. The error is reported by main as the mode's error.
[[nodiscard]] std::expected<void, std::string> run_tui(bool debug, bool no_animations);

// The end of a run: stops a connection attempt, gives the terminal back (`restore`),
// closes the connection and saves the configuration and the consoles. Returns every
// failure, in that order.
[[nodiscard]] std::vector<std::string> tear_down(AppState& state,
                                                 const std::function<std::expected<void, std::string>()>& restore);

}  // namespace ql::tui
