/*
 * Sweeps out temporary widget state that has gone stale.
 */
#include "gui/widgets/ids.hpp"

namespace ql::gui::widgets {

void Memory::collect(int frame, int keep_frames) {
    std::erase_if(slots_, [&](const auto& entry) {
        // With 3 kept frames, a slot touched at 2 goes at 6.
        return entry.second.temporary && frame - entry.second.last_frame > keep_frames;
    });
}

}  // namespace ql::gui::widgets
