// Growing thread pool: a job that blocks on a server must never hold up a quick one,
// so a worker is added whenever every worker is busy, and extra workers retire when idle.
#include "base/runtime.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ql::base {

namespace detail {

// Shared by the handles, the queue and the worker, so it lives as long as any of them needs it,
// even after the handle is dropped. `mutex` guards `finished`; the stop source does its own
// locking.
struct TaskState {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool finished = false;

    // Setting the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep. The notification comes after the unlock so that a woken waiter does not run straight
    // into a held mutex.
    void mark_finished() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done_cv.notify_all();
    }
};

struct QueuedJob {
    std::shared_ptr<TaskState> task;
    std::function<void(std::stop_token)> job;
};

// `mutex` guards everything below it; the three limits are set before the first worker starts and
// then only read. Each worker holds a shared_ptr to this state, so a worker detached during
// shutdown can outlive the Runtime.
struct RuntimeState {
    std::size_t min_threads = 0;
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_timeout{0};

    mutable std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<QueuedJob> queue;
    // Tasks being run right now, so that shutdown can request their stop.
    std::vector<std::shared_ptr<TaskState>> running;
    // Live workers by id; a retiring worker moves its own thread to `retired` for
    // whoever holds the lock next to join.
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread> retired;
    // Workers inside the timed wait. One that was notified still counts until it has the lock
    // back.
    std::size_t idle = 0;
    bool stopping = false;
};

}  // namespace detail

namespace {

constexpr std::string_view RUNTIME_TARGET = "quietLighthouse::base::runtime";

// An exception leaving a thread's function would end the whole program, so it is logged here and
// the job then counts as finished like any other.
void run_job(detail::QueuedJob& item) {
    try {
        item.job(item.task->stop.get_token());
    } catch (const std::exception& e) {
        log_error(RUNTIME_TARGET, "job failed: {}", e.what());
    } catch (...) {
        log_error(RUNTIME_TARGET, "job failed with an unknown exception");
    }
}

// Call without holding the pool's mutex: a worker being joined may need it to leave its loop.
void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();  // shutdown called from inside a job: cannot join ourselves
            } else {
                t.join();
            }
        }
    }
    threads.clear();
}

// Holds the lock whenever it looks at the pool's state and gives it up to run a job, destroy its
// captures or report completion. Each round waits, leaves, or takes one job from the front.
void worker_loop(const std::shared_ptr<detail::RuntimeState>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queue.empty() && !state->stopping) {
            ++state->idle;
            const bool woke = state->work_cv.wait_for(
                lock, state->idle_timeout, [&] { return !state->queue.empty() || state->stopping; });
            --state->idle;
            // The size is tested under the lock, so workers timing out together cannot go below
            // the minimum: of three with min_threads 1, two leave and one stays. The map entry
            // must exist, because only shutdown() clears the map and it sets `stopping` under the
            // same lock, which makes `woke` true.
            if (!woke && state->workers.size() > state->min_threads) {
                auto self = state->workers.find(std::this_thread::get_id());
                state->retired.push_back(std::move(self->second));
                state->workers.erase(self);
                return;
            }
            continue;
        }
        if (state->stopping) {
            return;
        }
        detail::QueuedJob item = std::move(state->queue.front());
        state->queue.pop_front();
        if (item.task->stop.stop_requested()) {
            // Aborted before it started: it never runs.
            lock.unlock();
            // Destroying captures can run arbitrary destructors, so it happens without the lock.
            item.job = nullptr;
            item.task->mark_finished();
            lock.lock();
            continue;
        }
        // Listed under the same lock that took the job off the queue, so shutdown() finds it in
        // one place or the other, never in neither.
        state->running.push_back(item.task);
        lock.unlock();

        run_job(item);
        item.job = nullptr;  // release the job's captures before reporting completion

        lock.lock();
        auto it = std::find(state->running.begin(), state->running.end(), item.task);
        if (it != state->running.end()) {
            state->running.erase(it);
        }
        lock.unlock();
        // Reported after leaving `running` and without the pool's lock, so waiters can use the
        // pool at once.
        item.task->mark_finished();
        lock.lock();
    }
}

}  // namespace

void TaskHandle::abort() const noexcept {
    if (state_) {
        // Stop callbacks already registered run here, on the calling thread, unless stop was
        // requested before.
        state_->stop.request_stop();
    }
}

// An empty handle counts as finished, in line with wait() returning at once for it.
bool TaskHandle::is_finished() const noexcept {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

// Tells only that stop was requested, by abort() or shutdown(); the job may still be running or
// may have completed normally.
bool TaskHandle::is_aborted() const noexcept {
    return state_ && state_->stop.stop_requested();
}

// A job must not wait on its own handle, since `finished` is set only after the job returns.
void TaskHandle::wait() const {
    if (!state_) {
        return;
    }
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->finished; });
}

std::stop_token TaskHandle::stop_token() const noexcept {
    return state_ ? state_->stop.get_token() : std::stop_token{};
}

Runtime::Runtime(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<detail::RuntimeState>()) {
    state_->min_threads = min_threads;
    // The cap is at least the minimum and at least 1, since with 0 no job would ever start: (4, 2)
    // gives 4 and (0, 0) gives 1.
    state_->max_threads = std::max<std::size_t>({max_threads, min_threads, 1});
    state_->idle_timeout = idle_timeout;
}

Runtime::~Runtime() {
    shutdown();
}

TaskHandle Runtime::spawn(std::function<void(std::stop_token)> job) {
    auto task = std::make_shared<detail::TaskState>();
    std::vector<std::thread> to_join;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            // After shutdown the caller gets a handle that is already aborted and finished, so
            // wait() cannot hang. The task's mutex is not needed while nobody else knows the task.
            task->stop.request_stop();
            task->finished = true;
            return TaskHandle(task);
        }
        to_join.swap(state_->retired);
        state_->queue.push_back({task, std::move(job)});
        // Every idle worker will take one queued job; start another only when the
        // queue outnumbers them (all busy) and the cap allows it.
        if (state_->queue.size() > state_->idle && state_->workers.size() < state_->max_threads) {
            // With two idle workers, a second queued job only wakes one of them and a third starts
            // a thread. The new worker blocks on the mutex held here, so its map entry exists
            // before it looks at the state.
            std::thread t([state = state_] { worker_loop(state); });
            auto id = t.get_id();
            state_->workers.emplace(id, std::move(t));
        } else {
            state_->work_cv.notify_one();
        }
    }
    // Retired threads are joined after the lock is released, so spawn() does not hold up the pool
    // meanwhile.
    join_all(to_join);
    return TaskHandle(task);
}

// Takes queue and threads out under the lock, then finishes the dropped jobs and joins outside it.
// A later call, such as the destructor's, finds these lists empty.
void Runtime::shutdown() {
    std::deque<detail::QueuedJob> dropped;
    std::vector<std::thread> to_join;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->queue);
        for (auto& task : state_->running) {
            task->stop.request_stop();
        }
        for (auto& [id, t] : state_->workers) {
            to_join.push_back(std::move(t));
        }
        state_->workers.clear();
        for (auto& t : state_->retired) {
            to_join.push_back(std::move(t));
        }
        state_->retired.clear();
    }
    state_->work_cv.notify_all();
    for (auto& item : dropped) {
        // Stop comes before completion, so whoever wakes from wait() sees a dropped job as
        // aborted.
        item.task->stop.request_stop();
        item.job = nullptr;
        item.task->mark_finished();
    }
    join_all(to_join);
}

std::size_t Runtime::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->workers.size();
}

// The predicate is constantly false, so only the timeout or a stop request ends the wait, not a
// spurious wake-up. wait_for() returns false in both cases, which is why the token decides the
// result.
bool sleep_for(std::stop_token token, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace ql::base
