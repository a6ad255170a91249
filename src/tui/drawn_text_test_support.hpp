// For tests: the text of the frame a state draws.
#pragma once

#include <string>

#include "lib/term/screen.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

inline std::string drawn_text(AppState& state, term::Size size) {
    term::MemoryBackend backend(size);
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    if (!draw_frame(screen, state, *hits)) {
        return {};
    }
    std::string all;
    for (const auto& row : screen.last().rows()) {
        all += row + "\n";
    }
    return all;
}

}  // namespace ql::tui
