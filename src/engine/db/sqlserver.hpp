// SQL Server and Azure SQL connections: the shared session (one TDS client behind a FIFO
// lock, logged in again after any operation that left the conversation in doubt), the
// login settings, and running SQL text, script batches and their clean-up on it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"
#include "engine/db/pool.hpp"
#include "engine/records/result.hpp"
#include "lib/tds/client.hpp"

namespace ql::engine::db {

using SqlServerError = tds::TdsError;
using SqlServerClient = std::unique_ptr<tds::Client>;

class SqlServerGuard;

// One open SQL Server or Azure SQL connection: its client, used by one operation at a time.
class SqlServerSession {
public:
    SqlServerSession(config::ConnectionConfig config, SqlServerClient client, ConnectCounter counter);
    SqlServerSession(const SqlServerSession&) = delete;
    SqlServerSession& operator=(const SqlServerSession&) = delete;

    // The saved connection as it was when opened; only used to log in again.
    [[nodiscard]] const config::ConnectionConfig& config() const noexcept { return config_; }
    [[nodiscard]] const ConnectCounter& counter() const noexcept { return counter_; }

private:
    friend class SqlServerGuard;
    friend std::expected<SqlServerGuard, SqlServerError> lock_sqlserver_session(
        const std::shared_ptr<SqlServerSession>& session, std::stop_token stop);
    friend void release_sqlserver_session(SqlServerGuard guard, const SqlServerError* failure);
    friend void close_sqlserver_session(const std::shared_ptr<SqlServerSession>& session);

    // Waits for this caller's turn (arrival order); false when `stop` fired first.
    [[nodiscard]] bool acquire(const std::stop_token& stop);
    void unlock();

    const config::ConnectionConfig config_;
    ConnectCounter counter_;

    std::mutex queue_mutex_;
    std::condition_variable_any turn_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;

    // Touched only by the holder of the turn.
    SqlServerClient client_;
    bool needs_reconnect_ = false;
    bool closed_ = false;  // closed on purpose: never logs in again
};

// Exclusive use of a session's client. Dropping it without release leaves the session in
// doubt, so the next operation logs in again.
class SqlServerGuard {
public:
    SqlServerGuard(SqlServerGuard&& other) noexcept = default;
    SqlServerGuard& operator=(SqlServerGuard&&) = delete;
    SqlServerGuard(const SqlServerGuard&) = delete;
    SqlServerGuard& operator=(const SqlServerGuard&) = delete;
    ~SqlServerGuard();

    [[nodiscard]] tds::Client& client() const noexcept { return *session_->client_; }

private:
    friend std::expected<SqlServerGuard, SqlServerError> lock_sqlserver_session(
        const std::shared_ptr<SqlServerSession>& session, std::stop_token stop);
    friend void release_sqlserver_session(SqlServerGuard guard, const SqlServerError* failure);
    explicit SqlServerGuard(std::shared_ptr<SqlServerSession> session) : session_(std::move(session)) {}

    std::shared_ptr<SqlServerSession> session_;
};

// The login settings of a SQL Server connection (SQL login, always encrypted, certificate
// checked as the TLS mode says).
[[nodiscard]] tds::ClientSettings sqlserver_client_settings(const config::ConnectionConfig& config);
// Opens a client with sqlserver_client_settings.
[[nodiscard]] std::expected<SqlServerClient, SqlServerError> sqlserver_client_config(
    const config::ConnectionConfig& config, std::stop_token stop);
// Opens a client for either kind (Azure SQL through its sign-in).
[[nodiscard]] std::expected<SqlServerClient, SqlServerError> sqlserver_connect(const config::ConnectionConfig& config,
                                                                              std::stop_token stop,
                                                                                bool interactive = true);

// A session around a freshly opened client; counts it (a new counter when none is given).
[[nodiscard]] std::shared_ptr<SqlServerSession> new_sqlserver_session(config::ConnectionConfig config,
                                                                      SqlServerClient client,
                                                                      std::optional<ConnectCounter> counter);

// Waits for the session, logging in again first when the last operation left it in doubt.
// Fails only when that login fails or `stop` fires while waiting.
[[nodiscard]] std::expected<SqlServerGuard, SqlServerError> lock_sqlserver_session(
    const std::shared_ptr<SqlServerSession>& session, std::stop_token stop);
// Ends an operation: `failure` null for success. Any failure but a server-reported error
// (or a client left broken) makes the next operation log in again.
void release_sqlserver_session(SqlServerGuard guard, const SqlServerError* failure);
// Ends the session for every share: waits for the operation under way, then logs out by
// closing the client (the server ends the session and rolls back what it left open).
// Later operations fail.
void close_sqlserver_session(const std::shared_ptr<SqlServerSession>& session);
template <typename T>
void release_sqlserver_session(SqlServerGuard guard, const std::expected<T, SqlServerError>& outcome) {
    release_sqlserver_session(std::move(guard), outcome ? nullptr : &outcome.error());
}

// The engine's form of a SQL Server failure: the client's text, and its kind.
[[nodiscard]] DbError sqlserver_db_error(const SqlServerError& error);
template <typename T>
[[nodiscard]] std::expected<T, DbError> sqlserver_db_result(std::expected<T, SqlServerError> outcome) {
    if (!outcome) {
        return std::unexpected(sqlserver_db_error(outcome.error()));
    }
    return std::move(*outcome);
}

[[nodiscard]] std::expected<void, SqlServerError> sqlserver_ping(
    const std::shared_ptr<SqlServerSession>& session, std::stop_token stop);

// Runs one SQL text: a batch that only changes data through sp_executesql (so each
// statement's count is reported), anything else as a plain batch keeping its first result
// set and at most `limit` rows.
[[nodiscard]] std::expected<records::QueryResult, SqlServerError> sqlserver_execute(
    std::optional<std::uint64_t> limit, const std::shared_ptr<SqlServerSession>& session,
    std::string_view sql, std::stop_token stop);

// Reads a plain batch's answer to its end: one result per result set (only the first
// with `first_set_only`), each with at most `limit` rows. A server error anywhere fails it.
[[nodiscard]] std::expected<std::vector<records::QueryResult>, SqlServerError> sqlserver_result_sets(
    tds::Response& answer, std::optional<std::uint64_t> limit, bool first_set_only);

// Runs a data-changing text inside sp_executesql and sums the statements' counts; a sum
// of 0 asks whether NOCOUNT hid them.
[[nodiscard]] std::expected<records::QueryResult, SqlServerError> sqlserver_execute_counted(
    tds::Client& client, std::string_view sql, std::stop_token stop);

// Runs `sql` through sp_executesql with `params` bound to @P1, @P2, … as texts (nullopt
// as NULL): the first result set with at most `limit` rows, or, without one, the summed
// counts of the statements.
[[nodiscard]] std::expected<records::QueryResult, SqlServerError> sqlserver_execute_params(
    std::optional<std::uint64_t> limit, const std::shared_ptr<SqlServerSession>& session,
    std::string_view sql, std::span<const std::optional<std::string>> params, std::stop_token stop);

// The same parameters in the client's form.
[[nodiscard]] std::vector<tds::RpcParam> sqlserver_text_params(
    std::span<const std::optional<std::string>> params);

[[nodiscard]] std::expected<bool, SqlServerError> sqlserver_xact_abort_on(tds::Client& client,
                                                                          std::stop_token stop);

// The rows of every result set of a plain batch, on a client the caller holds.
[[nodiscard]] std::expected<std::vector<records::RowStore>, SqlServerError> sqlserver_simple_query(
    tds::Client& client, std::string_view sql, std::stop_token stop);

// Runs one script batch. Outside a transaction XACT_ABORT is on for it, and after a server
// error what it began is rolled back. Inside a transaction the user holds, XACT_ABORT is
// left as it is (it would doom that transaction on any error) and a savepoint marks the
// batch's start, so a failure undoes the batch and nothing before it; when no savepoint
// can be set (a distributed transaction) the batch runs without one.
[[nodiscard]] std::expected<records::QueryResult, SqlServerError> sqlserver_run_batch(
    std::span<const std::string> statements, const std::shared_ptr<SqlServerSession>& session,
    std::stop_token stop);

// The clean-up sent after a batch: `transactions_before` is @@TRANCOUNT before it,
// `savepoint` whether the batch's savepoint was set, `xact_abort_before` the probed setting
// (none when the batch did not turn it on). Empty when nothing is to be done.
[[nodiscard]] std::string sqlserver_batch_cleanup(bool server_error, std::optional<bool> xact_abort_before,
                                                  std::int64_t transactions_before, bool savepoint);

// The text of a cell (NULL_MARK for NULL and outside the row).
[[nodiscard]] std::string_view sqlserver_cell_text(const tds::Row& row, std::size_t column) noexcept;

}  // namespace ql::engine::db
