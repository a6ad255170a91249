// Manual transaction mode: a dedicated connection whose statements stay in one server
// transaction until the user commits or rolls back, the record of that transaction, the
// detection of transactions the server or the network ended behind the user's back, and
// the status copy the user interface reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "engine/config/config.hpp"
#include "engine/db/changes.hpp"
#include "engine/db/connector.hpp"
#include "engine/ops/query.hpp"

namespace ql::engine::ops {

// The transaction as it stands on the server.
struct TransactionRecord {
    bool open = false;
    std::uint64_t connects_at_begin = 0;  // the connect count when it began; read while open
    std::uint64_t statement_count = 0;    // statements inside it, BEGIN and COMMIT not counted
    bool failed = false;                  // PostgreSQL only accepts a rollback any more

    void reset() noexcept {
        open = false;
        statement_count = 0;
        failed = false;
    }
};

// What the user interface shows of the record.
struct TransactionStatus {
    std::uint64_t statement_count = 0;
    bool open = false;
    bool failed = false;

    bool operator==(const TransactionStatus&) const = default;
};

// The published status, read by the window thread without waiting for a running job.
class TransactionStatusCell {
public:
    void store(const TransactionStatus& status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    [[nodiscard]] TransactionStatus load() const {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    mutable std::mutex mutex_;
    TransactionStatus status_;
};

class LockedTransaction;

// The mode's state, shared by every job of the connection. Only the holder of its lock
// touches the record or sends anything on the dedicated connection.
class ManualTransaction {
public:
    ManualTransaction(db::DbConnection connection, db::DbConnection lookup_connection,
                      db::ConnectCounter connect_counter);
    ManualTransaction(const ManualTransaction&) = delete;
    ManualTransaction& operator=(const ManualTransaction&) = delete;

    [[nodiscard]] const db::DbConnection& connection() const noexcept { return connection_; }
    // The connection's ordinary shared connection, for catalogue lookups only.
    [[nodiscard]] const db::DbConnection& lookup_connection() const noexcept { return lookup_connection_; }
    [[nodiscard]] const db::ConnectCounter& connect_counter() const noexcept { return connect_counter_; }
    [[nodiscard]] const TransactionStatusCell& status() const noexcept { return status_; }
    [[nodiscard]] TransactionStatusCell& status() noexcept { return status_; }

    // Waits for the record in arrival order; nothing when `stop` fires first.
    [[nodiscard]] std::optional<LockedTransaction> lock(std::stop_token stop);

private:
    friend class LockedTransaction;
    void unlock();

    db::DbConnection connection_;
    db::DbConnection lookup_connection_;
    db::ConnectCounter connect_counter_;

    std::mutex mutex_;
    std::condition_variable_any turn_;
    std::deque<std::uint64_t> waiting_;
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
    TransactionRecord record_;  // touched only by the holder of the lock
    TransactionStatusCell status_;
};

// A ManualTransaction while its caller holds the lock; dropping it unlocks.
class LockedTransaction {
public:
    LockedTransaction(LockedTransaction&& other) noexcept : tx_(std::exchange(other.tx_, nullptr)) {}
    LockedTransaction& operator=(LockedTransaction&&) = delete;
    LockedTransaction(const LockedTransaction&) = delete;
    LockedTransaction& operator=(const LockedTransaction&) = delete;
    ~LockedTransaction() {
        if (tx_ != nullptr) {
            tx_->unlock();
        }
    }

    [[nodiscard]] ManualTransaction& transaction() const noexcept { return *tx_; }
    [[nodiscard]] TransactionRecord& record() const noexcept { return tx_->record_; }

private:
    friend class ManualTransaction;
    explicit LockedTransaction(ManualTransaction* tx) : tx_(tx) {}

    ManualTransaction* tx_;
};

// Opens the dedicated connection (one physical connection, counted) beside `shared`.
[[nodiscard]] std::expected<std::shared_ptr<ManualTransaction>, std::string> open_manual_transaction(
    const config::ConnectionConfig& config, const db::DbConnection& shared, std::stop_token stop,
    base::Runtime& runtime);

// Runs statements in the transaction, opening it on the first one that needs it; stops at
// the first failure. Empty when `stop` fired while waiting for the lock.
[[nodiscard]] std::vector<StatementOutcome> execute_in_transaction(RowLimit limit,
                                                                   std::span<const std::string> statements,
                                                                   ManualTransaction& tx,
                                                                   std::stop_token stop);

// Begins a transaction when none is open; checks the connection when one is.
[[nodiscard]] std::expected<void, std::string> begin_transaction(LockedTransaction& locked,
                                                                 std::stop_token stop);

// One text on the dedicated connection; a text that ran on a replaced connection is
// reported as having run outside the transaction.
[[nodiscard]] std::expected<records::QueryResult, std::string> execute_on_transaction_connection(
    RowLimit limit, LockedTransaction& locked, std::string_view sql, std::stop_token stop);

// Change statements (plain, or with their values bound) in order on the dedicated
// connection, each one's rows touched up to and including the first failure
// (db::run_changes_in_transaction), reported like execute_on_transaction_connection.
using ChangeOutcomes = std::vector<std::expected<std::uint64_t, std::string>>;
[[nodiscard]] std::expected<ChangeOutcomes, std::string> execute_changes_on_transaction_connection(
    LockedTransaction& locked, std::span<const db::ChangeStatement> statements, std::stop_token stop);

// A read (table page, COUNT, foreign-key preview) on the dedicated connection, under the
// lock so it never interleaves with a script or a submit, and inside an open transaction
// within a savepoint: a failing read leaves the transaction as it was instead of putting
// PostgreSQL's into its failed state behind the record's back.
using TransactionRead =
    std::function<std::expected<records::QueryResult, std::string>(const db::DbConnection&, std::stop_token)>;
[[nodiscard]] std::expected<records::QueryResult, std::string> read_in_transaction(
    ManualTransaction& tx, const TransactionRead& read, std::stop_token stop);

// Runs a text that begins a transaction and marks the record open.
[[nodiscard]] std::expected<records::QueryResult, std::string> run_transaction_step(LockedTransaction& locked,
                                                                                    std::string_view sql,
                                                                                    std::stop_token stop);

// Fails when the dedicated connection was replaced since the transaction began.
[[nodiscard]] std::expected<void, std::string> probe_transaction_connection(LockedTransaction& locked,
                                                                            std::stop_token stop);

// Runs the user's COMMIT or ROLLBACK: the ended transaction's statement count.
[[nodiscard]] std::expected<std::uint64_t, std::string> run_transaction_end(LockedTransaction& locked,
                                                                            std::string_view sql,
                                                                            std::stop_token stop);

// The error to report for a statement that failed inside the mode, noting a transaction
// the server has ended.
[[nodiscard]] std::string detect_server_rollback(LockedTransaction& locked, std::string error,
                                                 std::stop_token stop);

// Ends the open transaction with `sql`; 0 and nothing sent when none is open.
[[nodiscard]] std::expected<std::uint64_t, std::string> finish_transaction(ManualTransaction& tx,
                                                                           std::string_view sql,
                                                                           std::stop_token stop);

// The background task run when the mode is left or the connection closed: rolls back what
// is open and closes the dedicated connection. Failures are not reported.
void rollback_abandoned_transaction(ManualTransaction& tx);

void publish_transaction_state(TransactionStatusCell& status, const TransactionRecord& record);

}  // namespace ql::engine::ops
