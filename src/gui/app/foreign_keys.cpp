/*
 * Follows a foreign key, from a table tab's cell or from the current preview step, to the rows at
 * its other end. Both paths need an open connection and the loaded structure of the source table,
 * which is read from the connection's table_details. They pass these with the connection's schemas
 * to a planning function, and carry_out then shows a message, opens a filtered tab or starts a
 * preview step. A preview step is added before its query is spawned, and apply_fk_rows later hands
 * it the answer.
 */
#include "gui/app/foreign_keys.hpp"

#include "gui/app/explorer_data.hpp"
#include "gui/app/table_data.hpp"
#include "gui/fk/job.hpp"

#include "engine/sql/quoting.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

namespace {

void set_not_connected(App& app, const std::string& connection) {
    app.set_status(fmt::format("{} n'est pas connectée", connection), StatusKind::Error);
}

// Starts the query of a new preview step and shows it in the value panel.
void start_preview_step(App& app, const std::string& connection, fk::follow::Preview plan) {
    const auto open = app.connections.find(connection);
    if (open == app.connections.end()) {
        set_not_connected(app, connection);
        return;
    }
    const JobId job = app.next_job_id();
    const engine::config::DbType engine = open->second.config.db_type;
    fk::FkStep step;
    step.job_id = job;
    // The request is copied, not moved, because the query job and the structure load below still
    // read it from the plan.
    step.request = plan.request;
    // The step has to be in the preview before the job is spawned, since the answer is matched to
    // it by job id.
    fk::add_preview_step(app.value_panel.fk_preview, plan.origin, connection, plan.origin_label, std::move(step));
    app.value_panel_visible = true;
    app.spawn_event_job(fk::job_fk_rows(open->second.engine, connection, engine, plan.request, job),
                        [job, connection](std::string error) {
                            return worker::WorkerEvent(worker::FkRows{job, connection, std::unexpected(std::move(error))});
                        });
    // Asked for now so that keys can be followed from the new step: apply_preview_command ignores
    // a key while this structure is missing.
    ensure_table_structure(app, connection, plan.request.table);
}

// The plan is taken by value so that its parts can be moved out. The chain below has no final
// else, so a new kind of plan would be ignored silently until it gets a branch.
void carry_out(App& app, const std::string& connection, fk::FollowPlan plan) {
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, fk::follow::Info>) {
                app.set_status(std::move(p.text), StatusKind::Info);
            } else if constexpr (std::is_same_v<T, fk::follow::OpenTab>) {
                (void)open_filtered_table_tab(app, connection, p.request);
            } else if constexpr (std::is_same_v<T, fk::follow::Preview>) {
                start_preview_step(app, connection, std::move(p));
            }
        },
        plan);
}

}  // namespace

std::vector<fk::SchemaTables> connection_schemas(const OpenConnection& open) {
    std::vector<fk::SchemaTables> schemas;
    schemas.reserve(open.tables.size());
    for (const auto& group : open.tables) {
        schemas.push_back({group.name, group.tables});
    }
    return schemas;
}

const engine::db::TableStructure* cached_structure(const App& app, const std::string& connection,
                                                   const std::string& table) {
    const auto open = app.connections.find(connection);
    if (open == app.connections.end()) {
        return nullptr;
    }
    const auto found = open->second.table_details.find(table);
    // Both a missing entry and an entry holding an error give null. The pointer leads into
    // table_details, so do not keep it across a reload of the table or a call to load_tables,
    // which clears that map.
    return found != open->second.table_details.end() && found->second ? &*found->second : nullptr;
}

void ensure_table_structure(App& app, const std::string& connection, const std::string& table) {
    const auto open = app.connections.find(connection);
    // A failed load counts as present here, so it is not repeated. load_table_structure checks
    // only for a pending load, hence the extra look at table_details.
    if (open == app.connections.end() || open->second.table_details.contains(table) ||
        open->second.details_loading.contains(table)) {
        return;
    }
    load_table_structure(app, connection, table);
}

void follow_cell_reference(App& app, TabId tab, std::size_t row, fk::FollowWhich which, bool open_in_tab,
                           std::size_t index) {
    const Tab* shown = app.find_tab(tab);
    const auto data = app.data_tabs.find(tab);
    if (shown == nullptr || data == app.data_tabs.end() || !data->second.loaded) {
        return;
    }
    // Copied because `shown` points at a tab owned by the app, and carrying out the plan may open
    // another one.
    const std::string connection = shown->connection;
    const auto open = app.connections.find(connection);
    if (open == app.connections.end()) {
        set_not_connected(app, connection);
        return;
    }
    const tabs::TableDataState& state = data->second;
    const engine::db::TableStructure* structure = cached_structure(app, connection, state.table);
    // The first try only starts the load. The request is not queued, so the user has to follow the
    // key again once the structure is there.
    if (structure == nullptr) {
        ensure_table_structure(app, connection, state.table);
        return;
    }
    const auto schemas = connection_schemas(open->second);
    carry_out(app, connection,
              fk::plan_cell_reference(open->second.config.db_type, schemas, state.table, *structure, *state.loaded, 0,
                                      row, which, open_in_tab, index, tab));
}

void apply_preview_command(App& app, const fk::PreviewCommand& command) {
    // Navigation gets the command first and returns true when it has handled it. What remains
    // needs an existing preview.
    if (fk::apply_preview_navigation(app.value_panel.fk_preview, command) || !app.value_panel.fk_preview) {
        return;
    }
    const fk::FkPreview& preview = *app.value_panel.fk_preview;
    // Also covers a preview without steps: with current at 0 and size 0, the index below would be
    // out of range.
    if (preview.current >= preview.steps.size()) {
        return;
    }
    const std::string connection = preview.connection;
    // The step and the connection name are copies because carry_out may add a step to this same
    // preview, which can invalidate references into it.
    const fk::FkStep step = preview.steps[preview.current];
    // Handled before the structure lookup because the step's own request is enough to open the
    // tab; open_filtered_table_tab checks the connection itself.
    if (std::holds_alternative<fk::preview_command::OpenStepInTab>(command)) {
        (void)open_filtered_table_tab(app, connection, step.request);
        return;
    }
    const auto open = app.connections.find(connection);
    if (open == app.connections.end()) {
        set_not_connected(app, connection);
        return;
    }
    const engine::db::TableStructure* structure = cached_structure(app, connection, step.request.table);
    // No load is started here, unlike in follow_cell_reference: start_preview_step already asked
    // for this structure when it added the step.
    if (structure == nullptr) {
        return;
    }
    const auto schemas = connection_schemas(open->second);
    const engine::config::DbType engine = open->second.config.db_type;
    if (const auto* follow = std::get_if<fk::preview_command::FollowKey>(&command)) {
        carry_out(app, connection,
                  fk::plan_step_reference(engine, schemas, step, *structure, fk::FollowWhich::ForeignKey,
                                          follow->open_in_tab, follow->key));
    } else if (const auto* referencing = std::get_if<fk::preview_command::OpenReferencing>(&command)) {
        // The fixed `true` asks for a tab, whereas FollowKey carries its own choice between tab
        // and preview.
        carry_out(app, connection,
                  fk::plan_step_reference(engine, schemas, step, *structure, fk::FollowWhich::Referencing, true,
                                          referencing->key));
    }
}

std::optional<TabId> open_filtered_table_tab(App& app, const std::string& connection, const fk::FkRequest& request) {
    if (!app.connections.contains(connection)) {
        set_not_connected(app, connection);
        return std::nullopt;
    }
    // The title uses the bare table name, so a name of orders gives "orders (filtre)". The filter
    // and its params must come from the same request, since the values are bound to that filter
    // text.
    return open_table_tab(app, connection, request.table,
                          TableFilter{fmt::format("{} (filtre)", engine::sql::unqualified_name(request.label)),
                                      request.filter, request.params});
}

void apply_fk_rows(App& app, worker::FkRows& event) {
    // The result, rows or error, is moved out, so the caller must not read event.result
    // afterwards.
    fk::apply_fk_rows(app.value_panel.fk_preview, event.source, event.job_id, std::move(event.result));
}

}  // namespace ql::gui::app
