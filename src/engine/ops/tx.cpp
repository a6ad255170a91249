/*
 * Runs statements in a manually controlled transaction on a connection of its own, apart from the
 * shared one. The public entry points first take a turn with ManualTransaction::lock, work on the
 * TransactionRecord through that LockedTransaction, and publish the record to the status cell
 * before giving the turn back. A transaction is known to be lost when the connection's connect
 * count no longer equals the one stored at its start, so statements are checked against it after
 * they run. Errors then pass through detect_server_rollback, which brings the record in line with
 * what the engine did to the transaction.
 */
#include "engine/ops/tx.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "engine/db/primary_key.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::ops {

namespace {

using config::DbType;
using db::DbConnection;
using records::QueryResult;
using Clock = std::chrono::steady_clock;

constexpr const char* CONNECTION_LOST_TEXT =
    "Connexion perdue : le serveur a annulé la transaction en cours, rien n'a été validé";
constexpr const char* SERVER_ROLLED_BACK_TEXT =
    "Le serveur a annulé la transaction : les instructions précédentes ne sont pas appliquées";

[[nodiscard]] std::string_view begin_text(DbType type) {
    switch (type) {
        case DbType::MySQL:
            // Not "SET autocommit = 0": that would outlive the COMMIT, and every later read
            // on the connection would open a hidden transaction of its own.
            return "START TRANSACTION";
        case DbType::SQLServer:
        case DbType::Azure:
            return "BEGIN TRANSACTION";
        // Reached by PostgreSQL and SQLite; open_manual_transaction refuses MongoDB and Redis
        // before a transaction can exist.
        default:
            return "BEGIN";
    }
}

// Changes only a to z, whatever the locale, so the bytes of UTF-8 names pass through intact.
[[nodiscard]] std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return upper;
}

// The first three words, upper-cased: enough to tell a rollback to a savepoint.
[[nodiscard]] std::vector<std::string> first_words(std::string_view text, std::size_t count) {
    // Only whitespace ends a word: "rollback to sp;" gives ROLLBACK, TO and SP; with the semicolon
    // attached.
    std::vector<std::string> words;
    text = sql::skip_leading_comments(text);
    std::size_t p = 0;
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (p < text.size() && words.size() < count) {
        while (p < text.size() && is_space(text[p])) {
            ++p;
        }
        const std::size_t start = p;
        while (p < text.size() && !is_space(text[p])) {
            ++p;
        }
        // Trailing whitespace leaves p at the end with no word begun; without this test an empty
        // word would be added.
        if (p > start) {
            words.push_back(upper_ascii(text.substr(start, p - start)));
        }
    }
    return words;
}

// TO may be the second word, as in ROLLBACK TO sp, or the third, as in ROLLBACK WORK TO sp. A
// plain ROLLBACK, which ends the transaction, does not match.
[[nodiscard]] bool rolls_back_to_savepoint(std::string_view text) {
    const auto words = first_words(text, 3);
    return !words.empty() && words[0] == "ROLLBACK" &&
           ((words.size() > 1 && words[1] == "TO") || (words.size() > 2 && words[2] == "TO"));
}

[[nodiscard]] records::ExecutionMillis millis_since(Clock::time_point start) {
    return static_cast<records::ExecutionMillis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A text's answer as the transaction sees it: one that ran on a replaced connection ran
// outside the transaction, whatever the server said.
[[nodiscard]] std::expected<QueryResult, std::string> checked_answer(LockedTransaction& locked,
                                                                    std::expected<QueryResult, db::DbError> result) {
    TransactionRecord& record = locked.record();
    // Tested before the result, since a success on a new connection is just as misleading as an
    // error. If the count was 1 at BEGIN and is 2 now, the old session and its transaction are
    // gone. With no open transaction there is nothing to compare.
    if (record.open && locked.transaction().connect_counter().value() != record.connects_at_begin) {
        record.reset();
        return std::unexpected(
            fmt::format("{} (cette instruction a été exécutée hors transaction)", CONNECTION_LOST_TEXT));
    }
    if (!result) {
        return std::unexpected(std::move(result.error().text));
    }
    return std::move(*result);
}

void publish(LockedTransaction& locked) {
    publish_transaction_state(locked.transaction().status(), locked.record());
}

// One statement of execute_in_transaction, by its kind.
[[nodiscard]] std::expected<QueryResult, std::string> run_in_transaction(RowLimit limit,
                                                                         LockedTransaction& locked,
                                                                         const std::string& statement,
                                                                         const std::stop_token& stop) {
    TransactionRecord& record = locked.record();
    // The order of the tests matters: statements that open or close a transaction must be caught
    // before begin_transaction below, which would otherwise start one just for them.
    if (sql::opens_transaction(statement)) {
        if (record.open) {
            // The transaction the statement asks for is already there.
            auto probed = probe_transaction_connection(locked, stop);
            if (!probed) {
                return std::unexpected(std::move(probed.error()));
            }
            // The server is not sent a second BEGIN: some engines reject it, MySQL would commit
            // the work so far, and SQL Server would nest. The caller gets an empty result as for a
            // statement without rows.
            return QueryResult{};
        }
        return run_transaction_step(locked, statement, stop);
    }
    if (sql::closes_transaction(statement)) {
        if (record.open) {
            auto ended = run_transaction_end(locked, statement, stop);
            if (!ended) {
                return std::unexpected(std::move(ended.error()));
            }
            return QueryResult{};
        }
        // With nothing open, a COMMIT or ROLLBACK goes to the server as written and its own answer
        // is shown.
        return execute_on_transaction_connection(std::nullopt, locked, statement, stop);
    }
    // Opens the transaction at the first ordinary statement and only probes it afterwards. A
    // failed transaction does not stop here, because a rollback to a savepoint must still get
    // through.
    if (auto begun = begin_transaction(locked, stop); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    auto result = execute_on_transaction_connection(limit, locked, statement, stop);
    if (!result) {
        return std::unexpected(detect_server_rollback(locked, std::move(result.error()), stop));
    }
    // Counts ordinary statements that succeeded, reads included; those that open or close the
    // transaction return earlier.
    ++record.statement_count;
    // A rollback to a savepoint brings a failed PostgreSQL transaction back to life, so later
    // statements and COMMIT count again.
    if (rolls_back_to_savepoint(statement)) {
        record.failed = false;
    }
    // Given the lookup connection rather than the dedicated one, so whatever it asks the server
    // stays out of the open transaction.
    db::annotate_table_result(locked.transaction().lookup_connection(), statement, *result, stop);
    return result;
}

}  // namespace

ManualTransaction::ManualTransaction(db::DbConnection connection, db::DbConnection lookup_connection,
                                     db::ConnectCounter connect_counter)
    : connection_(std::move(connection)),
      lookup_connection_(std::move(lookup_connection)),
      connect_counter_(std::move(connect_counter)) {}

// Grants turns in order of arrival: each caller queues a ticket and proceeds when it is at the
// front and the transaction is free. Returns nullopt when `stop` fires first.
std::optional<LockedTransaction> ManualTransaction::lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    // The wait returns the predicate's last value, so a caller whose stop was already requested
    // still gets the turn if it is free.
    const bool turn = turn_.wait(guard, stop, [&] { return !held_ && waiting_.front() == ticket; });
    if (!turn) {
        // The ticket must leave the queue, or the ones behind it would wait for good. With 5, 6, 7
        // queued and 5 giving up, 6 becomes the front, and the notify below wakes it to notice.
        waiting_.erase(std::ranges::find(waiting_, ticket));
        guard.unlock();
        turn_.notify_all();
        return std::nullopt;
    }
    waiting_.pop_front();
    held_ = true;
    return LockedTransaction(this);
}

void ManualTransaction::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // All waiters are woken because only the front ticket can proceed; a single wake-up could
    // reach another one, which would go back to sleep. The mutex is already released, so they
    // don't block on it.
    turn_.notify_all();
}

std::expected<std::shared_ptr<ManualTransaction>, std::string> open_manual_transaction(
    const config::ConnectionConfig& config, const db::DbConnection& shared, std::stop_token stop,
    base::Runtime& runtime) {
    const DbType type = shared.db_type();
    if (type == DbType::MongoDB || type == DbType::Redis) {
        return std::unexpected(fmt::format("Mode transaction manuel indisponible pour {}", type));
    }
    // The counter handed to connect is kept beside the connection it counts for; every later check
    // for a lost transaction reads it.
    db::ConnectCounter counter;
    auto dedicated = db::connect(counter, config, stop, runtime);
    if (!dedicated) {
        return std::unexpected(std::move(dedicated.error().text));
    }
    return std::make_shared<ManualTransaction>(std::move(*dedicated), shared, std::move(counter));
}

// Finds out whether the open transaction still exists before anything depends on it. An error
// means it is lost and the record has been reset.
std::expected<void, std::string> probe_transaction_connection(LockedTransaction& locked,
                                                              std::stop_token stop) {
    TransactionRecord& record = locked.record();
    if (!record.open) {
        return {};
    }
    // A dead connection is replaced, and the count shows it.
    auto probe = db::execute_query(std::nullopt, locked.transaction().connection(), "SELECT 1", stop);
    // Compared even when SELECT 1 succeeded, since success may come from the replacement
    // connection.
    if (locked.transaction().connect_counter().value() != record.connects_at_begin) {
        record.reset();
        return std::unexpected(std::string(CONNECTION_LOST_TEXT));
    }
    // On the same live connection, PostgreSQL refuses even SELECT 1 only in a failed
    // transaction, whose COMMIT it would answer with ROLLBACK as if all were well.
    if (!probe && probe.error().kind == db::FailureKind::Other &&
        locked.transaction().connection().db_type() == DbType::Postgres) {
        record.failed = true;
    }
    // Success means only that the transaction was not seen to be lost: it may be marked failed,
    // and other probe errors are left for the next statement to report. Callers that care must
    // look at record.failed.
    return {};
}

std::expected<QueryResult, std::string> execute_on_transaction_connection(RowLimit limit,
                                                                          LockedTransaction& locked,
                                                                          std::string_view sql,
                                                                          std::stop_token stop) {
    auto result = db::execute_query(limit, locked.transaction().connection(), sql, stop);
    return checked_answer(locked, std::move(result));
}

std::expected<QueryResult, std::string> run_transaction_step(LockedTransaction& locked, std::string_view sql,
                                                             std::stop_token stop) {
    auto result = execute_on_transaction_connection(std::nullopt, locked, sql, stop);
    if (!result) {
        return result;
    }
    TransactionRecord& record = locked.record();
    // Set only once the server has accepted the statement. The count is read after it ran, so a
    // reconnect during BEGIN itself is part of the baseline: going from 1 to 2 stores 2, and the
    // new transaction is not mistaken for a lost one.
    record.open = true;
    record.connects_at_begin = locked.transaction().connect_counter().value();
    record.statement_count = 0;
    record.failed = false;
    return result;
}

std::expected<void, std::string> begin_transaction(LockedTransaction& locked, std::stop_token stop) {
    if (locked.record().open) {
        return probe_transaction_connection(locked, stop);
    }
    auto begun = run_transaction_step(locked, begin_text(locked.transaction().connection().db_type()), stop);
    if (!begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return {};
}

std::expected<std::uint64_t, std::string> run_transaction_end(LockedTransaction& locked, std::string_view sql,
                                                              std::stop_token stop) {
    // Without this a COMMIT could reach a fresh session that holds no transaction and seem to
    // succeed. The probe also updates record.failed, which is read below.
    if (auto probed = probe_transaction_connection(locked, stop); !probed) {
        return std::unexpected(std::move(probed.error()));
    }
    TransactionRecord& record = locked.record();
    const bool rollback = sql::leading_keyword(sql) == "ROLLBACK";
    // Both values are copied now because the record is reset before they are used.
    const std::uint64_t count = record.statement_count;
    const bool failed = record.failed;
    auto ended = execute_on_transaction_connection(std::nullopt, locked, sql, stop);
    if (!ended) {
        // PostgreSQL ends a transaction whose COMMIT fails; the others keep it open.
        if (locked.transaction().connection().db_type() == DbType::Postgres) {
            record.reset();
        }
        return std::unexpected(std::move(ended.error()));
    }
    record.reset();
    // The server reports no error here, so the stored flag decides. After three good statements
    // and a failing fourth, COMMIT returns this error instead of 3, while ROLLBACK returns 3.
    if (failed && !rollback) {
        // PostgreSQL answers COMMIT of a failed transaction with a rollback.
        return std::unexpected(std::string(
            "Transaction annulée : une instruction a échoué, PostgreSQL n'accepte plus que ROLLBACK"));
    }
    return count;
}

std::expected<ChangeOutcomes, std::string> execute_changes_on_transaction_connection(
    LockedTransaction& locked, std::span<const db::ChangeStatement> statements, std::stop_token stop) {
    auto ran = db::run_changes_in_transaction(locked.transaction().connection(), statements, stop);
    // Checked like one statement's answer: a set that ran on a replaced connection ran
    // outside the transaction.
    auto checked = checked_answer(locked, ran ? std::expected<QueryResult, db::DbError>(QueryResult{})
                                              : std::unexpected(std::move(ran.error())));
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // A failed `ran` makes checked_answer return an error, so past this point *ran holds a value.
    // Errors inside it belong to single statements and are passed on one by one as text.
    ChangeOutcomes outcomes;
    outcomes.reserve(ran->size());
    for (auto& outcome : *ran) {
        outcomes.push_back(outcome ? ChangeOutcomes::value_type(*outcome)
                                   : std::unexpected(std::move(outcome.error().text)));
    }
    return outcomes;
}

// Runs `read` on the transaction's connection behind a savepoint, so that a failing read does not
// spoil the user's pending work. With no open transaction it runs directly, still holding the
// turn.
std::expected<QueryResult, std::string> read_in_transaction(ManualTransaction& tx, const TransactionRead& read,
                                                            std::stop_token stop) {
    auto locked = tx.lock(stop);
    if (!locked) {
        return std::unexpected(std::string("Opération annulée"));
    }
    TransactionRecord& record = locked->record();
    const DbConnection& connection = tx.connection();
    if (!record.open) {
        return read(connection, stop);
    }
    if (auto probed = probe_transaction_connection(*locked, stop); !probed) {
        publish(*locked);
        return std::unexpected(std::move(probed.error()));
    }
    if (record.failed) {
        // Nothing but ROLLBACK runs in it; the read would fail the same way.
        return std::unexpected(std::string(
            "Transaction en échec (une instruction a échoué, PostgreSQL n'accepte plus que ROLLBACK) : "
            "faites un Rollback"));
    }
    const bool sqlserver = connection.db_type() == DbType::SQLServer || connection.db_type() == DbType::Azure;
    // The savepoint's own statements run whatever `stop` says: a read cancelled half way
    // must still leave the transaction exactly as it found it.
    auto set = execute_on_transaction_connection(
        std::nullopt, *locked, sqlserver ? "SAVE TRANSACTION qh_read" : "SAVEPOINT qh_read", {});
    if (!set) {
        publish(*locked);
        return set;
    }
    auto result = read(connection, stop);
    // `read` uses the connection directly and so bypasses checked_answer. The check must come
    // before the savepoint statements, which would otherwise run on a session that never had the
    // savepoint.
    if (record.open && tx.connect_counter().value() != record.connects_at_begin) {
        record.reset();
        publish(*locked);
        return std::unexpected(std::string(CONNECTION_LOST_TEXT));
    }
    if (!result) {
        auto undone = execute_on_transaction_connection(
            std::nullopt, *locked, sqlserver ? "ROLLBACK TRANSACTION qh_read" : "ROLLBACK TO SAVEPOINT qh_read", {});
        if (!undone) {
            // The combined text still holds the read's own error, so a MySQL "Deadlock" in it is
            // recognised as a rollback of the whole transaction.
            result = std::unexpected(detect_server_rollback(
                *locked, fmt::format("{}\nRetour au point de sauvegarde impossible : {}", result.error(), undone.error()),
                {}));
        }
    } else if (!sqlserver) {
        if (auto released = execute_on_transaction_connection(std::nullopt, *locked, "RELEASE SAVEPOINT qh_read", {});
            !released) {
            result = std::unexpected(std::move(released.error()));
        }
    }
    publish(*locked);
    return result;
}

// Updates the record after a failed statement, as engines differ in what an error does to the
// transaction. Returns the error, extended when the server has rolled everything back.
std::string detect_server_rollback(LockedTransaction& locked, std::string error, std::stop_token stop) {
    TransactionRecord& record = locked.record();
    // checked_answer may already have reset the record for a lost connection; its message then
    // stands alone.
    if (!record.open) {
        return error;
    }
    switch (locked.transaction().connection().db_type()) {
        case DbType::Postgres:
            record.failed = true;
            return error;
        case DbType::MySQL:
            // InnoDB rolls back the whole transaction on a deadlock, while many other errors undo
            // only the statement.
            if (error.find("Deadlock") != std::string::npos) {
                record.reset();
                return fmt::format("{}\n{}", error, SERVER_ROLLED_BACK_TEXT);
            }
            return error;
        case DbType::SQLServer:
        case DbType::Azure: {
            auto count = db::execute_query(std::nullopt, locked.transaction().connection(),
                                           "SELECT @@TRANCOUNT", stop);
            // Zero means the session has no transaction left. If the query itself fails the state
            // is unknown and the record stays open.
            if (count && !count->rows.empty() && count->rows[0].size() > 0 && count->rows[0][0] == "0") {
                record.reset();
                return fmt::format("{}\n{}", error, SERVER_ROLLED_BACK_TEXT);
            }
            return error;
        }
        default:
            return error;
    }
}

std::vector<StatementOutcome> execute_in_transaction(RowLimit limit, std::span<const std::string> statements,
                                                     ManualTransaction& tx, std::stop_token stop) {
    std::vector<StatementOutcome> outcomes;
    auto locked = tx.lock(stop);
    if (!locked) {
        // Empty when cancelled while waiting for the turn, as no statement ran.
        return outcomes;
    }
    for (const std::string& statement : statements) {
        const auto start = Clock::now();
        auto result = run_in_transaction(limit, *locked, statement, stop);
        const bool failed = !result;
        // The failing statement is recorded too: with five statements and the third failing, three
        // outcomes come back.
        outcomes.push_back(StatementOutcome{std::move(result), millis_since(start), statement});
        if (failed) {
            break;
        }
    }
    publish(*locked);
    return outcomes;
}

std::expected<std::uint64_t, std::string> finish_transaction(ManualTransaction& tx, std::string_view sql,
                                                             std::stop_token stop) {
    auto locked = tx.lock(stop);
    if (!locked) {
        return std::unexpected(std::string("Opération annulée"));
    }
    // With nothing open the answer is 0 and `sql` is not sent.
    std::expected<std::uint64_t, std::string> answer = 0;
    if (locked->record().open) {
        answer = run_transaction_end(*locked, sql, stop);
    }
    publish(*locked);
    return answer;
}

void rollback_abandoned_transaction(ManualTransaction& tx) {
    // An empty stop token can't be triggered, so lock waits until the turn comes and the result
    // can be used without a test.
    auto locked = tx.lock({});
    if (locked->record().open) {
        (void)db::execute_query(std::nullopt, tx.connection(), "ROLLBACK", {});
    }
    locked->record().reset();
    publish(*locked);
    // Closed while the turn is still held, after the rollback was tried. The rollback's result is
    // ignored, since closing ends the session in either case.
    db::close_connection(tx.connection());
}

void publish_transaction_state(TransactionStatusCell& status, const TransactionRecord& record) {
    status.store(TransactionStatus{record.statement_count, record.open, record.failed});
}

}  // namespace ql::engine::ops
