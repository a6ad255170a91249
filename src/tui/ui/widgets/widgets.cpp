/*
 * Holds the drawing helpers that panels and forms share: frames and focus colours, scroll bars,
 * filter boxes, form fields and key hints. Text positions arrive as byte offsets and are turned
 * into screen columns here. The cursor is not a character of its own but a reversal of the cell
 * beneath it, so each field draws its text first and the cursor after it.
 */
#include "tui/ui/widgets/widgets.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "lib/term/grapheme.hpp"

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, Rect area) {
    // Values above 100 are cut so that the margins cannot turn negative. For 60 percent the split
    // is 20, 60 and 20, first by height and then by width inside the middle band.
    percent_x = std::min<std::uint16_t>(percent_x, 100);
    percent_y = std::min<std::uint16_t>(percent_y, 100);
    const auto py = static_cast<std::uint16_t>((100 - percent_y) / 2);
    const auto px = static_cast<std::uint16_t>((100 - percent_x) / 2);
    const std::array vs{Constraint::percentage(py), Constraint::percentage(percent_y), Constraint::percentage(py)};
    const Rect middle = term::split(area, Direction::Vertical, vs)[1];
    const std::array hs{Constraint::percentage(px), Constraint::percentage(percent_x), Constraint::percentage(px)};
    return term::split(middle, Direction::Horizontal, hs)[1];
}

void draw_text_cursor(term::Buffer& buf, std::uint16_t x, std::uint16_t y) {
    // A position for which the buffer has no cell is skipped. The flag is added to the cell's
    // others, so bold or similar text keeps its look.
    if (term::Cell* c = buf.at(x, y)) {
        c->mods |= term::kReversed;
    }
}

term::Block bordered(Line title, term::Color border) {
    term::Block b;
    b.title = std::move(title);
    b.border_style = fg(border);
    return b;
}

// An open modal takes the highlight from the panel behind it, although `state.focus` still names
// that panel. The condition is the same as in `panel_focused`, and the two must change together,
// or border and cursor would disagree.
term::Color focus_color(const AppState& state, Focus panel) {
    return state.focus == panel && state.modal == TuiModal::None ? term::kCyan : term::kGray;
}

bool panel_focused(const AppState& state, Focus panel) {
    return state.focus == panel && state.modal == TuiModal::None;
}

void panel_scrollbar(Rect area, term::Buffer& buf, std::size_t total, std::size_t visible, std::size_t first) {
    // No bar is drawn when everything fits, which also keeps the subtraction from wrapping. The
    // range is the furthest first row: 50 rows with 17 visible give 33.
    if (total > visible) {
        term::Scrollbar{}.render(area, buf, term::ScrollbarState{total - visible, first});
    }
}

// Byte offset → characters before it.
std::size_t chars_before(std::string_view text, std::size_t offset) {
    return base::char_count(text.substr(0, std::min(offset, text.size())));
}

void draw_filter_box(term::Buffer& buf, Rect box, std::string_view filter, std::size_t cursor, bool typing) {
    const term::Color color = typing ? term::kYellow : term::kDarkGray;
    term::Paragraph p;
    // The hint shows only for an empty filter that is not being typed. Once typing starts just the
    // icon remains, leaving the place after it to the cursor.
    p.text = {Line(filter.empty() && !typing ? std::string("🔍 Press / to filter...") : fmt::format("🔍 {}", filter),
                   fg(color))};
    p.block = bordered(Line(), color);
    p.render(box, buf);
    if (typing) {
        // The 4 covers the left border, the two-column icon and the space after it, so a cursor
        // behind three letters is at `box.x + 7`.
        draw_text_cursor(buf, u16(box.x + 4 + chars_before(filter, cursor)), u16(box.y + 1));
    }
}

// Returns the text to show and the cursor's column in it, dropping characters from the left until
// the cursor fits. With "abcdefghij", the cursor at the end and 6 columns, six characters go and
// the result is "…ghij" with the cursor in column 5. The right end is not cut, so the caller has
// to clip it.
ShownField scrolled_field(std::string_view value, std::size_t cursor, std::size_t avail) {
    cursor = std::min(cursor, value.size());
    std::size_t before = base::display_width(value.substr(0, cursor));
    // Text is left whole when the cursor already fits, or when the field is too narrow for "…" and
    // a cursor to be of use.
    if (before < avail || avail < 3) {
        return {std::string(value), before};
    }
    std::size_t skip = 0;
    while (skip < cursor && 1 + before > avail - 1) {
        char32_t cp = 0;
        bool truncated = false;
        // Skipping goes by whole characters, so the cut does not split one, and by at least one
        // byte, so the loop ends.
        const std::size_t length = std::max<std::size_t>(1, base::decode_utf8(value, skip, cp, truncated));
        before -= std::min<std::size_t>(before, static_cast<std::size_t>(std::max(0, base::char_width(cp))));
        skip += length;
    }
    return {"…" + std::string(value.substr(skip)), 1 + before};
}

// Writes `text` in DarkGray on the area's second row, ending one column before its right edge.
void draw_corner_hint(term::Buffer& buf, Rect area, std::string_view text, Style style) {
    const std::size_t count = base::char_count(text);
    // Text that does not fit is left out rather than cut, which also keeps the start column from
    // wrapping. In a width of 20, five characters take columns 14 to 18 and leave 19 to the
    // border.
    if (area.height < 2 || text.empty() || count >= area.width) {
        return;
    }
    buf.set_line(u16(area.x + area.width - 1 - count), u16(area.y + 1), Line(std::string(text), style), u16(count));
}

// One line of a form with a bottom border line; Cyan when focused. The cursor (a byte offset
// into `value`) is drawn only on a focused field.
void draw_form_line(term::Buffer& buf, Rect area, std::vector<Span> spans, bool focused) {
    if (area.height == 0) {
        return;
    }
    const Style style = fg(focused ? term::kCyan : term::kGray);
    buf.set_line(area.x, area.y, Line(std::move(spans)), area.width);
    // An area one row high shows the text alone. The line goes on the last row, so rows in between
    // are left untouched.
    if (area.height >= 2) {
        std::string border;
        for (std::uint16_t i = 0; i < area.width; ++i) {
            border += "─";
        }
        buf.set_line(area.x, u16(area.y + area.height - 1), Line(border, style), area.width);
    }
}

void draw_text_field(term::Buffer& buf, Rect area, std::string_view label, std::string_view value, bool focused,
                     std::size_t cursor) {
    const Style style = fg(focused ? term::kCyan : term::kGray);
    draw_form_line(buf, area, {{fmt::format("{}: {}", label, value), style}}, focused);
    if (focused && area.width > 0 && area.height > 0) {
        // The 2 stands for the ": " after the label: "Host" with the cursor after "abc" gives
        // column 9. Past the right edge the cursor is held in the last column.
        const std::size_t col = base::display_width(label) + 2 + base::display_width(value.substr(0, std::min(cursor, value.size())));
        draw_text_cursor(buf, u16(area.x + std::min<std::size_t>(col, area.width - 1u)), area.y);
    }
}

void draw_choice_field(term::Buffer& buf, Rect area, std::string_view label, std::string_view value, bool focused) {
    const Style style = fg(focused ? term::kCyan : term::kGray);
    // Four spaces stand in for the arrows, so the value does not shift sideways when the focus
    // changes.
    draw_form_line(buf, area, {{fmt::format("{}: {}{}", label, focused ? "◄ ► " : "    ", value), style}}, focused);
}

// Key caps on DarkGray, each followed by its description.
Line key_hint_line(std::initializer_list<std::pair<const char*, const char*>> keys) {
    std::vector<Span> spans;
    for (const auto& [key, what] : keys) {
        // No space is put between a key and its description, so any padding has to be part of the
        // strings passed in.
        spans.push_back({key, Style{}.with_bg(term::kDarkGray)});
        spans.push_back({what, Style{}});
    }
    return Line(std::move(spans));
}

}  // namespace ql::tui
