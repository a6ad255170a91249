// The failure of a client-library call, as the connection engine passes it on: the
// display text, plus what kind of failure it was, which decides the second attempt
// without TLS and the hints shown to the user.
#pragma once

#include <string>
#include <utility>

namespace ql::engine::db {

enum class FailureKind {
    Other,
    Tls,            // handshake or certificate failure of the client's TLS
    ConnectionIo,   // reset, aborted, invalid data or unexpected end of the stream
    Cancelled,      // the caller's stop token fired
};

struct DbError {
    std::string text;  // what the user sees (error_text of the library failure)
    FailureKind kind = FailureKind::Other;

    DbError() = default;
    DbError(std::string t, FailureKind k = FailureKind::Other) : text(std::move(t)), kind(k) {}  // NOLINT
};

}  // namespace ql::engine::db
