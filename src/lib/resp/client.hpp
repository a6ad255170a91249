// One RESP connection over TCP or TLS: connect and response time-outs, AUTH then SELECT,
// single commands and pipelines. A connection that failed mid-request is broken for good
// (its stream position is unknown) and must be replaced, never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/resp/reply.hpp"

namespace ql::resp {

struct TlsOptions {
    bool verify = true;           // check the certificate chain
    bool check_host = true;       // and that it names the host (only when verifying)
    std::string extra_roots_pem;  // trusted beside the system's roots
};

struct ClientSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 6379;
    std::optional<TlsOptions> tls;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::uint32_t db = 0;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds response_timeout{60'000};
};

struct Error {
    enum class Kind : std::uint8_t {
        Auth,       // AUTH refused
        Io,         // socket failure; see `io`
        Timeout,    // connect or response time-out
        Tls,        // handshake or certificate
        Server,     // an error reply during connection set-up (SELECT…)
        Protocol,   // the stream could not be read
        Cancelled,  // the caller's stop token fired
        Params,     // settings the client cannot use
    };
    enum class Io : std::uint8_t { None, Refused, NotFound, Reset, Eof, Other };
    Kind kind = Kind::Io;
    Io io = Io::None;
    std::string detail;  // the client's own text
    std::string code;    // server error code, when the server answered with one
};

using Command = std::vector<std::string>;

class Connection {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Connection>, Error> open(const ClientSettings& settings,
                                                                              std::stop_token stop = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One command and its reply (an error reply is a Reply of kind Error, not a failure).
    // Pushed frames are never a reply; the (un)subscribe commands' frames, one per channel,
    // come back together as one array.
    [[nodiscard]] std::expected<Reply, Error> command(const Command& words, std::stop_token stop = {});
    // All commands written at once, then one reply each, in order.
    [[nodiscard]] std::expected<std::vector<Reply>, Error> pipeline(const std::vector<Command>& commands,
                                                                    std::stop_token stop = {});
    // The two halves of a pipeline, for a caller that keeps the server busy while it works
    // on earlier replies: send() writes commands at once, receive() reads the replies of
    // the oldest commands sent, in order. Until every reply is read, nothing else may run.
    [[nodiscard]] std::expected<void, Error> send(const std::vector<Command>& commands, std::stop_token stop = {});
    [[nodiscard]] std::expected<std::vector<Reply>, Error> receive(const std::vector<Command>& commands,
                                                                   std::stop_token stop = {});
    // MULTI, the commands, EXEC as one pipeline: EXEC's reply (the array of results, or the
    // error that aborted the transaction); a command refused while queuing aborts it.
    [[nodiscard]] std::expected<Reply, Error> transaction(const std::vector<Command>& commands,
                                                          std::stop_token stop = {});
    // Replies keep at most `limit` top-level items from now on (see ReplyParser).
    void set_top_item_limit(std::size_t limit) noexcept;
    // One reply may cost at most `bytes` from now on (see ReplyParser); a larger one fails
    // the request and breaks the connection.
    void set_reply_limit(std::size_t bytes) noexcept;
    // Pushed frames (RESP3) read so far: they answer no command and were dropped.
    [[nodiscard]] std::uint64_t pushes_set_aside() const noexcept;
    // After a failed request the stream may hold an unread reply: never reuse it.
    [[nodiscard]] bool broken() const noexcept;

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    // Writes the commands (large words straight from their own memory), then reads one reply each.
    [[nodiscard]] std::expected<std::vector<Reply>, Error> exchange(const std::vector<const Command*>& commands,
                                                                    const std::stop_token& stop);
    [[nodiscard]] std::expected<void, Error> send_all(const std::vector<const Command*>& commands,
                                                      const std::stop_token& stop);
    [[nodiscard]] std::expected<std::vector<Reply>, Error> receive_all(const std::vector<const Command*>& commands,
                                                                       const std::stop_token& stop);
    std::unique_ptr<Impl> impl_;
};

// Re-encodes every certificate of a PEM or DER file's content as PEM blocks; an error text
// when none is found.
[[nodiscard]] std::expected<std::string, std::string> certificates_as_pem(std::string_view file_content);

}  // namespace ql::resp
