// The one error type of the TDS layer: what went wrong (server, network, TLS, protocol,
// time-out, cancel) and, for an error the server reported, the fields of its ERROR token.
#pragma once

#include <cstdint>
#include <string>

namespace ql::tds {

struct TdsError {
    enum class Kind {
        Server,     // an ERROR token: the conversation is still in a known state
        Io,         // the connection failed (reset, end of stream, refused)
        Tls,        // the handshake or the encrypted channel failed
        Protocol,   // the peer sent bytes that are not a valid answer
        Timeout,    // no answer in time
        Cancelled,  // the caller asked to stop and the server acknowledged it
    };

    Kind kind = Kind::Protocol;
    std::string message;
    // Filled for Kind::Server only.
    std::int32_t number = 0;
    std::uint8_t state = 0;
    std::uint8_t severity = 0;
    std::string server;
    std::string procedure;
    std::int32_t line = 0;

    [[nodiscard]] bool is_server_error() const noexcept { return kind == Kind::Server; }
};

}  // namespace ql::tds
