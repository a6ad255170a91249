// A blocking TDS 7.4 client for SQL Server: TCP, PRELOGIN with TLS inside it, LOGIN7
// (password or access token), SQL batches, sp_executesql calls, attention and time-outs.
// One request at a time; its answer is read token by token through a Response.
#pragma once

#include "lib/tds/errors.hpp"
#include "lib/tds/tls.hpp"
#include "lib/tds/tokens.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ql::tds {

// How much of the conversation is encrypted.
enum class EncryptMode {
    Off,       // the login only (unless the server insists on more); a server without TLS
               // gets a clear password login, never an access token
    On,        // everything when the server can; the login at least
    Required,  // everything, or no connection
};

struct ClientSettings {
    std::string host = "localhost";
    std::uint16_t port = 1433;
    std::string database;  // empty: the login's default database
    std::string user;
    std::string password;
    // A token login (FEDAUTH) instead of user/password; always fully encrypted.
    std::optional<std::string> access_token;
    EncryptMode encryption = EncryptMode::Required;
    TlsVerify verify = TlsVerify::None;
    std::string ca_file;  // for Chain / ChainAndHost; empty: the system's roots
    std::string app_name = "quietLighthouse";
    std::size_t packet_size = 4096;
    std::chrono::milliseconds connect_timeout{15000};  // TCP connection and the whole login
    std::chrono::milliseconds read_timeout{0};         // silence while an answer is awaited; 0: none
    std::chrono::milliseconds write_timeout{30000};    // a send that makes no progress
    std::chrono::milliseconds cancel_timeout{10000};   // wait for an attention's acknowledgement
    bool tcp_nodelay = true;
};

// What the login told about the session; kept up to date by later ENVCHANGE tokens.
struct SessionInfo {
    std::string database;
    std::string server_program;  // from LOGINACK
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;
    std::uint32_t tds_version = 0;
    std::array<std::uint8_t, 5> collation{};  // the database's default, for text parameters
    std::size_t packet_size = 4096;
};

// A parameter of sp_executesql, named @P1, @P2, … in order.
struct RpcParam {
    enum class Kind { Null, Text, Int, BigInt, Decimal };
    Kind kind = Kind::Null;
    std::string text;         // Text: UTF-8; Decimal: digits with an optional sign and point
    std::int64_t number = 0;  // Int, BigInt

    [[nodiscard]] static RpcParam null() { return {}; }
    [[nodiscard]] static RpcParam of_text(std::string value) { return {Kind::Text, std::move(value), 0}; }
    [[nodiscard]] static RpcParam of_int(std::int32_t value) { return {Kind::Int, {}, value}; }
    [[nodiscard]] static RpcParam of_bigint(std::int64_t value) { return {Kind::BigInt, {}, value}; }
    [[nodiscard]] static RpcParam of_decimal(std::string digits) {
        return {Kind::Decimal, std::move(digits), 0};
    }
};

class Client;

// The answer to one request. Read it to its end (next() gives nullopt) before the next
// request; dropping it earlier leaves the client broken, since the rest of the answer
// would otherwise be taken for the next one. A Response must not outlive its Client.
class Response {
public:
    Response(Response&& other) noexcept;
    Response& operator=(Response&&) = delete;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    // The next token, reading packets as needed; nullopt once the answer is complete.
    // After a cancel or a time-out the rest is skipped up to the server's acknowledgement
    // and the error is Cancelled or Timeout. ERROR tokens come as ServerMessage tokens.
    [[nodiscard]] std::expected<std::optional<Token>, TdsError> next();
    // Rows are then measured only, not turned into text.
    void set_skip_rows(bool skip);
    // Reads the rest of the answer, dropping it; gives the first server error seen.
    [[nodiscard]] std::expected<void, TdsError> drain();
    [[nodiscard]] bool finished() const noexcept;

private:
    friend class Client;
    explicit Response(Client* client);

    Client* client_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

class Client {
public:
    // Opens the TCP connection and logs in. `stop` abandons the attempt.
    [[nodiscard]] static std::expected<std::unique_ptr<Client>, TdsError> connect(
        const ClientSettings& settings, std::stop_token stop = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends `sql` as one SQL batch. A stop request sends an attention.
    [[nodiscard]] std::expected<Response, TdsError> batch(std::string_view sql, std::stop_token stop = {});
    // Runs `sql` through sp_executesql with typed parameters @P1, @P2, …
    [[nodiscard]] std::expected<Response, TdsError> rpc_executesql(std::string_view sql,
                                                                   std::span<const RpcParam> params,
                                                                   std::stop_token stop = {});

    // True after an input/output, TLS or protocol failure, a time-out without
    // acknowledgement, or an answer that was not read to its end: the conversation is in
    // doubt and the client must be replaced.
    [[nodiscard]] bool is_broken() const noexcept;
    [[nodiscard]] const SessionInfo& session() const noexcept;
    // The current transaction (0 outside one), as the last ENVCHANGE gave it.
    [[nodiscard]] std::uint64_t transaction_descriptor() const noexcept;

private:
    friend class Response;
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    [[nodiscard]] std::expected<Response, TdsError> send_request(std::uint8_t type,
                                                                 std::vector<std::uint8_t> payload,
                                                                 std::stop_token stop);
    std::unique_ptr<Impl> impl_;
};

// The payload of a SQL batch: the transaction header, then the text in UTF-16LE.
[[nodiscard]] std::vector<std::uint8_t> encode_sql_batch(std::string_view sql, std::uint64_t transaction);

// The payload of an RPC of sp_executesql (procedure id 10): the transaction header, the
// statement, the declarations ("@P1 nvarchar(max),@P2 int") and the values. Text goes
// as nvarchar(max) in the given collation, NULL as nvarchar(4000), a decimal as
// decimal(p,s) with p and s taken from its digits. A malformed decimal is refused.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TdsError> encode_rpc_executesql(
    std::string_view sql, std::span<const RpcParam> params, std::uint64_t transaction,
    const std::array<std::uint8_t, 5>& collation);

}  // namespace ql::tds
