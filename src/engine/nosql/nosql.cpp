/*
 * Runs a script on the MongoDB or Redis connection it is given and returns its results statement
 * by statement. MongoDB scripts are split, narrowed to the selection and executed here one by one
 * until the first failure; Redis scripts go to their own runner, and only the results are
 * repackaged. Finding the statement at the cursor and collecting warnings need just the engine and
 * the text, not a connection. Ranges are offsets into the whole script.
 */
#include "engine/nosql/nosql.hpp"

#include <fmt/format.h>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/split.hpp"
#include "engine/nosql/redis/console.hpp"

namespace ql::engine::nosql {

namespace {

using Clock = std::chrono::steady_clock;

// Subtracts in nanoseconds and treats a negative difference as zero before the cast, so it cannot
// turn into a huge duration.
ElapsedMillis millis_since(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<ElapsedMillis>(elapsed < 0 ? 0 : elapsed) / 1'000'000U;
}

// Results follow script order, and a failed statement is the last one, so there may be fewer
// results than chosen statements.
std::vector<NosqlStatementResult> run_mongo(NosqlScriptRequest& request, const mongo::MongoClient& client) {
    std::vector<NosqlStatementResult> results;
    // The whole script is split before the selection applies, so selecting part of a statement
    // runs all of it.
    const auto ranges = choose_statements(mongo::split_shell_statements(request.script), request.selection);
    for (const auto& [start, end] : ranges) {
        NosqlStatementResult result;
        result.text = std::string(request.script.substr(start, end - start));
        // Started before parsing, so a statement that fails to parse also gets a time.
        const auto clock = Clock::now();
        // Passing start lets the parser report positions in the whole script instead of in this
        // statement.
        auto command = mongo::parse_shell_command(result.text, start);
        if (!command) {
            result.outcome = std::unexpected(fmt::format("{} (position {})", command.error().message, command.error().position));
        } else {
            if (const auto* find = std::get_if<mongo::shell::Find>(&command->v);
                find != nullptr && find->projection && !find->projection->empty()) {
                result.note = std::string(PROJECTION_NOTE);
            }
            auto ran = mongo::mongo_execute_command(*command, client, request.scope, request.row_limit);
            if (ran) {
                result.outcome = std::move(ran->grid);
                if (ran->target) {
                    result.edit_target = NosqlEditTarget(std::move(*ran->target));
                }
            } else {
                result.outcome = std::unexpected(std::move(ran.error()));
                // The projection note was set before execution and would otherwise remain beside
                // the error.
                result.note.reset();
            }
        }
        result.elapsed_ms = millis_since(clock);
        // Read before result is moved into the list, since its outcome must not be relied on
        // afterwards.
        const bool failed = !result.outcome;
        results.push_back(std::move(result));
        if (failed) {
            break;
        }
    }
    return results;
}

// Does not stop on a failed result: what the runner returned is passed on in full, including its
// own timings.
std::vector<NosqlStatementResult> run_redis(NosqlScriptRequest& request, const redis::RedisHandle& handle) {
    std::vector<NosqlStatementResult> results;
    for (auto& ran : redis::run_redis_script(handle, request.script, request.selection, request.scope,
                                             static_cast<std::size_t>(request.row_limit), request.stop)) {
        NosqlStatementResult result;
        result.text = std::move(ran.text);
        result.elapsed_ms = ran.elapsed_ms;
        result.outcome = std::move(ran.outcome);
        result.note = std::move(ran.note);
        // The edit target is optional; when there is one, its key is moved and its type is turned
        // into a name.
        if (ran.edit_target) {
            result.edit_target = NosqlEditTarget(
                RedisKeyTarget{std::move(ran.edit_target->key), redis::redis_type_name(ran.edit_target->type)});
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace

// Without a selection all ranges are kept, and the order is that of the input.
std::vector<ByteRange> choose_statements(const std::vector<ByteRange>& ranges,
                                         const std::optional<ByteRange>& selection) {
    std::vector<ByteRange> chosen;
    for (const auto& [s, e] : ranges) {
        bool take = true;
        if (selection) {
            const auto [a, b] = *selection;
            // An empty selection is a caret and both statement ends count: at 10 it takes 0-10 and
            // also 10-20. A real selection must share at least one byte, so 10-15 takes 10-20 but
            // not 0-10, because 10 < 10 is false.
            take = a >= b ? (s <= a && a <= e) : (s < b && a < e);
        }
        if (take) {
            chosen.emplace_back(s, e);
        }
    }
    return chosen;
}

std::expected<std::reference_wrapper<const mongo::MongoClient>, std::string> as_mongo_connection(
    const db::DbConnection& connection) {
    if (const auto* held = std::get_if<db::DbConnection::Mongo>(&connection.payload())) {
        // The wrapper refers to the client inside the connection, so the connection must outlive
        // it.
        return std::cref(held->client);
    }
    return std::unexpected(fmt::format("{} : connexion non MongoDB", connection.db_type()));
}

std::expected<std::shared_ptr<redis::RedisHandle>, std::string> as_redis_connection(
    const db::DbConnection& connection) {
    if (const auto* held = std::get_if<db::DbConnection::Redis>(&connection.payload())) {
        // Copies the shared pointer, so the caller shares ownership of the handle. A null handle
        // is returned as it is.
        return held->handle;
    }
    return std::unexpected(fmt::format("{} : connexion non Redis", connection.db_type()));
}

std::vector<NosqlStatementResult> run_nosql_script(NosqlScriptRequest request) {
    const config::DbType type = request.connection.db_type();
    if (const auto* held = std::get_if<db::DbConnection::Mongo>(&request.connection.payload())) {
        return run_mongo(request, held->client);
    }
    const auto* redis_held = std::get_if<db::DbConnection::Redis>(&request.connection.payload());
    // A Redis connection can hold a null handle, which must not be dereferenced; it falls through
    // to the error below.
    if (redis_held != nullptr && redis_held->handle) {
        return run_redis(request, *redis_held->handle);
    }
    // Failures before any statement runs use the same form as the others: one result with the
    // whole script as its text.
    std::vector<NosqlStatementResult> one(1);
    one[0].text = std::string(request.script);
    one[0].outcome = std::unexpected(redis_held != nullptr ? fmt::format("{} : connexion non ouverte", type)
                                                           : fmt::format("{} n'est pas un moteur NoSQL", type));
    return one;
}

std::optional<ByteRange> nosql_statement_at_cursor(config::DbType engine, std::string_view script,
                                                   std::size_t cursor) {
    if (engine == config::DbType::Redis) {
        return redis::redis_statement_at_cursor(script, cursor);
    }
    if (engine != config::DbType::MongoDB) {
        return std::nullopt;
    }
    const auto ranges = mongo::split_shell_statements(script);
    for (const auto& [s, e] : ranges) {
        // The end is exclusive, so a cursor between two touching statements belongs to the second.
        if (s <= cursor && cursor < e) {
            return ByteRange{s, e};
        }
    }
    // The cursor is in a gap or past the end, so the nearest earlier statement is used. Later
    // matches overwrite earlier ones, which relies on ascending ranges: with 0-5 and 8-12, cursor
    // 6 gives the first and 12 the second. Before the first statement the result stays empty.
    std::optional<ByteRange> before;
    for (const auto& [s, e] : ranges) {
        if (e <= cursor) {
            before = ByteRange{s, e};
        }
    }
    return before;
}

std::vector<ScriptWarning> nosql_script_warnings(config::DbType engine, std::string_view script,
                                                 const std::optional<ByteRange>& selection) {
    std::vector<ScriptWarning> out;
    if (engine == config::DbType::Redis) {
        for (auto& [statement, message] :
             redis::redis_script_warnings(script, redis::redis_script_statements(script, selection))) {
            out.push_back(ScriptWarning{std::move(statement), std::move(message)});
        }
        return out;
    }
    if (engine != config::DbType::MongoDB) {
        return out;
    }
    // Uses the same split and selection as run_mongo, so warnings concern the statements that
    // would run.
    for (const auto& [s, e] : choose_statements(mongo::split_shell_statements(script), selection)) {
        const std::string_view text = script.substr(s, e - s);
        auto command = mongo::parse_shell_command(text, s);
        // A statement that does not parse gives no warning here; its error appears when the script
        // is run.
        if (!command) {
            continue;
        }
        if (auto warning = mongo::mongo_operation_warning(*command)) {
            out.push_back(ScriptWarning{std::string(text), std::move(*warning)});
        }
    }
    return out;
}

}  // namespace ql::engine::nosql
