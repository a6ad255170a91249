// The Redis side of the real window under Xvfb, driven by xdotool against the test server:
// the explorer's namespace tree, keys of every type opened in the keys tab, a string value
// edited, a TTL set and cleared, a rename, a delete and FLUSHDB behind their confirmations.
// Every change is read back from the server with redis-cli, not only from the pixels.
// Screenshots go to the build folder (nosql-window-*.png).
#include "xvfb_support.hpp"
#include "../integration/server_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace {

using namespace ql_test;

// A database of its own: the scenario ends by flushing it.
constexpr int kDb = 8;

struct Window : RedisWindow {
    Window() {
        shot_dir = QL_SCREENSHOT_DIR;
        db = kDb;
        scenario = "redis-window";
        fast_renderer = true;
    }

    struct Area {
        int x, y, w, h;
    };
    // What the screen shows in `a`, as raw RGB; empty when the capture failed.
    std::string look(Area a) {
        const fs::path out = root / "look.rgb";
        std::error_code ignored;
        fs::remove(out, ignored);
        Child import;
        const std::string crop = std::to_string(a.w) + "x" + std::to_string(a.h) + "+" + std::to_string(a.x) + "+" +
                                 std::to_string(a.y);
        if (!import.spawn({"/usr/bin/import", "-window", "root", "-crop", crop, "-depth", "8", "rgb:" + out.string()},
                          {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, root / "import.log") ||
            import.wait_exit(std::chrono::seconds(20)) != 0) {
            return {};
        }
        return read_file(out);
    }
    // Waits until the window has drawn what it had to in `a`: captures taken each once the
    // window is idle agree, the last with the one before it or (a text field's caret blinks
    // between two looks) with the one before that.
    bool settle(Area a, double limit = 60.0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(limit * 1000));
        std::vector<std::string> seen;
        while (Clock::now() < deadline) {
            if (!quiet(std::chrono::duration<double>(deadline - Clock::now()).count())) return false;
            seen.push_back(look(a));
            const std::size_t n = seen.size();
            if (n >= 2 && !seen[n - 1].empty() &&
                (seen[n - 1] == seen[n - 2] || (n >= 3 && seen[n - 1] == seen[n - 3]))) {
                return true;
            }
        }
        return false;
    }
    // Waits until `a` shows something else than `before` (what a job's answer changes), then
    // until it has settled.
    bool changes(Area a, const std::string& before, double limit = 60.0) {
        const bool changed = wait_for([&] { return look(a) != before; }, limit);
        return changed && settle(a, limit);
    }

    // Replaces the text of a text field that holds `held` characters: a click gives it the
    // focus, End and as many Backspaces empty it (no more: a Backspace takes a frame, and
    // frames that change nothing would pass for a window that has settled). The window
    // reads keys in the order they came, after the click has taken effect.
    void fill(int x, int y, std::size_t held, const std::string& text) {
        click(x, y);
        xdotool({"key", "End"});
        if (held > 0) xdotool({"key", "--delay", "20", "--repeat", std::to_string(held), "BackSpace"});
        if (!text.empty()) xdotool({"type", "--delay", "60", text});
    }
    // Shows one key in the keys tab through its search pattern, then selects its row; each
    // step waits for the list or the value pane to show the answer.
    void show_key(const std::string& key) {
        step("show " + key);
        fill(480, 63, pattern.size(), key);
        pattern = key;
        const std::string listed = look(kKeyList);
        click(782, 63);  // Chercher
        EXPECT_TRUE(changes(kKeyList, listed)) << "the search for " << key << " changed nothing";
        const std::string shown = look(kValueHeader);
        click(340, 143);  // the only row
        EXPECT_TRUE(changes(kValueHeader, shown)) << key << " was not shown";
    }

    std::string pattern = "*";  // what the keys tab's search field holds

    static constexpr Area kTree{0, 60, 278, 700};
    static constexpr Area kKeyList{288, 133, 412, 300};
    // The selected key's name, type, TTL field and buttons (not its value: a focused editor blinks).
    static constexpr Area kValueHeader{709, 80, 563, 50};
    static constexpr Area kTtlOfFirstRow{568, 134, 132, 18};
    static constexpr Area kCentre{282, 40, 998, 720};
    static constexpr Area kMiddle{340, 250, 600, 300};  // where dialogs open
};

TEST(NosqlWindowUnderXvfb, RedisTreeKeysEditsTtlRenameDeleteAndFlush) {
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_REDIS_PORT");
    ql::test::FixtureLock lock("redis-db8");
    Window w;
    w.port = port;
    w.password = ql::test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    ASSERT_TRUE(w.prepare("ql-nosql-window"));

    // One key of each type, all but one under the "app:" namespace.
    ASSERT_EQ(w.redis({"FLUSHDB"}), "OK");
    EXPECT_EQ(w.redis({"HSET", "app:user:1", "name", "ann", "age", "31"}), "2");
    EXPECT_EQ(w.redis({"RPUSH", "app:queue", "a", "b", "c"}), "3");
    EXPECT_EQ(w.redis({"SADD", "app:tags", "x", "y"}), "2");
    EXPECT_EQ(w.redis({"ZADD", "app:rank", "1", "one", "2", "two"}), "2");
    EXPECT_NE(w.redis({"XADD", "app:events", "*", "kind", "click"}).find('-'), std::string::npos);
    EXPECT_EQ(w.redis({"SET", "app:greeting", "hello"}), "OK");
    EXPECT_EQ(w.redis({"SET", "solo", "plain"}), "OK");

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    w.step("start the program");
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    w.settle(Window::kTree);

    // Connect (a console opens), then the database's row, then its "app:" namespace.
    const int db_row = 111 + 27 * kDb;
    for (const auto& [x, y, what] : {std::tuple{60, 84, "the databases"}, std::tuple{47, db_row, "the keys of the database"},
                                     std::tuple{68, db_row + 27, "the app: namespace"}}) {
        w.step(std::string("open ") + what);
        const std::string tree = w.look(Window::kTree);
        w.click(x, y);
        ASSERT_TRUE(w.changes(Window::kTree, tree)) << what << " did not show";
    }
    w.click(700, 600);
    w.settle(Window::kTree);
    EXPECT_TRUE(w.shot("nosql-window-1-tree.png"));

    // The queue key from its menu in the tree: "Ouvrir" shows that key in the keys tab.
    // Rows under "app:": user: (group), events, greeting, queue, rank, tags.
    const int queue_row = db_row + 27 * 5;
    const Window::Area queue_menu{117, queue_row, 220, 160};
    w.step("open the queue key from its menu");
    const std::string no_menu = w.look(queue_menu);
    w.click(117, queue_row, 3);
    ASSERT_TRUE(w.changes(queue_menu, no_menu)) << "no menu on the queue key";
    const std::string console = w.look(Window::kValueHeader);
    w.click(165, queue_row + 15);
    ASSERT_TRUE(w.changes(Window::kValueHeader, console)) << "the queue key was not opened";
    w.click(700, 600);
    w.settle(Window::kCentre);
    EXPECT_TRUE(w.shot("nosql-window-2-queue-opened.png"));

    // Every other type in turn, through the tab's own search.
    for (const std::string key : {"app:user:1", "app:tags", "app:rank", "app:events", "app:greeting"}) {
        w.show_key(key);
        std::string name = key.substr(key.find(':') + 1);
        name = name.substr(0, name.find(':'));
        EXPECT_TRUE(w.shot("nosql-window-3-" + name + ".png"));
    }

    // The string shown last is edited and saved.
    w.step("edit the string");
    w.click(900, 400);
    w.xdotool({"key", "ctrl+End"});
    w.xdotool({"key", "--delay", "20", "--repeat", "5", "BackSpace"});  // "hello"
    w.xdotool({"type", "--delay", "60", "hello world"});
    w.click(757, 150);  // Enregistrer
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"GET", "app:greeting"}) == "hello world"; }))
        << w.redis({"GET", "app:greeting"});

    // A TTL set from the value pane, then cleared: an empty field makes the key persistent.
    // The key's row in the list follows each change.
    const auto ttl_is = [&](auto check) {
        return w.wait_for([&] {
            const std::string ttl = w.redis({"TTL", "app:greeting"});
            return !ttl.empty() && ttl.find_first_not_of("-0123456789") == std::string::npos && check(std::stol(ttl));
        });
    };
    // The value is read again after the save and refills the TTL field: that lands first.
    w.step("set a TTL");
    w.settle(Window::kValueHeader);
    w.fill(780, 117, 0, "500");
    std::string row_ttl = w.look(Window::kTtlOfFirstRow);
    w.click(862, 117);  // Appliquer
    EXPECT_TRUE(ttl_is([](long ttl) { return ttl > 300 && ttl <= 500; })) << w.redis({"TTL", "app:greeting"});
    EXPECT_TRUE(w.changes(Window::kTtlOfFirstRow, row_ttl)) << "the key's row kept its TTL";
    w.settle(Window::kValueHeader);
    EXPECT_TRUE(w.shot("nosql-window-4-ttl.png"));
    w.step("clear the TTL");
    w.fill(780, 117, 3, "");
    row_ttl = w.look(Window::kTtlOfFirstRow);
    w.click(862, 117);
    EXPECT_TRUE(ttl_is([](long ttl) { return ttl == -1; })) << w.redis({"TTL", "app:greeting"});
    EXPECT_TRUE(w.changes(Window::kTtlOfFirstRow, row_ttl)) << "the key's row kept its TTL";
    w.settle(Window::kValueHeader);

    // Rename through its dialog; Enter submits it.
    w.step("rename");
    std::string middle = w.look(Window::kMiddle);
    w.click(992, 117);  // Renommer…
    ASSERT_TRUE(w.changes(Window::kMiddle, middle)) << "no rename dialog";
    w.fill(690, 415, 12, "app:greeting:v2");  // it holds the old name
    w.settle(Window::kMiddle);
    EXPECT_TRUE(w.shot("nosql-window-5-rename.png"));
    w.xdotool({"key", "Return"});
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"EXISTS", "app:greeting:v2"}) == "1"; }));
    EXPECT_EQ(w.redis({"EXISTS", "app:greeting"}), "0");
    EXPECT_EQ(w.redis({"GET", "app:greeting:v2"}), "hello world");
    w.settle(Window::kMiddle);

    // Delete: the confirmation first, then its red button; the value pane then says the key
    // is gone rather than showing the deleted value.
    w.show_key("solo");
    w.step("delete");
    middle = w.look(Window::kMiddle);
    w.click(1103, 117);  // Supprimer
    ASSERT_TRUE(w.changes(Window::kMiddle, middle)) << "no delete confirmation";
    EXPECT_TRUE(w.shot("nosql-window-6-delete-confirmation.png"));
    EXPECT_EQ(w.redis({"EXISTS", "solo"}), "1") << "deleted before its confirmation";
    w.click(822, 463);
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"EXISTS", "solo"}) == "0"; }));
    w.click(700, 600);
    w.settle(Window::kCentre);
    EXPECT_TRUE(w.shot("nosql-window-7-deleted.png"));

    // FLUSHDB from the database's menu in the tree: nothing goes before the confirmation.
    const Window::Area db_menu{90, db_row, 260, 200};
    w.step("flush the database");
    const std::string no_db_menu = w.look(db_menu);
    w.click(90, db_row, 3);
    ASSERT_TRUE(w.changes(db_menu, no_db_menu)) << "no menu on the database";
    EXPECT_TRUE(w.shot("nosql-window-8-db-menu.png"));
    middle = w.look(Window::kMiddle);
    w.click(166, db_row + 153);  // Vider la base…
    ASSERT_TRUE(w.changes(Window::kMiddle, middle)) << "no FLUSHDB confirmation";
    EXPECT_TRUE(w.shot("nosql-window-9-flushdb-confirmation.png"));
    EXPECT_NE(w.redis({"DBSIZE"}), "0") << "flushed before its confirmation";
    w.click(838, 463);  // Vider
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"DBSIZE"}) == "0"; })) << w.redis({"KEYS", "*"});
    w.click(700, 600);
    w.settle(Window::kTree);
    w.settle(Window::kCentre);
    EXPECT_TRUE(w.shot("nosql-window-10-flushed.png"));
    w.step("done");
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

// A Redis console on the real window: a value shown in a result block offers the keys tab
// of its database on its key, where a JSON string is previewed indented.
TEST(NosqlWindowUnderXvfb, AConsoleValueOpensInTheKeysTabWithItsJsonPreview) {
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_REDIS_PORT");
    ql::test::FixtureLock lock("redis-db14");
    Window w;
    w.db = 14;
    w.port = port;
    w.password = ql::test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    ASSERT_TRUE(w.prepare("ql-redis-console"));
    ASSERT_EQ(w.redis({"FLUSHDB"}), "OK");
    EXPECT_EQ(w.redis({"SET", "j", R"({"a":[1,2],"b":"x"})"}), "OK");

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    w.settle(Window::kTree);
    const std::string before = w.look(Window::kCentre);
    w.click(60, 84);  // connect: a console opens
    ASSERT_TRUE(w.changes(Window::kCentre, before)) << "no console";
    w.click(700, 200);
    w.xdotool({"type", "--delay", "80", "SELECT 14"});
    w.xdotool({"key", "Return"});
    w.xdotool({"type", "--delay", "80", "GET j"});
    const std::string typed = w.look(Window::kCentre);
    w.xdotool({"key", "F5"});
    ASSERT_TRUE(w.changes(Window::kCentre, typed)) << "the script did not run";
    // The block of GET j, then its button to the keys tab.
    const std::string first = w.look(Window::kCentre);
    w.click(445, 333);
    ASSERT_TRUE(w.changes(Window::kCentre, first)) << "the second block did not show";
    EXPECT_TRUE(w.shot("redis-console-1-value-block.png"));
    const std::string block = w.look(Window::kCentre);
    w.click(380, 367);
    ASSERT_TRUE(w.changes(Window::kCentre, block)) << "the keys tab did not open";
    EXPECT_TRUE(w.shot("redis-console-2-keys-tab.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
    EXPECT_EQ(w.redis({"GET", "j"}), R"({"a":[1,2],"b":"x"})");
}

}  // namespace
