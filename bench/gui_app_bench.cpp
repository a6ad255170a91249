// The window application without a display: construction with a large saved state up to
// its first frame, and frames while jobs run and their events pour in.
#include "gui/frame.hpp"
#include "gui/widgets/headless.hpp"
#include "xvfb_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ql;
using ql_test::Child;
namespace widgets = ql::gui::widgets;
namespace platform = ql::gui::platform;

// A configuration folder with 1,000 connections and 500 history entries.
fs::path big_state() {
    std::string pattern = (fs::temp_directory_path() / "ql-app-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    const fs::path root = pattern;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    {
        std::ofstream config(root / "config.toml");
        config << "theme = \"dark\"\n";
        for (int i = 0; i < 1000; ++i) {
            config << "\n[[connections]]\nname = \"conn-" << i << "\"\ndb_type = \"Postgres\"\nhost = \"db" << i
                   << ".example\"\nport = 5432\nusername = \"app\"\npassword = \"pw\"\ndatabase = \"app\"\n";
        }
        std::ofstream history(root / "history.json");
        history << "[";
        for (int i = 0; i < 500; ++i) {
            history << (i == 0 ? "" : ",") << "{\"sql\": \"select * from t" << i
                    << " where id = 1\", \"connection\": \"conn-1\", \"at\": " << 1700000000 + i
                    << ", \"duration_ms\": 3, \"ok\": true}";
        }
        history << "]";
    }
    for (const char* f : {"config.toml", "history.json"}) {
        fs::permissions(root / f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    return root;
}

void BM_ConstructionToFirstFrame(benchmark::State& state) {
    const fs::path root = big_state();
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", root.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
    widgets::HeadlessUi ui;
    for (auto _ : state) {
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        auto app = gui::create_app(nullptr)(context);
        ui.frame([&](widgets::Ui& u) { app->update(u); });
        if (app->state().config.connections.size() != 1000 || app->state().history.entries.size() != 500) {
            state.SkipWithError("the saved state did not load");
            break;
        }
        benchmark::DoNotOptimize(app);
        state.PauseTiming();
        app->state().persisted_on_close = true;  // nothing to write back
        app.reset();
        state.ResumeTiming();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_ConstructionToFirstFrame)->Unit(benchmark::kMillisecond);

// 20 jobs blocked (as on servers) and 1,000 events a second: about 17 per frame at 60 Hz.
void BM_FrameWith20JobsAnd1000EventsPerSecond(benchmark::State& state) {
    const fs::path root = big_state();
    ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", root.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
    widgets::HeadlessUi ui;
    platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
    auto app = gui::create_app(nullptr)(context);
    auto& s = app->state();
    s.connections["conn-1"] = {};
    std::vector<gui::worker::JobId> jobs;
    for (int i = 0; i < 20; ++i) {
        const auto tab = s.add_console("conn-1", "C", "select pg_sleep(3600)");
        jobs.push_back(s.launch_tab_job(
            tab, gui::worker::Slot::Run,
            [tab](gui::worker::JobId job) {
                return [tab, job](std::stop_token stop) {
                    base::sleep_for(stop, std::chrono::hours(1));
                    return gui::worker::WorkerEvent(gui::worker::QueryOutcome{tab, job, {}});
                };
            },
            [tab](gui::worker::JobId job, std::string) {
                return gui::worker::WorkerEvent(gui::worker::QueryOutcome{tab, job, {}});
            }));
        s.start_progress(jobs.back(), 1000000, "lignes");
    }
    auto sender = s.event_sender();
    std::uint64_t n = 0;
    for (auto _ : state) {
        for (int e = 0; e < 17; ++e, ++n) {
            if (e % 2 == 0) {
                sender.send(gui::worker::Progress{jobs[n % 20], n, 1000000, "lignes"});
            } else {
                // A late answer of a replaced job: matched against its slot and dropped.
                sender.send(gui::worker::RowCount{s.tabs[n % 20].id, 1, 7U});
            }
        }
        ui.frame([&](widgets::Ui& u) { app->update(u); });
    }
    s.persisted_on_close = true;
    app.reset();
    fs::remove_all(root);
}
BENCHMARK(BM_FrameWith20JobsAnd1000EventsPerSecond)->Unit(benchmark::kMicrosecond);

// Ten consoles blocked in pg_sleep on the test PostgreSQL, their jobs waiting on the server.
struct SleepingWindow {
    fs::path root = big_state();
    widgets::HeadlessUi ui;
    std::unique_ptr<gui::App> app;

    std::string start() {
        const char* host = std::getenv("QL_TEST_PG_HOST");
        if (host == nullptr) {
            return "QL_TEST_PG_HOST is not set";
        }
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", root.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = gui::create_app(nullptr)(context);
        auto& s = app->state();
        engine::config::ConnectionConfig pg;
        pg.name = "pg";
        pg.host = host;
        pg.port = static_cast<std::uint16_t>(std::stoi(std::getenv("QL_TEST_PG_PORT")));
        pg.username = std::getenv("QL_TEST_PG_USER");
        pg.password = std::getenv("QL_TEST_PG_PASSWORD");
        pg.database = std::getenv("QL_TEST_PG_DB");
        pg.ssl_mode = engine::config::SslMode::Disable;
        s.config.connections.push_back(pg);
        s.connect("pg");
        for (int i = 0; i < 1000 && !s.connections.contains("pg"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
        if (!s.connections.contains("pg")) {
            return "no connection: " + s.status_text;
        }
        for (int i = 0; i < 10; ++i) {
            s.run_console(s.add_console("pg", "C", "select pg_sleep(3600)"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // on the server by now
        frame();
        // The console the connection opened runs nothing; the ten others wait on the server.
        const auto waiting = std::ranges::count_if(s.tabs, [](const gui::tabs::Tab& tab) {
            return tab.slots[gui::worker::Slot::Run] && tab.console() != nullptr && tab.console()->results.empty();
        });
        if (waiting != 10) {
            return "a console is not waiting on the server";
        }
        return {};
    }
    void frame() {
        ui.frame([&](widgets::Ui& u) { app->update(u); });
    }
    ~SleepingWindow() {
        app.reset();
        fs::remove_all(root);
    }
};

void BM_FrameWithTenJobsInPgSleep(benchmark::State& state) {
    SleepingWindow w;
    if (auto error = w.start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        w.frame();
    }
}
BENCHMARK(BM_FrameWithTenJobsInPgSleep)->Unit(benchmark::kMicrosecond);

// The close with ten statements still sleeping on the server: the saves in order, then
// every job stopped (cancelled on the server) and the window's state gone.
void BM_CloseWithTenJobsInPgSleep(benchmark::State& state) {
    for (auto _ : state) {
        SleepingWindow w;
        if (auto error = w.start(); !error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        w.ui.press_close();
        w.frame();
        w.app.reset();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}
BENCHMARK(BM_CloseWithTenJobsInPgSleep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A private Xvfb for one benchmark, with the large saved state in its folder.
struct PrivateDisplay {
    fs::path root = big_state();
    Child xvfb;
    std::string name;
    Display* dpy = nullptr;
    PrivateDisplay() {
        if (const auto number = ql_test::start_xvfb(xvfb, root / "xvfb.log")) {
            name = ":" + std::to_string(*number);
            dpy = XOpenDisplay(name.c_str());
        }
    }
    ~PrivateDisplay() {
        if (dpy != nullptr) {
            XCloseDisplay(dpy);
        }
        xvfb.terminate();
        fs::remove_all(root);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
};

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The bare window's median, measured first in the same run: the program's start is read
// against it.
double bare_window_ms = 0.0;

// Spawn to the first frame on screen (the bottom-left pixels leave the server's black),
// under a private Xvfb with the large saved state; the median in milliseconds.
double start_to_first_frame(benchmark::State& state, const char* binary) {
    PrivateDisplay x;
    if (x.dpy == nullptr) {
        state.SkipWithError("Xvfb did not start");
        return 0.0;
    }
    std::vector<double> times;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        Child program;
        program.spawn({binary},
                      {"PATH=/usr/bin:/bin", "DISPLAY=" + x.name, "HOME=" + x.root.string(),
                       "QUIETLIGHTHOUSE_CONFIG_DIR=" + x.root.string(),
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (x.root / "no-bus").string()},
                      x.root / "program.log");
        bool drawn = false;
        while (!drawn && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
            // The bottom-left corner of the screen is inside the status bar.
            XImage* image = XGetImage(x.dpy, DefaultRootWindow(x.dpy), 4, 795, 1, 1, AllPlanes, ZPixmap);
            if (image != nullptr) {
                drawn = XGetPixel(image, 0, 0) != 0;
                XDestroyImage(image);
            }
            if (!drawn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
        program.terminate();
        if (!drawn) {
            state.SkipWithError(("no frame: " + ql_test::read_file(x.root / "program.log")).c_str());
            break;
        }
        // Black again before the next start.
        XSetWindowBackground(x.dpy, DefaultRootWindow(x.dpy), 0);
        XClearWindow(x.dpy, DefaultRootWindow(x.dpy));
        XSync(x.dpy, False);
    }
    const double middle = median(times);
    state.counters["median_ms"] = middle;
    return middle;
}

// A GLFW window with the program's OpenGL context that only clears itself: the part of a
// start that belongs to the window system and the driver.
void BM_BareWindowStartToFirstFrame(benchmark::State& state) {
    bare_window_ms = start_to_first_frame(state, QL_BARE_WINDOW);
}
BENCHMARK(BM_BareWindowStartToFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The whole program with 1,000 saved connections and 500 history entries; `vs_bare` is its
// median over the bare window's.
void BM_ProgramStartToFirstFrame(benchmark::State& state) {
    const double ms = start_to_first_frame(state, QL_BINARY);
    if (bare_window_ms > 0.0) {
        state.counters["bare_ms"] = bare_window_ms;
        state.counters["vs_bare"] = ms / bare_window_ms;
    }
}
BENCHMARK(BM_ProgramStartToFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

#ifdef QL_QUIT_SHEET
// The first viewable top-level window of the display (the only program on it).
std::optional<Window> mapped_window(Display* dpy) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<Window> found;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(dpy, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
                found = children[i];
            }
        }
        XFree(children);
    }
    return found;
}

// The whole program's close, from the window manager's close message to the process's
// end, with ten consoles blocked in pg_sleep on the test PostgreSQL and the large saved
// state to write (consoles, history, configuration).
void BM_ProgramCloseWithTenJobsInPgSleep(benchmark::State& state) {
    if (std::getenv("QL_TEST_PG_HOST") == nullptr) {
        state.SkipWithError("QL_TEST_PG_HOST is not set");
        return;
    }
    PrivateDisplay x;
    if (x.dpy == nullptr) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "DISPLAY=" + x.name, "HOME=" + x.root.string(),
                                 "QUIETLIGHTHOUSE_CONFIG_DIR=" + x.root.string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (x.root / "no-bus").string(),
                                 "QUIETLIGHTHOUSE_UPDATE_URL=https://127.0.0.1:9/latest.json", "QL_QUIT_SLEEPERS=10"};
    for (const char* name : {"QL_TEST_PG_HOST", "QL_TEST_PG_PORT", "QL_TEST_PG_USER", "QL_TEST_PG_PASSWORD",
                             "QL_TEST_PG_DB"}) {
        env.push_back(std::string(name) + "=" + std::getenv(name));
    }
    for (auto _ : state) {
        Child program;
        program.spawn({QL_QUIT_SHEET}, env, x.root / "program.log");
        std::optional<Window> window;
        for (int i = 0; i < 3000 && !window; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            window = mapped_window(x.dpy);
        }
        if (!window) {
            state.SkipWithError(("no window: " + ql_test::read_file(x.root / "program.log")).c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the ten statements are on the server
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = *window;
        close.xclient.message_type = XInternAtom(x.dpy, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.dpy, "WM_DELETE_WINDOW", False));
        close.xclient.data.l[1] = CurrentTime;
        const auto started = std::chrono::steady_clock::now();
        XSendEvent(x.dpy, *window, False, NoEventMask, &close);
        XFlush(x.dpy);
        const auto status = program.wait_exit(std::chrono::seconds(30));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (status != 0) {
            state.SkipWithError(("the program did not end cleanly: " + ql_test::read_file(x.root / "program.log")).c_str());
            break;
        }
    }
}
BENCHMARK(BM_ProgramCloseWithTenJobsInPgSleep)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
