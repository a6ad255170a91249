/*
 * Draws the contents of the CSV import popup: the file and table fields, the key help and, while
 * an import reports progress, a bar with its counts. The lines are rendered in one go, then the
 * cursor is put into the focused field. Only the file field offers path suggestions.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>
#include <filesystem>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_import(term::Buffer& buf, Rect popup, const AppState& state) {
    // import_state must be set by the caller.
    const auto& im = *state.import_state;
    std::vector<Line> lines;
    lines.push_back(
        Line(std::vector<Span>{{"CSV File:  ", label_style(im.focus == 0)}, {im.file, value_style(im.focus == 0)}}));
    lines.push_back(
        Line(std::vector<Span>{{"Table:     ", label_style(im.focus == 1)}, {im.table, value_style(im.focus == 1)}}));
    lines.emplace_back("");
    lines.emplace_back("Tab: auto complete | Enter: import | Esc: cancel", kHint);
    if (im.progress) {
        const auto [done, total] = *im.progress;
        // The bar is 24 columns narrower than the popup, which leaves space for the indent,
        // brackets, counts and percentage on its line.
        const auto bar = progress_bar(minus(popup.width, 24), done, total);
        lines.emplace_back("");
        lines.emplace_back("  Importing...", kProgressTitle);
        lines.emplace_back(fmt::format("  [{}{}] {}/{} ({}%)", bar.filled, bar.empty, done, total, bar.percent),
                           fg(term::kGreen));
    }
    render_lines(buf, content_of(popup), std::move(lines));
    if (im.focus == 0) {
        // Both labels are padded to 11 characters, so with the 2 columns of inset either value
        // starts at offset 13.
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(im.file, im.cursor)), u16(popup.y + 1));
        draw_path_suggestions(buf, im.completion, u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4));
    } else {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(im.table, im.cursor)), u16(popup.y + 2));
    }
}

}  // namespace ql::tui::transfer_parts
