// The animated title screen shown before the terminal front end's first frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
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

// The rows and columns the title needs; a smaller terminal goes without it.
inline constexpr std::uint16_t kSplashRows = 27;
inline constexpr std::uint16_t kSplashColumns = 39;

// Fades in, holds, dissolves; any key press ends it at once and is handed back, so that
// it still does what it was pressed for. Nothing is shown on a terminal too small for it.
// `now` and `seed` are given so that tests can drive the timeline.
[[nodiscard]] std::expected<std::optional<term::KeyEvent>, std::string> show_splash(term::Screen& screen,
                                                                                   term::EventSource& events,
                                                                                   const SplashClock& now,
                                                                                   std::uint64_t seed);

}  // namespace ql::tui
