// Helpers of the window tests: spawned children that are always reaped, a private Xvfb
// server on a display it picks itself, whole-file reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ql_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A spawned child that is killed and reaped if the test ends before it does.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // `keep_fd`, when set, is passed to the child as descriptor 3; `stdin_fd`, when set, is
    // its standard input (else /dev/null).
    bool spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output,
               int keep_fd = -1, int stdin_fd = -1) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_copy = env;
        std::vector<char*> envp;
        for (auto& e : env_copy) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdin_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (keep_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
        }
        const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // The child's process id while it runs, else 0.
    [[nodiscard]] pid_t pid() const { return pid_ > 0 ? pid_ : 0; }

    // The exit status once the child has ended, or nothing yet.
    std::optional<int> poll_exit() {
        if (pid_ <= 0) {
            return exit_;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_;
    }

    std::optional<int> wait_exit(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto status = poll_exit()) {
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    void terminate() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!wait_exit(std::chrono::seconds(5))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Waiting until the window has taken what was sent to it.
//
// A key or a click sent with xdotool goes through the X server to the window, which reads
// it on its next turn and draws its effect over one or more frames. On a loaded machine
// either may wait a long while for a processor, so no fixed pause is ever long enough.
// Both are done once neither the server nor the program uses any processor time, and none
// of their threads runs or waits to run, for a little while: the window is then asleep
// waiting for more input (or for a server's answer, which a scenario waits for on the
// screen or on the server itself).

// The processor time `pid` has used so far (its threads together, in clock ticks), and
// whether one of its threads runs or waits for a processor; nothing once it has ended.
struct Activity {
    unsigned long long ticks = 0;
    bool running = false;
};
inline std::optional<Activity> activity(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string line;
    if (std::ifstream in(proc / "stat"); !std::getline(in, line)) {
        return std::nullopt;
    }
    // After the name in parentheses: state, then ten fields, then user and system time.
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(after_name + 2));
    std::string state;
    std::string skipped;
    fields >> state;
    if (state == "Z" || state == "X") {
        return std::nullopt;
    }
    for (int i = 0; i < 10; ++i) {
        fields >> skipped;
    }
    Activity out;
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    out.ticks = user + system;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::string task_line;
        if (std::ifstream in(task.path() / "stat"); std::getline(in, task_line)) {
            const auto end = task_line.rfind(')');
            // Running, waiting for a processor, or in the middle of a write.
            if (end != std::string::npos && end + 2 < task_line.size() &&
                (task_line[end + 2] == 'R' || task_line[end + 2] == 'D')) {
                out.running = true;
            }
        }
    }
    return out;
}

// Waits until the processes `pids` have all been idle for `quiet` seconds on end; false
// when that has not happened within `seconds` or one of them has ended. A blinking caret
// wakes the window for a short frame every 0.4 s at most, which a 0.3 s span fits between.
inline bool until_quiet(const std::vector<pid_t>& pids, double seconds = 90.0, double quiet = 0.3) {
    const auto began = Clock::now();
    const auto deadline = began + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    // A long wait is worth knowing about when a scenario runs slowly.
    struct Report {
        Clock::time_point began;
        ~Report() {
            const auto took = std::chrono::duration<double>(Clock::now() - began).count();
            if (took > 5.0) std::fprintf(stderr, "[until_quiet] %.1f s\n", took);
        }
    } report{began};
    const auto span = std::chrono::milliseconds(static_cast<int>(quiet * 1000));
    std::vector<unsigned long long> last(pids.size(), 0);
    auto quiet_since = Clock::now();
    bool first = true;
    while (Clock::now() < deadline) {
        bool busy = first;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const auto now = activity(pids[i]);
            if (!now) {
                return false;
            }
            busy = busy || now->running || now->ticks != last[i];
            last[i] = now->ticks;
        }
        first = false;
        if (busy) {
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= span) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// How many pixels differ between two RGB captures of the same size (none when either is
// missing).
template <typename Pixels>
std::size_t pixels_changed(const Pixels& before, const Pixels& after) {
    if (before.empty() || after.size() != before.size()) return 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i + 2 < after.size(); i += 3) {
        changed += (before[i] != after[i] || before[i + 1] != after[i + 1] || before[i + 2] != after[i + 2]) ? 1 : 0;
    }
    return changed;
}

// A rectangle of the 1280 × 800 window, right and bottom edges excluded.
struct Rect {
    int x0, y0, x1, y1;
};

// How many pixels of `r` differ between two RGB captures of the whole window.
template <typename Pixels>
std::size_t pixels_changed_in(const Pixels& before, const Pixels& after, Rect r) {
    if (before.size() != 1280U * 800U * 3U || after.size() != before.size()) return 0;
    std::size_t n = 0;
    for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * 1280U + static_cast<std::size_t>(x)) * 3U;
            n += (before[i] != after[i] || before[i + 1] != after[i + 1] || before[i + 2] != after[i + 2]) ? 1 : 0;
        }
    }
    return n;
}

// Whether `after` differs from `before` by at least a few pixels per character of `text`:
// typed text that has been drawn, not only a caret that blinked.
template <typename Pixels>
bool shows_more(const Pixels& before, const Pixels& after, const std::string& text) {
    std::size_t visible = 0;
    for (const char c : text) visible += c == ' ' ? 0 : 1;
    return pixels_changed(before, after) >= 4 * std::max<std::size_t>(visible, 1);
}

// The environment of a program run on a private display, with its own home. Sanitizer
// builds get full stacks, so the suppressions of the GL driver's own leaks match.
inline std::vector<std::string> display_env(const std::string& display, const fs::path& home,
                                            const std::string& lsan_suppressions) {
    // The window checks for a release at start: never the real site from a test.
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "HOME=" + home.string(),
                                  "QUIETLIGHTHOUSE_UPDATE_URL=https://127.0.0.1:9/latest.json"};
    const auto with = [](const char* var, const std::string& extra) {
        const char* value = std::getenv(var);
        return std::string(var) + "=" + (value != nullptr && *value != '\0' ? std::string(value) + ":" : "") + extra;
    };
    e.push_back(with("ASAN_OPTIONS", "fast_unwind_on_malloc=0"));
    e.push_back(with("LSAN_OPTIONS", "suppressions=" + lsan_suppressions));
#if defined(__SANITIZE_ADDRESS__)
    // The full stacks these leak checks need deadlock inside llvmpipe's shader compiler
    // (its JIT registers unwind tables while the unwinder holds its lock); softpipe has none.
    e.emplace_back("GALLIUM_DRIVER=softpipe");
#endif
    return e;
}

// Starts Xvfb on a display it picks itself and returns that display's number.
inline std::optional<int> start_xvfb(Child& server, const fs::path& log) {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const bool started = server.spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                                       "-br", "-nolisten", "tcp", "-noreset"},
                                      {"PATH=/usr/bin:/bin"}, log, fds[1]);
    close(fds[1]);
    std::string number;
    if (started) {
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && (number.empty() || number.back() != '\n')) {
            if (poll(&p, 1, 200) > 0) {
                char c = 0;
                if (read(fds[0], &c, 1) != 1) {
                    break;
                }
                number += c;
            }
        }
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        return std::nullopt;
    }
    return std::stoi(number);
}

// The program's window on a private Xvfb display, driven by xdotool; its folder (`root`) is
// removed at the end. Screenshots go to `shot_dir`.
struct ProgramWindow {
    fs::path root;
    fs::path shot_dir;
    Child xvfb;
    std::unique_ptr<Child> program;
    std::string display;
    // Mesa's JIT renderer rather than its interpreter, for scenarios that type a lot: the
    // interpreter takes a frame or more per key. Sanitizer builds keep the interpreter
    // (see display_env).
    bool fast_renderer = false;

    // Named in the step lines on standard error.
    std::string scenario = "window";
    Clock::time_point started = Clock::now();

    ProgramWindow() = default;
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;
    ~ProgramWindow() {
        if (program) {
            program->terminate();
        }
        xvfb.terminate();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Where the scenario is, with the time since it started: a failure shows which step
    // hung, a pass how long each took.
    void step(const std::string& what, int attempt = 0) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        std::fprintf(stderr, "[%s %6.1f s] %s%s\n", scenario.c_str(), static_cast<double>(ms) / 1000.0, what.c_str(),
                     attempt > 0 ? (" (attempt " + std::to_string(attempt + 1) + ")").c_str() : "");
    }
    // One xdotool command; its exit status.
    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        Child tool;
        if (!tool.spawn(std::move(args), {"DISPLAY=" + display}, root / "xdotool.log")) {
            return -1;
        }
        return tool.wait_exit(std::chrono::seconds(60)).value_or(-1);
    }
    static void pause(double seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    }
    // Polls until `done` holds (a server's answer, a file, a picture); false after `seconds`:
    // frames are slow on a loaded machine with a software renderer.
    template <typename Done>
    bool wait_for(Done done, double seconds = 90.0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done()) {
            if (Clock::now() > deadline) return false;
            pause(0.3);
        }
        return true;
    }
    // A fresh `root` (removed at the end) named after `prefix`, with a home and an owner-only
    // configuration folder holding `config_toml`; false when the folder cannot be made.
    bool make_root(const std::string& prefix, const std::string& config_toml) {
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return false;
        }
        root = pattern;
        fs::create_directories(root / "home");
        fs::create_directories(root / "config");
        fs::permissions(root / "config", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(root / "config" / "config.toml") << config_toml;
        fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        return true;
    }
    // Until the X server and the program have taken all the input sent so far and drawn what
    // it does (see until_quiet); false when they are still busy after `seconds`.
    bool quiet(double seconds = 90.0) {
        if (!program || program->pid() == 0) return false;
        return until_quiet({xvfb.pid(), program->pid()}, seconds);
    }
    void click(int x, int y, int button = 1) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
        quiet();
        // A menu opened by a click shows on the next frame; a small move brings one.
        xdotool({"mousemove", std::to_string(x + 1), std::to_string(y + 1)});
        quiet();
    }
    // Types `text` into the focused field, then waits until the window has taken every
    // character and the screen shows more than it did (the window reads keys in the order
    // sent, so a key sent after this acts on the whole text); false when it does not.
    bool type(const std::string& text, const std::string& delay = "60") {
        const std::string before = screen();
        xdotool({"type", "--delay", delay, text});
        return wait_for([&] { return quiet() && shows_more(before, screen(), text); }, 90.0);
    }
    // One key (or chord), then waits until the window has taken it.
    void key(const std::string& name) {
        xdotool({"key", name});
        quiet();
    }
    // Waits until the window is quiet and `r` differs from `before` by 200 pixels at least:
    // what an input or a server's answer was to show there has been drawn.
    bool changed(const std::string& before, Rect r, double seconds = 90.0) {
        return wait_for([&] { return quiet() && pixels_changed_in(before, screen(), r) >= 200; }, seconds);
    }
    // A click, or a key, that has something to show in `r`; false when it does not show.
    bool click_and_see(int x, int y, Rect r, int button = 1) {
        const std::string before = screen();
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
        return changed(before, r);
    }
    bool key_and_see(const std::string& name, Rect r) {
        const std::string before = screen();
        xdotool({"key", name});
        return changed(before, r);
    }
    // The raw pixels of the window's part of the screen; empty when the capture failed.
    std::string screen() {
        const fs::path out = root / "screen.rgb";
        std::error_code ignored;
        fs::remove(out, ignored);
        Child import;
        if (!import.spawn({"/usr/bin/import", "-window", "root", "-crop", "1280x800+0+0", "-depth", "8",
                           "rgb:" + out.string()},
                          {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, root / "import.log") ||
            import.wait_exit(std::chrono::seconds(30)) != 0) {
            return {};
        }
        return read_file(out);
    }

    // The whole screen as `shot_dir`/`name`; false when the capture failed.
    bool shot(const std::string& name) {
        Child import;
        const std::string path = (shot_dir / name).string();
        return import.spawn({"/usr/bin/import", "-window", "root", "-crop", "1280x800+0+0", path},
                            {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, root / "import.log") &&
               import.wait_exit(std::chrono::seconds(20)) == 0;
    }
    // Starts `binary` with its configuration in `root`/config and waits for its window;
    // false (with the reason) when it does not come.
    bool start_program(const std::string& binary, const std::string& lsan_suppressions, std::string& why) {
        std::vector<std::string> env = display_env(display, root / "home", lsan_suppressions);
        env.push_back("QUIETLIGHTHOUSE_CONFIG_DIR=" + (root / "config").string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
#if !defined(__SANITIZE_ADDRESS__)
        env.push_back(fast_renderer ? "GALLIUM_DRIVER=llvmpipe" : "GALLIUM_DRIVER=softpipe");
#else
        env.push_back("GALLIUM_DRIVER=softpipe");
#endif
        // A fresh child each start: an ended one keeps its old exit status.
        program = std::make_unique<Child>();
        if (!program->spawn({binary}, env, root / "program.log")) {
            why = "cannot start " + binary;
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (xdotool({"search", "--onlyvisible", "--name", "quietLighthouse"}) != 0) {
            if (program->poll_exit().has_value() || Clock::now() > deadline) {
                why = "no window: " + read_file(root / "program.log");
                return false;
            }
            pause(0.1);
        }
        // The first frames, drawn while the program sets itself up.
        quiet();
        return true;
    }
};

// ---- Waiting on the screen itself rather than on fixed pauses.
namespace screen_wait {

struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The raw pixels of one region of the display; empty when the capture failed.
inline std::string region_pixels(ProgramWindow& w, Region r) {
    const fs::path out = w.root / "region.rgb";
    Child import;
    const std::string geometry =
        std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
    if (!import.spawn({"/usr/bin/import", "-window", "root", "-crop", geometry, "rgb:" + out.string()},
                      {"DISPLAY=" + w.display, "PATH=/usr/bin:/bin"}, w.root / "import.log") ||
        import.wait_exit(std::chrono::seconds(20)) != 0) {
        return {};
    }
    return read_file(out);
}

// Polls the region until it differs from `before`; false when it has not within `seconds`.
inline bool until_changed(ProgramWindow& w, Region r, const std::string& before, double seconds = 90.0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < deadline) {
        const std::string now = region_pixels(w, r);
        if (!now.empty() && now != before) return true;
        ProgramWindow::pause(0.2);
    }
    return false;
}

// Polls until two captures 0.4 s apart agree: the frames that the last input caused have
// been drawn. False when the region kept changing for `seconds`.
inline bool until_still(ProgramWindow& w, Region r, double seconds = 90.0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    std::string last = region_pixels(w, r);
    while (Clock::now() < deadline) {
        ProgramWindow::pause(0.4);
        std::string now = region_pixels(w, r);
        if (!now.empty() && now == last) return true;
        last = std::move(now);
    }
    return false;
}

// Sends one xdotool command and waits until the region shows its effect and has settled.
inline bool input_then_settle(ProgramWindow& w, std::vector<std::string> args, Region r) {
    const std::string before = region_pixels(w, r);
    w.xdotool(std::move(args));
    return until_changed(w, r, before) && w.quiet() && until_still(w, r);
}

}  // namespace screen_wait

// The window over one saved Redis connection "redis" (the test server), with redis-cli on one
// of its databases to set up and read back what the window does.
struct RedisWindow : ProgramWindow {
    std::string port;
    std::string password;
    int db = 0;

    // A fresh folder (`root`) under the temporary folder, with a home and a private
    // configuration holding the connection; false when it cannot be made.
    bool prepare(const std::string& name_prefix) {
        return make_root(name_prefix, "theme = \"dark\"\n\n[[connections]]\nname = \"redis\"\ndb_type = \"Redis\"\n"
                                      "host = \"127.0.0.1\"\nport = " + port + "\npassword = \"" + password +
                                      "\"\ndatabase = \"0\"\nssl_mode = \"Disable\"\n");
    }
    // One redis-cli command on `db`; its output without the last newline.
    std::string redis(std::vector<std::string> words) {
        std::vector<std::string> args = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port, "-n",
                                         std::to_string(db), "--no-auth-warning"};
        if (!password.empty()) {
            args.insert(args.end(), {"-a", password});
        }
        args.insert(args.end(), words.begin(), words.end());
        Child cli;
        const auto out = root / "redis-cli.txt";
        if (!cli.spawn(args, {"PATH=/usr/bin:/bin"}, out) || cli.wait_exit(std::chrono::seconds(20)) != 0) {
            return "<redis-cli failed> " + read_file(out);
        }
        std::string text = read_file(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
};

}  // namespace ql_test
