#include "engine/db/changes.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/db/changes_postgres.hpp"
#include "engine/db/pool.hpp"
#include "engine/db/postgres.hpp"
#include "engine/db/sqlserver.hpp"

namespace ql::engine::db {

namespace {

template <typename Conn>
std::expected<records::QueryResult, DbError> run_statement(Conn& conn, const ChangeStatement& statement,
                                                           const std::stop_token& stop) {
    // No row limit: a limit would stop reading a RETURNING result early and lose its count.
    if (const auto* bound = std::get_if<sql::BoundStatement>(&statement)) {
        return conn.execute_params(bound->sql, bound->params, std::nullopt, stop);
    }
    return conn.execute(std::get<std::string>(statement), std::nullopt, stop);
}

using ChangeOutcomes = std::vector<std::expected<std::uint64_t, DbError>>;

// The outcomes up to and including the first failure.
void cut_after_failure(ChangeOutcomes& outcomes) {
    const auto failed = std::ranges::find_if(outcomes, [](const auto& outcome) { return !outcome.has_value(); });
    if (failed != outcomes.end()) {
        outcomes.erase(failed + 1, outcomes.end());
    }
}

// One pooled connection for the whole set: the dedicated connection of a manual
// transaction is checked once, not before every statement.
template <typename Conn>
std::expected<ChangeOutcomes, DbError> run_pooled_in_transaction(Pool<Conn>& pool,
                                                                 std::span<const ChangeStatement> statements,
                                                                 const std::stop_token& stop) {
    auto lent = pool.acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    Conn& conn = **lent;
    if constexpr (std::is_same_v<Conn, PgConnection>) {
        auto outcomes = conn.execute_pipelined(postgres_pipeline_of(statements), stop);
        if (outcomes) {
            cut_after_failure(*outcomes);
        }
        return outcomes;
    } else {
        ChangeOutcomes outcomes;
        for (const ChangeStatement& statement : statements) {
            auto done = run_statement(conn, statement, stop);
            if (!done) {
                if (!conn.is_clean()) {
                    return std::unexpected(std::move(done.error()));
                }
                outcomes.push_back(std::unexpected(std::move(done.error())));
                break;
            }
            outcomes.push_back(done->rows_affected);
        }
        return outcomes;
    }
}

template <typename Conn>
std::expected<std::uint64_t, DbError> apply_pooled(
    Pool<Conn>& pool, std::string_view begin_text, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, const std::stop_token& stop) {
    auto lent = pool.acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    std::optional<PooledConnection<Conn>> slot(std::move(*lent));
    // Leaving with the connection still in the slot means its transaction may still be
    // open, or its state is unknown: it is closed, and the server discards the rest.
    struct CloseStillHeld {
        std::optional<PooledConnection<Conn>>& slot;
        ~CloseStillHeld() {
            if (slot) {
                slot->discard();
            }
        }
    } close_still_held{slot};

    if (auto begun = held_connection(slot).execute(begin_text, std::nullopt, stop); !begun) {
        return std::unexpected(std::move(begun.error()));
    }

    std::uint64_t total = 0;
    std::optional<DbError> pending;
    // False at the first statement that failed or touched the wrong number of rows.
    const auto passes = [&](std::size_t i, std::expected<std::uint64_t, DbError> rows) {
        if (!rows) {
            pending = std::move(rows.error());
        } else if (!row_count_passes(i, *rows, expected_rows)) {
            pending = DbError(sql::row_not_found_error(*rows));
        } else {
            total += *rows;
        }
        return !pending;
    };
    if constexpr (std::is_same_v<Conn, PgConnection>) {
        // The statements go out without waiting for each answer, runs of like updates as one
        // statement each; after a failure none of the rest runs, and a count mismatch is
        // undone with everything else by the rollback below.
        auto outcomes = run_postgres_change_set(held_connection(slot), statements, expected_rows, stop);
        if (!outcomes) {
            pending = std::move(outcomes.error());
        } else {
            for (std::size_t i = 0; i < outcomes->size() && passes(i, std::move((*outcomes)[i])); ++i) {
            }
        }
    } else {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            auto done = run_statement(held_connection(slot), statements[i], stop);
            if (!passes(i, done ? std::expected<std::uint64_t, DbError>(done->rows_affected)
                                : std::unexpected(std::move(done.error())))) {
                break;
            }
        }
    }

    if (!pending) {
        if (auto committed = held_connection(slot).execute("COMMIT", std::nullopt, stop); !committed) {
            return std::unexpected(std::move(committed.error()));
        }
        slot.reset();
        return total;
    }
    // An interrupted statement leaves the connection unusable: no rollback can follow on
    // it, and closing it undoes the transaction just as well.
    if (held_connection(slot).is_clean()) {
        if (auto rolled_back = held_connection(slot).execute("ROLLBACK", std::nullopt, stop); rolled_back) {
            slot.reset();
        }
    }
    return std::unexpected(std::move(*pending));
}

// The rows one change touched, from the SELECT @@ROWCOUNT that follows it in the same
// request: read from the last result set, so an OUTPUT clause's rows or SET NOCOUNT ON
// cannot hide it. Bound values travel as sp_executesql parameters, never as SQL text.
std::expected<std::uint64_t, SqlServerError> sqlserver_change_count(tds::Client& client,
                                                                    const ChangeStatement& statement,
                                                                    const std::stop_token& stop) {
    std::vector<records::RowStore> sets;
    if (const auto* bound = std::get_if<sql::BoundStatement>(&statement)) {
        const std::vector<tds::RpcParam> params = sqlserver_text_params(bound->params);
        auto answer = client.rpc_executesql(fmt::format("{};\nSELECT @@ROWCOUNT", bound->sql), params, stop);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        auto results = sqlserver_result_sets(*answer, std::nullopt, false);
        if (!results) {
            return std::unexpected(std::move(results.error()));
        }
        for (records::QueryResult& result : *results) {
            sets.push_back(std::move(result.rows));
        }
    } else {
        auto results = sqlserver_simple_query(
            client, fmt::format("{};\nSELECT @@ROWCOUNT", std::get<std::string>(statement)), stop);
        if (!results) {
            return std::unexpected(std::move(results.error()));
        }
        sets = std::move(*results);
    }
    if (sets.empty() || sets.back().empty() || sets.back().width() == 0) {
        return 0;
    }
    const std::string_view cell = sets.back()[0][0];
    if (records::is_null_mark(cell)) {
        return 0;
    }
    std::int32_t rows = 0;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), rows);
    if (cell.empty() || ec != std::errc() || end != cell.data() + cell.size()) {
        SqlServerError error;
        error.kind = SqlServerError::Kind::Protocol;
        error.message = fmt::format("Nombre de lignes illisible : {}", cell);
        return std::unexpected(std::move(error));
    }
    return rows < 0 ? 0 : static_cast<std::uint64_t>(rows);
}

// The whole set under the session lock, so no other operation of the connection runs
// inside its transaction.
std::expected<std::uint64_t, DbError> apply_on_session(
    const std::shared_ptr<SqlServerSession>& session, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, const std::stop_token& stop) {
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(sqlserver_db_error(guard.error()));
    }
    tds::Client& client = guard->client();

    std::optional<DbError> pending;
    // A client failure that is not the server's own report leaves the conversation in
    // doubt: nothing more is sent, and the session logs in again before its next use.
    std::optional<SqlServerError> broken;
    const auto fail = [&](SqlServerError error) {
        pending = sqlserver_db_error(error);
        if (!error.is_server_error()) {
            broken = std::move(error);
        }
    };

    std::uint64_t total = 0;
    if (auto begun = sqlserver_simple_query(client, "BEGIN TRANSACTION", stop); !begun) {
        fail(std::move(begun.error()));
    }
    for (std::size_t i = 0; !pending && i < statements.size(); ++i) {
        auto rows = sqlserver_change_count(client, statements[i], stop);
        if (!rows) {
            fail(std::move(rows.error()));
        } else if (!row_count_passes(i, *rows, expected_rows)) {
            pending = DbError(sql::row_not_found_error(*rows));
        } else {
            total += *rows;
        }
    }
    if (!pending) {
        if (auto committed = sqlserver_simple_query(client, "COMMIT", stop); !committed) {
            fail(std::move(committed.error()));
        }
    }
    if (!pending) {
        release_sqlserver_session(std::move(*guard), nullptr);
        return total;
    }
    if (broken) {
        release_sqlserver_session(std::move(*guard), &*broken);
    } else {
        // Only the rollback's own outcome decides whether the session must log in again.
        auto rolled_back = sqlserver_simple_query(client, "IF @@TRANCOUNT > 0 ROLLBACK", stop);
        release_sqlserver_session(std::move(*guard), rolled_back);
    }
    return std::unexpected(std::move(*pending));
}

std::expected<ChangeOutcomes, DbError> run_on_session_in_transaction(const std::shared_ptr<SqlServerSession>& session,
                                                                     std::span<const ChangeStatement> statements,
                                                                     const std::stop_token& stop) {
    auto guard = lock_sqlserver_session(session, stop);
    if (!guard) {
        return std::unexpected(sqlserver_db_error(guard.error()));
    }
    ChangeOutcomes outcomes;
    std::optional<SqlServerError> broken;
    for (const ChangeStatement& statement : statements) {
        auto rows = sqlserver_change_count(guard->client(), statement, stop);
        if (!rows) {
            if (!rows.error().is_server_error()) {
                broken = rows.error();
            }
            outcomes.push_back(std::unexpected(sqlserver_db_error(rows.error())));
            break;
        }
        outcomes.push_back(*rows);
    }
    release_sqlserver_session(std::move(*guard), broken ? &*broken : nullptr);
    if (broken) {
        return std::unexpected(sqlserver_db_error(*broken));
    }
    return outcomes;
}

}  // namespace

bool row_count_passes(std::size_t index, std::uint64_t rows,
                      std::span<const std::optional<std::uint64_t>> expected_rows) noexcept {
    return index >= expected_rows.size() || !expected_rows[index] || *expected_rows[index] == rows;
}

std::expected<std::uint64_t, DbError> apply_row_changes(
    const DbConnection& connection, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, std::stop_token stop) {
    const config::DbType type = connection.db_type();
    return std::visit(
        [&](const auto& held) -> std::expected<std::uint64_t, DbError> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return apply_pooled(*held.pool, "BEGIN", statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return apply_pooled(*held.pool, "START TRANSACTION", statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return apply_pooled(*held.pool, "BEGIN", statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                return apply_on_session(held.session, statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::Mongo> ||
                                 std::is_same_v<Held, DbConnection::Redis>) {
                return std::unexpected(DbError(fmt::format("Opération SQL indisponible pour {}", type)));
            } else {
                return std::unexpected(DbError(fmt::format("Connexion {} pas encore disponible", type)));
            }
        },
        connection.payload());
}

}  // namespace ql::engine::db

namespace ql::engine::db {

std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError> run_changes_in_transaction(
    const DbConnection& connection, std::span<const ChangeStatement> statements, std::stop_token stop) {
    if (statements.empty()) {
        return ChangeOutcomes{};
    }
    const config::DbType type = connection.db_type();
    return std::visit(
        [&](const auto& held) -> std::expected<ChangeOutcomes, DbError> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (requires { held.pool; }) {
                return run_pooled_in_transaction(*held.pool, statements, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::SqlServer> ||
                                 std::is_same_v<Held, DbConnection::Azure>) {
                return run_on_session_in_transaction(held.session, statements, stop);
            } else {
                return std::unexpected(DbError(fmt::format("Opération SQL indisponible pour {}", type)));
            }
        },
        connection.payload());
}

}  // namespace ql::engine::db
