/*
 * Runs SQL text over the TDS client of a shared session and turns the tokens of each answer into
 * query results. A caller takes the session through lock_sqlserver_session, which admits one
 * caller at a time in order of arrival and marks the session as in doubt;
 * release_sqlserver_session lifts the mark when the conversation ended in a known state. A guard
 * dropped without that release leaves the mark, and the next caller gets a fresh connection.
 * Answers are read to their end by read_answer, whatever part of them is kept, so that the client
 * stays usable for the next request.
 */
#include "engine/db/sqlserver.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/log.hpp"
#include "base/marks.hpp"
#include "engine/db/azure.hpp"
#include "engine/db/tls.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::db {

using config::ConnectionConfig;
using config::DbType;

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::sqlserver";
// Both probes answer 0 or the tested bit itself, so callers compare with zero and not with one.
constexpr std::string_view NOCOUNT_PROBE_SQL = "SELECT CAST(@@OPTIONS & 512 AS int)";
constexpr std::string_view XACT_ABORT_PROBE_SQL = "SELECT CAST(@@OPTIONS & 16384 AS int)";
// Marks where a batch began inside a transaction the user already holds, so that a failed
// batch can be undone without ending that transaction.
constexpr std::string_view BATCH_SAVEPOINT = "ql_batch_start";

// Stands for a stop that came while the caller was still waiting for the session: nothing was
// sent, so the connection's state is unchanged.
[[nodiscard]] SqlServerError cancelled_error() {
    SqlServerError error;
    error.kind = SqlServerError::Kind::Cancelled;
    error.message = "Opération annulée";
    return error;
}

// Reads an answer to its end, handing every token but errors to `on_token`, which may
// itself fail. A failure of the stream wins over a server error seen before it, since the
// stream's failure is what decides the conversation's state.
template <typename OnToken>
std::expected<void, SqlServerError> read_answer(tds::Response& answer, OnToken&& on_token) {
    std::optional<SqlServerError> server_error;
    std::optional<SqlServerError> own_error;
    while (true) {
        auto token = answer.next();
        if (!token) {
            return std::unexpected(std::move(token.error()));
        }
        if (!*token) {
            break;
        }
        // Server messages are dealt with here and never reach on_token. Informational ones, and
        // errors after the first, are dropped.
        if (const auto* message = std::get_if<tds::ServerMessage>(&**token)) {
            if (message->is_error && !server_error) {
                server_error = message->to_error();
            }
            continue;
        }
        if (server_error || own_error) {
            continue;  // what follows is dropped, but read so the client stays usable
        }
        auto handled = on_token(**token);
        if (!handled) {
            // A failing on_token does not end the loop: the rest of the answer still has to be
            // read, and a server error found there is reported in its place.
            own_error = std::move(handled.error());
        }
    }
    if (server_error) {
        return std::unexpected(std::move(*server_error));
    }
    if (own_error) {
        return std::unexpected(std::move(*own_error));
    }
    return {};
}

// The whole cell must be a number: 12 and -12 are read, while 12a, a blank before the digits, an
// empty cell or a value too large for 64 bits gives nullopt.
[[nodiscard]] std::optional<std::int64_t> read_integer(std::string_view cell) noexcept {
    std::int64_t value = 0;
    const auto* end = cell.data() + cell.size();
    const auto [ptr, ec] = std::from_chars(cell.data(), end, value);
    if (ec != std::errc() || ptr != end || cell.empty()) {
        return std::nullopt;
    }
    return value;
}

// The first column of the first row of the first result set, read as an integer; 0 when
// there is no such row.
std::expected<std::int64_t, SqlServerError> first_integer(tds::Client& client, std::string_view sql,
                                                          const std::stop_token& stop) {
    auto sets = sqlserver_simple_query(client, sql, stop);
    if (!sets) {
        return std::unexpected(std::move(sets.error()));
    }
    if (sets->empty() || (*sets)[0].empty() || (*sets)[0].width() == 0) {
        return 0;
    }
    const std::string_view cell = (*sets)[0][0][0];
    if (records::is_null_mark(cell)) {
        return 0;
    }
    auto value = read_integer(cell);
    // The texts run through here ask for int values, so a number outside 32 bits, say 3000000000,
    // is as unexpected as a cell that is no number.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        SqlServerError error;
        error.kind = SqlServerError::Kind::Protocol;
        error.message = fmt::format("Valeur non entière reçue pour « {} » : {}", sql, cell);
        return std::unexpected(std::move(error));
    }
    return *value;
}

[[nodiscard]] std::vector<std::string> statement_texts(std::string_view sql) {
    std::vector<std::string> texts;
    for (auto& statement : sql::split_statements(sql, DbType::SQLServer)) {
        texts.push_back(std::move(statement.text));
    }
    return texts;
}

// For a batch without a result to show. The row counts in its answer were not gathered, so the
// count is flagged as unknown instead of passing for zero.
[[nodiscard]] records::QueryResult no_result_set() {
    records::QueryResult result;
    result.count_unknown = true;
    return result;
}

// Name and type come from the server's metadata; the two flags are fixed and tell nothing about
// the table.
[[nodiscard]] std::vector<records::Column> result_columns(const tds::ColMetadata& metadata) {
    std::vector<records::Column> columns;
    columns.reserve(metadata.columns.size());
    for (const auto& column : metadata.columns) {
        columns.push_back(records::Column{column.name, std::string(column.type_name), true, false});
    }
    return columns;
}

}  // namespace

SqlServerSession::SqlServerSession(ConnectionConfig config, SqlServerClient client, ConnectCounter counter)
    : config_(std::move(config)), counter_(std::move(counter)), client_(std::move(client)) {}

// Tickets make the lock first come, first served: with 4 and 5 waiting, unlock wakes both, 4 finds
// itself in front and takes the session, and 5 sleeps on. The wait tests its condition once more
// when a stop arrives, so a caller whose turn has come gets the session even then. After a false
// result nothing is held and unlock must not be called.
bool SqlServerSession::acquire(const std::stop_token& stop) {
    std::unique_lock lock(queue_mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const bool mine = turn_.wait(lock, stop, [&] { return !held_ && waiting_.front() == ticket; });
    if (!mine) {
        // Leave the queue; the next in line may now be first.
        std::erase(waiting_, ticket);
        lock.unlock();
        turn_.notify_all();
        return false;
    }
    waiting_.pop_front();
    held_ = true;
    return true;
}

void SqlServerSession::unlock() {
    {
        std::lock_guard lock(queue_mutex_);
        held_ = false;
    }
    // All waiters are woken because only the one with the front ticket can go on; waking just
    // another one would leave the session idle.
    turn_.notify_all();
}

SqlServerGuard::~SqlServerGuard() {
    // A guard without a session holds nothing. Unlocking for it would let a second caller in
    // beside the real holder.
    if (session_) {
        session_->unlock();
    }
}

tds::ClientSettings sqlserver_client_settings(const ConnectionConfig& config) {
    tds::ClientSettings settings;
    settings.host = config.host.value_or("localhost");
    settings.port = config.port.value_or(1433);
    settings.database = config.database;
    settings.user = config.username.value_or("sa");
    settings.password = config.password.value_or("");
    // Encryption is asked for in every mode; the switch below sets only how far the server's
    // certificate is checked.
    settings.encryption = tds::EncryptMode::Required;
    settings.app_name.clear();
    switch (effective_ssl_mode(config)) {
        case config::SslMode::Disable:
        case config::SslMode::Prefer:
        case config::SslMode::Require:
            settings.verify = tds::TlsVerify::None;
            break;
        case config::SslMode::VerifyCa:
            settings.verify = tds::TlsVerify::Chain;
            break;
        case config::SslMode::VerifyFull:
            settings.verify = tds::TlsVerify::ChainAndHost;
            break;
    }
    if (settings.verify != tds::TlsVerify::None && config.ssl_ca) {
        settings.ca_file = config.ssl_ca->string();
    }
    return settings;
}

std::expected<SqlServerClient, SqlServerError> sqlserver_client_config(const ConnectionConfig& config,
                                                                       std::stop_token stop) {
    return tds::Client::connect(sqlserver_client_settings(config), std::move(stop));
}

std::expected<SqlServerClient, SqlServerError> sqlserver_connect(const ConnectionConfig& config,
                                                                 std::stop_token stop, bool interactive) {
    if (config.db_type == DbType::Azure) {
        return acquire_azure_sql_token(config, std::move(stop), interactive);
    }
    return sqlserver_client_config(config, std::move(stop));
}

std::shared_ptr<SqlServerSession> new_sqlserver_session(ConnectionConfig config, SqlServerClient client,
                                                         std::optional<ConnectCounter> counter) {
    ConnectCounter shared = counter ? std::move(*counter) : ConnectCounter{};
    // The client arrives already connected, so that connection is counted here. Later ones are
    // counted in lock_sqlserver_session.
    shared.increment();
    return std::make_shared<SqlServerSession>(std::move(config), std::move(client), std::move(shared));
}

// Waits for the session's turn and gives back a guard over a connected client, reconnecting first
// when the last use ended in doubt. On a failure after the guard exists, its destructor passes the
// turn on.
std::expected<SqlServerGuard, SqlServerError> lock_sqlserver_session(
    const std::shared_ptr<SqlServerSession>& session, std::stop_token stop) {
    if (!session->acquire(stop)) {
        return std::unexpected(cancelled_error());
    }
    SqlServerGuard guard(session);
    // Checked only once the turn is taken, since the session may have been closed while this
    // caller waited.
    if (session->closed_) {
        SqlServerError closed;
        closed.kind = SqlServerError::Kind::Io;
        closed.message = "Connexion fermée";
        return std::unexpected(std::move(closed));
    }
    if (!session->needs_reconnect_) {
        // In doubt until release_sqlserver_session says otherwise: a caller that leaves early, by
        // a return or an exception, thereby makes the next one reconnect instead of meeting the
        // rest of a half-read answer.
        session->needs_reconnect_ = true;
        return guard;
    }
    base::log_warn(LOG_TARGET, "SQL Server: previous operation interrupted, reconnecting");
    // The old client goes before the new attempt, so a failed connect leaves the session without
    // one and still marked, and the next lock tries again.
    session->client_.reset();
    // A reconnect never opens a browser sign-in.
    auto client = sqlserver_connect(session->config_, std::move(stop), false);
    if (!client) {
        return std::unexpected(std::move(client.error()));  // the guard frees the lock, still in doubt
    }
    session->client_ = std::move(*client);
    session->counter_.increment();
    return guard;
}

// Takes the guard by value, so the turn passes on when it is destroyed, after needs_reconnect_ has
// been written. A null `failure` means success. A server error arrives as part of an answer that
// was read to its end, so the connection can go on; after any other failure the next lock
// reconnects.
void release_sqlserver_session(SqlServerGuard guard, const SqlServerError* failure) {
    SqlServerSession& session = *guard.session_;
    // A client that broke under a server error too (say, the stream ended right after it)
    // is not trusted either.
    session.needs_reconnect_ =
        (failure != nullptr && !failure->is_server_error()) || !session.client_ || session.client_->is_broken();
}

// Waits behind the current holder and those already in the queue; an empty stop token can never be
// stopped, so the turn does not fail to come. Callers queued later find closed_ set and get an
// error. No guard exists here, hence the direct unlock.
void close_sqlserver_session(const std::shared_ptr<SqlServerSession>& session) {
    (void)session->acquire({});
    session->closed_ = true;
    session->client_.reset();
    session->unlock();
}

DbError sqlserver_db_error(const SqlServerError& error) {
    FailureKind kind = FailureKind::Other;
    switch (error.kind) {
        case SqlServerError::Kind::Tls:
            kind = FailureKind::Tls;
            break;
        case SqlServerError::Kind::Io:
            kind = FailureKind::ConnectionIo;
            break;
        case SqlServerError::Kind::Cancelled:
            kind = FailureKind::Cancelled;
            break;
        case SqlServerError::Kind::Server:
        case SqlServerError::Kind::Protocol:
        case SqlServerError::Kind::Timeout:
            break;
    }
    return DbError(error.message, kind);
}

std::expected<void, SqlServerError> sqlserver_ping(const std::shared_ptr<SqlServerSession>& session,
                                                   std::stop_token stop) {
    // Takes the ordinary lock, so a ping waits for a running query, and a session in doubt is
    // reconnected before it is tested.
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    std::expected<void, SqlServerError> outcome;
    auto answer = guard->client().batch("SELECT 1", stop);
    if (!answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else {
        answer->set_skip_rows(true);
        outcome = read_answer(*answer, [](const tds::Token&) { return std::expected<void, SqlServerError>{}; });
    }
    release_sqlserver_session(std::move(*guard), outcome);
    return outcome;
}

// A ColMetadata token opens a result set, and rows go to the latest one. With first_set_only the
// later sets are passed over but still read, so a server error that comes after the first set is
// reported and the rows already gathered are dropped.
std::expected<std::vector<records::QueryResult>, SqlServerError> sqlserver_result_sets(
    tds::Response& answer, std::optional<std::uint64_t> limit, bool first_set_only) {
    std::vector<records::QueryResult> results;
    bool stopped = false;
    std::vector<std::string_view> cells;
    answer.set_skip_rows(false);
    auto read = read_answer(answer, [&](const tds::Token& token) -> std::expected<void, SqlServerError> {
        if (const auto* metadata = std::get_if<tds::ColMetadata>(&token)) {
            if (first_set_only && !results.empty()) {
                stopped = true;
                answer.set_skip_rows(true);
                return {};
            }
            records::QueryResult result;
            result.columns = result_columns(*metadata);
            results.push_back(std::move(result));
            // The set before may have reached its limit and switched the rows off.
            answer.set_skip_rows(false);
            return {};
        }
        const auto* row = std::get_if<tds::Row>(&token);
        if (row == nullptr || stopped || results.empty()) {
            return {};
        }
        records::QueryResult& last = results.back();
        // The row past the limit is what proves the cut: with a limit of 2, two rows leave the
        // flag false, and a third sets it without being kept.
        if (limit && last.rows.size() >= *limit) {
            last.truncated = true;
            answer.set_skip_rows(true);  // later rows of this set are measured, not converted
            return {};
        }
        // The views belong to the current row, so they are appended before the next token is read.
        // The vector is reused to spare an allocation for each row.
        cells.clear();
        for (std::size_t i = 0; i < last.columns.size(); ++i) {
            cells.push_back(sqlserver_cell_text(*row, i));
        }
        last.rows.append_row(cells);
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    for (auto& result : results) {
        // Counts the rows kept, not those the server sent: 2 for a set of 3 rows cut at a limit of
        // 2.
        result.rows_affected = result.rows.size();
        result.rows.trim_spare_capacity();
    }
    return results;
}

// Runs a text and keeps the rows of all its result sets, without a limit and without the column
// names. It takes no lock: the caller must already hold the session that owns `client`.
std::expected<std::vector<records::RowStore>, SqlServerError> sqlserver_simple_query(tds::Client& client,
                                                                                     std::string_view sql,
                                                                                     std::stop_token stop) {
    auto answer = client.batch(sql, stop);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    auto sets = sqlserver_result_sets(*answer, std::nullopt, false);
    if (!sets) {
        return std::unexpected(std::move(sets.error()));
    }
    std::vector<records::RowStore> rows;
    rows.reserve(sets->size());
    for (auto& set : *sets) {
        rows.push_back(std::move(set.rows));
    }
    return rows;
}

// Sends the text as a call, whose inner statements report their own counts: an INSERT of 2 rows
// and an UPDATE of 3 give 5. Rows are not kept. The caller must hold the session.
std::expected<records::QueryResult, SqlServerError> sqlserver_execute_counted(tds::Client& client,
                                                                              std::string_view sql,
                                                                              std::stop_token stop) {
    auto answer = client.rpc_executesql(sql, {}, stop);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    answer->set_skip_rows(true);
    std::uint64_t sum = 0;
    auto read = read_answer(*answer, [&](const tds::Token& token) -> std::expected<void, SqlServerError> {
        // The statements inside the call report their counts; the call's own final DONEPROC
        // is not a statement.
        if (const auto* done = std::get_if<tds::Done>(&token);
            done != nullptr && done->kind != tds::Done::Kind::DoneProc && done->has_count()) {
            sum += done->row_count;
        }
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    records::QueryResult result;
    result.rows_affected = sum;
    // A sum of 0 can mean that nothing changed or that NOCOUNT held the counts back, so the
    // setting is looked up. The first answer has been read to its end by now, which leaves the
    // client free for this second request.
    if (sum == 0) {
        auto nocount = first_integer(client, NOCOUNT_PROBE_SQL, stop);
        if (!nocount) {
            return std::unexpected(std::move(nocount.error()));
        }
        result.count_unknown = *nocount != 0;
    }
    return result;
}

// Keeps the order of the values, which ties each one to its parameter. A nullopt becomes a null
// parameter, not an empty text.
std::vector<tds::RpcParam> sqlserver_text_params(std::span<const std::optional<std::string>> params) {
    std::vector<tds::RpcParam> out;
    out.reserve(params.size());
    for (const auto& param : params) {
        out.push_back(param ? tds::RpcParam::of_text(*param) : tds::RpcParam::null());
    }
    return out;
}

std::expected<records::QueryResult, SqlServerError> sqlserver_execute_params(
    std::optional<std::uint64_t> limit, const std::shared_ptr<SqlServerSession>& session,
    std::string_view sql, std::span<const std::optional<std::string>> params, std::stop_token stop) {
    const std::vector<tds::RpcParam> bound = sqlserver_text_params(params);
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    std::optional<records::QueryResult> first;
    bool first_done = false;
    std::uint64_t counted = 0;
    std::vector<std::string_view> cells;
    auto read = [&](tds::Response& answer) {
        return read_answer(answer, [&](const tds::Token& token) -> std::expected<void, SqlServerError> {
            if (const auto* metadata = std::get_if<tds::ColMetadata>(&token)) {
                // False at the first result set and true from the second on, so only the first
                // set's rows are converted and kept, while the rest of the answer is still read
                // for errors.
                first_done = first.has_value();
                answer.set_skip_rows(first_done);
                if (!first) {
                    first.emplace();
                    first->columns = result_columns(*metadata);
                }
            } else if (const auto* row = std::get_if<tds::Row>(&token);
                       row != nullptr && first && !first_done) {
                if (limit && first->rows.size() >= *limit) {
                    first->truncated = true;
                    answer.set_skip_rows(true);
                    return {};
                }
                cells.clear();
                for (std::size_t i = 0; i < first->columns.size(); ++i) {
                    cells.push_back(sqlserver_cell_text(*row, i));
                }
                first->rows.append_row(cells);
            } else if (const auto* done = std::get_if<tds::Done>(&token);
                       done != nullptr && done->kind != tds::Done::Kind::DoneProc && done->has_count()) {
                counted += done->row_count;  // the call's own DONEPROC is no statement
            }
            return {};
        });
    };
    std::expected<records::QueryResult, SqlServerError> outcome;
    if (auto answer = guard->client().rpc_executesql(sql, bound, stop); !answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else if (auto done = read(*answer); !done) {
        outcome = std::unexpected(std::move(done.error()));
    } else if (first) {
        // A result set wins over the counts, even one without rows; `counted` is used only when no
        // statement gave a set.
        first->rows_affected = first->rows.size();
        first->rows.trim_spare_capacity();
        outcome = std::move(*first);
    } else {
        outcome = records::QueryResult{};
        outcome->rows_affected = counted;
    }
    release_sqlserver_session(std::move(*guard), outcome);
    return outcome;
}

std::expected<bool, SqlServerError> sqlserver_xact_abort_on(tds::Client& client, std::stop_token stop) {
    auto value = first_integer(client, XACT_ABORT_PROBE_SQL, stop);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return *value != 0;
}

std::expected<records::QueryResult, SqlServerError> sqlserver_execute(
    std::optional<std::uint64_t> limit, const std::shared_ptr<SqlServerSession>& session,
    std::string_view sql, std::stop_token stop) {
    // Split only to classify the batch: the text is sent as it was written.
    const std::vector<std::string> statements = statement_texts(sql);
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    std::expected<records::QueryResult, SqlServerError> outcome;
    // The counting way keeps no rows and so has no use for `limit`. Any other batch is read for
    // its first result set, and one without a set gets an unknown count.
    if (sql::batch_is_pure_dml(statements)) {
        outcome = sqlserver_execute_counted(guard->client(), sql, stop);
    } else if (auto answer = guard->client().batch(sql, stop); !answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else if (auto sets = sqlserver_result_sets(*answer, limit, true); !sets) {
        outcome = std::unexpected(std::move(sets.error()));
    } else {
        outcome = sets->empty() ? no_result_set() : std::move(sets->front());
    }
    release_sqlserver_session(std::move(*guard), outcome);
    return outcome;
}

// Builds the text that puts the session back after a batch; empty when there is nothing to undo.
// Say the user held 1 transaction and the batch opened another before it failed: @@TRANCOUNT is 2,
// rolling back to the savepoint undoes the work but leaves the count at 2, and one COMMIT in the
// loop brings it back to 1, with the user's transaction still open.
std::string sqlserver_batch_cleanup(bool server_error, std::optional<bool> xact_abort_before,
                                    std::int64_t transactions_before, bool savepoint) {
    std::string cleanup;
    if (server_error) {
        if (transactions_before <= 0) {
            // No transaction was open before the batch, so whatever is open now is its own.
            cleanup = "IF @@TRANCOUNT > 0 ROLLBACK;";
        } else if (savepoint) {
            // The user held a transaction before the batch: undo the batch back to its
            // savepoint and close only the levels it opened. A doomed transaction can only
            // be rolled back whole; the server has then ended the user's transaction anyway.
            cleanup = fmt::format(
                "IF XACT_STATE() = 1 AND @@TRANCOUNT >= {0} BEGIN ROLLBACK TRANSACTION {1}; "
                "WHILE @@TRANCOUNT > {0} COMMIT; END ELSE IF XACT_STATE() = -1 ROLLBACK;",
                transactions_before, BATCH_SAVEPOINT);
        } else {
            // No savepoint could be set (a distributed transaction): the server undid the
            // failing statement and the user's transaction stays as it is, unless doomed.
            cleanup = "IF XACT_STATE() = -1 ROLLBACK;";
        }
    }
    // Holds only for a probed value of false. With nullopt the option was not changed here, and
    // with true it was already on, so neither needs a reset. This applies after a success as well.
    if (xact_abort_before == false) {
        cleanup += "SET XACT_ABORT OFF;";
    }
    return cleanup;
}

// Runs the statements as one batch under a single hold of the session: ask for the transaction
// count, set the safety net, run, clean up, release. The guard is kept throughout, so no other
// caller can run on the connection while its options are changed.
std::expected<records::QueryResult, SqlServerError> sqlserver_run_batch(
    std::span<const std::string> statements, const std::shared_ptr<SqlServerSession>& session,
    std::stop_token stop) {
    std::string text;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (i > 0) {
            // The line feed ends a trailing -- comment, which would otherwise swallow the next
            // statement.
            text += ";\n";
        }
        text += statements[i];
    }
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    tds::Client& client = guard->client();

    // How many transactions the user already holds decides the batch's safety net.
    auto held = first_integer(client, "SELECT @@TRANCOUNT", stop);
    if (!held) {
        // The early returns release the session with the result that ended them, so that a mere
        // server error does not cost a reconnect.
        release_sqlserver_session(std::move(*guard), held);
        return std::unexpected(std::move(held.error()));
    }
    // Outside a transaction, XACT_ABORT makes any run-time error end the batch's own work
    // whole. Inside the user's transaction it would doom that transaction on any error, so
    // there a savepoint marks where the batch begins instead; where none can be set (a
    // distributed transaction refuses SAVE TRANSACTION) the batch still runs, without it.
    std::optional<bool> xact_abort_before;
    bool savepoint = false;
    if (*held > 0) {
        auto saved = sqlserver_simple_query(
            client, fmt::format("SAVE TRANSACTION {}", BATCH_SAVEPOINT), stop);
        // A refusal by the server is accepted, since the batch can run without a savepoint. After
        // any other failure the state of the conversation is unknown.
        if (!saved && !saved.error().is_server_error()) {
            release_sqlserver_session(std::move(*guard), saved);
            return std::unexpected(std::move(saved.error()));
        }
        savepoint = saved.has_value();
    } else if (!sql::mentions_set_xact_abort(statements)) {
        // Reached only when the statements do not mention the option. A batch that sets it keeps
        // its own choice, and xact_abort_before stays empty so that the cleanup leaves it alone.
        auto probed = sqlserver_xact_abort_on(client, stop);
        if (!probed) {
            release_sqlserver_session(std::move(*guard), probed);
            return std::unexpected(std::move(probed.error()));
        }
        // SET can outlast the batch on the connection, so the earlier value is kept for
        // sqlserver_batch_cleanup to restore.
        xact_abort_before = *probed;
        text = fmt::format("SET XACT_ABORT ON; {}", text);
    }

    std::expected<records::QueryResult, SqlServerError> outcome;
    // The choice looks at the caller's statements and not at `text`, so the SET placed in front
    // does not affect it.
    if (sql::batch_is_pure_dml(statements) && sql::tsql_transactions_balanced(statements)) {
        outcome = sqlserver_execute_counted(client, text, stop);
    } else if (auto answer = client.batch(text, stop); !answer) {
        outcome = std::unexpected(std::move(answer.error()));
    } else if (auto sets = sqlserver_result_sets(*answer, std::nullopt, false); !sets) {
        outcome = std::unexpected(std::move(sets.error()));
    } else {
        outcome = no_result_set();
        // Searched from the end, so the last set with rows wins: sets of 3, 1 and 0 rows give the
        // one with 1 row. sqlserver_execute keeps the first set instead.
        for (auto it = sets->rbegin(); it != sets->rend(); ++it) {
            if (!it->rows.empty()) {
                outcome = std::move(*it);
                break;
            }
        }
    }

    const bool server_error = !outcome && outcome.error().is_server_error();
    // After such a failure no cleanup is sent, as the conversation may be broken off midway. The
    // next lock drops the connection, and SQL Server rolls back what a closed connection had open.
    if (!outcome && !server_error) {
        release_sqlserver_session(std::move(*guard), outcome);
        return outcome;
    }
    const std::string cleanup = sqlserver_batch_cleanup(server_error, xact_abort_before, *held, savepoint);
    if (cleanup.empty()) {
        release_sqlserver_session(std::move(*guard), outcome);
    } else {
        // Runs before the release, while the client is still held. Its result alone decides
        // whether the session has to reconnect; the caller gets the outcome of the batch itself.
        auto cleaned = sqlserver_simple_query(client, cleanup, stop);
        release_sqlserver_session(std::move(*guard), cleaned);
    }
    return outcome;
}

std::string_view sqlserver_cell_text(const tds::Row& row, std::size_t column) noexcept {
    return row.cell(column);
}

}  // namespace ql::engine::db
