/*
 * Fills the framed confirmation popup for emptying one table with the target, its row count and
 * the answer keys.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_truncate(term::Buffer& buf, Rect popup, const AppState& state) {
    // Content starts one row lower than in content_of, leaving a blank row under the border. The
    // least popup height of 8 then leaves 5 rows, just enough for the five lines below.
    const Rect content{u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4), minus(popup.height, 3)};
    const std::string count =
        state.truncate_rows ? fmt::format("  1 table, {} row(s) will be deleted", *state.truncate_rows)
                            : std::string("  1 table, row count unknown");
    render_lines(buf, content,
                 {Line("⚠ This will delete ALL data from: ", bold(term::kYellow)),
                  Line(fmt::format("  {}", state.truncate_target.value_or("unknown")), fg(term::kWhite)),
                  Line(count, fg(term::kYellow)), Line(""),
                  Line(std::vector<Span>{{" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                         {" Confirm  ", fg(term::kGray)},
                                         {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
                                         {" Cancel", fg(term::kGray)}})});
}

}  // namespace ql::tui::transfer_parts
