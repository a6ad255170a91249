/*
 * Paints the column-editing dialog of a table as one popup whose content follows the stage held in
 * the state. Without a stage it shows a menu; a stage leads to a scrolling column list, a form or
 * a drop warning. The popup is cleared first, its inner area filled next and its border drawn
 * last, because the branch taken picks the title. schema_selected is a row in the list stages but
 * a focus number in the add and modify form, so a change of stage changes its meaning. The state
 * is read, not changed.
 */
#include "tui/ui/modals/modals.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/widgets/widgets.hpp"
#include <variant>

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

namespace {

void draw_schema_columns(term::Buffer& buf, Rect area, const std::vector<engine::ops::ColumnSpec>& columns,
                         std::size_t selected, bool pick) {
    // The least height is one column row plus the rule under it, with one row more for the plain
    // view. Below that nothing is drawn, which also keeps the height subtractions further down
    // from wrapping.
    const std::uint16_t min_list = pick ? 2 : 3;
    if (area.height < min_list) {
        return;
    }
    // The key hints give way first: they take two rows only when the list keeps its least height
    // without them. When picking, the second of these rows is left blank here for the prompt that
    // draw_schema_dialog adds.
    const std::uint16_t hint_rows = area.height >= min_list + 2 ? 2 : 0;
    const Rect list{area.x, area.y, area.width, u16(area.height - hint_rows)};
    std::size_t visible = list.height - 1u;
    std::uint16_t top = list.y;
    const bool ranged = visible < columns.size();
    // The range header costs a row, so it appears only when the columns do not fit without it.
    // With a list 10 high, 9 columns show without a header, while 10 columns get one and 8 visible
    // rows.
    if (ranged) {
        visible = list.height >= 2 ? list.height - 2u : 0;
        ++top;
    }
    // Scrolls just far enough to keep the selected row last in view. With 20 columns, 8 visible
    // rows and row 14 selected, first is 7, the header reads [8-15/20] and rows 7 to 14 are drawn.
    const std::size_t first = selected < visible ? 0 : selected - visible + 1;
    if (ranged) {
        buf.set_line(list.x, list.y,
                     Line(fmt::format(" [{}-{}/{}] ", first + 1, std::min(first + visible, columns.size()), columns.size())),
                     list.width);
    }
    for (std::size_t i = first, row = 0; i < columns.size() && row < visible; ++i, ++row) {
        const auto& c = columns[i];
        const bool sel = i == selected;
        const std::string text =
            fmt::format("{}{} - {}{}{}{}", sel && pick ? "▶ " : "  ", c.name, c.data_type, c.primary_key ? " PK" : "",
                        c.nullable ? " NULL" : " NOT NULL", c.default_value ? " DEFAULT " + *c.default_value : std::string());
        buf.set_line(list.x, u16(top + row),
                     Line(text, sel ? Style{}.with_bg(term::kDarkGray).with(term::kBold) : Style{}), list.width);
    }
    // The rule character takes several bytes in UTF-8, so it is appended once per cell instead of
    // filling the string with a char.
    std::string border;
    for (std::uint16_t i = 0; i < list.width; ++i) {
        border += "─";
    }
    buf.set_line(list.x, u16(list.y + list.height - 1), Line(border), list.width);
    if (hint_rows > 0) {
        buf.set_line(area.x, u16(list.y + list.height),
                     pick ? key_hint_line({{" ↑/↓ ", " Navigate "}, {" Enter ", " Select "}, {" Esc ", " Cancel "}})
                          : key_hint_line({{" ↑/↓ ", " Navigate "}, {" Enter ", " Modify "}, {" Esc ", " Close "}}),
                     area.width);
    }
}

}  // namespace

void draw_schema_dialog(term::Buffer& buf, Rect area, const AppState& state) {
    namespace st = schema_stage;
    const Rect popup = centered_rect(70, 80, area);
    term::clear(popup, buf);
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    // A block of rows counted from the top of the inner area and cut at its bottom. With inner.y 5
    // and height 10, slot(9, 3) starts at 14 and keeps one row, and slot(12, 3) starts at 15 with
    // none.
    const auto slot = [&](std::uint16_t from, std::uint16_t rows) {
        const std::uint16_t y = u16(std::min<int>(inner.y + from, inner.y + inner.height));
        return Rect{inner.x, y, inner.width, u16(std::min<int>(rows, inner.y + inner.height - y))};
    };
    // Counts rows from the bottom instead, shrinking to the inner height when the popup is very
    // low.
    const auto last_slot = [&](std::uint16_t rows) {
        const std::uint16_t h = std::min(rows, inner.height);
        return Rect{inner.x, u16(inner.y + inner.height - h), inner.width, h};
    };
    // A slot cut down to zero height still has a position, at or past the bottom edge, so its line
    // must be skipped.
    const auto line_at = [&](Rect r, Line line) {
        if (r.height > 0) {
            buf.set_line(r.x, r.y, std::move(line), r.width);
        }
    };
    std::string title = " Schema Modification ";
    if (!state.schema_stage) {
        term::Paragraph p;
        p.text = {Line(fmt::format("  Table: {}", state.schema_table.value_or("Unknown")),
                       Style{}.with_fg(term::kYellow).with(term::kBold)),
                  Line(""), Line("  [v] View Columns"), Line("  [a] Add Column"), Line("  [m] Modify Column"),
                  Line("  [r] Rename Column"), Line("  [d] Drop Column"), Line(""), Line("  [Esc] Cancel")};
        p.render(inner, buf);
    } else if (const auto* view = std::get_if<st::ViewColumns>(&*state.schema_stage)) {
        title = " Table Columns ";
        draw_schema_columns(buf, inner, view->columns, state.schema_selected, false);
    } else if (const auto* pick = std::get_if<st::PickColumn>(&*state.schema_stage)) {
        // An action other than these three leaves a null pointer, which gives the general title
        // and no prompt.
        const char* what = pick->action == "drop"     ? "drop"
                           : pick->action == "modify" ? "modify"
                           : pick->action == "rename" ? "rename"
                                                      : nullptr;
        // Raises the first letter by its ASCII distance, so "drop" becomes 'D' followed by "rop".
        // This works because the three words above start with a lower-case letter.
        title = what != nullptr ? fmt::format(" Select Column to {}{} ", static_cast<char>(what[0] - 'a' + 'A'), what + 1)
                                : std::string(" Select Column ");
        draw_schema_columns(buf, inner, pick->columns, state.schema_selected, true);
        if (what != nullptr && inner.height >= 3) {
            line_at(last_slot(1), Line(fmt::format("Press Enter to {} selected column", what), fg(term::kYellow)));
        }
    } else if (std::holds_alternative<st::AddColumn>(*state.schema_stage) ||
               std::holds_alternative<st::ModifyColumn>(*state.schema_stage)) {
        // Both stages share one form. The enclosing test proves that modify is set whenever add is
        // null, so the second pointer needs no check of its own.
        const auto* add = std::get_if<st::AddColumn>(&*state.schema_stage);
        const auto* modify = std::get_if<st::ModifyColumn>(&*state.schema_stage);
        const auto& column = add != nullptr ? add->column : modify->column;
        title = add != nullptr ? " Add Column " : " Modify Column ";
        const auto sel = state.schema_selected;
        // The change targets the chosen column, whose name is shown, not edited. The primary key
        // is not changed from here, so its switch has no slot.
        const std::string name = add != nullptr ? column.name : modify->chosen_name;
        // Focus numbers are 0 for the name, 1, 2 and 4 for the rest; 3 highlights nothing. A
        // modified column shows its name without focus even at 0.
        draw_text_field(buf, slot(0, 3), "Column Name", name, add != nullptr && sel == 0, state.schema_cursor);
        draw_text_field(buf, slot(3, 3), "Data Type", column.data_type, sel == 1, state.schema_cursor);
        draw_choice_field(buf, slot(6, 3), "Nullable", column.nullable ? "Yes" : "No", sel == 2);
        // A missing default and an empty one look the same in this field.
        draw_text_field(buf, slot(9, 3), "Default Value", column.default_value.value_or(""), sel == 4,
                        state.schema_cursor);
        // Four fields of three rows fill 12 rows, and the hints need two more.
        if (inner.height >= 14) {
            line_at(last_slot(2), key_hint_line({{" Tab ", " Next field "}, {" ←/→ ", " Toggle "},
                                                 {" Enter ", " Save "}, {" Esc ", " Cancel "}}));
        }
    } else if (const auto* drop = std::get_if<st::ConfirmDrop>(&*state.schema_stage)) {
        title = " Drop Column ";
        term::Paragraph p;
        p.text = {Line(""), Line("⚠️  WARNING: This action cannot be undone!", Style{}.with_fg(term::kRed).with(term::kBold)),
                  Line(""),
                  Line(fmt::format("Are you sure you want to drop column '{}' from table '{}'?", drop->column,
                                   state.schema_table.value_or("")))};
        p.wrap_trim = true;
        // The bottom three rows are held back so that a wrapped question cannot run into the keys,
        // which go on the first of them.
        p.render(Rect{inner.x, inner.y, inner.width, u16(inner.height > 3 ? inner.height - 3 : 0)}, buf);
        line_at(last_slot(3), Line(std::vector<Span>{{" Enter/y ", Style{}.with_fg(term::kWhite).with_bg(term::kRed)},
                                                     {" Confirm Drop ", Style{}},
                                                     {" Esc/n ", Style{}.with_bg(term::kDarkGray)},
                                                     {" Cancel ", Style{}}}));
    } else if (const auto* rename = std::get_if<st::RenameColumn>(&*state.schema_stage)) {
        title = " Rename Column ";
        draw_form_line(buf, slot(0, 3), {{fmt::format("Current Name: {}", rename->old_name), fg(term::kDarkGray)}}, false);
        draw_text_field(buf, slot(3, 3), "New Name", rename->new_name, true, state.schema_cursor);
        // Two blocks of three rows plus two hint rows make 8.
        if (inner.height >= 8) {
            line_at(last_slot(2), key_hint_line({{" Enter ", " Save "}, {" Esc ", " Cancel "}}));
        }
    }
    bordered(Line(title), term::kCyan).render(popup, buf);
}

}  // namespace ql::tui
