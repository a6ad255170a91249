/*
 * Runs the pool, its handles and the channel with real threads and real time. Tests and jobs meet
 * through Arrivals, which reports that jobs have got inside, and Gate, which holds them there, so
 * a test acts on a known state instead of a guessed delay. Jobs capture the test's locals by
 * reference, so they have to end before those locals do; waiting on the handles or shutting the
 * pool down sees to that. Upper time bounds such as 2 s against a 10 s sleep show that a wait was
 * cut short.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

namespace ql::base {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait on until the test opens it; waits are bounded so that a
// broken pool fails the test instead of hanging it.
class Gate {
public:
    // The gate never closes again, so a job that arrives after the opening passes straight
    // through.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns false when the limit passes with the gate still closed; the jobs here ignore that
    // and simply go on.
    bool wait(std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts arrivals; lets a test wait until n jobs are inside at once.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        cv_.notify_all();
    }
    // The count never goes down, so it equals the number of jobs inside at once only while a gate
    // keeps them from leaving.
    bool wait_for_count(int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

TEST(RuntimeAbort, RunningJobSeesStopFiresCallbackAndSendsNothing) {
    Runtime runtime;
    Channel<int> channel;
    std::atomic<bool> callback_fired = false;
    std::atomic<bool> saw_stop = false;
    // Starts as true so that the false expected at the end proves the job reached its send and was
    // refused.
    std::atomic<bool> sent = true;
    Arrivals started;

    TaskHandle handle = runtime.spawn([&, tx = channel.sender()](std::stop_token token) {
        std::stop_callback on_stop(token, [&] {
            callback_fired = true;
            callback_fired.notify_all();
        });
        // Announced after the callback is registered, so the abort below finds it in place.
        started.arrive();
        const bool slept_fully = sleep_for(token, 10s);
        saw_stop = !slept_fully && token.stop_requested();
        sent = tx.send_unless_stopped(token, 42);
        // The sleep may wake before the stop reaches this callback; a callback still
        // registered when the job ends would be dropped with it, so wait for it here.
        if (saw_stop) {
            callback_fired.wait(false);
        }
    });
    ASSERT_TRUE(started.wait_for_count(1));
    EXPECT_FALSE(handle.is_finished());

    const auto before = std::chrono::steady_clock::now();
    handle.abort();
    handle.wait();
    // Without the stop the job would sleep for 10 s, so finishing within 2 s shows that abort()
    // interrupted it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

    EXPECT_TRUE(callback_fired);
    EXPECT_TRUE(saw_stop);
    EXPECT_FALSE(sent);
    EXPECT_TRUE(handle.is_aborted());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(channel.drain().empty());
}

TEST(RuntimeAbort, JobAbortedWhileQueuedNeverRuns) {
    // With a cap of one worker, the second job has to stay queued for as long as the first holds
    // the gate.
    Runtime runtime(0, 1);
    Gate gate;
    Arrivals started;
    std::atomic<bool> second_ran = false;

    TaskHandle first = runtime.spawn([&](std::stop_token) {
        started.arrive();
        gate.wait();
    });
    ASSERT_TRUE(started.wait_for_count(1));
    TaskHandle second = runtime.spawn([&](std::stop_token) { second_ran = true; });
    // Aborted before the gate opens, so the job is certainly still in the queue.
    second.abort();
    gate.open();
    first.wait();
    // Returns although the job never ran, because the worker marks a skipped job as finished.
    second.wait();

    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(first.is_aborted());
    EXPECT_TRUE(second.is_aborted());
}

TEST(RuntimeAbort, SendAfterStopIsDroppedButEarlierSendsStay) {
    Channel<int> channel;
    std::stop_source source;
    auto tx = channel.sender();
    EXPECT_TRUE(tx.send_unless_stopped(source.get_token(), 1));
    source.request_stop();
    EXPECT_FALSE(tx.send_unless_stopped(source.get_token(), 2));
    // The stop holds back only later sends; the 1 queued before it is still delivered.
    EXPECT_EQ(channel.drain(), std::vector<int>{1});
}

TEST(RuntimeChannel, DrainKeepsEachProducersOrderWhileConsumerDrainsConcurrently) {
    constexpr int PRODUCERS = 8;
    constexpr int PER_PRODUCER = 2000;
    Channel<std::pair<int, int>> channel;
    std::atomic<int> wakes = 0;
    // The waker runs on the producers' threads, outside the channel's lock, so the counter must be
    // atomic.
    channel.set_waker([&] { ++wakes; });

    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([p, tx = channel.sender()] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                tx.send({p, i});
            }
        });
    }
    std::vector<int> next(PRODUCERS, 0);
    int received = 0;
    bool in_order = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The deadline ends the loop if a value gets lost; the count of 16000 checked below then
    // fails.
    while (received < PRODUCERS * PER_PRODUCER && std::chrono::steady_clock::now() < deadline) {
        for (auto [p, i] : channel.drain()) {
            // next[p] is the number expected from producer p, so a lost, repeated or swapped value
            // breaks the equality. The order between different producers is left open.
            in_order = in_order && next[static_cast<std::size_t>(p)] == i;
            next[static_cast<std::size_t>(p)] = i + 1;
            ++received;
        }
    }
    // Joined before `wakes` is read: a value can be drained before its sender has called the
    // waker.
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, PRODUCERS * PER_PRODUCER);
    EXPECT_EQ(wakes, PRODUCERS * PER_PRODUCER);
    EXPECT_FALSE(channel.try_recv().has_value());
}

TEST(RuntimeLoad, NoEventLostWhenManyThreadsSpawnThousandsOfJobs) {
    constexpr int SPAWNERS = 8;
    constexpr int JOBS_EACH = 500;
    // The short idle time lets workers retire and be replaced while jobs still arrive, and the cap
    // of 64 forces queueing once all are busy.
    Runtime runtime(0, 64, 50ms);
    Channel<int> channel;

    std::vector<std::thread> spawners;
    std::mutex handles_mutex;
    std::vector<TaskHandle> handles;
    for (int s = 0; s < SPAWNERS; ++s) {
        spawners.emplace_back([&, s] {
            std::vector<TaskHandle> mine;
            for (int j = 0; j < JOBS_EACH; ++j) {
                // Gives each job its own number from 0 to 3999; job 3 of spawner 2 is 1003.
                const int id = s * JOBS_EACH + j;
                mine.push_back(runtime.spawn([id, tx = channel.sender()](std::stop_token token) {
                    tx.send_unless_stopped(token, id);
                }));
            }
            // Handles are collected per thread first, so this lock is taken once per spawner and
            // does not slow the spawning.
            std::lock_guard lock(handles_mutex);
            handles.insert(handles.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : spawners) {
        t.join();
    }
    // A job is marked finished only after it returns, so once all handles are done every value is
    // in the channel and a single drain is enough.
    for (auto& h : handles) {
        h.wait();
    }
    std::set<int> seen;
    for (int id : channel.drain()) {
        seen.insert(id);
    }
    // The set ignores repeats, so its size reaches 4000 only if every number arrived.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(SPAWNERS * JOBS_EACH));
    EXPECT_LE(runtime.thread_count(), 64U);
}

TEST(RuntimeGrowth, GrowsPastCoreCountWhenEveryWorkerBlocksThenRetires) {
    // hardware_concurrency() may return 0 when unknown; the lower bound of 2 then gives 6 jobs,
    // while 8 cores give 12.
    const int blocked = static_cast<int>(std::max(2U, std::thread::hardware_concurrency())) + 4;
    Runtime runtime(1, 512, 50ms);
    Arrivals inside;
    Gate gate;
    std::vector<TaskHandle> handles;
    for (int i = 0; i < blocked; ++i) {
        handles.push_back(runtime.spawn([&](std::stop_token) {
            inside.arrive();
            gate.wait();
        }));
    }
    // Every job is blocked at once only if the pool started a thread for each.
    EXPECT_TRUE(inside.wait_for_count(blocked));
    EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(blocked));
    gate.open();
    for (auto& h : handles) {
        h.wait();
    }

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Retirement follows 50 ms of idling and sends no signal, so the count is polled. It should
    // settle at 1, the minimum given to the constructor.
    while (runtime.thread_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(runtime.thread_count(), 1U);

    // The pool still works after its workers retired.
    std::atomic<bool> ran = false;
    runtime.spawn([&](std::stop_token) { ran = true; }).wait();
    EXPECT_TRUE(ran);
}

TEST(RuntimeGrowth, CapHoldsExtraJobsUntilAWorkerIsFree) {
    Runtime runtime(0, 2);
    Arrivals inside;
    Gate gate;
    std::atomic<int> concurrent = 0;
    std::atomic<int> peak = 0;
    std::vector<TaskHandle> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(runtime.spawn([&](std::stop_token) {
            const int now = ++concurrent;
            int seen = peak.load();
            // Raises the peak without a lock: a failed exchange reloads `seen`, and the loop ends
            // once the stored peak is at least `now`. With peak 1 and now 2 it stores 2.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            inside.arrive();
            gate.wait();
            --concurrent;
        }));
    }
    ASSERT_TRUE(inside.wait_for_count(2));
    // Two jobs hold both workers at the gate, so the third cannot arrive; 100 ms is how long the
    // test looks for a wrong arrival.
    EXPECT_FALSE(inside.wait_for_count(3, 100ms));
    EXPECT_EQ(runtime.thread_count(), 2U);
    gate.open();
    for (auto& h : handles) {
        h.wait();
    }
    EXPECT_EQ(peak, 2);
    // All five jobs have finished by now, so their arrivals are already counted and no waiting is
    // needed.
    EXPECT_TRUE(inside.wait_for_count(5, 0ms));
}

TEST(RuntimeShutdown, StopsRunningJobsDropsQueuedOnesAndRefusesNewOnes) {
    Runtime runtime(0, 1);
    // The single worker is about to be taken by the first job, which keeps the ten later ones in
    // the queue until shutdown.
    Arrivals started;
    std::atomic<bool> first_saw_stop = false;
    std::atomic<int> queued_ran = 0;

    TaskHandle first = runtime.spawn([&](std::stop_token token) {
        started.arrive();
        first_saw_stop = !sleep_for(token, 10s);
    });
    ASSERT_TRUE(started.wait_for_count(1));
    std::vector<TaskHandle> queued;
    for (int i = 0; i < 10; ++i) {
        queued.push_back(runtime.spawn([&](std::stop_token) { ++queued_ran; }));
    }

    const auto before = std::chrono::steady_clock::now();
    runtime.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(first_saw_stop);
    EXPECT_TRUE(first.is_finished());
    EXPECT_EQ(queued_ran, 0);
    // Dropped jobs must end up finished as well as aborted, otherwise anyone waiting on their
    // handles would hang.
    for (auto& h : queued) {
        EXPECT_TRUE(h.is_finished());
        EXPECT_TRUE(h.is_aborted());
    }
    EXPECT_EQ(runtime.thread_count(), 0U);

    std::atomic<bool> late_ran = false;
    TaskHandle late = runtime.spawn([&](std::stop_token) { late_ran = true; });
    // Returns at once, since a pool that has shut down hands out handles that are already
    // finished.
    late.wait();
    EXPECT_FALSE(late_ran);
}

TEST(RuntimeShutdown, DestructorJoinsBlockedJobs) {
    // Declared outside the inner block so that both outlive the pool, whose destructor joins the
    // job that uses them.
    std::atomic<bool> saw_stop = false;
    Arrivals started;
    {
        Runtime runtime;
        // The returned handle is dropped at once, which does not stop the job; only the
        // destructor's stop request ends its sleep.
        runtime.spawn([&](std::stop_token token) {
            started.arrive();
            saw_stop = !sleep_for(token, 10s);
        });
        ASSERT_TRUE(started.wait_for_count(1));
    }
    EXPECT_TRUE(saw_stop);
}

TEST(RuntimeSleep, FullDurationUnlessStopped) {
    std::stop_source source;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_for(source.get_token(), 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    // The jthread is declared after `source` and joins on destruction, so the source is still
    // alive when the thread uses it.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_for(source.get_token(), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace ql::base
