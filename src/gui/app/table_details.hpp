// Table details below open connections (what completion and the explorer read), the table
// list reload, and the jobs that load them; their events apply here.
#pragma once

#include "gui/app/app.hpp"

#include <string>

namespace ql::gui::app {

// Starts loading a table's details unless they are loading; `qualified` is the table's
// quoted qualified name.
void load_table_structure(App& app, const std::string& connection, const std::string& qualified);
// Lists the schemas and tables of an open connection again, dropping its loaded details.
void load_tables(App& app, const std::string& connection);
// Only the load still awaited for that table applies.
void apply_table_structure(App& app, worker::TableStructure& event);

worker::JobBody job_table_details(std::shared_ptr<engine::db::DbConnection> handle,
                                  engine::services::TableCache cache, std::string connection, std::string qualified,
                                  JobId job_id);
worker::JobBody job_list_tables(std::shared_ptr<engine::db::DbConnection> handle, std::string connection);

}  // namespace ql::gui::app
