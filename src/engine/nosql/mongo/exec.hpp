// Runs one parsed shell statement against the server and shapes the answer as a grid:
// documents as rows, counts and lists as one-column grids, writes as a message; and the
// warnings shown before statements that destroy or overwrite data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/records/result.hpp"
#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/flatten.hpp"

namespace ql::engine::nosql::mongo {

// What a find's rows can be written back to: row i shows document i.
struct DocumentsTarget {
    std::string database;
    std::string collection;
    std::vector<BsonDoc> documents;
};

struct MongoOutcome {
    records::QueryResult grid;
    std::optional<DocumentsTarget> target;
};

inline constexpr std::string_view NO_DATABASE_TEXT = "Aucune base sélectionnée : utiliser « use <base> »";

[[nodiscard]] std::expected<std::string, std::string> require_current_database(std::string_view scope);
[[nodiscard]] std::expected<BsonDoc, std::string> parse_filter_argument(std::string_view label, std::string_view text);
[[nodiscard]] std::string mongo_error_context(std::string_view context, std::string_view message);
[[nodiscard]] records::QueryResult message_grid(std::string_view message, std::uint64_t rows_affected);
[[nodiscard]] records::QueryResult text_column_grid(std::string_view column,
                                                    const std::vector<std::string>& texts);
[[nodiscard]] std::string count_cell_text(std::uint64_t count);

// Drains a cursor into at most `cap` documents; the flag says a further one was there.
[[nodiscard]] std::expected<std::pair<std::vector<BsonDoc>, bool>, std::string> mongo_collect_cursor(
    mongoc_cursor_t* cursor, std::uint64_t cap);

[[nodiscard]] BsonDoc mongo_aggregate_command(std::string_view collection, const std::vector<BsonDoc>& pipeline,
                                              const std::optional<BsonDoc>& options);
[[nodiscard]] records::QueryResult update_result_grid(std::uint64_t matched, std::uint64_t modified,
                                                      const std::optional<BsonValue>& upserted_id);

// The options of a find: the server's limit and the drain cap.
struct FindPlan {
    std::int64_t limit = 0;
    std::uint64_t cap = 0;
};
[[nodiscard]] FindPlan find_plan(const shell::Find& find, std::uint64_t row_cap);

// `scope` is the console's current database; `use` replaces it.
[[nodiscard]] std::expected<MongoOutcome, std::string> mongo_execute_command(const ShellCommand& command,
                                                                           const MongoClient& client,
                                                                           std::string& scope,
                                                                           std::uint64_t row_limit);

[[nodiscard]] std::optional<std::string> mongo_operation_warning(const ShellCommand& command);

}  // namespace ql::engine::nosql::mongo
