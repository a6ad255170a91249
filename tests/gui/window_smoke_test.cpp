// Opens the real window on a private Xvfb server and checks it the way a window manager
// sees it: title, class, size, size limits and icon; saves a screenshot; closes it.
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

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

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

    // `keep_fd`, when set, is passed to the child as descriptor 3.
    bool spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output,
               int keep_fd = -1) {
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
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts Xvfb on a display it picks itself and returns that display's number.
std::optional<int> start_xvfb(Child& server, const fs::path& log) {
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

TEST(WindowSmoke, OpensDescribedWindowDrawsAFrameAndClosesWithStatusZero) {
    std::string pattern = (fs::temp_directory_path() / "ql-gui-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{root};
    fs::create_directory(root / "home");

    Child xvfb;
    const auto display_number = start_xvfb(xvfb, root / "xvfb.log");
    ASSERT_TRUE(display_number.has_value()) << "Xvfb did not start: " << read_file(root / "xvfb.log");
    const std::string display_name = ":" + std::to_string(*display_number);

    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "DISPLAY=" + display_name,
        "HOME=" + (root / "home").string(),
        "QUIETLIGHTHOUSE_CONFIG_DIR=" + (root / "config").string(),
    };
    // Sanitizer builds: the GL driver's own leak is suppressed, which needs full stacks
    // (the driver has no frame pointers). A plain build ignores these variables.
    const auto with = [](const char* name, const std::string& extra) {
        const char* value = std::getenv(name);
        return std::string(name) + "=" +
               (value != nullptr && *value != '\0' ? std::string(value) + ":" : "") + extra;
    };
    env.push_back(with("ASAN_OPTIONS", "fast_unwind_on_malloc=0"));
    env.push_back(with("LSAN_OPTIONS", "suppressions=" QL_LSAN_SUPPRESSIONS));
    if (const char* value = std::getenv("UBSAN_OPTIONS")) {
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    }
    Child program;
    ASSERT_TRUE(program.spawn({QL_BINARY}, env, root / "program.log"));

    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
    ASSERT_NE(display, nullptr);
    Display* dpy = display.get();

    std::optional<Window> window;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!window && Clock::now() < deadline) {
        if (auto status = program.poll_exit()) {
            FAIL() << "the program ended with status " << *status << ": " << read_file(root / "program.log");
        }
        window = find_window(dpy);
        if (!window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(window.has_value()) << "no window mapped: " << read_file(root / "program.log");

    char* title = nullptr;
    ASSERT_NE(XFetchName(dpy, *window, &title), 0);
    EXPECT_STREQ(title, "quietLighthouse");
    XFree(title);

    std::string instance;
    EXPECT_EQ(class_of(dpy, *window, &instance), "quietLighthouse");
    EXPECT_EQ(instance, "quietLighthouse");

    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(dpy, *window, &attributes), 0);
    EXPECT_EQ(attributes.width, 1280);
    EXPECT_EQ(attributes.height, 800);

    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(dpy, *window, &hints, &supplied), 0);
    EXPECT_NE(hints.flags & PMinSize, 0);
    EXPECT_EQ(hints.min_width, 720);
    EXPECT_EQ(hints.min_height, 480);

    const Atom net_wm_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, *window, net_wm_icon, 0, 1L << 20, False, XA_CARDINAL, &type, &format,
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
        rgb = grab(dpy, *window, 1280, 800);
        if (rgb.size() > centre + 2 && (rgb[centre] | rgb[centre + 1] | rgb[centre + 2]) != 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rgb.size(), 1280U * 800U * 3U);
    EXPECT_NE(rgb[centre] | rgb[centre + 1] | rgb[centre + 2], 0) << "no frame was drawn";
    const std::string shot = std::string(QL_SCREENSHOT_DIR) + "/window-first-frame.png";
    EXPECT_NE(stbi_write_png(shot.c_str(), 1280, 800, 3, rgb.data(), 1280 * 3), 0);

    // Close it the way a window manager does.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *window;
    close.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, *window, False, NoEventMask, &close);
    XFlush(dpy);

    const auto status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the window did not close";
    EXPECT_EQ(*status, 0) << read_file(root / "program.log");
    display.reset();
    xvfb.terminate();
}

}  // namespace
