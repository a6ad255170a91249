// The jobs that run a console's SQL: a whole script (or the selection), and the statement
// under the cursor. Each sends one QueryOutcome with one result per executed statement.
#pragma once

#include "engine/ops/tx.hpp"
#include "gui/worker/events.hpp"
#include "gui/worker/worker.hpp"

#include <memory>
#include <string>
#include <variant>

namespace ql::gui::worker {

inline constexpr std::uint64_t CONSOLE_ROW_LIMIT = 1000;

// The shared connection, or the manual transaction while the connection is in that mode.
using JobConnection =
    std::variant<std::shared_ptr<engine::db::DbConnection>, std::shared_ptr<engine::ops::ManualTransaction>>;

JobBody job_run_script(JobConnection connection, std::string text, TabId tab_id, JobId job_id);
JobBody job_run_statement_at_cursor(JobConnection connection, std::string text, std::size_t cursor, TabId tab_id,
                                    JobId job_id);

// A script in the manual transaction of a SQL Server or Azure SQL connection, GO batch by GO
// batch: the transaction is begun where the batch does not open it itself, the server's
// @@TRANCOUNT tells what the batch did to it, and the run stops at the first failed batch.
[[nodiscard]] std::vector<StatementResult> run_tsql_in_manual_transaction(engine::ops::ManualTransaction& tx,
                                                                          std::string_view text, std::stop_token stop);

// The statement whose end lies at or after the cursor, else the last one; empty when the
// text holds none. Used where the transaction-block rule finds nothing to run.
[[nodiscard]] std::string statement_under_cursor(std::string_view text, std::size_t cursor,
                                                 const engine::sql::SqlDialect& dialect);

// Opens its own connection with the settings being edited, checks it the engine's way and
// closes it: one ConnectionTested carrying `job_id`, success or the error's text.
JobBody job_connect_test(engine::config::ConnectionConfig config, base::Runtime& runtime, JobId job_id);

}  // namespace ql::gui::worker
