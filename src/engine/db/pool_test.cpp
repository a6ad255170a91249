#include "engine/db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/db/gcp_iam.hpp"

namespace ql::engine::db {
namespace {

using namespace std::chrono_literals;

// A stand-in server that counts the connections opened and still alive, and can be told to
// refuse logins or to fail health checks.
struct FakeServer {
    // Also the source of connection ids: the first accepted login is 1 and the next 2, so an id
    // tells a new connection from a reused one.
    std::atomic<int> opened{0};
    // Raised by the connection's constructor and lowered by its destructor, so it shows what the
    // pool has really destroyed, not just what it stopped lending.
    std::atomic<int> alive{0};
    std::atomic<bool> refuse{false};
    // Shared by the connections of this server, so clearing it makes those already idle fail their
    // next health check.
    std::atomic<bool> healthy{true};
    // Guards the password list; the other fields are atomics because pool threads and the test
    // touch them at the same time.
    std::mutex mutex;
    std::vector<std::string> passwords;  // the password of each login, in order
};

struct FakeOptions {
    std::shared_ptr<FakeServer> server;
    std::optional<std::string> password;
};

// The template argument that takes a real connection's place in the pool. The constructor is
// private, so open() is the way in and the server's counters stay in step with the objects.
class FakeConn {
public:
    // The refusal comes first, so a refused login changes neither the counters nor the password
    // list. The stop token is ignored because this login finishes at once.
    static std::expected<std::unique_ptr<FakeConn>, DbError> open(const FakeOptions& options,
                                                                  std::stop_token) {
        if (options.server->refuse) {
            return std::unexpected(DbError("connection refused"));
        }
        {
            std::lock_guard lock(options.server->mutex);
            options.server->passwords.push_back(options.password.value_or(""));
        }
        // Plain new, because std::make_unique cannot reach the private constructor. The
        // increment's result becomes the id.
        return std::unique_ptr<FakeConn>(new FakeConn(options.server, ++options.server->opened));
    }
    ~FakeConn() { --server_->alive; }
    bool is_healthy() { return server_->healthy; }
    bool is_clean() const noexcept { return clean_; }
    bool in_transaction() const noexcept { return in_transaction_; }

    int id() const { return id_; }
    // This mark and the transaction mark below go one way: nothing clears them, so a spoiled
    // connection stays spoiled.
    void dirty() { clean_ = false; }
    void begin() { in_transaction_ = true; }

private:
    FakeConn(std::shared_ptr<FakeServer> server, int id) : server_(std::move(server)), id_(id) {
        ++server_->alive;
    }
    std::shared_ptr<FakeServer> server_;
    bool in_transaction_ = false;
    int id_;
    bool clean_ = true;
};

using FakePool = Pool<FakeConn>;

class PoolTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the counters start from zero every time.
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();

    // Pools made within one test share the server, so their connections add up in the same
    // counters.
    std::shared_ptr<FakePool> make(PoolOptions settings) {
        return FakePool::create(FakeOptions{server, "secret"}, std::move(settings));
    }
    // With room for one connection, a second acquire has to wait, which makes queueing, timeouts
    // and lost slots visible.
    static PoolOptions single(std::chrono::milliseconds timeout = 2s) {
        PoolOptions settings = pool_options(std::nullopt);
        settings.max_connections = 1;
        settings.acquire_timeout = timeout;
        return settings;
    }
};

TEST(PoolOptionsTest, ManualTransactionModeKeepsOneConnectionForeverAndCountsLogins) {
    const PoolOptions plain = pool_options(std::nullopt);
    EXPECT_EQ(plain.max_connections, 10u);
    EXPECT_EQ(plain.min_connections, 0u);
    EXPECT_EQ(plain.acquire_timeout, 30s);
    EXPECT_EQ(plain.idle_timeout, 600s);
    EXPECT_EQ(plain.max_lifetime, 1800s);
    EXPECT_FALSE(plain.after_connect);

    const ConnectCounter counter;
    const PoolOptions manual = pool_options(counter);
    EXPECT_EQ(manual.max_connections, 1u);
    EXPECT_FALSE(manual.idle_timeout);
    EXPECT_FALSE(manual.max_lifetime);
    EXPECT_TRUE(manual.test_before_acquire);
    ASSERT_TRUE(manual.after_connect);
    // Called by hand, with no pool involved: the hook held by the options and the local counter
    // must share one tally.
    manual.after_connect();
    EXPECT_EQ(counter.value(), 1u);
}

// open() is expected to connect eagerly: one login is counted and one connection is idle before
// anything is acquired.
TEST_F(PoolTest, CounterCountsEveryPhysicalConnectionButNotReuse) {
    const ConnectCounter counter;
    auto opened = FakePool::open(FakeOptions{server, "secret"}, pool_options(counter), {});
    ASSERT_TRUE(opened);
    auto pool = *opened;
    EXPECT_EQ(counter.value(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);

    {
        auto again = pool->acquire({});
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(counter.value(), 1u) << "reusing the idle connection opens nothing";

    server->healthy = false;  // the idle connection fails its test: replaced
    {
        auto replaced = pool->acquire({});
        ASSERT_TRUE(replaced);
        // Id 2 proves a second login. The health flag is still false, so the new connection is
        // expected to be lent without passing that check itself.
        EXPECT_EQ((*replaced)->id(), 2);
    }
    EXPECT_EQ(counter.value(), 2u);
    EXPECT_EQ(server->alive, 1);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
    auto pool = make(single());
    auto held = pool->acquire({});
    ASSERT_TRUE(held);

    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            // Declared before the lock, so it is destroyed after it: the index is recorded while
            // the connection is still held, and the next waiter cannot overtake.
            auto conn = pool->acquire({});
            ASSERT_TRUE(conn) << conn.error().text;
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        });
        std::this_thread::sleep_for(30ms);  // so that arrival order is the index order
    }
    *held = PooledConnection<FakeConn>();  // give it back
    // The joins come before the list is read, so the comparison below needs no lock.
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(server->opened, 1) << "one connection served everyone in turn";
}

TEST_F(PoolTest, AcquireTimesOutCancelsAndFailsOnClose) {
    auto pool = make(single(150ms));
    auto held = pool->acquire({});
    ASSERT_TRUE(held);

    const auto start = std::chrono::steady_clock::now();
    auto timed_out = pool->acquire({});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text, "pool timed out while waiting for an open connection");
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 1s);

    // With a 10 s timeout, an answer within the 1 s waits below can come from the stop or the
    // close but not from the timeout.
    auto long_pool = make(single(10s));
    auto long_held = long_pool->acquire({});
    std::stop_source stop;
    auto cancelled = std::async(std::launch::async, [&] { return long_pool->acquire(stop.get_token()); });
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    ASSERT_EQ(cancelled.wait_for(1s), std::future_status::ready);
    const auto outcome = cancelled.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::Cancelled);

    // Dropping the connection's last share marks the pool closed: a waiter fails at once.
    auto waiter = std::async(std::launch::async, [&] { return long_pool->acquire({}); });
    std::this_thread::sleep_for(50ms);
    long_pool->mark_closed();
    ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
    const auto closed = waiter.get();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, POOL_CLOSED_TEXT);
    // Two are alive: the one held from the first pool and the one held from this pool.
    EXPECT_EQ(server->alive, 2) << "the lent connection stays open until it is given back";
    // Assigning an error destroys the lease inside the expected. Its pool is closed, so the
    // connection is destroyed and the count goes from 2 to 1.
    long_held = std::unexpected(DbError("given back"));
    EXPECT_EQ(server->alive, 1);
}

TEST_F(PoolTest, DirtyConnectionIsClosedNeverReused) {
    // Interrupted calls and sessions left inside a transaction are both closed.
    const std::vector<std::pair<const char*, void (FakeConn::*)()>> spoilers{{"dirty", &FakeConn::dirty},
                                                                             {"in a transaction", &FakeConn::begin}};
    // Follows the server's count across both rounds. Each round opens twice, so the ids expected
    // after spoiling are 2 and then 4.
    int opened = 0;
    for (const auto& [what, spoil] : spoilers) {
        SCOPED_TRACE(what);
        auto pool = make(single());
        {
            auto conn = pool->acquire({});
            ASSERT_TRUE(conn);
            ++opened;
            ((**conn).*spoil)();
        }
        EXPECT_EQ(server->alive, 0);
        EXPECT_EQ(pool->size(), 0u);
        auto next = pool->acquire({});
        ASSERT_TRUE(next);
        ++opened;
        EXPECT_EQ((*next)->id(), opened);
    }
}

// The pool has a single slot: if the refused login kept it, the second acquire would time out
// after 200 ms instead of connecting.
TEST_F(PoolTest, FailedOpenGivesItsSlotBack) {
    auto pool = make(single(200ms));
    server->refuse = true;
    auto refused = pool->acquire({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "connection refused");
    server->refuse = false;
    auto conn = pool->acquire({});
    ASSERT_TRUE(conn) << "a failed open must not keep the only slot";
}

TEST_F(PoolTest, CloseWaitsForLentConnections) {
    auto pool = make(pool_options(std::nullopt));
    auto held = pool->acquire({});
    ASSERT_TRUE(held);
    { auto idle = pool->acquire({}); }  // a second connection left idle
    EXPECT_EQ(server->alive, 2);

    std::atomic<bool> closed{false};
    // close() blocks while a connection is lent, so it runs on its own thread while this one
    // checks the state midway.
    std::thread closer([&] {
        pool->close();
        closed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed) << "close returned while a connection was still lent";
    EXPECT_EQ(server->alive, 1) << "idle connections close at once";
    EXPECT_FALSE(pool->acquire({})) << "a closed pool hands nothing out";
    held = std::unexpected(DbError("given back"));
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(server->alive, 0);
}

TEST_F(PoolTest, IdleConnectionsPastTheirIdleTimeAreClosed) {
    PoolOptions settings = pool_options(std::nullopt);
    settings.idle_timeout = 50ms;
    auto pool = make(settings);
    {
        auto conn = pool->acquire({});
        // The reaper has gone to sleep with nothing idle: the return must wake it.
        std::this_thread::sleep_for(100ms);
    }
    // The connection was lent for 100 ms, twice the idle limit, and is still alive: idle time has
    // to count from the return.
    EXPECT_EQ(server->alive, 1);
    // Polls up to a deadline instead of sleeping a fixed time, so the test ends as soon as the
    // connection goes and tolerates a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (server->alive != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server->alive, 0);
    EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, HeldConnectionOfAnEmptiedSlotIsAProgrammingError) {
    auto pool = make(single());
    std::optional<PooledConnection<FakeConn>> slot;
    {
        auto conn = pool->acquire({});
        ASSERT_TRUE(conn);
        // The lease moves into the slot, so the end of this block gives nothing back.
        slot.emplace(std::move(*conn));
    }
    EXPECT_EQ(held_connection(slot).id(), 1);
    slot.reset();
    // GoogleTest runs the statement in a child process and matches its error output, so the abort
    // does not end this test run.
    EXPECT_DEATH((void)held_connection(slot), "connection already released");
}

// The renewal task against a real pool of stand-in connections, with short timings.
TEST_F(PoolTest, IamRenewalInstallsNewTokensRetriesAndEndsWithThePool) {
    PoolOptions settings = pool_options(std::nullopt);
    auto pool = make(settings);
    // Replaces the password given by make() before the first login, so the server records this
    // token and not the earlier one.
    pool->set_connect_options(FakeOptions{server, "first-token"});
    {
        auto first = pool->acquire({});
        ASSERT_TRUE(first);
    }

    // Declared before the task thread, as are the pool and the fetcher: if an assertion leaves
    // early, the thread is stopped and joined while they still exist.
    std::atomic<int> calls{0};
    using Fn = std::function<std::expected<LoginToken, std::string>(std::string_view, std::stop_token)>;
    auto fetcher = std::make_shared<const Fn>([&](std::string_view account, std::stop_token) {
        EXPECT_EQ(account, "me@example.com");
        // Attempts 1 and 2 fail and attempt 3 succeeds, so the token to expect is "token-3", valid
        // for an hour.
        const int n = ++calls;
        if (n == 1 || n == 2) {
            return std::expected<LoginToken, std::string>(
                std::unexpected("gcloud n'a pas fourni de jeton : x"));
        }
        return std::expected<LoginToken, std::string>(
            LoginToken{"token-" + std::to_string(n), std::chrono::steady_clock::now() + 1h});
    });
    const RenewalSchedule schedule{.margin = 300s, .min_wait = 20ms, .retry_base = 20ms, .retry_max = 40ms};
    // Options as built without a token; the task adds each new one as the password.
    std::jthread task([&](std::stop_token stop) {
        iam_token_renewal_task(pool, FakeOptions{server, std::nullopt}, "me@example.com", fetcher,
                               std::chrono::steady_clock::now(), schedule, stop);
    });
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (calls < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // The count rises inside the fetcher, before the task can install the token, so the task gets
    // a moment to finish.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(pool->connect_options().password, "token-3");
    {
        // The idle connection keeps its login; a new one logs in with the new token.
        auto a = pool->acquire({});
        auto b = pool->acquire({});
        ASSERT_TRUE(a && b);
    }
    {
        std::lock_guard lock(server->mutex);
        // Two logins for three acquires: the first connection was reused, and the second borrower
        // needed a new one.
        EXPECT_EQ(server->passwords, (std::vector<std::string>{"first-token", "token-3"}));
    }
    // The next renewal is an hour away; closing the pool ends the wait at once.
    const auto closing = std::chrono::steady_clock::now();
    pool->mark_closed();
    task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
    // Still 3, so closing the pool ended the wait without another fetch.
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace ql::engine::db
