/*
 * Draws the yes/no popup shown before a NoSQL operation goes ahead: a warning title, the detail
 * lines and the answer keys. The number of detail lines depends on the popup's height, and those
 * left out are summed up in one line. The popup only displays the choice and does not handle the
 * keys.
 */
#include "tui/ui/modals/nosql_parts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

void draw_confirm(term::Buffer& buf, Rect area, const NoSqlConfirmState& confirm) {
    const Rect popup = centered_rect(60, 30, area);
    frame(buf, popup, " Confirmation ", term::kRed);
    const Rect text{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
    std::vector<Line> lines;
    lines.emplace_back(fmt::format("⚠ {}", confirm.title), Style{}.with_fg(term::kYellow).with(term::kBold));
    const std::size_t room = text.height >= 4 ? text.height - 3u : 0;
    for (std::size_t i = 0; i < confirm.lines.size() && i < room; ++i) {
        lines.emplace_back(fmt::format("  {}", confirm.lines[i]), fg(term::kWhite));
    }
    // With room for 7 of 12 detail lines, this adds "… et 5 autre(s)". When room is 0, no detail
    // is drawn and the line counts them all.
    if (confirm.lines.size() > room) {
        lines.emplace_back(fmt::format("  … et {} autre(s)", confirm.lines.size() - room), fg(term::kDarkGray));
    }
    lines.emplace_back("");
    lines.push_back(Line(std::vector<Span>{
        {" o ", Style{}.with_fg(term::kWhite).with_bg(term::kRed).with(term::kBold)},
        {" Oui  ", fg(term::kGray)},
        {" N/Entrée/Échap ", Style{}.with_fg(term::kWhite).with_bg(term::kDarkGray).with(term::kBold)},
        {" Non", fg(term::kGray)}}));
    term::Paragraph p;
    p.text = std::move(lines);
    p.wrap_trim = false;
    p.render(text, buf);
}

}  // namespace ql::tui::nosql_parts
