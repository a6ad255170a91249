// The window toolkit on a real X server (a private Xvfb): the gallery's sheets and pixel
// probes, real key presses through xdotool on US, French and German layouts, idle frames
// and wake-ups from another thread.
#include <gtest/gtest.h>
// X11 defines macros (None, Bool) that must come after gtest.
#include "xvfb_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <regex>

namespace {

using namespace ql_test;

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class XServer {
public:
    XServer() {
        std::string pattern = (fs::temp_directory_path() / "ql-gui-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            number_ = start_xvfb(xvfb_, root_ / "xvfb.log");
        }
    }
    ~XServer() {
        display_.reset();
        xvfb_.terminate();
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }
    [[nodiscard]] bool ok() const { return number_.has_value(); }
    [[nodiscard]] std::string name() const {
        std::string n = ":";
        n += std::to_string(*number_);
        return n;
    }
    [[nodiscard]] const fs::path& root() const { return root_; }
    Display* display() {
        if (!display_) {
            display_.reset(XOpenDisplay(name().c_str()));
        }
        return display_.get();
    }
    [[nodiscard]] std::vector<std::string> env() const { return display_env(name(), root_, QL_LSAN_SUPPRESSIONS); }
    // Runs a tool (setxkbmap, xdotool) against this display and waits for it.
    int run(std::vector<std::string> args) {
        Child tool;
        if (!tool.spawn(std::move(args), env(), root_ / "tool.log")) {
            return -1;
        }
        return tool.wait_exit(std::chrono::seconds(20)).value_or(-1);
    }

private:
    fs::path root_;
    Child xvfb_;
    std::optional<int> number_;
    std::unique_ptr<Display, DisplayCloser> display_;
};

// The probe program with a pipe to its standard input and its output in a file.
class Probe {
public:
    Probe(XServer& x, std::vector<std::string> args) : x_(&x), log_(x.root() / "probe.log") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            args.insert(args.begin(), QL_GALLERY);
            started_ = child_.spawn(args, x.env(), log_, -1, fds[0]);
            close(fds[0]);
            input_ = fds[1];
        }
    }
    ~Probe() {
        if (input_ >= 0) {
            close(input_);
        }
    }
    [[nodiscard]] bool started() const { return started_; }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(input_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    [[nodiscard]] std::string output() const { return read_file(log_); }
    // Waits until the output holds `pattern` `count` times.
    bool wait_for(const std::string& pattern, int count = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string out = output();
            const auto n = std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
            if (n >= count) {
                return true;
            }
            if (child_.poll_exit()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int count(const std::string& pattern) const {
        const std::string out = output();
        const std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator()));
    }
    // Waits until no frame has come for `still` seconds while the probe used no processor
    // time: the frames that the last input or focus change brought are over. False when
    // frames still came after `limit`.
    bool frames_stop(double still, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const int before = count("frame \\d+ ");
            const auto seconds = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (!until_quiet({child_.pid()}, seconds, still)) return false;
            if (count("frame \\d+ ") == before) return true;
        }
        return false;
    }
    std::optional<int> quit() {
        send("quit");
        return child_.wait_exit(std::chrono::seconds(20));
    }
    // Gives the probe's window the keyboard focus (there is no window manager).
    bool focus() {
        Display* d = x_->display();
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n);
        bool found = false;
        for (unsigned int i = 0; i < n; ++i) {
            XClassHint hint{};
            XWindowAttributes attributes{};
            if (XGetClassHint(d, children[i], &hint) != 0) {
                const bool ours = hint.res_class != nullptr && std::string(hint.res_class) == "quietLighthouse-gallery";
                XFree(hint.res_name);
                XFree(hint.res_class);
                if (ours && XGetWindowAttributes(d, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    XSetInputFocus(d, children[i], RevertToParent, CurrentTime);
                    XSync(d, False);
                    found = true;
                }
            }
        }
        XFree(children);
        return found;
    }

private:
    XServer* x_;
    fs::path log_;
    Child child_;
    int input_ = -1;
    bool started_ = false;
};

std::unique_ptr<Probe> start_probe(XServer& x, std::vector<std::string> args) {
    auto probe = std::make_unique<Probe>(x, std::move(args));
    if (!probe->started() || !probe->wait_for("frame 1 ")) {
        ADD_FAILURE() << "the probe did not draw: " << probe->output();
        return nullptr;
    }
    const int frames = probe->count("frame \\d+ ");
    for (int i = 0; i < 100 && !probe->focus(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The focus-in brings a frame: the program has it before the keys.
    EXPECT_TRUE(probe->wait_for("frame " + std::to_string(frames + 1) + " ")) << probe->output();
    return probe;
}

TEST(GalleryUnderXvfb, SheetsDarkAndLightWithAccentBackdropAndEveryFrenchGlyph) {
    XServer x;
    ASSERT_TRUE(x.ok());
    Child gallery;
    const fs::path log = x.root() / "gallery.log";
    ASSERT_TRUE(gallery.spawn({QL_GALLERY, "--sheets", QL_SCREENSHOT_DIR}, x.env(), log));
    const auto status = gallery.wait_exit(std::chrono::seconds(60));
    const std::string out = read_file(log);
    ASSERT_EQ(status, 0) << out;
    for (const std::string theme : {"dark", "light"}) {
        EXPECT_NE(out.find("accent " + theme + " 179 107 255\n"), std::string::npos) << out;
        EXPECT_NE(out.find("glyphs " + theme + " ok\n"), std::string::npos) << out;
        std::smatch m;
        const std::regex re("backdrop " + theme + " (\\d+) (\\d+) (\\d+) expected (\\d+) (\\d+) (\\d+)");
        ASSERT_TRUE(std::regex_search(out, m, re)) << out;
        for (int c = 1; c <= 3; ++c) {
            EXPECT_NEAR(std::stoi(m[c]), std::stoi(m[c + 3]), 2) << theme << " channel " << c;
        }
        const std::regex popup_re("popup " + theme + " (\\d+) (\\d+) (\\d+) expected (\\d+) (\\d+) (\\d+)");
        ASSERT_TRUE(std::regex_search(out, m, popup_re)) << out;
        for (int c = 1; c <= 3; ++c) {
            EXPECT_NEAR(std::stoi(m[c]), std::stoi(m[c + 3]), 2) << theme << " popup channel " << c;
        }
        for (const std::string suffix : {"", "-dialog"}) {
            EXPECT_TRUE(fs::exists(fs::path(QL_SCREENSHOT_DIR) / ("gallery-" + theme + suffix + ".png")));
        }
    }
    EXPECT_NE(out.find("cursors=ok"), std::string::npos) << out;
}

TEST(KeysUnderXvfb, TapsShorterThanAFrameAllArriveIdleDrawsNothingAndAWakeUpIsQuick) {
    XServer x;
    ASSERT_TRUE(x.ok());
    auto probe = start_probe(x, {"--probe", "--frame-delay", "40"});
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->wait_for("clipboard presse-papiers é\n"));
    // 12 ms between taps (xdotool's default), so three or four fall inside one 40 ms frame.
    ASSERT_EQ(x.run({"/usr/bin/xdotool", "key", "a", "a", "a", "a", "a"}), 0);
    EXPECT_TRUE(probe->wait_for("field aaaaa\n")) << probe->output();
    EXPECT_TRUE(probe->wait_for("imgui-pressed A\n", 5)) << probe->output();

    // Idle: no frame at all while nothing happens, once the keys' frames are over.
    ASSERT_TRUE(probe->frames_stop(0.5)) << probe->output();
    const int before = probe->count("frame \\d+ ");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(probe->count("frame \\d+ "), before) << "frames drawn while idle";

    // A wake-up from another thread gets a frame within 50 ms.
    probe->send("wake");
    ASSERT_TRUE(probe->wait_for("wake-sent"));
    ASSERT_TRUE(probe->wait_for("frame " + std::to_string(before + 1) + " "));
    const std::string out = probe->output();
    std::smatch sent;
    std::smatch frame;
    ASSERT_TRUE(std::regex_search(out, sent, std::regex("wake-sent ([0-9.]+)")));
    ASSERT_TRUE(std::regex_search(out, frame, std::regex("frame " + std::to_string(before + 1) + " ([0-9.]+)")));
    EXPECT_LT(std::stod(frame[1]) - std::stod(sent[1]), 50.0);

    // A repaint asked for 300 ms later comes then, not before and not much after (the
    // delay counts from the start of the frame that asked).
    probe->send("after 300");
    ASSERT_TRUE(probe->wait_for("asked-after 300 "));
    const int asked_in = probe->count("frame \\d+ ");
    ASSERT_TRUE(probe->wait_for("frame " + std::to_string(asked_in + 1) + " ", 1, std::chrono::seconds(5)));
    const std::string later = probe->output();
    std::smatch asked;
    std::smatch next;
    ASSERT_TRUE(std::regex_search(later, asked, std::regex("asked-after 300 ([0-9.]+)")));
    ASSERT_TRUE(std::regex_search(later, next, std::regex("frame " + std::to_string(asked_in + 1) + " ([0-9.]+)")));
    const double waited = std::stod(next[1]) - std::stod(asked[1]);
    EXPECT_GE(waited, 280.0);
    EXPECT_LT(waited, 350.0);
    EXPECT_EQ(probe->quit(), 0);
}

// Keys typed faster than a slow window draws (software rendering, a debug build, a busy
// machine) pile up while one frame is drawn: every character reaches the field, in order,
// and the window catches up within a few frames rather than taking a frame per character.
TEST(KeysUnderXvfb, TypingIntoASlowFrameLosesNoCharacterAndKeepsUp) {
    XServer x;
    ASSERT_TRUE(x.ok());
    auto probe = start_probe(x, {"--probe", "--frame-delay", "600"});
    ASSERT_TRUE(probe);
    // The frames that follow the focus (the field takes it) are over before the keys come:
    // none for more than two frames' time.
    ASSERT_TRUE(probe->wait_for("frame 2 ")) << probe->output();
    ASSERT_TRUE(probe->frames_stop(1.5)) << probe->output();
    const std::string typed = "app:user:1";
    ASSERT_EQ(x.run({"/usr/bin/xdotool", "type", "--delay", "15", typed}), 0);
    ASSERT_TRUE(probe->wait_for("field " + typed + "\n", 1, std::chrono::seconds(30))) << probe->output();
    const std::string out = probe->output();
    const auto first_text = out.find("\ntext ");
    const auto complete = out.find("\nfield " + typed + "\n");
    ASSERT_LT(first_text, complete) << out;
    const std::string between = out.substr(first_text, complete - first_text);
    const std::regex frame_line("\nframe \\d+ ");
    const auto frames = 1 + std::distance(std::sregex_iterator(between.begin(), between.end(), frame_line),
                                          std::sregex_iterator());
    // A frame per key typed again (p, ':') and one for the rest; ten before.
    EXPECT_LE(frames, 6) << out;
    // On the way, the field only ever held the start of what was typed.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("field ")) {
            EXPECT_TRUE(typed.starts_with(line.substr(6))) << line;
        }
    }
    EXPECT_EQ(probe->quit(), 0);
}

TEST(KeysUnderXvfb, ShortcutsFollowThePrintedLetterOnFrenchAndGermanLayoutsAndAltGrTypesEuro) {
    XServer x;
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.run({"/usr/bin/setxkbmap", "-display", x.name(), "fr"}), 0);
    {
        auto probe = start_probe(x, {"--probe"});
        ASSERT_TRUE(probe);
        ASSERT_EQ(x.run({"/usr/bin/xdotool", "key", "ctrl+w"}), 0);
        EXPECT_TRUE(probe->wait_for("shortcut Ctrl\\+W\n")) << probe->output();
        ASSERT_EQ(x.run({"/usr/bin/xdotool", "keydown", "ISO_Level3_Shift", "key", "e", "keyup", "ISO_Level3_Shift"}), 0);
        EXPECT_TRUE(probe->wait_for("field .*€")) << probe->output();
        // "q" on AZERTY is where US has A: it types q and is no Ctrl+A.
        ASSERT_EQ(x.run({"/usr/bin/xdotool", "key", "q"}), 0);
        EXPECT_TRUE(probe->wait_for("field €q\n")) << probe->output();
        EXPECT_EQ(probe->count("shortcut Ctrl\\+Z"), 0);
        EXPECT_EQ(probe->quit(), 0);
    }
    ASSERT_EQ(x.run({"/usr/bin/setxkbmap", "-display", x.name(), "de"}), 0);
    {
        auto probe = start_probe(x, {"--probe"});
        ASSERT_TRUE(probe);
        ASSERT_EQ(x.run({"/usr/bin/xdotool", "key", "ctrl+z"}), 0);
        EXPECT_TRUE(probe->wait_for("shortcut Ctrl\\+Z\n")) << probe->output();
        EXPECT_EQ(probe->quit(), 0);
    }
}

}  // namespace
