// The code editor and the grid body in a real window: typing, selecting and scrolling with
// real keys and pointer through xdotool, screenshots in dark and light.
#include "gui/platform/portal_test_support.hpp"
#include "gui/widgets/field_testing.hpp"
#include "xvfb_support.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <regex>

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include "x_clipboard.hpp"

namespace {

using namespace ql_test;

// xdotool types a character missing from the keymap by binding it to a spare key for that
// one press and unbinding it right after; a window that reads the press once the binding is
// gone (a busy machine) gets no character at all. Bound beforehand, the characters stay on
// their keys and xdotool just presses them.
bool bind_spare_keys(const std::string& display, std::string_view utf8) {
    std::vector<KeySym> wanted;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (len > 1) {
            char32_t cp = lead & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            wanted.push_back(static_cast<KeySym>(0x01000000 | cp));
        }
        i += len;
    }
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return false;
    int min = 0;
    int max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::size_t bound = 0;
    for (int code = max; code >= min && bound < wanted.size(); --code) {
        bool spare = true;
        for (int i = 0; i < per; ++i) spare = spare && map[(code - min) * per + i] == NoSymbol;
        if (!spare) continue;
        KeySym both[2] = {wanted[bound], wanted[bound]};
        XChangeKeyboardMapping(dpy, code, 2, both, 1);
        ++bound;
    }
    XFree(map);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return bound == wanted.size();
}

class Session {
public:
    Session() {
        std::string pattern = (fs::temp_directory_path() / "ql-gui-editor-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            display_ = start_xvfb(xvfb_, root_ / "xvfb.log");
        }
    }
    ~Session() {
        sheet_.terminate();
        xvfb_.terminate();
        if (!root_.empty()) fs::remove_all(root_);
    }
    [[nodiscard]] std::vector<std::string> env() const {
        return display_env(":" + std::to_string(display_.value_or(0)), root_, QL_LSAN_SUPPRESSIONS);
    }
    // `bus`: the session bus the sheet talks to (none when empty).
    bool start(std::vector<std::string> args = {}, const std::string& bus = {}) {
        args.insert(args.begin(), {QL_EDITOR_SHEET, QL_SCREENSHOT_DIR});
        std::vector<std::string> e = env();
        if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        return display_ && sheet_.spawn(std::move(args), std::move(e), root_ / "sheet.log");
    }
    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        Child tool;
        // A UTF-8 locale, so xdotool reads the characters it types beyond ASCII.
        std::vector<std::string> e = env();
        e.emplace_back("LC_ALL=C.UTF-8");
        if (!tool.spawn(std::move(args), e, root_ / "tool.log")) return -1;
        return tool.wait_exit(std::chrono::seconds(60)).value_or(-1);
    }
    [[nodiscard]] std::string output() const { return read_file(root_ / "sheet.log"); }
    // Waits for a line matching `pattern` among the last editor or grid lines; the limit only
    // bounds a failure, however slowly a loaded machine gets there.
    bool wait_for(const std::string& pattern) {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        while (Clock::now() < deadline) {
            if (std::regex_search(output(), re)) return true;
            if (sheet_.poll_exit()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::optional<int> wait_exit() { return sheet_.wait_exit(std::chrono::seconds(90)); }
    [[nodiscard]] std::string display() const { return ":" + std::to_string(display_.value_or(0)); }

private:
    fs::path root_;
    Child xvfb_;
    Child sheet_;
    std::optional<int> display_;
};

TEST(EditorUnderXvfb, TypingSelectingScrollingAndScreenshotsInDarkAndLight) {
    Session s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_for("ready")) << s.output();
    // The editor has the focus: typing goes in at the end, Tab and Enter stay in it.
    ASSERT_EQ(s.xdotool({"type", "--delay", "30", "select 1"}), 0);
    ASSERT_EQ(s.xdotool({"key", "Tab", "Return"}), 0);
    ASSERT_TRUE(s.wait_for(R"(text=".*ORDER BY id;\\nselect 1\\t\\n")")) << s.output();
    // Word selection to the left with Ctrl+Shift+Left, then delete it.
    ASSERT_EQ(s.xdotool({"key", "BackSpace", "BackSpace", "ctrl+shift+Left"}), 0);
    ASSERT_TRUE(s.wait_for(R"(selection=\d+-\d+ text=".*select 1")")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "Delete"}), 0);
    ASSERT_TRUE(s.wait_for(R"(selection=none text=".*ORDER BY id;\\nselect ")")) << s.output();
    // Undo brings the word back.
    ASSERT_EQ(s.xdotool({"key", "ctrl+z"}), 0);
    ASSERT_TRUE(s.wait_for(R"(text=".*ORDER BY id;\\nselect 1")")) << s.output();
    // A double click on "orders" (third line) selects the word.
    ASSERT_EQ(s.xdotool({"mousemove", "60", "46", "click", "--repeat", "2", "--delay", "60", "1"}), 0);
    ASSERT_TRUE(s.wait_for("selection=50-56 ")) << s.output();
    // The grid scrolls with the wheel and a click lands on the cell below the pointer.
    ASSERT_EQ(s.xdotool({"mousemove", "300", "500", "click", "--repeat", "5", "5"}), 0);
    ASSERT_EQ(s.xdotool({"click", "1"}), 0);
    ASSERT_TRUE(s.wait_for(R"(grid clicked (\d+) 2\n)")) << s.output();
    std::smatch m;
    const std::string out = s.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(grid clicked (\d+) 2\n)")));
    EXPECT_GT(std::stoi(m[1]), 5);  // scrolled down before the click
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot dark")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F6"}), 0);
    ASSERT_TRUE(s.wait_for("shot light")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F12"}), 0);
    EXPECT_EQ(s.wait_exit(), 0) << s.output();
    for (const char* name : {"editor-dark.png", "editor-light.png"}) {
        EXPECT_TRUE(fs::exists(fs::path(QL_SCREENSHOT_DIR) / name)) << name;
    }
}

TEST(DesktopUnderXvfb, TheSystemThemeFollowsTheDesktopPreferenceWhileTheWindowRuns) {
    namespace fake = ql::gui::platform::testing;
    fake::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    fake::FakeSettings portal(bus.address, 2);
    ASSERT_TRUE(portal.service.ready);
    Session s;
    ASSERT_TRUE(s.start({"--desktop"}, bus.address));
    ASSERT_TRUE(s.wait_for("ready")) << s.output();
    ASSERT_TRUE(s.wait_for("desktop light\n")) << s.output();  // the portal's first answer
    portal.signal("color-scheme", 1);  // an idle window draws again for it
    ASSERT_TRUE(s.wait_for(R"(desktop light\n[\s\S]*desktop dark\n)")) << s.output();
    s.xdotool({"key", "F12"});
    EXPECT_EQ(s.wait_exit(), 0);
}

// Every kind of text field in a real window keeps the bytes of the values in the table
// (characters above U+FFFF, joined emoji, CJK, combining marks, bytes that are not UTF-8, a
// NUL) and adds exactly what xdotool types (an emoji among it) and what is pasted from the
// X clipboard another program owns.
TEST(FieldsUnderXvfb, TypingAndPastingIntoEveryKindOfFieldKeepsEveryByte) {
    namespace wt = ql::gui::widgets::testing;
    Session s;
    ASSERT_TRUE(bind_spare_keys(s.display(), wt::kTyped));
    ASSERT_TRUE(s.start({"--fields"}));
    ASSERT_TRUE(s.wait_for("ready")) << s.output();
    XClipboardOwner clipboard(s.display(), wt::kPasted);
    ASSERT_TRUE(clipboard.owned());
    const auto hex = [](std::string_view bytes) {
        std::string out;
        for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
        return out;
    };
    const std::size_t per_kind = wt::byte_cases().size();
    for (std::size_t i = 0; i < 3 * per_kind; ++i) {
        const auto& value = wt::byte_cases()[i % per_kind];
        SCOPED_TRACE(fmt::format("field {} ({})", i, value.what));
        std::smatch m;
        const std::string out = s.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex(fmt::format(R"(field {} (\d+) (\d+)\n)", i)))) << out;
        ASSERT_EQ(s.xdotool({"mousemove", m[1].str(), m[2].str(), "click", "1"}), 0);
        ASSERT_EQ(s.xdotool({"key", "ctrl+End"}), 0);
        ASSERT_EQ(s.xdotool({"type", "--delay", "60", wt::kTyped}), 0);
        // The typed text is in the field before the paste is asked for.
        EXPECT_TRUE(s.wait_for(fmt::format("field {} hex={}\n", i, hex(value.text + wt::kTyped)))) << s.output();
        ASSERT_EQ(s.xdotool({"key", "ctrl+v"}), 0);
        const std::string expected = hex(value.text + wt::kTyped + wt::kPasted);
        EXPECT_TRUE(s.wait_for(fmt::format("field {} hex={}\n", i, expected))) << s.output();
    }
    EXPECT_GE(clipboard.served(), static_cast<int>(3 * per_kind));
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot fields")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F12"}), 0);
    EXPECT_EQ(s.wait_exit(), 0) << s.output();
}

}  // namespace
