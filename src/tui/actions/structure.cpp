#include "tui/actions/structure.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/services/column_definitions.hpp"
#include "tui/actions/completion.hpp"
#include "tui/actions/connect.hpp"
#include "tui/state/text_edit.hpp"
#include "tui/actions/console.hpp"

namespace ql::tui {

namespace cfg = engine::config;
using term::Key;
namespace st = schema_stage;

namespace {

// The forms take Left, Right, Backspace and characters; Home, End and Delete do nothing.
void edit_text(std::string& text, std::size_t& cursor, const term::KeyEvent& k) {
    if (k.code == Key::Left || k.code == Key::Right || k.code == Key::Backspace || k.code == Key::Char) {
        (void)edit_line(text, cursor, k);
    }
}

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
    static constexpr std::array<std::size_t, 4> kFields{0, 1, 2, 4};
    const auto at = std::find(kFields.begin(), kFields.end(), state.schema_selected);
    std::size_t pos = at == kFields.end() ? 0 : static_cast<std::size_t>(at - kFields.begin());
    const std::size_t field = kFields[pos];
    switch (k.code) {
        case Key::Enter: return true;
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
        if (!modify) {
            edit_text(column.name, state.schema_cursor, k);
        }
        return false;
    }
    if (field == 1) {
        edit_text(column.data_type, state.schema_cursor, k);
        return false;
    }
    std::string text = column.default_value.value_or("");
    edit_text(text, state.schema_cursor, k);
    column.default_value = text.empty() ? std::nullopt : std::optional(text);
    return false;
}

bool list_key(AppState& state, const std::vector<engine::ops::ColumnSpec>& columns, const std::string* action,
              const term::KeyEvent& k) {
    switch (k.code) {
        case Key::Up:
            if (state.schema_selected > 0) {
                --state.schema_selected;
            }
            return false;
        case Key::Down:
            if (state.schema_selected + 1 < columns.size()) {
                ++state.schema_selected;
            }
            return false;
        case Key::Esc: state.schema_stage.reset(); return false;
        case Key::Enter: break;
        default: return false;
    }
    if (state.schema_selected >= columns.size() || !state.schema_table) {
        return false;
    }
    const auto column = columns[state.schema_selected];
    if (action != nullptr && *action == "rename") {
        state.schema_cursor = column.name.size();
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
        state.schema_selected = 1;
        state.schema_cursor = column.data_type.size();
        state.schema_stage = st::ModifyColumn{column, column.name};
    }
    return false;
}

}  // namespace

void open_schema_dialog(AppState& state) {
    const auto name = selected_table_name(state);
    const auto [schema, child] = state.selected_table;
    if (!name) {
        return;
    }
    state.schema_table = name;
    state.schema_table_name = engine::ops::TableName{state.schemas[schema].name, state.schemas[schema].tables[child - 1]};
    state.schema_stage.reset();
    state.schema_action.reset();
    state.schema_selected = 0;
    state.schema_cursor = 0;
    state.modal = TuiModal::SchemaDialog;
}

bool handle_schema_key(AppState& state, const term::KeyEvent& k) {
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
        if (k.code == Key::Enter || (k.code == Key::Char && k.ch == U'y')) {
            return true;
        }
        if (k.code == Key::Esc || (k.code == Key::Char && k.ch == U'n')) {
            state.schema_stage.reset();
        }
        return false;
    }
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

void apply_schema_dialog(AppState& state) {
    if (!state.schema_table || !state.schema_table_name) {
        set_status_message(state, "No table selected");
        close_modal(state);
        return;
    }
    if (!state.active_connection) {
        set_status_message(state, "Not connected");
        close_modal(state);
        return;
    }
    const auto type = state.active_connection->db_type;
    const auto table = *state.schema_table_name;
    const auto load = [&]() -> std::optional<std::vector<engine::ops::ColumnSpec>> {
        if (!state.connection) {
            return std::nullopt;
        }
        // Off the loop: a catalogue that waits on a lock can be left with Esc.
        auto columns = engine_work(state, [connection = *state.connection, cache = state.table_cache,
                                           table](std::stop_token stop) {
            return engine::services::column_definitions(connection, cache, table, std::move(stop));
        });
        if (!columns) {
            const std::string error = without_url_passwords(columns.error());
            base::log_error("quietLighthouse::tui", "Failed to fetch columns for {}: {}",
                            state.schema_table.value_or(table.name), error);
            set_status_message(state, fmt::format("Failed to fetch columns: {}", error));
            return std::nullopt;
        }
        return std::move(*columns);
    };
    if (!state.schema_stage) {
        auto columns = load();
        const auto action = state.schema_action;
        state.schema_action.reset();
        if (!columns) {
            set_status_message(state, "Failed to fetch table columns");
            return;
        }
        if (action == "modify" || action == "rename" || action == "drop") {
            state.schema_stage = st::PickColumn{std::move(*columns), *action};
        } else {
            state.schema_stage = st::ViewColumns{std::move(*columns)};
        }
        state.schema_selected = 0;
        state.schema_cursor = 0;
        return;
    }
    engine::ops::StructureChange change;
    std::string done;
    std::string failed;
    std::string debug_status = "Debug: ALTER TABLE query copied to editor (not executed)";
    const auto& stage = *state.schema_stage;
    if (std::holds_alternative<st::ViewColumns>(stage) || std::holds_alternative<st::PickColumn>(stage)) {
        return;
    }
    if (const auto* add = std::get_if<st::AddColumn>(&stage)) {
        if (add->column.name.empty()) {
            set_status_message(state, "Column name is required");
            return;
        }
        change = engine::ops::AddColumn{table, add->column};
        done = fmt::format("Column '{}' added successfully", add->column.name);
        failed = "Failed to add column: {}";
    } else if (const auto* modify = std::get_if<st::ModifyColumn>(&stage)) {
        auto column = modify->column;
        column.name = modify->chosen_name;  // the statement targets the chosen column
        change = engine::ops::AlterColumn{table, column};
        done = fmt::format("Column '{}' modified successfully", modify->chosen_name);
        failed = "Failed to modify column: {}";
    } else if (const auto* drop = std::get_if<st::ConfirmDrop>(&stage)) {
        change = engine::ops::DropColumn{table, drop->column};
        done = fmt::format("Column '{}' dropped successfully", drop->column);
        failed = "Failed to drop column: {}";
        debug_status = "Debug: DROP COLUMN query copied to editor (not executed)";
    } else {
        const auto& rename = std::get<st::RenameColumn>(stage);
        if (rename.new_name.empty()) {
            set_status_message(state, "New column name is required");
            return;
        }
        change = engine::ops::RenameColumn{table, rename.old_name, rename.new_name};
        done = fmt::format("Column '{}' renamed to '{}'", rename.old_name, rename.new_name);
        failed = "Failed to rename column: {}";
        debug_status = "Debug: RENAME COLUMN query copied to editor (not executed)";
    }
    if (state.debug) {
        show_generated_query(state, engine::ops::structure_change_sql(change, type));
        set_status_message(state, debug_status);
        close_modal(state);
        return;
    }
    if (!state.connection) {
        close_modal(state);
        return;
    }
    // Off the loop, like a console run: an ALTER that waits for a lock can be stopped
    // with Esc, and keys typed meanwhile act on nothing.
    auto ran = engine_work(state, [&, connection = *state.connection](std::stop_token stop) {
        return engine::services::execute_ddl(connection, state.table_cache, change, type, std::move(stop));
    });
    if (!ran) {
        set_status_message(state, fmt::format(fmt::runtime(failed), without_url_passwords(ran.error())));
        close_modal(state);
        return;
    }
    set_status_message(state, done);
    abort_column_tasks(state);
    if (auto columns = load()) {
        state.known_names.clear();
        for (const auto& c : *columns) {
            state.known_names.push_back(c.name);
        }
    }
    close_modal(state);
}

}  // namespace ql::tui
