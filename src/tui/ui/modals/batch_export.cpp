/*
 * Draws the batch export dialog from state it only reads. The format, directory and table rows are
 * gathered into one list of lines that ends in a progress, overwrite or key hint footer. The
 * scrollbar, text cursor and path suggestions are painted afterwards at fixed offsets from the
 * popup, so adding or moving a line means changing those offsets too.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>
#include <filesystem>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_batch_export(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_export;
    std::vector<Line> lines;
    lines.push_back(Line(std::vector<Span>{{"Format:    ", label_style(st.focus == 0)},
                                           {format_choice(st.format), choice_style(st.focus == 0)}}));
    lines.push_back(Line(
        std::vector<Span>{{"Directory: ", label_style(st.focus == 1)}, {st.folder, value_style(st.focus == 1)}}));
    lines.emplace_back("");
    lines.emplace_back("Tables:", st.focus == 2 ? bold(term::kCyan) : fg(term::kGray));
    // Nine rows are not for tables: the popup's top and bottom edge, four heading lines, a blank
    // and two progress lines. A popup 20 high leaves 11.
    const std::size_t visible = minus(popup.height, 9);
    add_checklist(lines, st.tables, st.scroll, st.selected, st.focus == 2, visible, [](const TableChoice& t) {
        return std::pair{fmt::format(" {} {}.{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table),
                         fg(t.ticked ? term::kGreen : term::kWhite)};
    });
    lines.emplace_back("");
    // A running export takes the footer before the overwrite question does.
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Exporting: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kGreen));
    } else if (!st.existing_files.empty()) {
        lines.emplace_back(fmt::format("{} file(s) exist, e.g. {}: y replaces them, any other key keeps them",
                                       st.existing_files.size(), st.existing_files.front()),
                           bold(term::kYellow));
    } else {
        lines.emplace_back("Tab: auto complete | Space: toggle | a: all | n: none | Enter: export", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 5), st.tables.size(), visible, st.scroll);
    if (st.focus == 1) {
        // Column 13 is an inset of 2 plus the 11 characters of "Directory: ".
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(st.folder, st.cursor)), u16(popup.y + 2));
        draw_path_suggestions(buf, st.completion, u16(popup.x + 2), u16(popup.y + 3), minus(popup.width, 4));
    }
}

}  // namespace ql::tui::transfer_parts
