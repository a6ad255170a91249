/*
 * Drives the table structure dialog as a small state machine held in state.schema_stage. With no
 * stage set, a letter picks the action; after that, the stage's type decides whether the key goes
 * to a column list, a column form, the drop question or the rename field. Choosing a column in a
 * list replaces the stage with the next one, and Esc clears it to return to the menu. A return of
 * true asks the caller to carry on with what the state now holds, and false means the key was
 * dealt with here.
 */
#include "tui/key_handlers/dialogs.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tui/actions/structure.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace st = schema_stage;
using term::Key;

namespace {

// The forms take Left, Right, Backspace and characters; Home, End and Delete do nothing.
void edit_text(std::string& text, std::size_t& cursor, const term::KeyEvent& k) {
    if (k.code == Key::Left || k.code == Key::Right || k.code == Key::Backspace || k.code == Key::Char) {
        (void)edit_line(text, cursor, k);
    }
}

// Gives the cursor position for entering a field at the end of its text. Fields are numbered 0 for
// the name, 1 for the type and 4 for the default; others have no text and give 0.
std::size_t field_length(const engine::ops::ColumnSpec& c, std::size_t field) {
    switch (field) {
        case 0: return c.name.size();
        case 1: return c.data_type.size();
        case 4: return c.default_value ? c.default_value->size() : 0;
        default: return 0;
    }
}

// The column form's keys. The primary-key switch is not offered: no change it could
// make reaches a statement. In the change form the name is the column's and stays.
bool form_key(AppState& state, engine::ops::ColumnSpec& column, bool modify, const term::KeyEvent& k) {
    // The fields in the order they are visited; number 3 is left out. Moves go by position in this
    // array, so Down from field 2 leads to 4, and from 4 back to 0.
    static constexpr std::array<std::size_t, 4> kFields{0, 1, 2, 4};
    const auto at = std::find(kFields.begin(), kFields.end(), state.schema_selected);
    std::size_t pos = at == kFields.end() ? 0 : static_cast<std::size_t>(at - kFields.begin());
    const std::size_t field = kFields[pos];
    switch (k.code) {
        // The stage stays set, so the caller can still read what was typed.
        case Key::Enter: return true;
        // column refers to data inside the stage, so it must not be touched after this reset.
        case Key::Esc: state.schema_stage.reset(); return false;
        case Key::Tab:
        case Key::Down:
        case Key::BackTab:
        case Key::Up: {
            const bool forward = k.code == Key::Tab || k.code == Key::Down;
            pos = forward ? (pos + 1) % kFields.size() : (pos == 0 ? kFields.size() : pos) - 1;
            state.schema_selected = kFields[pos];
            state.schema_cursor = field_length(column, state.schema_selected);
            return false;
        }
        default: break;
    }
    if (field == 2) {
        if (k.code == Key::Left || k.code == Key::Right) {
            column.nullable = !column.nullable;
        }
        return false;
    }
    if (field == 0) {
        // The name can have the focus in the change form, but keys typed there are ignored.
        if (!modify) {
            edit_text(column.name, state.schema_cursor, k);
        }
        return false;
    }
    if (field == 1) {
        edit_text(column.data_type, state.schema_cursor, k);
        return false;
    }
    // The optional default is edited through a copy. Emptying the text removes the default
    // altogether, so a default of empty text cannot be entered by leaving the field blank.
    std::string text = column.default_value.value_or("");
    edit_text(text, state.schema_cursor, k);
    column.default_value = text.empty() ? std::nullopt : std::optional(text);
    return false;
}

// Moves through a list of columns and, on Enter, opens the stage for the chosen one. A null
// action, used by the plain view, leads to the change form, as does an action other than "rename"
// or "drop".
bool list_key(AppState& state, const std::vector<engine::ops::ColumnSpec>& columns, const std::string* action,
              const term::KeyEvent& k) {
    switch (k.code) {
        case Key::Up:
            if (state.schema_selected > 0) {
                --state.schema_selected;
            }
            return false;
        case Key::Down:
            // Written with + 1 so that an empty list does not make size() - 1 wrap round.
            if (state.schema_selected + 1 < columns.size()) {
                ++state.schema_selected;
            }
            return false;
        case Key::Esc: state.schema_stage.reset(); return false;
        case Key::Enter: break;
        default: return false;
    }
    // An empty list gets here with index 0, which is not below size 0, so Enter does nothing.
    if (state.schema_selected >= columns.size() || !state.schema_table) {
        return false;
    }
    const auto column = columns[state.schema_selected];
    if (action != nullptr && *action == "rename") {
        state.schema_cursor = column.name.size();
        // The new name starts out as the old one, with the cursor at its end, ready to be altered.
        state.schema_stage = st::RenameColumn{column.name, column.name};
    } else if (action != nullptr && *action == "drop") {
        state.schema_stage = st::ConfirmDrop{column.name};
    } else {
        if (current_engine(state) == cfg::DbType::SQLite) {
            // SQLite has no statement that changes a column; running explanatory comments
            // and calling that a success would mislead.
            set_status_message(state, "SQLite cannot change a column's definition: recreate the table to change it");
            state.schema_stage.reset();
            return false;
        }
        // The form opens on field 1, the type, because the name is fixed there. schema_selected
        // changes meaning here, from a row of the list to a field of the form.
        state.schema_selected = 1;
        state.schema_cursor = column.data_type.size();
        state.schema_stage = st::ModifyColumn{column, column.name};
    }
    return false;
}

}  // namespace

bool handle_schema_key(AppState& state, const term::KeyEvent& k) {
    // In the menu, the first four letters store the action and return true for the caller to
    // follow up. "a" opens its form at once, as it needs no column to be picked, but requires
    // schema_table to be loaded.
    if (!state.schema_stage) {
        if (k.code == Key::Esc) {
            close_modal(state);
            return false;
        }
        if (k.code != Key::Char) {
            return false;
        }
        switch (k.ch) {
            case U'v': state.schema_action = "view"; return true;
            case U'm': state.schema_action = "modify"; return true;
            case U'r': state.schema_action = "rename"; return true;
            case U'd': state.schema_action = "drop"; return true;
            case U'a':
                if (state.schema_table) {
                    state.schema_stage = st::AddColumn{engine::ops::new_column_spec()};
                    state.schema_selected = 0;
                    state.schema_cursor = 0;
                }
                return false;
            default: return false;
        }
    }
    auto& stage = *state.schema_stage;
    if (auto* view = std::get_if<st::ViewColumns>(&stage)) {
        // Copied because list_key may clear or replace the stage that owns this list while still
        // using it. The same goes for the list and the action below.
        const auto columns = view->columns;
        return list_key(state, columns, nullptr, k);
    }
    if (auto* pick = std::get_if<st::PickColumn>(&stage)) {
        const auto columns = pick->columns;
        const auto action = pick->action;
        return list_key(state, columns, &action, k);
    }
    if (auto* add = std::get_if<st::AddColumn>(&stage)) {
        return form_key(state, add->column, false, k);
    }
    if (auto* modify = std::get_if<st::ModifyColumn>(&stage)) {
        return form_key(state, modify->column, true, k);
    }
    if (std::holds_alternative<st::ConfirmDrop>(stage)) {
        // Enter confirms here, unlike in the dialog that deletes a row, where it is ignored.
        if (k.code == Key::Enter || (k.code == Key::Char && k.ch == U'y')) {
            return true;
        }
        if (k.code == Key::Esc || (k.code == Key::Char && k.ch == U'n')) {
            state.schema_stage.reset();
        }
        return false;
    }
    // std::get throws if the stage holds another type, so a new kind of stage needs its own branch
    // above this line.
    auto& rename = std::get<st::RenameColumn>(stage);
    if (k.code == Key::Enter) {
        return true;
    }
    if (k.code == Key::Esc) {
        state.schema_stage.reset();
        return false;
    }
    if (k.code != Key::Delete) {
        edit_text(rename.new_name, state.schema_cursor, k);
    }
    return false;
}

}  // namespace ql::tui
