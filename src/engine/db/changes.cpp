#include "engine/db/changes.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "engine/db/pool.hpp"

namespace ql::engine::db {

namespace {

template <typename Conn>
std::expected<QueryResult, DbError> run_statement(Conn& conn, const ChangeStatement& statement,
                                                  const std::stop_token& stop) {
    // No row limit: a limit would stop reading a RETURNING result early and lose its count.
    if (const auto* bound = std::get_if<sql::BoundStatement>(&statement)) {
        return conn.execute_params(bound->sql, bound->params, std::nullopt, stop);
    }
    return conn.execute(std::get<std::string>(statement), std::nullopt, stop);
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
    for (std::size_t i = 0; i < statements.size(); ++i) {
        auto done = run_statement(held_connection(slot), statements[i], stop);
        if (!done) {
            pending = std::move(done.error());
            break;
        }
        const std::uint64_t rows = done->rows_affected;
        if (!row_count_passes(i, rows, expected_rows)) {
            pending = DbError(sql::row_not_found_error(rows));
            break;
        }
        total += rows;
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

}  // namespace

bool row_count_passes(std::size_t index, std::uint64_t rows,
                      std::span<const std::optional<std::uint64_t>> expected_rows) noexcept {
    return index >= expected_rows.size() || !expected_rows[index] || *expected_rows[index] == rows;
}

std::expected<std::uint64_t, DbError> apply_row_changes(
    const DbConnection& connection, std::span<const ChangeStatement> statements,
    std::span<const std::optional<std::uint64_t>> expected_rows, std::stop_token stop) {
    const DbType type = connection.db_type();
    return std::visit(
        [&](const auto& held) -> std::expected<std::uint64_t, DbError> {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, DbConnection::Postgres>) {
                return apply_pooled(*held.pool, "BEGIN", statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::MySql>) {
                return apply_pooled(*held.pool, "START TRANSACTION", statements, expected_rows, stop);
            } else if constexpr (std::is_same_v<Held, DbConnection::Sqlite>) {
                return apply_pooled(*held.pool, "BEGIN", statements, expected_rows, stop);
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
