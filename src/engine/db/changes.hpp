// Applying the row edits of a result grid: a set of INSERT, UPDATE and DELETE statements
// run as one transaction on one held connection, each checked against the number of rows
// it must touch, so that either the whole set takes effect or none of it does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/db/errors.hpp"
#include "engine/sql/builders.hpp"

namespace ql::engine::db {

// One statement of a change set: a plain SQL text (the terminal's single edit), or a text
// with placeholders whose values travel as bound parameters, so that no cell byte can
// change what the statement does.
using ChangeStatement = std::variant<std::string, sql::BoundStatement>;

// The set of changes to apply, pairwise: statement i must touch exactly expected_rows[i]
// rows when that entry holds a count; any count passes when it holds none or is missing.
struct ChangeStatements {
    std::vector<ChangeStatement> statements;
    std::vector<std::optional<std::uint64_t>> expected_rows;

    bool operator==(const ChangeStatements&) const = default;
};

// Whether statement `index`, having touched `rows` rows, passes the count check.
[[nodiscard]] bool row_count_passes(std::size_t index, std::uint64_t rows,
                                    std::span<const std::optional<std::uint64_t>> expected_rows) noexcept;

// Runs every statement in order inside one transaction on one pooled connection (on SQL
// Server and Azure SQL, on the session's client under its lock) and gives
// the total of rows they touched. The first failure or count mismatch rolls the whole set
// back and is the error given (a failing rollback never replaces it); a connection left
// inside a transaction is closed, never given back to the pool. On PostgreSQL a run of
// like one-row updates goes as one statement, with the outcome its statements would have.
[[nodiscard]] std::expected<std::uint64_t, DbError> apply_row_changes(
    const DbConnection& connection, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, std::stop_token stop);

// Runs the statements in order on the connection inside the transaction its caller holds
// open there (nothing of their own begins or ends one) and gives each one's rows touched,
// up to and including the first failure. PostgreSQL gets the whole set in one round trip;
// SQL Server counts each with its own SELECT @@ROWCOUNT. The outer error is the
// connection's (stopped, link broken): what ran of the set is then unknown.
[[nodiscard]] std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError> run_changes_in_transaction(
    const DbConnection& connection, std::span<const ChangeStatement> statements, std::stop_token stop);

}  // namespace ql::engine::db
