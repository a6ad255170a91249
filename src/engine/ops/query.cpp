#include "engine/ops/query.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "engine/db/primary_key.hpp"
#include "engine/db/sqlserver.hpp"
#include "engine/sql/scan_chars.hpp"
#include "engine/sql/classify.hpp"

namespace ql::engine::ops {

namespace {

using config::DbType;
using db::DbConnection;
using db::DbError;
using records::QueryResult;
using Clock = std::chrono::steady_clock;

[[nodiscard]] records::ExecutionMillis millis_since(Clock::time_point start) {
    return static_cast<records::ExecutionMillis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

[[nodiscard]] bool is_nosql(DbType type) {
    return type == DbType::MongoDB || type == DbType::Redis;
}

[[nodiscard]] bool is_sqlserver(DbType type) {
    return type == DbType::SQLServer || type == DbType::Azure;
}

constexpr std::string_view OPEN_AT_END_TEXT =
    "Transaction non terminée à la fin du script : elle a été annulée (ajoutez COMMIT ou ROLLBACK)";

[[nodiscard]] std::string unsupported_text(DbType type) {
    return fmt::format("Opération SQL indisponible pour {}", type);
}

[[nodiscard]] std::string join_statements(std::span<const std::string> statements) {
    std::string joined;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (i > 0) {
            joined += ";\n";
        }
        joined += statements[i];
    }
    return joined;
}

// One physical connection taken from a PostgreSQL, MySQL or SQLite pool and held by the
// caller, so that several texts run in one database session.
class HeldSession {
public:
    [[nodiscard]] static std::expected<HeldSession, DbError> acquire(const DbConnection& connection,
                                                                     const std::stop_token& stop) {
        return std::visit(
            [&](const auto& held) -> std::expected<HeldSession, DbError> {
                if constexpr (requires { held.pool; }) {
                    auto lent = held.pool->acquire(stop);
                    if (!lent) {
                        return std::unexpected(std::move(lent.error()));
                    }
                    return HeldSession(Lent(std::move(*lent)));
                } else {
                    return std::unexpected(DbError(unsupported_text(connection.db_type())));
                }
            },
            connection.payload());
    }

    // Runs one text as execute_query would, its time being that of the execution alone.
    [[nodiscard]] std::expected<QueryResult, DbError> execute(std::string_view sql, RowLimit limit,
                                                              const std::stop_token& stop) {
        const auto start = Clock::now();
        auto result = std::visit([&](auto& lent) { return lent->execute(sql, limit, stop); }, lent_);
        if (result) {
            result->execution_time_ms = millis_since(start);
        }
        return result;
    }

    // The session is inside a transaction (MySQL with autocommit turned off).
    [[nodiscard]] bool in_transaction() const {
        return std::visit([](const auto& lent) { return lent->in_transaction(); }, lent_);
    }

    // Each statement commits on its own (false once MySQL's autocommit is turned off).
    [[nodiscard]] bool autocommits() const {
        return std::visit(
            [](const auto& lent) {
                if constexpr (requires { lent->autocommit(); }) {
                    return lent->autocommit();
                } else {
                    return true;
                }
            },
            lent_);
    }

    // Marks a one-table result with its key and nullability, looked up on this session.
    void annotate(std::string_view sql, QueryResult& result, const std::stop_token& stop) {
        std::visit([&](auto& lent) { db::annotate_table_result(*lent, sql, result, stop); }, lent_);
    }

private:
    using Lent =
        std::variant<db::PooledConnection<db::PgConnection>, db::PooledConnection<db::MySqlConnection>,
                     db::PooledConnection<db::SqliteConnection>>;
    explicit HeldSession(Lent lent) : lent_(std::move(lent)) {}

    Lent lent_;
};

// The statements of a block on one held session. A failed statement ends the block with a
// ROLLBACK on that same session, whatever the ROLLBACK itself answers; `failed_at` gets its
// place in the block (from 0).
[[nodiscard]] std::expected<QueryResult, std::string> run_block_on(HeldSession& session,
                                                                   std::span<const std::string> texts,
                                                                   const std::stop_token& stop,
                                                                   std::size_t* failed_at) {
    std::optional<QueryResult> kept_rows;
    std::optional<QueryResult> kept_count;
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const std::string& text = texts[n];
        auto result = session.execute(text, std::nullopt, stop);
        if (!result) {
            if (failed_at != nullptr) {
                *failed_at = n;
            }
            (void)session.execute("ROLLBACK", std::nullopt, stop);
            return std::unexpected(std::move(result.error().text));
        }
        if (!result->rows.empty()) {
            kept_rows = std::move(*result);
        } else if (result->rows_affected != 0) {
            kept_count = std::move(*result);
        }
    }
    if (kept_rows) {
        return std::move(*kept_rows);
    }
    if (kept_count) {
        return std::move(*kept_count);
    }
    return QueryResult{};
}

// The block's answer: its time, and the caller's row limit applied once to its result.
[[nodiscard]] ScriptOutcome block_outcome(QueryResult result, std::size_t statements, RowLimit limit,
                                          Clock::time_point start) {
    result.execution_time_ms = millis_since(start);
    if (limit && result.rows.size() > *limit) {
        records::RowStore kept;
        for (std::size_t i = 0; i < *limit; ++i) {
            kept.append_row(result.rows[i]);
        }
        result.rows = std::move(kept);
        result.rows_affected = result.rows.size();
        result.truncated = true;
    }
    return script::Block{statements, std::move(result)};
}

[[nodiscard]] std::expected<ScriptOutcome, ScriptError> run_block(RowLimit limit,
                                                                  std::span<const std::string> texts,
                                                                  const DbConnection& connection,
                                                                  HeldSession* held,
                                                                  const std::stop_token& stop,
                                                                  std::size_t* failed_at = nullptr) {
    const auto start = Clock::now();
    const DbType type = connection.db_type();
    if (is_sqlserver(type)) {
        const auto* session = std::visit(
            [](const auto& payload) -> const std::shared_ptr<db::SqlServerSession>* {
                if constexpr (requires { payload.session; }) {
                    return &payload.session;
                } else {
                    return nullptr;
                }
            },
            connection.payload());
        auto result = db::sqlserver_run_batch(texts, *session, stop);
        if (!result) {
            return std::unexpected(script::RolledBack{std::move(result.error().message)});
        }
        return block_outcome(std::move(*result), texts.size(), limit, start);
    }
    std::optional<HeldSession> own;
    if (held == nullptr) {
        auto acquired = HeldSession::acquire(connection, stop);
        if (!acquired) {
            return std::unexpected(script::RolledBack{std::move(acquired.error().text)});
        }
        own.emplace(std::move(*acquired));
        held = &*own;
    }
    auto result = run_block_on(*held, texts, stop, failed_at);
    if (!result) {
        return std::unexpected(script::RolledBack{std::move(result.error())});
    }
    return block_outcome(std::move(*result), texts.size(), limit, start);
}

// run_script, on `held` when the caller holds a session for a whole script.
[[nodiscard]] std::expected<ScriptOutcome, ScriptError> run_unit(RowLimit limit,
                                                                 const sql::CursorStatements& query,
                                                                 const DbConnection& connection,
                                                                 HeldSession* held,
                                                                 const std::stop_token& stop,
                                                                 std::size_t* failed_in_block = nullptr) {
    const DbType type = connection.db_type();
    if (is_nosql(type)) {
        return std::unexpected(script::Failed{unsupported_text(type)});
    }
    if (std::holds_alternative<sql::cursor::Unclosed>(query)) {
        return std::unexpected(script::TransactionNotTerminated{});
    }
    if (const auto* block = std::get_if<sql::cursor::Block>(&query)) {
        return run_block(limit, block->texts, connection, held, stop, failed_in_block);
    }
    const std::string& text = std::get<sql::cursor::Single>(query).text;
    if (sql::scan::trim_white_space(text).empty()) {
        return std::unexpected(script::NoQueryAtCursor{});
    }
    if (held == nullptr) {
        auto result = run_single_statement(limit, connection, text, stop);
        if (!result) {
            return std::unexpected(script::Failed{std::move(result.error())});
        }
        return script::Single{std::move(*result)};
    }
    auto result = held->execute(text, limit, stop);
    if (!result) {
        return std::unexpected(script::Failed{std::move(result.error().text)});
    }
    held->annotate(text, *result, stop);
    return script::Single{std::move(*result)};
}

[[nodiscard]] StatementOutcome pack_outcome(std::expected<ScriptOutcome, ScriptError> outcome,
                                            std::string label, Clock::time_point start) {
    StatementOutcome packed;
    packed.elapsed_ms = millis_since(start);
    if (outcome) {
        packed.result = std::visit([](auto& kind) { return std::move(kind.result); }, *outcome);
    } else {
        packed.result = std::unexpected(cursor_query_error_text(outcome.error()));
    }
    packed.sql = std::move(label);
    return packed;
}

// The statement loop of PostgreSQL, MySQL and SQLite, every unit on one held session.
[[nodiscard]] ScriptRun run_statement_script(RowLimit limit, const DbConnection& connection,
                                             std::string_view script_text, const std::stop_token& stop) {
    std::vector<std::string> texts;
    for (auto& statement : sql::split_statements(script_text, connection.sql_dialect())) {
        texts.push_back(std::move(statement.text));
    }
    ScriptRun run;
    auto& outcomes = run.outcomes;
    std::optional<HeldSession> held;
    // The statements before this one are committed for good: a rollback of a transaction
    // left open can only undo those from here on.
    std::size_t committed = 0;
    std::size_t i = 0;
    while (i < texts.size()) {
        sql::CursorStatements unit;
        std::string label;
        std::size_t next = i + 1;
        if (sql::opens_transaction(texts[i])) {
            std::size_t j = i;
            while (j < texts.size() && !sql::closes_transaction(texts[j])) {
                ++j;
            }
            if (j < texts.size()) {
                const std::span<const std::string> block(texts.data() + i, j - i + 1);
                unit = sql::cursor::Block{{block.begin(), block.end()}};
                label = join_statements(block);
                next = j + 1;
            } else {
                unit = sql::cursor::Unclosed{};
                label = join_statements(std::span<const std::string>(texts.data() + i, texts.size() - i));
                next = texts.size();
            }
        } else {
            unit = sql::cursor::Single{texts[i]};
            label = texts[i];
        }

        const auto start = Clock::now();
        std::expected<ScriptOutcome, ScriptError> outcome;
        if (!held && !std::holds_alternative<sql::cursor::Unclosed>(unit)) {
            auto acquired = HeldSession::acquire(connection, stop);
            if (acquired) {
                held.emplace(std::move(*acquired));
            } else if (std::holds_alternative<sql::cursor::Block>(unit)) {
                outcome = std::unexpected(script::RolledBack{std::move(acquired.error().text)});
            } else {
                outcome = std::unexpected(script::Failed{std::move(acquired.error().text)});
            }
        }
        std::optional<std::size_t> failed_in_block;
        if (outcome) {
            std::size_t at = 0;
            const bool block = std::holds_alternative<sql::cursor::Block>(unit);
            outcome = run_unit(limit, unit, connection, held ? &*held : nullptr, stop, block ? &at : nullptr);
            if (block && !outcome) {
                failed_in_block = at;
            }
        }
        outcomes.push_back(pack_outcome(std::move(outcome), std::move(label), start));
        if (!outcomes.back().result) {
            ScriptFailure failure{ScriptFailure::Unit::Statement, i + 1, texts.size(), 0, false};
            if (failed_in_block) {
                // The block's own statement; those of the block before it went with its
                // rollback, those before the block stay (its BEGIN committed them).
                failure.position = i + 1 + *failed_in_block;
                failure.rolled_back_from = *failed_in_block > 0 ? i + 1 : 0;
                failure.in_block = true;
            }
            run.failure = failure;
            break;
        }
        // Once no transaction is open, what ran so far is committed, provided each statement
        // commits on its own or this one ended a transaction (a COMMIT with autocommit off).
        if (held && !held->in_transaction() &&
            (held->autocommits() || std::holds_alternative<sql::cursor::Block>(unit) ||
             sql::closes_transaction(texts[next - 1]))) {
            committed = next;
        }
        i = next;
    }
    // A transaction the script left open (autocommit turned off) dies with the session:
    // its work is undone, and the script must not look as if it had been kept.
    if (held && held->in_transaction()) {
        (void)held->execute("ROLLBACK", std::nullopt, stop);
        outcomes.push_back(StatementOutcome{std::unexpected(std::string(OPEN_AT_END_TEXT)), 0, {}});
        if (run.failure && !run.failure->in_block && committed + 1 < run.failure->position) {
            run.failure->rolled_back_from = committed + 1;
        }
    }
    return run;
}

// ---- SQL Server ----

using db::SqlServerError;

[[nodiscard]] const std::shared_ptr<db::SqlServerSession>* sqlserver_session_of(
    const DbConnection& connection) {
    return std::visit(
        [](const auto& payload) -> const std::shared_ptr<db::SqlServerSession>* {
            if constexpr (requires { payload.session; }) {
                return &payload.session;
            } else {
                return nullptr;
            }
        },
        connection.payload());
}

[[nodiscard]] bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool names_transaction(std::string_view word) {
    return equals_ci(word, "TRAN") || equals_ci(word, "TRANSACTION") || equals_ci(word, "DISTRIBUTED");
}

// IF, WHILE, TRY…: result sets may then come in any number, so no label can be trusted.
[[nodiscard]] bool has_control_flow(std::string_view batch) {
    static constexpr std::array<std::string_view, 9> FLOW = {"IF",    "TRY",   "ELSE",   "GOTO",    "WHILE",
                                                             "CATCH", "BREAK", "RETURN", "CONTINUE"};
    const auto words = sql::tsql_words(batch);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (const std::string_view flow : FLOW) {
            if (equals_ci(words[i], flow)) {
                return true;
            }
        }
        if (equals_ci(words[i], "BEGIN") && (i + 1 >= words.size() || !names_transaction(words[i + 1]))) {
            return true;
        }
    }
    return false;
}

// A SELECT that only assigns variables, or fills a table, returns no result set.
[[nodiscard]] bool select_returns_rows(std::string_view statement) {
    static constexpr std::string_view OPERATORS = "+-*/%&|^";
    const auto words = sql::tsql_words(statement);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (equals_ci(w, "INTO")) {
            return false;
        }
        if (w.size() > 1 && w[0] == '@' && w[1] != '@' && i + 1 < words.size()) {
            const std::string_view after = words[i + 1];
            if (after == "=") {
                return false;
            }
            if (after.size() == 1 && OPERATORS.find(after[0]) != std::string_view::npos &&
                i + 2 < words.size() && words[i + 2] == "=") {
                return false;
            }
        }
    }
    return true;
}

// What a batch run under a held session leaves for after the session is released: its
// outcomes, the primary-key lookups of its labelled results, and the failure to release
// the session with.
struct BatchRun {
    std::vector<StatementOutcome> outcomes;
    std::vector<std::size_t> lookups;  // outcomes whose `sql` is a one-SELECT label
    std::optional<SqlServerError> failure;
};

[[nodiscard]] StatementOutcome batch_error(const sql::GoBatch& batch, const SqlServerError& error,
                                           Clock::time_point start) {
    std::string text = error.message;
    if (error.is_server_error() && error.procedure.empty() && error.line != 0) {
        const auto line = static_cast<std::int64_t>(batch.line) + error.line - 1;
        text = fmt::format("{} (ligne {} du script)", error.message, line);
    }
    return StatementOutcome{std::unexpected(std::move(text)), millis_since(start), batch.text};
}

// One GO batch on a session the caller holds (the caller releases it).
[[nodiscard]] BatchRun run_batch_locked(RowLimit limit, const sql::GoBatch& batch, tds::Client& client,
                                        bool auto_transactions, Clock::time_point start,
                                        const std::stop_token& stop) {
    BatchRun run;
    std::vector<std::string> statements;
    for (auto& statement : sql::split_statements(batch.text, DbType::SQLServer)) {
        statements.push_back(std::move(statement.text));
    }

    bool wrapped = false;
    if (auto_transactions && !statements.empty()) {
        bool begins = false;
        for (const std::string& statement : statements) {
            begins = begins || sql::is_begin_transaction(statement);
        }
        const std::string first = sql::leading_keyword(statements.front());
        wrapped =
            begins && !sql::mentions_set_xact_abort(statements) && first != "ALTER" && first != "CREATE";
    }
    const std::string sent = wrapped ? fmt::format("SET XACT_ABORT ON; {}", batch.text) : batch.text;

    std::optional<bool> xact_abort_before;
    if (wrapped) {
        auto probed = db::sqlserver_xact_abort_on(client, stop);
        if (!probed) {
            run.outcomes.push_back(batch_error(batch, probed.error(), start));
            run.failure = std::move(probed.error());
            return run;
        }
        xact_abort_before = *probed;
    }

    std::expected<std::vector<QueryResult>, SqlServerError> results;
    if (sql::batch_is_pure_dml(statements) && sql::tsql_transactions_balanced(statements)) {
        auto counted = db::sqlserver_execute_counted(client, sent, stop);
        if (counted) {
            results.emplace().push_back(std::move(*counted));
        } else {
            results = std::unexpected(std::move(counted.error()));
        }
    } else if (auto answer = client.batch(sent, stop); !answer) {
        results = std::unexpected(std::move(answer.error()));
    } else {
        results = db::sqlserver_result_sets(*answer, limit, false);
        if (results && results->empty()) {
            QueryResult none;
            none.count_unknown = true;
            results->push_back(std::move(none));
        }
    }

    const bool server_error = !results && results.error().is_server_error();
    if (results || server_error) {
        std::string follow_up;
        if (server_error && auto_transactions) {
            follow_up = "IF @@TRANCOUNT > 0 ROLLBACK;";
        }
        if (wrapped && xact_abort_before == false) {
            follow_up += "SET XACT_ABORT OFF;";
        }
        if (!follow_up.empty()) {
            (void)db::sqlserver_simple_query(client, follow_up, stop);
        }
    }

    if (!results) {
        run.outcomes.push_back(batch_error(batch, results.error(), start));
        run.failure = std::move(results.error());
        return run;
    }

    const records::ExecutionMillis elapsed = millis_since(start);
    std::vector<const std::string*> labels;
    for (const std::string& statement : statements) {
        if (sql::leading_keyword(statement) == "SELECT" && select_returns_rows(statement)) {
            labels.push_back(&statement);
        }
    }
    std::size_t with_columns = 0;
    for (const QueryResult& result : *results) {
        with_columns += result.columns.empty() ? 0 : 1;
    }
    const bool use_labels = !has_control_flow(batch.text) && labels.size() == with_columns;

    std::size_t next_label = 0;
    for (std::size_t i = 0; i < results->size(); ++i) {
        QueryResult& result = (*results)[i];
        const records::ExecutionMillis shown = i == 0 ? elapsed : 0;
        result.execution_time_ms = shown;
        std::string label = batch.text;
        if (use_labels && !result.columns.empty() && next_label < labels.size()) {
            label = *labels[next_label++];
            run.lookups.push_back(run.outcomes.size());
        }
        run.outcomes.push_back(StatementOutcome{std::move(result), shown, std::move(label)});
    }
    return run;
}

void look_up_keys(const DbConnection& lookup, std::vector<StatementOutcome>& outcomes,
                  std::span<const std::size_t> lookups, const std::stop_token& stop) {
    for (const std::size_t index : lookups) {
        StatementOutcome& outcome = outcomes[index];
        if (outcome.result) {
            db::annotate_table_result(lookup, outcome.sql, *outcome.result, stop);
        }
    }
}

[[nodiscard]] ScriptRun run_tsql_script(RowLimit limit, const DbConnection& connection, std::string_view script_text,
                                        const std::stop_token& stop) {
    const auto batches = sql::split_go_batches(script_text);
    ScriptRun whole;
    auto& outcomes = whole.outcomes;
    if (batches.empty()) {
        return whole;
    }
    const auto start = Clock::now();
    auto guard = db::lock_sqlserver_session(*sqlserver_session_of(connection), stop);
    if (!guard) {
        outcomes.push_back(batch_error(batches.front(), guard.error(), start));
        whole.failure = ScriptFailure{ScriptFailure::Unit::Batch, 1, batches.size(), 0, false};
        return whole;
    }

    // The session stays locked from the first batch to the end-of-script check: a
    // transaction the script leaves open between two batches is never joined by another
    // job's statements. Key lookups need the session too, so they wait for its release.
    std::vector<std::size_t> lookups;
    // The batch (from 1) that began the transaction now open: the last one that started
    // without one.
    std::size_t began = 1;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        // The server announces every transaction it begins and ends (ENVCHANGE), so the
        // client knows whether the batches so far left one open.
        const bool open_before = guard->client().transaction_descriptor() != 0;
        if (!open_before) {
            began = b + 1;
        }
        auto run =
            run_batch_locked(limit, batches[b], guard->client(), true, b == 0 ? start : Clock::now(), stop);
        for (const std::size_t index : run.lookups) {
            lookups.push_back(outcomes.size() + index);
        }
        const bool failed = run.failure.has_value();
        for (auto& outcome : run.outcomes) {
            outcomes.push_back(std::move(outcome));
        }
        if (failed) {
            // After a server error the rollback that follows it has ended the transaction;
            // after any other failure the session is replaced, which ends it too.
            const bool session_kept = run.failure->is_server_error() && !guard->client().is_broken();
            const bool open_after = session_kept && guard->client().transaction_descriptor() != 0;
            whole.failure = ScriptFailure{ScriptFailure::Unit::Batch, b + 1, batches.size(),
                                          open_before && !open_after ? began : 0, false};
            db::release_sqlserver_session(std::move(*guard), &*run.failure);
            look_up_keys(connection, outcomes, lookups, stop);
            return whole;
        }
    }

    auto check = db::sqlserver_simple_query(
        guard->client(), "IF @@TRANCOUNT > 0 BEGIN ROLLBACK; SELECT 1 END ELSE SELECT 0", stop);
    db::release_sqlserver_session(std::move(*guard), check);
    if (!check) {
        outcomes.push_back(StatementOutcome{
            std::unexpected(fmt::format("Fin du script : {}", check.error().message)), 0, {}});
    } else if (!check->empty() && !check->front().empty() && check->front()[0].size() > 0) {
        const std::string_view cell = check->front()[0][0];
        std::int64_t value = 0;
        const auto parsed = std::from_chars(cell.data(), cell.data() + cell.size(), value);
        if (parsed.ec == std::errc{} && parsed.ptr == cell.data() + cell.size() && value == 1) {
            outcomes.push_back(StatementOutcome{std::unexpected(std::string(OPEN_AT_END_TEXT)), 0, {}});
        }
    }
    look_up_keys(connection, outcomes, lookups, stop);
    return whole;
}

}  // namespace

std::string cursor_query_error_text(const ScriptError& error) {
    return std::visit(
        [](const auto& kind) -> std::string {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, script::TransactionNotTerminated>) {
                return "Transaction not terminated: add COMMIT or ROLLBACK";
            } else if constexpr (std::is_same_v<Kind, script::NoQueryAtCursor>) {
                return "No query at cursor position";
            } else if constexpr (std::is_same_v<Kind, script::Failed>) {
                return kind.message;
            } else {
                return fmt::format("Transaction rolled back: {}", kind.message);
            }
        },
        error);
}

std::expected<QueryResult, std::string> run_single_statement(RowLimit limit, const DbConnection& connection,
                                                             std::string_view sql, std::stop_token stop) {
    if (is_nosql(connection.db_type())) {
        return std::unexpected(unsupported_text(connection.db_type()));
    }
    auto result = db::execute_query(limit, connection, sql, stop);
    if (!result) {
        return std::unexpected(std::move(result.error().text));
    }
    db::annotate_table_result(connection, sql, *result, stop);
    return std::move(*result);
}

std::expected<ScriptOutcome, ScriptError> run_script(RowLimit limit, const sql::CursorStatements& query,
                                                     const DbConnection& connection, std::stop_token stop) {
    return run_unit(limit, query, connection, nullptr, stop);
}

StatementOutcome execute_sql_text(RowLimit limit, const DbConnection& connection,
                                  const sql::CursorStatements& query, std::string label,
                                  std::stop_token stop) {
    const auto start = Clock::now();
    return pack_outcome(run_script(limit, query, connection, stop), std::move(label), start);
}

ScriptRun run_whole_script(RowLimit limit, const DbConnection& connection, std::string_view script_text,
                           std::stop_token stop) {
    const DbType type = connection.db_type();
    if (is_nosql(type)) {
        return {{StatementOutcome{std::unexpected(unsupported_text(type)), 0, std::string(script_text)}}, std::nullopt};
    }
    if (is_sqlserver(type)) {
        return run_tsql_script(limit, connection, script_text, stop);
    }
    return run_statement_script(limit, connection, script_text, stop);
}

std::vector<StatementOutcome> run_sqlserver_script(RowLimit limit, const DbConnection& connection,
                                                   std::string_view script_text, std::stop_token stop) {
    return run_whole_script(limit, connection, script_text, std::move(stop)).outcomes;
}

std::vector<StatementOutcome> run_tsql_batches(RowLimit limit, const sql::GoBatch& batch,
                                               const DbConnection& run_on, const DbConnection& lookup,
                                               bool auto_transactions, std::stop_token stop) {
    const auto start = Clock::now();
    const auto* session = sqlserver_session_of(run_on);
    if (session == nullptr) {
        return {StatementOutcome{std::unexpected(std::string("T-SQL batches need SQL Server")),
                                 millis_since(start), batch.text}};
    }
    auto guard = db::lock_sqlserver_session(*session, stop);
    if (!guard) {
        return {batch_error(batch, guard.error(), start)};
    }
    auto run = run_batch_locked(limit, batch, guard->client(), auto_transactions, start, stop);
    db::release_sqlserver_session(std::move(*guard), run.failure ? &*run.failure : nullptr);
    look_up_keys(lookup, run.outcomes, run.lookups, stop);
    return std::move(run.outcomes);
}

}  // namespace ql::engine::ops
