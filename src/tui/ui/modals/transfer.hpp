// The popups of the export, import and emptying dialogs and the path suggestions their
// path fields share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/services/path_completion.hpp"
#include "lib/term/buffer.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// The open transfer dialog's popup over the whole screen `area`; nothing for other modals.
void draw_transfer_modal(term::Buffer& buf, term::Rect area, const AppState& state);
[[nodiscard]] std::optional<term::Rect> transfer_popup_area(const AppState& state, term::Rect area);

void draw_path_suggestions(term::Buffer& buf, const engine::services::PathCompletion& completion, std::uint16_t x,
                           std::uint16_t y, std::uint16_t max_width);

// "[███░░░]" parts of a progress bar `width` cells wide, and its percent.
struct ProgressBar {
    std::string filled, empty;
    std::size_t percent = 0;
};
[[nodiscard]] ProgressBar progress_bar(std::uint16_t width, std::size_t done, std::size_t total);

}  // namespace ql::tui
