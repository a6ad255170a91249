/*
 * Draws the contents of the export popup: the row count, the format choice, the file path and a
 * last line of help or a question. The lines are gathered first and rendered together. The text
 * cursor and the path suggestions come afterwards, because they are placed over the rendered
 * lines, and only while the path has the focus. Colours follow ex.focus, where 0 is the format and
 * 1 is the file.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>
#include <filesystem>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_export(term::Buffer& buf, Rect popup, const AppState& state) {
    // export_state must be set before this is called, as it is dereferenced without a test.
    const auto& ex = *state.export_state;
    std::vector<Line> lines;
    if (state.result) {
        lines.push_back(Line(std::vector<Span>{{"Rows to export: ", fg(term::kGray)},
                                               {std::to_string(state.result->rows.size()), fg(term::kWhite)}}));
        lines.emplace_back("");
    }
    lines.push_back(Line(std::vector<Span>{{"Format:  ", label_style(ex.focus == 0)},
                                           {format_choice(ex.format), choice_style(ex.focus == 0)}}));
    lines.emplace_back("");
    lines.push_back(
        Line(std::vector<Span>{{"File:    ", label_style(ex.focus == 1)}, {ex.path, value_style(ex.focus == 1)}}));
    lines.emplace_back("");
    // The overwrite question takes the place of the key help, so the two are never shown together.
    if (ex.confirm_overwrite) {
        lines.push_back(Line(std::vector<Span>{{"File exists: ", bold(term::kYellow)},
                                               {" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
                                               {" Replace  ", fg(term::kGray)},
                                               {" any key ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray)},
                                               {" Keep", fg(term::kGray)}}));
    } else {
        lines.emplace_back("Tab: auto complete | ←/→: change format | Enter: export", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    if (ex.focus == 1) {
        // The column offset 11 is 2 columns of inset plus the 9 characters of the "File:    "
        // label.
        draw_text_cursor(buf, u16(popup.x + 11 + chars_before(ex.path, ex.cursor)), u16(popup.y + 5));
        draw_path_suggestions(buf, ex.completion, u16(popup.x + 2), u16(popup.y + 6), minus(popup.width, 4));
    }
}

}  // namespace ql::tui::transfer_parts
