#include "tui/ui/nosql_screens.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/term/widgets.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;

namespace {

std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }
std::uint16_t minus(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
Style fg(term::Color c) { return Style{}.with_fg(c); }

void frame(term::Buffer& buf, Rect popup, std::string title, term::Color border) {
    term::clear(popup, buf);
    term::Block block;
    block.title = Line(std::move(title));
    block.border_style = fg(border);
    block.render(popup, buf);
}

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

void draw_viewer(term::Buffer& buf, Rect area, const ValueViewerState& viewer) {
    const Rect popup = centered_rect(70, 80, area);
    const std::size_t visible = minus(popup.height, 2);
    const std::size_t count = viewer.lines.size();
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

}  // namespace

void draw_nosql_modal(term::Buffer& buf, Rect area, const AppState& state) {
    if (state.modal == TuiModal::NoSqlConfirm && state.nosql.confirm) {
        draw_confirm(buf, area, *state.nosql.confirm);
    } else if (state.modal == TuiModal::ValueViewer && state.nosql.value_viewer) {
        draw_viewer(buf, area, *state.nosql.value_viewer);
    }
}

}  // namespace ql::tui
