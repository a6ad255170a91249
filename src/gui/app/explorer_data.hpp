// What the explorer loads below open connections (table details, Redis key trees, the
// refreshed table lists) and the jobs that load them; the events apply here.
#pragma once

#include "gui/app/app.hpp"

#include <cstdint>
#include <string>

namespace ql::gui::app {

// The most keys a key-tree scan lists before it stops.
inline constexpr std::size_t kKeyTreeCap = 5000;

// The connection's column cache, made on first use.
engine::services::TableCache& column_cache(OpenConnection& open);
// Starts loading a table's (or collection's) details unless they are loading; `qualified`
// is the explorer's quoted name of it.
void load_table_structure(App& app, const std::string& connection, const std::string& qualified);
// Starts the key-tree scan of one Redis database (a newer scan replaces an older one) and a
// read of the server's key counts.
void load_redis_keys(App& app, const std::string& connection, std::uint8_t db);
// Lists the schemas and tables of an open connection again, dropping its loaded details.
void load_tables(App& app, const std::string& connection);
// Closes an open connection; an open manual transaction is rolled back in the background.
void disconnect(App& app, const std::string& connection);

// The key counts of every database (INFO keyspace), read in the background.
void request_redis_info(App& app, const std::string& connection);

// Event application (called from App::apply_event).
void apply_table_structure(App& app, worker::TableStructure& event);
void apply_key_tree(App& app, worker::KeyTree& event);
// The key counts by database of the keyspace section; a failed read changes nothing.
void apply_server_info(App& app, const worker::ServerInfo& event);

// Job bodies.
worker::JobBody job_key_tree(std::shared_ptr<engine::db::DbConnection> handle, std::string connection,
                             std::uint8_t db, JobId job_id, std::size_t cap = kKeyTreeCap);
// INFO keyspace as the "keyspace" section, one field per database ("db3", "keys=12").
worker::JobBody job_redis_info(std::shared_ptr<engine::db::DbConnection> handle, std::string connection);
worker::JobBody job_list_tables(std::shared_ptr<engine::db::DbConnection> handle, std::string connection);

}  // namespace ql::gui::app
