/*
 * Opens a RESP connection and runs commands over it, with a deadline and a stop token guarding the
 * socket waits. Opening connects a non-blocking socket, adds a TLS handshake when asked, then
 * sends AUTH and SELECT before the connection is handed out. A request goes through send_all,
 * which encodes and writes, then receive_all, which feeds received bytes to the parser until each
 * command has its reply. The two halves share is_broken and in_flight: the flag goes up before the
 * first byte is written and comes down only when no reply is outstanding. certificates_as_pem
 * stands apart and only converts certificate text.
 */
#include "lib/resp/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace ql::resp {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// How often a blocked wait looks at the stop token.
constexpr std::chrono::milliseconds STOP_SLICE{50};
// Upper bound of one read, and so of what the parser is fed at a time.
constexpr std::size_t READ_CHUNK = 256 * 1024;
// Words this long are sent from their own memory instead of being copied into the request.
constexpr std::size_t DIRECT_WORD = 64 * 1024;
// Encoded bytes gather up to this size before a write. As longer words bypass the buffer, it
// passes this mark by less than one DIRECT_WORD and a few header bytes.
constexpr std::size_t WRITE_BATCH = 1U << 20U;

// Writes one RESP length line: type '$' with n = 11 gives "$11\r\n". A 64-bit size has at most 20
// digits, so to_chars always fits in the 24 characters and its error code needs no check.
void append_header(std::string& out, char type, std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out += type;
    out.append(digits, end);
    out += "\r\n";
}

// Folds only A to Z, so the result does not depend on the locale. The size test must come first:
// std::equal is given no end for b and would read past a shorter one.
bool ascii_equal_ci(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The (un)subscribe commands answer with one frame per channel named (one when none is),
// pushed frames under RESP3; only those frames, named after the command, are its reply.
bool is_subscription_command(const Command& command) {
    // front() on an empty vector is undefined. A true result also tells read_reply that the
    // command has a first word, which is_subscription_frame relies on.
    if (command.empty()) {
        return false;
    }
    for (const std::string_view name :
         {"subscribe", "unsubscribe", "psubscribe", "punsubscribe", "ssubscribe", "sunsubscribe"}) {
        if (ascii_equal_ci(command.front(), name)) {
            return true;
        }
    }
    return false;
}

// Needs a non-empty command. For {"SUBSCRIBE", "news"}, a frame starting with "subscribe" matches,
// while one starting with "message" does not. Array is accepted beside Push because RESP2 has no
// push type.
bool is_subscription_frame(const Command& command, const Reply& reply) {
    return (reply.kind == Kind::Push || reply.kind == Kind::Array) && !reply.elements.empty() &&
           ascii_equal_ci(reply.elements.front().text, command.front());
}

// This is the GNU strerror_r, which returns the text and may leave buf untouched, so the returned
// pointer is used and not the buffer.
std::string errno_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

Error make_error(Error::Kind kind, std::string detail, Error::Io io = Error::Io::None) {
    Error e;
    e.kind = kind;
    e.io = io;
    e.detail = std::move(detail);
    return e;
}

// ETIMEDOUT becomes Kind::Timeout, so a time-out reported by the kernel looks to the caller like
// an expired deadline in wait().
Error io_error(int err) {
    Error::Io io = Error::Io::Other;
    if (err == ECONNREFUSED) {
        io = Error::Io::Refused;
    } else if (err == ECONNRESET || err == EPIPE || err == ECONNABORTED) {
        io = Error::Io::Reset;
    } else if (err == ETIMEDOUT) {
        return make_error(Error::Kind::Timeout, errno_text(err));
    }
    return make_error(Error::Kind::Io, errno_text(err), io);
}

// Drains OpenSSL's per-thread error queue, oldest entry first, joined with "; ". Emptying it keeps
// these errors out of the next failure's text. The result is empty when nothing was queued.
std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text;
}

// Decides in tls_connect whether a server name is sent and whether the certificate is matched
// against an address or a name.
bool is_ip_literal(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// Sole owner of the socket and the TLS objects, hence not copyable: a copy would free them twice.
// The connect steps store each handle here as soon as they have it, so they can return early and
// leave the release to the destructor.
struct Connection::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    // Keeps bytes received beyond the current reply, so they are there for the next one.
    ReplyParser parser;
    // Also true while sent commands still wait for their replies; only together with in_flight ==
    // 0 does it mean that a request failed.
    bool is_broken = false;
    std::size_t in_flight = 0;  // commands sent whose replies are not read yet
    std::uint64_t pushes_set_aside = 0;
    std::chrono::milliseconds response_timeout{60'000};
    // Receive buffer kept between reads, so its memory is allocated once.
    std::string chunk;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and it is
    // closed here, after the TLS objects that use it.
    ~Impl() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Waits for `events` until the deadline, looking at the stop token in short slices.
    std::expected<void, Error> wait(short events, Deadline deadline, const std::stop_token& stop) const {
        while (true) {
            if (stop.stop_requested()) {
                return std::unexpected(make_error(Error::Kind::Cancelled, "requête annulée"));
            }
            // Rounded up, so that a last 0.4 ms becomes 1 ms instead of 0, which would count as a
            // time-out too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return std::unexpected(make_error(Error::Kind::Timeout, "timed out"));
            }
            pollfd p{fd, events, 0};
            // With 120 ms left the waits are 50, 50 and 20 ms. A slice that ends with nothing
            // ready returns 0 and goes round again, past the stop and deadline checks.
            const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, STOP_SLICE).count()));
            // An error or hang-up on the socket also ends the wait as ready; the read or write
            // that follows then reports the actual cause.
            if (rc > 0) {
                return {};
            }
            if (rc < 0 && errno != EINTR) {
                return std::unexpected(io_error(errno));
            }
        }
    }

    // Turns a failed SSL call into a wait or an error; success means "call again", not "done". It
    // must directly follow that call on the same thread, because SSL_get_error also looks at the
    // error queue. The direction comes from OpenSSL and not from the caller, since a write may
    // first need to read and the reverse.
    std::expected<void, Error> tls_wait(int ssl_result, Deadline deadline, const std::stop_token& stop) {
        const int why = SSL_get_error(ssl, ssl_result);
        if (why == SSL_ERROR_WANT_READ) {
            return wait(POLLIN, deadline, stop);
        }
        if (why == SSL_ERROR_WANT_WRITE) {
            return wait(POLLOUT, deadline, stop);
        }
        if (why == SSL_ERROR_ZERO_RETURN) {
            return std::unexpected(make_error(Error::Kind::Io, "connexion fermée par le serveur", Error::Io::Eof));
        }
        if (why == SSL_ERROR_SYSCALL) {
            // Saved first, because clearing the queue could change errno. A zero here is taken as
            // the peer closing the socket without a TLS goodbye.
            const int err = errno;
            ERR_clear_error();
            if (err == 0) {
                return std::unexpected(
                    make_error(Error::Kind::Io, "connexion fermée par le serveur", Error::Io::Eof));
            }
            return std::unexpected(io_error(err));
        }
        return std::unexpected(make_error(Error::Kind::Tls, "TLS: " + openssl_errors()));
    }

    // Returns once all of data is written; empty data succeeds without touching the socket. The
    // view shrinks only by what was accepted, so a retried SSL_write gets the same pointer and
    // length, as OpenSSL requires. A failure may leave part of the data sent.
    std::expected<void, Error> write_all(std::string_view data, Deadline deadline, const std::stop_token& stop) {
        while (!data.empty()) {
            if (ssl != nullptr) {
                ERR_clear_error();
                // SSL_write takes an int length, so one call is capped at 1 GiB and the loop sends
                // the rest.
                const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
                if (n > 0) {
                    data.remove_prefix(static_cast<std::size_t>(n));
                    continue;
                }
                if (auto w = tls_wait(n, deadline, stop); !w) {
                    return w;
                }
                continue;
            }
            // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, where the default
            // would raise SIGPIPE and could end the process.
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto w = wait(POLLOUT, deadline, stop); !w) {
                    return w;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return std::unexpected(io_error(errno));
        }
        return {};
    }

    // Feeds the parser with whatever the socket has, waiting for at least one byte.
    std::expected<void, Error> read_more(Deadline deadline, const std::stop_token& stop) {
        chunk.resize(READ_CHUNK);
        while (true) {
            if (ssl != nullptr) {
                ERR_clear_error();
                // The read is tried before any wait: OpenSSL may already hold decrypted bytes that
                // poll on the socket would not show, and waiting first could then stall until the
                // deadline.
                const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
                if (n > 0) {
                    parser.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                    return {};
                }
                if (auto w = tls_wait(n, deadline, stop); !w) {
                    return w;
                }
                continue;
            }
            const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                parser.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                return {};
            }
            // Zero from recv is an orderly close by the server and sets no errno, so it needs its
            // own branch.
            if (n == 0) {
                return std::unexpected(make_error(Error::Kind::Io, "connexion fermée par le serveur", Error::Io::Eof));
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto w = wait(POLLIN, deadline, stop); !w) {
                    return w;
                }
                continue;
            }
            if (errno != EINTR) {
                return std::unexpected(io_error(errno));
            }
        }
    }

    // Asks the parser before the socket, since one read may bring several replies: three short
    // ones arriving together are returned by three calls with a single recv. A parser error is a
    // Protocol failure and reads no further.
    std::expected<Reply, Error> read_frame(Deadline deadline, const std::stop_token& stop) {
        while (true) {
            auto next = parser.next();
            if (!next) {
                return std::unexpected(make_error(Error::Kind::Protocol, next.error()));
            }
            // The outer layer tells a broken stream from a good one; the inner optional is empty
            // while the reply is still incomplete.
            if (*next) {
                return std::move(**next);
            }
            if (auto more = read_more(deadline, stop); !more) {
                return std::unexpected(std::move(more.error()));
            }
        }
    }

    // The reply of `command`. Pushed frames (RESP3 invalidations, messages) answer no
    // command: they are set aside, so every reply stays with the command it answers.
    std::expected<Reply, Error> read_reply(const Command* command, Deadline deadline, const std::stop_token& stop) {
        const bool subscription = command != nullptr && is_subscription_command(*command);
        const auto next_reply = [&]() -> std::expected<Reply, Error> {
            while (true) {
                auto frame = read_frame(deadline, stop);
                // Returned at once are a failure, any frame that is not pushed, and a pushed frame
                // that confirms this very subscription command. Other pushes are counted and
                // dropped.
                if (!frame || frame->kind != Kind::Push || (subscription && is_subscription_frame(*command, *frame))) {
                    return frame;
                }
                ++pushes_set_aside;
            }
        };
        auto first = next_reply();
        // With at most one channel the first frame is the whole reply. An error reply is no
        // subscription frame, so it too comes back alone instead of waiting for frames that will
        // not come.
        if (!first || !subscription || !is_subscription_frame(*command, *first) || command->size() <= 2) {
            return first;
        }
        // One frame per channel: all of them, in one array, so none is left for the next command.
        Reply all;
        all.kind = Kind::Array;
        all.elements.push_back(std::move(*first));
        // The first frame answered the channel in word 1, so counting starts at 2: SUBSCRIBE a b c
        // has size 4 and reads two more frames, three in all.
        for (std::size_t i = 2; i < command->size(); ++i) {
            auto more = next_reply();
            if (!more) {
                return more;
            }
            all.elements.push_back(std::move(*more));
        }
        return all;
    }

    // Encodes the commands one after another and sends them in batches. It reads no reply, and
    // after an error part of the request may already be with the server.
    std::expected<void, Error> write_commands(const std::vector<const Command*>& commands, Deadline deadline,
                                              const std::stop_token& stop) {
        std::string out;
        for (const Command* c : commands) {
            append_header(out, '*', c->size());
            for (const std::string& word : *c) {
                append_header(out, '$', word.size());
                if (word.size() >= DIRECT_WORD) {
                    // What was gathered so far, ending with this word's length line, has to leave
                    // before the word itself or the stream would be out of order. The word's
                    // closing CRLF then opens the next batch.
                    if (auto w = write_all(out, deadline, stop); !w) {
                        return w;
                    }
                    out.clear();
                    if (auto w = write_all(word, deadline, stop); !w) {
                        return w;
                    }
                } else {
                    out += word;
                }
                out += "\r\n";
                if (out.size() >= WRITE_BATCH) {
                    if (auto w = write_all(out, deadline, stop); !w) {
                        return w;
                    }
                    out.clear();
                }
            }
        }
        // Sends the remainder; nothing happens when the last batch was just flushed.
        return write_all(out, deadline, stop);
    }

    // Tries the resolved addresses in the order getaddrinfo gives them and keeps the first that
    // connects. A refused address moves on to the next one, while a time-out or a stop request
    // ends the whole attempt, since the deadline is shared by all addresses.
    std::expected<void, Error> tcp_connect(const ClientSettings& s, Deadline deadline, const std::stop_token& stop) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(s.port);
        const int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0) {
            return std::unexpected(make_error(Error::Kind::Io, fmt::format("{} : {}", s.host, gai_strerror(rc)),
                                              rc == EAI_NONAME ? Error::Io::NotFound : Error::Io::Other));
        }
        // Returned as it stands only if no address was tried; otherwise it holds the most recent
        // failure.
        Error last = make_error(Error::Kind::Io, "aucune adresse", Error::Io::NotFound);
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            // Non-blocking from the start, so connect returns EINPROGRESS and the waiting is done
            // in wait(), where the stop token counts.
            const int sock = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (sock < 0) {
                last = io_error(errno);
                continue;
            }
            // Set before the connection is up because wait() polls fd. Each path that closes sock
            // to try another address must put -1 back, or the destructor would close the same
            // number again.
            fd = sock;
            if (::connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    last = io_error(errno);
                    ::close(sock);
                    fd = -1;
                    continue;
                }
                if (auto w = wait(POLLOUT, deadline, stop); !w) {
                    ::freeaddrinfo(found);
                    return std::unexpected(std::move(w.error()));
                }
                // Writable only says that the attempt is over; SO_ERROR says whether it succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    last = io_error(err);
                    ::close(sock);
                    fd = -1;
                    continue;
                }
            }
            // Turns off Nagle's delay, so the short end of a request is not held back until
            // earlier bytes are acknowledged.
            const int one = 1;
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::freeaddrinfo(found);
            return {};
        }
        ::freeaddrinfo(found);
        return std::unexpected(std::move(last));
    }

    // Needs a connected fd and settings that contain TLS options. Trust and name checks are set up
    // before SSL_connect, as the handshake is where they are applied.
    std::expected<void, Error> tls_connect(const ClientSettings& s, Deadline deadline, const std::stop_token& stop) {
        const TlsOptions& t = *s.tls;
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            return std::unexpected(make_error(Error::Kind::Tls, "TLS: " + openssl_errors()));
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (t.verify) {
            SSL_CTX_set_default_verify_paths(ctx);
            if (!t.extra_roots_pem.empty()) {
                BIO* bio = BIO_new_mem_buf(t.extra_roots_pem.data(), static_cast<int>(t.extra_roots_pem.size()));
                X509_STORE* store = SSL_CTX_get_cert_store(ctx);
                int added = 0;
                // Reads certificates until one cannot be read or the text ends. Either way the
                // last attempt leaves an entry in the error queue, which is cleared below.
                while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                    // The store takes its own reference, so the free on the next line gives up
                    // only the one held here.
                    X509_STORE_add_cert(store, cert);
                    X509_free(cert);
                    ++added;
                }
                BIO_free(bio);
                ERR_clear_error();
                // Extra roots were supplied but none could be read. This is reported as a settings
                // error here, rather than surfacing later as a puzzling handshake failure.
                if (added == 0) {
                    return std::unexpected(make_error(Error::Kind::Params, "aucun certificat racine lisible"));
                }
            }
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const bool ip = is_ip_literal(s.host);
        // The server name extension carries DNS names only, so an address literal is not sent.
        if (!ip) {
            SSL_set_tlsext_host_name(ssl, s.host.c_str());
        }
        // check_host has no effect when verify is off. An address is matched against the
        // certificate's IP entries and a name against its host names, hence the two setters.
        if (t.verify && t.check_host) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, s.host.c_str(), s.host.size());
            if (ok != 1) {
                return std::unexpected(make_error(Error::Kind::Params, "nom d'hôte inutilisable pour TLS"));
            }
        }
        // On a non-blocking socket the handshake takes several calls; each asks for the direction
        // it is blocked on and is then repeated.
        while (true) {
            ERR_clear_error();
            const int rc = SSL_connect(ssl);
            if (rc == 1) {
                return {};
            }
            const int why = SSL_get_error(ssl, rc);
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                if (auto w = wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop); !w) {
                    return w;
                }
                continue;
            }
            // A failed certificate check explains more than the generic handshake error, so it
            // wins. The queue is drained in both cases, which leaves nothing behind for a later
            // call.
            const long verify = SSL_get_verify_result(ssl);
            std::string detail = openssl_errors();
            if (verify != X509_V_OK) {
                detail = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
            } else if (detail.empty()) {
                detail = why == SSL_ERROR_SYSCALL && errno != 0 ? errno_text(errno) : "connexion fermée";
            }
            return std::unexpected(make_error(Error::Kind::Tls, "TLS handshake: " + detail));
        }
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Connection::~Connection() = default;

void Connection::set_top_item_limit(std::size_t limit) noexcept {
    impl_->parser.set_top_item_limit(limit);
}

void Connection::set_reply_limit(std::size_t bytes) noexcept {
    impl_->parser.set_reply_limit(bytes);
}

std::uint64_t Connection::pushes_set_aside() const noexcept {
    return impl_->pushes_set_aside;
}

bool Connection::broken() const noexcept {
    return impl_->is_broken;
}

// One deadline is passed to connecting, handshake and set-up replies, so they share
// connect_timeout instead of getting it each. On any early return impl is destroyed and closes
// whatever was opened.
std::expected<std::unique_ptr<Connection>, Error> Connection::open(const ClientSettings& settings,
                                                                 std::stop_token stop) {
    auto impl = std::make_unique<Impl>();
    impl->response_timeout = settings.response_timeout;
    const Deadline deadline = Clock::now() + settings.connect_timeout;
    if (auto r = impl->tcp_connect(settings, deadline, stop); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (settings.tls) {
        if (auto r = impl->tls_connect(settings, deadline, stop); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    // Authentication and database selection belong to the connection attempt and its time-out.
    std::vector<Command> setup;
    if (settings.password) {
        setup.push_back(settings.user ? Command{"AUTH", *settings.user, *settings.password}
                                      : Command{"AUTH", *settings.password});
    }
    // Database 0 is where a new connection starts, so no SELECT is needed for it.
    if (settings.db != 0) {
        setup.push_back(Command{"SELECT", std::to_string(settings.db)});
    }
    std::string out;
    // AUTH and SELECT are encoded into one buffer and sent together, which saves a round trip;
    // their replies are then read in the same order.
    for (const Command& c : setup) {
        append_command(out, c);
    }
    if (!out.empty()) {
        if (auto w = impl->write_all(out, deadline, stop); !w) {
            return std::unexpected(std::move(w.error()));
        }
        for (std::size_t i = 0; i < setup.size(); ++i) {
            auto reply = impl->read_reply(&setup[i], deadline, stop);
            if (!reply) {
                return std::unexpected(std::move(reply.error()));
            }
            if (reply->is_error()) {
                // The failing command picks the kind: AUTH gives Auth, SELECT gives Server. The
                // code is the reply's first word, such as WRONGPASS. After a refused AUTH the
                // reply to SELECT may stay unread, as the connection is given up.
                Error e = make_error(setup[i][0] == "AUTH" ? Error::Kind::Auth : Error::Kind::Server, reply->text);
                e.code = std::string(reply->error_code());
                return std::unexpected(std::move(e));
            }
        }
    }
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::expected<void, Error> Connection::send_all(const std::vector<const Command*>& commands, const std::stop_token& stop) {
    // The flag alone is not enough, since it is also up between send and receive. After sending 2
    // commands in_flight is 2 and a further send may add to it; with nothing in flight, a raised
    // flag means an earlier failure.
    if (impl_->is_broken && impl_->in_flight == 0) {
        return std::unexpected(make_error(Error::Kind::Io, "connexion interrompue", Error::Io::Reset));
    }
    // Any failure from here leaves the stream at an unknown place.
    impl_->is_broken = true;
    if (auto w = impl_->write_commands(commands, Clock::now() + impl_->response_timeout, stop); !w) {
        // Zero in flight with the flag still up is the permanent failed state: the test above
        // refuses every later send.
        impl_->in_flight = 0;
        return w;
    }
    impl_->in_flight += commands.size();
    return {};
}

// The commands must be the oldest ones still unanswered and no more than are in flight, as their
// words decide how many frames each reply takes. One deadline covers the whole list, and a failure
// discards the replies already read.
std::expected<std::vector<Reply>, Error> Connection::receive_all(const std::vector<const Command*>& commands,
                                                                 const std::stop_token& stop) {
    const Deadline deadline = Clock::now() + impl_->response_timeout;
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (const Command* command : commands) {
        auto reply = impl_->read_reply(command, deadline, stop);
        if (!reply) {
            impl_->in_flight = 0;
            return std::unexpected(std::move(reply.error()));
        }
        replies.push_back(std::move(*reply));
        --impl_->in_flight;
    }
    // With 5 commands sent, receiving 2 leaves 3 in flight and the flag up; receiving the other 3
    // brings the count to 0 and makes the connection usable again.
    impl_->is_broken = impl_->in_flight != 0;
    return replies;
}

std::expected<std::vector<Reply>, Error> Connection::exchange(const std::vector<const Command*>& commands,
                                                              const std::stop_token& stop) {
    // Replies still owed to earlier commands would be read as the answers to these. The refusal
    // touches neither the stream nor the state, so the pending replies can still be received.
    if (impl_->in_flight != 0) {
        return std::unexpected(make_error(Error::Kind::Io, "réponses en attente sur la connexion", Error::Io::Other));
    }
    if (auto sent = send_all(commands, stop); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return receive_all(commands, stop);
}

namespace {

// The pointers refer to the caller's vector and spare a copy of the words. They hold only while
// that vector is neither changed nor destroyed.
std::vector<const Command*> pointers(const std::vector<Command>& commands) {
    std::vector<const Command*> all;
    all.reserve(commands.size());
    for (const Command& c : commands) {
        all.push_back(&c);
    }
    return all;
}

}  // namespace

std::expected<void, Error> Connection::send(const std::vector<Command>& commands, std::stop_token stop) {
    return send_all(pointers(commands), stop);
}

std::expected<std::vector<Reply>, Error> Connection::receive(const std::vector<Command>& commands,
                                                             std::stop_token stop) {
    return receive_all(pointers(commands), stop);
}

std::expected<std::vector<Reply>, Error> Connection::pipeline(const std::vector<Command>& commands,
                                                              std::stop_token stop) {
    return exchange(pointers(commands), stop);
}

std::expected<Reply, Error> Connection::command(const Command& words, std::stop_token stop) {
    auto replies = exchange({&words}, stop);
    if (!replies) {
        return std::unexpected(std::move(replies.error()));
    }
    // One command gives exactly one reply on success, so front() exists.
    return std::move(replies->front());
}

// Two commands give four replies: one for MULTI, two for the queued commands and one for EXEC. All
// are read even when one is an error, so the connection stays usable afterwards.
std::expected<Reply, Error> Connection::transaction(const std::vector<Command>& commands, std::stop_token stop) {
    const Command multi{"MULTI"};
    const Command exec{"EXEC"};
    std::vector<const Command*> all;
    all.reserve(commands.size() + 2);
    all.push_back(&multi);
    for (const Command& c : commands) {
        all.push_back(&c);
    }
    all.push_back(&exec);
    auto replies = exchange(all, stop);
    if (!replies) {
        return std::unexpected(std::move(replies.error()));
    }
    // A refusal while queuing says more than EXEC's EXECABORT.
    for (std::size_t i = 0; i + 1 < replies->size(); ++i) {
        if ((*replies)[i].is_error()) {
            return std::move((*replies)[i]);
        }
    }
    return std::move(replies->back());
}

// Tries PEM first, then DER if that gave nothing. Writing each certificate anew leaves out
// whatever else the file held, such as comments or keys.
std::expected<std::string, std::string> certificates_as_pem(std::string_view file_content) {
    std::string pem;
    const auto append = [&pem](X509* cert) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, cert);
        char* data = nullptr;
        // data points into the BIO's own memory, so it must be copied before BIO_free.
        const long n = BIO_get_mem_data(out, &data);
        pem.append(data, static_cast<std::size_t>(n));
        BIO_free(out);
    };
    BIO* bio = BIO_new_mem_buf(file_content.data(), static_cast<int>(file_content.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        append(cert);
        X509_free(cert);
    }
    BIO_free(bio);
    if (pem.empty()) {
        // d2i_X509 moves the pointer it is given, so it gets a separate one. This path reads a
        // single certificate.
        const auto* p = reinterpret_cast<const unsigned char*>(file_content.data());
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(file_content.size()))) {
            append(cert);
            X509_free(cert);
        }
    }
    // Reading up to the end of the text, or trying the wrong format, queues errors that would
    // otherwise turn up in a later TLS message on this thread.
    ERR_clear_error();
    if (pem.empty()) {
        return std::unexpected(std::string("aucun certificat trouvé"));
    }
    return pem;
}

}  // namespace ql::resp
