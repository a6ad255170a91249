// Open connections of every engine: turning a saved connection into a DbConnection (the
// pools of PostgreSQL, MySQL and SQLite, with TLS rules, hints and Cloud SQL IAM), running
// SQL text on one, and closing it.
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
#include <variant>

#include "base/runtime.hpp"
#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/db/mysql.hpp"
#include "engine/db/pool.hpp"
#include "engine/db/postgres.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_stream.hpp"
#include "engine/db/sqlite.hpp"
#include "engine/db/sqlserver.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/redis/connection.hpp"

namespace ql::engine::db {

using PgPool = Pool<PgConnection>;
using MySqlPool = Pool<MySqlConnection>;
using SqlitePool = Pool<SqliteConnection>;

// One open connection, shared by copying. The last copy to go closes a pool at once
// (waiters fail, an IAM renewal task ends; lent connections close when given back).
class DbConnection {
public:
    // `dialect` is how the sessions read SQL text, as found at connect.
    struct Postgres {
        std::shared_ptr<PgPool> pool;
        sql::SqlDialect dialect = sql::default_dialect(config::DbType::Postgres);
    };
    struct MySql {
        std::shared_ptr<MySqlPool> pool;
        sql::SqlDialect dialect = sql::default_dialect(config::DbType::MySQL);
    };
    struct Sqlite {
        std::shared_ptr<SqlitePool> pool;
    };
    // Both share one SQL Server session between every operation on the connection.
    struct SqlServer {
        std::shared_ptr<SqlServerSession> session;
    };
    struct Azure {
        std::shared_ptr<SqlServerSession> session;
    };
    // The driver's client pool and the database of the settings or the connection string.
    struct Mongo {
        nosql::mongo::MongoClient client;
        std::optional<std::string> default_database;
    };
    // The saved connection's parameters and the shared connection of each database.
    struct Redis {
        std::shared_ptr<nosql::redis::RedisHandle> handle;
    };
    using Variant = std::variant<Postgres, MySql, Sqlite, SqlServer, Azure, Mongo, Redis>;

    explicit DbConnection(Variant payload);

    [[nodiscard]] const Variant& payload() const noexcept { return shared_->payload; }
    [[nodiscard]] config::DbType db_type() const noexcept;
    // How the server reads SQL text sent on this connection (for splitting scripts).
    [[nodiscard]] sql::SqlDialect sql_dialect() const noexcept;
    // Copies that share this connection, this one included.
    [[nodiscard]] long share_count() const noexcept { return shared_.use_count(); }

private:
    friend void close_connection(DbConnection connection);

    struct Shared {
        explicit Shared(Variant held) : payload(std::move(held)) {}
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared();
        Variant payload;
    };
    std::shared_ptr<Shared> shared_;
};

// The user name to authenticate with, or none (a MongoDB URI carries its own; a Redis form
// left with "postgres" or "sa" from another engine means none).
[[nodiscard]] std::optional<std::string> effective_username(const config::ConnectionConfig& config);

// Opens a connection. With a counter, manual transaction mode: a single dedicated physical
// connection whose every replacement adds one to the counter. The Cloud SQL IAM road
// spawns its token renewal on `runtime`. Errors are French or the client library's text.
[[nodiscard]] std::expected<DbConnection, DbError> connect(std::optional<ConnectCounter> counter,
                                                           const config::ConnectionConfig& config,
                                                           std::stop_token stop, base::Runtime& runtime);
// The same with another renewal timing for Cloud SQL IAM tokens (tests shorten it).
[[nodiscard]] std::expected<DbConnection, DbError> connect(std::optional<ConnectCounter> counter,
                                                           const config::ConnectionConfig& config,
                                                           std::stop_token stop, base::Runtime& runtime,
                                                           const RenewalSchedule& renewal);

// Closes the connection (this share and all others): a pool stops handing out connections
// and the call returns once every lent connection has come back and been closed.
void close_connection(DbConnection connection);

// Runs one SQL text on the connection, keeping at most `limit` rows; the elapsed time
// includes the wait for a pooled connection.
[[nodiscard]] std::expected<records::QueryResult, DbError> execute_query(std::optional<std::uint64_t> limit,
                                                                         const DbConnection& connection,
                                                                         std::string_view sql,
                                                                         std::stop_token stop);

// The same with `params` bound to the placeholders of `sql` ($1… for PostgreSQL, ? for MySQL
// and SQLite, @P1… for SQL Server and Azure SQL) as texts, nullopt as NULL: values never
// become SQL text.
[[nodiscard]] std::expected<records::QueryResult, DbError> execute_query_params(
    std::optional<std::uint64_t> limit, const DbConnection& connection, std::string_view sql,
    std::span<const std::optional<std::string>> params, std::stop_token stop);

// `sql` (with `params` bound when given) with the rows of its first result set that has
// rows handed to `stream` as they arrive, never all held at once (engines without such a
// road read the whole result first). rows_affected counts the rows handed over.
[[nodiscard]] std::expected<records::QueryResult, DbError> execute_query_streaming(
    const DbConnection& connection, std::string_view sql,
    std::optional<std::span<const std::optional<std::string>>> params, const records::RowStream& stream,
    std::stop_token stop);

// The display text of a client-library failure.
[[nodiscard]] inline const std::string& error_text(const DbError& error) noexcept {
    return error.text;
}

}  // namespace ql::engine::db
