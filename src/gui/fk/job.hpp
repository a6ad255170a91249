// The background query of one preview step: the first rows of a foreign-key request, run
// with its values bound, answered by one `FkRows` event.
#pragma once

#include "gui/fk/navigation.hpp"
#include "gui/worker/worker.hpp"

#include <memory>

namespace ql::gui::fk {

// `connection_name` goes back in the event so a late answer for another connection is
// dropped.
worker::JobBody job_fk_rows(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                            DbType engine, FkRequest request, worker::JobId job_id);

}  // namespace ql::gui::fk
