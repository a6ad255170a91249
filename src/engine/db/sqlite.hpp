// The SQLite engine: one physical connection to a database file (or an in-memory
// database) as the pool hands it out, the running of SQL text on it into a QueryResult,
// and the display text of SQLite values.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/db/errors.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_stream.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ql::engine::db {

// Run before every SQL text: opening never reads the file, so this is where a file that
// is not an SQLite database is caught, before the user's statements can touch it.
inline constexpr std::string_view SQLITE_PROBE_SQL = "SELECT 1 FROM sqlite_master LIMIT 1";

struct SqliteConnectOptions {
    // The path as typed; ":memory:" (or mode=memory) is an in-memory database. Options may
    // follow a "?", joined by "&": mode=ro|rw|rwc|memory and cache=shared|private. Without
    // mode=rwc a missing file is an error, never created.
    std::string database;
    // For an in-memory database: a connection of its own that keeps the database alive
    // while connections come and go (see sqlite_connect_options).
    std::shared_ptr<const void> memory_keeper = nullptr;
};

// The options of a connection string. Every connection opened for one in-memory
// connection string reaches the same database, which lives as long as a holder of these
// options (or of options made again from the same string) does: pooled connections closed
// after a cancel or an idle time-out, or the dedicated connection of a transaction, never
// lose or split the data.
[[nodiscard]] std::expected<SqliteConnectOptions, DbError> sqlite_connect_options(std::string database);

class SqliteConnection {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<SqliteConnection>, DbError> open(
        const SqliteConnectOptions& options, std::stop_token stop);

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    // A trivial statement succeeds on the connection.
    [[nodiscard]] bool is_healthy();
    // False once a call was cancelled: the pool closes such a connection.
    [[nodiscard]] bool is_clean() const noexcept { return clean_; }
    // True while the session is inside a transaction (opened by BEGIN, or implicitly): such
    // a connection must not go back to the pool, or the next user would run inside it.
    [[nodiscard]] bool in_transaction() const noexcept;

    // The probe, then run_sqlite_query; a failing probe runs nothing of `sql`.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute(std::string_view sql,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::stop_token stop);

    // Every statement of `sql` in turn. Rows: those of the first statement that gives any,
    // at most `limit` of them; columns: of that statement, else of the first statement
    // that has a result set. Without rows, rows_affected sums the rows changed by the
    // data-changing statements.
    [[nodiscard]] std::expected<records::QueryResult, DbError> run_sqlite_query(
        std::string_view sql, std::optional<std::uint64_t> limit, std::stop_token stop);

    // The probe, then one statement with `params` bound to its parameters by number (`?`
    // counts up, `?NNN` names one) as text, nullopt as NULL. The count must be the
    // statement's: SQLite would take a missing value for NULL without a word.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_params(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::optional<std::uint64_t> limit, std::stop_token stop);

    // The probe, then `sql` (with `params` bound as by execute_params when given) with the
    // rows of its first result set that has rows handed to `stream` one by one instead of
    // kept; rows_affected counts the rows handed over, `truncated` tells that the stream
    // asked to stop.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_streaming(
        std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
        const records::RowStream& stream, std::stop_token stop);

    // One statement with `params` bound as by execute_params, for a caller that runs the
    // same few texts again and again (the rows of an import): prepared once and kept while
    // it is among the last few used. Runs no probe: the caller ran a statement through
    // execute or execute_params on this connection first. Rows it gives are dropped; the
    // result is the number of rows it changed.
    [[nodiscard]] std::expected<std::uint64_t, DbError> execute_kept(std::string_view sql,
                                                                     std::span<const std::optional<std::string>> params,
                                                                     std::stop_token stop);

private:
    using Params = std::optional<std::span<const std::optional<std::string>>>;

    explicit SqliteConnection(sqlite3* db) noexcept : db_(db) {}

    [[nodiscard]] std::expected<void, DbError> probe(const std::stop_token& stop);
    [[nodiscard]] std::expected<records::QueryResult, DbError> run_statements(
        std::string_view sql, Params params, std::optional<std::uint64_t> limit, const std::stop_token& stop,
        const records::RowStream* stream = nullptr);
    [[nodiscard]] std::expected<void, DbError> bind(sqlite3_stmt* statement,
                                                    std::span<const std::optional<std::string>> params);

    [[nodiscard]] std::expected<void, DbError> run_probe();
    [[nodiscard]] DbError failure(int code);

    static int on_busy(void* self, int attempts) noexcept;
    static int on_progress(void* self) noexcept;

    sqlite3* db_;
    bool clean_ = true;
    // The statements of execute_kept, most recent first.
    std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;
    // The stop token of the call in progress, for the busy and progress handlers, which
    // run on the calling thread.
    const std::stop_token* running_stop_ = nullptr;
};

// The text of column `position` of the current row of `row`, by the value's storage class:
// NULL_MARK for NULL or a position out of range; text as stored when it is valid UTF-8,
// else with each bad sequence replaced by U+FFFD; integers in decimal; reals in the
// shortest plain decimal that reads back the same ("NaN", "inf", "-inf"); blobs as "0x"
// and upper-case hexadecimal. The view points into the row or into `scratch`: it lives
// until the next step of `row` or the next use of `scratch`.
[[nodiscard]] std::string_view sqlite_cell_text(sqlite3_stmt* row, int position, std::string& scratch);

}  // namespace ql::engine::db
