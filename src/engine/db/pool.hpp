// Pools of physical SQL connections: the settings every pool kind shares, the counter of
// physical connections that manual transaction mode watches, and the generic pool that
// hands connections out to waiters in arrival order and never reuses a dirty one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/db/errors.hpp"

namespace ql::engine::db {

// A shared count of the physical connections opened for one open connection. Copies share
// the count; it starts at 0 and only ever grows by one.
class ConnectCounter {
public:
    ConnectCounter() : value_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

    [[nodiscard]] std::uint64_t value() const noexcept { return value_->load(std::memory_order_seq_cst); }
    void increment() const noexcept { value_->fetch_add(1, std::memory_order_seq_cst); }
    [[nodiscard]] bool shares_with(const ConnectCounter& other) const noexcept {
        return value_ == other.value_;
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

// The after-connect hook of manual transaction mode: one more physical connection. It
// never fails, so it never rejects a connection.
inline void count_new_connection(const ConnectCounter& counter) noexcept {
    counter.increment();
}

struct PoolOptions {
    std::uint32_t max_connections = 10;
    std::uint32_t min_connections = 0;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds acquire_slow_threshold = std::chrono::seconds(2);
    std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::seconds(600);
    std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::seconds(1800);
    bool test_before_acquire = true;
    // The dedicated connection of a manual transaction goes back to its pool between
    // statements with the transaction open on purpose; an ordinary pool closes such a
    // connection instead.
    bool keeps_open_transactions = false;
    // Runs once for every new physical connection, before it is first handed out.
    std::function<void()> after_connect;
};

// The settings of an ordinary pool, or of the single dedicated connection of manual
// transaction mode when a counter is given (the hook takes its own share of it).
[[nodiscard]] inline PoolOptions pool_options(const std::optional<ConnectCounter>& counter) {
    PoolOptions options;
    if (counter) {
        options.max_connections = 1;
        options.idle_timeout.reset();
        options.max_lifetime.reset();
        options.keeps_open_transactions = true;
        options.after_connect = [shared = *counter] { count_new_connection(shared); };
    }
    return options;
}

inline constexpr const char* POOL_TIMED_OUT_TEXT = "pool timed out while waiting for an open connection";
inline constexpr const char* POOL_CLOSED_TEXT = "attempted to acquire a connection on a closed pool";

namespace detail {
template <typename F>
struct FirstArgument;
template <typename R, typename A, typename... Rest>
struct FirstArgument<R (*)(A, Rest...)> {
    using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// The connect options a physical connection type opens with: the first parameter of its
// static `open(const Options&, std::stop_token)`.
template <typename Conn>
using ConnectOptionsOf = typename detail::FirstArgument<decltype(&Conn::open)>::type;

template <typename Conn>
class Pool;

// A connection lent by a pool; giving it back (destruction) returns it to the pool, or
// closes it when it is dirty, too old or the pool is closed.
template <typename Conn>
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(std::shared_ptr<Pool<Conn>> pool, std::unique_ptr<Conn> conn,
                     std::chrono::steady_clock::time_point created) noexcept
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&& other) noexcept {
        if (this != &other) {
            give_back();
            pool_ = std::move(other.pool_);
            conn_ = std::move(other.conn_);
            created_ = other.created_;
        }
        return *this;
    }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { give_back(); }

    [[nodiscard]] Conn& operator*() const noexcept { return *conn_; }
    [[nodiscard]] Conn* operator->() const noexcept { return conn_.get(); }

    // Closes the connection instead of giving it back, whatever state it is in (a
    // transaction left open on it ends with it); the pool may open a replacement.
    void discard() noexcept {
        if (pool_ && conn_) {
            pool_->forget(std::move(conn_));
        }
        pool_.reset();
    }

private:
    void give_back() noexcept {
        if (pool_ && conn_) {
            pool_->release(std::move(conn_), created_);
        }
        pool_.reset();
    }

    std::shared_ptr<Pool<Conn>> pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point created_{};
};

// The connection in a transaction's slot. An emptied slot here is a caller's bug.
template <typename Conn>
[[nodiscard]] Conn& held_connection(std::optional<PooledConnection<Conn>>& slot) {
    if (!slot) {
        std::fputs("connection already released\n", stderr);
        std::abort();
    }
    return **slot;
}

template <typename Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
public:
    using Options = ConnectOptionsOf<Conn>;
    using Clock = std::chrono::steady_clock;

    // A pool that opens connections on demand; nothing is connected yet.
    [[nodiscard]] static std::shared_ptr<Pool> create(Options connect, PoolOptions settings) {
        return std::shared_ptr<Pool>(new Pool(std::move(connect), std::move(settings)));
    }

    // Creates the pool and connects once, so that wrong settings fail here; the first
    // connection stays idle in the pool.
    [[nodiscard]] static std::expected<std::shared_ptr<Pool>, DbError> open(Options connect,
                                                                            PoolOptions settings,
                                                                            std::stop_token stop) {
        auto pool = create(std::move(connect), std::move(settings));
        auto first = pool->acquire(std::move(stop));
        if (!first) {
            pool->close();
            return std::unexpected(std::move(first.error()));
        }
        return pool;
    }

    ~Pool() {
        if (reaper_.joinable()) {
            reaper_.request_stop();
            reaper_.join();
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection for the caller's use: an idle one that passes the test, or a new one.
    // Waiters are served in arrival order; the wait ends with the acquire time-out, the
    // caller's stop or the closing of the pool.
    [[nodiscard]] std::expected<PooledConnection<Conn>, DbError> acquire(std::stop_token stop) {
        const auto start = Clock::now();
        auto lent = acquire_inner(stop, start);
        const auto took = Clock::now() - start;
        if (lent && took > settings_.acquire_slow_threshold) {
            base::log_warn("quietLighthouse::engine::db", "acquiring a pooled connection took {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        }
        return lent;
    }

    // Closes the pool and waits until every lent connection has been given back and closed.
    void close() {
        mark_closed();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return size_ == 0; });
    }

    // Closes the pool without waiting: waiters fail, no connection is handed out any more,
    // idle ones are closed now and lent ones when they come back.
    void mark_closed() {
        std::deque<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                closed_ = true;
                closed_source_.request_stop();
            }
            idle.swap(idle_);
            size_ -= idle.size();
        }
        changed_.notify_all();
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Fires when the pool is closed.
    [[nodiscard]] std::stop_token closed_token() const noexcept { return closed_source_.get_token(); }

    // New connections use these options from now on; open ones are left alone.
    void set_connect_options(Options connect) {
        std::lock_guard lock(mutex_);
        connect_ = std::move(connect);
    }
    [[nodiscard]] Options connect_options() const {
        std::lock_guard lock(mutex_);
        return connect_;
    }

    // Physical connections alive (idle, lent or being opened).
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return size_;
    }
    [[nodiscard]] std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    [[nodiscard]] const PoolOptions& settings() const noexcept { return settings_; }

private:
    friend class PooledConnection<Conn>;

    struct Idle {
        std::unique_ptr<Conn> conn;
        Clock::time_point created;
        Clock::time_point idle_since;
    };

    Pool(Options connect, PoolOptions settings)
        : connect_(std::move(connect)), settings_(std::move(settings)) {
        if (settings_.max_connections == 0) {
            settings_.max_connections = 1;
        }
        if (settings_.idle_timeout || settings_.max_lifetime) {
            reaper_ = std::jthread([this](std::stop_token stop) { reap_loop(stop); });
        }
    }

    [[nodiscard]] bool expired(const Idle& idle, Clock::time_point now) const noexcept {
        return (settings_.idle_timeout && now - idle.idle_since >= *settings_.idle_timeout) ||
               (settings_.max_lifetime && now - idle.created >= *settings_.max_lifetime);
    }

    std::expected<PooledConnection<Conn>, DbError> acquire_inner(const std::stop_token& stop,
                                                                 Clock::time_point start) {
        std::optional<Idle> taken;
        Options connect;
        {
            std::unique_lock lock(mutex_);
            if (closed_) {
                return std::unexpected(DbError(POOL_CLOSED_TEXT));
            }
            const std::uint64_t ticket = next_ticket_++;
            waiters_.push_back(ticket);
            const bool ready = changed_.wait_until(lock, stop, start + settings_.acquire_timeout, [&] {
                return closed_ ||
                       (waiters_.front() == ticket && (!idle_.empty() || size_ < settings_.max_connections));
            });
            std::erase(waiters_, ticket);
            // The next waiter may now be at the front.
            changed_.notify_all();
            if (closed_) {
                return std::unexpected(DbError(POOL_CLOSED_TEXT));
            }
            if (!ready) {
                if (stop.stop_requested()) {
                    return std::unexpected(
                        DbError("acquiring a pooled connection was cancelled", FailureKind::Cancelled));
                }
                return std::unexpected(DbError(POOL_TIMED_OUT_TEXT));
            }
            if (!idle_.empty()) {
                // The most recently used connection is the likeliest to be alive.
                taken = std::move(idle_.back());
                idle_.pop_back();
            } else {
                ++size_;  // a slot for the connection opened below
            }
            connect = connect_;
        }

        // From here on this call owns one slot of the pool, filled or not.
        if (taken) {
            if (!expired(*taken, Clock::now()) &&
                (!settings_.test_before_acquire || taken->conn->is_healthy())) {
                return PooledConnection<Conn>(this->shared_from_this(), std::move(taken->conn),
                                              taken->created);
            }
            taken->conn.reset();
        }
        auto opened = Conn::open(connect, stop);
        if (!opened) {
            give_up_slot();
            return std::unexpected(std::move(opened.error()));
        }
        if (settings_.after_connect) {
            settings_.after_connect();
        }
        if (is_closed()) {
            opened->reset();
            give_up_slot();
            return std::unexpected(DbError(POOL_CLOSED_TEXT));
        }
        return PooledConnection<Conn>(this->shared_from_this(), std::move(*opened), Clock::now());
    }

    void give_up_slot() {
        {
            std::lock_guard lock(mutex_);
            --size_;
        }
        changed_.notify_all();
    }

    void release(std::unique_ptr<Conn> conn, Clock::time_point created) noexcept {
        const auto now = Clock::now();
        // A connection left inside a transaction is closed too: its next user would
        // otherwise run inside someone else's uncommitted work. So is one whose session
        // turned autocommit off (MySQL): each statement of its next user would open a
        // transaction that is then rolled back when the connection comes back here.
        const bool reusable =
            conn->is_clean() &&
            (settings_.keeps_open_transactions || (!conn->in_transaction() && autocommits(*conn))) &&
            !(settings_.max_lifetime && now - created >= *settings_.max_lifetime);
        {
            std::lock_guard lock(mutex_);
            if (reusable && !closed_) {
                idle_.push_back(Idle{std::move(conn), created, now});
                ++idle_returns_;
            } else {
                --size_;
            }
        }
        changed_.notify_all();
        conn.reset();  // a connection not kept is closed outside the lock
    }

    [[nodiscard]] static bool autocommits(const Conn& conn) noexcept {
        if constexpr (requires { conn.autocommit(); }) {
            return conn.autocommit();
        } else {
            return true;
        }
    }

    // The slot is freed only once the connection is closed, so the pool never holds
    // more physical connections than its limit.
    void forget(std::unique_ptr<Conn> conn) noexcept {
        conn.reset();
        give_up_slot();
    }

    // Closes idle connections past their idle time or lifetime while the pool lives.
    void reap_loop(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested() && !closed_) {
            auto next = Clock::now() + std::chrono::seconds(60);
            for (const Idle& idle : idle_) {
                if (settings_.idle_timeout) {
                    next = std::min(next, idle.idle_since + *settings_.idle_timeout);
                }
                if (settings_.max_lifetime) {
                    next = std::min(next, idle.created + *settings_.max_lifetime);
                }
            }
            // A connection returned meanwhile may expire before `next`: wake up and look again.
            const std::uint64_t seen = idle_returns_;
            changed_.wait_until(lock, stop, next, [&] { return idle_returns_ != seen; });
            std::vector<std::unique_ptr<Conn>> stale;
            const auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (expired(*it, now)) {
                    stale.push_back(std::move(it->conn));
                    it = idle_.erase(it);
                    --size_;
                } else {
                    ++it;
                }
            }
            if (!stale.empty()) {
                lock.unlock();
                changed_.notify_all();
                stale.clear();
                lock.lock();
            }
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    Options connect_;
    PoolOptions settings_;
    std::deque<Idle> idle_;
    std::uint64_t idle_returns_ = 0;  // connections put back, so the reaper sees new ones
    std::deque<std::uint64_t> waiters_;
    std::uint64_t next_ticket_ = 0;
    std::size_t size_ = 0;
    bool closed_ = false;
    std::stop_source closed_source_;
    std::jthread reaper_;  // last: stops and joins before the members it reads go
};

}  // namespace ql::engine::db
