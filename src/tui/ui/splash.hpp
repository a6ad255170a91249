// The animated title screen shown before the terminal front end's first frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "lib/term/buffer.hpp"
#include "lib/term/screen.hpp"
#include "lib/term/terminal.hpp"

namespace ql::tui {

using SplashClock = std::function<std::chrono::steady_clock::time_point()>;

// The picture: 24 lines, the first empty, none wider than 39 columns.
[[nodiscard]] std::string_view splash_picture();

// One frame of the title screen at `t_ms` after it started, before its effect.
void draw_splash(term::Buffer& buf, term::Rect area, double t_ms);

// Fades in, holds, dissolves; any key press ends it at once. `now` and `seed` are given
// so that tests can drive the timeline.
[[nodiscard]] std::expected<void, std::string> show_splash(term::Screen& screen, term::EventSource& events,
                                                           const SplashClock& now, std::uint64_t seed);

}  // namespace ql::tui
