/*
 * Turns console SQL, and the settings of a connection under test, into job bodies that run later
 * with a stop token and answer with one event tagged with the caller's ids. The connection variant
 * picks the path: a shared connection goes to the engine's own runners, while a manual transaction
 * gets the statements split here, or its script run batch by batch for SQL Server. That batch loop
 * holds the transaction's lock throughout and keeps its record in step with the server before
 * publishing it.
 */
#include "gui/worker/console_jobs.hpp"

#include "engine/db/sqlserver.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/ops/query.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/statements.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ql::gui::worker {

namespace {

// Takes the outcomes by value so that rows and SQL are moved, not copied; order and number stay
// the same.
std::vector<StatementResult> to_results(std::vector<engine::ops::StatementOutcome> outcomes) {
    std::vector<StatementResult> results;
    results.reserve(outcomes.size());
    for (auto& o : outcomes) {
        results.push_back(StatementResult{std::move(o.result), static_cast<std::uint64_t>(o.elapsed_ms), std::move(o.sql)});
    }
    return results;
}

// Gives the waiting tab an error to show, with zero time and no SQL, when nothing was found to
// run.
StatementResult no_query_at_cursor() {
    return StatementResult{std::unexpected(engine::ops::cursor_query_error_text(engine::ops::script::NoQueryAtCursor{})),
                           0, {}};
}

// Azure counts too, since it also speaks T-SQL and answers @@TRANCOUNT.
bool is_sqlserver(const engine::ops::ManualTransaction& tx) {
    const auto type = tx.connection().db_type();
    return type == engine::config::DbType::SQLServer || type == engine::config::DbType::Azure;
}

}  // namespace

std::vector<StatementResult> run_tsql_in_manual_transaction(engine::ops::ManualTransaction& tx, std::string_view text,
                                                            std::stop_token stop) {
    std::vector<StatementResult> results;
    // Held across every batch: no submit, Commit or Rollback runs between two of them.
    auto locked = tx.lock(stop);
    // Without the lock nothing has run: the list comes back empty and no state is published.
    if (!locked) {
        return results;
    }
    auto& record = locked->record();
    const auto dialect = tx.connection().sql_dialect();
    for (const auto& batch : engine::sql::split_go_batches(text)) {
        // The split serves only to spot a BEGIN and to count statements; the batch itself goes to
        // the engine undivided.
        std::vector<std::string> statements;
        for (auto& statement : engine::sql::split_statements(batch.text, dialect)) {
            statements.push_back(std::move(statement.text));
        }
        bool open_before = false;
        // Beginning a transaction ahead of a batch that has its own BEGIN TRAN would nest the two:
        // @@TRANCOUNT would reach 2, and the batch's COMMIT would bring it down to 1, leaving the
        // work uncommitted.
        const bool opens_itself =
            !record.open && std::ranges::any_of(statements, [](const std::string& s) {
                return engine::sql::is_begin_transaction(s);
            });
        if (!opens_itself) {
            if (auto begun = engine::ops::begin_transaction(*locked, stop); !begun) {
                results.push_back({std::unexpected(std::move(begun.error())), 0, batch.text});
                break;
            }
            open_before = record.open;
        }
        auto outcomes = to_results(engine::ops::run_tsql_batches(CONSOLE_ROW_LIMIT, batch, tx.connection(),
                                                                 tx.lookup_connection(), false, stop));
        // A changed connect counter means another session, so this comes before @@TRANCOUNT, which
        // would answer for the new one. The error stands in for the batch's own outcomes.
        if (record.open && tx.connect_counter().value() != record.connects_at_begin) {
            // The dedicated connection was reopened during the batch: the transaction is gone.
            record.reset();
            results.push_back({std::unexpected(fmt::format(
                                   "{} (ce lot a peut-être été exécuté hors transaction)",
                                   "Connexion perdue : le serveur a annulé la transaction en cours, rien n'a été validé")),
                               0, batch.text});
            break;
        }
        const bool last_failed = !outcomes.empty() && !outcomes.back().result;
        // If the count query below fails, the transaction is taken to be as it was before the
        // batch.
        bool open_now = open_before;
        if (auto count = engine::db::execute_query(std::nullopt, tx.connection(), "SELECT @@TRANCOUNT", stop)) {
            open_now = !count->rows.empty() && count->rows[0].size() > 0 && count->rows[0][0] != "0";
        }
        auto count_statements = [&] {
            if (last_failed) {
                return;
            }
            // Transaction control is left out and a failed batch adds nothing: BEGIN TRAN, INSERT,
            // UPDATE counts 2.
            record.statement_count += static_cast<std::uint64_t>(std::ranges::count_if(statements, [](const std::string& s) {
                // T-SQL's BEGIN TRAN opens one as BEGIN does.
                return !engine::sql::opens_transaction(s) && !engine::sql::is_begin_transaction(s) &&
                       !engine::sql::closes_transaction(s);
            }));
        };
        // Open before and after: the batch adds to the count. Open before only: the record is
        // reset. Open after only: a new record starts. Neither, as when a batch holds both BEGIN
        // TRAN and COMMIT: the record stays as it was.
        if (open_before && open_now) {
            count_statements();
        } else if (open_before) {
            // A COMMIT or ROLLBACK in the batch also leads here; the server is named as the cause
            // only when the last outcome failed.
            record.reset();
            if (last_failed) {
                outcomes.back().result = std::unexpected(
                    outcomes.back().result.error() +
                    "\nLe serveur a annulé la transaction : les instructions précédentes ne sont pas appliquées");
            }
        } else if (open_now) {
            record.open = true;
            // Later batches compare the counter with this value to notice a reconnection.
            record.connects_at_begin = tx.connect_counter().value();
            record.statement_count = 0;
            record.failed = false;
            count_statements();
        }
        std::ranges::move(outcomes, std::back_inserter(results));
        // When this batch gave no outcome, the last result is an earlier batch's, which succeeded
        // or the loop would have ended there.
        if (!results.empty() && !results.back().result) {
            break;
        }
    }
    // Reached from each break as well, and still under the lock, so the published state matches
    // the record.
    engine::ops::publish_transaction_state(tx.status(), record);
    return results;
}

std::string statement_under_cursor(std::string_view text, std::size_t cursor, const engine::sql::SqlDialect& dialect) {
    const auto statements = engine::sql::split_statements(text, dialect);
    if (statements.empty()) {
        return {};
    }
    for (const auto& statement : statements) {
        // The end is inclusive, so a cursor just after a statement still picks it. With ends at 8
        // and 18, cursor 8 gives the first statement, 9 the second, and 25 falls through to the
        // last.
        if (statement.end >= cursor) {
            return statement.text;
        }
    }
    return statements.back().text;
}

// The body owns the text and a share of the connection, so it can outlive the caller's copies.
JobBody job_run_script(JobConnection connection, std::string text, TabId tab_id, JobId job_id) {
    return [connection = std::move(connection), text = std::move(text), tab_id, job_id](std::stop_token stop) {
        QueryOutcome outcome{tab_id, job_id, {}};
        if (const auto* shared = std::get_if<std::shared_ptr<engine::db::DbConnection>>(&connection)) {
            outcome.results = to_results(engine::ops::run_sqlserver_script(CONSOLE_ROW_LIMIT, **shared, text, stop));
        } else {
            auto& tx = *std::get<std::shared_ptr<engine::ops::ManualTransaction>>(connection);
            // SQL Server scripts need their GO batches kept whole, so they leave before the
            // statement split below.
            if (is_sqlserver(tx)) {
                outcome.results = run_tsql_in_manual_transaction(tx, text, stop);
                return WorkerEvent(std::move(outcome));
            }
            std::vector<std::string> statements;
            for (auto& s : engine::sql::split_statements(text, tx.connection().sql_dialect())) {
                statements.push_back(std::move(s.text));
            }
            outcome.results = to_results(engine::ops::execute_in_transaction(CONSOLE_ROW_LIMIT, statements, tx, stop));
        }
        return WorkerEvent(std::move(outcome));
    };
}

// The shared path passes on what was found at the cursor together with a label, while the manual
// path reduces it to a list of statements for the open transaction.
JobBody job_run_statement_at_cursor(JobConnection connection, std::string text, std::size_t cursor, TabId tab_id,
                                    JobId job_id) {
    return [connection = std::move(connection), text = std::move(text), cursor, tab_id,
            job_id](std::stop_token stop) {
        QueryOutcome outcome{tab_id, job_id, {}};
        if (const auto* shared = std::get_if<std::shared_ptr<engine::db::DbConnection>>(&connection)) {
            const auto dialect = (*shared)->sql_dialect();
            auto found = engine::sql::statements_at_cursor(text, cursor, dialect);
            if (std::holds_alternative<engine::sql::cursor::Unclosed>(found)) {
                // A BEGIN without an end after it: the statement under the cursor still runs.
                found = engine::sql::cursor::Single{statement_under_cursor(text, cursor, dialect)};
            }
            std::string label;
            if (const auto* single = std::get_if<engine::sql::cursor::Single>(&found)) {
                label = single->text;
            } else {
                const auto& texts = std::get<engine::sql::cursor::Block>(found).texts;
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Two statements A and B give "A;", a line break, then B, with no separator at
                    // the end.
                    label += (i == 0 ? "" : ";\n") + texts[i];
                }
            }
            auto ran = engine::ops::execute_sql_text(CONSOLE_ROW_LIMIT, **shared, found, label, stop);
            outcome.results.push_back(
                StatementResult{std::move(ran.result), static_cast<std::uint64_t>(ran.elapsed_ms), std::move(ran.sql)});
            return WorkerEvent(std::move(outcome));
        }
        auto& tx = *std::get<std::shared_ptr<engine::ops::ManualTransaction>>(connection);
        const auto dialect = tx.connection().sql_dialect();
        std::vector<std::string> statements;
        const auto found = engine::sql::statements_at_cursor(text, cursor, dialect);
        if (const auto* single = std::get_if<engine::sql::cursor::Single>(&found)) {
            // A whitespace-only statement is dropped, so the empty list below turns it into the
            // no-query error.
            if (single->text.find_first_not_of(" \t\r\n") != std::string::npos) {
                statements.push_back(single->text);
            }
        } else if (const auto* block = std::get_if<engine::sql::cursor::Block>(&found)) {
            statements = block->texts;
        } else if (auto statement = statement_under_cursor(text, cursor, dialect); !statement.empty()) {
            // What is neither a single statement nor a block, such as an unclosed BEGIN, falls
            // back to the statement under the cursor.
            statements.push_back(std::move(statement));
        }
        if (statements.empty()) {
            outcome.results.push_back(no_query_at_cursor());
        } else {
            outcome.results = to_results(engine::ops::execute_in_transaction(CONSOLE_ROW_LIMIT, statements, tx, stop));
        }
        return WorkerEvent(std::move(outcome));
    };
}

namespace {

std::expected<void, std::string> check_connection(const engine::db::DbConnection& connection, std::stop_token stop) {
    using C = engine::db::DbConnection;
    // The payload types have different members, so `if constexpr` compiles just the matching
    // branch for each. The last branch goes through the whole connection with a query that the
    // remaining SQL engines accept.
    return std::visit(
        [&](const auto& payload) -> std::expected<void, std::string> {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, C::SqlServer> || std::is_same_v<T, C::Azure>) {
                if (auto pinged = engine::db::sqlserver_ping(payload.session, stop); !pinged) {
                    return std::unexpected(engine::db::sqlserver_db_error(pinged.error()).text);
                }
                return {};
            } else if constexpr (std::is_same_v<T, C::Mongo>) {
                return engine::nosql::mongo::mongo_ping(payload.client);
            } else if constexpr (std::is_same_v<T, C::Redis>) {
                return engine::nosql::redis::redis_ping(payload.handle, stop);
            } else {
                if (auto ran = engine::db::execute_query(std::nullopt, connection, "SELECT 1", stop); !ran) {
                    return std::unexpected(ran.error().text);
                }
                return {};
            }
        },
        connection.payload());
}

}  // namespace

// `runtime` is held by reference and must outlive the job; the settings are owned by it.
JobBody job_connect_test(engine::config::ConnectionConfig config, base::Runtime& runtime, JobId job_id) {
    return [config = std::move(config), &runtime, job_id](std::stop_token stop) {
        auto opened = engine::db::connect(std::nullopt, config, stop, runtime);
        if (!opened) {
            return WorkerEvent(ConnectionTested{job_id, std::unexpected(opened.error().text)});
        }
        auto checked = check_connection(*opened, stop);
        // Closed before the verdict is read, so a failed check does not leave the connection open.
        // The verdict holds its own text.
        engine::db::close_connection(std::move(*opened));
        if (!checked) {
            return WorkerEvent(ConnectionTested{job_id, std::unexpected(std::move(checked.error()))});
        }
        // Success carries no text of its own: the form words it.
        return WorkerEvent(ConnectionTested{job_id, std::string()});
    };
}

}  // namespace ql::gui::worker
