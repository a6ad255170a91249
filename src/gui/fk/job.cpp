/*
 * Builds the deferred query for one preview step: the returned body makes the bound page
 * statement, runs it under the stop token, and packs the rows or the error text with the job id
 * and connection name.
 */
#include "gui/fk/job.hpp"

#include "engine/db/connector.hpp"

namespace ql::gui::fk {

worker::JobBody job_fk_rows(std::shared_ptr<engine::db::DbConnection> connection, std::string connection_name,
                            DbType engine, FkRequest request, worker::JobId job_id) {
    // The captures own what the body reads, so it can run after this function has returned.
    return [connection = std::move(connection), name = std::move(connection_name), engine,
            request = std::move(request), job_id](std::stop_token stop) {
        const engine::sql::BoundStatement statement = fk_page_statement(request, engine);
        auto result = engine::db::execute_query_params(2, *connection, statement.sql, statement.params, stop);
        worker::FkRows rows{job_id, name, {}};
        if (result) {
            rows.result = std::move(*result);
        } else {
            rows.result = std::unexpected(std::move(result.error().text));
        }
        return worker::WorkerEvent(std::move(rows));
    };
}

}  // namespace ql::gui::fk
