// The jobs behind a table-data tab and a DDL tab: a page, its COUNT, a foreign-key
// preview, a table's CREATE text, the submit of grid edits, and the start
// and end of a manual transaction. Each returns the body spawn_job runs.
#pragma once

#include "engine/config/config.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/rows.hpp"
#include "engine/ops/tx.hpp"
#include "engine/sql/builders.hpp"
#include "gui/worker/worker.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::worker {

// The shared connection, or in manual mode the connection's manual transaction.
using JobConnection =
    std::variant<std::shared_ptr<engine::db::DbConnection>, std::shared_ptr<engine::ops::ManualTransaction>>;

// What SQL Server's catalogue adds to a table's CREATE text beyond its structure, with
// @P1 the schema (NULL for the default one) and @P2 the table: per row a kind ('c' column
// with its default and identity seed and increment, 'k' CHECK constraint with its
// definition, 'f' foreign key with its delete and update actions), a name and up to three
// values.
inline constexpr std::string_view SQLSERVER_DDL_EXTRAS_SQL =
    "SELECT N'c', c.name, dc.definition, CAST(ic.seed_value AS nvarchar(40)), "
    "CAST(ic.increment_value AS nvarchar(40))\n"
    "    FROM sys.columns c\n"
    "    JOIN sys.tables t ON t.object_id = c.object_id\n"
    "    JOIN sys.schemas s ON s.schema_id = t.schema_id\n"
    "    LEFT JOIN sys.default_constraints dc ON dc.object_id = c.default_object_id\n"
    "    LEFT JOIN sys.identity_columns ic ON ic.object_id = c.object_id AND ic.column_id = c.column_id\n"
    "    WHERE s.name = COALESCE(@P1, SCHEMA_NAME()) AND t.name = @P2\n"
    "UNION ALL\n"
    "SELECT N'k', cc.name, cc.definition, NULL, NULL\n"
    "    FROM sys.check_constraints cc\n"
    "    JOIN sys.tables t ON t.object_id = cc.parent_object_id\n"
    "    JOIN sys.schemas s ON s.schema_id = t.schema_id\n"
    "    WHERE s.name = COALESCE(@P1, SCHEMA_NAME()) AND t.name = @P2\n"
    "UNION ALL\n"
    "SELECT N'f', fk.name, fk.delete_referential_action_desc, fk.update_referential_action_desc, NULL\n"
    "    FROM sys.foreign_keys fk\n"
    "    JOIN sys.tables t ON t.object_id = fk.parent_object_id\n"
    "    JOIN sys.schemas s ON s.schema_id = t.schema_id\n"
    "    WHERE s.name = COALESCE(@P1, SCHEMA_NAME()) AND t.name = @P2\n"
    "    ORDER BY 1, 2";

// The count a COUNT(*) answered, or the error naming what it answered instead.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_row_count(
    const engine::records::QueryResult& result);

// The filter and sort a user typed are pasted into the page and COUNT texts; refuses a
// text that the server would run as more than one statement.
[[nodiscard]] std::expected<void, std::string> single_statement(std::string_view sql, engine::config::DbType type);

// The COUNT(*) of the rows the page's filter selects.
[[nodiscard]] std::string count_query(const engine::sql::TablePageRequest& request);

// The CREATE text of a table: the server's own on MySQL and SQLite, assembled from the
// catalogue elsewhere.
[[nodiscard]] std::expected<std::string, std::string> table_ddl(const engine::db::DbConnection& connection,
                                                                std::string_view table, std::stop_token stop);

// TablePage: one page of `table` (`select` is its SELECT text, `params` bound to its filter).
JobBody job_run_query_page(JobConnection connection, std::string select, std::string table, TabId tab_id,
                           JobId job_id, std::vector<std::optional<std::string>> params = {});
// RowCount of a COUNT text.
JobBody job_count_rows(JobConnection connection, std::string count_sql, TabId tab_id, JobId job_id,
                       std::vector<std::optional<std::string>> params = {});
// FkRows: the rows a foreign key points at.
JobBody job_run_query(JobConnection connection, std::string lookup_sql, std::string table, std::string source,
                      JobId job_id);
// DdlText; always on the shared connection, read fresh.
JobBody job_table_ddl(std::shared_ptr<engine::db::DbConnection> connection, std::string table, TabId tab_id,
                      JobId job_id);
// SubmitDone: the number of change statements applied. `table` is already quoted.
JobBody job_submit_edits(JobConnection connection, std::string table,
                         std::vector<engine::records::Column> columns, engine::records::RowChanges changes,
                         TabId tab_id, JobId job_id);
// ManualTxStarted.
JobBody job_begin_manual_transaction(engine::config::ConnectionConfig config,
                                     std::shared_ptr<engine::db::DbConnection> shared, base::Runtime& runtime);
// TransactionEnded: COMMIT when `commit`, else ROLLBACK.
JobBody job_end_transaction(std::string connection_name, std::shared_ptr<engine::ops::ManualTransaction> tx,
                            bool commit);

// The manual-mode submit itself, under the transaction's lock: the number of statements
// applied inside the transaction, or why nothing of them stays.
[[nodiscard]] std::expected<std::uint64_t, std::string> submit_in_transaction(
    engine::ops::ManualTransaction& tx, const engine::db::ChangeStatements& changes, std::stop_token stop);

}  // namespace ql::gui::worker
