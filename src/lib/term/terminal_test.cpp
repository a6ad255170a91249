#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/term/terminal.hpp"

namespace ql::term {
namespace {

constexpr std::string_view kStart =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h\x1b[?25l\x1b[?2004h\x1b[>4;1m\x1b[?u\x1b[c";
constexpr std::string_view kUndo =
    "\x1b[0m\x1b[>4;0m\x1b[?2004l\x1b[?25h\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l";

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        winsize ws{24, 80, 0, 0};
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Everything the program wrote so far.
    std::string drain(int wait_ms = 100) const {
        std::string out;
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, wait_ms) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    [[nodiscard]] bool cooked() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
    }
};

TEST(Terminal, EntersModesInOrderAndRestoresThemInReverse) {
    Pty pty;
    auto term = Terminal::open({}, pty.slave, pty.slave);
    ASSERT_TRUE(term) << term.error();
    termios t{};
    ::tcgetattr(pty.slave, &t);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(pty.drain(), kStart);
    EXPECT_EQ((*term)->size().value(), (Size{80, 24}));
    ASSERT_TRUE((*term)->restore());
    EXPECT_EQ(pty.drain(), kUndo);
    EXPECT_TRUE(pty.cooked());
    ASSERT_TRUE((*term)->restore());  // a second restore does nothing
    EXPECT_EQ(pty.drain(50), "");
}

TEST(Terminal, RefusesWhatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto term = Terminal::open({}, fds[0], fds[1]);
    ASSERT_FALSE(term);
    EXPECT_EQ(term.error(), "standard input is not a terminal");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Terminal, ReadsKeysAndTheLoneEscapeAfterItsTimeout) {
    Pty pty;
    auto term = Terminal::open({}, pty.slave, pty.slave);
    ASSERT_TRUE(term);
    pty.drain();
    // A terminal with the kitty protocol answers its query before the attributes.
    ASSERT_EQ(::write(pty.master, "\x1b[?0u\x1b[?62c\x1b[Aq", 15), 15);
    auto e = (*term)->poll_event(std::chrono::milliseconds(500));
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(**e, Event{(KeyEvent{Key::Up})});
    EXPECT_TRUE((*term)->kitty_keys());
    e = (*term)->poll_event(std::chrono::milliseconds(500));
    EXPECT_EQ(**e, Event{(KeyEvent{Key::Char, U'q'})});
    ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);
    e = (*term)->poll_event(std::chrono::milliseconds(500));
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(**e, Event{(KeyEvent{Key::Esc})});
    e = (*term)->poll_event(std::chrono::milliseconds(20));
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
    ASSERT_TRUE((*term)->restore());
    // The kitty mode was pushed, so it is popped first.
    EXPECT_NE(pty.drain().find(std::string("\x1b[0m\x1b[<u") + std::string(kUndo.substr(4))), std::string::npos);
}

TEST(Terminal, AClosedTerminalSurfacesAsAnError) {
    Pty pty;
    auto term = Terminal::open({}, pty.slave, pty.slave);
    ASSERT_TRUE(term);
    pty.drain();
    ::close(pty.master);
    pty.master = ::open("/dev/null", O_RDONLY);  // so the fixture's close stays harmless
    EXPECT_FALSE((*term)->write("frame"));
    const auto e = (*term)->poll_event(std::chrono::milliseconds(200));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("terminal"), std::string::npos);
    EXPECT_FALSE((*term)->restore());  // reported, and the modes are dropped all the same
    EXPECT_TRUE((*term)->restore());
}

// Runs `body` in a child that opens the terminal on the pty first; returns the wait status.
int in_child(Pty& pty, void (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto term = Terminal::open({}, pty.slave, pty.slave);
        if (!term) {
            ::_exit(99);
        }
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Terminal, EveryWayOutOfAChildLeavesTheTerminalRestored) {
    struct Case {
        const char* name;
        void (*body)();
        int signal;  // 0: a normal exit
    };
    const Case cases[] = {
        {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); ::pause(); }, SIGTERM},
        {"SIGSEGV", [] { ::raise(SIGSEGV); }, SIGSEGV},
        {"abort", [] { std::abort(); }, SIGABRT},
        {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, SIGABRT},
        {"exit without restore", [] { std::exit(3); }, 0},
    };
    for (const auto& c : cases) {
        Pty pty;
        const int status = in_child(pty, c.body);
        if (c.signal == SIGSEGV && WIFEXITED(status)) {
            // Under AddressSanitizer its own handler, which ours chains to, reports and exits.
            EXPECT_NE(WEXITSTATUS(status), 0) << c.name;
        } else if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
            EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.name;
            EXPECT_EQ(WEXITSTATUS(status), 3) << c.name;
        }
        const std::string out = pty.drain();
        EXPECT_NE(out.find(kUndo), std::string::npos) << c.name;
        EXPECT_TRUE(pty.cooked()) << c.name;
    }
}

// With a graceful stop, SIGTERM and SIGHUP only ask: the wait for input ends at once and
// the terminal stays as it is; one that comes after the restore (a hang-up while the
// program saves) is noted too; a second one restores the terminal and ends the program.
TEST(Terminal, AGracefulStopIsAskedForThenForced) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        Pty pty;
        const pid_t pid = ::fork();
        if (pid == 0) {
            TerminalOptions options;
            options.graceful_stop = true;
            {
                // Restored, and still saving: the request is noted, nothing more.
                auto term = Terminal::open(options, pty.slave, pty.slave);
                if (!term || !(*term)->restore()) {
                    ::_exit(99);
                }
                ::kill(::getpid(), sig);
                if ((*term)->stop_signal() != sig) {
                    ::_exit(1);
                }
            }
            auto term = Terminal::open(options, pty.slave, pty.slave);
            if (!term || (*term)->stop_signal() != 0) {
                ::_exit(98);
            }
            ::kill(::getpid(), sig);
            const auto started = std::chrono::steady_clock::now();
            auto event = (*term)->poll_event(std::chrono::seconds(5));
            if (!event || *event || (*term)->stop_signal() != sig ||
                std::chrono::steady_clock::now() - started > std::chrono::seconds(2)) {
                ::_exit(2);
            }
            ::kill(::getpid(), sig);  // the second one ends it, the terminal restored
            ::pause();
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_NE(pty.drain().find(kUndo), std::string::npos);
        EXPECT_TRUE(pty.cooked());
    }
}

TEST(Terminal, SuspendGivesTheTerminalBackAndResumeEntersAgain) {
    Pty pty;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, as a shell gives a job: the kernel never stops a process of
        // an orphaned group, which the test's own group may be.
        ::setpgid(0, 0);
        auto term = Terminal::open({}, pty.slave, pty.slave);
        if (!term) {
            ::_exit(99);
        }
        for (int i = 0; i < 500; ++i) {
            if ((*term)->take_redraw_request()) {
                ::_exit(0);
            }
            ::usleep(10000);
        }
        ::_exit(1);
    }
    pty.drain(200);
    ::kill(pid, SIGTSTP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_NE(pty.drain().find(kUndo), std::string::npos);
    EXPECT_TRUE(pty.cooked());
    ::kill(pid, SIGCONT);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // a full redraw was asked for
    const std::string again = pty.drain();
    EXPECT_EQ(again.rfind("\x1b[?1049h", 0), 0u);  // the modes were entered again, then undone at exit
}

}  // namespace
}  // namespace ql::term
