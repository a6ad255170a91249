/*
 * Draws a scrollable text popup from lines that are already split, starting at the viewer's own
 * scroll offset.
 */
#include "tui/ui/modals/nosql_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

void draw_viewer(term::Buffer& buf, Rect area, const ValueViewerState& viewer) {
    const Rect popup = centered_rect(70, 80, area);
    const std::size_t visible = minus(popup.height, 2);
    const std::size_t count = viewer.lines.size();
    // The position appears only when some lines do not fit. With 50 lines, 20 visible and scroll
    // 10 it reads [11-30/50], and its end stops at the line count.
    const std::string position =
        count > visible ? fmt::format(" [{}-{}/{}]", viewer.scroll + 1, std::min(viewer.scroll + visible, count), count)
                        : std::string();
    frame(buf, popup, fmt::format(" {}{} (↑/↓ défiler, Échap fermer) ", viewer.title, position), term::kCyan);
    if (popup.height < 3) {
        return;
    }
    for (std::size_t i = 0; i < visible && viewer.scroll + i < count; ++i) {
        buf.set_string(u16(popup.x + 1), u16(popup.y + 1 + i), viewer.lines[viewer.scroll + i], {},
                       minus(popup.width, 2));
    }
}

}  // namespace ql::tui::nosql_parts
