/*
 * Builds and draws the red popup that asks before a selected row is deleted. draw_delete_row
 * clears the popup area, draws the border, then fills the inside with the lines from
 * delete_question_lines. Both only read the state, so the answer keys shown here are labels and
 * the deletion itself happens elsewhere.
 */
#include "tui/ui/modals/modals.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include "tui/state/result_rows.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

// The deletion question: the table and connection, the row's key, and the answers.
std::vector<Line> delete_question_lines(const AppState& state) {
    // Without a known row_table the question still appears, with "unknown" in place of the table
    // name.
    return {Line(fmt::format("Delete selected row from {} on {}?", state.row_table.value_or("unknown"),
                             open_connection_name(state)),
                 fg(term::kWhite)),
            Line(delete_row_key_text(state), fg(term::kYellow)),
            Line(std::vector<Span>{{" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                   {" Confirm  ", fg(term::kGray)},
                                   {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
                                   {" Cancel", fg(term::kGray)}})};
}

void draw_delete_row(term::Buffer& buf, Rect popup, const AppState& state) {
    term::clear(popup, buf);
    bordered(Line(" Delete Row "), term::kRed).render(popup, buf);
    // The width and height tests keep the unsigned sizes from wrapping below zero: a 50x8 popup
    // leaves 46x5 for the text, one 4 columns wide leaves a width of 0.
    const Rect inner{u16(popup.x + 2), u16(popup.y + 2), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 3 ? popup.height - 3 : 0)};
    term::Paragraph p;
    p.text = delete_question_lines(state);
    p.wrap_trim = true;
    p.render(inner, buf);
}

}  // namespace ql::tui
