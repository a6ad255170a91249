// What the MongoDB and Redis dialogs' popups share, and the drawing of each, which lives
// in the file named after its dialog.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/term/buffer.hpp"
#include "lib/term/widgets.hpp"
#include "tui/state/app_state.hpp"
#include "tui/ui/widgets/widgets.hpp"

namespace ql::tui::nosql_parts {

using term::Line;
using term::Rect;
using term::Span;
using term::Style;

using tui::u16;
inline std::uint16_t minus(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
using tui::fg;

inline void frame(term::Buffer& buf, Rect popup, std::string title, term::Color border) {
    term::clear(popup, buf);
    term::Block block;
    block.title = Line(std::move(title));
    block.border_style = fg(border);
    block.render(popup, buf);
}

void draw_confirm(term::Buffer& buf, Rect area, const NoSqlConfirmState& confirm);
void draw_viewer(term::Buffer& buf, Rect area, const ValueViewerState& viewer);
void draw_index_list(term::Buffer& buf, Rect area, const IndexListState& list);
void draw_form(term::Buffer& buf, Rect area, const NoSqlFormState& form);
void draw_transfer(term::Buffer& buf, Rect area, const TuiNosqlTransfer& t);

}  // namespace ql::tui::nosql_parts
