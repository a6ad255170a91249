// Running what the user typed in a SQL console: a whole script unit by unit (statements and
// transaction blocks on PostgreSQL, MySQL and SQLite; GO batches on SQL Server), the
// statement or block under the cursor, and the per-unit outcomes the front ends show.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/db/connector.hpp"
#include "engine/records/result.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::ops {

using RowLimit = std::optional<std::uint64_t>;

// One executed unit of a console run.
struct StatementOutcome {
    std::expected<records::QueryResult, std::string> result;
    records::ExecutionMillis elapsed_ms = 0;  // measured around the whole unit
    std::string sql;                     // the text that labels the unit
};

namespace script {
struct Single {
    records::QueryResult result;
};
// A transaction block: its statement count (opening and closing statements included) and
// the one result that stands for it.
struct Block {
    std::uint64_t statement_count = 0;
    records::QueryResult result;
};

struct TransactionNotTerminated {};
struct NoQueryAtCursor {};
struct Failed {
    std::string message;
};
struct RolledBack {
    std::string message;
};
}  // namespace script

using ScriptOutcome = std::variant<script::Single, script::Block>;
using ScriptError = std::variant<script::TransactionNotTerminated, script::NoQueryAtCursor, script::Failed,
                                 script::RolledBack>;

[[nodiscard]] std::string cursor_query_error_text(const ScriptError& error);

// One SQL text through the connection engine, with the primary key of a one-table SELECT
// attached to the result.
[[nodiscard]] std::expected<records::QueryResult, std::string> run_single_statement(
    RowLimit limit, const db::DbConnection& connection, std::string_view sql, std::stop_token stop);

// One statement, or one transaction block on one pooled connection (rolled back there when
// a statement of it fails).
[[nodiscard]] std::expected<ScriptOutcome, ScriptError> run_script(RowLimit limit,
                                                                   const sql::CursorStatements& query,
                                                                   const db::DbConnection& connection,
                                                                   std::stop_token stop);

// run_script timed and packed as an outcome labelled `label`.
[[nodiscard]] StatementOutcome execute_sql_text(RowLimit limit, const db::DbConnection& connection,
                                                const sql::CursorStatements& query, std::string label,
                                                std::stop_token stop);

// Where a whole script stopped: the unit that failed, counted from 1 among the script's
// statements (inside a transaction block, the block's statement that failed) or GO
// batches, and what became of the ones before it.
struct ScriptFailure {
    enum class Unit : std::uint8_t { Statement, Batch };
    Unit unit = Unit::Statement;
    std::size_t position = 0;
    std::size_t count = 0;
    // The first of the units before it whose work the failure's rollback undid (counted
    // from 1; those from it up to the failed one went with it), or 0 when every one before
    // it was kept: a BEGIN … COMMIT block that failed, or a transaction left open
    // (autocommit turned off) that ended with the failure.
    std::size_t rolled_back_from = 0;
    // The failed statement was inside a BEGIN … COMMIT block of the script.
    bool in_block = false;
};

struct ScriptRun {
    std::vector<StatementOutcome> outcomes;
    // Set when a statement, block or batch failed (not for a transaction left open at the
    // end of a script that otherwise ran).
    std::optional<ScriptFailure> failure;
};

// A whole console text, stopping at the first failed unit (its outcome is the last). The
// whole script runs in one database session, so session settings, temporary tables and
// transactions carry from one statement to the next; on SQL Server the session is held
// from the first batch to the end-of-script check, so no other job runs in between.
[[nodiscard]] ScriptRun run_whole_script(RowLimit limit, const db::DbConnection& connection,
                                         std::string_view script_text, std::stop_token stop);
// run_whole_script's outcomes alone.
[[nodiscard]] std::vector<StatementOutcome> run_sqlserver_script(RowLimit limit,
                                                                 const db::DbConnection& connection,
                                                                 std::string_view script_text,
                                                                 std::stop_token stop);

// One GO batch on SQL Server: one outcome per result, or exactly one carrying the error.
// `lookup` serves the primary-key lookups of labelled results; `auto_transactions` turns on
// the XACT_ABORT wrapping and the rollback after a server error.
[[nodiscard]] std::vector<StatementOutcome> run_tsql_batches(RowLimit limit, const sql::GoBatch& batch,
                                                             const db::DbConnection& run_on,
                                                             const db::DbConnection& lookup,
                                                             bool auto_transactions, std::stop_token stop);

}  // namespace ql::engine::ops
