// The MySQL and MariaDB road of the connection engine: one physical connection over
// MariaDB Connector/C (login, TLS modes, streaming, cancel) and the rules that turn the
// values of its text protocol into cell texts and column type names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/db/errors.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_stream.hpp"
#include "engine/sql/statements.hpp"

struct st_mysql;       // Connector/C's MYSQL, kept out of this header
struct st_mysql_stmt;  // and its MYSQL_STMT

namespace ql::engine::db {

struct MySqlConnectOptions {
    std::string host = "localhost";
    std::uint16_t port = 3306;
    std::string user = "root";
    std::optional<std::string> password;
    std::optional<std::string> database;
    config::SslMode ssl_mode = config::SslMode::Prefer;
    std::optional<std::filesystem::path> ssl_ca;
    // Cloud SQL IAM: the token travels as a clear-text password, inside TLS.
    bool cleartext_plugin = false;
    std::chrono::seconds connect_timeout{30};
};

// How the bytes of one column's values become cell text.
enum class MySqlCellForm : std::uint8_t {
    Text,    // UTF-8, every invalid sequence replaced by U+FFFD
    Date,    // as Text, but a value whose first byte is 0 is the binary protocol's zero date: NULL
    Binary,  // binary strings, blobs and bits: "0x" and upper-case hexadecimal, never lossy text
};

// The form for a column of protocol type `protocol_type` (MYSQL_TYPE_*) in character set
// `charset_nr` (63 is the binary set).
[[nodiscard]] MySqlCellForm mysql_cell_form(unsigned protocol_type, unsigned charset_nr) noexcept;

// The cell text of one value: `bytes` null means SQL NULL. The result views either
// `bytes` or `scratch`, whichever holds the text, so valid UTF-8 is never copied here.
[[nodiscard]] std::string_view mysql_cell_text(const char* bytes, std::size_t length, MySqlCellForm form,
                                               std::string& scratch);

// What a result-set column description says about its type.
struct MySqlFieldType {
    unsigned protocol_type = 0;  // MYSQL_TYPE_*
    unsigned flags = 0;          // *_FLAG bits of the column
    unsigned charset_nr = 0;
    unsigned long long length = 0;  // the column's display length in bytes
    std::string_view format_name;   // MariaDB's extended format ("json"), empty when none
    std::string_view data_type_name;  // MariaDB's own type sent as text ("uuid", "inet6"), or empty
};

// The upper-case SQL type name of a result column: "INT", "BIGINT UNSIGNED", "VARCHAR",
// "DATETIME", "BOOLEAN", "JSON", "BLOB", …
[[nodiscard]] std::string mysql_type_name(const MySqlFieldType& type);

// The QueryResult of collected rows. Columns come from the result metadata, so a result
// set without rows still describes its columns; with rows, `rows_affected` is their number.
[[nodiscard]] records::QueryResult mysql_result_from_rows(std::vector<records::Column> columns,
                                                          records::RowStore rows,
                                                          std::uint64_t rows_affected);

// One physical connection: logged in with found-rows, multiple statements and multiple
// results, in utf8mb4. Not shared between threads, except that the caller's stop token
// may fire from any thread.
class MySqlConnection {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<MySqlConnection>, DbError> open(
        const MySqlConnectOptions& options, std::stop_token stop);

    MySqlConnection(const MySqlConnection&) = delete;
    MySqlConnection& operator=(const MySqlConnection&) = delete;
    ~MySqlConnection();

    // A cheap round trip, for the pool before it hands out an idle connection.
    [[nodiscard]] bool is_healthy();
    // False once a call was interrupted or left a result unread: such a connection is
    // closed, never reused.
    [[nodiscard]] bool is_clean() const noexcept { return clean_; }
    // True while the session is inside a transaction (opened by BEGIN, or implicitly): such
    // a connection must not go back to the pool, or the next user would run inside it.
    [[nodiscard]] bool in_transaction() const noexcept;
    // False once the session turned autocommit off (SET autocommit = 0): every later
    // statement would then open a transaction that nobody commits.
    [[nodiscard]] bool autocommit() const noexcept;
    // How this session reads SQL text: NO_BACKSLASH_ESCAPES turns backslashes in strings
    // into ordinary characters.
    [[nodiscard]] sql::SqlDialect sql_dialect() const noexcept;

    // Runs one SQL text (one or several statements) and collects the rows of the first
    // result set that has rows, at most `limit` of them.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute(std::string_view sql,
                                                                       std::optional<std::uint64_t> limit,
                                                                       std::stop_token stop);

    // Runs one statement as a server-side prepared statement with `params` bound to its
    // `?` in order, as strings (nullopt is NULL). Same rows, limit and cell texts as
    // `execute`; a count that differs from the statement's placeholders is refused.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_params(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::optional<std::uint64_t> limit, std::stop_token stop);

    // `sql` (as execute, or as execute_params when `params` is given) with the rows of the
    // first result set that has rows handed to `stream` one by one instead of kept;
    // rows_affected counts the rows handed over. A stream that asks to stop spends the
    // connection, as a row limit does.
    [[nodiscard]] std::expected<records::QueryResult, DbError> execute_streaming(
        std::string_view sql, std::optional<std::span<const std::optional<std::string>>> params,
        const records::RowStream& stream, std::stop_token stop);

private:
    using Params = std::optional<std::span<const std::optional<std::string>>>;

    MySqlConnection(st_mysql* handle, MySqlConnectOptions options) noexcept;

    // Either road under the stop token: a stop interrupts the call and spends the connection.
    [[nodiscard]] std::expected<records::QueryResult, DbError> run(
        std::string_view sql, Params params, std::optional<std::uint64_t> limit, const std::stop_token& stop,
        const records::RowStream* stream = nullptr);
    [[nodiscard]] std::expected<records::QueryResult, DbError> collect(std::string_view sql,
                                                                       std::optional<std::uint64_t> limit,
                                                                       const std::stop_token& stop,
                                                                       const records::RowStream* stream);
    [[nodiscard]] std::expected<records::QueryResult, DbError> collect_prepared(
        std::string_view sql, std::span<const std::optional<std::string>> params,
        std::optional<std::uint64_t> limit, const std::stop_token& stop, const records::RowStream* stream);
    // Drops the rest of the server's answer without reading it: the socket is shut, so
    // the connection is spent.
    void abandon() noexcept;

    st_mysql* handle_;
    MySqlConnectOptions options_;  // kept for the side connection that cancels a query
    bool clean_ = true;
    // The last few statements prepared by execute_params, most recent first, kept so that
    // running the same texts again (import rows: an UPDATE, then maybe an INSERT) costs
    // one round trip each, not a prepare as well.
    std::vector<std::pair<std::string, st_mysql_stmt*>> prepared_;
};

}  // namespace ql::engine::db
