/*
 * Runs statements over one libpq connection without blocking on its answers: a call sends a
 * request, then polls the socket together with an eventfd until libpq holds a complete result. A
 * stop request writes to the eventfd from a stop callback, which wakes the poll so the waiting
 * call can send a cancel request. Calls begin by refusing an unusable connection and read results
 * until libpq returns null, which is what frees it for the next command. The clean_ flag is
 * cleared when answers may be left unread or a session setting cannot be put back, and later calls
 * then refuse. Rows pass through a builder, which stores them or hands them to a stream.
 */
#include "engine/db/postgres.hpp"

#include <libpq-fe.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/log.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::db {
namespace {

using Clock = std::chrono::steady_clock;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The server's code for a statement stopped by a cancel request.
constexpr std::string_view query_canceled_state = "57014";

// Gives the stop paths one text and one kind, so a caller can tell a stop from a timeout or a
// server error by the kind alone.
DbError cancelled_error() {
    return DbError{"Requête annulée", FailureKind::Cancelled};
}

// Strips the end only; libpq ends its messages with a newline. Text made of blanks becomes empty,
// which result_error() relies on to try the next source.
std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// What kind of failure a libpq message reports: TLS and broken-stream failures decide
// the second attempt without TLS.
FailureKind failure_kind(std::string_view message) {
    // The server answered (a pg_hba.conf refusal names "SSL encryption", a missing client
    // certificate is refused by the server): the channel itself worked.
    if (contains(message, "FATAL:")) {
        return FailureKind::Other;
    }
    // Tested before the stream words because one message can fit both: "SSL SYSCALL error: EOF
    // detected" has to count as a TLS failure, not as a broken stream.
    if (contains(message, "SSL") || contains(message, "certificate")) {
        return FailureKind::Tls;
    }
    // The search is case-sensitive, which is why both spellings of "connection reset" are listed.
    for (std::string_view io :
         {"server closed the connection unexpectedly", "Connection reset", "connection reset", "EOF",
          "Software caused connection abort", "Connection aborted", "could not receive data from server",
          "invalid", "lost synchronization"}) {
        if (contains(message, io)) {
            return FailureKind::ConnectionIo;
        }
    }
    return FailureKind::Other;
}

// These are the exact words libpq accepts for its sslmode setting. The final return covers a value
// outside the enumeration.
std::string_view ssl_mode_name(config::SslMode mode) {
    switch (mode) {
        case config::SslMode::Disable:
            return "disable";
        case config::SslMode::Prefer:
            return "prefer";
        case config::SslMode::Require:
            return "require";
        case config::SslMode::VerifyCa:
            return "verify-ca";
        case config::SslMode::VerifyFull:
            return "verify-full";
    }
    return "prefer";
}

// The system's bundle of trusted roots (OpenSSL's default file, SSL_CERT_FILE honoured):
// libpq would otherwise look for ~/.postgresql/root.crt.
std::string system_root_certificates() {
    // OpenSSL supplies the variable's name. A variable that is set but empty counts as unset, so
    // the built-in path is used.
    if (const char* from_env = std::getenv(X509_get_default_cert_file_env());
        from_env != nullptr && *from_env != 0) {
        return from_env;
    }
    return X509_get_default_cert_file();
}

void log_notice(void* /*arg*/, const char* message) {
    // libpq would print notices and warnings on stderr, under the terminal front end's
    // screen; they belong in debug.log, filtered like the program's own records.
    std::string_view text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // The message is passed as an argument to "{}", so braces in the server's text are not read as
    // format fields.
    base::log(text.starts_with("WARNING") ? base::LogLevel::Warn : base::LogLevel::Info,
              "quietLighthouse::engine::db::postgres", "{}", text);
}

// The error of a failed result: the server's primary message when the server sent one,
// else libpq's own text (a lost connection).
DbError result_error(const PGresult* result, PGconn* conn) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary != nullptr) {
        // The text skips failure_kind(): the server answered, so a word such as "invalid" in
        // "invalid input syntax" says nothing about the state of the channel.
        return DbError{fmt::format("error returned from database: {}", primary)};
    }
    std::string message = trimmed(PQresultErrorMessage(result));
    if (message.empty()) {
        message = trimmed(PQerrorMessage(conn));
    }
    return DbError{message, failure_kind(message)};
}

// Compares the SQLSTATE rather than the message, because the server may send the message in
// another language.
bool is_cancel_result(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && std::string_view{state} == query_canceled_state;
}

// PQcmdTuples gives an empty string for commands that have no count, which yields 0. For "42" the
// total goes 0, 4, then 4 * 10 + 2 = 42.
std::uint64_t completion_count(PGresult* result) {
    const char* text = PQcmdTuples(result);
    std::uint64_t count = 0;
    for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) {
        count = count * 10 + static_cast<std::uint64_t>(*text - '0');
    }
    return count;
}

// libpq's parameter arrays. Text format with type 0: the server parses each value as the
// type it infers, as it would a quoted literal. A text format value ends at its first NUL,
// which would cut it short unseen; such a value goes in binary format with its length, so
// the server sees every byte (and refuses the NUL in text types).
struct ParamArrays {
    // These point into the caller's strings, which must stay alive and unchanged until the libpq
    // send call returns. The three arrays keep the same length, one entry per parameter.
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    [[nodiscard]] int count() const noexcept { return static_cast<int>(values.size()); }
};

// libpq takes counts and lengths as int, so larger sizes are refused here instead of being cut by
// the casts.
std::expected<ParamArrays, DbError> param_arrays(std::span<const std::optional<std::string>> params) {
    if (params.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(DbError{"too many parameters"});
    }
    ParamArrays arrays;
    arrays.values.reserve(params.size());
    arrays.lengths.reserve(params.size());
    arrays.formats.reserve(params.size());
    for (const auto& param : params) {
        // A null pointer is how libpq is told of an SQL NULL; an empty string keeps a valid
        // pointer and stays an empty string.
        arrays.values.push_back(param ? param->c_str() : nullptr);
        const bool has_nul = param && param->find('\0') != std::string::npos;
        if (has_nul && param->size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return std::unexpected(DbError{"parameter value too long"});
        }
        // libpq ignores the length of a text format value, so 0 will do. The three bytes 'a', NUL,
        // 'b' give length 3 and format 1.
        arrays.lengths.push_back(has_nul ? static_cast<int>(param->size()) : 0);
        arrays.formats.push_back(has_nul ? 1 : 0);
    }
    return arrays;
}

bool is_read_only(std::string_view sql) {
    return sql::is_read_only_statement(sql);
}

// A read whose row locks (FOR SHARE, FOR KEY SHARE) would go with a rolled-back savepoint.
bool takes_row_locks(std::string_view sql) {
    // A match costs little: inside a transaction the read then goes without a savepoint, and a cut
    // read is drained to its end instead of cancelled.
    for (const auto& token : sql::analysis_tokens(sql)) {
        if (sql::token_is_keyword(token, "SHARE")) {
            return true;
        }
    }
    return false;
}

// The session settings the cell decoders read values in, and the value each must keep:
// ISO dates (the day/month order of the user's input is left alone), the postgres
// interval style, floats with every digit that tells them apart, UTF-8 text.
struct DecoderSetting {
    const char* name;       // as the server reports it
    const char* restore;    // the statement that puts it back
    std::string_view want;  // the reported value must start with this
};
// These are settings the server reports by itself, so they can be checked without a round trip.
// DateStyle is matched on "ISO," because the report also carries the field order, as in "ISO,
// DMY", which the SET leaves alone.
constexpr std::array<DecoderSetting, 3> REPORTED_SETTINGS{{
    {"DateStyle", "SET DateStyle = ISO", "ISO,"},
    {"IntervalStyle", "SET IntervalStyle = postgres", "postgres"},
    {"client_encoding", "SET client_encoding = 'UTF8'", "UTF8"},
}};
// extra_float_digits is not reported: it is set at connect (over the role's, the
// database's or PGOPTIONS' value), and a statement that names it is followed by a reset.
constexpr const char* FLOAT_DIGITS_RESTORE = "SET extra_float_digits = 3";

// Searches the whole text, comments and string literals included: a needless match costs one extra
// SET, while a missed one would leave floats short of digits. The sum in the loop bound avoids an
// underflow when the text is shorter than the name.
bool mentions_float_digits(std::string_view sql) {
    constexpr std::string_view name = "extra_float_digits";
    for (std::size_t i = 0; i + name.size() <= sql.size(); ++i) {
        if (sql::scan::equals_ascii_ci(sql.substr(i, name.size()), name)) {
            return true;
        }
    }
    return false;
}

// The length comes from libpq, so bytes after an embedded NUL are kept. The view is valid as long
// as the result it points into.
std::string_view value_of(const PGresult* result, int row, int column) {
    return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

}  // namespace

std::string postgres_cell_text(const pg_result* rows, int row, int column) {
    // A column outside the result reads like an SQL NULL, so callers get the null mark rather than
    // an error.
    if (column < 0 || column >= PQnfields(rows) || PQgetisnull(rows, row, column) != 0) {
        return std::string(base::NULL_MARK);
    }
    // The decoded text may lie in this buffer or in the result, so it is copied into a string
    // before the function returns.
    std::string scratch;
    return std::string(records::pg_value_text(PQftype(rows, column), value_of(rows, row, column), scratch));
}

// Takes effect on the first result alone, so it may be called for each one that arrives. Column
// names and type ids are copied out here, and type names are left to the function given at the
// end.
void PgResultBuilder::describe(const pg_result* result) {
    if (described_) {
        return;
    }
    described_ = true;
    const int width = PQnfields(result);
    result_.columns.reserve(static_cast<std::size_t>(width));
    types_.reserve(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c) {
        result_.columns.push_back(records::Column{PQfname(result, c), {}, true, false});
        types_.push_back(PQftype(result, c));
    }
    // One scratch buffer and one cell per column, reused from row to row so that a long result
    // does not allocate them again.
    scratch_.resize(types_.size());
    cells_.resize(types_.size());
}

void PgResultBuilder::append_rows(const pg_result* result) {
    describe(result);
    const int count = PQntuples(result);
    // The width is that of the first described result, so later results given to the same builder
    // must have the same columns.
    const int width = static_cast<int>(types_.size());
    // In single-row mode results hold one row each, so the sizing pass is skipped and the store
    // grows on its own.
    if (count > 1) {
        // A whole result: reserve once so the store holds no growth slack.
        std::size_t text_bytes = 0;
        for (int r = 0; r < count; ++r) {
            for (int c = 0; c < width; ++c) {
                text_bytes += static_cast<std::size_t>(PQgetlength(result, r, c));
            }
        }
        result_.rows.reserve(static_cast<std::size_t>(count) * types_.size(), text_bytes);
    }
    for (int r = 0; r < count; ++r) {
        for (int c = 0; c < width; ++c) {
            const auto column = static_cast<std::size_t>(c);
            if (PQgetisnull(result, r, c) != 0) {
                cells_[column] = base::NULL_MARK;
            } else {
                // The cell may be a view into its scratch buffer. Each column has its own, because
                // one shared buffer would be overwritten by the next column before the row is
                // handed over.
                cells_[column] =
                    records::pg_value_text(types_[column], value_of(result, r, c), scratch_[column]);
            }
        }
        result_.rows.append_row(cells_);
    }
}

// Converts rows as append_rows() does but keeps none. The cells are views that the next row
// overwrites, so the callback must copy what it wants to keep. A false return means the callback
// asked to stop.
bool PgResultBuilder::stream_rows(const pg_result* result,
                                  const std::function<bool(std::span<const std::string_view>)>& on_row) {
    describe(result);
    const int count = PQntuples(result);
    const int width = static_cast<int>(types_.size());
    for (int r = 0; r < count; ++r) {
        for (int c = 0; c < width; ++c) {
            const auto column = static_cast<std::size_t>(c);
            if (PQgetisnull(result, r, c) != 0) {
                cells_[column] = base::NULL_MARK;
            } else {
                cells_[column] =
                    records::pg_value_text(types_[column], value_of(result, r, c), scratch_[column]);
            }
        }
        // Counted before the callback runs, so the row on which the callback stops is part of the
        // total.
        ++streamed_;
        if (!on_row(cells_)) {
            return false;
        }
    }
    return true;
}

// Builds a result from libpq rows with no connection at hand, so a type that is not built in is
// shown by its numeric id. The parts must share one set of columns.
records::QueryResult postgres_result_from_rows(const std::vector<const pg_result*>& rows,
                                               std::uint64_t rows_affected) {
    PgResultBuilder builder;
    for (const pg_result* part : rows) {
        builder.append_rows(part);
    }
    return std::move(builder).finish(rows_affected, [](records::PgOid type) {
        auto name = records::pg_builtin_type_name(type);
        return name ? std::string(*name) : fmt::format("{}", type);
    });
}

PgConnection::PgConnection() = default;

// The gate at the start of the public calls. A lost connection is reported first, with libpq's own
// text, then answers left over from an earlier call, and last a stop that was requested before
// anything was sent.
std::optional<DbError> PgConnection::refuse_if_unusable(const std::stop_token& stop) {
    if (PQstatus(conn_) != CONNECTION_OK) {
        clean_ = false;
        return connection_error();
    }
    if (!clean_ || PQisBusy(conn_) != 0) {
        return DbError{"connection left busy by an interrupted call", FailureKind::ConnectionIo};
    }
    // Comes before the stop check and before the caller registers its callback. A wake left from
    // an earlier call would otherwise look like a stop, while a stop arriving after this line is
    // caught by the check or wakes the poll.
    clear_wake();
    if (stop.stop_requested()) {
        return cancelled_error();
    }
    return std::nullopt;
}

// Copes with a half-built object, since open() can give up before it has a libpq handle or a
// cancel handle.
PgConnection::~PgConnection() {
    if (cancel_ != nullptr) {
        PQfreeCancel(cancel_);
    }
    if (conn_ != nullptr) {
        PQfinish(conn_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

// Runs from a stop callback, possibly on another thread, so it touches the eventfd and leaves
// libpq alone. The descriptor stays readable until it is cleared, so a wake sent before the poll
// starts is not lost.
void PgConnection::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

// One read resets the counter however many wakes were written. The descriptor is non-blocking, so
// with no wake pending the read fails at once, which is harmless.
void PgConnection::clear_wake() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read_bytes = ::read(wake_fd_, &count, sizeof count);
}

// PQcancel uses a connection of its own, so it works while this one is busy, and it blocks until
// the request is delivered. Its failure is ignored because the callers go on to drain the answers
// or give up the connection.
void PgConnection::send_cancel() noexcept {
    std::array<char, 256> message{};
    if (cancel_ != nullptr) {
        [[maybe_unused]] const int sent = PQcancel(cancel_, message.data(), static_cast<int>(message.size()));
    }
}

DbError PgConnection::connection_error() const {
    std::string message = trimmed(PQerrorMessage(conn_));
    return DbError{message, failure_kind(message)};
}

// Waits for the socket in one direction without reading from it, which suits the connection
// handshake and COPY output, where libpq is called again after each wait.
PgConnection::Wait PgConnection::wait_socket(bool for_write, Clock::time_point deadline) {
    while (true) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and report the
        // timeout too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Wait::TimedOut;
        }
        std::array<pollfd, 2> fds{
            pollfd{PQsocket(conn_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
            pollfd{wake_fd_, POLLIN, 0}};
        // The cap keeps the value within an int. Waking after 60 s without an event just goes
        // round the loop, which works out the time left again.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        // Looked at before the socket, so a stop wins when both are ready.
        if (fds[1].revents != 0) {
            return Wait::Stopped;
        }
        // An error or hang-up also counts as ready, because the next libpq call is what turns it
        // into a message.
        if (fds[0].revents != 0) {
            return Wait::Ready;
        }
    }
}

// Returns Ready once PQgetResult can be called without blocking. A result already buffered returns
// before the eventfd is looked at, so a stop is noticed here when there is something to wait for.
// Without a deadline the wait has no limit.
PgConnection::Wait PgConnection::wait_for_result(std::optional<Clock::time_point> deadline) {
    while (PQisBusy(conn_) != 0) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return Wait::TimedOut;
            }
            timeout = static_cast<int>(std::min<long long>(left, 60'000));
        }
        std::array<pollfd, 2> fds{pollfd{PQsocket(conn_), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        if (fds[1].revents != 0) {
            return Wait::Stopped;
        }
        // Input has to be consumed here, since PQisBusy judges what libpq has already read;
        // without it the poll would keep reporting the same bytes.
        if (fds[0].revents != 0 && PQconsumeInput(conn_) == 0) {
            return Wait::Failed;
        }
    }
    return Wait::Ready;
}

// Connects step by step so that a stop or the deadline can end the handshake, then prepares the
// session for the decoders. An early return destroys the half-built object, which releases
// whatever it had acquired.
std::expected<std::unique_ptr<PgConnection>, DbError> PgConnection::open(const PgConnectOptions& options,
                                                                         std::stop_token stop) {
    std::unique_ptr<PgConnection> self(new PgConnection());
    self->timeout_ = options.connect_timeout;
    // Non-blocking because clear_wake() reads it when no wake may be pending, and close-on-exec so
    // that child processes do not inherit it.
    self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->wake_fd_ < 0) {
        return std::unexpected(DbError{fmt::format("eventfd: {}", std::strerror(errno))});
    }
    if (stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    // Declared after the connection, so it is destroyed first: by the time the descriptor is
    // closed, no callback can still write to it.
    std::stop_callback on_stop(stop, [raw = self.get()] { raw->wake(); });

    std::vector<std::pair<std::string, std::string>> settings{
        {"host", options.host},
        {"port", fmt::format("{}", options.port)},
        {"user", options.user},
        {"sslmode", std::string(ssl_mode_name(options.ssl_mode))},
        // Cells are UTF-8 whatever the database's encoding.
        {"client_encoding", "UTF8"},
    };
    // Absent values are left out rather than sent empty, so libpq applies its own defaults for
    // them.
    if (options.dbname) {
        settings.emplace_back("dbname", *options.dbname);
    }
    if (options.password) {
        settings.emplace_back("password", *options.password);
    }
    if (options.ssl_root_cert) {
        settings.emplace_back("sslrootcert", options.ssl_root_cert->string());
    } else if (options.ssl_mode == config::SslMode::VerifyCa ||
               options.ssl_mode == config::SslMode::VerifyFull) {
        settings.emplace_back("sslrootcert", system_root_certificates());
    }
    // These arrays point into the strings of the settings list, so the list must not change from
    // here until the connect call. The null entries mark the end for libpq.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : settings) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: a database name is only ever a name, never a connection string.
    self->conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
    if (self->conn_ == nullptr) {
        return std::unexpected(DbError{"out of memory"});
    }
    // Installed before the handshake is polled, so notices sent during login go to the log as
    // well.
    PQsetNoticeProcessor(self->conn_, log_notice, nullptr);
    if (PQstatus(self->conn_) == CONNECTION_BAD) {
        return std::unexpected(self->connection_error());
    }
    // One deadline for the whole handshake: each wait uses up part of it, so a server that answers
    // slowly at each step cannot stretch the total.
    const auto deadline = Clock::now() + options.connect_timeout;
    // libpq asks for the first wait to be for writing, as if PQconnectPoll had already returned
    // that state.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            return std::unexpected(self->connection_error());
        }
        // The wait fetches the socket anew each time, because libpq may switch to another one when
        // it tries the next address.
        switch (self->wait_socket(state == PGRES_POLLING_WRITING, deadline)) {
            case Wait::Ready:
                break;
            case Wait::Stopped:
                return std::unexpected(cancelled_error());
            case Wait::TimedOut:
                return std::unexpected(DbError{"timeout expired"});
            case Wait::Failed:
                return std::unexpected(DbError{fmt::format("poll: {}", std::strerror(errno))});
        }
        state = PQconnectPoll(self->conn_);
    }
    // Taken once the connection is up, because the handle holds the session details that a cancel
    // request must name.
    self->cancel_ = PQgetCancel(self->conn_);
    // Set after the handshake rather than as startup options, which connection poolers
    // may refuse; the settings the server reports are only set when they differ.
    if (auto refused = self->run_command(FLOAT_DIGITS_RESTORE)) {
        return std::unexpected(std::move(*refused));
    }
    // The empty text names no setting, so this just corrects the reported ones. It returns
    // nothing, so a failure shows as a cleared flag, tested next.
    self->keep_decoder_settings({});
    if (!self->clean_) {
        return std::unexpected(self->connection_error());
    }
    return self;
}

// Runs a statement that returns no rows and gives back nothing on success. A refusal by the server
// leaves the flag alone, so callers decide whether the connection is still fit for use.
std::optional<DbError> PgConnection::run_command(const char* sql) {
    if (PQsendQuery(conn_, sql) == 0) {
        clean_ = false;
        return connection_error();
    }
    // Bounded like the connect, and ended by a stop while the caller's stop callback is
    // in place (during open and during a statement).
    return await_command(Clock::now() + timeout_, nullptr);
}

// Reads answers until libpq returns null, even after a failure, because the next command cannot be
// sent before that. The first failure is the one returned, and on_done is called for each
// successful result.
std::optional<DbError> PgConnection::await_command(std::optional<Clock::time_point> deadline,
                                                   const std::function<void(const pg_result*)>& on_done) {
    std::optional<DbError> failure;
    while (true) {
        switch (wait_for_result(deadline)) {
            case Wait::Ready:
                break;
            case Wait::Stopped:
                send_cancel();
                clean_ = false;
                return cancelled_error();
            case Wait::TimedOut:
                clean_ = false;
                return DbError{"timeout expired"};
            case Wait::Failed:
                clean_ = false;
                return connection_error();
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            return failure;
        }
        // A result with rows counts as a failure here, so this suits commands, prepares and
        // describes, not queries.
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            if (!failure) {
                failure = result_error(result.get(), conn_);
            }
        } else if (on_done) {
            on_done(result.get());
        }
    }
}

// A send can fail on its arguments alone, with nothing sent. The flag is therefore worked out
// again from the connection's state, so an idle connection stays usable.
DbError PgConnection::send_failure() {
    DbError error = connection_error();
    clean_ = PQstatus(conn_) == CONNECTION_OK && PQisBusy(conn_) == 0;
    return error;
}

void PgConnection::keep_decoder_settings(std::string_view sql) {
    if (!clean_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_INERROR) {
        return;  // an aborted transaction takes no SET; its own SET was undone with it
    }
    // PQparameterStatus reads a copy kept by libpq, so when nothing has changed this loop costs no
    // round trip.
    for (const auto& setting : REPORTED_SETTINGS) {
        const char* value = PQparameterStatus(conn_, setting.name);
        // A null value means the server does not report this setting; it is then left alone.
        if (value != nullptr && !std::string_view(value).starts_with(setting.want) && run_command(setting.restore)) {
            clean_ = false;  // cannot be put back: the pool closes this connection
            return;
        }
    }
    if (mentions_float_digits(sql) && run_command(FLOAT_DIGITS_RESTORE)) {
        clean_ = false;
    }
}

// With standard_conforming_strings off, a backslash is an escape in ordinary string literals, so
// the dialect has to follow the session. A missing report is treated as on.
sql::SqlDialect PgConnection::sql_dialect() const noexcept {
    const char* scs = PQparameterStatus(conn_, "standard_conforming_strings");
    return sql::SqlDialect{config::DbType::Postgres, scs != nullptr && std::string_view(scs) == "off"};
}

// States other than idle count, including an aborted transaction, a running command and the
// unknown state of a lost connection.
bool PgConnection::in_transaction() const noexcept {
    return PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

// Makes a real round trip, since libpq's status alone does not notice a link that died while idle.
// A timeout or a lost link also clears the flag, because the answer might still arrive later.
bool PgConnection::is_healthy() {
    if (!clean_ || PQstatus(conn_) != CONNECTION_OK || PQisBusy(conn_) != 0) {
        return false;
    }
    clear_wake();
    // An empty query: one round trip, no work on the server.
    if (PQsendQuery(conn_, "") == 0) {
        clean_ = false;
        return false;
    }
    bool healthy = true;
    while (true) {
        // The limit is renewed for each answer and uses the same duration as the connect.
        if (wait_for_result(Clock::now() + timeout_) != Wait::Ready) {
            clean_ = false;
            return false;
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            break;
        }
        const auto status = PQresultStatus(result.get());
        healthy = healthy && (status == PGRES_EMPTY_QUERY || status == PGRES_COMMAND_OK);
    }
    return healthy && PQstatus(conn_) == CONNECTION_OK;
}

// Reads what is left of a statement whose rows are no longer wanted, so that the connection can be
// used again. It has no time limit but answers a stop, which it reports through the parameter and
// not as an error.
std::optional<DbError> PgConnection::drain(bool& stopped) {
    std::optional<DbError> failure;
    while (true) {
        const Wait waited = wait_for_result(std::nullopt);
        if (waited == Wait::Stopped) {
            send_cancel();
            // Answers are still unread at this point, so the caller has to mark the connection
            // unclean.
            stopped = true;
            return failure;
        }
        if (waited != Wait::Ready) {
            clean_ = false;
            return connection_error();
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            return failure;
        }
        const auto status = PQresultStatus(result.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            // The cancelled state is the expected outcome of the cancel the caller may have sent,
            // so it is not taken for a failure.
            if (!is_cancel_result(result.get()) && !failure) {
                failure = result_error(result.get(), conn_);
            }
        } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            // A copy would have to be fed or emptied before the null result comes, so the
            // connection is given up instead.
            clean_ = false;
            return failure;
        }
    }
}

// Tries the built-in names, then those learnt on this connection, then falls back to the number.
// It asks the server nothing, so it can be called while a statement is running.
std::string PgConnection::type_name(records::PgOid type) const {
    if (auto builtin = records::pg_builtin_type_name(type)) {
        return std::string(*builtin);
    }
    if (auto found = type_names_.find(type); found != type_names_.end()) {
        return found->second;
    }
    return fmt::format("{}", type);
}

// Looks up unknown types in a single query and remembers them for this connection. Failures are
// not reported, because type_name() can still show the number.
void PgConnection::learn_type_names(const std::vector<records::PgOid>& types, const std::stop_token& stop) {
    std::set<records::PgOid> unknown;
    for (const records::PgOid type : types) {
        if (!records::pg_builtin_type_name(type) && !type_names_.contains(type)) {
            unknown.insert(type);
        }
    }
    // The connection must be idle to take another query, and a stopped caller should not wait for
    // names.
    if (unknown.empty() || !clean_ || PQisBusy(conn_) != 0 || stop.stop_requested()) {
        return;
    }
    // Builds one array literal, so a single parameter carries any number of ids: for 16400 and
    // 16401 the text grows from "{" to "{16400", then "{16400,16401" and last "{16400,16401}".
    std::string ids = "{";
    for (const records::PgOid type : unknown) {
        ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", type);
    }
    ids += '}';
    const char* params[] = {ids.c_str()};
    constexpr const char* lookup =
        "SELECT t.oid, t.typname, t.typcategory = 'A' AND t.typelem <> 0, t.typelem, COALESCE(e.typname, '') "
        "FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_type e ON e.oid = t.typelem "
        "WHERE t.oid = ANY($1::pg_catalog.oid[])";
    if (PQsendQueryParams(conn_, lookup, 1, nullptr, params, nullptr, nullptr, 0) == 0) {
        clean_ = false;
        return;
    }
    while (true) {
        const Wait waited = wait_for_result(std::nullopt);
        if (waited != Wait::Ready) {
            if (waited == Wait::Stopped) {
                send_cancel();
            }
            clean_ = false;
            return;
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            return;
        }
        // An error gives no names, but the loop still has to reach the null result to free the
        // connection.
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            continue;
        }
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            const auto id =
                static_cast<records::PgOid>(std::strtoul(PQgetvalue(result.get(), r, 0), nullptr, 10));
            const bool is_array = std::string_view{PQgetvalue(result.get(), r, 2)} == "t";
            const auto element =
                static_cast<records::PgOid>(std::strtoul(PQgetvalue(result.get(), r, 3), nullptr, 10));
            type_names_[id] = records::pg_catalogue_type_name(id, PQgetvalue(result.get(), r, 1), is_array,
                                                              element, PQgetvalue(result.get(), r, 4));
        }
    }
}

std::expected<records::QueryResult, DbError> PgConnection::execute(std::string_view sql,
                                                                   std::optional<std::uint64_t> limit,
                                                                   std::stop_token stop) {
    auto result = run(sql, {}, limit, stop);
    // Done whatever the outcome, because a statement can have changed a setting before a later
    // failure. The stop callback of run() is gone by now, so these commands are bounded by the
    // timeout alone.
    keep_decoder_settings(sql);
    return result;
}

std::expected<records::QueryResult, DbError> PgConnection::execute_params(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::optional<std::uint64_t> limit, std::stop_token stop) {
    auto result = run(sql, params, limit, stop);
    keep_decoder_settings(sql);
    return result;
}

std::expected<records::QueryResult, DbError> PgConnection::execute_typed(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::span<const records::PgOid> types, std::stop_token stop) {
    // libpq reads one type per parameter from the array, so a shorter list would be read past its
    // end.
    if (types.size() != params.size()) {
        return std::unexpected(DbError{"parameter types do not match the parameters"});
    }
    auto result = run(sql, params, std::nullopt, stop, nullptr, types);
    keep_decoder_settings(sql);
    return result;
}

// Has the server parse the statement and report the parameter types it inferred, without running
// it. It uses the unnamed prepared statement, which the next parse replaces.
std::expected<std::vector<records::PgOid>, DbError> PgConnection::describe_params(std::string_view sql,
                                                                                  std::stop_token stop) {
    if (auto refused = refuse_if_unusable(stop)) {
        return std::unexpected(std::move(*refused));
    }
    std::stop_callback on_stop(stop, [this] { wake(); });
    const std::string text(sql);
    if (PQsendPrepare(conn_, "", text.c_str(), 0, nullptr) == 0) {
        return std::unexpected(send_failure());
    }
    // The prepare must be read to its end first: libpq refuses a second command while one is
    // active.
    if (auto failed = await_command(std::nullopt, nullptr)) {
        return std::unexpected(std::move(*failed));
    }
    if (PQsendDescribePrepared(conn_, "") == 0) {
        return std::unexpected(send_failure());
    }
    std::vector<records::PgOid> types;
    const auto read_types = [&types](const pg_result* described) {
        for (int i = 0; i < PQnparams(described); ++i) {
            types.push_back(PQparamtype(described, i));
        }
    };
    if (auto failed = await_command(std::nullopt, read_types)) {
        return std::unexpected(std::move(*failed));
    }
    return types;
}

std::string postgres_statement_effects_query(PgRowEvent event) {
    // pg_rewrite.ev_type: '2' UPDATE, '3' INSERT. pg_trigger.tgtype: bit 0 set for row
    // level, bit 2 INSERT, bit 4 UPDATE.
    const bool insert = event == PgRowEvent::Insert;
    // Returns one number: the rewrite rules plus the statement-level triggers for the event. A
    // tgtype of 4 is a statement-level INSERT trigger: 4 & 1 is 0 and 4 & 4 is not, so it counts
    // for an insert, while 4 & 16 is 0, so it does not for an update.
    return fmt::format(
        "SELECT (SELECT count(*) FROM pg_catalog.pg_rewrite WHERE ev_class = $1::regclass AND ev_type = '{}') + "
        "(SELECT count(*) FROM pg_catalog.pg_trigger WHERE tgrelid = $1::regclass AND (tgtype & 1) = 0 "
        "AND (tgtype & {}) <> 0)",
        insert ? '3' : '2', insert ? 4 : 16);
}

std::expected<records::QueryResult, DbError> PgConnection::execute_streaming(
    std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
    const records::RowStream& stream, std::stop_token stop) {
    // Absent parameters become an empty list, so both cases take the same path.
    auto result =
        run(sql, params.value_or(std::span<const std::optional<std::string>>{}), std::nullopt, stop, &stream);
    keep_decoder_settings(sql);
    return result;
}

// The common path of the execute calls: optional savepoint, send, then one result at a time until
// null. Rows are stored up to the limit or handed to the stream. Cutting a read short has its own
// branch, which must leave the connection idle and the caller's transaction as it was.
std::expected<records::QueryResult, DbError> PgConnection::run(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::optional<std::uint64_t> limit, const std::stop_token& stop, const records::RowStream* stream,
    std::span<const records::PgOid> types) {
    if (auto refused = refuse_if_unusable(stop)) {
        return std::unexpected(std::move(*refused));
    }
    std::stop_callback on_stop(stop, [this] { wake(); });

    // Stopping a statement inside the caller's transaction would abort that transaction,
    // so a read that may be cut short there runs inside a savepoint of its own: once
    // stopped, rolling back to it leaves the transaction as it was before the read.
    const bool in_transaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
    const bool read_only = is_read_only(sql);
    // Needs a transaction in good order, because an aborted one refuses SAVEPOINT. Without a limit
    // or a stream the read is never cut, so the extra round trips would buy nothing.
    const bool savepoint = PQtransactionStatus(conn_) == PQTRANS_INTRANS && (limit || stream != nullptr) &&
                           read_only && !takes_row_locks(sql);
    if (savepoint) {
        if (auto refused = run_command("SAVEPOINT ql_row_limit")) {
            // If the server merely refused the command, the connection is idle again and can be
            // kept.
            clean_ = PQstatus(conn_) == CONNECTION_OK && PQisBusy(conn_) == 0;
            return std::unexpected(std::move(*refused));
        }
    }
    // Ends the savepoint once the read is over (on success or a cut); after a failure
    // of the read itself the transaction stays aborted, as it would without it.
    const auto end_savepoint = [&](bool cut) -> std::optional<DbError> {
        if (!savepoint) {
            return std::nullopt;
        }
        // A cancel that arrived too late leaves the transaction in good order, and then there is
        // nothing to roll back.
        if (cut && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
            if (auto failed = run_command("ROLLBACK TO SAVEPOINT ql_row_limit")) {
                clean_ = false;
                return failed;
            }
        }
        // Needed after a rollback as well: ROLLBACK TO keeps the savepoint in existence, and
        // repeated reads would pile them up.
        if (auto failed = run_command("RELEASE SAVEPOINT ql_row_limit")) {
            clean_ = false;
            return failed;
        }
        return std::nullopt;
    };
    // libpq needs text that ends in NUL, which a string_view does not promise.
    const std::string text(sql);
    auto arrays = param_arrays(params);
    if (!arrays) {
        return std::unexpected(std::move(arrays.error()));
    }
    // Used even without parameters: this protocol takes one statement per call. The last argument
    // asks for text results, the form the decoders read.
    if (PQsendQueryParams(conn_, text.c_str(), arrays->count(), types.empty() ? nullptr : types.data(),
                          arrays->values.data(), arrays->lengths.data(), arrays->formats.data(), 0) == 0) {
        return std::unexpected(send_failure());
    }
    // Row by row: reading can stop at the first row past a limit, rows are converted while
    // the server is still producing the next ones, and libpq never holds the whole set.
    PQsetSingleRowMode(conn_);

    PgResultBuilder builder;
    bool columns_told = false;
    // The stream learns the columns once, with the type names known without a round trip
    // (the connection is busy with this statement).
    const auto tell_columns = [&](const pg_result* described) {
        if (columns_told) {
            return;
        }
        columns_told = true;
        builder.describe(described);
        if (stream->on_columns) {
            stream->on_columns(
                builder.named_columns([this](records::PgOid type) { return type_name(type); }));
        }
    };
    std::uint64_t affected = 0;
    // Set once a set of rows has ended. Rows from later results are still read, as libpq requires,
    // but are not added to the first set.
    bool rows_complete = false;
    bool truncated = false;
    std::optional<DbError> failure;
    bool stopped_early = false;
    while (!stopped_early) {
        switch (wait_for_result(std::nullopt)) {
            case Wait::Ready:
                break;
            case Wait::Stopped:
                send_cancel();
                clean_ = false;
                return std::unexpected(cancelled_error());
            case Wait::TimedOut:
            case Wait::Failed:
                clean_ = false;
                return std::unexpected(connection_error());
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            break;
        }
        const auto status = PQresultStatus(result.get());
        switch (status) {
            case PGRES_SINGLE_TUPLE:
                if (failure || rows_complete) {
                    break;
                }
                if (stream != nullptr) {
                    tell_columns(result.get());
                    // True means the stream wants more. False falls through to the cut below,
                    // which a limit also uses.
                    if (builder.stream_rows(result.get(), stream->on_row)) {
                        break;
                    }
                    truncated = true;
                }
                // The cut happens when the row after the limit arrives. With a limit of 100, row
                // 101 triggers it and is not kept, while a result of exactly 100 rows ends
                // normally and is not marked as truncated. With a limit of 0 the columns are still
                // described.
                if (truncated || (limit && builder.row_count() >= *limit)) {
                    builder.describe(result.get());
                    truncated = true;
                    result.reset();
                    // A cancel would undo a write or abort the caller's transaction, so in those
                    // cases the statement is left to finish and its remaining rows are thrown
                    // away.
                    const bool may_cancel = (!in_transaction || savepoint) && read_only;
                    if (may_cancel) {
                        send_cancel();
                    }
                    bool stopped = false;
                    auto late_failure = drain(stopped);
                    if (stopped) {
                        clean_ = false;
                        return std::unexpected(cancelled_error());
                    }
                    // The drain ends at the server's ready-for-query, after the cancel
                    // request was delivered (PQcancel waits for that): a cancel that found
                    // the statement already done was dropped by the idle server and cannot
                    // reach a later statement, so the connection stays clean either way.
                    if (!may_cancel && late_failure) {
                        // The statement failed after all: its first rows never took effect.
                        return std::unexpected(std::move(*late_failure));
                    }
                    if (auto failed = end_savepoint(true)) {
                        return std::unexpected(std::move(*failed));
                    }
                    stopped_early = true;
                    break;
                }
                builder.append_rows(result.get());
                break;
            // In single-row mode this closes the set and carries no rows, but it does carry the
            // columns, which is how an empty result gets its header.
            case PGRES_TUPLES_OK:
                if (!failure && !rows_complete) {
                    if (stream != nullptr) {
                        tell_columns(result.get());
                        // Rows here only when single-row mode did not take; all are handed on.
                        truncated = !builder.stream_rows(result.get(), stream->on_row) || truncated;
                    } else {
                        builder.describe(result.get());
                        builder.append_rows(result.get());
                    }
                }
                // For a query the count is the number of rows returned, for a write the number of
                // rows changed.
                affected += completion_count(result.get());
                rows_complete = rows_complete || builder.row_count() > 0 || builder.streamed_count() > 0;
                break;
            case PGRES_COMMAND_OK:
                affected += completion_count(result.get());
                break;
            case PGRES_EMPTY_QUERY:
                break;
            case PGRES_COPY_IN:
                // No data to send from here: end the copy, which fails the statement.
                PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
                break;
            case PGRES_COPY_OUT: {
                char* chunk = nullptr;
                int got = 0;
                // The copied data is read and dropped, because the final status comes after it. A
                // positive length is a row, 0 means none is complete yet, -1 is the end and -2 an
                // error.
                while ((got = PQgetCopyData(conn_, &chunk, 1)) != -1) {
                    if (got > 0) {
                        PQfreemem(chunk);
                    } else if (got == 0) {
                        // wait_socket() needs a deadline, so a year stands for no limit; a stop
                        // still ends the wait.
                        if (wait_socket(false, Clock::now() + std::chrono::hours(24 * 365)) != Wait::Ready ||
                            PQconsumeInput(conn_) == 0) {
                            send_cancel();
                            clean_ = false;
                            return std::unexpected(stop.stop_requested() ? cancelled_error()
                                                                         : connection_error());
                        }
                    } else {
                        clean_ = false;
                        return std::unexpected(connection_error());
                    }
                }
                break;
            }
            case PGRES_COPY_BOTH:
                clean_ = false;
                return std::unexpected(DbError{"COPY BOTH is not supported"});
            default:
                // The first error is kept and reading goes on, because results must be read until
                // null.
                if (!failure) {
                    failure = result_error(result.get(), conn_);
                }
                break;
        }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        clean_ = false;
        if (!failure) {
            failure = connection_error();
        }
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    // The branch that cuts a read has already ended the savepoint.
    if (!stopped_early) {
        if (auto failed = end_savepoint(false)) {
            return std::unexpected(std::move(*failed));
        }
    }
    if (stream != nullptr) {
        records::QueryResult streamed;
        streamed.columns = builder.named_columns([this](records::PgOid type) { return type_name(type); });
        // A statement without rows never reached tell_columns(), so the stream is told here,
        // possibly with an empty list.
        if (!columns_told && stream->on_columns) {
            stream->on_columns(streamed.columns);
        }
        // With rows streamed, their number is reported, including the one at which the stream
        // stopped; a plain write reports the server's count.
        streamed.rows_affected = builder.streamed_count() > 0 ? builder.streamed_count() : affected;
        streamed.truncated = truncated;
        return streamed;
    }
    // Must wait until the answers have been read, as it sends a query of its own, and must come
    // before finish(), which asks for the names.
    learn_type_names(builder.column_types(), stop);
    records::QueryResult out =
        std::move(builder).finish(affected, [this](records::PgOid type) { return type_name(type); });
    out.truncated = truncated;
    return out;
}

// Sends many statements without waiting for each answer, and returns one outcome per statement in
// the given order. A failed statement is an error inside the list; an error in place of the list
// means the exchange itself could not be completed.
std::expected<std::vector<std::expected<std::uint64_t, DbError>>, DbError> PgConnection::execute_pipelined(
    std::span<const PgPipelineStatement> statements, std::stop_token stop) {
    using Outcomes = std::vector<std::expected<std::uint64_t, DbError>>;
    Outcomes outcomes;
    if (statements.empty()) {
        return outcomes;
    }
    if (auto refused = refuse_if_unusable(stop)) {
        return std::unexpected(std::move(*refused));
    }
    std::stop_callback on_stop(stop, [this] { wake(); });
    // Non-blocking writes matter here: with both sides' buffers full, a blocking send would wait
    // for a server that is itself waiting for its answers to be read.
    if (PQenterPipelineMode(conn_) == 0 || PQsetnonblocking(conn_, 1) != 0) {
        DbError error = connection_error();
        (void)PQexitPipelineMode(conn_);
        return std::unexpected(std::move(error));
    }
    // Leaves pipeline mode once every answer was read; a connection left with answers
    // pending is marked unclean and closed by its pool instead.
    struct LeavePipeline {
        PgConnection& self;
        // Runs on each way out after this point. An unclean connection is left as it is, and a
        // failure to leave the mode makes the connection unclean.
        ~LeavePipeline() {
            if (self.clean_) {
                (void)PQsetnonblocking(self.conn_, 0);
                self.clean_ = PQexitPipelineMode(self.conn_) != 0;
            }
        }
    } leave{*this};
    const auto broken = [this]() -> std::unexpected<DbError> {
        clean_ = false;
        return std::unexpected(connection_error());
    };

    // Statements sent ahead of their answers: enough to keep the link busy both ways, few
    // enough that the answers waiting to be read stay small.
    constexpr std::size_t IN_FLIGHT = 512;
    outcomes.reserve(statements.size());
    std::size_t sent = 0;
    bool output_pending = false;  // libpq holds bytes the socket did not take yet
    bool awaiting_sync = false;   // the next answer is a synchronisation point
    std::uint64_t rows = 0;  // of the statement whose answers are being read
    std::optional<DbError> failure;
    // Statements sent behind their own prepare: its answer comes first.
    std::vector<bool> prepared_before(statements.size(), false);
    // Tells whether the prepare sent ahead of the current statement has been answered in full;
    // reset for each statement.
    bool prepare_read = false;
    const std::string aborted_text = "statement not run: an earlier statement of the set failed";

    // Goes on after the last outcome until the synchronisation answer is read, because pipeline
    // mode cannot be left with it pending.
    while (outcomes.size() < statements.size() || awaiting_sync) {
        // Queue statements while the socket takes them.
        bool queued = false;
        // Outcomes never outnumber statements sent, so the subtraction cannot wrap. Pending output
        // also holds back new statements, which keeps libpq's own buffer from growing.
        while (!output_pending && sent < statements.size() && sent - outcomes.size() < IN_FLIGHT) {
            const PgPipelineStatement& statement = statements[sent];
            auto arrays = param_arrays(statement.params);
            if (!arrays) {
                // Nothing of this statement went out: the set ends here as a failure of it.
                clean_ = false;
                return std::unexpected(std::move(arrays.error()));
            }
            // A run of one text (the same edit on many rows) is parsed once, as the unnamed
            // prepared statement, and each of its statements only binds and runs it: a failed
            // parse leaves the rest unrun, as any failure does.
            const auto same_text = [&](std::size_t a, std::size_t b) {
                return statements[a].sql == statements[b].sql &&
                       statements[a].params.size() == statements[b].params.size();
            };
            // For texts A A A B, the first A is prepared and run, the next two reuse it, and B
            // goes out on its own. The statements of a run are adjacent, so nothing replaces the
            // unnamed statement between them.
            const bool continues_run = sent > 0 && same_text(sent, sent - 1);
            const bool starts_run = !continues_run && sent + 1 < statements.size() && same_text(sent, sent + 1);
            int queued_ok = 1;
            if (starts_run) {
                const std::string text(statement.sql);
                queued_ok = PQsendPrepare(conn_, "", text.c_str(), arrays->count(), nullptr);
                prepared_before[sent] = true;
            }
            if (queued_ok != 0 && (starts_run || continues_run)) {
                queued_ok = PQsendQueryPrepared(conn_, "", arrays->count(), arrays->values.data(),
                                                arrays->lengths.data(), arrays->formats.data(), 0);
            } else if (queued_ok != 0) {
                const std::string text(statement.sql);
                queued_ok =
                    PQsendQueryParams(conn_, text.c_str(), arrays->count(), nullptr, arrays->values.data(),
                                      arrays->lengths.data(), arrays->formats.data(), 0);
            }
            if (queued_ok == 0) {
                return broken();
            }
            ++sent;
            // One synchronisation point for the set: without a transaction already open, the
            // server treats the statements as one implicit transaction, so a failure undoes those
            // before it.
            if (sent == statements.size() && PQpipelineSync(conn_) == 0) {
                return broken();
            }
            queued = true;
        }
        // One write for everything queued. Without a synchronisation point behind them, the
        // server keeps small answers in its buffer: ask it to send what it has.
        if (queued) {
            if (sent < statements.size() && PQsendFlushRequest(conn_) == 0) {
                return broken();
            }
            const int flushed = PQflush(conn_);
            if (flushed < 0) {
                return broken();
            }
            // PQflush returns 1 when the socket could not take everything; the poll below then
            // also waits for room to write.
            output_pending = flushed == 1;
        }

        // Read every answer already here.
        if (PQconsumeInput(conn_) == 0) {
            return broken();
        }
        bool progressed = false;
        // The count test keeps PQgetResult from being called with nothing outstanding, when its
        // null would be taken for the end of a statement.
        while ((outcomes.size() < sent || awaiting_sync) && PQisBusy(conn_) == 0) {
            ResultPtr result{PQgetResult(conn_), &PQclear};
            progressed = true;
            // The synchronisation result stands alone, with no null after it, so a single read
            // settles it.
            if (awaiting_sync) {
                if (!result || PQresultStatus(result.get()) != PGRES_PIPELINE_SYNC) {
                    return broken();
                }
                awaiting_sync = false;
                continue;
            }
            if (prepared_before[outcomes.size()] && !prepare_read) {
                // A failed prepare is the failure of the statement it was for.
                if (result && PQresultStatus(result.get()) != PGRES_COMMAND_OK && !failure) {
                    failure = result_error(result.get(), conn_);
                }
                // The null ends the prepare's answers. No outcome is added, so the next results
                // belong to the statement itself.
                prepare_read = !result;
                continue;
            }
            if (result) {
                switch (PQresultStatus(result.get())) {
                    case PGRES_COMMAND_OK:
                    case PGRES_TUPLES_OK:
                        rows += completion_count(result.get());
                        break;
                    case PGRES_EMPTY_QUERY:
                        break;
                    case PGRES_PIPELINE_ABORTED:
                        // The server skips what follows a failure, so these statements get a text
                        // saying they were not run, while the one that failed keeps its own error.
                        if (!failure) {
                            failure = DbError{aborted_text};
                        }
                        break;
                    case PGRES_PIPELINE_SYNC:
                        return broken();  // an answer out of order: the conversation is lost
                    default:
                        if (!failure) {
                            failure = result_error(result.get(), conn_);
                        }
                        break;
                }
                continue;
            }
            // The end of one statement's answers.
            if (failure) {
                outcomes.emplace_back(std::unexpected(std::move(*failure)));
            } else {
                outcomes.emplace_back(rows);
            }
            failure.reset();
            rows = 0;
            prepare_read = false;
            // After the last statement the server sends the synchronisation answer, so the next
            // read must expect it.
            awaiting_sync = outcomes.size() == statements.size();
        }
        // Outcomes read may have made room in the window, so more statements are queued before
        // waiting.
        if (progressed && !output_pending) {
            continue;
        }
        if (PQstatus(conn_) != CONNECTION_OK) {
            return broken();
        }

        // Reading is watched even while output is pending, because the server may have to get rid
        // of its answers before it accepts more statements.
        std::array<pollfd, 2> fds{
            pollfd{PQsocket(conn_), static_cast<short>(POLLIN | (output_pending ? POLLOUT : 0)), 0},
            pollfd{wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return broken();
        }
        if (fds[1].revents != 0) {
            send_cancel();
            clean_ = false;
            return std::unexpected(cancelled_error());
        }
        // An error flag also leads to a flush while output is pending, so that libpq can report
        // the failure.
        if ((fds[0].revents & POLLOUT) != 0 || (output_pending && fds[0].revents != 0)) {
            const int flushed = PQflush(conn_);
            if (flushed < 0) {
                return broken();
            }
            output_pending = flushed == 1;
        }
    }
    return outcomes;
}

// Expects a COPY ... FROM STDIN statement and data already in the format it names, since the bytes
// are sent unchanged. Returns the number of rows the server says it copied.
std::expected<std::uint64_t, DbError> PgConnection::copy_from(std::string_view sql, std::string_view data,
                                                             std::stop_token stop) {
    if (auto refused = refuse_if_unusable(stop)) {
        return std::unexpected(std::move(*refused));
    }
    std::stop_callback on_stop(stop, [this] { wake(); });
    const auto interrupted = [this](Wait wait) -> std::unexpected<DbError> {
        clean_ = false;
        if (wait == Wait::Stopped) {
            send_cancel();
            return std::unexpected(cancelled_error());
        }
        return std::unexpected(connection_error());
    };
    const std::string text(sql);
    if (PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
        return std::unexpected(send_failure());
    }
    std::optional<DbError> failure;
    std::uint64_t copied = 0;
    for (;;) {
        if (const Wait wait = wait_for_result(std::nullopt); wait != Wait::Ready) {
            return interrupted(wait);
        }
        ResultPtr result{PQgetResult(conn_), &PQclear};
        if (!result) {
            break;
        }
        switch (PQresultStatus(result.get())) {
            case PGRES_COPY_IN: {
                // Blocking writes: libpq sends each slice whole before taking the next.
                constexpr std::size_t SLICE = std::size_t{1} << 20U;
                // Slices keep the length within libpq's int and give a stop a chance between them.
                // Data of 2.5 MiB goes as 1, 1 and 0.5 MiB; empty data skips the loop and copies
                // no rows.
                for (std::size_t at = 0; at < data.size(); at += SLICE) {
                    const std::size_t n = std::min(SLICE, data.size() - at);
                    if (PQputCopyData(conn_, data.data() + at, static_cast<int>(n)) != 1) {
                        clean_ = false;
                        return std::unexpected(connection_error());
                    }
                    // Ending the copy with a message makes the server fail the statement, so the
                    // rows already sent are not kept.
                    if (stop.stop_requested()) {
                        (void)PQputCopyEnd(conn_, "Requête annulée");
                        break;
                    }
                }
                if (!stop.stop_requested() && PQputCopyEnd(conn_, nullptr) != 1) {
                    clean_ = false;
                    return std::unexpected(connection_error());
                }
                break;
            }
            case PGRES_COMMAND_OK:
                copied += completion_count(result.get());
                break;
            default:
                if (!failure) {
                    failure = result_error(result.get(), conn_);
                }
                break;
        }
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        clean_ = false;
        return std::unexpected(connection_error());
    }
    // Comes before the server's error, which after a stop merely says that the copy was ended from
    // this side.
    if (stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return copied;
}

}  // namespace ql::engine::db
