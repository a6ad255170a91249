// A change set on PostgreSQL: runs of like one-row UPDATEs go to the server as one
// statement each, everything else (and any run that statement cannot stand for) as the
// statements themselves, sent without waiting for each answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/db/changes.hpp"
#include "engine/db/postgres.hpp"

namespace ql::engine::db {

// The statements as one pipelined set, their texts and parameters viewed, not copied.
[[nodiscard]] std::vector<PgPipelineStatement> postgres_pipeline_of(std::span<const ChangeStatement> statements);

// Runs the statements in order inside the transaction open on `conn` and gives each one's
// rows touched, up to the first that fails or misses its expected count (the rest are
// not run). A run of at least a few consecutive UPDATEs of build_update_bound with one
// text, each expected to touch exactly one row, goes as one UPDATE … FROM unnest(…)
// inside a save point; unless every update of the run touched exactly its own one row
// there, the run is undone to the save point and sent as its own statements, so outcomes
// and errors are those of the statements. The outer error is the connection's (stopped,
// link broken): what ran is then unknown and the transaction must be abandoned.
[[nodiscard]] std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError> run_postgres_change_set(
    PgConnection& conn, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, const std::stop_token& stop);

}  // namespace ql::engine::db
