/*
 * Finds out which token service and resource name a SQL Server asks for in federated sign-in,
 * without signing in. probe_server_fedauth connects and exchanges PRELOGIN in clear; if the server
 * wants federated authentication, Conversation runs a TLS handshake, sends a Login7 without user
 * name or password, and passes the reply to parse_login_reply. The outcome is the server's
 * information, nullopt when the server gives none, or a ProbeError. One deadline and one stop
 * token govern the exchange, and bytes read too early wait in a shared buffer for the next step.
 */
#include "engine/db/fedauth_probe.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <mutex>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "lib/tds/login7.hpp"
#include "lib/tds/packet.hpp"
#include "lib/tds/prelogin.hpp"
#include "lib/tds/tls.hpp"
#include "lib/tds/types.hpp"

namespace ql::engine::db {

namespace {

constexpr std::string_view LOG_TARGET = "quietLighthouse::engine::db::fedauth_probe";
constexpr std::size_t READ_BUFFER = 8192;
// Bounds the bytes held for one message, waiting and assembled together, so a server that never
// ends its message cannot fill memory.
constexpr std::size_t MAX_PENDING = 1048576;
constexpr std::uint8_t TYPE_PRELOGIN = 0x12;
constexpr std::uint8_t TYPE_REPLY = 0x04;

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] ProbeError err(std::string message, std::optional<std::string> cause = std::nullopt) {
    return ProbeError{std::move(message), std::move(cause)};
}
[[nodiscard]] std::string errno_text(int e) {
    return std::strerror(e);  // NOLINT(concurrency-mt-unsafe)
}

// Packet headers and the PRELOGIN table are big-endian, the login reply is little-endian, hence
// the two families of readers. None of them checks bounds: the caller must have made sure that the
// bytes exist.
[[nodiscard]] std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
[[nodiscard]] std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
[[nodiscard]] std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened to unsigned 32 bits before the shift, so a high top byte cannot turn
    // into a sign bit.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// UTF-16LE to UTF-8; nullopt on an unpaired surrogate when `strict`, else U+FFFD for it.
[[nodiscard]] std::optional<std::string> from_utf16(std::span<const std::uint8_t> bytes, bool strict) {
    // The strict check runs over the input first, because a replaced surrogate can no longer be
    // told from a real U+FFFD after the conversion.
    if (strict) {
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const std::uint16_t u = le16(bytes, i);
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate needs a low one right behind it: D83D DE00 is a pair, while
                // D83D at the end of the text is not. The extra step of 2 below then skips the low
                // half, which would otherwise be rejected as unpaired.
                const bool paired =
                    i + 3 < bytes.size() && le16(bytes, i + 2) >= 0xDC00 && le16(bytes, i + 2) <= 0xDFFF;
                if (!paired) {
                    return std::nullopt;
                }
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
        }
    }
    std::string out;
    tds::append_utf16le(bytes, out);
    return out;
}

// Accepts IPv4 and IPv6 literals first, then names of at most 253 characters without a leading dot
// or an empty label between dots. Underscores and a final dot are allowed.
[[nodiscard]] bool valid_tls_name(const std::string& host) {
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
        inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
        return true;
    }
    if (host.empty() || host.size() > 253 || host.starts_with('.') || host.find("..") != std::string::npos) {
        return false;
    }
    return std::ranges::all_of(host, [](char c) {
        // isalnum needs a value in the unsigned char range, and the test below 0x80 keeps out
        // letters that a locale might add.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u) != 0) || c == '-' || c == '.' || c == '_';
    });
}

// Takes the first variable that is set and valid UTF-8. With neither, the name is empty and the
// login goes out without it.
[[nodiscard]] std::string workstation_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
        if (value != nullptr && base::is_valid_utf8(value)) {
            return value;
        }
    }
    return {};
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};

// Adds every certificate of one PEM file; gives how many, or why none could be read.
[[nodiscard]] std::size_t add_pem_file(X509_STORE* store, const std::string& path, std::vector<std::string>& errors) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        errors.push_back(fmt::format("{} : illisible", path));
        return 0;
    }
    std::size_t added = 0;
    // Runs until no further certificate can be read, which is the end of the file or a block that
    // does not parse. Certificates added before that stay in the store.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) {
            ++added;
        }
        // The store takes its own reference, so this one must be released whether or not the add
        // succeeded.
        X509_free(cert);
    }
    ERR_clear_error();  // the end of the file reads as an error
    BIO_free(bio);
    return added;
}

// The system's root certificates (SSL_CERT_FILE / SSL_CERT_DIR, else OpenSSL's default
// places), read once per process: a later probe reuses them.
[[nodiscard]] std::expected<std::shared_ptr<X509_STORE>, ProbeError> probe_roots() {
    static std::mutex mutex;  // process-wide by design, like the roots it guards
    static std::shared_ptr<X509_STORE> kept;
    {
        // The lock covers only the look at the kept store, not the slow reading of files. Two
        // first probes may therefore both load the roots; the second check at the end decides
        // which store stays.
        std::lock_guard lock(mutex);
        if (kept) {
            return kept;
        }
    }
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreDeleter{});
    if (!store) {
        return std::unexpected(err("Configuration TLS impossible : X509_STORE_new"));
    }
    const auto env_or = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
        // A variable set to an empty string counts as unset.
        return std::string(value != nullptr && *value != '\0' ? value : fallback);
    };
    std::vector<std::string> errors;
    std::size_t added = 0;
    const std::string file = env_or("SSL_CERT_FILE", X509_get_default_cert_file());
    if (std::filesystem::is_regular_file(file)) {
        added += add_pem_file(store.get(), file, errors);
    } else {
        errors.push_back(fmt::format("{} : absent", file));
    }
    const std::string dirs = env_or("SSL_CERT_DIR", X509_get_default_cert_dir());
    // The folder setting is a list split at ":". For "/a:/b" the first pass takes "/a" and moves
    // to 3, the second takes "/b" and moves to 6, past the size of 5, which ends the loop.
    for (std::size_t at = 0; at <= dirs.size();) {
        const auto end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        std::error_code ec;
        // With the error code argument, a folder that cannot be opened gives an empty range
        // instead of an exception, and the reason is noted below.
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.is_regular_file(ec)) {
                std::vector<std::string> ignored;  // not every file of a certificate folder is a certificate
                added += add_pem_file(store.get(), entry.path().string(), ignored);
            }
        }
        if (ec) {
            errors.push_back(fmt::format("{} : {}", dir, ec.message()));
        }
    }
    // Unreadable places matter only if no certificate at all was loaded. The failure is not kept,
    // so a later probe tries again.
    if (added == 0) {
        std::string joined;
        for (const auto& e : errors) {
            joined += (joined.empty() ? "" : " ; ") + e;
        }
        return std::unexpected(err(fmt::format("Aucun certificat racine du système n'a pu être chargé ({})", joined)));
    }
    std::lock_guard lock(mutex);
    // Another probe may have stored its roots in the meantime. The first store wins, and all
    // callers share it.
    if (!kept) {
        kept = std::move(store);
    }
    return kept;
}

// One pending-bytes buffer; check_tds_packet takes packets off its front.
struct PacketOut {
    // The bytes after the 8-byte header; end is the lowest status bit, which marks the last packet
    // of a message.
    Bytes payload;
    bool end = false;
};
using CheckResult = std::expected<std::optional<PacketOut>, ProbeError>;

// Has three results: an error, nullopt when more bytes are needed, or one whole packet, which is
// then removed from the front of pending. Callers read more and call again on nullopt.
[[nodiscard]] CheckResult check_tds_packet(Bytes& pending, std::uint8_t expected) {
    if (pending.empty()) {
        return std::nullopt;
    }
    // The type is the first byte, so a server that speaks another protocol is reported at once,
    // without waiting for a full header.
    if (pending[0] != expected) {
        return std::unexpected(
            err(fmt::format("Réponse inattendue du serveur (paquet TDS de type 0x{:02X} au lieu de 0x{:02X}) "
                            ": est-ce bien SQL Server ?",
                            pending[0], expected)));
    }
    if (pending.size() < 8) {
        return std::nullopt;
    }
    const std::size_t length = be16(pending, 2);
    // The length counts the header too: 12 means 4 bytes of payload. Anything below 8 would put
    // the end of the payload before its start.
    if (length < 8) {
        return std::unexpected(
            err(fmt::format("Réponse du serveur illisible (paquet TDS de {} octets)", length)));
    }
    if (pending.size() < length) {
        return std::nullopt;
    }
    PacketOut out{Bytes(pending.begin() + 8, pending.begin() + static_cast<std::ptrdiff_t>(length)),
                  (pending[1] & 0x01) != 0};
    // Only this packet goes; bytes behind it already belong to the next one.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    return out;
}

// One connected, non-blocking socket with its deadline. It neither owns nor closes the descriptor,
// and it keeps the stop token by reference, so both must outlive it. The calls follow the
// protocol: clear send and read first, then tls_login, with pending_ carrying unread bytes from
// one phase to the next.
class Conversation {
public:
    Conversation(int fd, Clock::time_point deadline, const std::stop_token& stop, std::string host,
                 std::uint16_t port)
        : fd_(fd), deadline_(deadline), stop_(stop), host_(std::move(host)), port_(port) {}

    [[nodiscard]] std::expected<void, ProbeError> send(std::span<const std::uint8_t> bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (auto ready = wait(POLLOUT); !ready) {
                return std::unexpected(ready.error());
            }
            // May accept only part of the bytes, hence the loop and the offset. MSG_NOSIGNAL turns
            // a closed peer into an error return instead of a SIGPIPE that would end the process.
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return std::unexpected(err("Envoi au serveur impossible", errno_text(errno)));
            }
            sent += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Reads once from the socket, at most 8192 bytes; `held` is what is already waiting.
    [[nodiscard]] std::expected<Bytes, ProbeError> read(std::size_t held) {
        if (auto ready = wait(POLLIN); !ready) {
            return std::unexpected(ready.error());
        }
        std::array<std::uint8_t, READ_BUFFER> buffer{};
        ssize_t n = 0;
        do {
            n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return std::unexpected(err("Lecture de la réponse du serveur impossible", errno_text(errno)));
        }
        if (n == 0) {
            return std::unexpected(err("Le serveur a fermé la connexion"));
        }
        // Counts what the caller already holds along with the new bytes; a caller that passed only
        // part of it would loosen the limit.
        if (static_cast<std::size_t>(n) + held > MAX_PENDING) {
            return std::unexpected(err("Réponse du serveur trop longue"));
        }
        return Bytes(buffer.begin(), buffer.begin() + n);
    }

    // A whole message of type 0x04 read in clear.
    [[nodiscard]] std::expected<Bytes, ProbeError> read_clear_message() {
        // Joins the payloads of packets until one has the end bit. Bytes after that packet stay in
        // pending_, where the next phase looks for them.
        Bytes message;
        while (true) {
            auto packet = check_tds_packet(pending_, TYPE_REPLY);
            if (!packet) {
                return std::unexpected(packet.error());
            }
            if (*packet) {
                message.insert(message.end(), (*packet)->payload.begin(), (*packet)->payload.end());
                if ((*packet)->end) {
                    return message;
                }
                continue;
            }
            auto bytes = read(pending_.size() + message.size());
            if (!bytes) {
                return std::unexpected(bytes.error());
            }
            pending_.insert(pending_.end(), bytes->begin(), bytes->end());
        }
    }

    // Runs the encrypted half of the probe: load the roots, shake hands, send the login, then read
    // until a whole reply message is decrypted. The host serves both for the certificate check and
    // as the server name in the login.
    [[nodiscard]] std::expected<std::optional<FedAuthInfo>, ProbeError> tls_login(const std::string& host) {
        auto roots = probe_roots();
        if (!roots) {
            return std::unexpected(roots.error());
        }
        tds::TlsSettings settings;
        // The certificate must lead to one of the system roots and name this host; otherwise the
        // handshake fails and no login is sent.
        settings.verify = tds::TlsVerify::ChainAndHost;
        settings.host = host;
        settings.roots = std::move(*roots);
        auto tls = tds::TlsChannel::create(settings);
        if (!tls) {
            return std::unexpected(
                err(tls.error().message.starts_with("Échec")
                        ? tls.error().message
                        : fmt::format("Échec de la négociation TLS : {}", tls.error().message)));
        }
        while (true) {
            auto done = tls->handshake();
            if (!done) {
                return std::unexpected(err(done.error().message));
            }
            // Output is taken even when the handshake has just finished, because its last step can
            // still produce records that the server waits for.
            const Bytes output = tls->take_output();
            if (!output.empty()) {
                // During the handshake, TLS records travel inside PRELOGIN packets. Afterwards it
                // is the other way round: TDS packets travel inside plain TLS records.
                if (auto sent = send(tds::write_packets(tds::PacketType::PreLogin, output)); !sent) {
                    return std::unexpected(sent.error());
                }
            }
            if (*done) {
                break;
            }
            // After sending, the handshake is asked again before reading. The socket is read only
            // when it is unfinished and has nothing to send, so it must be waiting for the server.
            if (!output.empty()) {
                continue;
            }
            // One handshake packet, fed whole as soon as it is there.
            while (true) {
                auto packet = check_tds_packet(pending_, TYPE_PRELOGIN);
                if (!packet) {
                    return std::unexpected(packet.error());
                }
                if (*packet) {
                    tls->feed((*packet)->payload);
                    break;
                }
                auto bytes = read(pending_.size());
                if (!bytes) {
                    return std::unexpected(bytes.error());
                }
                pending_.insert(pending_.end(), bytes->begin(), bytes->end());
            }
        }
        tds::Login7 login;
        // These fields must agree with probe_login7, which builds the same login apart from the
        // process id.
        login.option_flags1 = 0x60;
        login.option_flags2 = 0x03;
        login.option_flags3 = 0x18;
        login.client_pid = static_cast<std::uint32_t>(::getpid());
        login.host_name = workstation_name();
        login.app_name = "quietLighthouse";
        login.server_name = host;
        login.fedauth = tds::FedAuth{tds::FedAuthAdal{0x03}, true};
        auto encoded = tds::encode_login7(login);
        if (!encoded) {
            return std::unexpected(err(encoded.error().message));
        }
        // This only encrypts into the channel's buffer. Nothing reaches the server until
        // take_output() is sent below.
        if (auto written = tls->write(tds::write_packets(tds::PacketType::Login7, *encoded)); !written) {
            return std::unexpected(err("Envoi TLS impossible", written.error().message));
        }
        if (auto sent = send(tls->take_output()); !sent) {
            return std::unexpected(sent.error());
        }
        // Records straight after the handshake may already wait in pending_: they are TLS.
        Bytes clear;
        Bytes message;
        // These bytes came before anything still on the socket, so they must be fed first to keep
        // the TLS records in order.
        if (!pending_.empty()) {
            tls->feed(pending_);
            pending_.clear();
        }
        while (true) {
            Bytes decrypted;
            // Decrypts before reading the socket: the whole reply may already have been fed, and
            // waiting for more bytes would then run into the deadline.
            auto got = tls->read(decrypted);
            if (!got) {
                // For an input or output failure the library's text becomes the cause behind a
                // general message; for other kinds it is the message itself.
                return std::unexpected(err(got.error().kind == tds::TdsError::Kind::Io
                                               ? "Réception TLS impossible"
                                               : got.error().message,
                                           got.error().kind == tds::TdsError::Kind::Io
                                               ? std::optional<std::string>(got.error().message)
                                               : std::nullopt));
            }
            clear.insert(clear.end(), decrypted.begin(), decrypted.end());
            bool complete = false;
            // One decryption can yield several packets or part of one. Whole ones are moved to
            // message, and the rest stays in clear for the next round.
            while (true) {
                auto packet = check_tds_packet(clear, TYPE_REPLY);
                if (!packet) {
                    return std::unexpected(packet.error());
                }
                if (!*packet) {
                    break;
                }
                message.insert(message.end(), (*packet)->payload.begin(), (*packet)->payload.end());
                if ((*packet)->end) {
                    complete = true;
                    break;
                }
            }
            if (complete) {
                // The reply is complete, so closing is a courtesy to the server and a failure to
                // send it does not change the result.
                tls->close();
                (void)send(tls->take_output());
                ::shutdown(fd_, SHUT_WR);
                return parse_login_reply(message);
            }
            // Reading can make the channel produce records of its own. They are sent before the
            // wait, since the server may hold back until it has them.
            if (const Bytes out = tls->take_output(); !out.empty()) {
                if (auto sent = send(out); !sent) {
                    return std::unexpected(sent.error());
                }
            }
            auto bytes = read(clear.size() + message.size());
            if (!bytes) {
                return std::unexpected(bytes.error());
            }
            tls->feed(*bytes);
        }
    }

    Bytes& pending() { return pending_; }

private:
    // Waits for the socket to be ready, for at most the time left. A stop request and a passed
    // deadline give the same error.
    [[nodiscard]] std::expected<void, ProbeError> wait(short events) {
        while (true) {
            if (stop_.stop_requested() || Clock::now() >= deadline_) {
                return std::unexpected(
                    err(fmt::format("Le serveur {}:{} n'a pas répondu à temps", host_, port_)));
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd p{fd_, events, 0};
            // Slices of at most 100 ms let a stop request be noticed soon: with 250 ms left it
            // polls for 100. Less than a millisecond left rounds to 0 and is raised to 1, and a
            // negative value, which poll would take as no limit, cannot get through.
            const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
            // A broken connection also counts as ready; the send or recv that follows reports the
            // actual error.
            if (rc > 0) {
                return {};
            }
            if (rc < 0 && errno != EINTR) {
                return std::unexpected(err("Lecture de la réponse du serveur impossible", errno_text(errno)));
            }
        }
    }

    int fd_;
    Clock::time_point deadline_;
    const std::stop_token& stop_;
    std::string host_;
    std::uint16_t port_;
    Bytes pending_;
};

// Closes its descriptor at the end of the scope. Copying is barred because two owners would close
// the same number twice; ownership moves by swapping fd.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

// Asks for encryption and announces federated authentication. The server's answer to these two
// options is what probe_prelogin_wants_fedauth reads.
std::vector<std::uint8_t> probe_prelogin_payload() {
    tds::PreloginRequest request;
    request.encryption = tds::Encryption::On;
    request.fedauth_required = true;
    return tds::encode_prelogin(request);
}

// Builds the login message without a connection, so the process id is left at its default. An
// encoding failure gives an empty vector.
std::vector<std::uint8_t> probe_login7(std::string_view workstation, std::string_view host) {
    tds::Login7 login;
    login.option_flags1 = 0x60;
    login.option_flags2 = 0x03;
    login.option_flags3 = 0x18;
    login.host_name = std::string(workstation);
    login.app_name = "quietLighthouse";
    login.server_name = std::string(host);
    login.fedauth = tds::FedAuth{tds::FedAuthAdal{0x03}, true};
    return tds::encode_login7(login).value_or(std::vector<std::uint8_t>{});
}

// Walks the option table of the reply: 5 bytes per entry, with a token, a big-endian offset and a
// big-endian length, closed by 0xFF. Offsets count from the start of the reply, so 01 00 0B 00 01
// means that the encryption byte is at position 11.
std::expected<bool, ProbeError> probe_prelogin_wants_fedauth(std::span<const std::uint8_t> reply) {
    if (reply.empty()) {
        return std::unexpected(err("Réponse du serveur tronquée"));
    }
    std::optional<std::uint8_t> encryption;
    std::uint8_t fedauth = 0;
    std::size_t at = 0;
    while (true) {
        if (at >= reply.size()) {
            return std::unexpected(err("Réponse du serveur tronquée"));
        }
        const std::uint8_t token = reply[at];
        if (token == 0xFF) {
            break;
        }
        if (at + 5 > reply.size()) {
            return std::unexpected(err("Réponse du serveur tronquée"));
        }
        const std::size_t offset = be16(reply, at + 1);
        const std::size_t length = be16(reply, at + 3);
        // Both values are at most 65535, so the sum cannot wrap. The check applies to unknown
        // options too, although their content is ignored.
        if (offset + length > reply.size()) {
            return std::unexpected(err("Réponse PRELOGIN du serveur illisible"));
        }
        if (token == 0x01) {
            // An empty option may point just past the end, where reading its byte would be out of
            // range.
            if (length == 0) {
                return std::unexpected(err("Réponse PRELOGIN du serveur illisible"));
            }
            encryption = reply[offset];
        } else if (token == 0x06) {
            // Must be exactly one byte holding 0 or 1. If the option is missing, the value stays
            // 0, which means not wanted.
            if (length != 1 || reply[offset] >= 2) {
                return std::unexpected(err("Réponse PRELOGIN du serveur illisible"));
            }
            fedauth = reply[offset];
        }
        at += 5;
    }
    if (!encryption) {
        return std::unexpected(err("Le serveur n'a pas indiqué son chiffrement"));
    }
    // Decided before the kind of encryption is judged: without federated authentication the probe
    // goes no further, so only the absence of the encryption option is an error by then.
    if (fedauth != 1) {
        return false;
    }
    // On (0x01) and required (0x03) allow the probe to go on. Off and not supported end it, as the
    // login is sent only through TLS.
    if (*encryption != 0x01 && *encryption != 0x03) {
        return std::unexpected(err("Le serveur ne propose pas de connexion chiffrée"));
    }
    return true;
}

// Walks the tokens of the login reply, skipping those that carry nothing of use, until one settles
// the outcome. Each length is checked against the remaining bytes before it is used. nullopt means
// that the server answered properly but gave no federated sign-in information.
ProbeOutcome parse_login_reply(std::span<const std::uint8_t> m) {
    const auto truncated = [] { return std::unexpected(err("Réponse du serveur tronquée")); };
    const auto bad_info = [](std::string_view why) {
        return std::unexpected(err(fmt::format("Réponse FEDAUTHINFO du serveur illisible ({})", why)));
    };
    std::size_t at = 0;
    while (at < m.size()) {
        const std::uint8_t token = m[at++];
        switch (token) {
            // An error token: number in bytes 0 to 3, character count at 6, text from 8. A refused
            // login is a valid answer for the probe, so it is logged and gives nullopt.
            case 0xAA: {
                if (at + 2 > m.size()) {
                    return truncated();
                }
                const std::size_t len = le16(m, at);
                at += 2;
                if (at + len > m.size()) {
                    return truncated();
                }
                const auto body = m.subspan(at, len);
                std::uint32_t number = 0;
                std::string message;
                if (len > 3) {
                    number = le32(body, 0);
                    if (len >= 8) {
                        const std::size_t chars = le16(body, 6);
                        // Characters take two bytes each, so 20 of them need a length of at least
                        // 48. A text that does not fit is left empty, and the number is still
                        // logged.
                        if (8 + chars * 2 <= len) {
                            message = from_utf16(body.subspan(8, chars * 2), false).value_or("");
                        }
                    }
                }
                base::log_info(LOG_TARGET, "FEDAUTHINFO probe: login refused, error {} ({})", number,
                               message);
                return std::nullopt;
            }
            // Information, login acknowledgement and environment change all start with a 2-byte
            // length, so they can be skipped without reading their content.
            case 0xAB:
            case 0xAD:
            case 0xE3: {
                if (at + 2 > m.size()) {
                    return truncated();
                }
                const std::size_t len = le16(m, at);
                at += 2 + len;
                if (at > m.size()) {
                    return truncated();
                }
                break;
            }
            // The feature acknowledgement has no total length. It is a list of an id, a 4-byte
            // length and data, and only the closing 0xFF tells where it ends.
            case 0xAE: {
                while (true) {
                    if (at >= m.size()) {
                        return truncated();
                    }
                    if (m[at++] == 0xFF) {
                        break;
                    }
                    if (at + 4 > m.size()) {
                        return truncated();
                    }
                    const std::size_t len = le32(m, at);
                    at += 4;
                    // Compared with what remains rather than added to the position; the checks
                    // above guarantee that at is not beyond the end.
                    if (len > m.size() - at) {
                        return truncated();
                    }
                    at += len;
                }
                break;
            }
            // The federated authentication information: a 4-byte total length, an entry count,
            // then 9 bytes per entry with an id, a length and an offset, and the texts behind that
            // table.
            case 0xEE: {
                if (at + 4 > m.size()) {
                    return truncated();
                }
                const std::size_t len = le32(m, at);
                at += 4;
                if (len <= 3 || len > m.size() - at) {
                    return truncated();
                }
                const auto data = m.subspan(at, len);
                const std::uint64_t count = le32(data, 0);
                // In 64 bits a count of up to 32 bits times 9 cannot wrap. Two entries need 4 + 18
                // = 22 bytes before any text.
                if (count * 9 + 4 > len) {
                    return bad_info("trop d'entrées");
                }
                std::optional<std::string> sts;
                std::optional<std::string> spn;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t entry = 4 + i * 9;
                    const std::uint8_t id = data[entry];
                    const std::uint64_t dlen = le32(data, entry + 1);
                    const std::uint64_t doff = le32(data, entry + 5);
                    // Offsets count from the entry count field, so with two entries the first
                    // allowed one is 22. A smaller offset would point into the table itself.
                    if (doff < count * 9 + 4 || doff + dlen > len) {
                        return bad_info("position hors limites");
                    }
                    if (dlen % 2 != 0) {
                        return bad_info("longueur impaire");
                    }
                    auto text = from_utf16(data.subspan(doff, dlen), true);
                    if (!text) {
                        return bad_info("UTF-16 invalide");
                    }
                    // Other ids are ignored once their bounds and text have passed the checks. If
                    // an id comes twice, the later entry wins.
                    if (id == 0x01) {
                        sts = std::move(*text);
                    } else if (id == 0x02) {
                        spn = std::move(*text);
                    }
                }
                const auto blank = [](const std::optional<std::string>& t) {
                    return !t || std::ranges::all_of(
                                     *t, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
                };
                // Both values are needed. After this test the two optionals surely hold a value,
                // which the dereferences below rely on.
                if (blank(sts) || blank(spn)) {
                    return bad_info("STSURL et SPN attendus");
                }
                return FedAuthInfo{std::move(*sts), std::move(*spn)};
            }
            // The server finished its reply without the information.
            case 0xFD:
                return std::nullopt;
            // The length of an unknown token cannot be known, so there is no way to step over it
            // to the next.
            default:
                return std::unexpected(
                    err(fmt::format("Réponse du serveur illisible (jeton TDS 0x{:02X} inattendu)", token)));
        }
    }
    // Also reached for an empty message, which holds no token at all.
    return std::nullopt;
}

// Runs the whole probe in order: resolve, connect, PRELOGIN, then TLS login if the server asks for
// federated authentication. nullopt means that it does not, or that it gave no information.
ProbeOutcome probe_server_fedauth(std::string_view host_view, std::uint16_t port, std::stop_token stop,
                                  const ProbeLimits& limits) {
    const std::string host(host_view);
    // Taken before the name lookup, so the time the lookup needs counts against both limits.
    const auto start = Clock::now();
    const auto deadline = start + limits.whole;
    // The shorter of the two limits, so connecting can never outlast the whole probe.
    const auto connect_deadline = start + std::min(limits.whole, limits.connect);
    const auto late = [&] {
        return err(fmt::format("Le serveur {}:{} n'a pas répondu à temps", host, port));
    };
    const auto silent = [&] { return err(fmt::format("Le serveur {}:{} ne répond pas", host, port)); };
    const auto cannot = [&](std::string cause) {
        return err(fmt::format("Connexion à {}:{} impossible", host, port), std::move(cause));
    };

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        return std::unexpected(
            cannot(rc == EAI_NONAME ? "could not resolve to any address" : gai_strerror(rc)));
    }
    // Frees the address list on every way out, including the early returns in the loop below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Fd sock;
    std::string last_failure = "could not resolve to any address";
    // Addresses are tried in the order given, and only the last failure is reported. They share
    // one connect deadline: an address that refuses lets the next one have its turn, while one
    // that stays silent until the deadline ends the probe.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Fd s;
        s.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s.fd < 0) {
            last_failure = errno_text(errno);
            continue;
        }
        // The socket is non-blocking, so EINPROGRESS is the usual start of a connection and not a
        // failure.
        if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last_failure = errno_text(errno);
            continue;
        }
        bool connected = false;
        while (true) {
            if (stop.stop_requested()) {
                return std::unexpected(late());
            }
            if (Clock::now() >= connect_deadline) {
                // Tells a server that did not accept in the connect time from a probe whose whole
                // time is gone.
                return std::unexpected(Clock::now() >= deadline ? late() : silent());
            }
            pollfd p{s.fd, POLLOUT, 0};
            // Short polls let a stop request be noticed within about 50 ms. The socket also
            // becomes ready when the connection fails, so SO_ERROR below has to tell the two
            // apart.
            if (::poll(&p, 1, 50) > 0) {
                int so_error = 0;
                socklen_t len = sizeof so_error;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
                if (so_error == 0) {
                    connected = true;
                } else {
                    last_failure = errno_text(so_error);
                }
                break;
            }
        }
        if (connected) {
            // Hands the descriptor to the outer owner. s is left with -1, so its destructor closes
            // nothing.
            std::swap(sock.fd, s.fd);
            break;
        }
    }
    if (sock.fd < 0) {
        return std::unexpected(cannot(last_failure));
    }
    const int one = 1;
    // The exchange consists of small messages that each wait for an answer; without this option
    // the system could hold them back to merge them.
    if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return std::unexpected(err(errno_text(errno)));
    }

    Conversation talk(sock.fd, deadline, stop, host, port);
    if (auto sent = talk.send(tds::write_packets(tds::PacketType::PreLogin, probe_prelogin_payload()));
        !sent) {
        return std::unexpected(sent.error());
    }
    auto reply = talk.read_clear_message();
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto wants = probe_prelogin_wants_fedauth(*reply);
    if (!wants) {
        return std::unexpected(wants.error());
    }
    // No federated authentication wanted, so the probe ends without starting TLS.
    if (!*wants) {
        return std::nullopt;
    }
    // Checked only here because the name matters for the certificate check; a server that stops at
    // PRELOGIN is not turned down for its name.
    if (!valid_tls_name(host)) {
        return std::unexpected(err(fmt::format("Nom de serveur invalide pour TLS : {}", host)));
    }
    return talk.tls_login(host);
}

}  // namespace ql::engine::db
