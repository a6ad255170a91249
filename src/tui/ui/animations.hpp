// What moves on the terminal's screen: the panels sweeping in at start, the breathing
// border of the focused panel and of the open dialog, and a dialog assembling itself.
// Everything is drawn over a finished frame and driven by times the caller gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/term/buffer.hpp"
#include "lib/term/effects.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

struct LoopAnimations {
    // (panel number of panel_areas, its sweep-in behind its start delay)
    std::vector<std::pair<std::size_t, term::Effect>> sweeps;
    std::optional<term::Effect> dialog;
    TuiModal dialog_modal = TuiModal::None;
    std::chrono::milliseconds last{0};  // time since the loop started at the previous frame
    std::uint64_t seed = 0;
};

// The six start-up sweeps, their delays in an order the seed shuffles.
[[nodiscard]] LoopAnimations start_animations(std::uint64_t seed);
[[nodiscard]] bool startup_effects_running(const LoopAnimations& animations);
// How long the loop waits for an event between frames: 250 ms with animations off; else
// 16 ms while the start-up effects run, 33 ms after.
[[nodiscard]] std::chrono::milliseconds loop_wait(const AppState& state, bool startup_effects_running);

// Applies every effect over the frame just drawn; `since_start` is the loop's age. With
// animations off it does nothing.
void apply_animations(term::Buffer& buf, term::Rect area, const AppState& state, LoopAnimations& animations,
                      std::chrono::milliseconds since_start);

[[nodiscard]] bool is_border_glyph(std::string_view symbol);
void pulse_border(term::Buffer& buf, term::Rect rect, double ms);
[[nodiscard]] term::Effect coalesce_effect(std::chrono::milliseconds duration, std::uint64_t seed);
// The rectangle the open dialog's popup takes, for its opening effect and pulse.
[[nodiscard]] std::optional<term::Rect> dialog_rect(const AppState& state, term::Rect area);

}  // namespace ql::tui
