/*
 * Draws the batch truncate dialog, a table checklist whose footer moves between key hints, a
 * confirmation and progress. It only displays the confirmation; the keys it names are handled
 * elsewhere.
 */
#include "tui/ui/modals/transfer_parts.hpp"

#include <string_view>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::transfer_parts {

void draw_batch_truncate(term::Buffer& buf, Rect popup, const AppState& state) {
    const auto& st = *state.batch_truncate;
    std::vector<Line> lines;
    lines.emplace_back("⚠ Select tables to DELETE ALL DATA from:", bold(term::kYellow));
    lines.emplace_back("");
    lines.emplace_back("Tables:", bold(term::kCyan));
    // Three heading lines here, so one row fewer is set aside than a four line heading needs: a
    // popup 20 high leaves 12 for tables.
    const std::size_t visible = minus(popup.height, 8);
    // The checklist is the one focusable part, so it is passed as focused at all times.
    add_checklist(lines, st.tables, st.scroll, st.selected, true, visible, [](const TableChoice& t) {
        return std::pair{fmt::format(" {} {}.{}", t.ticked ? "[x]" : "[ ]", t.schema, t.table),
                         fg(t.ticked ? term::kRed : term::kWhite)};
    });
    lines.emplace_back("");
    // Progress is tested before the confirmation, so a run in progress hides the question even if
    // it is still set.
    if (st.progress) {
        lines.emplace_back(
            fmt::format("  Truncating: {} ({}/{})", st.progress->current, st.progress->done, st.progress->total),
            kProgressTitle);
        lines.push_back(bar_line(popup, *st.progress, term::kRed));
    } else if (st.confirm) {
        const auto& c = *st.confirm;
        std::string rows = fmt::format("{} row(s)", c.rows);
        // Tables without a row count are named apart so the total is not taken as complete, as in
        // "120 row(s) (+ 1 table(s) not counted)".
        if (c.uncounted > 0) {
            rows += fmt::format(" (+ {} table(s) not counted)", c.uncounted);
        }
        lines.push_back(Line(std::vector<Span>{
            {fmt::format("Delete ALL data of {} table(s), {}? ", c.tables, rows), bold(term::kYellow)},
            {" y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
            {" Confirm  ", fg(term::kGray)},
            {" n/Esc ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
            {" Back", fg(term::kGray)}}));
    } else {
        lines.emplace_back("Space: toggle | a: all | n: none | Enter: truncate | Esc: cancel", kHint);
    }
    render_lines(buf, content_of(popup), std::move(lines));
    draw_checklist_scrollbar(buf, popup, u16(popup.y + 4), st.tables.size(), visible, st.scroll);
}

}  // namespace ql::tui::transfer_parts
