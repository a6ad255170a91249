// The result grid and the value panel in a real window over an SQLite file: a block
// selected with Shift+arrows and the mouse, copied and pasted into another table's grid, a
// cell set to NULL, a foreign key followed to its row and back, a JSON value edited in the
// panel, each submitted; real keys and pointer through xdotool, screenshots on the way.
#include "xvfb_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace ql_test;

// The texts of a match's groups (the match itself views text that changes).
using Groups = std::vector<std::string>;
Groups groups(const std::smatch& m) {
    Groups out;
    for (const auto& group : m) out.push_back(group.str());
    return out;
}

class Session {
public:
    Session() {
        std::string pattern = (fs::temp_directory_path() / "ql-gui-grid-XXXXXX").string();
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
    bool start() {
        fs::create_directories(root_ / "data");
        return display_ && sheet_.spawn({QL_GRID_SHEET, (root_ / "data").string()}, env(), root_ / "sheet.log");
    }
    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        Child tool;
        if (!tool.spawn(std::move(args), env(), root_ / "tool.log")) return -1;
        return tool.wait_exit(std::chrono::seconds(20)).value_or(-1);
    }
    [[nodiscard]] std::string output() const { return read_file(root_ / "sheet.log"); }
    // Waits for a line matching `pattern` printed after the last wait; gives its groups.
    std::optional<Groups> wait_for(const std::string& pattern) {
        const std::regex re(pattern);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            text_ = output();
            std::smatch m;
            const auto from = text_.cbegin() + static_cast<std::ptrdiff_t>(std::min(seen_, text_.size()));
            if (std::regex_search(from, text_.cend(), m, re)) {
                seen_ = static_cast<std::size_t>(m[0].second - text_.cbegin());
                return groups(m);
            }
            if (sheet_.poll_exit()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // The last line matching `pattern` printed so far.
    std::optional<Groups> last(const std::string& pattern) {
        text_ = output();
        std::optional<Groups> found;
        const std::regex re(pattern);
        for (auto it = std::sregex_iterator(text_.begin(), text_.end(), re); it != std::sregex_iterator(); ++it) {
            found = groups(*it);
        }
        return found;
    }
    std::optional<int> wait_exit() { return sheet_.wait_exit(std::chrono::seconds(20)); }
    void save_shots() {
        for (int i = 1; i <= 4; ++i) {
            const fs::path shot = root_ / "data" / ("grid-" + std::to_string(i) + ".png");
            if (fs::exists(shot)) {
                fs::copy_file(shot, fs::path(QL_SCREENSHOT_DIR) / shot.filename(), fs::copy_options::overwrite_existing);
            }
        }
    }

private:
    fs::path root_;
    Child xvfb_;
    Child sheet_;
    std::optional<int> display_;
    std::string text_;
    std::size_t seen_ = 0;
};

struct Layout {
    double left = 0, top = 0, pitch = 0;
    // The pointer position of a cell's middle (columns are 140 wide).
    [[nodiscard]] std::vector<std::string> at(int row, int col) const {
        return {std::to_string(static_cast<int>(left + 140.0 * col + 40.0)),
                std::to_string(static_cast<int>(top + pitch * row + pitch / 2.0))};
    }
};

Layout layout_of(const Groups& m) { return {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])}; }

TEST(GridUnderXvfb, SelectCopyPasteNullFollowAKeyEditJsonAndSubmit) {
    Session s;
    ASSERT_TRUE(s.start());
    const auto orders_layout = s.wait_for(R"(layout orders (\d+) (\d+) (\d+))");
    ASSERT_TRUE(orders_layout) << s.output();
    const Layout orders = layout_of(*orders_layout);
    const auto archive_layout = s.wait_for(R"(layout archive (\d+) (\d+) (\d+))");
    ASSERT_TRUE(archive_layout) << s.output();
    const Layout archive = layout_of(*archive_layout);
    ASSERT_TRUE(s.wait_for("ready")) << s.output();
    auto click = [&](const Layout& l, int row, int col) {
        auto xy = l.at(row, col);
        return s.xdotool({"mousemove", xy[0], xy[1], "click", "1"});
    };

    // A block: Shift+arrows from a clicked cell, then Shift and a click further down.
    ASSERT_EQ(click(orders, 0, 1), 0);
    ASSERT_TRUE(s.wait_for(R"(orders cursor=0,1 pending=0\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "shift+Down", "shift+Right"}), 0);
    ASSERT_TRUE(s.wait_for(R"(orders cursor=1,2 pending=0 selection=2x2\n)")) << s.output();
    auto xy = orders.at(2, 2);
    ASSERT_EQ(s.xdotool({"mousemove", xy[0], xy[1], "keydown", "shift", "click", "1", "keyup", "shift"}), 0);
    ASSERT_TRUE(s.wait_for(R"(orders cursor=2,2 pending=0 selection=3x2\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "ctrl+c"}), 0);

    // Pasted into the other table's grid: its header line matches and is dropped.
    ASSERT_EQ(click(archive, 0, 1), 0);
    ASSERT_TRUE(s.wait_for(R"(archive cursor=0,1 pending=0\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "ctrl+v"}), 0);
    ASSERT_TRUE(s.wait_for(R"(archive cursor=0,1 pending=3 selection=3x2\n)")) << s.output();
    ASSERT_EQ(click(archive, 2, 2), 0);
    ASSERT_EQ(s.xdotool({"key", "Delete"}), 0);
    ASSERT_TRUE(s.wait_for(R"(panel \n)")) << s.output();  // NULL shows an empty buffer
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot 1")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "ctrl+Return"}), 0);
    ASSERT_TRUE(s.wait_for(R"(submitted archive 3\n)")) << s.output();
    ASSERT_TRUE(s.wait_for(R"(db archive \| 100 \| 1 \| first \| NULL\n)"
                           R"(db archive \| 101 \| 2 \| second \| NULL\n)"
                           R"(db archive \| 102 \| 1 \| NULL \| NULL\n)"))
        << s.output();

    // A foreign key followed to its row in the panel, and back.
    ASSERT_EQ(click(orders, 1, 1), 0);
    ASSERT_TRUE(s.wait_for(R"(orders cursor=1,1 pending=0\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "alt+Return"}), 0);
    const auto preview = s.wait_for(R"(preview (?:main\.)?customers steps=1 back=(\d+),(\d+)\n)");
    ASSERT_TRUE(preview) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot 2")) << s.output();
    ASSERT_EQ(s.xdotool({"mousemove", (*preview)[1], (*preview)[2], "click", "1"}), 0);
    ASSERT_TRUE(s.wait_for(R"(preview closed\n)")) << s.output();

    // A JSON value edited in the panel: shown indented, written compact on leaving.
    ASSERT_EQ(click(orders, 0, 3), 0);
    ASSERT_TRUE(s.wait_for(R"(panel \{\\n  "qty": 1,\\n  "tags": \[\]\\n\}\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot 3")) << s.output();
    const auto editor = s.last(R"(editor (\d+),(\d+)\n)");
    ASSERT_TRUE(editor) << s.output();
    ASSERT_EQ(s.xdotool({"mousemove", (*editor)[1], (*editor)[2], "click", "1"}), 0);
    ASSERT_EQ(s.xdotool({"key", "ctrl+a"}), 0);
    ASSERT_EQ(s.xdotool({"type", "--delay", "30", R"({"qty": 3, "tags": ["a"]})"}), 0);
    ASSERT_TRUE(s.wait_for(R"(panel \{"qty": 3, "tags": \["a"\]\}\n)")) << s.output();
    ASSERT_EQ(click(orders, 0, 2), 0);
    ASSERT_TRUE(s.wait_for(R"(orders cursor=0,2 pending=1\n)")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "F5"}), 0);
    ASSERT_TRUE(s.wait_for("shot 4")) << s.output();
    ASSERT_EQ(s.xdotool({"key", "ctrl+Return"}), 0);
    ASSERT_TRUE(s.wait_for(R"(submitted orders 1\n)")) << s.output();
    ASSERT_TRUE(s.wait_for(R"(db orders \| 10 \| 1 \| first \| \{"qty":3,"tags":\["a"\]\}\n)")) << s.output();
    s.save_shots();
    ASSERT_EQ(s.xdotool({"key", "F12"}), 0);
    EXPECT_EQ(s.wait_exit(), 0) << s.output();
}

}  // namespace
