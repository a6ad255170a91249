/*
 * Starts a child with its two outputs on pipes, collects what it writes until both pipes reach end
 * of file, then waits for it to exit. A third pipe lets a stop request, which may come from
 * another thread, wake the poll that waits on the outputs. One deadline covers both phases, and a
 * stop or a timeout in either one kills and reaps the child before returning what was captured so
 * far.
 */
#include "engine/db/child_process.hpp"

#include "base/spawn.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ql::engine::db {

namespace {

constexpr std::size_t MAX_OUTPUT = std::size_t{4} << 20;

// Sole owner of a descriptor, with -1 for none, so every early return closes the pipes opened
// until then.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

[[nodiscard]] bool make_pipe(Fd& read_end, Fd& write_end) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return false;
    }
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return true;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& args, const std::stop_token& stop,
                   std::chrono::milliseconds limit) {
    ChildRun run;
    Fd out_r, out_w, err_r, err_w, wake_r, wake_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(wake_r, wake_w)) {
        // errno is read here, before the destructors close any descriptor and could change it.
        run.spawn_error = errno;
        return run;
    }
    ::fcntl(wake_w.get(), F_SETFL, O_NONBLOCK);

    base::SpawnRequest request;
    request.argv = args;
    request.out = base::ChildStream::to(out_w.get());
    request.err = base::ChildStream::to(err_w.get());
    const auto spawned = base::spawn_child(request);
    // The parent must drop its own write ends, or the reads would never see end of file after the
    // child exits.
    out_w.reset();
    err_w.reset();
    if (!spawned) {
        run.spawn_error = spawned.error();
        return run;
    }
    const pid_t pid = *spawned;

    const int wake_fd = wake_w.get();
    // Declared after the pipes and so destroyed before them: the callback can't write to a closed
    // descriptor. If stop was already requested, it runs right here.
    std::stop_callback on_stop(stop, [wake_fd] {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &byte, 1);
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto millis_left = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Poll takes an int, so each wait is capped: 2500 ms left gives 1000 and the loop comes
        // round again, while a passed deadline gives 0.
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
    };
    const auto abandon = [&](bool timed_out) {
        ::kill(pid, SIGKILL);
        int status = 0;
        // Waiting after the kill leaves no zombie; a wait interrupted by a signal is retried.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.timed_out = timed_out;
        run.stopped = !timed_out;
        return run;
    };

    bool out_open = true;
    bool err_open = true;
    std::array<char, 4096> buffer{};
    while (out_open || err_open) {
        if (stop.stop_requested()) {
            return abandon(false);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return abandon(true);
        }
        // Poll ignores a negative descriptor and leaves its revents at 0, so a finished stream is
        // neither waited on nor read again.
        std::array<pollfd, 3> fds{pollfd{out_open ? out_r.get() : -1, POLLIN, 0},
                                  pollfd{err_open ? err_r.get() : -1, POLLIN, 0},
                                  pollfd{wake_r.get(), POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), millis_left());
        if (ready < 0 && errno != EINTR) {
            return abandon(false);
        }
        // The wake pipe is not read here: its byte only ends the poll, and the check at the top of
        // the loop acts on the stop.
        for (int i = 0; i < 2; ++i) {
            if (fds[static_cast<std::size_t>(i)].revents == 0) {
                continue;
            }
            const int fd = i == 0 ? out_r.get() : err_r.get();
            const auto n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                std::string& sink = i == 0 ? run.out : run.err;
                // With 100 bytes of room left, a read of 4096 appends 100. Later reads append
                // nothing but still drain the pipe, so the child can't block on a full one.
                sink.append(buffer.data(), std::min(static_cast<std::size_t>(n),
                                                    MAX_OUTPUT - std::min(MAX_OUTPUT, sink.size())));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    // Both streams are closed; the process may still be on its way out.
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                run.exit_code = WEXITSTATUS(status);
            }
            return run;
        }
        if (done < 0 && errno != EINTR) {
            run.exit_code = -1;
            return run;
        }
        if (stop.stop_requested()) {
            return abandon(false);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return abandon(true);
        }
        // Nothing signals the child's exit here, so it is checked again at least about every 20
        // ms, sooner on a stop.
        pollfd wake{wake_r.get(), POLLIN, 0};
        ::poll(&wake, 1, std::min(millis_left(), 20));
    }
}

}  // namespace ql::engine::db
