/*
 * Keeps one connection per handle and database, shared by the copies of a ManagedRedisConnection,
 * and runs requests on it one at a time. redis_connection finds or creates the database's slot,
 * opens the connection and stores it once it works; each request then takes the `turn` mutex,
 * reopens a dropped connection if needed and runs. Creation uses two locks: `map_mutex` for brief
 * looks at the table and `creating` for the slow opening, which is not waited for while the table
 * is locked. Failures travel as resp::Error and become French text for the caller.
 */
#include "engine/nosql/redis/connection.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <random>
#include <thread>

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Longest stretch a lock wait or a retry pause sleeps before it looks at the stop token again.
constexpr std::chrono::milliseconds STOP_SLICE{50};
constexpr std::chrono::milliseconds PREFER_TLS_PROBE{1000};

// Waits for a mutex, giving up when the caller is stopped.
bool lock_or_stop(std::timed_mutex& m, const std::stop_token& stop) {
    // The lock is tried before the stop is looked at, so a free mutex is taken even after a stop
    // request. On true the caller owns the mutex and must release it.
    while (!m.try_lock_for(STOP_SLICE)) {
        if (stop.stop_requested()) {
            return false;
        }
    }
    return true;
}

resp::Error cancelled() {
    resp::Error e;
    e.kind = resp::Error::Kind::Cancelled;
    e.detail = "requête annulée";
    return e;
}

// A plain "+"? digits value in 0..255.
std::optional<std::uint8_t> read_db_digits(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // The range is tested after each digit, so `value` never passes 2559 (255 * 10 + 9) and
        // cannot overflow however long the text is. Leading zeros are accepted: "007" gives 7.
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

// Picks the failures that a server without TLS can cause when it receives a handshake. A refused
// connection or an unknown host is not among them, because a plain attempt would meet the same
// obstacle.
bool should_fall_back_to_plain(const resp::Error& e) {
    using K = resp::Error::Kind;
    using Io = resp::Error::Io;
    return e.kind == K::Tls || (e.kind == K::Io && (e.io == Io::Reset || e.io == Io::Eof)) ||
           e.kind == K::Protocol || e.kind == K::Timeout;
}

std::expected<std::unique_ptr<resp::Connection>, resp::Error> open_once(const RedisParams& params,
                                                                      const std::stop_token& stop,
                                                                      bool& fell_back) {
    if (!params.prefer_tls) {
        return resp::Connection::open(params.client, stop);
    }
    auto with_tls = params.client;
    with_tls.tls = resp::TlsOptions{.verify = false, .check_host = false, .extra_roots_pem = {}};
    // A plain Redis may sit silently on a ClientHello (it waits for a line end), so a
    // handshake that gets no answer soon counts as a server without TLS.
    with_tls.connect_timeout = std::min(params.client.connect_timeout, PREFER_TLS_PROBE);
    auto first = resp::Connection::open(with_tls, stop);
    if (first || !should_fall_back_to_plain(first.error())) {
        return first;
    }
    // Starts again from the caller's options, so the plain attempt has the full connect_timeout
    // and not the shortened probe time.
    auto plain = params.client;
    plain.tls.reset();
    auto second = resp::Connection::open(plain, stop);
    // Reported only when plain worked. If both attempts fail, the next try begins with TLS again.
    if (second) {
        fell_back = true;
    }
    return second;
}

}  // namespace

std::string lower_full(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would become a dotless i and the word searches in redis_error_message would miss it.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

ManagedRedisConnection::ManagedRedisConnection(RedisParams params)
    : shared_(std::make_shared<Shared>(std::move(params))) {}

// The caller must hold `shared.turn`, as ensure_open and in_turn do, because this replaces the
// connection and may change the params. It returns at once when a usable connection exists.
std::expected<void, resp::Error> ManagedRedisConnection::open_locked(Shared& shared, const std::stop_token& stop) {
    if (shared.connection && !shared.connection->broken()) {
        return {};
    }
    shared.connection.reset();
    std::chrono::milliseconds delay = shared.params.retry_delay;
    std::minstd_rand jitter(std::random_device{}());
    resp::Error last;
    // At least one attempt is made, even when `attempts` is zero or negative.
    for (int attempt = 0; attempt < std::max(1, shared.params.attempts); ++attempt) {
        if (attempt > 0) {
            // Adds up to half the delay at random so that several clients do not retry in step:
            // 200 ms gives 200 to 300 ms, and the next round, doubled, 400 to 600 ms. The + 1
            // keeps the divisor above zero when the delay is 0.
            const auto wait = delay + std::chrono::milliseconds(jitter() % (delay.count() / 2 + 1));
            const auto until = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < until) {
                if (stop.stop_requested()) {
                    return std::unexpected(cancelled());
                }
                // Sleeps in slices, the last one cut to the time left, so a stop request does not
                // have to wait for the whole pause.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    STOP_SLICE, until - std::chrono::steady_clock::now()));
            }
            delay *= 2;
        }
        bool fell_back = false;
        auto opened = open_once(shared.params, stop, fell_back);
        if (opened) {
            shared.connection = std::move(*opened);
            if (fell_back) {
                shared.params.prefer_tls = false;  // reconnections go plain at once
            }
            return {};
        }
        last = std::move(opened.error());
        // A cancelled opening ends the loop, since another attempt would go against the caller's
        // stop.
        if (last.kind == resp::Error::Kind::Cancelled) {
            break;
        }
    }
    return std::unexpected(std::move(last));
}

std::expected<void, resp::Error> ManagedRedisConnection::ensure_open(std::stop_token stop) {
    if (!lock_or_stop(shared_->turn, stop)) {
        return std::unexpected(cancelled());
    }
    // lock_or_stop already holds the mutex; adopt_lock takes it over for release without locking
    // it a second time.
    std::lock_guard lock(shared_->turn, std::adopt_lock);
    return open_locked(*shared_, stop);
}

// Runs `request` on the open connection, in turn with the other requests. A request that
// fails closes the connection: whatever the server still sends for it must not reach the
// next one.
template <typename Request>
auto ManagedRedisConnection::in_turn(const std::stop_token& stop, Request request)
    -> decltype(request(std::declval<resp::Connection&>())) {
    if (!lock_or_stop(shared_->turn, stop)) {
        return std::unexpected(cancelled());
    }
    std::lock_guard lock(shared_->turn, std::adopt_lock);
    if (auto opened = open_locked(*shared_, stop); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    // open_locked has just succeeded under the same lock, so the pointer is set here.
    auto outcome = request(*shared_->connection);
    if (!outcome) {
        // The next request finds no connection and opens a new one. The failed request itself is
        // not sent again, so a command the server may already have carried out is not repeated
        // here.
        shared_->connection.reset();
    }
    return outcome;
}

std::expected<std::vector<RedisReply>, resp::Error> ManagedRedisConnection::pipeline(
    const std::vector<RedisCommand>& commands, std::stop_token stop) {
    // Capturing by reference is sound because in_turn calls the lambda before it returns.
    return in_turn(stop, [&](resp::Connection& c) { return c.pipeline(commands, stop); });
}

std::expected<RedisReply, resp::Error> ManagedRedisConnection::transaction(const std::vector<RedisCommand>& commands,
                                                                           std::stop_token stop) {
    return in_turn(stop, [&](resp::Connection& c) { return c.transaction(commands, stop); });
}

// Lets a caller send several requests with no other task's request in between. The callback must
// not use this same ManagedRedisConnection: `turn` is held while it runs and is not recursive. The
// stop token covers the wait and the opening only, so the callback has to watch for a stop itself.
std::expected<std::vector<RedisReply>, resp::Error> ManagedRedisConnection::in_one_turn(
    std::stop_token stop,
    const std::function<std::expected<std::vector<RedisReply>, resp::Error>(resp::Connection&)>& requests) {
    return in_turn(stop, [&](resp::Connection& c) { return requests(c); });
}

std::expected<RedisReply, resp::Error> ManagedRedisConnection::command(const RedisCommand& words,
                                                                       std::stop_token stop) {
    return in_turn(stop, [&](resp::Connection& c) { return c.command(words, stop); });
}

std::expected<ManagedRedisConnection, std::string> redis_connection(const RedisHandlePtr& handle, std::uint8_t db,
                                                                   std::stop_token stop) {
    std::shared_ptr<RedisHandle::Slot> slot;
    {
        std::lock_guard lock(handle->map_mutex);
        auto& entry = handle->managers[db];
        if (!entry) {
            entry = std::make_shared<RedisHandle::Slot>();
        }
        // The fast path does not test whether the connection is still alive; a broken one is
        // reopened by the next request.
        if (entry->ready) {
            return *entry->ready;
        }
        // The shared pointer keeps the slot alive once the table lock is released.
        slot = entry;
    }
    // One task at a time opens a given database, so late arrivals wait here and do not open a
    // second connection. Each slot has its own mutex, so a slow opening does not hold up other
    // databases.
    if (!lock_or_stop(slot->creating, stop)) {
        return std::unexpected(redis_error_message(handle->params, cancelled()));
    }
    std::lock_guard creating(slot->creating, std::adopt_lock);
    {
        std::lock_guard lock(handle->map_mutex);
        if (slot->ready) {
            return *slot->ready;  // made by the task we waited for
        }
    }
    auto params = redis_client_for_db(handle->params, db);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    if (handle->plain_only) {
        params->prefer_tls = false;
    }
    ManagedRedisConnection made(std::move(*params));
    // On failure `ready` stays unset, so the next call tries again from the start.
    if (auto opened = made.ensure_open(stop); !opened) {
        return std::unexpected(redis_error_message(handle->params, opened.error()));
    }
    // open_locked clears prefer_tls in the connection's own params after a fallback; comparing it
    // with the handle's setting reveals that the server answered in plain.
    if (handle->params.prefer_tls && !made.params().prefer_tls) {
        handle->plain_only = true;  // the other databases need not probe TLS again
    }
    // `ready` is written under `map_mutex` because the fast path reads it with that lock alone.
    std::lock_guard lock(handle->map_mutex);
    slot->ready = made;
    return made;
}

std::expected<RedisParams, std::string> redis_client_for_db(const RedisParams& params, std::uint8_t db) {
    RedisParams copy = params;
    copy.client.db = db;
    // Caught before any network attempt. The message carries no address, since there is no host to
    // show.
    if (copy.client.host.empty()) {
        resp::Error e;
        e.kind = resp::Error::Kind::Params;
        e.detail = "hôte vide";
        return std::unexpected(redis_error_text(e));
    }
    return copy;
}

// Blank text means the default number, "12" gives 12, and "256" or "abc" gives the message with
// the trimmed text.
std::expected<std::uint8_t, std::string> parse_db_number(std::string_view text, std::uint8_t default_number) {
    const std::string_view trimmed = sql::scan::trim_white_space(text);
    if (trimmed.empty()) {
        return default_number;
    }
    if (auto n = read_db_digits(trimmed)) {
        return *n;
    }
    return std::unexpected(fmt::format("Redis : base invalide « {} » (0 à 255 attendu)", trimmed));
}

// Accepts "db12" as 12. The prefix is case-sensitive, and "db" without digits gives nullopt.
std::optional<std::uint8_t> parse_db_index(std::string_view name) {
    if (!name.starts_with("db")) {
        return std::nullopt;
    }
    return read_db_digits(name.substr(2));
}

// The order of the tests decides the message. Authentication comes first, whatever the error kind,
// and the TLS words are looked for before the general Io case, so an Io error whose detail
// mentions a handshake is reported as a TLS failure. The words searched for must be lower case, as
// they are compared with the lowered detail.
std::string redis_error_message(const RedisParams& params, const resp::Error& error) {
    using K = resp::Error::Kind;
    using Io = resp::Error::Io;
    const std::string& detail = error.detail;
    const std::string lower = lower_full(detail);
    const std::string address = fmt::format("{}:{}", params.client.host, params.client.port);
    const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (error.kind == K::Auth || error.code == "WRONGPASS" || error.code == "NOAUTH" || has("wrongpass") ||
        has("noauth") || has("authentication") || has("invalid password")) {
        return fmt::format("Redis : authentification refusée sur {} ({})", address, detail);
    }
    if (error.kind == K::Io && (error.io == Io::Refused || error.io == Io::NotFound)) {
        return fmt::format("Redis : connexion refusée par {} ({})", address, detail);
    }
    if (error.kind == K::Timeout) {
        return fmt::format("Redis : délai dépassé pour {} ({})", address, detail);
    }
    if (has("certificate") || has("tls") || has("handshake")) {
        return fmt::format("Redis : échec TLS avec {} ({})", address, detail);
    }
    if (error.kind == K::Io) {
        return fmt::format("Redis : connexion impossible à {} ({})", address, detail);
    }
    return fmt::format("Redis : {}", detail);
}

// Gives the detail without an address, for errors found before a connection is tried, such as the
// empty host above.
std::string redis_error_text(const resp::Error& error) {
    return fmt::format("Redis : {}", error.detail);
}

std::string redis_params_error(std::string_view detail) {
    return fmt::format("Redis : paramètres invalides ({})", detail);
}

std::string redis_connect_error(std::string_view path, std::string_view system_error) {
    return fmt::format("Redis : certificat CA illisible ({}) : {}", path, system_error);
}

}  // namespace ql::engine::nosql::redis
