/*
 * Runs the client side of a TDS conversation with a SQL server: connects, negotiates encryption,
 * logs in, then sends one request at a time and reads its answer as tokens. A request is encoded
 * to bytes, cut into packets and passed through TLS when a channel is set; received bytes take the
 * reverse path through the packet reader and the token reader. Impl holds all connection state,
 * and Response is a handle that pulls tokens from it. An answer must be read to its end before the
 * next request. A stop callback may send an attention from another thread, so the state it shares
 * is guarded by one mutex.
 */
#include "lib/tds/client.hpp"

#include "lib/tds/login7.hpp"
#include "lib/tds/packet.hpp"
#include "lib/tds/prelogin.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

namespace ql::tds {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Sent as a number after the 0xFFFF marker, in the place where a procedure name would otherwise
// stand.
constexpr std::uint16_t PROC_SP_EXECUTESQL = 10;
// Looked for among the ids of the login answer's FEATUREEXTACK; a token login that does not find
// it there is treated as failed.
constexpr std::uint8_t FEATURE_FEDAUTH = 0x02;
// Waits on the socket in slices this long while a login may be abandoned.
constexpr std::chrono::milliseconds STOP_POLL_SLICE{50};
// Waits for an answer in slices this long, to notice an attention sent meanwhile.
constexpr std::chrono::milliseconds ANSWER_POLL_SLICE{100};

// Building an error leaves the connection state alone. Where an error must also make the client
// unusable, the caller wraps it in Impl::fail().
TdsError io_error(std::string message) {
    return error_of(TdsError::Kind::Io, std::move(message));
}
TdsError protocol_error(std::string message) {
    return error_of(TdsError::Kind::Protocol, std::move(message));
}

// The returned std::string copies the characters, so the result stays valid after buf goes out of
// scope. Pass errno in directly: a call made in between could overwrite it.
std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return strerror_r(err, buf, sizeof buf);
}

// Zero or a negative duration means no limit, not an immediate time-out. The result is a fixed
// point in time, so several waits can share one budget.
Deadline deadline_after(std::chrono::milliseconds d) {
    if (d.count() <= 0) {
        return std::nullopt;
    }
    return Clock::now() + d;
}

// Milliseconds poll() may wait before the deadline (-1: no deadline); capped by `slice`.
int poll_wait(const Deadline& deadline, std::optional<std::chrono::milliseconds> slice) {
    long long ms = -1;
    if (deadline) {
        // Rounded up, so that 0.4 ms left gives a wait of 1 ms. Rounding down would give 0 and
        // make the calling loop spin until the deadline really passes.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        ms = std::max<long long>(0, left.count());
    }
    // A negative ms stands for an endless wait, so the slice must replace it as well as any longer
    // wait. With 30 ms left and a 50 ms slice the result stays 30; with no deadline it is 50.
    if (slice && (ms < 0 || ms > slice->count())) {
        ms = slice->count();
    }
    // The cap keeps a very distant deadline within the int that poll() takes. The -1 of an endless
    // wait passes through unchanged.
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// The put_ helpers append integers low byte first, whatever the byte order of the machine: 0x1234
// becomes 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// ALL_HEADERS with the one header every request needs: the transaction descriptor.
void put_all_headers(std::vector<std::uint8_t>& out, std::uint64_t transaction) {
    // The total counts its own four bytes plus the single header, 22 in all. The header's 18 are
    // its length (4), type (2), descriptor (8) and request count (4), so adding a field means
    // changing both numbers.
    put_u32(out, 4 + 18);
    put_u32(out, 18);
    put_u16(out, 0x0002);
    put_u64(out, transaction);
    put_u32(out, 1);  // outstanding requests
}

// A decimal number given as text, as its wire form.
struct DecimalValue {
    // After parse_decimal, precision is between 1 and 38 and never below scale. The magnitude is
    // the number with its decimal point removed; scale says where the point belongs.
    std::uint8_t precision = 1;
    std::uint8_t scale = 0;
    bool negative = false;
    std::array<std::uint8_t, 16> magnitude{};  // little-endian
};

// Accepts an optional sign, digits and at most one point; exponents, spaces and digit separators
// are refused. "-12.50" gives precision 4, scale 2, negative, and magnitude 1250, stored as E2 04
// followed by zeros. Trailing zeros of the fraction count, so the scale the caller wrote is kept.
std::expected<DecimalValue, TdsError> parse_decimal(std::string_view text) {
    const auto invalid = [&] {
        return std::unexpected(protocol_error(fmt::format("Valeur décimale invalide : {}", text)));
    };
    DecimalValue out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        out.negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // A second point fails this test and, not being a digit, ends in the error branch.
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            (point ? frac_digits : int_digits) += 1;
            digits.push_back(c);
        } else {
            return invalid();
        }
    }
    // Catches an empty text, a lone sign and a lone point. "5." and ".5" both pass, since one
    // digit on either side is enough.
    if (digits.empty()) {
        return invalid();
    }
    // Leading zeros of the integer part take no precision.
    std::size_t lead = 0;
    while (lead < int_digits && digits[lead] == '0') {
        ++lead;
    }
    // "0.05" has one leading zero in its integer part and two decimals, so precision 2 and scale
    // 2. Plain "0" would come to 0 digits and is raised to 1, the smallest precision a decimal
    // type can have.
    const std::size_t precision = std::max<std::size_t>(1, int_digits - lead + frac_digits);
    if (precision > 38) {
        return std::unexpected(
            protocol_error(fmt::format("Valeur décimale trop longue (38 chiffres au plus) : {}", text)));
    }
    out.precision = static_cast<std::uint8_t>(precision);
    out.scale = static_cast<std::uint8_t>(frac_digits);
    // Multiplies the 16-byte number by ten and adds the next digit, carrying from the low byte
    // upwards. The limit of 38 digits checked above is what keeps this from overflowing, since
    // 10^38 is below 2^128. Leading zeros pass through without effect.
    for (const char c : digits) {
        unsigned carry = static_cast<unsigned>(c - '0');
        for (auto& byte : out.magnitude) {
            const unsigned v = byte * 10u + carry;
            byte = static_cast<std::uint8_t>(v & 0xFF);
            carry = v >> 8;
        }
    }
    if (std::all_of(out.magnitude.begin(), out.magnitude.end(), [](std::uint8_t b) { return b == 0; })) {
        out.negative = false;  // -0 is 0
    }
    return out;
}

// Bytes a decimal value takes on the wire: one for the sign, then 4, 8, 12 or 16 of magnitude.
// Nine digits stay below 2^32, which is why precision 9 still fits in 5 bytes and precision 10
// needs 9.
std::size_t decimal_size(std::uint8_t precision) {
    return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}

// Writes text as a total byte length, one chunk holding everything, and a zero-length terminator.
// Lengths count UTF-16 bytes, not characters: "ab" gives a total of 4, a chunk length of 4, four
// bytes and the terminator.
void put_plp_text(std::vector<std::uint8_t>& out, std::string_view utf8) {
    const auto bytes = utf16le(utf8);
    put_u64(out, bytes.size());
    // An empty text must skip the chunk: a chunk length of zero is itself the terminator, and a
    // second one would be read as the start of the next parameter.
    if (!bytes.empty()) {
        put_u32(out, static_cast<std::uint32_t>(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put_u32(out, 0);  // end of chunks
}

// Type description only. The 0xFFFF in place of a maximum length announces nvarchar(max), so the
// value that follows has to be written in the chunked form of put_plp_text.
void put_nvarchar_max(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 5>& collation) {
    out.push_back(static_cast<std::uint8_t>(TypeCode::NVarchar));
    put_u16(out, 0xFFFF);
    out.insert(out.end(), collation.begin(), collation.end());
}

void put_param_name(std::vector<std::uint8_t>& out, std::string_view name) {
    const auto bytes = utf16le(name);
    // The length is one byte counting UTF-16 units, so a name must stay within 255 of them. The
    // names used here are empty or of the form @P12. An empty name makes the parameter positional.
    out.push_back(static_cast<std::uint8_t>(bytes.size() / 2));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(0x00);  // status: an input parameter
}

}  // namespace

// The SQL text follows the headers with no length of its own: the end of the message marks where
// it stops. The descriptor ties the batch to the open transaction and is 0 when there is none.
std::vector<std::uint8_t> encode_sql_batch(std::string_view sql, std::uint64_t transaction) {
    std::vector<std::uint8_t> out;
    put_all_headers(out, transaction);
    const auto text = utf16le(sql);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Builds a call to sp_executesql: the statement, the declaration list, then the values. The list
// and the values come from two passes over params, which must agree on order, on the @P1, @P2
// names and on types. A decimal that does not parse gives an error and no bytes, so nothing has
// been sent at that point.
std::expected<std::vector<std::uint8_t>, TdsError> encode_rpc_executesql(
    std::string_view sql, std::span<const RpcParam> params, std::uint64_t transaction,
    const std::array<std::uint8_t, 5>& collation) {
    std::vector<std::uint8_t> out;
    put_all_headers(out, transaction);
    put_u16(out, 0xFFFF);  // a well-known procedure, by id
    put_u16(out, PROC_SP_EXECUTESQL);
    put_u16(out, 0x0000);  // option flags

    put_param_name(out, "");
    put_nvarchar_max(out, collation);
    put_plp_text(out, sql);
    // Without parameters the call ends after the statement; no empty declaration list is sent.
    if (params.empty()) {
        return out;
    }

    // Decimals are parsed in the first pass because the declaration needs their precision and
    // scale. They are kept so that the value pass writes exactly what was declared.
    std::vector<DecimalValue> decimals;
    std::string declarations;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) {
            declarations += ',';
        }
        // Numbering starts at 1, so params[0] is @P1. An int followed by the decimal "1.25" gives
        // "@P1 int,@P2 decimal(3,2)".
        declarations += fmt::format("@P{} ", i + 1);
        switch (params[i].kind) {
            case RpcParam::Kind::Null:
                declarations += "nvarchar(4000)";
                break;
            case RpcParam::Kind::Text:
                declarations += "nvarchar(max)";
                break;
            case RpcParam::Kind::Int:
                declarations += "int";
                break;
            case RpcParam::Kind::BigInt:
                declarations += "bigint";
                break;
            case RpcParam::Kind::Decimal: {
                auto d = parse_decimal(params[i].text);
                if (!d) {
                    return std::unexpected(d.error());
                }
                declarations += fmt::format("decimal({},{})", d->precision, d->scale);
                decimals.push_back(*d);
                break;
            }
        }
    }
    put_param_name(out, "");
    put_nvarchar_max(out, collation);
    put_plp_text(out, declarations);

    // Counts decimals only, not parameters. For the kinds Int, Decimal, Text, Decimal, the
    // parameters at index 1 and 3 take decimals[0] and decimals[1].
    std::size_t next_decimal = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        put_param_name(out, fmt::format("@P{}", i + 1));
        switch (p.kind) {
            case RpcParam::Kind::Null:
                out.push_back(static_cast<std::uint8_t>(TypeCode::NVarchar));
                // The maximum length is in bytes: the 4000 characters declared above at two bytes
                // each. This type has a two-byte length prefix, where 0xFFFF marks NULL and no
                // data follows.
                put_u16(out, 8000);
                out.insert(out.end(), collation.begin(), collation.end());
                put_u16(out, 0xFFFF);  // NULL
                break;
            case RpcParam::Kind::Text:
                put_nvarchar_max(out, collation);
                put_plp_text(out, p.text);
                break;
            case RpcParam::Kind::Int:
                out.push_back(static_cast<std::uint8_t>(TypeCode::Intn));
                // The first 4 belongs to the type (its largest size), the second to the value (its
                // actual size). BigInt below repeats the pattern with 8.
                out.push_back(4);
                out.push_back(4);
                put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(p.number)));
                break;
            case RpcParam::Kind::BigInt:
                out.push_back(static_cast<std::uint8_t>(TypeCode::Intn));
                out.push_back(8);
                out.push_back(8);
                put_u64(out, static_cast<std::uint64_t>(p.number));
                break;
            case RpcParam::Kind::Decimal: {
                const auto& d = decimals[next_decimal++];
                const std::size_t size = decimal_size(d.precision);
                out.push_back(static_cast<std::uint8_t>(TypeCode::Decimaln));
                // The size appears twice, in the type and before the value, and includes the sign
                // byte. "-12.50" is written as size 5, precision 4, scale 2, size 5, sign 0, then
                // E2 04 00 00. A sign byte of 1 means positive or zero.
                out.push_back(static_cast<std::uint8_t>(size));
                out.push_back(d.precision);
                out.push_back(d.scale);
                out.push_back(static_cast<std::uint8_t>(size));
                out.push_back(d.negative ? 0 : 1);
                out.insert(out.end(), d.magnitude.begin(),
                           d.magnitude.begin() + static_cast<std::ptrdiff_t>(size - 1));
                break;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The connection itself

struct Client::Impl {
    // The client's own copy, so the caller's settings may change or disappear after connect().
    ClientSettings settings;
    // Set once a TCP connection is established and owned from then on. It is non-blocking, which
    // is why the send and receive code waits with poll().
    int fd = -1;

    // Guards what the stop callback shares with the reading thread: the TLS channel,
    // writes to the socket and the attention state.
    std::mutex io;
    // Present only while traffic is encrypted: set after the handshake, and dropped again after
    // the login message when just the login is protected.
    std::optional<TlsChannel> tls;
    // True from the moment a request has been sent until its answer is finished, cancelled or
    // given up. While it is true no other request may be sent; once it is false an attention is no
    // longer sent.
    bool response_open = false;
    bool attention_sent = false;
    // This and cancel_kind have a meaning only while attention_sent is true. They give the start
    // of the wait for the acknowledgement and the kind of error reported when it arrives.
    Clock::time_point attention_at;
    TdsError::Kind cancel_kind = TdsError::Kind::Cancelled;

    PacketReader packets;  // reading thread only
    TokenReader tokens;
    // True once the last packet of the current message has been received. The token reader may
    // still hold tokens at that time, so the answer is over only when it has run dry as well.
    bool message_done = false;
    // Atomic because a stop callback can set it while the reading thread tests it without the
    // lock. Nothing sets it back to false: a broken client stays unusable.
    std::atomic<bool> broken{false};

    // The size outgoing messages are cut to. It stays at the default until the server announces
    // another, whatever size the login message asked for.
    std::size_t packet_size = DEFAULT_PACKET_SIZE;
    // The descriptor the server gave for the open transaction, 0 when there is none. It goes into
    // the headers of the next request.
    std::uint64_t transaction = 0;
    SessionInfo session;

    ~Impl() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Marks the client unusable and gives the error back.
    TdsError fail(TdsError e) {
        broken = true;
        return e;
    }

    // Writes all of `bytes` to the socket (the caller holds `io` when it matters).
    std::expected<void, TdsError> send_raw(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // SIGPIPE that could end the process.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                // The time-out covers one wait for room in the socket, not the whole message: each
                // time the socket accepts bytes, a later wait starts afresh. Zero or a negative
                // setting waits without limit.
                const int timeout = settings.write_timeout.count() > 0
                                        ? static_cast<int>(settings.write_timeout.count())
                                        : -1;
                const int rc = ::poll(&p, 1, timeout);
                if (rc == 0) {
                    return std::unexpected(
                        error_of(TdsError::Kind::Timeout, "Envoi au serveur impossible : délai dépassé"));
                }
                if (rc < 0 && errno != EINTR) {
                    return std::unexpected(
                        io_error(fmt::format("Envoi au serveur impossible : {}", errno_text(errno))));
                }
                continue;
            }
            return std::unexpected(
                io_error(fmt::format("Envoi au serveur impossible : {}", errno_text(errno))));
        }
        return {};
    }

    // Sends a whole message as packets, through TLS when the conversation is encrypted.
    // The caller holds `io`.
    std::expected<void, TdsError> send_message_locked(PacketType type,
                                                      std::span<const std::uint8_t> payload) {
        // Packets are framed first and encrypted afterwards, so the packet headers travel inside
        // the TLS records.
        const auto bytes = write_packets(type, payload, packet_size);
        if (!tls) {
            return send_raw(bytes);
        }
        if (auto w = tls->write(bytes); !w) {
            return std::unexpected(w.error());
        }
        const auto records = tls->take_output();
        return send_raw(records);
    }

    // For callers that do not hold io. The mutex is not recursive, so code that already holds it
    // must call send_message_locked instead.
    std::expected<void, TdsError> send_message(PacketType type, std::span<const std::uint8_t> payload) {
        std::lock_guard lock(io);
        return send_message_locked(type, payload);
    }

    // Waits for bytes and hands them, decrypted when needed, to the packet reader.
    // A deadline that passes gives a Timeout error; `stop` is looked at between slices.
    std::expected<void, TdsError> receive(const Deadline& deadline, const std::stop_token* stop) {
        while (true) {
            if (stop != nullptr && stop->stop_requested()) {
                return std::unexpected(error_of(TdsError::Kind::Cancelled, "Connexion abandonnée"));
            }
            pollfd p{fd, POLLIN, 0};
            // Without a stop token the wait lasts until the deadline. With one it is cut into 50
            // ms slices, because a stop request does not wake poll() by itself.
            const int rc = ::poll(
                &p, 1, poll_wait(deadline, stop != nullptr ? std::optional(STOP_POLL_SLICE) : std::nullopt));
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(io_error(
                    fmt::format("Lecture de la réponse du serveur impossible : {}", errno_text(errno))));
            }
            if (rc == 0) {
                // A result of 0 may just mean that the slice ran out, so the clock decides. Data
                // that is already waiting is still read even when the deadline has passed.
                if (deadline && Clock::now() >= *deadline) {
                    return std::unexpected(
                        error_of(TdsError::Kind::Timeout, "Le serveur n'a pas répondu à temps"));
                }
                continue;
            }
            break;
        }
        std::uint8_t buf[16384];
        ssize_t n = 0;
        do {
            n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Readiness can turn out to be false. Success without new bytes is fine, because
            // read_packet simply asks again.
            return {};
        }
        if (n < 0) {
            return std::unexpected(
                io_error(fmt::format("Lecture de la réponse du serveur impossible : {}", errno_text(errno))));
        }
        if (n == 0) {
            return std::unexpected(io_error("Le serveur a fermé la connexion"));
        }
        const std::span<const std::uint8_t> got(buf, static_cast<std::size_t>(n));
        // Taken only after the wait and the recv, so a stop callback can send its attention while
        // this thread sits in poll(). Decryption needs the lock because that callback may be
        // encrypting on the same channel.
        std::lock_guard lock(io);
        if (!tls) {
            packets.feed(got);
            return {};
        }
        tls->feed(got);
        std::vector<std::uint8_t> plain;
        // Part of a TLS record yields no plain bytes yet. The packet reader is then fed nothing
        // and the caller waits for more.
        auto r = tls->read(plain);
        if (!r) {
            return std::unexpected(r.error());
        }
        packets.feed(plain);
        return {};
    }

    // Packets already buffered are returned before the socket is touched, since one read can bring
    // several. Having received bytes does not imply a complete packet, hence the loop.
    std::expected<Packet, TdsError> read_packet(PacketType type, const Deadline& deadline,
                                                const std::stop_token* stop) {
        while (true) {
            auto packet = packets.next(type);
            if (!packet) {
                return std::unexpected(packet.error());
            }
            if (*packet) {
                return std::move(**packet);
            }
            if (auto r = receive(deadline, stop); !r) {
                return std::unexpected(r.error());
            }
        }
    }

    // A whole message of `type`, its packets' payloads joined (PRELOGIN answers are small).
    std::expected<std::vector<std::uint8_t>, TdsError> read_message(PacketType type, const Deadline& deadline,
                                                                    const std::stop_token* stop) {
        std::vector<std::uint8_t> out;
        while (true) {
            auto packet = read_packet(type, deadline, stop);
            if (!packet) {
                return std::unexpected(packet.error());
            }
            out.insert(out.end(), packet->payload.begin(), packet->payload.end());
            if (packet->end_of_message()) {
                return out;
            }
            // Tested only when more packets are to come. It bounds the memory a server can make
            // the client use before the login has even begun.
            if (out.size() > (1u << 20)) {
                return std::unexpected(protocol_error("Réponse du serveur trop longue"));
            }
        }
    }

    // Keeps the session's view of the server up to date.
    void apply_env_change(const EnvChange& env) {
        switch (env.kind()) {
            case EnvChangeType::Database:
                session.database = env.new_value;
                break;
            case EnvChangeType::PacketSize: {
                std::size_t size = 0;
                const auto* end = env.new_value.data() + env.new_value.size();
                // The whole value must be a number within the allowed sizes. "4096x" stops the
                // conversion before the end, and the current size is kept.
                if (std::from_chars(env.new_value.data(), end, size).ptr == end && size >= MIN_PACKET_SIZE &&
                    size <= MAX_PACKET_SIZE) {
                    // io is taken here, so this method must be called without holding it.
                    std::lock_guard lock(io);  // the stop callback sends with it
                    packet_size = size;
                    session.packet_size = size;
                }
                break;
            }
            case EnvChangeType::SqlCollation:
                // The collation is sent back with every text parameter of later RPC requests. A
                // value of another length is ignored and the previous one stays.
                if (env.new_bytes.size() == session.collation.size()) {
                    std::copy(env.new_bytes.begin(), env.new_bytes.end(), session.collation.begin());
                }
                break;
            case EnvChangeType::BeginTransaction:
                if (env.new_bytes.size() == 8) {
                    transaction = 0;
                    // The descriptor arrives low byte first, so it is rebuilt from the last byte
                    // down: 01 followed by seven zero bytes gives 1. put_u64 later writes it out
                    // in the same order.
                    for (int i = 7; i >= 0; --i) {
                        transaction = (transaction << 8) | env.new_bytes[static_cast<std::size_t>(i)];
                    }
                }
                break;
            case EnvChangeType::CommitTransaction:
            case EnvChangeType::RollbackTransaction:
            case EnvChangeType::DefectTransaction:
            case EnvChangeType::TransactionEnded:
                transaction = 0;
                break;
            default:
                break;
        }
    }

    // Sends an attention unless the answer is over or one was sent already.
    void send_attention(TdsError::Kind why) {
        // Called by the stop callback, possibly on another thread, and by the reading thread after
        // a read time-out. The test and the send share one lock, so at most one attention goes out
        // per answer and the first reason is the one kept.
        std::lock_guard lock(io);
        if (!response_open || attention_sent || broken) {
            return;
        }
        attention_sent = true;
        attention_at = Clock::now();
        cancel_kind = why;
        // On failure the flag is set before the socket is shut down, and the shutdown wakes a
        // reader waiting in poll(). The descriptor itself stays open, since the reader may still
        // be using it; ~Impl closes it.
        if (auto r = send_message_locked(PacketType::Attention, {}); !r) {
            broken = true;  // the reader then fails on its next wait
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    bool attention_pending() {
        std::lock_guard lock(io);
        return attention_sent;
    }

    // Both flags fall together, so a late stop request finds no open answer and does nothing.
    // Takes io, so the caller must not hold it.
    void close_response() {
        std::lock_guard lock(io);
        response_open = false;
        attention_sent = false;
    }

    // The next token of the answer being read.
    std::expected<std::optional<Token>, TdsError> next_token() {
        // Each turn first uses up the tokens already buffered, then checks for the end of the
        // message, and only then reads a packet. Leaving with an error or at the end of the answer
        // closes the response, so that finished() becomes true.
        while (true) {
            if (broken) {
                close_response();
                return std::unexpected(io_error("Connexion au serveur inutilisable"));
            }
            auto token = tokens.next();
            // Read after the token was fetched: an attention sent up to this point makes the token
            // part of the cancelled answer, and it is not handed to the caller.
            const bool cancelling = attention_pending();
            if (!token) {
                if (cancelling) {
                    // A server may end the cancelled answer where it stands and send the
                    // acknowledgement as a message of its own: its remains are dropped.
                    if (auto dropped = drop_rest_of_message(); !dropped) {
                        close_response();
                        return std::unexpected(fail(dropped.error()));
                    }
                    // The parser stopped in the middle of a token, so its state must be cleared
                    // before the acknowledgement's message is read. message_done goes back to
                    // false because that message has yet to arrive.
                    tokens.reset();
                    tokens.set_skip_rows(true);
                    message_done = false;
                    continue;
                }
                close_response();
                return std::unexpected(fail(token.error()));
            }
            if (*token) {
                if (cancelling) {
                    // Everything up to the acknowledgement is the remains of the cancelled answer.
                    if (const auto* done = std::get_if<Done>(&**token);
                        done != nullptr && done->attention()) {
                        // The reason is read before the response is closed. The rest of the
                        // message is also dropped first, because read_answer_packet relies on
                        // attention_sent to apply the cancel time-out. If all goes well the
                        // connection stays usable, and only this request ends in an error.
                        const auto kind = cancel_kind;
                        auto dropped = drop_rest_of_message();
                        close_response();
                        if (!dropped) {
                            return std::unexpected(fail(dropped.error()));
                        }
                        return std::unexpected(
                            error_of(kind, kind == TdsError::Kind::Timeout
                                               ? "Le serveur n'a pas répondu à temps ; requête annulée"
                                               : "Requête annulée"));
                    }
                    if (const auto* env = std::get_if<EnvChange>(&**token)) {
                        // Applied even while tokens are being discarded: a cancelled request may
                        // still have changed the database or ended the transaction, and the next
                        // request depends on both.
                        apply_env_change(*env);
                    }
                    continue;
                }
                if (const auto* env = std::get_if<EnvChange>(&**token)) {
                    apply_env_change(*env);
                }
                return token;
            }
            if (message_done) {
                if (cancelling) {
                    // The answer ended before the server saw the attention: its
                    // acknowledgement comes as a message of its own.
                    tokens.reset();
                    // Rows that arrive before the acknowledgement would be thrown away anyway, so
                    // the token reader is told to skip them.
                    tokens.set_skip_rows(true);
                    message_done = false;
                    continue;
                }
                close_response();
                // An empty optional is the normal end of the answer. The client can take another
                // request from here.
                return std::nullopt;
            }
            auto packet = read_answer_packet();
            if (!packet) {
                close_response();
                return std::unexpected(fail(packet.error()));
            }
            tokens.feed(packet->payload);
            // finish() tells the token reader that no more bytes will come. The loop goes on,
            // since tokens from this last packet still have to be returned.
            if (packet->end_of_message()) {
                tokens.finish();
                message_done = true;
            }
        }
    }

    // Reads one packet of the answer, sending an attention when the server stays silent
    // past the read time-out and giving up when no acknowledgement comes in time. Waits
    // in slices, so an attention sent meanwhile by a stop request gets its own deadline.
    std::expected<Packet, TdsError> read_answer_packet() {
        // Started anew for every packet, so the read time-out limits silence and not the length of
        // the whole answer. Without a time-out there is no deadline until an attention is sent.
        const Deadline silence = deadline_after(settings.read_timeout);
        while (true) {
            Deadline deadline;
            bool cancelling = false;
            TdsError::Kind why = TdsError::Kind::Cancelled;
            {
                std::lock_guard lock(io);
                cancelling = attention_sent;
                why = cancel_kind;
                // The cancel time-out counts from the moment the attention was sent, not from this
                // call, so a server that keeps sending rows cannot push it back.
                deadline = cancelling ? Deadline(attention_at + settings.cancel_timeout) : silence;
            }
            const auto slice_end = Clock::now() + ANSWER_POLL_SLICE;
            // The earlier of the two ends the wait. With a read time-out of 250 ms and a silent
            // server, the waits end at 100, 200 and 250 ms, and the attention follows the third.
            const Deadline wait = deadline && *deadline < slice_end ? deadline : Deadline(slice_end);
            auto packet = read_packet(PacketType::TabularResult, wait, nullptr);
            if (packet || packet.error().kind != TdsError::Kind::Timeout) {
                return packet;
            }
            if (!deadline || Clock::now() < *deadline) {
                continue;  // only the slice ran out
            }
            if (cancelling) {
                // No acknowledgement: the conversation cannot be trusted any more.
                return std::unexpected(
                    why == TdsError::Kind::Timeout
                        ? error_of(TdsError::Kind::Timeout, "Le serveur n'a pas répondu à temps")
                        : error_of(TdsError::Kind::Cancelled, "Requête annulée sans réponse du serveur"));
            }
            // Set here and not in send_attention, because the token reader belongs to the reading
            // thread and send_attention may run on another. The loop then continues with
            // attention_sent true, now waiting for the acknowledgement. If a stop request got in
            // first, the call has no effect and its reason stands.
            tokens.set_skip_rows(true);
            send_attention(TdsError::Kind::Timeout);
        }
    }

    // Skips what is left of the current message: the remains of a cancelled answer.
    std::expected<void, TdsError> drop_rest_of_message() {
        // Works on packets and bypasses the token reader, so it can pass over bytes that could not
        // be parsed. When the last packet has already been read it returns at once.
        while (!message_done) {
            auto packet = read_answer_packet();
            if (!packet) {
                return std::unexpected(packet.error());
            }
            message_done = packet->end_of_message();
        }
        return {};
    }

    std::expected<void, TdsError> open(std::stop_token stop);
    std::expected<void, TdsError> tcp_connect(const Deadline& deadline, const std::stop_token& stop);
    std::expected<void, TdsError> login(const Deadline& deadline, const std::stop_token& stop);
};

// Tries the resolved addresses in order until one accepts. They all share one deadline: a refused
// address leads to the next one, while a passed deadline or a stop request ends the whole attempt.
// The error names the failure of the last address tried.
std::expected<void, TdsError> Client::Impl::tcp_connect(const Deadline& deadline,
                                                        const std::stop_token& stop) {
    const auto where = fmt::format("{}:{}", settings.host, settings.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto port = std::to_string(settings.port);
    const int rc = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        return std::unexpected(
            io_error(fmt::format("Connexion à {} impossible : {}", where, ::gai_strerror(rc))));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::string last = "could not resolve to any address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Non-blocking from the start, so that connect() returns at once and the wait can be
        // interrupted. Close-on-exec keeps the socket out of programs started by this process.
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            last = errno_text(errno);
            continue;
        }
        int err = 0;
        if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
        }
        // An interrupted connect() carries on in the background, so EINTR is awaited like
        // EINPROGRESS.
        while (err == EINPROGRESS || err == EINTR) {
            if (stop.stop_requested()) {
                ::close(s);
                return std::unexpected(error_of(TdsError::Kind::Cancelled, "Connexion abandonnée"));
            }
            if (deadline && Clock::now() >= *deadline) {
                ::close(s);
                return std::unexpected(
                    error_of(TdsError::Kind::Timeout, fmt::format("Le serveur {} ne répond pas", where)));
            }
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, poll_wait(deadline, STOP_POLL_SLICE)) > 0) {
                socklen_t len = sizeof err;
                // Being writable only means that the attempt is over. SO_ERROR tells how: 0 ends
                // the loop with success, any other code falls through to the next address. When
                // poll() gives nothing, err keeps its value and the loop goes round again.
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
            }
        }
        if (err != 0) {
            last = errno_text(err);
            ::close(s);
            continue;
        }
        // Impl owns the socket from here, so the error return below needs no close().
        fd = s;
        if (settings.tcp_nodelay) {
            const int on = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
                return std::unexpected(io_error(errno_text(errno)));
            }
        }
        return {};
    }
    return std::unexpected(io_error(fmt::format("Connexion à {} impossible : {}", where, last)));
}

// Runs PRELOGIN, the TLS handshake when one was agreed, LOGIN7, and the reading of its answer, in
// that order. An error return leaves the state as it stands, since connect() then discards the
// whole Impl.
std::expected<void, TdsError> Client::Impl::login(const Deadline& deadline, const std::stop_token& stop) {
    const bool token_login = settings.access_token.has_value();
    // An access token never travels where only the login would be encrypted: a long
    // token spans several packets and only the first one would be.
    const bool want_full = settings.encryption != EncryptMode::Off || token_login;

    PreloginRequest request;
    // Off still lets the server protect the login itself. With encryption off and no token, a
    // server answering Off gives a login-only channel, and one answering On or Required gets
    // everything encrypted.
    request.encryption = want_full ? Encryption::On : Encryption::Off;
    request.thread_id = static_cast<std::uint32_t>(::getpid());
    if (token_login) {
        request.fedauth_required = true;
    }
    if (auto r = send_message(PacketType::PreLogin, encode_prelogin(request)); !r) {
        return std::unexpected(r.error());
    }
    auto answer = read_message(PacketType::TabularResult, deadline, &stop);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto reply = parse_prelogin(*answer);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (!reply->encryption) {
        return std::unexpected(protocol_error("Le serveur n'a pas indiqué son chiffrement"));
    }

    // What the two sides agreed on: nothing, the login only, or everything.
    enum class Scope { None, Login, All } scope = Scope::All;
    switch (*reply->encryption) {
        case Encryption::On:
        case Encryption::Required:
            scope = Scope::All;
            break;
        case Encryption::Off:
            scope = Scope::Login;
            break;
        case Encryption::NotSupported:
            scope = Scope::None;
            break;
        default:
            return std::unexpected(protocol_error("Réponse PRELOGIN du serveur illisible"));
    }
    // These checks come before the handshake and before any credentials are sent. An answer weaker
    // than the settings or the token login demand ends the attempt instead of going on with less
    // protection.
    if (scope != Scope::All && settings.encryption == EncryptMode::Required) {
        return std::unexpected(
            error_of(TdsError::Kind::Tls, "Le serveur ne propose pas de connexion chiffrée"));
    }
    if (scope == Scope::Login && token_login) {
        return std::unexpected(error_of(TdsError::Kind::Tls,
                                        "Le serveur ne chiffre que la connexion : jeton d'accès non envoyé"));
    }
    if (scope == Scope::None && (settings.encryption != EncryptMode::Off || token_login)) {
        return std::unexpected(
            error_of(TdsError::Kind::Tls, "Le serveur ne propose pas de connexion chiffrée"));
    }

    if (scope != Scope::None) {
        auto channel = TlsChannel::create(TlsSettings{
            .verify = settings.verify, .ca_file = settings.ca_file, .host = settings.host, .roots = {}});
        if (!channel) {
            return std::unexpected(channel.error());
        }
        // The handshake travels inside PRELOGIN packets, in clear.
        while (true) {
            auto done = channel->handshake();
            if (!done) {
                return std::unexpected(done.error());
            }
            // Output is sent before looking at whether the handshake is done, because the last
            // step can both finish it and leave bytes that the server still needs.
            if (const auto out = channel->take_output(); !out.empty()) {
                if (auto r = send_raw(write_packets(PacketType::PreLogin, out, packet_size)); !r) {
                    return std::unexpected(r.error());
                }
            }
            if (*done) {
                break;
            }
            auto packet = read_packet(PacketType::PreLogin, deadline, &stop);
            if (!packet) {
                return std::unexpected(packet.error());
            }
            channel->feed(packet->payload);
        }
        // Installed only now: while tls was empty, send_raw and receive carried the handshake
        // packets as they were. From here on all traffic goes through the channel.
        std::lock_guard lock(io);
        tls = std::move(*channel);
    }

    Login7 msg;
    msg.packet_size =
        static_cast<std::uint32_t>(std::clamp(settings.packet_size, MIN_PACKET_SIZE, MAX_PACKET_SIZE));
    msg.client_pid = static_cast<std::uint32_t>(::getpid());
    // Zero-filled, with one byte kept back from gethostname(), so the name ends in a zero even if
    // it was cut short. When the call fails, the login goes out without setting a host name.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        msg.host_name = host;
    }
    msg.app_name = settings.app_name;
    msg.server_name = settings.host;
    msg.database = settings.database;
    if (token_login) {
        msg.fedauth =
            FedAuth{.method = FedAuthSecurityToken{.token = *settings.access_token, .nonce = reply->nonce},
                    .echo = reply->fedauth_required.value_or(0) == 1};
    } else {
        msg.user_name = settings.user;
        msg.password = settings.password;
    }
    auto encoded = encode_login7(msg);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    {
        std::lock_guard lock(io);
        // Sending and dropping the channel happen under one lock, so no other send can fall
        // between them. The result is tested afterwards.
        auto r = send_message_locked(PacketType::Login7, *encoded);
        // Login-only encryption: everything after the login message is in clear.
        if (scope == Scope::Login) {
            tls.reset();
        }
        if (!r) {
            return std::unexpected(r.error());
        }
    }

    // The login answer: LOGINACK, ENVCHANGE, INFO, ERROR, FEATUREEXTACK, DONE.
    response_open = true;
    // Keeps the first error only. Reading goes on to the end of the message, so the refusal is
    // reported once the whole answer is known.
    std::optional<ServerMessage> refused;
    bool acknowledged = false;
    bool fedauth_acknowledged = false;
    while (true) {
        auto token = tokens.next();
        if (!token) {
            return std::unexpected(token.error());
        }
        // No token means either that more bytes are needed or that the message is over;
        // message_done tells the two apart.
        if (!*token) {
            if (message_done) {
                break;
            }
            auto packet = read_packet(PacketType::TabularResult, deadline, &stop);
            if (!packet) {
                return std::unexpected(packet.error());
            }
            tokens.feed(packet->payload);
            if (packet->end_of_message()) {
                tokens.finish();
                message_done = true;
            }
            continue;
        }
        if (const auto* env = std::get_if<EnvChange>(&**token)) {
            if (env->kind() == EnvChangeType::Routing) {
                return std::unexpected(protocol_error(fmt::format(
                    "Le serveur redirige la connexion vers {}:{} ; la redirection n'est pas prise en charge",
                    env->routing_server, env->routing_port)));
            }
            apply_env_change(*env);
        } else if (const auto* ack = std::get_if<LoginAck>(&**token)) {
            acknowledged = true;
            session.server_program = ack->program_name;
            session.major = ack->major;
            session.minor = ack->minor;
            session.build = ack->build;
            session.tds_version = ack->tds_version;
        } else if (const auto* message = std::get_if<ServerMessage>(&**token)) {
            if (message->is_error && !refused) {
                refused = *message;
            }
        } else if (const auto* features = std::get_if<FeatureExtAck>(&**token)) {
            for (const auto& f : features->features) {
                fedauth_acknowledged = fedauth_acknowledged || f.id == FEATURE_FEDAUTH;
            }
        } else if (std::holds_alternative<FedAuthInfo>(**token)) {
            return std::unexpected(protocol_error("Le serveur demande une autre authentification par jeton"));
        }
    }
    // Leaves the readers as a first request expects them: no open answer, no finished message, no
    // leftover parser state.
    response_open = false;
    message_done = false;
    tokens.reset();

    // Tested first, since a refused login usually lacks the acknowledgement too, and the server's
    // own message explains more than the two checks after it.
    if (refused) {
        TdsError e = refused->to_error();
        e.message = fmt::format("Connexion refusée par le serveur : {} (erreur {})", refused->message,
                                refused->number);
        return std::unexpected(e);
    }
    if (!acknowledged) {
        return std::unexpected(protocol_error("Le serveur n'a pas confirmé la connexion"));
    }
    if (token_login && !fedauth_acknowledged) {
        return std::unexpected(protocol_error("Le serveur n'a pas accepté l'authentification par jeton"));
    }
    return {};
}

std::expected<void, TdsError> Client::Impl::open(std::stop_token stop) {
    // One deadline covers the TCP connection and the login together: with 15 s allowed and 5 s
    // spent connecting, 10 s remain for the login.
    const Deadline deadline = deadline_after(settings.connect_timeout);
    if (auto r = tcp_connect(deadline, stop); !r) {
        return r;
    }
    session.packet_size = packet_size;
    auto r = login(deadline, stop);
    // A time-out during the login comes from a general read error, so it is replaced by one that
    // names the server.
    if (!r && r.error().kind == TdsError::Kind::Timeout) {
        return std::unexpected(
            error_of(TdsError::Kind::Timeout,
                     fmt::format("Le serveur {}:{} n'a pas répondu à temps", settings.host, settings.port)));
    }
    return r;
}

// ---------------------------------------------------------------------------------------

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// Gives either a client that is logged in or an error. On failure the unique_ptr destroys the
// Impl, which closes any open socket.
std::expected<std::unique_ptr<Client>, TdsError> Client::connect(const ClientSettings& settings,
                                                                 std::stop_token stop) {
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    // A starting value, replaced when the server announces the database actually in use.
    impl->session.database = settings.database;
    if (auto r = impl->open(std::move(stop)); !r) {
        return std::unexpected(r.error());
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

bool Client::is_broken() const noexcept {
    return impl_->broken;
}
// Refers to live state: reading an answer can change the database, packet size or collation. The
// reference is valid only as long as the client.
const SessionInfo& Client::session() const noexcept {
    return impl_->session;
}
std::uint64_t Client::transaction_descriptor() const noexcept {
    return impl_->transaction;
}

std::expected<Response, TdsError> Client::batch(std::string_view sql, std::stop_token stop) {
    return send_request(static_cast<std::uint8_t>(PacketType::SqlBatch),
                        encode_sql_batch(sql, impl_->transaction), std::move(stop));
}

// Encoding comes before any sending, so an invalid decimal gives an error without harming the
// connection.
std::expected<Response, TdsError> Client::rpc_executesql(std::string_view sql,
                                                         std::span<const RpcParam> params,
                                                         std::stop_token stop) {
    auto payload = encode_rpc_executesql(sql, params, impl_->transaction, impl_->session.collation);
    if (!payload) {
        return std::unexpected(payload.error());
    }
    return send_request(static_cast<std::uint8_t>(PacketType::Rpc), std::move(*payload), std::move(stop));
}

std::expected<Response, TdsError> Client::send_request(std::uint8_t type, std::vector<std::uint8_t> payload,
                                                       std::stop_token stop) {
    Impl& s = *impl_;
    if (s.broken) {
        return std::unexpected(io_error("Connexion au serveur inutilisable"));
    }
    {
        std::lock_guard lock(s.io);
        // The unread rest of the previous answer would be taken for the answer to this request, so
        // the request is refused. The connection itself is not marked broken by this.
        if (s.response_open) {
            return std::unexpected(protocol_error("La réponse précédente n'a pas été lue jusqu'au bout"));
        }
    }
    // Checked before the first byte goes out: a request already cancelled costs no exchange, and
    // the connection stays ready.
    if (stop.stop_requested()) {
        return std::unexpected(error_of(TdsError::Kind::Cancelled, "Requête annulée"));
    }
    {
        std::lock_guard lock(s.io);
        if (auto r = s.send_message_locked(static_cast<PacketType>(type), payload); !r) {
            // Part of the message may already have left, and the server could not tell where a new
            // one begins, so the client is given up.
            return std::unexpected(s.fail(r.error()));
        }
        // Set under the same lock as the send, and before the stop callback is registered.
        // Otherwise a stop that had already come would find no open answer, and its attention
        // would be lost.
        s.response_open = true;
        s.attention_sent = false;
    }
    s.message_done = false;
    s.tokens.reset();
    s.tokens.set_skip_rows(false);
    Response response(this);
    if (stop.stop_possible()) {
        // Runs at once when the stop came while the request was being sent.
        response.on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            std::move(stop),
            std::function<void()>([impl = impl_.get()] { impl->send_attention(TdsError::Kind::Cancelled); }));
    }
    return response;
}

// ---------------------------------------------------------------------------------------

Response::Response(Client* client) : client_(client) {}

// The moved-from object has no client left: it counts as finished, and its destructor leaves the
// connection alone.
Response::Response(Response&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), on_stop_(std::move(other.on_stop_)) {}

Response::~Response() {
    on_stop_.reset();  // waits for a callback that is running
    // An answer abandoned halfway leaves bytes on the socket that would be mixed up with the next
    // one, so the connection is marked broken. Read to the end or call drain() to keep it. The
    // client must outlive its responses, since it is used here.
    if (client_ != nullptr && !finished()) {
        client_->impl_->broken = true;
        client_->impl_->close_response();
    }
}

std::expected<std::optional<Token>, TdsError> Response::next() {
    if (client_ == nullptr || finished()) {
        return std::nullopt;
    }
    auto token = client_->impl_->next_token();
    if (!token || !*token) {
        // The callback acts on whichever answer is open on the connection, so it must be removed
        // once this one is over; a late stop request would otherwise cancel the next request. io
        // must not be held here, because the reset can wait for a callback that needs it.
        on_stop_.reset();
    }
    return token;
}

void Response::set_skip_rows(bool skip) {
    if (client_ != nullptr) {
        client_->impl_->tokens.set_skip_rows(skip);
    }
}

// Reads the answer to its end without keeping rows, which makes the connection ready for another
// request. A server error does not stop the reading: the first is remembered and returned at the
// end. A cancelled, timed-out or broken exchange returns at once.
std::expected<void, TdsError> Response::drain() {
    set_skip_rows(true);
    std::optional<TdsError> first;
    while (true) {
        auto token = next();
        if (!token) {
            return std::unexpected(token.error());
        }
        if (!*token) {
            break;
        }
        if (const auto* message = std::get_if<ServerMessage>(&**token);
            message != nullptr && message->is_error && !first) {
            first = message->to_error();
        }
    }
    if (first) {
        return std::unexpected(*first);
    }
    return {};
}

// Takes io because response_open is shared with the stop callback, so it must not be called while
// holding that mutex. It becomes true only after next() has returned the end or an error, not when
// the last token is handed out.
bool Response::finished() const noexcept {
    if (client_ == nullptr) {
        return true;
    }
    std::lock_guard lock(client_->impl_->io);
    return !client_->impl_->response_open;
}

}  // namespace ql::tds
