/*
 * Draws the small centred popup in which a folder path is typed, for moving a connection, creating
 * a folder or renaming one. The kind held in the prompt picks the title and the question, while
 * the input line and key help are the same for all three. Nothing is drawn when no prompt is open.
 * The cursor is placed last, on top of the rendered input.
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
#include <variant>

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

void draw_folder_prompt(term::Buffer& buf, Rect area, const AppState& state) {
    if (!state.folder_prompt) {
        return;
    }
    const auto& p = *state.folder_prompt;
    // Takes 60% of the width, at least 30 columns but never more than the area has: 100 columns
    // give 60, 40 give 30 and 20 give 20.
    const std::uint16_t w = std::min<std::uint16_t>(area.width, std::max<std::uint16_t>(30, u16(area.width * 6u / 10u)));
    const std::uint16_t h = std::min<std::uint16_t>(area.height, 6);
    const Rect popup{u16(area.x + (area.width - w) / 2), u16(area.y + (area.height - h) / 2), w, h};
    term::clear(popup, buf);
    std::string title;
    std::string question;
    if (const auto* move = std::get_if<folder_prompt::MoveConnection>(&p.kind)) {
        title = " Move to folder ";
        question = fmt::format("Folder of {} (A/B, empty = root):", move->connection);
    } else if (std::holds_alternative<folder_prompt::NewFolder>(p.kind)) {
        title = " New folder ";
        question = "Folder path (A/B):";
    } else {
        title = " Rename folder ";
        question = "New path (A/B):";
    }
    term::Paragraph para;
    para.text = {Line(question, fg(term::kGray)), Line(fmt::format("> {}", p.input), fg(term::kWhite)), Line(""),
                 Line("Enter: confirm  Esc: cancel", fg(term::kDarkGray))};
    para.block = bordered(Line(title), term::kCyan);
    para.render(popup, buf);
    // The input is the second line inside the border, so a popup too small to hold that row gets
    // no cursor.
    if (popup.width > 2 && popup.height > 3) {
        // The 2 stands for the "> " prefix. The cursor is a byte offset, cut to the input's length
        // and then measured in display columns, so wide characters before it count in full.
        const std::size_t col = 2 + base::display_width(std::string_view(p.input).substr(0, std::min(p.cursor, p.input.size())));
        // A long input stops the cursor at the last column inside the right border.
        draw_text_cursor(buf, u16(std::min<std::size_t>(popup.x + 1 + col, popup.x + popup.width - 2u)), u16(popup.y + 2));
    }
}

}  // namespace ql::tui
