// The terminal front end's single loop: draw a frame, wait a short time for one event,
// route it (dialog, filter being typed, focused panel, global keys; clicks and the wheel
// through the last frame's hit areas), then collect background work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "lib/term/input.hpp"
#include "lib/term/screen.hpp"
#include "lib/term/terminal.hpp"
#include "tui/state/app_state.hpp"
#include "tui/state/hit_areas.hpp"
#include "tui/ui/animations.hpp"

namespace ql::tui {

using Clock = std::chrono::steady_clock;

struct Click {
    Clock::time_point at;
    std::uint16_t col = 0, row = 0;
};

struct LoopState {
    SharedHitAreas hit_areas = new_hit_area_list();
    Clock::time_point started_at = Clock::now();
    std::optional<Click> last_click;
    TuiModal last_modal = TuiModal::None;
    LoopAnimations animations;
};

[[nodiscard]] std::expected<void, std::string> tui_event_loop(term::Screen& screen, term::EventSource& events,
                                                              AppState& state);

void route_event(AppState& state, LoopState& loop, const term::Event& event, Clock::time_point now);

// What follows the routing of one event: the clipboard write, a console run the keys
// asked for (cancellable with Esc), and applying a finished connection attempt.
[[nodiscard]] std::expected<void, std::string> after_event(term::Screen& screen, term::EventSource& events,
                                                           AppState& state, HitAreaList& hits);

// What input does while a console run goes on. Keys that edit text reach the text field
// that has the focus (the editor keeps typing); every other key and click is dropped, so
// nothing typed meanwhile can act on the result, a panel or a question that comes after.
enum class BusyInput : std::uint8_t { Kept, Cancel, CancelAndQuit };
// The status when Esc is pressed during work that cannot be stopped.
inline constexpr std::string_view kUnstoppableWork =
    "Cette commande ne peut pas être arrêtée en cours : Ctrl+Q quitte sans attendre sa fin";
[[nodiscard]] BusyInput route_busy_event(AppState& state, const term::Event& event);

// Runs `job` on the runtime while frames keep being drawn; Esc aborts it, which fires
// its stop token (the engine then cancels on the server), and Ctrl+Q aborts it and sets
// `quit`. A job that cannot be cancelled is not stopped by Esc (the status says so);
// Ctrl+Q, or a stop signal, ends the program through `quit_now` without waiting for it.
// Returns whether it was cancelled, or the terminal error (the job is then aborted too).
[[nodiscard]] std::expected<bool, std::string> run_cancellable(term::Screen& screen, term::EventSource& events,
                                                               AppState& state, HitAreaList& hits,
                                                               base::Runtime& runtime,
                                                               std::function<void(std::stop_token)> job,
                                                               bool cancellable = true);

}  // namespace ql::tui
