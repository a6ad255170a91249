// The Redis console: a script cut into one statement per line, the statements a run takes,
// and running one statement on the run's own connection into a result grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/records/result.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/scan.hpp"

namespace ql::engine::nosql::redis {

[[nodiscard]] std::vector<StatementRange> split_redis_lines(std::string_view script);
[[nodiscard]] std::vector<StatementRange> redis_script_statements(
    std::string_view script, std::optional<std::pair<std::size_t, std::size_t>> selection);

[[nodiscard]] bool find_word_ci(const std::vector<std::string>& words, std::string_view option);
[[nodiscard]] std::optional<std::uint64_t> parse_int_arg(const std::vector<std::string>& words);

// One script run's connection: opened by the first statement that reaches the server,
// closed when the run drops it. Cancelling a statement closes its socket, so a blocked read
// never outlives its run.
struct ConsoleConnection {
    ManagedRedisConnection connection;
    std::uint8_t db = 0;
};

struct RedisEditTarget {
    std::string key;
    RedisType type;
    std::uint8_t db = 0;
    bool operator==(const RedisEditTarget&) const = default;
};

struct ConsoleResult {
    records::QueryResult grid;
    std::optional<RedisEditTarget> edit_target;
    // Why a grid of a readable key cannot be edited (a value shown as a preview).
    std::optional<std::string> note;
};

// `scope` is the console's current-database text; a successful SELECT changes it.
[[nodiscard]] std::expected<ConsoleResult, std::string> redis_execute_command(
    const RedisHandle& handle, std::optional<ConsoleConnection>& slot, std::string_view statement,
    std::string& scope, std::size_t row_limit, std::stop_token stop = {});

// One statement of a script run: its text, time, grid or error, and the read-only note of
// names-only scan pages.
struct RedisStatementResult {
    std::string text;
    records::ExecutionMillis elapsed_ms = 0;
    std::expected<records::QueryResult, std::string> outcome;
    std::optional<std::string> note;
    std::optional<RedisEditTarget> edit_target;
};

// The Redis branch of the console's script run: the chosen statements in order on one
// connection of the run's own, stopping after the first error.
[[nodiscard]] std::vector<RedisStatementResult> run_redis_script(
    const RedisHandle& handle, std::string_view script, std::optional<std::pair<std::size_t, std::size_t>> selection,
    std::string& scope, std::size_t row_limit, std::stop_token stop = {});
[[nodiscard]] std::optional<StatementRange> redis_statement_at_cursor(std::string_view script, std::size_t cursor);

}  // namespace ql::engine::nosql::redis
