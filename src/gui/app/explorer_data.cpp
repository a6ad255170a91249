/*
 * Runs explorer loads in the background and stores their answers on the connection. A load
 * function finds the open connection and spawns a job, along with a callback that turns an error
 * string into the same kind of event. The job bodies built here work from a shared engine handle
 * and captured values, never from App. The apply functions look the connection up again by name,
 * since it may be gone by then, store the result and increment connections_revision. Structures
 * and key trees also record a job id while loading, and an event whose id no longer matches is
 * dropped.
 */
#include "gui/app/explorer_data.hpp"
#include "gui/worker/table_jobs.hpp"

#include "engine/nosql/redis/commands.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/ops/schema.hpp"

#include <fmt/format.h>

namespace ql::gui::app {

// load_tables drops the cache held here, so call this again for each load instead of keeping the
// reference.
engine::services::TableCache& column_cache(OpenConnection& open) {
    if (!open.column_cache) {
        open.column_cache = engine::services::new_table_cache();
    }
    return *open.column_cache;
}

void load_table_structure(App& app, const std::string& connection, const std::string& qualified) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr || open->details_loading.contains(qualified)) {
        return;
    }
    const JobId job = app.next_job_id();
    open->details_loading[qualified] = job;
    app.spawn_event_job(
        worker::job_table_structure(open->engine, column_cache(*open), connection, qualified, job),
        [connection, qualified, job](std::string error) {
            // The failure event carries the same job id, so applying it clears the loading entry
            // too. Otherwise the table would count as loading and load_table_structure would
            // refuse it from then on.
            return worker::WorkerEvent(worker::TableStructure{connection, qualified, job, std::unexpected(error), {}});
        });
}

void load_redis_keys(App& app, const std::string& connection, std::uint8_t db) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    const JobId job = app.next_job_id();
    // A running scan does not block a new one; its id is overwritten. If job 8 starts on a
    // database while job 7 is pending, job 7 still runs but its event no longer matches.
    open->keys_loading[db] = job;
    app.spawn_event_job(job_key_tree(open->engine, connection, db, job), [connection, db, job](std::string error) {
        return worker::WorkerEvent(worker::KeyTree{connection, job, db, std::unexpected(error)});
    });
    request_redis_info(app, connection);
}

void request_redis_info(App& app, const std::string& connection) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    app.spawn_event_job(job_redis_info(open->engine, connection), [connection](std::string) {
        return worker::WorkerEvent(worker::ServerInfo{connection, std::nullopt});
    });
}

void load_tables(App& app, const std::string& connection) {
    OpenConnection* open = app.open_connection_mut(connection);
    if (open == nullptr) {
        return;
    }
    // Details of tables that may have changed are read again when shown.
    open->table_details.clear();
    // Forgetting the pending ids also disowns loads in flight: their events find no entry, so
    // details read before the refresh cannot come back. The same goes for keys_loading below.
    open->details_loading.clear();
    open->column_cache.reset();
    open->key_trees.clear();
    open->keys_loading.clear();
    app.spawn_event_job(job_list_tables(open->engine, connection), [connection](std::string error) {
        return worker::WorkerEvent(worker::TablesLoaded{connection, std::unexpected(error)});
    });
}

void disconnect(App& app, const std::string& connection) { app.disconnect(connection); }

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
    // A failed load is stored too, as its error, which keeps ensure_table_structure from asking
    // again. load_table_structure does not look here, so calling it directly does retry.
    open.table_details[event.table] = std::move(event.result);
    open.column_definitions.insert_or_assign(event.table, std::move(event.definitions));
    ++app.connections_revision;
}

void apply_key_tree(App& app, worker::KeyTree& event) {
    auto it = app.connections.find(event.connection);
    if (it == app.connections.end()) {
        return;
    }
    auto& open = it->second;
    auto pending = open.keys_loading.find(event.db);
    if (pending == open.keys_loading.end() || pending->second != event.job_id) {
        return;  // only the latest scan of the database counts
    }
    open.keys_loading.erase(pending);
    if (event.result) {
        // A nonzero cursor means the scan stopped before the end of the database, so the flag is
        // true for a partial list.
        open.key_trees[event.db] = RedisKeyTree{std::move(event.result->keys), event.result->cursor != 0};
    } else {
        open.key_trees[event.db] = std::unexpected(std::move(event.result.error()));
    }
    ++app.connections_revision;
}

void apply_server_info(App& app, const worker::ServerInfo& event) {
    auto it = app.connections.find(event.connection);
    if (it == app.connections.end() || !event.sections) {
        return;
    }
    // The map is built afresh and replaces the old one, so a database missing from the new answer
    // loses its count.
    std::map<std::uint8_t, std::uint64_t> counts;
    if (auto keyspace = event.sections->find("keyspace"); keyspace != event.sections->end()) {
        for (const auto& [name, value] : keyspace->second) {
            // The parser takes a whole line, so the field is joined again: "db3" and "keys=12"
            // become "db3:keys=12". A line it cannot parse is skipped.
            if (auto pair = engine::nosql::redis::parse_keyspace_line(fmt::format("{}:{}", name, value))) {
                counts[pair->first] = pair->second;
            }
        }
    }
    it->second.key_counts = std::move(counts);
    ++app.connections_revision;
}

worker::JobBody job_redis_info(std::shared_ptr<engine::db::DbConnection> handle, std::string connection) {
    // The captured shared pointer keeps the engine connection alive while the job exists, even if
    // the user disconnects meanwhile.
    return [handle = std::move(handle), connection = std::move(connection)](std::stop_token stop) -> worker::WorkerEvent {
        worker::ServerInfo event{connection, std::nullopt};
        auto redis = engine::nosql::as_redis_connection(*handle);
        if (!redis) {
            return event;
        }
        auto counts = engine::nosql::redis::redis_info(*redis, stop);
        if (!counts) {
            return event;
        }
        // The section is created before the loop, so a server without keys still answers with an
        // empty one, which clears the old counts instead of leaving them.
        auto& keyspace = event.sections.emplace()["keyspace"];
        for (const auto& [db, keys] : *counts) {
            keyspace.emplace_back(fmt::format("db{}", db), fmt::format("keys={}", keys));
        }
        return event;
    };
}

worker::JobBody job_key_tree(std::shared_ptr<engine::db::DbConnection> handle, std::string connection,
                             std::uint8_t db, JobId job_id, std::size_t cap) {
    return [handle = std::move(handle), connection = std::move(connection), db, job_id,
            cap](std::stop_token stop) -> worker::WorkerEvent {
        worker::KeyTree event{connection, job_id, db, worker::KeyList{}};
        auto redis = engine::nosql::as_redis_connection(*handle);
        if (!redis) {
            event.result = std::unexpected(redis.error());
            return event;
        }
        worker::KeyList list;
        std::uint64_t cursor = 0;
        // Redis starts a scan at cursor 0 and also returns 0 when it is done, so the cursor can
        // only be tested after a page has been read.
        do {
            auto page = engine::nosql::redis::redis_scan_page(*redis, db, "*", std::nullopt, cursor, 1000, stop);
            if (!page) {
                // One failed page fails the whole scan; the keys gathered so far are dropped with
                // the list.
                event.result = std::unexpected(std::move(page.error()));
                return event;
            }
            cursor = page->first;
            // Pages are added whole, so the list can pass the cap: 4990 keys plus a page of 30
            // gives 5020 with a cap of 5000. Redis may return a key more than once during a scan,
            // and repeats across pages are kept.
            for (auto& key : page->second) {
                list.keys.push_back(std::move(key));
            }
        } while (cursor != 0 && list.keys.size() < cap);
        list.cursor = cursor;
        event.result = std::move(list);
        return event;
    };
}

worker::JobBody job_list_tables(std::shared_ptr<engine::db::DbConnection> handle, std::string connection) {
    return [handle = std::move(handle), connection = std::move(connection)](std::stop_token stop) -> worker::WorkerEvent {
        return worker::TablesLoaded{connection, engine::ops::list_tables(*handle, stop)};
    };
}

}  // namespace ql::gui::app
