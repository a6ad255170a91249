#include "engine/db/mysql.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/sql/classify.hpp"
#include "engine/sql/statements.hpp"

namespace ql::engine::db {

namespace {

constexpr unsigned binary_charset = 63;

// True when every byte is ASCII, eight at a time: the common case of cell text, which
// then needs no UTF-8 decoding at all.
[[nodiscard]] bool is_ascii(const char* bytes, std::size_t length) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
    }
    for (; i < length; ++i) {
        if ((static_cast<unsigned char>(bytes[i]) & 0x80U) != 0) {
            return false;
        }
    }
    return true;
}

// Connector/C reports client-side failures with codes 2000-2999 and 5000 up; everything
// else came from the server.
[[nodiscard]] bool is_client_error(unsigned code) noexcept {
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code >= 5000;
}

[[nodiscard]] FailureKind failure_kind(unsigned code) noexcept {
    switch (code) {
        case CR_SSL_CONNECTION_ERROR:
            return FailureKind::Tls;
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_MALFORMED_PACKET:
        case CR_SERVER_HANDSHAKE_ERR:
        case CR_NET_PACKET_TOO_LARGE:
            return FailureKind::ConnectionIo;
        default:
            return FailureKind::Other;
    }
}

// The hints recognise a server without TLS by "does not support tls"; the library says
// "does not support it".
constexpr std::string_view no_tls_text =
    "TLS/SSL error: SSL is required, but the server does not support TLS";

[[nodiscard]] DbError connect_error(MYSQL* handle) {
    const unsigned code = mysql_errno(handle);
    std::string text = mysql_error(handle);
    if (code == CR_SSL_CONNECTION_ERROR && text.find("server does not support it") != std::string::npos) {
        text = no_tls_text;
    }
    // A server that stays silent until the time-out is a time-out, not a broken stream:
    // the library reports it as a lost connection with the wait's system error.
    for (const int timed_out : {EAGAIN, ETIMEDOUT}) {
        if (code == CR_SERVER_LOST && text.ends_with(fmt::format("system error: {}", timed_out))) {
            return DbError{std::move(text), FailureKind::Other};
        }
    }
    return DbError{std::move(text), failure_kind(code)};
}

[[nodiscard]] DbError query_error(MYSQL* handle) {
    const unsigned code = mysql_errno(handle);
    if (is_client_error(code)) {
        return DbError{mysql_error(handle), failure_kind(code)};
    }
    return DbError{std::string{"error returned from database: "} + mysql_error(handle)};
}

[[nodiscard]] DbError cancelled_error() {
    return DbError{"the query was cancelled", FailureKind::Cancelled};
}

// The session's socket descriptor, or -1 when there is none.
[[nodiscard]] int socket_of(MYSQL* handle) noexcept {
    const my_socket raw = mysql_get_socket(handle);
    return raw <= static_cast<my_socket>(std::numeric_limits<int>::max()) ? static_cast<int>(raw) : -1;
}

struct HandleCloser {
    void operator()(MYSQL* handle) const noexcept { mysql_close(handle); }
};
using Handle = std::unique_ptr<MYSQL, HandleCloser>;

// The library falls back to a plain session when a server does not offer TLS and no
// certificate check is asked, and only notices afterwards: the user name and the
// password's proof would already be on the wire. This authentication step runs first when
// TLS is required. Against a server whose greeting offers no TLS it refuses before
// anything of the login is sent; otherwise its first (empty) answer is what makes the
// library switch the session to TLS, after which the server names the account's real
// method and the library goes on with that one.
int tls_gate_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
    if ((mysql->server_capabilities & CLIENT_SSL) == 0) {
        return CR_ERROR;
    }
    static constexpr unsigned char nothing[1] = {0};
    if (vio->write_packet(vio, nothing, 0) != 0 || mysql_get_ssl_cipher(mysql) == nullptr) {
        return CR_ERROR;
    }
    return CR_OK;
}

constexpr const char* TLS_GATE_NAME = "quietlighthouse_tls_gate";

// The library's authentication-step record (its header that declares it does not build
// as installed): the common plugin fields, then the step itself.
struct AuthenticationStep {
    MYSQL_CLIENT_PLUGIN_HEADER
    int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int AUTHENTICATION_STEP_TYPE = 2;
constexpr unsigned AUTHENTICATION_STEP_INTERFACE = 0x0100;

// A constant description of the step, registered once per process by the library.
AuthenticationStep tls_gate_plugin = {
    AUTHENTICATION_STEP_TYPE,
    AUTHENTICATION_STEP_INTERFACE,
    TLS_GATE_NAME,
    "quietLighthouse",
    "refuses to log in over a session without TLS",
    {1, 0, 0},
    "GPL",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &tls_gate_authenticate,
};

// Runs the handshake with the library's non-blocking calls, waiting on the socket and on
// an event that `stop` sets, so that a stop ends the attempt at once. False when stopped.
[[nodiscard]] std::expected<bool, DbError> run_connect(MYSQL* m, const MySqlConnectOptions& options,
                                                       unsigned long flags, std::chrono::seconds timeout,
                                                       const std::stop_token& stop) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return std::unexpected(DbError{fmt::format("eventfd: {}", std::strerror(errno))});
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{wake};
    std::stop_callback on_stop(stop, [wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    const std::optional<std::string>& password = options.password;
    const std::optional<std::string>& database = options.database;
    MYSQL* connected = nullptr;
    int status = mysql_real_connect_start(&connected, m, options.host.c_str(), options.user.c_str(),
                                          password ? password->c_str() : nullptr,
                                          database ? database->c_str() : nullptr, options.port, nullptr, flags);
    // The library bounds each wait by the connect time-out; this bounds the whole handshake.
    const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(1);
    while (status != 0) {
        if (stop.stop_requested()) {
            return false;
        }
        std::array<pollfd, 2> fds{pollfd{socket_of(m), 0, 0}, pollfd{wake, POLLIN, 0}};
        if ((status & MYSQL_WAIT_READ) != 0) {
            fds[0].events |= POLLIN;
        }
        if ((status & MYSQL_WAIT_WRITE) != 0) {
            fds[0].events |= POLLOUT;
        }
        if ((status & MYSQL_WAIT_EXCEPT) != 0) {
            fds[0].events |= POLLPRI;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        long long wait_ms = std::max<long long>(left.count(), 0);
        if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
            wait_ms = std::min<long long>(wait_ms, mysql_get_timeout_value_ms(m));
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(DbError{fmt::format("poll: {}", std::strerror(errno))});
        }
        if (fds[1].revents != 0) {
            return false;
        }
        int happened = 0;
        if (ready > 0) {
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                happened |= MYSQL_WAIT_READ;
            }
            if ((fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
                happened |= MYSQL_WAIT_WRITE;
            }
            if ((fds[0].revents & POLLPRI) != 0) {
                happened |= MYSQL_WAIT_EXCEPT;
            }
        } else if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::unexpected(DbError{"Can't connect to server: handshake timed out"});
            }
            happened = MYSQL_WAIT_TIMEOUT;
        }
        status = mysql_real_connect_cont(&connected, m, happened);
    }
    if (connected == nullptr) {
        return std::unexpected(connect_error(m));
    }
    return true;
}

// Connects one Connector/C handle as the options say; the TLS mode decides encryption
// and the certificate check, and a mode that requires TLS refuses a plain session.
[[nodiscard]] std::expected<Handle, DbError> connect_handle(const MySqlConnectOptions& options,
                                                            std::chrono::seconds timeout,
                                                            const std::stop_token& stop = {}) {
    Handle handle{mysql_init(nullptr)};
    if (!handle) {
        return std::unexpected(DbError{"MySQL client: out of memory"});
    }
    MYSQL* m = handle.get();
    const unsigned timeout_s = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(timeout.count(), 1));
    const my_bool on = 1;
    const my_bool off = 0;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The library would take "localhost" for its Unix socket and ignore the port.
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    // A silent reconnect would lose the session (transactions, variables) unnoticed.
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    // LOAD DATA LOCAL lets the server ask for any client file: never allowed.
    const unsigned no_local_infile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    if (options.cleartext_plugin) {
        mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
    }

    using config::SslMode;
    const SslMode mode = options.ssl_mode;
    const bool tls_required =
        mode == SslMode::Require || mode == SslMode::VerifyCa || mode == SslMode::VerifyFull;
    if (mode != SslMode::Disable) {
        // With use-TLS set the library encrypts when the server offers it; without a
        // certificate check it falls back to a plain session when the server does not.
        mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
        if (options.ssl_ca) {
            mysql_optionsv(m, MYSQL_OPT_SSL_CA, options.ssl_ca->c_str());
        }
        // The library checks the chain and the host name together: VerifyCa checks the
        // name too.
        if (mode == SslMode::VerifyCa || mode == SslMode::VerifyFull) {
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        }
    }
    if (tls_required) {
        // Registering again only fails with "already loaded": the step is there either way.
        (void)mysql_client_register_plugin(m, reinterpret_cast<st_mysql_client_plugin*>(&tls_gate_plugin));
        mysql_optionsv(m, MYSQL_DEFAULT_AUTH, TLS_GATE_NAME);
    }

    const unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    auto connected = run_connect(m, options, flags, timeout, stop);
    if (!connected) {
        if (tls_required && m->server_capabilities != 0 && (m->server_capabilities & CLIENT_SSL) == 0) {
            return std::unexpected(DbError{std::string{no_tls_text}, FailureKind::Tls});
        }
        return std::unexpected(std::move(connected.error()));
    }
    if (!*connected) {
        return std::unexpected(cancelled_error());
    }
    if (tls_required && mysql_get_ssl_cipher(m) == nullptr) {
        return std::unexpected(DbError{std::string{no_tls_text}, FailureKind::Tls});
    }
    return handle;
}

// Best effort from the side: the blocked call wakes up at once because its socket is
// shut, and the server stops the statement because it is killed.
void interrupt_query(const MySqlConnectOptions& options, unsigned long thread_id, int socket_fd) {
    if (socket_fd >= 0) {
        ::shutdown(socket_fd, SHUT_RDWR);
    }
    auto side = connect_handle(options, std::min(options.connect_timeout, std::chrono::seconds{5}));
    if (!side) {
        return;
    }
    const std::string kill = "KILL QUERY " + std::to_string(thread_id);
    (void)mysql_real_query(side->get(), kill.data(), kill.size());
}

// Per result set: its columns and how their values become text.
struct ResultShape {
    std::vector<records::Column> columns;
    std::vector<MySqlCellForm> forms;
};

[[nodiscard]] ResultShape shape_of(MYSQL_RES* result) {
    ResultShape shape;
    const unsigned count = mysql_num_fields(result);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result);
    shape.columns.reserve(count);
    shape.forms.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const MYSQL_FIELD& field = fields[i];
        MySqlFieldType type{
            static_cast<unsigned>(field.type), field.flags, field.charsetnr, field.length, {}, {}};
        MARIADB_CONST_STRING format{nullptr, 0};
        if (mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
            format.str != nullptr) {
            type.format_name = std::string_view{format.str, format.length};
        }
        MARIADB_CONST_STRING data_type{nullptr, 0};
        if (mariadb_field_attr(&data_type, &field, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) == 0 &&
            data_type.str != nullptr) {
            type.data_type_name = std::string_view{data_type.str, data_type.length};
        }
        shape.columns.push_back(
            records::Column{std::string{field.name, field.name_length}, mysql_type_name(type), true, false});
        shape.forms.push_back(mysql_cell_form(type.protocol_type, type.charset_nr));
    }
    return shape;
}

// The collecting rules shared by the text and the prepared-statement roads: the rows of the
// first result set that has rows, at most `limit` of them; the columns of that set, else of
// the first set; without rows, the summed affected counts.
class RowCollector {
public:
    RowCollector(std::string_view sql, sql::SqlDialect dialect, std::optional<std::uint64_t> limit,
                 const records::RowStream* stream = nullptr)
        : sql_(sql), dialect_(dialect), limit_(limit), stream_(stream) {}

    void begin_result_set(const ResultShape& shape) {
        shape_ = &shape;
        if (!have_columns_) {
            columns_ = shape.columns;
            have_columns_ = true;
        }
        cells_.resize(shape.forms.size());
        scratch_.resize(std::max(scratch_.size(), shape.forms.size()));
    }

    enum class Admit { Keep, Skip, Stop };
    // What to do with the next row of the current set: keep it, read past it (a later set
    // or a row beyond the limit of several statements), or stop reading altogether (a row
    // beyond the limit of a single statement, or a stream that wants no more: the rest is
    // never needed).
    [[nodiscard]] Admit admit() {
        if (stream_stopped_) {
            return Admit::Stop;
        }
        if (rows_complete_) {
            return Admit::Skip;
        }
        if (limit_ && kept_ >= *limit_) {
            truncated_ = true;
            if (!may_stop_) {
                // Shutting the socket under a writing statement (DELETE … RETURNING, a CALL)
                // rolls it back or leaves it half done: only a lone read may be cut short.
                may_stop_ = sql::split_statements(sql_, dialect_).size() < 2 && sql::is_read_only_statement(sql_);
            }
            return *may_stop_ ? Admit::Stop : Admit::Skip;
        }
        return Admit::Keep;
    }

    // Appends a kept row (or hands it to the stream); `value(i)` gives column i's bytes
    // and length, null bytes for NULL.
    template <typename Value>
    void append(Value&& value) {
        if (kept_ == 0) {
            columns_ = shape_->columns;
            if (stream_ != nullptr && stream_->on_columns) {
                stream_->on_columns(columns_);
                columns_told_ = true;
            }
        }
        for (std::size_t i = 0; i < cells_.size(); ++i) {
            const auto [bytes, length] = value(i);
            cells_[i] = mysql_cell_text(bytes, length, shape_->forms[i], scratch_[i]);
        }
        ++kept_;
        if (stream_ == nullptr) {
            rows_.append_row(cells_);
        } else if (!stream_->on_row(cells_)) {
            stream_stopped_ = true;
            truncated_ = true;
        }
    }

    void end_result_set() {
        if (kept_ > 0) {
            rows_complete_ = true;
        }
    }
    void add_affected(std::uint64_t count) { affected_ += count; }

    [[nodiscard]] records::QueryResult finish() && {
        if (stream_ != nullptr) {
            if (!columns_told_ && stream_->on_columns) {
                stream_->on_columns(columns_);
            }
            records::QueryResult result;
            result.columns = std::move(columns_);
            result.rows_affected = kept_ > 0 ? kept_ : affected_;
            result.truncated = truncated_;
            return result;
        }
        records::QueryResult result =
            mysql_result_from_rows(std::move(columns_), std::move(rows_), affected_);
        result.truncated = truncated_;
        return result;
    }

private:
    std::string_view sql_;
    sql::SqlDialect dialect_;
    std::optional<std::uint64_t> limit_;
    const records::RowStream* stream_ = nullptr;
    const ResultShape* shape_ = nullptr;
    std::vector<records::Column> columns_;  // of the first result set, until one with rows comes
    bool have_columns_ = false;
    bool columns_told_ = false;
    records::RowStore rows_;
    std::uint64_t kept_ = 0;  // rows kept or streamed
    std::uint64_t affected_ = 0;
    bool truncated_ = false;
    bool rows_complete_ = false;
    bool stream_stopped_ = false;
    std::optional<bool> may_stop_;
    std::vector<std::string_view> cells_;
    std::vector<std::string> scratch_;
};

struct StatementCloser {
    void operator()(MYSQL_STMT* statement) const noexcept { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

struct MetadataFreer {
    void operator()(MYSQL_RES* metadata) const noexcept { mysql_free_result(metadata); }
};

[[nodiscard]] DbError statement_error(MYSQL_STMT* statement) {
    const unsigned code = mysql_stmt_errno(statement);
    if (is_client_error(code)) {
        return DbError{mysql_stmt_error(statement), failure_kind(code)};
    }
    return DbError{std::string{"error returned from database: "} + mysql_stmt_error(statement)};
}

// Bytes fetched per column before a longer value is read again into a buffer of its size.
constexpr unsigned long FETCH_BUFFER_BYTES = 256;

// One result column fetched as a string: the library turns the binary protocol's numbers
// and dates into the same digits the text protocol sends.
struct FetchedColumn {
    std::vector<char> buffer = std::vector<char>(FETCH_BUFFER_BYTES);
    std::vector<char> long_value;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

}  // namespace

MySqlCellForm mysql_cell_form(unsigned protocol_type, unsigned charset_nr) noexcept {
    switch (protocol_type) {
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return MySqlCellForm::Date;
        case MYSQL_TYPE_BIT:
            return MySqlCellForm::Binary;
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_GEOMETRY:
            // Numbers and dates come in the binary set too, but as digits; only strings in
            // it are raw bytes.
            return charset_nr == binary_charset ? MySqlCellForm::Binary : MySqlCellForm::Text;
        default:
            return MySqlCellForm::Text;
    }
}

std::string_view mysql_cell_text(const char* bytes, std::size_t length, MySqlCellForm form,
                                 std::string& scratch) {
    if (bytes == nullptr) {
        return base::NULL_MARK;
    }
    const std::string_view value{bytes, length};
    switch (form) {
        case MySqlCellForm::Date:
            if (length > 0 && bytes[0] == '\0') {
                return base::NULL_MARK;
            }
            break;
        case MySqlCellForm::Binary: {
            static constexpr std::array<char, 16> digits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
            scratch.resize(2 + 2 * length);
            scratch[0] = '0';
            scratch[1] = 'x';
            for (std::size_t i = 0; i < length; ++i) {
                const auto byte = static_cast<unsigned char>(bytes[i]);
                scratch[2 + 2 * i] = digits[byte >> 4U];
                scratch[3 + 2 * i] = digits[byte & 0x0FU];
            }
            return scratch;
        }
        case MySqlCellForm::Text:
            break;
    }
    if (is_ascii(bytes, length) || base::is_valid_utf8(value)) {
        return value;
    }
    scratch = base::utf8_lossy(value);
    return scratch;
}

std::string mysql_type_name(const MySqlFieldType& type) {
    const bool is_unsigned = (type.flags & UNSIGNED_FLAG) != 0;
    const bool is_binary = type.charset_nr == binary_charset;
    const auto integer = [&](std::string_view name) {
        return is_unsigned ? std::string{name} + " UNSIGNED" : std::string{name};
    };
    // Text columns report their length in bytes: up to four per character.
    const auto sized = [&](std::string_view tiny, std::string_view plain, std::string_view medium,
                           std::string_view longest) {
        const unsigned long long per_char = is_binary ? 1 : 4;
        if (type.length <= 255 * per_char) {
            return std::string{tiny};
        }
        if (type.length <= 65535 * per_char) {
            return std::string{plain};
        }
        if (type.length <= 16777215 * per_char) {
            return std::string{medium};
        }
        return std::string{longest};
    };
    if (type.format_name == "json") {
        return "JSON";
    }
    // UUID, INET4 and INET6 travel as strings; their own name is the useful one.
    if (!type.data_type_name.empty()) {
        std::string name(type.data_type_name);
        for (char& c : name) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return name;
    }
    switch (type.protocol_type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return "DECIMAL";
        case MYSQL_TYPE_TINY:
            // BOOLEAN is TINYINT(1).
            return type.length == 1 && !is_unsigned ? "BOOLEAN" : integer("TINYINT");
        case MYSQL_TYPE_SHORT:
            return integer("SMALLINT");
        case MYSQL_TYPE_INT24:
            return integer("MEDIUMINT");
        case MYSQL_TYPE_LONG:
            return integer("INT");
        case MYSQL_TYPE_LONGLONG:
            return integer("BIGINT");
        case MYSQL_TYPE_FLOAT:
            return "FLOAT";
        case MYSQL_TYPE_DOUBLE:
            return "DOUBLE";
        case MYSQL_TYPE_NULL:
            return "NULL";
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2:
            return "TIMESTAMP";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return "DATE";
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            return "TIME";
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
            return "DATETIME";
        case MYSQL_TYPE_YEAR:
            return "YEAR";
        case MYSQL_TYPE_BIT:
            return "BIT";
        case MYSQL_TYPE_JSON:
            return "JSON";
        case MYSQL_TYPE_ENUM:
            return "ENUM";
        case MYSQL_TYPE_SET:
            return "SET";
        case MYSQL_TYPE_GEOMETRY:
            return "GEOMETRY";
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
            return is_binary ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_STRING:
            if ((type.flags & ENUM_FLAG) != 0) {
                return "ENUM";
            }
            if ((type.flags & SET_FLAG) != 0) {
                return "SET";
            }
            return is_binary ? "BINARY" : "CHAR";
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
            return is_binary ? sized("TINYBLOB", "BLOB", "MEDIUMBLOB", "LONGBLOB")
                             : sized("TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT");
        default:
            return "UNKNOWN";
    }
}

records::QueryResult mysql_result_from_rows(std::vector<records::Column> columns, records::RowStore rows,
                                            std::uint64_t rows_affected) {
    records::QueryResult result;
    result.columns = std::move(columns);
    result.rows_affected = rows.empty() ? rows_affected : rows.size();
    result.rows = std::move(rows);
    // A result may be kept for long (grids, history): give back the growth slack.
    result.rows.trim_spare_capacity();
    return result;
}

MySqlConnection::MySqlConnection(st_mysql* handle, MySqlConnectOptions options) noexcept
    : handle_(handle), options_(std::move(options)) {}

MySqlConnection::~MySqlConnection() {
    for (auto& [text, statement] : prepared_) {
        mysql_stmt_close(statement);
    }
    mysql_close(handle_);
}

std::expected<std::unique_ptr<MySqlConnection>, DbError> MySqlConnection::open(
    const MySqlConnectOptions& options, std::stop_token stop) {
    if (stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    auto handle = connect_handle(options, options.connect_timeout, stop);
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    if (stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    return std::unique_ptr<MySqlConnection>(new MySqlConnection(handle->release(), options));
}

sql::SqlDialect MySqlConnection::sql_dialect() const noexcept {
    unsigned int status = 0;
    (void)mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status);
    return sql::SqlDialect{config::DbType::MySQL, (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0};
}

bool MySqlConnection::in_transaction() const noexcept {
    unsigned int status = 0;
    if (mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) {
        return true;  // unknown: treat as held, the caller then closes it
    }
    return (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MySqlConnection::autocommit() const noexcept {
    unsigned int status = 0;
    if (mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) {
        return false;  // unknown: treat as changed, the caller then closes it
    }
    return (status & SERVER_STATUS_AUTOCOMMIT) != 0;
}

bool MySqlConnection::is_healthy() {
    if (!clean_) {
        return false;
    }
    if (mysql_ping(handle_) != 0) {
        clean_ = false;
        return false;
    }
    return true;
}

void MySqlConnection::abandon() noexcept {
    clean_ = false;
    const int fd = socket_of(handle_);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

std::expected<records::QueryResult, DbError> MySqlConnection::execute(std::string_view sql,
                                                                      std::optional<std::uint64_t> limit,
                                                                      std::stop_token stop) {
    return run(sql, std::nullopt, limit, stop);
}

std::expected<records::QueryResult, DbError> MySqlConnection::execute_params(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::optional<std::uint64_t> limit, std::stop_token stop) {
    return run(sql, params, limit, stop);
}

std::expected<records::QueryResult, DbError> MySqlConnection::execute_streaming(
    std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
    const records::RowStream& stream, std::stop_token stop) {
    return run(sql, params, std::nullopt, stop, &stream);
}

std::expected<records::QueryResult, DbError> MySqlConnection::run(std::string_view sql, Params params,
                                                                  std::optional<std::uint64_t> limit,
                                                                  const std::stop_token& stop,
                                                                  const records::RowStream* stream) {
    if (!clean_) {
        return std::unexpected(
            DbError{"connection is unusable after an interrupted query", FailureKind::ConnectionIo});
    }
    if (stop.stop_requested()) {
        return std::unexpected(cancelled_error());
    }
    const unsigned long thread_id = mysql_thread_id(handle_);
    const int fd = socket_of(handle_);
    std::jthread interrupter;
    bool fired = false;
    std::expected<records::QueryResult, DbError> outcome;
    {
        // The callback may run on the thread that requests the stop (a window thread):
        // it only starts the interrupter, which connects on its own time.
        const std::stop_callback on_stop(stop, [&] {
            fired = true;
            interrupter = std::jthread([this, thread_id, fd] { interrupt_query(options_, thread_id, fd); });
        });
        outcome = params ? collect_prepared(sql, *params, limit, stop, stream) : collect(sql, limit, stop, stream);
    }
    // The callback has finished (or never ran) once it is unregistered, so `fired` and
    // `interrupter` are ours again.
    if (interrupter.joinable()) {
        interrupter.join();
    }
    if (fired) {
        clean_ = false;
        return std::unexpected(cancelled_error());
    }
    return outcome;
}

std::expected<records::QueryResult, DbError> MySqlConnection::collect(std::string_view sql,
                                                                      std::optional<std::uint64_t> limit,
                                                                      const std::stop_token& stop,
                                                                      const records::RowStream* stream) {
    MYSQL* m = handle_;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        const DbError error = query_error(m);
        if (is_client_error(mysql_errno(m))) {
            clean_ = false;
        }
        return std::unexpected(error);
    }

    RowCollector collector(sql, sql_dialect(), limit, stream);

    const auto fail = [&](MYSQL_RES* result) -> std::unexpected<DbError> {
        DbError error = query_error(m);
        if (is_client_error(mysql_errno(m))) {
            abandon();
        }
        if (result != nullptr) {
            mysql_free_result(result);
        }
        return std::unexpected(std::move(error));
    };

    for (;;) {
        if (mysql_field_count(m) > 0) {
            MYSQL_RES* result = mysql_use_result(m);
            if (result == nullptr) {
                return fail(nullptr);
            }
            const ResultShape shape = shape_of(result);
            collector.begin_result_set(shape);
            bool stopped_early = false;
            while (MYSQL_ROW row = mysql_fetch_row(result)) {
                if (stop.stop_requested()) {
                    abandon();
                    mysql_free_result(result);
                    return std::unexpected(cancelled_error());
                }
                const auto admit = collector.admit();
                if (admit == RowCollector::Admit::Stop) {
                    stopped_early = true;
                    break;
                }
                if (admit == RowCollector::Admit::Skip) {
                    continue;
                }
                const unsigned long* lengths = mysql_fetch_lengths(result);
                collector.append([&](std::size_t i) { return std::pair{row[i], std::size_t{lengths[i]}}; });
            }
            if (stopped_early) {
                // Freeing an unread result would read it to the end: shut the socket
                // first, so the rest is dropped and the connection is closed by its pool.
                abandon();
                mysql_free_result(result);
                break;
            }
            if (mysql_errno(m) != 0) {
                return fail(result);
            }
            mysql_free_result(result);
        } else {
            // A statement without a result set: its affected (with found-rows: matched) count.
            collector.add_affected(mysql_affected_rows(m));
        }
        collector.end_result_set();
        if (stop.stop_requested()) {
            abandon();
            return std::unexpected(cancelled_error());
        }
        const int next = mysql_next_result(m);
        if (next < 0) {
            break;
        }
        if (next > 0) {
            return fail(nullptr);
        }
    }
    return std::move(collector).finish();
}

std::expected<records::QueryResult, DbError> MySqlConnection::collect_prepared(
    std::string_view sql, std::span<const std::optional<std::string>> params,
    std::optional<std::uint64_t> limit, const std::stop_token& stop, const records::RowStream* stream) {
    MYSQL* m = handle_;
    // A kept statement of the same text is taken out while it runs and put back first
    // after a success.
    Statement fresh;
    bool reused = false;
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
        if (it->first == sql) {
            fresh.reset(it->second);
            prepared_.erase(it);
            reused = true;
            break;
        }
    }
    if (!fresh) {
        fresh.reset(mysql_stmt_init(m));
        if (!fresh) {
            return std::unexpected(DbError{"MySQL client: out of memory"});
        }
    }
    MYSQL_STMT* st = fresh.get();
    // Spends the connection after a failure of the link itself; a server error leaves the
    // session ready for the next statement. A failed statement is not kept: its state
    // after a failure is not worth trusting.
    const auto fail = [&]() -> std::unexpected<DbError> {
        DbError error = statement_error(st);
        if (is_client_error(mysql_stmt_errno(st))) {
            abandon();
        }
        return std::unexpected(std::move(error));
    };
    if (!reused && mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
        return fail();
    }
    // The library reads one bind per placeholder: fewer values would be read past the end,
    // more would be dropped unseen.
    const unsigned long expected = mysql_stmt_param_count(st);
    if (params.size() != expected) {
        return std::unexpected(
            DbError{fmt::format("the statement has {} parameter placeholder(s) but {} "
                                "value(s) were given",
                                expected, params.size())});
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    std::vector<my_bool> nulls(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& bind = binds[i];
        std::memset(&bind, 0, sizeof bind);
        bind.buffer_type = MYSQL_TYPE_STRING;
        nulls[i] = params[i] ? 0 : 1;
        bind.is_null = &nulls[i];
        if (params[i]) {
            // The library only reads the buffer; the length carries NUL bytes through.
            bind.buffer = const_cast<char*>(params[i]->data());
            bind.buffer_length = params[i]->size();
            lengths[i] = params[i]->size();
        }
        bind.length = &lengths[i];
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) {
        return fail();
    }
    if (mysql_stmt_execute(st) != 0) {
        return fail();
    }

    RowCollector collector(sql, sql_dialect(), limit, stream);
    std::vector<FetchedColumn> fetched;
    std::vector<MYSQL_BIND> result_binds;
    for (;;) {
        if (mysql_stmt_field_count(st) > 0) {
            const std::unique_ptr<MYSQL_RES, MetadataFreer> metadata{mysql_stmt_result_metadata(st)};
            if (!metadata) {
                return fail();
            }
            const ResultShape shape = shape_of(metadata.get());
            collector.begin_result_set(shape);
            const std::size_t width = shape.forms.size();
            fetched.assign(width, FetchedColumn{});
            result_binds.assign(width, MYSQL_BIND{});
            for (std::size_t i = 0; i < width; ++i) {
                MYSQL_BIND& bind = result_binds[i];
                std::memset(&bind, 0, sizeof bind);
                bind.buffer_type = MYSQL_TYPE_STRING;
                bind.buffer = fetched[i].buffer.data();
                bind.buffer_length = fetched[i].buffer.size();
                bind.length = &fetched[i].length;
                bind.is_null = &fetched[i].is_null;
                bind.error = &fetched[i].error;
            }
            if (mysql_stmt_bind_result(st, result_binds.data()) != 0) {
                return fail();
            }
            bool stopped_early = false;
            for (;;) {
                const int got = mysql_stmt_fetch(st);
                if (got == MYSQL_NO_DATA) {
                    break;
                }
                if (got != 0 && got != MYSQL_DATA_TRUNCATED) {
                    return fail();
                }
                if (stop.stop_requested()) {
                    abandon();
                    return std::unexpected(cancelled_error());
                }
                const auto admit = collector.admit();
                if (admit == RowCollector::Admit::Stop) {
                    stopped_early = true;
                    break;
                }
                if (admit == RowCollector::Admit::Skip) {
                    continue;
                }
                for (std::size_t i = 0; i < width; ++i) {
                    FetchedColumn& column = fetched[i];
                    if (column.is_null != 0 || column.length <= column.buffer.size()) {
                        continue;
                    }
                    // Longer than the buffer: read the whole value again into its own.
                    column.long_value.resize(column.length);
                    MYSQL_BIND whole{};
                    std::memset(&whole, 0, sizeof whole);
                    whole.buffer_type = MYSQL_TYPE_STRING;
                    whole.buffer = column.long_value.data();
                    whole.buffer_length = column.long_value.size();
                    unsigned long whole_length = 0;
                    whole.length = &whole_length;
                    if (mysql_stmt_fetch_column(st, &whole, static_cast<unsigned>(i), 0) != 0) {
                        return fail();
                    }
                    column.long_value.resize(std::min<std::size_t>(whole_length, column.long_value.size()));
                }
                collector.append([&](std::size_t i) {
                    const FetchedColumn& column = fetched[i];
                    if (column.is_null != 0) {
                        return std::pair<const char*, std::size_t>{nullptr, 0};
                    }
                    if (column.length > column.buffer.size()) {
                        return std::pair<const char*, std::size_t>{column.long_value.data(),
                                                                   column.long_value.size()};
                    }
                    return std::pair<const char*, std::size_t>{column.buffer.data(), column.length};
                });
            }
            if (stopped_early) {
                // As on the text road: the unread rest is dropped with the socket.
                abandon();
                break;
            }
            (void)mysql_stmt_free_result(st);
        } else {
            collector.add_affected(mysql_stmt_affected_rows(st));
        }
        collector.end_result_set();
        if (stop.stop_requested()) {
            abandon();
            return std::unexpected(cancelled_error());
        }
        const int next = mysql_stmt_next_result(st);
        if (next < 0) {
            break;
        }
        if (next > 0) {
            return fail();
        }
    }
    if (clean_) {
        constexpr std::size_t KEPT_STATEMENTS = 4;
        if (prepared_.size() == KEPT_STATEMENTS) {
            mysql_stmt_close(prepared_.back().second);
            prepared_.pop_back();
        }
        prepared_.emplace(prepared_.begin(), std::string(sql), fresh.release());
    }
    return std::move(collector).finish();
}

}  // namespace ql::engine::db
