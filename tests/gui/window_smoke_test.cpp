// Opens the real window on a private Xvfb server and checks it the way a window manager
// sees it: title, class, size, size limits and icon; saves a screenshot; closes it.
#include "xvfb_support.hpp"
#include "../integration/server_env.hpp"
#include "peers/release_site.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ql_test;

std::optional<std::string> class_of(Display* display, Window window, std::string* instance) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) {
        return std::nullopt;
    }
    std::string res_class = hint.res_class != nullptr ? hint.res_class : "";
    if (instance != nullptr) {
        *instance = hint.res_name != nullptr ? hint.res_name : "";
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
    return res_class;
}

// The program's top-level window once it is mapped.
std::optional<Window> find_window(Display* display) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (class_of(display, children[i], nullptr) == "quietLighthouse" &&
            XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            found = children[i];
        }
    }
    XFree(children);
    return found;
}

unsigned channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) {
        ++shift;
    }
    return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

// RGB pixels of the window; empty when the window cannot be read.
std::vector<unsigned char> grab(Display* display, Window window, int width, int height) {
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    std::vector<unsigned char> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            rgb.push_back(static_cast<unsigned char>(channel(pixel, image->red_mask)));
            rgb.push_back(static_cast<unsigned char>(channel(pixel, image->green_mask)));
            rgb.push_back(static_cast<unsigned char>(channel(pixel, image->blue_mask)));
        }
    }
    XDestroyImage(image);
    return rgb;
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Asks the window to close the way a window manager does.
void ask_to_close(Display* dpy, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &close);
    XFlush(dpy);
}

// The program's environment: the display's (its own home under `root`, sanitizer
// options), plus its configuration folder, no session bus (the close saves the
// configuration, and the desktop's keyring must not be asked nor prompt on the test's
// display) and Mesa's interpreter.
std::vector<std::string> program_env(const fs::path& root, const std::string& display_name) {
    std::vector<std::string> env = display_env(display_name, root / "home", QL_LSAN_SUPPRESSIONS);
    env.push_back("QUIETLIGHTHOUSE_CONFIG_DIR=" + (root / "config").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    // Mesa's JIT registers unwind tables while ASan unwinds every allocation slowly,
    // and the two take the unwinder's lock twice; the interpreter needs no JIT.
    env.push_back("GALLIUM_DRIVER=softpipe");
    if (const char* value = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    }
    return env;
}

// The program's window once it is mapped, or why there is none.
std::expected<Window, std::string> wait_for_window(Display* dpy, Child& program, const fs::path& log) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (auto status = program.poll_exit()) {
            return std::unexpected("the program ended with status " + std::to_string(*status) + ": " + read_file(log));
        }
        if (auto window = find_window(dpy)) {
            return *window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected("no window mapped: " + read_file(log));
}

// A private folder, removed with what the test left in it.
// The program's home and its private configuration folder under `root`.
void make_program_folders(const fs::path& root) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    fs::permissions(root / "config", fs::perms::owner_all, fs::perm_options::replace);
}

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "ql-gui-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Xvfb, the program on it and a connection to that display, for one test.
struct Session {
    Child xvfb;
    std::string display_name;
    Child program;
    std::unique_ptr<Display, DisplayCloser> display;
    Window window = 0;
    fs::path log;  // where xdotool writes
};

// Starts all of it and waits for the program's window; the error says what did not come up.
std::expected<void, std::string> start_session(Session& session, const fs::path& root,
                                               const std::string& binary = QL_BINARY,
                                               const std::vector<std::string>& extra_env = {},
                                               bool fast_renderer = false) {
    const auto number = start_xvfb(session.xvfb, root / "xvfb.log");
    if (!number) {
        return std::unexpected("Xvfb did not start: " + read_file(root / "xvfb.log"));
    }
    session.display_name = ":" + std::to_string(*number);
    session.log = root / "xdotool.log";
    auto env = program_env(root, session.display_name);
    for (const auto& entry : extra_env) {
        // Replaces the default of the same name (getenv would find the first one).
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    if (fast_renderer) {
        // Typing a whole URL takes a frame or more per character: too slow on the interpreter.
        std::erase(env, std::string("GALLIUM_DRIVER=softpipe"));
        env.push_back("GALLIUM_DRIVER=llvmpipe");
    }
    if (!session.program.spawn({binary}, env, root / "program.log")) {
        return std::unexpected(std::string("the program did not start"));
    }
    session.display.reset(XOpenDisplay(session.display_name.c_str()));
    if (!session.display) {
        return std::unexpected("cannot open display " + session.display_name);
    }
    auto window = wait_for_window(session.display.get(), session.program, root / "program.log");
    if (!window) {
        return std::unexpected(window.error());
    }
    session.window = *window;
    // The first frames, drawn while the program sets itself up.
    if (!until_quiet({session.xvfb.pid(), session.program.pid()})) {
        return std::unexpected("the window never settled: " + read_file(root / "program.log"));
    }
    return {};
}

// The scenarios' waits rest on telling a process that works from one that sleeps: were
// that wrong, every wait would end at once and the scenarios would race the window again.
TEST(QuietWait, EndsForASleepingProcessAndNotForOneThatKeepsWorking) {
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    Child sleeper;
    ASSERT_TRUE(sleeper.spawn({"/bin/sleep", "60"}, {}, temp.path / "sleeper.log"));
    Child worker;
    ASSERT_TRUE(worker.spawn({"/bin/sh", "-c", "while :; do :; done"}, {}, temp.path / "worker.log"));
    EXPECT_TRUE(until_quiet({sleeper.pid()}, 30.0));
    EXPECT_FALSE(until_quiet({worker.pid()}, 2.0));
    EXPECT_FALSE(until_quiet({sleeper.pid(), worker.pid()}, 2.0));
    sleeper.terminate();
    EXPECT_FALSE(until_quiet({sleeper.pid()}, 2.0)) << "an ended process is no quiet window";
    worker.terminate();
}

TEST(WindowSmoke, OpensDescribedWindowDrawsAFrameAndClosesWithStatusZero) {
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    fs::create_directory(root / "home");

    Session session;
    const auto started = start_session(session, root);
    ASSERT_TRUE(started.has_value()) << started.error();
    Display* dpy = session.display.get();
    const Window window = session.window;
    Child& program = session.program;

    char* title = nullptr;
    ASSERT_NE(XFetchName(dpy, window, &title), 0);
    EXPECT_STREQ(title, "quietLighthouse");
    XFree(title);

    std::string instance;
    EXPECT_EQ(class_of(dpy, window, &instance), "quietLighthouse");
    EXPECT_EQ(instance, "quietLighthouse");

    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(dpy, window, &attributes), 0);
    EXPECT_EQ(attributes.width, 1280);
    EXPECT_EQ(attributes.height, 800);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(dpy, window, &hints, &supplied), 0);
    EXPECT_NE(hints.flags & PMinSize, 0);
    EXPECT_EQ(hints.min_width, 720);
    EXPECT_EQ(hints.min_height, 480);

    const Atom net_wm_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, window, net_wm_icon, 0, 1L << 20, False, XA_CARDINAL, &type, &format,
                                 &items, &after, &data),
              Success);
    ASSERT_NE(data, nullptr) << "no icon set";
    const auto* icon = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as long
    ASSERT_GE(items, 2U);
    EXPECT_EQ(icon[0], 256U);
    EXPECT_EQ(icon[1], 256U);
    EXPECT_EQ(items, 2U + 256U * 256U);
    XFree(data);

    // The first frame: GL clears to the theme's background, which is not the black
    // of the bare server, so wait until the window's centre changes.
    std::vector<unsigned char> rgb;
    const auto frame_deadline = Clock::now() + std::chrono::seconds(30);
    const std::size_t centre = (400U * 1280U + 640U) * 3U;
    while (Clock::now() < frame_deadline) {
        rgb = grab(dpy, window, 1280, 800);
        if (rgb.size() > centre + 2 && (rgb[centre] | rgb[centre + 1] | rgb[centre + 2]) != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rgb.size(), 1280U * 800U * 3U);
    EXPECT_NE(rgb[centre] | rgb[centre + 1] | rgb[centre + 2], 0) << "no frame was drawn";
    const std::string shot = std::string(QL_SCREENSHOT_DIR) + "/window-first-frame.png";
    EXPECT_NE(stbi_write_png(shot.c_str(), 1280, 800, 3, rgb.data(), 1280 * 3), 0);

    ask_to_close(dpy, window);

    const auto status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    EXPECT_EQ(*status, 0) << read_file(root / "program.log");
    session.display.reset();
    session.xvfb.terminate();
}


std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Where the explorer's rows and the console toolbar are drawn in a 1280 × 800 window. The
// explorer lists the connections by name (lite, maria, pg); each is connected from the
// bottom up, so the rows it opens below it move none that is still to be clicked.
constexpr int EXPLORER_ROW_Y = 84;
constexpr int EXPLORER_ROW_HEIGHT = 27;
constexpr int PG_ROW_Y = EXPLORER_ROW_Y + 2 * EXPLORER_ROW_HEIGHT;
constexpr int TOOLBAR_Y = 63;
constexpr int RUN_ALL_X = 408;

void write_shot(const std::vector<unsigned char>& rgb, const std::string& name) {
    ASSERT_EQ(rgb.size(), 1280U * 800U * 3U);
    const std::string shot = std::string(QL_SCREENSHOT_DIR) + "/" + name;
    EXPECT_NE(stbi_write_png(shot.c_str(), 1280, 800, 3, rgb.data(), 1280 * 3), 0);
}

void save_shot(Display* dpy, Window window, const std::string& name) { write_shot(grab(dpy, window, 1280, 800), name); }

// Pixels of a 1280-wide shot's rectangle that differ clearly from its top-left one: drawn
// content rather than a plain panel.
int drawn_pixels(const std::vector<unsigned char>& rgb, int x0, int y0, int x1, int y1) {
    const auto at = [&](int x, int y, int c) { return static_cast<int>(rgb[(static_cast<std::size_t>(y) * 1280 + x) * 3 + c]); };
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            int d = 0;
            for (int c = 0; c < 3; ++c) {
                d += std::abs(at(x, y, c) - at(x0, y0, c));
            }
            n += d > 60 ? 1 : 0;
        }
    }
    return n;
}

// Grabs the window until `ready` holds for its pixels (at most a minute and a half: a
// loaded machine draws late), then saves the last grab under `name` and returns it.
template <typename Ready>
std::vector<unsigned char> shot_when(Display* dpy, Window window, const std::string& name, Ready ready) {
    std::vector<unsigned char> rgb;
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rgb = grab(dpy, window, 1280, 800);
    } while (!(rgb.size() == 1280U * 800U * 3U && ready(rgb)) && Clock::now() < deadline);
    write_shot(rgb, name);
    return rgb;
}

// The program's home and its private configuration folder under `root`.
void make_session_folders(const fs::path& root) {
    make_program_folders(root);
}

// The saved state comes back, a console runs on PostgreSQL as a background job, and the
// close writes consoles, history and configuration without losing what was there.
void xdo(const std::string& display_name, std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Child xdotool;
    ASSERT_TRUE(xdotool.spawn(args, {"DISPLAY=" + display_name}, log));
    ASSERT_TRUE(xdotool.wait_exit(std::chrono::seconds(30)).has_value());
}

// Until the X server and the program have taken all the input sent so far and drawn what
// it does (see until_quiet).
bool quiet(Session& s) { return until_quiet({s.xvfb.pid(), s.program.pid()}); }

std::vector<unsigned char> grab(Session& s) { return grab(s.display.get(), s.window, 1280, 800); }

// Parts of the window: the central panel's console (tabs, toolbar and editor) and its
// results below.
using Area = Rect;
constexpr Area CONSOLE_AREA{282, 0, 1280, 310};
constexpr Area RESULTS_AREA{282, 320, 1280, 760};

// Waits until the window is quiet and `area` differs from `before` by 200 pixels at least:
// what an input or a server's answer was to show there has been drawn.
bool changed_from(Session& s, const std::vector<unsigned char>& before, Area area) {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
        if (quiet(s) && pixels_changed_in(before, grab(s), area) >= 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

void click_at(Session& s, int x, int y) {
    xdo(s.display_name, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, s.log);
    EXPECT_TRUE(quiet(s)) << "the click at " << x << "," << y << " was not taken";
}

// A click that has something to show in `area` (a connection's console, a run's results):
// waits for it.
void click_and_see(Session& s, int x, int y, Area area, const std::string& what) {
    const auto before = grab(s);
    xdo(s.display_name, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, s.log);
    EXPECT_TRUE(changed_from(s, before, area)) << what << " did not show";
}

// Types into the focused field and waits until the window shows the text: the next key
// then acts on all of it.
void type_text(Session& s, const std::string& text) {
    const auto before = grab(s);
    xdo(s.display_name, {"type", "--delay", "60", text}, s.log);
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    bool shown = false;
    while (!shown && Clock::now() < deadline) {
        shown = quiet(s) && shows_more(before, grab(s), text);
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(shown) << "the window did not show \"" << text << "\"";
}

void press(Session& s, const std::string& keys) {
    xdo(s.display_name, {"key", keys}, s.log);
    EXPECT_TRUE(quiet(s)) << keys << " was not taken";
}

// A key that has something to show in `area`: waits for it.
void press_and_see(Session& s, const std::string& keys, Area area, const std::string& what) {
    const auto before = grab(s);
    xdo(s.display_name, {"key", keys}, s.log);
    EXPECT_TRUE(changed_from(s, before, area)) << what << " did not show after " << keys;
}

// One statement through psql on the test server; its unaligned output, nothing when psql failed.
std::optional<std::string> pg_query(const fs::path& root, const std::string& sql) {
    const fs::path out = root / ("psql-" + std::to_string(Clock::now().time_since_epoch().count()) + ".log");
    Child psql;
    if (!psql.spawn({"/usr/bin/psql", "-h", env_or("QL_TEST_PG_HOST", "127.0.0.1"), "-p",
                     env_or("QL_TEST_PG_PORT", "5432"), "-U", env_or("QL_TEST_PG_USER", ""), "-d",
                     env_or("QL_TEST_PG_DB", ""), "-tAc", sql},
                    {"PGPASSWORD=" + env_or("QL_TEST_PG_PASSWORD", ""), "PATH=/usr/bin:/bin"}, out) ||
        psql.wait_exit(std::chrono::seconds(30)) != 0) {
        return std::nullopt;
    }
    return read_file(out);
}

// How many statements carrying `marker` the PostgreSQL server is running now.
long pg_running(const fs::path& root, const std::string& marker) {
    const auto count =
        pg_query(root, "select count(*) from pg_stat_activity where state = 'active' and query like '%as " + marker + "'");
    try {
        return count ? std::stol(*count) : -1;
    } catch (...) {
        return -1;
    }
}

// Stops what a failed scenario left running with `marker`.
void pg_cancel(const fs::path& root, const std::string& marker) {
    (void)pg_query(root, "select pg_cancel_backend(pid) from pg_stat_activity where query like '%as " + marker +
                             "' and pid <> pg_backend_pid()");
}

// Polls `done` until it holds; false after a minute and a half.
template <typename Done>
bool wait_until(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// The console road in the real window: saved consoles come back when their connection
// opens, a typed two-statement script runs with Ctrl+Enter (the statement at the cursor),
// F5 and the toolbar (the whole script), a pg_sleep is cancelled on the server with
// Escape, MariaDB and SQLite consoles run too, and after a restart the console's text and
// the history are there.
TEST(WindowSession, ConsolesRunCancelAndComeBackAfterARestart) {
    QL_REQUIRE_SERVER_ENV(pg_host, "QL_TEST_PG_HOST");
    QL_REQUIRE_SERVER_ENV(my_host, "QL_TEST_MYSQL_HOST");
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    const fs::path log = root / "xdotool.log";
    make_program_folders(root);
    std::ofstream(root / "lite.db").flush();
    {
        std::ofstream config(root / "config" / "config.toml");
        config << "theme = \"dark\"\n\n[[connections]]\nname = \"pg\"\ndb_type = \"Postgres\"\n"
               << "host = \"" << pg_host << "\"\nport = " << env_or("QL_TEST_PG_PORT", "5432") << "\n"
               << "username = \"" << env_or("QL_TEST_PG_USER", "") << "\"\n"
               << "password = \"" << env_or("QL_TEST_PG_PASSWORD", "") << "\"\n"
               << "database = \"" << env_or("QL_TEST_PG_DB", "") << "\"\nssl_mode = \"Disable\"\n"
               << "\n[[connections]]\nname = \"maria\"\ndb_type = \"MySQL\"\n"
               << "host = \"" << my_host << "\"\nport = " << env_or("QL_TEST_MYSQL_PORT", "3306") << "\n"
               << "username = \"" << env_or("QL_TEST_MYSQL_USER", "") << "\"\n"
               << "password = \"" << env_or("QL_TEST_MYSQL_PASSWORD", "") << "\"\n"
               << "database = \"" << env_or("QL_TEST_MYSQL_DB", "") << "\"\nssl_mode = \"Disable\"\n"
               << "\n[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \""
               << (root / "lite.db").string() << "\"\n";
        std::ofstream consoles(root / "config" / "queries.toml");
        consoles << "active_tab = 0\n\n[[tabs]]\nname = \"Saved\"\nquery = \"select 42 as answer\"\n"
                 << "cursor_position = 6\nis_modified = false\nconnection = \"pg\"\n";
    }
    for (const char* file : {"config.toml", "queries.toml"}) {
        fs::permissions(root / "config" / file, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    {
        Session session;
        const auto started = start_session(session, root);
        ASSERT_TRUE(started.has_value()) << started.error();
        Display* dpy = session.display.get();

        click_and_see(session, 60, PG_ROW_Y, CONSOLE_AREA, "the connection's saved console");
        save_shot(dpy, session.window, "console-1-connected.png");

        press_and_see(session, "ctrl+t", CONSOLE_AREA, "a new console");
        type_text(session, "select 1 as one;");
        press(session, "Return");
        type_text(session, "select 2 as two");
        save_shot(dpy, session.window, "console-2-typed.png");
        press_and_see(session, "ctrl+Return", RESULTS_AREA, "the statement's result");
        save_shot(dpy, session.window, "console-3-ctrl-enter.png");
        click_and_see(session, RUN_ALL_X, TOOLBAR_Y, RESULTS_AREA, "the script's results");
        save_shot(dpy, session.window, "console-4-run-all.png");

        press_and_see(session, "ctrl+t", CONSOLE_AREA, "a new console");
        // Long enough that only a cancel ends it before the waits below give up.
        const std::string marker = "ql_xvfb_sleep_" + std::to_string(::getpid());
        type_text(session, "select pg_sleep(300) as " + marker);
        xdo(session.display_name, {"key", "ctrl+Return"}, log);  // the running job may animate: no quiet wait
        EXPECT_TRUE(wait_until([&] { return pg_running(root, marker) == 1; }))
            << "the statement never ran on the server";
        save_shot(dpy, session.window, "console-5-running.png");
        xdo(session.display_name, {"key", "Escape"}, log);
        const bool stopped = wait_until([&] { return pg_running(root, marker) == 0; });
        EXPECT_TRUE(stopped) << "the statement still runs on the server after Escape";
        if (!stopped) pg_cancel(root, marker);
        EXPECT_TRUE(quiet(session));
        save_shot(dpy, session.window, "console-6-cancelled.png");

        for (const auto& [row, name] : {std::pair{1, "mariadb"}, std::pair{0, "sqlite"}}) {
            click_and_see(session, 60, EXPLORER_ROW_Y + row * EXPLORER_ROW_HEIGHT, CONSOLE_AREA,
                          std::string("a console on ") + name);
            type_text(session, "select 1 as a;");
            press(session, "Return");
            type_text(session, "select 2 as b");
            press_and_see(session, "F5", RESULTS_AREA, std::string("the script's results on ") + name);
            save_shot(dpy, session.window, std::string("console-7-") + name + ".png");
        }

        ask_to_close(dpy, session.window);
        const auto status = session.program.wait_exit(std::chrono::seconds(90));
        ASSERT_TRUE(status.has_value()) << "the window did not close";
        EXPECT_EQ(*status, 0) << read_file(root / "program.log");
        session.display.reset();
        session.xvfb.terminate();
    }
    const std::string history = read_file(root / "config" / "history.json");
    for (const char* ran : {"select 1 as one", "select 2 as two", "select 2 as b"}) {
        EXPECT_NE(history.find(ran), std::string::npos) << ran << history;
    }
    EXPECT_EQ(history.find("pg_sleep"), std::string::npos) << "a cancelled run is no history entry";
    const std::string consoles = read_file(root / "config" / "queries.toml");
    EXPECT_NE(consoles.find("select 1 as one;"), std::string::npos) << consoles;
    EXPECT_NE(consoles.find("name = \"Saved\""), std::string::npos) << consoles;

    // After a restart the console comes back with its connection.
    Session again;
    const auto restarted = start_session(again, root);
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    click_and_see(again, 60, PG_ROW_Y, CONSOLE_AREA, "the consoles of the connection");
    save_shot(again.display.get(), again.window, "console-8-restarted.png");
    ask_to_close(again.display.get(), again.window);
    ASSERT_TRUE(again.program.wait_exit(std::chrono::seconds(30)).has_value());
    again.display.reset();
    again.xvfb.terminate();
    EXPECT_NE(read_file(root / "config" / "history.json").find("select 2 as b"), std::string::npos);
}

// Closing over a manual transaction that holds statements asks first: Escape keeps the
// window and saves nothing; "Quitter quand même" closes it and saves.
TEST(WindowSession, ClosingOverAnOpenTransactionShowsTheQuitDialogCancelKeepsConfirmQuits) {
    QL_REQUIRE_SERVER_ENV(pg_host, "QL_TEST_PG_HOST");
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    make_session_folders(root);
    std::vector<std::string> env{"QL_QUIT_TABLE=ql_quit_" + std::to_string(::getpid()),
                                 "QL_QUIT_PROBE=" + (root / "probe").string()};
    for (const char* name : {"QL_TEST_PG_HOST", "QL_TEST_PG_PORT", "QL_TEST_PG_USER", "QL_TEST_PG_PASSWORD",
                             "QL_TEST_PG_DB"}) {
        env.push_back(std::string(name) + "=" + env_or(name, ""));
    }
    Session session;
    const auto started = start_session(session, root, QL_QUIT_SHEET, env);
    ASSERT_TRUE(started.has_value()) << started.error();
    Display* dpy = session.display.get();

    // Left of the central panel's empty-state line, which starts at x 646.
    const auto dialog_shown = [](const auto& rgb) { return drawn_pixels(rgb, 290, 300, 640, 500) > 300; };
    ask_to_close(dpy, session.window);
    EXPECT_TRUE(dialog_shown(shot_when(dpy, session.window, "window-quit-dialog.png", dialog_shown)));
    EXPECT_FALSE(session.program.poll_exit().has_value());
    EXPECT_FALSE(read_file(root / "probe").empty());  // the dialog is showing

    xdo(session.display_name, {"key", "Escape"}, session.log);
    EXPECT_FALSE(dialog_shown(shot_when(dpy, session.window, "window-quit-cancelled.png",
                                        [&](const auto& rgb) { return !dialog_shown(rgb); })));
    EXPECT_FALSE(session.program.poll_exit().has_value()) << "cancel closed the window";
    EXPECT_FALSE(fs::exists(root / "config" / "history.json")) << "cancel saved";

    fs::remove(root / "probe");
    ask_to_close(dpy, session.window);
    // Read where the button is once the dialog is on screen (the frames before place it).
    ASSERT_TRUE(dialog_shown(shot_when(dpy, session.window, "window-quit-again.png", dialog_shown)));
    EXPECT_TRUE(quiet(session));
    int x = 0;
    int y = 0;
    std::istringstream(read_file(root / "probe")) >> x >> y;
    ASSERT_GT(x, 0) << "no dialog the second time";
    xdo(session.display_name, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"}, session.log);
    const auto status = session.program.wait_exit(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "confirm did not close the window";
    EXPECT_EQ(*status, 0) << read_file(root / "program.log");
    EXPECT_TRUE(fs::exists(root / "config" / "history.json"));
    EXPECT_TRUE(fs::exists(root / "config" / "config.toml"));
    session.display.reset();
    session.xvfb.terminate();
}


// A newer release on the site: the banner says so at start, the status bar's widget opens
// the dialog with the release notes, and "Plus tard" hides the banner.
TEST(WindowSession, AReleaseOnTheSiteShowsTheBannerAndTheDialogWithItsNotes) {
    ql::testing::ReleaseSite site;
    site.set("/latest.json", ql::testing::Route::ok(R"({"version": "99.0.0", "page_url": "https://example.org/r/99",
        "notes": "## Nouveautés\n- **Démarrage** plus rapide\n  - même avec `1000` connexions\n- [Notes complètes](https://example.org)\n\nMerci !",
        "assets": [{"name": "quietLighthouse-linux-x64", "url": "https://127.0.0.1:9/q", "sha256": "00"}]})"));
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    make_session_folders(root);
    Session session;
    const auto started = start_session(session, root, QL_BINARY,
                                       {"QUIETLIGHTHOUSE_UPDATE_URL=" + site.url("/latest.json"),
                                        "QUIETLIGHTHOUSE_UPDATE_CA_FILE=" + site.ca_file()});
    ASSERT_TRUE(started.has_value()) << started.error();
    Display* dpy = session.display.get();
    // The status bar's accent button right of "v0.23.0"; the banner row at the top; the
    // dialog's left half (the central panel's empty-state line starts at x 646).
    const auto widget = [](const auto& rgb) { return drawn_pixels(rgb, 62, 770, 210, 786) > 200; };
    const auto banner_row = [](const auto& rgb) { return drawn_pixels(rgb, 284, 6, 600, 30) > 200; };
    const auto dialog_shown = [](const auto& rgb) { return drawn_pixels(rgb, 290, 300, 640, 500) > 500; };
    const auto banner = shot_when(dpy, session.window, "window-update-banner.png",
                                  [&](const auto& rgb) { return widget(rgb) && banner_row(rgb); });
    ASSERT_TRUE(widget(banner)) << "no update widget";
    EXPECT_TRUE(banner_row(banner)) << "no banner";

    click_at(session, 110, 778);  // "99.0.0 disponible"
    const auto dialog = shot_when(dpy, session.window, "window-update-dialog.png", dialog_shown);
    ASSERT_TRUE(dialog_shown(dialog)) << "no dialog";
    EXPECT_FALSE(banner_row(dialog));  // hidden while the dialog shows

    xdo(session.display_name, {"key", "Escape"}, session.log);
    // "Plus tard": the dialog closes and the banner does not come back.
    const auto later = shot_when(dpy, session.window, "window-update-later.png",
                                 [&](const auto& rgb) { return !dialog_shown(rgb); });
    EXPECT_FALSE(dialog_shown(later));
    EXPECT_FALSE(banner_row(later));
    EXPECT_TRUE(widget(later));

    ask_to_close(dpy, session.window);
    const auto status = session.program.wait_exit(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    EXPECT_EQ(*status, 0) << read_file(root / "program.log");
    // Nothing was installed: nothing is left to run after the window.
    EXPECT_EQ(read_file(root / "program.log").find("Failed to apply the update"), std::string::npos);
    session.display.reset();
    session.xvfb.terminate();

    // A site that fails: nothing shows at start; the version link checks again and the
    // dialog shows the failure with its text.
    ql::testing::Route broken;
    broken.status = 500;
    site.set("/latest.json", broken);
    const std::size_t asked_before = site.user_agents().size();
    Session again;
    const auto restarted = start_session(again, root, QL_BINARY,
                                         {"QUIETLIGHTHOUSE_UPDATE_URL=" + site.url("/latest.json"),
                                          "QUIETLIGHTHOUSE_UPDATE_CA_FILE=" + site.ca_file()});
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    // The start-up check has asked the site, and the window has taken the failure.
    EXPECT_TRUE(wait_until([&] { return site.user_agents().size() > asked_before; })) << "no start-up check";
    EXPECT_TRUE(quiet(again));
    click_at(again, 30, 778);  // "v0.23.0"
    // Its button bar ("Fermer", "Réessayer") below the grown contents, at the right end.
    const auto bar = [](const auto& rgb) { return drawn_pixels(rgb, 890, 440, 995, 475) > 300; };
    const auto failed = shot_when(again.display.get(), again.window, "window-update-failed.png",
                                  [&](const auto& rgb) { return dialog_shown(rgb) && bar(rgb); });
    EXPECT_TRUE(dialog_shown(failed));
    EXPECT_TRUE(bar(failed));
    ask_to_close(again.display.get(), again.window);
    const auto closed = again.program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(closed.has_value()) << "the window did not close";
    again.display.reset();
    again.xvfb.terminate();
}


// The dialogs driven as a person would, in the dark and the light theme: a PostgreSQL
// connection from a pasted URL tested with a wrong and the right password, saved and
// connected; edited; a Redis one; the history popup inserting a run; the table search.
class DialogsScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(DialogsScenario, ConnectionFormHistoryAndTableSearch) {
    QL_REQUIRE_SERVER_ENV(pg_url, "QL_TEST_PG_URL");
    QL_REQUIRE_SERVER_ENV(redis_url, "QL_TEST_REDIS_URL");
    const std::string theme = GetParam();
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    const fs::path log = root / "xdotool.log";
    make_program_folders(root);
    {
        std::ofstream config(root / "config" / "config.toml");
        config << "theme = \"" << theme << "\"\nconnections = []\n";
    }
    fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
#if defined(__SANITIZE_ADDRESS__)
    const bool fast = false;  // the JIT renderer and the sanitizer's unwinder deadlock
    const std::string delay = "250";
#else
    const bool fast = true;
    const std::string delay = "30";
#endif
    Session session;
    const auto started = start_session(session, root, QL_BINARY, {}, fast);
    ASSERT_TRUE(started.has_value()) << started.error();
    Display* dpy = session.display.get();
    const std::string& d = session.display_name;
    auto shot = [&](const std::string& what) { save_shot(dpy, session.window, "dialogs-" + what + "-" + theme + ".png"); };

    // The pointer goes first, so that a button shows its hover before it is pressed.
    auto click = [&](int x, int y, const char* button = "1") {
        xdo(d, {"mousemove", std::to_string(x), std::to_string(y)}, log);
        EXPECT_TRUE(quiet(session));
        xdo(d, {"click", button}, log);
        EXPECT_TRUE(quiet(session));
    };
    auto right_click = [&](int x, int y) { click(x, y, "3"); };
    // A button whose answer comes from a server: what `area` shows once the pointer is on it
    // is what the answer has to change.
    auto click_for_answer = [&](int x, int y, Area area, const std::string& what) {
        xdo(d, {"mousemove", std::to_string(x), std::to_string(y)}, log);
        EXPECT_TRUE(quiet(session));
        const auto before = grab(session);
        xdo(d, {"click", "1"}, log);
        EXPECT_TRUE(changed_from(session, before, area)) << what << " did not show";
    };
    auto type = [&](const std::string& text) {
        const auto before = grab(session);
        xdo(d, {"type", "--delay", delay, text}, log);
        EXPECT_TRUE(wait_until([&] { return quiet(session) && shows_more(before, grab(session), text); }))
            << "the window did not show \"" << text << "\"";
    };
    auto key = [&](const std::string& name) { press(session, name); };
    // The configuration file once the window has written `part` into it.
    auto config_has = [&](const std::string& part) {
        return wait_until([&] { return read_file(root / "config" / "config.toml").find(part) != std::string::npos; });
    };
    constexpr Area kForm{282, 100, 1000, 760};
    // The test server's URL, once with a wrong password.
    std::string wrong_url = pg_url;
    const auto at = wrong_url.find('@');
    ASSERT_NE(at, std::string::npos);
    wrong_url.insert(at, "-wrong");

    click(258, 16);  // the explorer header's "+": "Nouvelle connexion"
    shot("form-new");
    click(700, 283);  // "Coller une URL"
    type(wrong_url);
    key("Return");  // "Remplir"
    shot("form-filled");
    click_for_answer(848, 675, kForm, "the refused test");  // "Tester"; the TLS warning line moved the buttons down
    shot("form-test-failed");
    click(700, 283);  // the URL again, the right one; the dialog keeps its top edge as it grows
    type(pg_url);
    key("Return");
    click_for_answer(848, 721, kForm, "the successful test");  // "Tester", below the two-line error
    shot("form-test-succeeded");
    click(920, 706);  // "Enregistrer", the status line now one line high
    EXPECT_TRUE(config_has("name = \"New Connection\"")) << read_file(root / "config" / "config.toml");
    // A table to find, made on the server for this run.
    const std::string table = "ql_dialog_orders_" + std::to_string(::getpid()) + "_" + theme;
    auto psql = [&](const std::string& sql) {
        Child child;
        ASSERT_TRUE(child.spawn({"/usr/bin/psql", pg_url, "-c", sql}, {}, root / "psql.log"));
        ASSERT_TRUE(child.wait_exit(std::chrono::seconds(20)).has_value());
    };
    psql("create table " + table + " (id int)");
    // The saved connection's row in the explorer: connects, and its console opens.
    click_and_see(session, 60, EXPLORER_ROW_Y, CONSOLE_AREA, "the connection's console");
    shot("connected");

    right_click(60, EXPLORER_ROW_Y);  // the row's menu
    shot("menu");
    click(100, 170);  // "Modifier"
    click(540, 214);  // the red swatch
    shot("form-edit");
    click(920, 673);  // "Enregistrer", below the schema list
    EXPECT_TRUE(config_has("229")) << read_file(root / "config" / "config.toml");

    click(258, 16);  // "Nouvelle connexion" again
    click(700, 283);
    type(redis_url);
    key("Return");
    click(745, 199);  // "Nom": the first one's is taken; the dialog keeps its top edge as it shrinks
    key("ctrl+a");
    type("cache");
    shot("form-redis");
    click(920, 617);  // "Enregistrer"
    EXPECT_TRUE(config_has("db_type = \"Redis\"")) << read_file(root / "config" / "config.toml");

    key("ctrl+n");
    type("dialogord" + theme.substr(0, 1));
    shot("table-search");
    press_and_see(session, "Return", RESULTS_AREA, "the table's rows");
    shot("table-opened");  // the table's data tab

    // A console that reads the table, for the history below.
    key("ctrl+t");
    type("SELECT * FROM " + table);
    press_and_see(session, "ctrl+Return", RESULTS_AREA, "the console's rows");

    click(590, TOOLBAR_Y);  // the console toolbar's "Historique" button
    shot("history");
    key("Return");
    shot("history-inserted");
    psql("drop table " + table);

    // The folder dialog, from the explorer header's button beside "+".
    click(225, 16);
    shot("folder");
    key("Escape");

    ask_to_close(dpy, session.window);
    const auto status = session.program.wait_exit(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    // The table's run is in the history, and the popup put it into the console once more.
    const std::string history = read_file(root / "config" / "history.json");
    EXPECT_NE(history.find(table), std::string::npos) << history;
    // Counted in the console's text alone: the table's tab carries its name too.
    const std::string consoles = read_file(root / "config" / "queries.toml");
    std::size_t most = 0;
    std::istringstream lines(consoles);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("query = ")) {
            std::size_t runs = 0;
            for (auto hit = line.find(table); hit != std::string::npos; hit = line.find(table, hit + table.size())) {
                ++runs;
            }
            most = std::max(most, runs);
        }
    }
    EXPECT_GE(most, 2U) << consoles;
    session.display.reset();
    session.xvfb.terminate();
}

INSTANTIATE_TEST_SUITE_P(Themes, DialogsScenario, ::testing::Values("dark", "light"));

}  // namespace

namespace {

// Redis and MongoDB consoles in the real window: Ctrl+Enter on a blank line runs nothing and
// says so, F5 runs the whole text in the console's database, and a FLUSHDB is held back for
// its confirmation.
TEST(WindowSession, NosqlConsolesRunAndABlankLineRunsNothing) {
    QL_REQUIRE_SERVER_ENV(redis_port, "QL_TEST_REDIS_PORT");
    QL_REQUIRE_SERVER_ENV(mongo_port, "QL_TEST_MONGO_PORT");
    TempFolder temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path root = temp.path;
    const fs::path log = root / "xdotool.log";
    make_program_folders(root);
    const std::string key = "qlxvfb:" + std::to_string(::getpid());
    {
        std::ofstream config(root / "config" / "config.toml");
        config << "theme = \"dark\"\n\n[[connections]]\nname = \"redis\"\ndb_type = \"Redis\"\n"
               << "host = \"127.0.0.1\"\nport = " << redis_port << "\n"
               << "password = \"" << env_or("QL_TEST_REDIS_PASSWORD", "") << "\"\ndatabase = \"0\"\nssl_mode = \"Disable\"\n"
               << "\n[[connections]]\nname = \"mongo\"\ndb_type = \"MongoDB\"\n"
               << "host = \"" << env_or("QL_TEST_MONGO_HOST", "127.0.0.1") << "\"\nport = " << mongo_port << "\n"
               << "username = \"" << env_or("QL_TEST_MONGO_USER", "") << "\"\n"
               << "password = \"" << env_or("QL_TEST_MONGO_PASSWORD", "") << "\"\n"
               << "database = \"" << env_or("QL_TEST_MONGO_DB", "") << "\"\nauth_source = \"admin\"\n";
    }
    fs::permissions(root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

    Session session;
    const auto started = start_session(session, root);
    ASSERT_TRUE(started.has_value()) << started.error();
    Display* dpy = session.display.get();

    // Listed by name: mongo, then redis. redis first: the rows it opens lie below mongo.
    click_and_see(session, 60, EXPLORER_ROW_Y + EXPLORER_ROW_HEIGHT, CONSOLE_AREA, "the Redis console");
    type_text(session, "SET " + key + " hello");
    press(session, "Return");
    press(session, "Return");
    type_text(session, "GET " + key);
    press(session, "Up");  // the blank line
    press_and_see(session, "ctrl+Return", RESULTS_AREA, "the blank line's message");
    save_shot(dpy, session.window, "nosql-1-redis-blank-line.png");
    press_and_see(session, "F5", RESULTS_AREA, "the script's results");
    save_shot(dpy, session.window, "nosql-2-redis-run-all.png");
    // The console moves to database 14 first, so that even a FLUSHDB let through would
    // empty no database another test uses.
    press(session, "ctrl+a");
    type_text(session, "SELECT 14");
    press_and_see(session, "F5", RESULTS_AREA, "the SELECT's answer");
    press(session, "ctrl+a");
    type_text(session, "FLUSHDB");
    xdo(session.display_name, {"key", "F5"}, log);
    // Held: "Commande dangereuse" waits, its "Exécuter quand même" button filled red;
    // Escape drops the run and nothing is sent.
    const auto danger_button = [](const std::vector<unsigned char>& rgb) {
        int n = 0;
        for (int y = 300; y < 760; ++y) {
            for (int x = 290; x < 1280; ++x) {
                const auto* p = &rgb[(static_cast<std::size_t>(y) * 1280 + static_cast<std::size_t>(x)) * 3];
                n += std::abs(p[0] - 229) + std::abs(p[1] - 92) + std::abs(p[2] - 108) < 30 ? 1 : 0;
            }
        }
        return n > 1000;
    };
    ASSERT_TRUE(danger_button(shot_when(dpy, session.window, "nosql-3-redis-flushdb-held.png", danger_button)));
    press(session, "Escape");
    EXPECT_FALSE(danger_button(shot_when(dpy, session.window, "nosql-3-redis-flushdb-dropped.png",
                                         [&](const auto& rgb) { return !danger_button(rgb); })));

    click_and_see(session, 60, EXPLORER_ROW_Y, CONSOLE_AREA, "the MongoDB console");
    type_text(session, "use qlxvfb");
    press(session, "Return");
    type_text(session, "db.c.insertOne({a: 1})");
    press(session, "Return");
    type_text(session, "db.c.find()");
    press_and_see(session, "F5", RESULTS_AREA, "the script's results");
    save_shot(dpy, session.window, "nosql-4-mongo-run-all.png");
    press(session, "ctrl+a");
    type_text(session, "db.dropDatabase()");
    // Held for its confirmation as well.
    xdo(session.display_name, {"key", "F5"}, log);
    EXPECT_TRUE(danger_button(shot_when(dpy, session.window, "nosql-5-mongo-drop-held.png", danger_button)));

    ask_to_close(dpy, session.window);
    const auto status = session.program.wait_exit(std::chrono::seconds(90));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    EXPECT_EQ(*status, 0) << read_file(root / "program.log");
    session.display.reset();
    session.xvfb.terminate();

    // What ran is in the history; the blank line added nothing, and the FLUSHDB never ran.
    const std::string history = read_file(root / "config" / "history.json");
    EXPECT_NE(history.find("GET " + key), std::string::npos) << history;
    EXPECT_NE(history.find("db.c.find()"), std::string::npos) << history;
    EXPECT_EQ(history.find("FLUSHDB"), std::string::npos) << history;
    EXPECT_EQ(history.find("dropDatabase"), std::string::npos) << history;
}

}  // namespace
