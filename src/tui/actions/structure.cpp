/*
 * Runs a table's structure dialog as a sequence of stages kept in AppState. Opening the dialog
 * stores the target table and clears the stage. After that, one confirm handler reads the stage on
 * each call: with none it loads the columns and moves to a list, with a filled form it builds a
 * StructureChange and executes it or, in debug mode, shows its SQL. Loading and altering both go
 * through engine_work, and a successful change reloads the names in known_names before the dialog
 * closes.
 */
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
namespace st = schema_stage;

namespace {

}  // namespace

void open_schema_dialog(AppState& state) {
    const auto name = selected_table_name(state);
    // The child index counts from 1, so child 3 is tables[2] below. Both indexes are used only
    // once the name check has passed.
    const auto [schema, child] = state.selected_table;
    if (!name) {
        return;
    }
    state.schema_table = name;
    state.schema_table_name = engine::ops::TableName{state.schemas[schema].name, state.schemas[schema].tables[child - 1]};
    // An empty stage is what makes the first confirm load columns; a stage left from another table
    // would show that table's columns here.
    state.schema_stage.reset();
    state.schema_action.reset();
    state.schema_selected = 0;
    state.schema_cursor = 0;
    state.modal = TuiModal::SchemaDialog;
}

// One call makes one step. Returning without close_modal keeps the dialog open for the next key or
// a corrected field.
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
    // Used twice: for the first list and, after a change, for the fresh names. On nullopt from a
    // failed fetch the error is already logged and on the status line.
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
        // The action is taken out of the state, so it steers this load alone. If the load fails
        // the stage stays empty and the next confirm loads again.
        state.schema_action.reset();
        if (!columns) {
            set_status_message(state, "Failed to fetch table columns");
            return;
        }
        // An empty optional compares unequal to these strings, so the dereference of action is
        // reached only when it holds a value.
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
    // The branches below fill these together with the change. Nothing after them reads the stage,
    // so closing the dialog cannot pull data from under the messages.
    std::string done;
    std::string failed;
    std::string debug_status = "Debug: ALTER TABLE query copied to editor (not executed)";
    const auto& stage = *state.schema_stage;
    // These two stages hold a list and have no statement to run. They must leave here because the
    // last branch calls std::get for RenameColumn, which throws on another alternative; a new
    // stage needs its own branch before it.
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
    // Tested before the live connection, since building the SQL needs just the change and the
    // database type.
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
        // The template is picked at run time, hence fmt::runtime. It must hold one {} and no
        // column name, because braces in a name would be parsed as a format; done is already
        // formatted and is printed as it is.
        set_status_message(state, fmt::format(fmt::runtime(failed), without_url_passwords(ran.error())));
        close_modal(state);
        return;
    }
    set_status_message(state, done);
    // Column tasks begun before the change could still deliver the old names, so they are aborted
    // before the new ones are stored.
    abort_column_tasks(state);
    // If this reload fails, the change stays applied, known_names keeps its former content and the
    // status line shows the fetch error instead of the success text.
    if (auto columns = load()) {
        state.known_names.clear();
        for (const auto& c : *columns) {
            state.known_names.push_back(c.name);
        }
    }
    close_modal(state);
}

}  // namespace ql::tui
