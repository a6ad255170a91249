// The small drawing pieces the panels and every dialog share: bordered blocks, form
// rows and fields, key caps, the filter box, scrollbars and the text cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/term/buffer.hpp"
#include "lib/term/layout.hpp"
#include "lib/term/widgets.hpp"
#include "tui/state/app_state.hpp"

namespace ql::tui {

// A count clamped into a screen coordinate.
[[nodiscard]] inline std::uint16_t u16(std::size_t v) {
    return static_cast<std::uint16_t>(v < 65535 ? v : 65535);
}
[[nodiscard]] inline term::Style fg(term::Color c) { return term::Style{}.with_fg(c); }

// The part of `area` given by the percentages of its width and height, in its middle.
[[nodiscard]] term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area);
void draw_text_cursor(term::Buffer& buf, std::uint16_t x, std::uint16_t y);

[[nodiscard]] term::Block bordered(term::Line title, term::Color border);
// Cyan for the focused panel while no dialog is open, else Gray.
[[nodiscard]] term::Color focus_color(const AppState& state, Focus panel);
[[nodiscard]] bool panel_focused(const AppState& state, Focus panel);
void panel_scrollbar(term::Rect area, term::Buffer& buf, std::size_t total, std::size_t visible, std::size_t first);
// Byte offset → characters before it.
[[nodiscard]] std::size_t chars_before(std::string_view text, std::size_t offset);
void draw_filter_box(term::Buffer& buf, term::Rect box, std::string_view filter, std::size_t cursor, bool typing);

// A one-line field's value as its row shows it, in `avail` columns: scrolled so that the
// text cursor stays in sight, with "…" in place of the text left out before it.
struct ShownField {
    std::string text;
    std::size_t cursor_col = 0;
};
// The part of `value` that fits `avail` columns with the cursor in sight.
[[nodiscard]] ShownField scrolled_field(std::string_view value, std::size_t cursor, std::size_t avail);

// Writes `text` on the area's second row, ending one column before its right edge.
void draw_corner_hint(term::Buffer& buf, term::Rect area, std::string_view text,
                      term::Style style = term::Style{}.with_fg(term::kDarkGray));
// One line of a form with a bottom border line; Cyan when focused.
void draw_form_line(term::Buffer& buf, term::Rect area, std::vector<term::Span> spans, bool focused);
// "label: value" with the cursor (a byte offset into `value`) on a focused field.
void draw_text_field(term::Buffer& buf, term::Rect area, std::string_view label, std::string_view value, bool focused,
                     std::size_t cursor);
void draw_choice_field(term::Buffer& buf, term::Rect area, std::string_view label, std::string_view value,
                       bool focused);
// Key caps on DarkGray, each followed by its description.
[[nodiscard]] term::Line key_hint_line(std::initializer_list<std::pair<const char*, const char*>> keys);

}  // namespace ql::tui
