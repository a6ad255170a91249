#include "gui/app/nosql.hpp"

#include "engine/nosql/nosql.hpp"

namespace ql::gui::app {

bool is_nosql_engine(engine::config::DbType type) {
    return type == engine::config::DbType::MongoDB || type == engine::config::DbType::Redis;
}

std::string nosql_initial_scope(const OpenConnection& open) {
    if (open.engine && open.engine->db_type() == engine::config::DbType::Redis) {
        if (auto handle = engine::nosql::as_redis_connection(*open.engine)) {
            return std::to_string((*handle)->default_db);
        }
        return "0";
    }
    return open.config.database;
}

worker::QueryOutcome nosql_query_outcome(worker::NosqlOutcome outcome) {
    worker::QueryOutcome shown{outcome.tab_id, outcome.job_id, {}};
    shown.results.reserve(outcome.results.size());
    for (auto& r : outcome.results) {
        shown.results.push_back(
            worker::StatementResult{std::move(r.outcome), static_cast<std::uint64_t>(r.elapsed_ms), std::move(r.text)});
    }
    return shown;
}

}  // namespace ql::gui::app
