// What the export, import and emptying dialogs' popups share: their styles, content
// area, lines, progress bar line and table checklist. Each dialog is drawn in the file
// named after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/services/export_import.hpp"
#include "lib/term/buffer.hpp"
#include "lib/term/widgets.hpp"
#include "tui/state/app_state.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include "tui/ui/modals/transfer.hpp"

namespace ql::tui::transfer_parts {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace svc = engine::services;

using tui::u16;
// Subtraction that stops at 0. Unsigned sizes would wrap instead: a popup 3 wide less 4 would
// become 65535.
inline std::uint16_t minus(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
using tui::fg;
inline Style bold(term::Color c) { return Style{}.with_fg(c).with(term::kBold); }
inline const Style kHint = fg(term::kDarkGray);
inline const Style kProgressTitle = bold(term::kYellow);
inline const Style kHighlight = Style{}.with_fg(term::kBlack).with_bg(term::kCyan).with(term::kBold);

inline Style label_style(bool focused) { return focused ? bold(term::kCyan) : fg(term::kGray); }
inline Style value_style(bool focused) { return fg(focused ? term::kWhite : term::kDarkGray); }
inline Style choice_style(bool focused) { return focused ? bold(term::kYellow) : fg(term::kWhite); }

inline std::string format_choice(svc::ExportFormat format) {
    return fmt::format("◄ {} ►", svc::export_format_label(format));
}

inline std::size_t ticked_count(const std::vector<TableChoice>& tables) {
    return static_cast<std::size_t>(std::count_if(tables.begin(), tables.end(), [](const auto& t) { return t.ticked; }));
}

// Leaves two columns at the sides and one row above and below, so the frame stays untouched. A 40
// by 10 popup has 36 by 8 cells of content.
inline Rect content_of(Rect popup) {
    return Rect{u16(popup.x + 2), u16(popup.y + 1), minus(popup.width, 4), minus(popup.height, 2)};
}

inline void render_lines(term::Buffer& buf, Rect content, std::vector<Line> lines) {
    term::Paragraph p;
    p.text = std::move(lines);
    p.render(content, buf);
}

// The bar is 24 cells shorter than the popup, which leaves room for the indent, the brackets and
// the percent. In a popup 60 wide with 3 of 4 done, 27 of 36 cells are filled and 75% follows.
inline Line bar_line(Rect popup, const BatchProgress& progress, term::Color color) {
    const auto bar = progress_bar(minus(popup.width, 24), progress.done, progress.total);
    return Line(fmt::format("  [{}{}] {}%", bar.filled, bar.empty, bar.percent), fg(color));
}

// The rows of a checklist from `scroll` on; blank lines keep what follows in place.
inline void add_checklist(std::vector<Line>& lines, const std::vector<TableChoice>& tables, std::size_t scroll,
                   std::size_t selected, bool focused, std::size_t visible,
                   const std::function<std::pair<std::string, Style>(const TableChoice&)>& row) {
    // Adds exactly `visible` lines however many tables there are. With 6 tables, scroll 3 and 5
    // visible rows, tables 3 to 5 are followed by two blank lines.
    for (std::size_t i = 0; i < visible; ++i) {
        const std::size_t at = scroll + i;
        if (at >= tables.size()) {
            lines.emplace_back("");
            continue;
        }
        auto [text, style] = row(tables[at]);
        // The highlight replaces the style that the callback gave, and shows only while the
        // checklist has the focus.
        lines.emplace_back(std::move(text), focused && at == selected ? kHighlight : style);
    }
}

inline void draw_checklist_scrollbar(term::Buffer& buf, Rect popup, std::uint16_t top, std::size_t rows,
                              std::size_t visible, std::size_t scroll) {
    // Without hidden rows there is nothing to scroll. This test also keeps rows - visible below
    // from wrapping.
    if (rows <= visible || visible == 0) {
        return;
    }
    term::Scrollbar bar;
    bar.begin = "▲";
    bar.end = "▼";
    bar.track = "║";
    bar.thumb = "█";
    // The bar draws between the corners of its area: one row more on each side.
    const Rect area{u16(popup.x + minus(popup.width, 4) + 1), u16(top > 0 ? top - 1 : 0), 1, u16(visible + 2)};
    // The first value is the largest scroll offset: 20 rows with 8 visible give 12.
    bar.render(area, buf, term::ScrollbarState{rows - visible, scroll});
}

// These are called by draw_transfer_modal after it has cleared and framed the popup, so they add
// content and must stay off the border.
void draw_export(term::Buffer& buf, Rect popup, const AppState& state);
void draw_import(term::Buffer& buf, Rect popup, const AppState& state);
void draw_truncate(term::Buffer& buf, Rect popup, const AppState& state);
void draw_batch_export(term::Buffer& buf, Rect popup, const AppState& state);
void draw_batch_import(term::Buffer& buf, Rect popup, const AppState& state);
void draw_batch_truncate(term::Buffer& buf, Rect popup, const AppState& state);

}  // namespace ql::tui::transfer_parts
