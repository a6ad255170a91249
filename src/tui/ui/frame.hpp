// Drawing one frame of the terminal front end from the state: the screen's division,
// the panels, the status and key-hint lines and the dialog frames, with the small
// helpers every screen shares.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/term/buffer.hpp"
#include "lib/term/screen.hpp"
#include "tui/state/app_state.hpp"
#include "tui/state/hit_areas.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui {

inline constexpr std::string_view kVersion = "0.23.0";

void draw_tui(term::Frame& frame, term::Rect area, AppState& state, HitAreaList& hits);
// One regular frame: the whole screen from the state, with its hit areas.
[[nodiscard]] std::expected<void, std::string> draw_frame(term::Screen& screen, AppState& state, HitAreaList& hits);

// The status message takes up to this many rows, wrapped, before it is cut.
inline constexpr std::size_t kStatusRowsMax = 6;
[[nodiscard]] std::uint16_t status_line_height(const AppState& state, std::uint16_t width);
// The status text in rows of the given width.
[[nodiscard]] std::vector<term::Line> status_rows(const AppState& state, std::uint16_t width);

using Hint = std::pair<std::string_view, std::string_view>;
[[nodiscard]] std::vector<term::Span> hint_spans(const std::vector<Hint>& hints);
[[nodiscard]] std::vector<Hint> key_hints(const AppState& state);
[[nodiscard]] term::Line status_text_line(const AppState& state);

// The rectangle the open dialog's popup takes (none when it draws nothing).
[[nodiscard]] std::optional<term::Rect> modal_popup_area(const AppState& state, term::Rect area);

// The rectangles of the four panels, the status line and the hint line, in that order.
[[nodiscard]] std::vector<term::Rect> panel_areas(const AppState& state, term::Rect area);

}  // namespace ql::tui
