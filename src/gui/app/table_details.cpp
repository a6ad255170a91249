/*
 * Loads table structures and the table list in background jobs and files the structures under
 * their connection. A request records its job id in details_loading under the table's quoted name;
 * the answer returns as a TableStructure event and is kept only while that same id is still
 * recorded. Reloading the table list empties these maps first, so the next request for a table
 * starts afresh.
 */
#include "gui/app/table_details.hpp"

#include "engine/ops/schema.hpp"

namespace ql::gui::app {

void load_table_structure(App& app, const std::string& connection, const std::string& qualified) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr || open->details_loading.contains(qualified)) {
        return;
    }
    const JobId job = app.next_job_id();
    open->details_loading[qualified] = job;
    // Made on first use and shared by the connection's later structure jobs until load_tables
    // drops it.
    if (!open->column_cache) {
        open->column_cache = engine::services::new_table_cache();
    }
    app.spawn_event_job(job_table_details(open->engine, *open->column_cache, connection, qualified, job),
                        [connection, qualified, job](std::string error) {
                            // The error answer carries the job id too, so it passes the same check
                            // as a result and ends the wait for this table.
                            return worker::WorkerEvent(
                                worker::TableStructure{connection, qualified, job, std::unexpected(error)});
                        });
}

void load_tables(App& app, const std::string& connection) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    // Loads started before the reload find no awaited entry and are dropped.
    open->table_details.clear();
    open->details_loading.clear();
    open->column_cache.reset();
    open->key_trees.clear();
    open->pending_key_trees.clear();
    app.spawn_event_job(job_list_tables(open->engine, connection), [connection](std::string error) {
        return worker::WorkerEvent(worker::TablesLoaded{connection, std::unexpected(error)});
    });
}

void apply_table_structure(App& app, worker::TableStructure& event) {
    auto it = app.connections.find(event.connection);
    if (it == app.connections.end()) {
        return;
    }
    auto& open = it->second;
    auto pending = open.details_loading.find(event.table);
    if (pending == open.details_loading.end() || pending->second != event.job_id) {
        return;  // a superseded load
    }
    open.details_loading.erase(pending);
    // A failed load is stored as well: readers then find the error here instead of an absent
    // entry, which structure_view shows as still loading.
    open.table_details[event.table] = std::move(event.result);
    ++app.connections_revision;
}

worker::JobBody job_table_details(std::shared_ptr<engine::db::DbConnection> handle,
                                  engine::services::TableCache cache, std::string connection, std::string qualified,
                                  JobId job_id) {
    return [handle = std::move(handle), cache = std::move(cache), connection = std::move(connection),
            qualified = std::move(qualified), job_id](std::stop_token stop) -> worker::WorkerEvent {
        auto structure = engine::services::table_structure(*handle, cache, qualified, stop);
        return worker::TableStructure{connection, qualified, job_id, std::move(structure)};
    };
}

worker::JobBody job_list_tables(std::shared_ptr<engine::db::DbConnection> handle, std::string connection) {
    return [handle = std::move(handle), connection = std::move(connection)](std::stop_token stop) mutable {
        auto tables = engine::ops::list_tables(*handle, stop);
        // Gives up the job's share of the connection before the event is built; the lambda is
        // mutable for this.
        handle.reset();
        return worker::WorkerEvent(worker::TablesLoaded{connection, std::move(tables)});
    };
}

}  // namespace ql::gui::app
