/*
 * Draws the batch import dialog: a directory, the tables to fill and whether a CSV file is found
 * for each. The lines are rendered first, then the scrollbar, cursor and suggestions go on top at
 * offsets that count on the directory being the first line and the tables starting at the fifth.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>
#include <filesystem>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_batch_import(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_import;
    std::vector<Line> lines;
    lines.push_back(Line(
        std::vector<Span>{{"Directory: ", label_style(st.focus == 0)}, {st.folder, value_style(st.focus == 0)}}));
    lines.emplace_back("  (CSV files named {schema}.{table}.csv or {table}.csv will be imported)", kHint);
    lines.emplace_back("");
    lines.emplace_back("Tables:", st.focus == 1 ? bold(term::kCyan) : fg(term::kGray));
    const std::size_t visible = minus(popup.height, 9);
    const std::filesystem::path folder(st.folder);
    // The lookup runs again for each row formatted, on every draw, so the marks follow the
    // directory as it is typed. An unticked table stays white but still shows its mark; red is
    // kept for a ticked table without a file.
    add_checklist(lines, st.tables, st.scroll, st.selected, st.focus == 1, visible, [&](const TableChoice& t) {
        const bool found = svc::find_import_csv(folder, t.schema, t.table).has_value();
        const term::Color color = !t.ticked ? term::kWhite : (found ? term::kGreen : term::kRed);
        return std::pair{fmt::format(" {} {}.{}{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table, found ? " ✓" : " ✗"),
                         fg(color)};
    });
    lines.emplace_back("");
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Importing: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kGreen));
    } else {
        lines.emplace_back("Tab: auto complete | Space: toggle | a: all | n: none | Enter: import", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 5), st.tables.size(), visible, st.scroll);
    if (st.focus == 0) {
        draw_text_cursor(buf, u16(popup.x + 13 + chars_before(st.folder, st.cursor)), u16(popup.y + 1));
        // Starts one row below the directory, over the file name hint.
        draw_path_suggestions(buf, st.completion, u16(popup.x + 2), u16(popup.y + 2), minus(popup.width, 4));
    }
}

}  // namespace ql::tui::transfer_parts
