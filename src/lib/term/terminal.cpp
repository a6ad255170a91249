#include "lib/term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace ql::term {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
// Signals that ask the program to end: with `graceful_stop` the first one is only noted,
// so the program can save and close before it goes; a second one, or the grace period
// running out, ends it as a fatal signal would.
constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr unsigned kStopGraceSeconds = 10;

// The one process-wide slot signal handlers read: the saved and raw termios and the
// bytes that enter and undo the modes. Changed only with signals blocked.
struct Slot {
    std::atomic<bool> active{false};
    int in = -1;
    int out = -1;
    termios saved{};
    termios raw{};
    // Two copies of the mode bytes: a change is written into the copy not in use and
    // then published, so a handler on another thread never reads half an update.
    struct Modes {
        std::array<char, 512> enter{};
        std::size_t enter_len = 0;
        std::array<char, 512> undo{};
        std::size_t undo_len = 0;
    };
    Modes modes[2];
    std::atomic<int> current{0};
    [[nodiscard]] const Modes& live() const { return modes[current.load()]; }
    std::atomic<bool> redraw{false};
    std::atomic<bool> resized{false};
    std::atomic<int> stop_signal{0};
    bool graceful = false;
    struct sigaction old_alarm{};
    struct sigaction old_actions[65]{};
    bool installed[65]{};
    struct sigaction old_tstp{};
    struct sigaction old_winch{};
    bool handlers = false;
    bool others_installed = false;  // SIGTSTP, SIGWINCH and std::terminate
    std::terminate_handler old_terminate = nullptr;
    bool atexit_done = false;
};

Slot& slot() {
    static Slot s;  // the toolkit's only static: signal handlers need it
    return s;
}

bool write_all(int fd, const char* data, std::size_t len) noexcept {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Async-signal-safe: only write and tcsetattr.
bool restore_slot_modes() noexcept {
    Slot& s = slot();
    const Slot::Modes& m = s.live();
    bool ok = write_all(s.out, "\x1b[0m", 4);
    ok = write_all(s.out, m.undo.data(), m.undo_len) && ok;
    // Raw mode goes last, so no late mouse report echoes into the shell; TCSAFLUSH drops
    // whatever input is still unread.
    ok = ::tcsetattr(s.in, TCSAFLUSH, &s.saved) == 0 && ok;
    return ok;
}

bool restore_slot() noexcept {
    if (!slot().active.exchange(false)) {
        return true;
    }
    return restore_slot_modes();
}

void on_fatal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    restore_slot();
    Slot& s = slot();
    struct sigaction& old = s.old_actions[sig];
    ::sigaction(sig, &old, nullptr);
    errno = saved_errno;
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
        old.sa_sigaction(sig, info, context);
        return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
        old.sa_handler(sig);
        return;
    }
    // The default action, now that the terminal is back: the signal is blocked inside this
    // handler and is delivered on return.
    ::raise(sig);
}

bool is_stop_signal(int sig) {
    for (const int s : kStopSignals) {
        if (s == sig) {
            return true;
        }
    }
    return false;
}

void on_stop_request(int sig, siginfo_t* info, void* context) {
    Slot& s = slot();
    int none = 0;
    if (!s.stop_signal.compare_exchange_strong(none, sig)) {
        on_fatal(sig, info, context);
        return;
    }
    ::alarm(kStopGraceSeconds);
}

// The grace period after a stop request ran out: the program is stuck, end it now.
void on_grace_over(int /*sig*/) {
    const int sig = slot().stop_signal.load();
    on_fatal(sig != 0 ? sig : SIGTERM, nullptr, nullptr);
}

void on_tstp(int /*sig*/) {
    const int saved_errno = errno;
    Slot& s = slot();
    const bool was_active = s.active.load();
    if (was_active) {
        restore_slot_modes();
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &dfl, &ours);
    ::raise(SIGTSTP);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // stops here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    if (was_active && s.active.load()) {
        ::tcsetattr(s.in, TCSAFLUSH, &s.raw);
        const Slot::Modes& m = s.live();
        write_all(s.out, m.enter.data(), m.enter_len);
        s.redraw.store(true);
    }
    errno = saved_errno;
}

void on_winch(int /*sig*/) { slot().resized.store(true); }

void on_terminate() {
    restore_slot();
    if (auto old = slot().old_terminate) {
        old();
    }
    std::abort();
}

void on_exit() { restore_slot(); }

void install_handlers(bool graceful) {
    Slot& s = slot();
    if (s.handlers) {
        return;
    }
    s.handlers = true;
    s.graceful = graceful;
    for (const int sig : kFatalSignals) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        // A signal the parent told us to ignore (nohup) stays ignored.
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction sa {};
        sa.sa_sigaction = graceful && is_stop_signal(sig) ? on_stop_request : on_fatal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &s.old_actions[sig]);
        s.installed[sig] = true;
    }
    if (graceful) {
        struct sigaction alarm_action {};
        alarm_action.sa_handler = on_grace_over;
        sigemptyset(&alarm_action.sa_mask);
        ::sigaction(SIGALRM, &alarm_action, &s.old_alarm);
    }
    struct sigaction tstp {};
    tstp.sa_handler = on_tstp;
    sigemptyset(&tstp.sa_mask);
    ::sigaction(SIGTSTP, &tstp, &s.old_tstp);
    struct sigaction winch {};
    winch.sa_handler = on_winch;  // no SA_RESTART: the wait for input wakes up
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, &s.old_winch);
    s.old_terminate = std::set_terminate(on_terminate);
    s.others_installed = true;
    if (!s.atexit_done) {
        s.atexit_done = true;
        std::atexit(on_exit);
    }
}

// With `keep_stop_requests`, a graceful terminal keeps noting stop requests after it was
// restored: the program is still saving then, and a hang-up must not cut that short.
void uninstall_handlers(bool keep_stop_requests) {
    Slot& s = slot();
    if (!s.handlers) {
        return;
    }
    const bool keep = keep_stop_requests && s.graceful;
    for (const int sig : kFatalSignals) {
        if (s.installed[sig] && !(keep && is_stop_signal(sig))) {
            ::sigaction(sig, &s.old_actions[sig], nullptr);
            s.installed[sig] = false;
        }
    }
    if (s.others_installed) {
        ::sigaction(SIGTSTP, &s.old_tstp, nullptr);
        ::sigaction(SIGWINCH, &s.old_winch, nullptr);
        std::set_terminate(s.old_terminate);
        s.others_installed = false;
    }
    if (keep) {
        return;
    }
    s.handlers = false;
    if (s.graceful) {
        // A grace period still running keeps its limit: the default action ends a
        // program that never finishes closing.
        ::sigaction(SIGALRM, &s.old_alarm, nullptr);
        s.graceful = false;
    }
}

// Blocks signals on this thread while the slot changes.
class SignalGuard {
public:
    SignalGuard() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~SignalGuard() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t old_{};
};

// Adds a mode: its bytes go out now and to the end of the re-entry bytes; its undo goes
// in front of the undo bytes.
bool push_mode(std::string_view apply, std::string_view undo) {
    Slot& s = slot();
    const Slot::Modes& old = s.live();
    if (old.enter_len + apply.size() > old.enter.size() || old.undo_len + undo.size() > old.undo.size()) {
        return false;
    }
    SignalGuard guard;
    const int next = 1 - s.current.load();
    Slot::Modes& m = s.modes[next];
    m.enter = old.enter;
    std::memcpy(m.enter.data() + old.enter_len, apply.data(), apply.size());
    m.enter_len = old.enter_len + apply.size();
    std::memcpy(m.undo.data(), undo.data(), undo.size());
    std::memcpy(m.undo.data() + undo.size(), old.undo.data(), old.undo_len);
    m.undo_len = old.undo_len + undo.size();
    s.current.store(next);
    return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Terminal::Terminal(TerminalOptions options, int in, int out)
    : options_(options), in_(in), out_(out), parser_(ParserOptions{options.drop_motion, 1u << 20}) {}

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::open(TerminalOptions options, int in, int out) {
    if (::isatty(in) == 0) {
        return std::unexpected(std::string("standard input is not a terminal"));
    }
    if (::isatty(out) == 0) {
        return std::unexpected(std::string("standard output is not a terminal"));
    }
    Slot& s = slot();
    if (s.active.load()) {
        return std::unexpected(std::string("the terminal is already in use"));
    }
    termios saved{};
    if (::tcgetattr(in, &saved) != 0) {
        return std::unexpected(errno_text("reading the terminal mode"));
    }
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    {
        SignalGuard guard;
        s.in = in;
        s.out = out;
        s.saved = saved;
        s.raw = raw;
        s.modes[0] = {};
        s.modes[1] = {};
        s.current.store(0);
        s.redraw.store(false);
        s.resized.store(false);
        s.stop_signal.store(0);
        s.active.store(true);
    }
    uninstall_handlers(false);  // what a restored terminal may have left
    install_handlers(options.graceful_stop);
    std::unique_ptr<Terminal> term(new Terminal(options, in, out));
    if (::tcsetattr(in, TCSAFLUSH, &raw) != 0) {
        const std::string err = errno_text("switching the terminal to raw mode");
        s.active.store(false);
        uninstall_handlers(false);
        return std::unexpected(err);
    }
    // The order the screen modes go on; each undo is replayed in reverse.
    std::string start;
    const auto mode = [&](std::string_view apply, std::string_view undo) {
        push_mode(apply, undo);
        start += apply;
    };
    mode("\x1b[?1049h", "\x1b[?1049l");
    if (options.mouse) {
        mode("\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h",
             "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l");
    }
    mode("\x1b[?25l", "\x1b[?25h");
    if (options.bracketed_paste) {
        mode("\x1b[?2004h", "\x1b[?2004l");
    }
    if (options.extended_keys) {
        mode("\x1b[>4;1m", "\x1b[>4;0m");
        // Ask for the kitty protocol's flags, then the device attributes: a terminal that
        // knows the protocol answers the first before the second.
        start += "\x1b[?u\x1b[c";
        term->awaiting_kitty_ = true;
    }
    if (auto w = term->write(start); !w) {
        auto err = w.error();
        (void)term->restore();
        return std::unexpected(err);
    }
    return term;
}

Terminal::~Terminal() {
    (void)restore();
    uninstall_handlers(false);
}

std::expected<void, std::string> Terminal::restore() {
    if (!slot().active.load()) {
        return {};
    }
    const bool ok = restore_slot();
    const int err = errno;
    uninstall_handlers(true);
    if (!ok) {
        errno = err;
        return std::unexpected(errno_text("restoring the terminal"));
    }
    return {};
}

std::expected<Size, std::string> Terminal::size() {
    winsize ws{};
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0) {
        return std::unexpected(errno_text("reading the terminal size"));
    }
    return Size{ws.ws_col, ws.ws_row};
}

std::expected<void, std::string> Terminal::write(std::string_view bytes) {
    if (!write_all(out_, bytes.data(), bytes.size())) {
        return std::unexpected(errno_text("writing to the terminal"));
    }
    return {};
}

bool Terminal::take_redraw_request() { return slot().redraw.exchange(false); }

int Terminal::stop_signal() { return slot().stop_signal.load(); }

void Terminal::handle_replies() {
    while (auto reply = parser_.next_reply()) {
        if (!awaiting_kitty_) {
            continue;
        }
        if (reply->kind == Reply::Kind::KeyboardFlags) {
            if (push_mode("\x1b[>1u", "\x1b[<u")) {
                (void)write("\x1b[>1u");
                kitty_ = true;
            }
            awaiting_kitty_ = false;
        } else {
            awaiting_kitty_ = false;  // device attributes first: no kitty protocol
        }
    }
}

std::expected<std::optional<Event>, std::string> Terminal::poll_event(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    while (true) {
        handle_replies();
        if (auto e = parser_.next()) {
            return e;
        }
        if (slot().stop_signal.load() != 0) {
            return std::optional<Event>{};  // the caller is asked to end: no more waiting
        }
        if (slot().resized.exchange(false)) {
            auto s = size();
            if (!s) {
                return std::unexpected(s.error());
            }
            return Event{ResizeEvent{s->width, s->height}};
        }
        const auto now = clock::now();
        auto until = deadline;
        if (parser_.has_partial()) {
            until = std::min(until, last_byte_ + options_.escape_timeout);
        }
        if (parser_.has_partial() && now >= last_byte_ + options_.escape_timeout) {
            parser_.on_timeout();
            continue;
        }
        if (now >= deadline) {
            return std::optional<Event>{};
        }
        // Rounded up, so a wait never ends just before its time and spins.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{in_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(wait));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_text("waiting for terminal input"));
        }
        if (r == 0) {
            continue;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[4096];
            const ssize_t n = ::read(in_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return std::unexpected(errno_text("reading terminal input"));
            }
            if (n == 0) {
                return std::unexpected(std::string("reading terminal input: the terminal was closed"));
            }
            last_byte_ = clock::now();
            parser_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }
}

}  // namespace ql::term
