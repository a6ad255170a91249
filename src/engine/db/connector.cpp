/*
 * Opens a connection to any of the supported engines and runs SQL on it. connect turns the saved
 * configuration into one client's options, opens a pool, a session or a handle, and wraps it in a
 * DbConnection whose payload its copies share. Statements go through run_on, which borrows a
 * pooled connection or uses the shared session, while streaming has its own row-by-row road for
 * pooled engines and replays a whole result for the others. Closing also has two roads:
 * close_connection acts at once for every copy, and the destructor of the last share marks the
 * pool closed.
 */
#include "engine/db/connector.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "engine/db/azure.hpp"
#include "engine/db/gcp_iam.hpp"
#include "engine/db/hints.hpp"
#include "engine/db/mongo_connect.hpp"
#include "engine/db/tls.hpp"
#include "engine/nosql/redis/commands.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {

using config::ConnectionConfig;
using config::DbType;

namespace {

[[nodiscard]] bool uses_iam(const ConnectionConfig& config) noexcept {
    return config.db_auth == config::DbAuth::GcpIam;
}

// Opens the pool; in Prefer mode a TLS or broken-stream failure gets one more attempt
// without TLS, and when both fail the error carries both messages.
template <typename Conn>
std::expected<std::shared_ptr<Pool<Conn>>, DbError> open_pool(ConnectOptionsOf<Conn> options,
                                                              const PoolOptions& settings, SslMode mode,
                                                              DbType engine, const std::stop_token& stop) {
    // The options are passed as a copy because a second attempt may need them; only that second
    // attempt moves them away. A first failure that does not qualify for a retry is returned
    // unchanged.
    auto first = Pool<Conn>::open(options, settings, stop);
    if (first || !should_retry_without_tls(mode, first.error())) {
        return first;
    }
    // Reported before the second attempt, so the fallback leaves a trace even when the connection
    // without TLS then succeeds.
    tls_prefer_retry_event(engine, first.error().text);
    options.ssl_mode = SslMode::Disable;
    auto second = Pool<Conn>::open(std::move(options), settings, stop);
    if (second) {
        return second;
    }
    // The text joins both failures, but the kind is that of the second attempt, the last one made.
    return std::unexpected(
        DbError(tls_and_plain_failed_text(first.error(), second.error()), second.error().kind));
}

// The Cloud SQL IAM road shared by PostgreSQL and MySQL: the first token as password, the
// pool, then the detached renewal task that lives as long as the pool is open.
template <typename Conn>
std::expected<std::shared_ptr<Pool<Conn>>, DbError> open_iam_pool(
    ConnectOptionsOf<Conn> options, const PoolOptions& settings, const ConnectionConfig& config,
    const std::stop_token& stop, base::Runtime& runtime, const RenewalSchedule& schedule) {
    // Account, token and pool come in this order because each needs the one before. A failure in
    // the first two returns before any database connection is tried.
    auto account = gcp_iam_account(config);
    if (!account) {
        return std::unexpected(DbError(std::move(account.error())));
    }
    IamTokenFetcher fetcher = gcloud_token_provider();
    auto token = (*fetcher)(*account, stop);
    if (!token) {
        return std::unexpected(DbError(std::move(token.error())));
    }
    // The token goes into a copy, so the options kept for the renewal task do not carry a password
    // that will expire.
    auto with_token = options;
    with_token.password = token->token;
    auto pool = Pool<Conn>::open(std::move(with_token), settings, stop);
    if (!pool) {
        return pool;
    }
    // The task outlives this call, so it must own all it uses: its options, the account, the
    // fetcher, the schedule and a share of the pool. It also listens to its own stop token and not
    // to the caller's, which governs the connect alone. Capturing config or stop by reference
    // would leave it with dangling references.
    options.password.reset();
    (void)runtime.spawn([pool = *pool, options = std::move(options), account = std::move(*account),
                         fetcher = std::move(fetcher), expiry = token->expiry,
                         schedule](std::stop_token task_stop) {
        iam_token_renewal_task(pool, options, account, fetcher, expiry, schedule, std::move(task_stop));
    });
    return pool;
}

// The dialect of the pool's sessions, read from the connection the pool opened first
// (idle at this point, so no wait).
template <typename Conn>
[[nodiscard]] sql::SqlDialect session_dialect(Pool<Conn>& pool, DbType type, const std::stop_token& stop) {
    // A failed acquire does not fail the connect; the engine's default dialect is used in its
    // place. The borrowed connection is held only for this function.
    auto lent = pool.acquire(stop);
    return lent ? (*lent)->sql_dialect() : sql::default_dialect(type);
}

// The hints are chained: the general one runs first and the PostgreSQL one receives its result.
// MySQL failures take the same path.
[[nodiscard]] DbError with_hints(DbError failure, const ConnectionConfig& config) {
    return postgres_auth_hint(connection_error_hint(std::move(failure), config), config);
}

std::expected<DbConnection, DbError> connect_postgres(const std::optional<ConnectCounter>& counter,
                                                      const ConnectionConfig& config,
                                                      const std::stop_token& stop, base::Runtime& runtime,
                                                      const RenewalSchedule& schedule) {
    const SslMode mode = effective_ssl_mode(config);
    // Only success or failure matters here, as the content is dropped and the options below
    // receive the path. Reading the file early gives an unreadable certificate its own error
    // before any network attempt.
    if (auto ca = read_ca_certificate(mode, config.ssl_ca); !ca) {
        return std::unexpected(DbError(std::move(ca.error())));
    }
    const PoolOptions settings = pool_options(counter);
    // Without a password libpq itself looks one up in the password file for these
    // settings; with one (or a token) the file is never read.
    PgConnectOptions options;
    options.host = config.host.value_or("localhost");
    options.port = config.port.value_or(5432);
    options.user = sql_login_user(config);
    options.ssl_mode = mode;
    // An empty name is left unset and not passed on as a database called by the empty string.
    if (!config.database.empty()) {
        options.dbname = config.database;
    }
    // Under IAM a saved password is ignored, because open_iam_pool fills this field with the
    // token.
    if (config.password && !uses_iam(config)) {
        options.password = config.password;
    }
    options.ssl_root_cert = config.ssl_ca;

    // Only the password road receives the mode as an argument, since it alone may open a second
    // time without TLS. The IAM road makes a single attempt with the ssl_mode already in the
    // options, so no retry of ours sends the token over a plain connection.
    auto pool =
        uses_iam(config)
            ? open_iam_pool<PgConnection>(std::move(options), settings, config, stop, runtime, schedule)
            : open_pool<PgConnection>(std::move(options), settings, mode, DbType::Postgres, stop);
    if (!pool) {
        return std::unexpected(with_hints(std::move(pool.error()), config));
    }
    // The dialect has to be read before the next statement, which moves the pool into the payload.
    const auto dialect = session_dialect(**pool, DbType::Postgres, stop);
    return DbConnection(DbConnection::Postgres{std::move(*pool), dialect});
}

std::expected<DbConnection, DbError> connect_mysql(const std::optional<ConnectCounter>& counter,
                                                   const ConnectionConfig& config,
                                                   const std::stop_token& stop, base::Runtime& runtime,
                                                   const RenewalSchedule& schedule) {
    const SslMode mode = effective_ssl_mode(config);
    if (auto ca = read_ca_certificate(mode, config.ssl_ca); !ca) {
        return std::unexpected(DbError(std::move(ca.error())));
    }
    const PoolOptions settings = pool_options(counter);
    MySqlConnectOptions options;
    options.host = config.host.value_or("localhost");
    options.port = config.port.value_or(3306);
    // The fallback to root is applied first, so the IAM name is also derived from root when no
    // user is configured.
    const std::string user = config.username.value_or("root");
    options.user = uses_iam(config) ? gcp_iam_database_user(DbType::MySQL, user) : user;
    options.ssl_mode = mode;
    if (!config.database.empty()) {
        options.database = config.database;
    }
    if (uses_iam(config)) {
        // MySQL's usual password plugins send a value computed from the password, but the server
        // needs the token itself, which only the cleartext plugin delivers. It is switched on for
        // IAM alone, so an ordinary password is not sent that way.
        options.cleartext_plugin = true;
    } else if (config.password) {
        options.password = config.password;
    }
    options.ssl_ca = config.ssl_ca;

    auto pool =
        uses_iam(config)
            ? open_iam_pool<MySqlConnection>(std::move(options), settings, config, stop, runtime, schedule)
            : open_pool<MySqlConnection>(std::move(options), settings, mode, DbType::MySQL, stop);
    if (!pool) {
        return std::unexpected(with_hints(std::move(pool.error()), config));
    }
    const auto dialect = session_dialect(**pool, DbType::MySQL, stop);
    return DbConnection(DbConnection::MySql{std::move(*pool), dialect});
}

std::expected<DbConnection, DbError> connect_sqlite(const std::optional<ConnectCounter>& counter,
                                                    const ConnectionConfig& config,
                                                    const std::stop_token& stop) {
    // Of the connection settings only the database field is used: a local file has no host, login
    // or TLS mode. For the same reason errors are returned without the connection hints.
    auto options = sqlite_connect_options(config.database);
    if (!options) {
        return std::unexpected(std::move(options.error()));
    }
    auto pool = SqlitePool::open(std::move(*options), pool_options(counter), stop);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }
    return DbConnection(DbConnection::Sqlite{std::move(*pool)});
}

// SQL Server and Azure SQL: one client in a shared session. Without a counter Azure SQL
// goes straight to its sign-in; with one both go through sqlserver_connect, which picks it.
std::expected<DbConnection, DbError> connect_sqlserver(std::optional<ConnectCounter> counter,
                                                       const ConnectionConfig& config, const std::stop_token& stop) {
    auto client = counter ? sqlserver_connect(config, stop)
                          : (config.db_type == DbType::Azure ? acquire_azure_sql_token(config, stop)
                                                             : sqlserver_client_config(config, stop));
    if (!client) {
        return std::unexpected(sqlserver_db_error(client.error()));
    }
    // The counter is moved only here, after the choice of client above has tested it. The session
    // keeps it from now on.
    auto session = new_sqlserver_session(config, std::move(*client), std::move(counter));
    // The session is of the same kind in both cases. The alternative chosen here is what db_type
    // later reports, so it must follow the configured type.
    if (config.db_type == DbType::Azure) {
        return DbConnection(DbConnection::Azure{std::move(session)});
    }
    return DbConnection(DbConnection::SqlServer{std::move(session)});
}

// Redis: one handle with the saved connection's parameters, checked with a PING. Prefer
// tries TLS (unverified) first and goes plain only when TLS itself fails; the modes that
// require TLS never fall back, so their password never travels in the clear.
std::expected<DbConnection, DbError> connect_redis(const ConnectionConfig& config, const std::stop_token& stop) {
    namespace redis = nosql::redis;
    // A missing host and one made only of white space both end up as the loopback address below,
    // while a host with spaces around it is used without them.
    const std::string_view host = config.host ? sql::scan::trim_white_space(*config.host) : std::string_view{};
    // Redis selects its database by number, so text that does not parse ends the connect before
    // anything is opened.
    auto db = redis::parse_db_number(config.database, 0);
    if (!db) {
        return std::unexpected(DbError(std::move(db.error())));
    }
    redis::RedisParams params;
    params.client.host = host.empty() ? std::string("127.0.0.1") : std::string(host);
    params.client.port = config.port.value_or(6379);
    params.client.db = *db;
    // An absent or empty user is left unset, so a saved password can still be given without a user
    // name.
    if (auto user = effective_username(config); user && !user->empty()) {
        params.client.user = std::move(*user);
    }
    if (config.password && !config.password->empty()) {
        params.client.password = config.password;
    }
    // An unset mode counts as Prefer, which matters twice below: it gives no host check, and it
    // enables prefer_tls when no fixed TLS mode applies.
    const SslMode mode = config.ssl_mode.value_or(SslMode::Prefer);
    if (const auto tls = nosql_tls_mode(config)) {
        resp::TlsOptions options;
        options.verify = tls->verify;
        // Checking the chain and checking the host name are separate decisions. Only VerifyFull
        // asks for the name, while the modes that verify without it accept a valid certificate
        // issued for another host.
        options.check_host = mode == SslMode::VerifyFull;
        // The CA file is read only when certificates are verified; otherwise a wrong path has no
        // effect. Its content is converted to PEM before it becomes an extra root.
        if (tls->verify && config.ssl_ca) {
            auto content = read_ca_file(*config.ssl_ca);
            if (!content) {
                return std::unexpected(DbError(redis::redis_connect_error(config.ssl_ca->string(), content.error())));
            }
            auto pem = resp::certificates_as_pem(*content);
            if (!pem) {
                return std::unexpected(DbError(redis::redis_params_error(pem.error())));
            }
            options.extra_roots_pem = std::move(*pem);
        }
        params.client.tls = std::move(options);
    } else {
        // Reached when no fixed TLS mode applies. Prefer sets the flag and Disable leaves it
        // false, so only Prefer makes a TLS attempt here.
        params.prefer_tls = mode == SslMode::Prefer;
    }
    // Building the handle reports no failure, so the PING is the first step that can reveal a
    // wrong host, port or password. Without it such a mistake would surface only at the first
    // command.
    auto handle = std::make_shared<redis::RedisHandle>(std::move(params), *db);
    if (auto ping = redis::redis_ping(handle, stop); !ping) {
        return std::unexpected(DbError(std::move(ping.error())));
    }
    return DbConnection(DbConnection::Redis{std::move(handle)});
}

using Params = std::optional<std::span<const std::optional<std::string>>>;

template <typename PoolPtr>
std::expected<records::QueryResult, DbError> run_pooled(const PoolPtr& pool,
                                                        std::optional<std::uint64_t> limit,
                                                        std::string_view sql, const Params& params,
                                                        const std::stop_token& stop) {
    auto lent = pool->acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    // Absent parameters and an empty list are different: without a value the statement takes the
    // plain road, while an empty span still takes the parameter road.
    return params ? (*lent)->execute_params(sql, *params, limit, stop) : (*lent)->execute(sql, limit, stop);
}

// The connection stays on loan until the last row has been delivered, so a slow row callback keeps
// it from other users. A callback that queries the same pool needs a second connection.
template <typename PoolPtr>
std::expected<records::QueryResult, DbError> stream_pooled(const PoolPtr& pool, std::string_view sql,
                                                           const Params& params,
                                                           const records::RowStream& stream,
                                                           const std::stop_token& stop) {
    auto lent = pool->acquire(stop);
    if (!lent) {
        return std::unexpected(std::move(lent.error()));
    }
    return (*lent)->execute_streaming(sql, params, stream, stop);
}

// Either road on whatever engine the connection has; the elapsed time includes the wait for
// a pooled connection.
std::expected<records::QueryResult, DbError> run_on(std::optional<std::uint64_t> limit,
                                                    const DbConnection& connection, std::string_view sql,
                                                    const Params& params, const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    const DbType type = connection.db_type();
    auto result = std::visit(
        [&](const auto& held) -> std::expected<records::QueryResult, DbError> {
            // The branch is chosen by member name: a payload with a pool member is lent from, and
            // one with a session member goes to the SQL Server functions. A new payload type that
            // uses either name joins that branch, so it must offer the same interface.
            if constexpr (requires { held.pool; }) {
                return run_pooled(held.pool, limit, sql, params, stop);
            } else if constexpr (requires { held.session; }) {
                auto outcome = params ? sqlserver_execute_params(limit, held.session, sql, *params, stop)
                                      : sqlserver_execute(limit, held.session, sql, stop);
                if (!outcome) {
                    return std::unexpected(sqlserver_db_error(outcome.error()));
                }
                return std::move(*outcome);
            } else if (type == DbType::MongoDB || type == DbType::Redis) {
                return std::unexpected(DbError(fmt::format("Opération SQL indisponible pour {}", type)));
            } else {
                return std::unexpected(DbError(fmt::format("Connexion {} pas encore disponible", type)));
            }
        },
        connection.payload());
    if (result) {
        // Only a success is stamped; an error carries no time. The cast drops fractions, so 1.9 ms
        // is stored as 1 and anything under a millisecond as 0.
        result->execution_time_ms = static_cast<records::ExecutionMillis>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
    }
    return result;
}

}  // namespace

// Copies of a DbConnection point to this one payload, so closing it through one copy affects them
// all.
DbConnection::DbConnection(Variant payload) : shared_(std::make_shared<Shared>(std::move(payload))) {}

// Marking is explicit because others can hold a share of the pool too. The IAM renewal task does,
// so letting go of this share would not destroy the pool, and the task would go on renewing tokens
// for a pool nobody uses.
DbConnection::Shared::~Shared() {
    // The last share is gone: no one can hand these pools work any more.
    std::visit(
        [](auto& held) {
            if constexpr (requires { held.pool; }) {
                if (held.pool) {
                    held.pool->mark_closed();
                }
            }
        },
        payload);
}

DbType DbConnection::db_type() const noexcept {
    // The alternatives of Variant must stand in the same order as the enumerators of DbType.
    // Moving or inserting one on a single side makes connections report the wrong engine, with no
    // error at the cast.
    return static_cast<DbType>(shared_->payload.index());
}

sql::SqlDialect DbConnection::sql_dialect() const noexcept {
    return std::visit(
        [this](const auto& held) {
            // A payload with a dialect member answers with the value stored in it, which connect
            // reads from a live session for PostgreSQL and MySQL. The others get the default for
            // their type.
            if constexpr (requires { held.dialect; }) {
                return held.dialect;
            } else {
                return sql::default_dialect(db_type());
            }
        },
        shared_->payload);
}

std::optional<std::string> effective_username(const ConnectionConfig& config) {
    // A MongoDB URI that is not blank takes precedence over the separate user name field. A URI
    // made only of white space counts as absent.
    if (config.db_type == DbType::MongoDB && config.uri && !sql::scan::trim_white_space(*config.uri).empty()) {
        return std::nullopt;
    }
    if (!config.username) {
        return std::nullopt;
    }
    if (config.db_type == DbType::Redis) {
        // These are the customary administrator names of PostgreSQL and SQL Server, and for Redis
        // they count as no user at all. Trimming serves the comparison only: sa with spaces around
        // it is dropped too, while any other name is returned as it was written.
        const std::string_view trimmed = sql::scan::trim_white_space(*config.username);
        if (trimmed == "postgres" || trimmed == "sa") {
            return std::nullopt;
        }
    }
    return config.username;
}

std::expected<DbConnection, DbError> connect(std::optional<ConnectCounter> counter,
                                             const ConnectionConfig& config, std::stop_token stop,
                                             base::Runtime& runtime) {
    return connect(std::move(counter), config, std::move(stop), runtime, RenewalSchedule{});
}

std::expected<DbConnection, DbError> connect(std::optional<ConnectCounter> counter,
                                             const ConnectionConfig& config, std::stop_token stop,
                                             base::Runtime& runtime, const RenewalSchedule& renewal) {
    const DbType type = config.db_type;
    // A counter asks for manual transaction mode, which these two engines do not offer here.
    // Refusing first means that no connection is opened only to be thrown away.
    if (counter && (type == DbType::MongoDB || type == DbType::Redis)) {
        return std::unexpected(DbError(fmt::format("Mode transaction manuel indisponible pour {}", type)));
    }
    switch (type) {
        // The pooled engines only read the counter to build their pool options, whereas the SQL
        // Server road takes ownership because its session stores it.
        case DbType::Postgres:
            return connect_postgres(counter, config, stop, runtime, renewal);
        case DbType::MySQL:
            return connect_mysql(counter, config, stop, runtime, renewal);
        case DbType::SQLite:
            return connect_sqlite(counter, config, stop);
        case DbType::SQLServer:
        case DbType::Azure:
            return connect_sqlserver(std::move(counter), config, stop);
        case DbType::MongoDB:
            return connect_mongo(config);
        case DbType::Redis:
            return connect_redis(config, stop);
    }
    // The switch has no default, so a type without a case ends up here with an error and not with
    // an empty connection.
    return std::unexpected(DbError(fmt::format("Connexion {} pas encore disponible", type)));
}

// The parameter is a share of its own, so the payload stays alive during the call even if the
// caller gave up its last copy. Copies held elsewhere remain valid objects, but their pool is
// closed. Payloads with neither a pool nor a session need no step here and are released with their
// last share.
void close_connection(DbConnection connection) {
    std::visit(
        [](auto& held) {
            if constexpr (requires { held.pool; }) {
                if (held.pool) {
                    held.pool->close();
                }
            } else if constexpr (requires { held.session; }) {
                // Other shares may outlive this one: an open manual transaction must not.
                if (held.session) {
                    close_sqlserver_session(held.session);
                }
            }
        },
        connection.shared_->payload);
}

std::expected<records::QueryResult, DbError> execute_query(std::optional<std::uint64_t> limit,
                                                           const DbConnection& connection,
                                                           std::string_view sql, std::stop_token stop) {
    return run_on(limit, connection, sql, std::nullopt, stop);
}

std::expected<records::QueryResult, DbError> execute_query_params(
    std::optional<std::uint64_t> limit, const DbConnection& connection, std::string_view sql,
    std::span<const std::optional<std::string>> params, std::stop_token stop) {
    // The span becomes a present value even when it is empty, so this call always takes the
    // parameter road, unlike execute_query.
    return run_on(limit, connection, sql, params, stop);
}

std::expected<records::QueryResult, DbError> execute_query_streaming(
    const DbConnection& connection, std::string_view sql,
    std::optional<std::span<const std::optional<std::string>>> params, const records::RowStream& stream,
    std::stop_token stop) {
    // The three pooled engines hand over rows as they arrive. They return here directly, without
    // passing run_on, so the elapsed time is not stamped by this file for them.
    if (const auto* pooled = std::get_if<DbConnection::Postgres>(&connection.payload())) {
        return stream_pooled(pooled->pool, sql, params, stream, stop);
    }
    if (const auto* pooled = std::get_if<DbConnection::MySql>(&connection.payload())) {
        return stream_pooled(pooled->pool, sql, params, stream, stop);
    }
    if (const auto* pooled = std::get_if<DbConnection::Sqlite>(&connection.payload())) {
        return stream_pooled(pooled->pool, sql, params, stream, stop);
    }
    // Engines without a row-by-row road: the whole result, then its rows one by one.
    auto whole = run_on(std::nullopt, connection, sql, params, stop);
    // The fallback ran without a row limit, so the full result is in memory before the first
    // callback. A failure is returned with neither callback having been called.
    if (!whole) {
        return whole;
    }
    // Columns are announced before any row, and this callback may be left unset. on_row is called
    // without such a test, so it must be set whenever there are rows.
    if (stream.on_columns) {
        stream.on_columns(whole->columns);
    }
    // One buffer serves all rows, and its views point into the stored result. A callback that
    // keeps a cell beyond its own call has to copy the text.
    std::vector<std::string_view> cells;
    for (const records::RowView row : whole->rows) {
        cells.assign(row.begin(), row.end());
        // A false return stops the delivery after the current row. With five rows and false on the
        // second, three are never delivered and the result is marked truncated; false on the last
        // row marks it too.
        if (!stream.on_row(cells)) {
            whole->truncated = true;
            break;
        }
    }
    // The rows have already gone to the callback, so the returned result keeps its columns, time
    // and truncated flag but no rows. This must come after the loop, because the cells point into
    // the store it replaces.
    whole->rows = records::RowStore{};
    return whole;
}

}  // namespace ql::engine::db
