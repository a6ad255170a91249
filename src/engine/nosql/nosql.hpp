// NoSQL consoles: choosing the statements of a script (all, at the caret, in a selection),
// running them one after another on the connection's engine, and the warnings before a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/nosql/mongo/exec.hpp"

namespace ql::engine::nosql {

using ByteRange = std::pair<std::size_t, std::size_t>;

struct NosqlScriptRequest {
    // Absent: the whole script; start < end: a selection; otherwise a caret at start.
    std::optional<ByteRange> selection;
    const db::DbConnection& connection;
    std::string_view script;
    std::string& scope;  // MongoDB: the current database; Redis: the database number
    std::uint64_t row_limit = 0;
    // Redis: stops the command under way (its connection is closed). MongoDB's driver
    // has no way to interrupt an operation, so it is not read there.
    std::stop_token stop{};
};

// A key of a Redis reply that shows one key's value.
struct RedisKeyTarget {
    std::string key;
    std::string key_type;
};

using NosqlEditTarget = std::variant<mongo::DocumentsTarget, RedisKeyTarget>;

__extension__ using ElapsedMillis = unsigned __int128;

struct NosqlStatementResult {
    std::string text;
    ElapsedMillis elapsed_ms = 0;
    std::expected<records::QueryResult, std::string> outcome;
    std::optional<std::string> note;
    std::optional<NosqlEditTarget> edit_target;
};

struct ScriptWarning {
    std::string statement;
    std::string message;
    bool operator==(const ScriptWarning&) const = default;
};

inline constexpr std::string_view PROJECTION_NOTE =
    "Lecture seule : la projection masque des champs (modifier ces lignes les effacerait)";

[[nodiscard]] std::vector<NosqlStatementResult> run_nosql_script(NosqlScriptRequest request);

[[nodiscard]] std::expected<std::reference_wrapper<const mongo::MongoClient>, std::string> as_mongo_connection(
    const db::DbConnection& connection);

[[nodiscard]] std::expected<std::shared_ptr<redis::RedisHandle>, std::string> as_redis_connection(
    const db::DbConnection& connection);

// The ranges a run with this selection would run, in script order.
[[nodiscard]] std::vector<ByteRange> choose_statements(const std::vector<ByteRange>& ranges,
                                                       const std::optional<ByteRange>& selection);

[[nodiscard]] std::optional<ByteRange> nosql_statement_at_cursor(config::DbType engine, std::string_view script,
                                                                 std::size_t cursor);

[[nodiscard]] std::vector<ScriptWarning> nosql_script_warnings(config::DbType engine, std::string_view script,
                                                               const std::optional<ByteRange>& selection);

}  // namespace ql::engine::nosql
