// One physical PostgreSQL connection over libpq: opening it with the engine's TLS and
// password rules, running one SQL text as an unnamed prepared statement with rows streamed
// under an optional row limit, and building the QueryResult with the engine's cell texts.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"
#include "engine/records/postgres_values.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_stream.hpp"
#include "engine/sql/statements.hpp"

// libpq's handles, kept out of this header so callers need not see libpq.
struct pg_conn;
struct pg_cancel;
struct pg_result;

namespace ql::engine::db {

struct PgConnectOptions {
    std::string host = "localhost";
    std::uint16_t port = 5432;
    std::string user = "postgres";
    // Unset: libpq looks the password up in PGPASSFILE, else ~/.pgpass.
    std::optional<std::string> password;
    std::optional<std::string> dbname;
    config::SslMode ssl_mode = config::SslMode::Prefer;
    // Trusted roots in every mode; the verifying modes fall back to the system's roots.
    std::optional<std::filesystem::path> ssl_root_cert;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{30}};
};

// The cell text of `column` of row `row` of a libpq result in text format: NULL_MARK for
// NULL or a column beyond the row.
[[nodiscard]] std::string postgres_cell_text(const pg_result* rows, int row, int column);

// Builds a QueryResult from libpq results of one result set, fed in arrival order (whole
// results or single rows). Columns come from the result's description, so a result set
// without rows still names its columns.
class PgResultBuilder {
public:
    // Takes the columns from the first result fed (later calls keep them).
    void describe(const pg_result* result);
    // Appends every row of `result` (described first when nothing was).
    void append_rows(const pg_result* result);
    // Hands every row of `result` to `on_row` instead of keeping it (described first when
    // nothing was); false when `on_row` asked to stop.
    [[nodiscard]] bool stream_rows(const pg_result* result,
                                   const std::function<bool(std::span<const std::string_view>)>& on_row);
    [[nodiscard]] std::size_t row_count() const noexcept { return result_.rows.size(); }
    // Rows handed to a stream so far.
    [[nodiscard]] std::uint64_t streamed_count() const noexcept { return streamed_; }
    // The columns with their type names filled by `type_name`.
    template <typename TypeName>
    [[nodiscard]] std::vector<records::Column> named_columns(TypeName&& type_name) const {
        std::vector<records::Column> columns = result_.columns;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            columns[i].type_name = type_name(types_[i]);
        }
        return columns;
    }
    [[nodiscard]] bool described() const noexcept { return described_; }
    // The column type ids, for naming them.
    [[nodiscard]] const std::vector<records::PgOid>& column_types() const noexcept { return types_; }
    // The result: rows_affected is the row count when rows are held, else `rows_affected`.
    // Column type names are filled by `type_name`.
    template <typename TypeName>
    [[nodiscard]] records::QueryResult finish(std::uint64_t rows_affected, TypeName&& type_name) && {
        for (std::size_t i = 0; i < result_.columns.size(); ++i) {
            result_.columns[i].type_name = type_name(types_[i]);
        }
        result_.rows_affected = result_.rows.empty() ? rows_affected : result_.rows.size();
        result_.rows.trim_spare_capacity();
        return std::move(result_);
    }

private:
    records::QueryResult result_;
    std::vector<records::PgOid> types_;
    std::vector<std::string> scratch_;     // one converted cell per column
    std::vector<std::string_view> cells_;  // the row being appended
    std::uint64_t streamed_ = 0;
    bool described_ = false;
};

// `rows` (libpq results of one result set, in order) and the summed completion counts as
// one QueryResult; built-in type names only (others show their type id).
[[nodiscard]] records::QueryResult postgres_result_from_rows(const std::vector<const pg_result*>& rows,
                                                             std::uint64_t rows_affected);

// The row events whose rules and statement-level triggers a statement touching many rows
// at once would set off differently from one statement a row.
enum class PgRowEvent { Insert, Update };

// A query giving the number of `event` rules and statement-level `event` triggers of the
// table named by its one parameter ($1, text, resolved as the server resolves the name).
[[nodiscard]] std::string postgres_statement_effects_query(PgRowEvent event);

// One statement of a pipelined set, with its parameters bound as by execute_params.
struct PgPipelineStatement {
    std::string_view sql;
    std::span<const std::optional<std::string>> params;
};

class PgConnection {
public:
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Connects, giving up at the options' connect_timeout or when `stop` fires.
    [[nodiscard]] static std::expected<std::unique_ptr<PgConnection>, DbError> open(
        const PgConnectOptions& options, std::stop_token stop);

    // A cheap round trip, as the pool's test before handing an idle connection out.
    [[nodiscard]] bool is_healthy();
    // False once a call was interrupted or its result left unread: the pool must close it.
    [[nodiscard]] bool is_clean() const noexcept { return clean_; }
    // True while the session is inside a transaction (opened by BEGIN, or implicitly): such
    // a connection must not go back to the pool, or the next user would run inside it.
    [[nodiscard]] bool in_transaction() const noexcept;
    // How this session reads SQL text: with standard_conforming_strings off a backslash
    // escapes in every '…' string.
    [[nodiscard]] sql::SqlDialect sql_dialect() const noexcept;

    // Runs `sql` as one unnamed prepared statement without parameters. Keeps the rows of
    // the first result set with rows, at most `limit` of them (`truncated` when more came).
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute(std::string_view sql,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::stop_token stop);

    // The same with `params` bound to $1, $2, … as texts of a type the server infers
    // (nullopt is NULL). The count must match the statement's: the server refuses it else.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_params(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::optional<std::uint64_t> limit, std::stop_token stop);

    // The same with each parameter's type given by its id (0 leaves it to the server), for
    // values whose type the text cannot name, such as arrays of a column's type.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_typed(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::span<const records::PgOid> types, std::stop_token stop);

    // The type ids the server gives the parameters of `sql`, which is prepared (as the
    // unnamed statement) but not run; its error is the one running it would give.
    [[nodiscard]] std::expected<std::vector<records::PgOid>, DbError> describe_params(std::string_view sql,
                                                                                      std::stop_token stop);

    // `sql` (with `params` bound as by execute_params when given) with the rows of its first
    // result set that has rows handed to `stream` one by one instead of kept: libpq holds
    // one row at a time. rows_affected counts the rows handed over; a stream that asks to
    // stop ends the statement as a row limit does (`truncated`).
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_streaming(
        std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
        const records::RowStream& stream, std::stop_token stop);

    // Sends the statements without waiting for each answer (libpq's pipeline mode), with
    // one synchronisation point at the end, and gives, in order, each one's row count or
    // error. They run in the caller's transaction, or else in one implicit transaction;
    // after the first failure no later statement runs (its outcome says so). The outer
    // error is the connection's: a stop (the running statement is cancelled) or a broken
    // link; the connection is then not clean.
    [[nodiscard]] std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError>
    execute_pipelined(std::span<const PgPipelineStatement> statements, std::stop_token stop);

    // Runs `sql`, a COPY … FROM STDIN, with `data` (COPY text format) as its input: the
    // rows copied, or the statement's error (nothing of it then took effect).
    [[nodiscard]] std::expected<std::uint64_t, DbError> copy_from(std::string_view sql, std::string_view data,
                                                                  std::stop_token stop);

private:
    PgConnection();

    [[nodiscard]] std::expected<records::QueryResult, DbError> run(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::optional<std::uint64_t> limit, const std::stop_token& stop,
        const records::RowStream* stream = nullptr, std::span<const records::PgOid> types = {});

    // The error of a call that cannot start: the link is lost, an earlier call left the
    // connection busy, or the stop came already. Else readies the stop's wake-up.
    [[nodiscard]] std::optional<DbError> refuse_if_unusable(const std::stop_token& stop);
    // The error of a call libpq could not send; the connection stays clean when it is
    // still idle.
    [[nodiscard]] DbError send_failure();

    enum class Wait { Ready, Stopped, TimedOut, Failed };
    // Waits until libpq has a whole result to hand out (or the stop or deadline comes).
    Wait wait_for_result(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Waits for the socket to be readable (or writable) during the connect handshake.
    Wait wait_socket(bool for_write, std::chrono::steady_clock::time_point deadline);
    void clear_wake() noexcept;
    void wake() noexcept;
    // Asks the server to stop the running statement (blocking, on the calling thread).
    void send_cancel() noexcept;
    // Reads and drops what is left of the running statement. Returns the server's error
    // for it when it failed other than by a cancel request; `stopped` when the stop came.
    std::optional<DbError> drain(bool& stopped);
    [[nodiscard]] std::string type_name(records::PgOid type) const;
    // Looks up the names of the catalogue types among `types` not known yet.
    void learn_type_names(const std::vector<records::PgOid>& types, const std::stop_token& stop);
    [[nodiscard]] DbError connection_error() const;
    // Runs a command that returns no rows, waiting for it; its error, if any.
    std::optional<DbError> run_command(const char* sql);
    // Waits for every result of the command just sent (until `deadline`, if any), hands
    // each successful one to `on_done` (when set), and gives the first failure.
    std::optional<DbError> await_command(std::optional<std::chrono::steady_clock::time_point> deadline,
                                         const std::function<void(const pg_result*)>& on_done);
    // Puts back a decoder setting that `sql` (just run) changed, or marks the connection
    // for closing when that fails.
    void keep_decoder_settings(std::string_view sql);

    pg_conn* conn_ = nullptr;
    pg_cancel* cancel_ = nullptr;
    int wake_fd_ = -1;
    bool clean_ = true;
    std::chrono::milliseconds timeout_{};
    std::unordered_map<records::PgOid, std::string> type_names_;
};

}  // namespace ql::engine::db
