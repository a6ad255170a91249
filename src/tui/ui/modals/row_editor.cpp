/*
 * Draws the form for adding or editing a row, with one field per result column on every second
 * row. The column name, a marker for automatic or required columns, and the value make up each
 * line. The list scrolls down to the focused field, and the focused value scrolls sideways to its
 * cursor. Texts are French for NoSQL engines and English otherwise. Column data comes from
 * state.result and the edited values from state.row_values, matched by index.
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

namespace ql::tui {

using term::Constraint;
using term::Direction;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;
namespace cfg = ql::engine::config;

void draw_row_editor(term::Buffer& buf, Rect area, const AppState& state) {
    // Both are dereferenced below, so nothing is drawn unless the result and the edited values
    // exist.
    if (!state.row_values || !state.result) {
        return;
    }
    const Rect popup = centered_rect(70, 80, area);
    term::clear(popup, buf);
    // Any modal other than AddRow is treated as editing, which affects the title and the cursor on
    // automatic columns.
    const bool add = state.modal == TuiModal::AddRow;
    // The title says where the change goes: the table and the connection.
    const std::string table = state.row_table.value_or("");
    const std::string connection = open_connection_name(state);
    std::string title;
    if (is_nosql(current_engine(state))) {
        title = add ? fmt::format(" Ajouter à {} sur {} (Tab champ suivant, Entrée enregistrer, Échap annuler) ", table,
                                  connection)
                    : fmt::format(" Modifier dans {} sur {} (Tab champ suivant, Entrée enregistrer, Échap annuler) ",
                                  table, connection);
    } else {
        title = add ? fmt::format(" Add Row to {} on {} (Tab to switch fields, Enter to save, Esc to cancel) ", table,
                                  connection)
                    : fmt::format(" Edit Row in {} on {} (Tab to switch fields, Enter to save, Esc to cancel) ", table,
                                  connection);
    }
    bordered(Line(title), term::kCyan).render(popup, buf);
    const bool sql = !is_nosql(current_engine(state));
    const Rect inner{u16(popup.x + 2), u16(popup.y + 1), u16(popup.width > 4 ? popup.width - 4 : 0),
                     u16(popup.height > 2 ? popup.height - 2 : 0)};
    const auto& columns = state.result->columns;
    // A field takes two rows, text and gap. An inner height of 20 gives (20 - 1) / 2 = 9.
    const std::size_t visible = inner.height == 0 ? 0 : (inner.height - 1u) / 2u;
    // With 9 visible, field 8 leaves first at 0, while field 12 gives 12 - 9 + 1 = 4 and so sits
    // in slot 8.
    const std::size_t first = state.row_field < visible ? 0 : state.row_field - visible + 1;
    // Runs one slot past visible to use a leftover row at the bottom. The height test inside the
    // loop drops that slot when it does not fit.
    for (std::size_t i = first, slot = 0; i < columns.size() && slot <= visible; ++i, ++slot) {
        const std::uint16_t y = u16(inner.y + slot * 2);
        if (y >= inner.y + inner.height) {
            break;
        }
        const bool focused = i == state.row_field;
        const bool is_auto =
            std::find(state.auto_columns.begin(), state.auto_columns.end(), i) != state.auto_columns.end();
        const Style text = is_auto ? fg(term::kDarkGray) : fg(focused ? term::kCyan : term::kGray);
        std::vector<Span> spans{{columns[i].name, text}};
        // Collects the display width of everything before ": ", so each marker added below has to
        // add its own width: 7 for " [auto]" and 1 for "*".
        std::size_t label = base::display_width(columns[i].name);
        if (is_auto) {
            spans.push_back({" [auto]", fg(term::kDarkGray)});
            label += 7;
        } else if (sql && !columns[i].nullable) {
            spans.push_back({"*", fg(term::kRed)});
            label += 1;
        }
        // row_values may be shorter than the column list, in which case the missing values show as
        // empty.
        const std::string value = i < state.row_values->size() ? (*state.row_values)[i] : std::string();
        // The focused field scrolls so that the cursor and what is typed stay visible.
        const std::size_t avail = inner.width > label + 2 ? inner.width - label - 2 : 0;
        // The 2 taken off avail is for ": ": an inner width of 60 and a label of 5 leave 53
        // columns. Unfocused fields pass 0, because row_cursor belongs to the focused field alone.
        const ShownField shown = scrolled_field(value, focused ? state.row_cursor : 0, avail);
        spans.push_back({": ", text});
        spans.push_back({shown.text, text});
        buf.set_line(inner.x, y, Line(std::move(spans)), inner.width);
        // When adding a row, an automatic column gets no cursor even if focused. When editing, it
        // does.
        if (focused && !(add && is_auto) && inner.width > 0) {
            const std::size_t col = label + 2 + shown.cursor_col;
            // The cursor is held at the last inner column when the label uses up the width, and
            // the width test above keeps the subtraction from going below zero.
            draw_text_cursor(buf, u16(inner.x + std::min<std::size_t>(col, inner.width - 1u)), y);
        }
    }
}

}  // namespace ql::tui
