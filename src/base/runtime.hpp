// The program's asynchronous runtime: a growing thread pool for blocking engine jobs,
// cancellable through std::stop_token, and the multi-producer channel through which
// jobs report back to a front end that never waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace ql::base {

namespace detail {
struct TaskState;
struct RuntimeState;
}  // namespace detail

// Handle of one spawned job. Dropping the handle does not stop the job.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    // Requests stop: the job's stop_token fires (its stop callbacks interrupt server
    // calls) and whatever the job sends afterwards through a Sender is dropped. A job
    // aborted while still queued never runs.
    void abort() const noexcept;
    [[nodiscard]] bool is_finished() const noexcept;
    [[nodiscard]] bool is_aborted() const noexcept;
    // Blocks until the job has returned (not for the window thread).
    void wait() const;
    [[nodiscard]] std::stop_token stop_token() const noexcept;

private:
    std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
public:
    // Keeps `min_threads` workers; grows up to `max_threads` while every worker is busy
    // (jobs block on servers), and idle extra workers retire after `idle_timeout`.
    explicit Runtime(std::size_t min_threads = 0, std::size_t max_threads = 512,
                     std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~Runtime();  // requests stop on every job and joins the workers
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskHandle spawn(std::function<void(std::stop_token)> job);

    // Requests stop on every job still queued or running and waits for them all.
    void shutdown();

    [[nodiscard]] std::size_t thread_count() const;

private:
    std::shared_ptr<detail::RuntimeState> state_;
};

// Waits for `duration`, returning early (false) when `token` requests stop.
bool sleep_for(std::stop_token token, std::chrono::milliseconds duration);

// Waits on `cv` until `pred` holds or stop is requested; returns pred().
template <typename Pred>
bool wait_until_stopped_or(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           std::stop_token token, Pred pred) {
    return cv.wait(lock, token, std::move(pred));
}

// Multi-producer channel with a non-blocking drain for the consumer.
template <typename T>
class Channel {
public:
    struct Shared {
        std::mutex mutex;
        std::deque<T> queue;
        std::function<void()> waker;  // called after each send (e.g. glfwPostEmptyEvent)
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        // Queues the value and wakes the consumer.
        void send(T value) const {
            std::function<void()> wake;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->queue.push_back(std::move(value));
                wake = shared_->waker;
            }
            if (wake) {
                wake();
            }
        }
        // Sends unless the job's stop was requested: an aborted job sends nothing.
        bool send_unless_stopped(const std::stop_token& token, T value) const {
            std::function<void()> wake;
            {
                std::lock_guard lock(shared_->mutex);
                if (token.stop_requested()) {
                    return false;
                }
                shared_->queue.push_back(std::move(value));
                wake = shared_->waker;
            }
            if (wake) {
                wake();
            }
            return true;
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    Channel() : shared_(std::make_shared<Shared>()) {}

    [[nodiscard]] Sender sender() const { return Sender(shared_); }
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(shared_->mutex);
        shared_->waker = std::move(waker);
    }
    [[nodiscard]] std::optional<T> try_recv() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return value;
    }
    // Everything queued so far, in send order; never waits.
    [[nodiscard]] std::vector<T> drain() {
        std::deque<T> taken;
        {
            std::lock_guard lock(shared_->mutex);
            taken.swap(shared_->queue);
        }
        return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace ql::base
