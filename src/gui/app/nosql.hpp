// What the window application does for MongoDB and Redis consoles: which connections run
// through the NoSQL job, the database a console starts in, and how a NoSQL run's results
// join the console's result tabs and log.
#pragma once

#include "gui/app/app.hpp"
#include "gui/worker/nosql_jobs.hpp"

#include <string>

namespace ql::gui::app {

[[nodiscard]] bool is_nosql_engine(engine::config::DbType type);
// MongoDB: the connection's database (none: the console asks for « use »); Redis: the
// number of the database the connection selected.
[[nodiscard]] std::string nosql_initial_scope(const OpenConnection& open);
// The statement results in the console's own form, for its result tabs, log and history.
[[nodiscard]] worker::QueryOutcome nosql_query_outcome(worker::NosqlOutcome outcome);

}  // namespace ql::gui::app
