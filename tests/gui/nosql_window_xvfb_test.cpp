// The Redis side of the real window under Xvfb, driven by xdotool against the test server:
// the explorer's namespace tree, keys of every type opened in the keys tab, a string value
// edited, a TTL set and cleared, a rename, a delete and FLUSHDB behind their confirmations.
// Every change is read back from the server with redis-cli, not only from the pixels.
// Screenshots go to the build folder (nosql-window-*.png).
#include "xvfb_support.hpp"
#include "../integration/server_env.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ql_test;

// A database of its own: the scenario ends by flushing it.
constexpr int kDb = 12;

struct Window : ProgramWindow {
    Window() { shot_dir = QL_SCREENSHOT_DIR; }

    std::string port;
    std::string password;

    // One redis-cli command on the scenario's database; its output without the last newline.
    std::string redis(std::vector<std::string> words) {
        std::vector<std::string> args = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port, "-n",
                                         std::to_string(kDb), "--no-auth-warning"};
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
    // Polls until `done` holds: frames are slow on a loaded machine with a software renderer.
    template <typename Done>
    bool wait_for(Done done, double seconds = 30.0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done()) {
            if (Clock::now() > deadline) return false;
            pause(0.5);
        }
        return true;
    }
    // Clicks a text field, gives the frame time to focus it, then replaces its text.
    void fill(int x, int y, const std::string& text) {
        click(x, y);
        pause(3.0);
        xdotool({"key", "End"});
        xdotool({"key", "--delay", "40", "--repeat", "40", "BackSpace"});
        pause(1.0);
        if (!text.empty()) xdotool({"type", "--delay", "120", text});
        pause(4.0);
    }
    // Shows one key in the keys tab through its search pattern, then selects its row.
    void show_key(const std::string& key) {
        fill(480, 63, key);
        click(782, 63);  // Chercher
        pause(3.0);
        click(340, 143);  // the only row
        pause(3.0);
    }
};

TEST(NosqlWindowUnderXvfb, RedisTreeKeysEditsTtlRenameDeleteAndFlush) {
#ifndef NDEBUG
    // Its pauses are paced for an optimised window: the debug build's slower frames lose the
    // tail of typed search patterns.
    GTEST_SKIP() << "paced for a release build; the debug window drops typed keys";
#endif
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_REDIS_PORT");
    ql::test::FixtureLock lock("redis-db12");
    Window w;
    w.port = port;
    w.password = ql::test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    std::string pattern = (fs::temp_directory_path() / "ql-nosql-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    w.root = pattern;
    fs::create_directories(w.root / "home");
    fs::create_directories(w.root / "config");
    fs::permissions(w.root / "config", fs::perms::owner_all, fs::perm_options::replace);
    {
        std::ofstream out(w.root / "config" / "config.toml");
        out << "theme = \"dark\"\n\n[[connections]]\nname = \"redis\"\ndb_type = \"Redis\"\n"
            << "host = \"127.0.0.1\"\nport = " << port << "\npassword = \"" << w.password
            << "\"\ndatabase = \"0\"\nssl_mode = \"Disable\"\n";
    }
    fs::permissions(w.root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);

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
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;

    // Connect (a console opens), then the database's row, then its "app:" namespace.
    const int db_row = 111 + 27 * kDb;
    w.click(60, 84);
    w.pause(5.0);
    w.click(47, db_row);
    w.pause(5.0);
    w.click(68, db_row + 27);
    w.pause(4.0);
    w.click(700, 600);
    w.pause(2.0);
    EXPECT_TRUE(w.shot("nosql-window-1-tree.png"));

    // The queue key from its menu in the tree: "Ouvrir" shows that key in the keys tab.
    // Rows under "app:": user: (group), events, greeting, queue, rank, tags.
    const int queue_row = db_row + 27 * 5;
    w.click(117, queue_row, 3);
    w.pause(3.0);
    w.click(165, queue_row + 15);
    w.pause(5.0);
    w.click(700, 600);
    w.pause(2.0);
    EXPECT_TRUE(w.shot("nosql-window-2-queue-opened.png"));

    // Every other type in turn, through the tab's own search.
    for (const std::string key : {"app:user:1", "app:tags", "app:rank", "app:events", "app:greeting"}) {
        w.show_key(key);
        std::string name = key.substr(key.find(':') + 1);
        name = name.substr(0, name.find(':'));
        EXPECT_TRUE(w.shot("nosql-window-3-" + name + ".png"));
    }

    // The string shown last is edited and saved. Slow frames can let keys arrive before the
    // text holds the focus: the edit is tried again until the server has it.
    const auto edit_string = [&] {
        w.click(900, 400);
        w.pause(2.0);
        // The whole text retyped, so that a try the window was only slow to apply is harmless.
        w.xdotool({"key", "ctrl+End"});
        w.xdotool({"key", "--delay", "40", "--repeat", "40", "BackSpace"});
        w.xdotool({"type", "--delay", "120", "hello world"});
        w.pause(3.0);
        w.click(757, 150);  // Enregistrer
        return w.wait_for([&] { return w.redis({"GET", "app:greeting"}) == "hello world"; }, 20.0);
    };
    bool saved = false;
    for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
        saved = edit_string();
        if (!saved) w.show_key("app:greeting");
    }
    EXPECT_TRUE(saved) << w.redis({"GET", "app:greeting"});

    // A TTL set from the value pane, then cleared: an empty field makes the key persistent.
    const auto ttl_is = [&](auto check) {
        return w.wait_for([&] {
            const std::string ttl = w.redis({"TTL", "app:greeting"});
            return !ttl.empty() && ttl.find_first_not_of("-0123456789") == std::string::npos && check(std::stol(ttl));
        }, 20.0);
    };
    bool expiring = false;
    for (int attempt = 0; attempt < 3 && !expiring; ++attempt) {
        w.fill(780, 117, "500");
        w.click(862, 117);  // Appliquer
        expiring = ttl_is([](long ttl) { return ttl > 300 && ttl <= 500; });
    }
    EXPECT_TRUE(expiring) << w.redis({"TTL", "app:greeting"});
    w.pause(2.0);
    EXPECT_TRUE(w.shot("nosql-window-4-ttl.png"));
    // The value is read again after each change and refills the field: let that land first.
    w.pause(5.0);
    bool persistent = false;
    for (int attempt = 0; attempt < 4 && !persistent; ++attempt) {
        w.fill(780, 117, "");
        w.click(862, 117);
        persistent = ttl_is([](long ttl) { return ttl == -1; });
    }
    EXPECT_TRUE(persistent) << w.redis({"TTL", "app:greeting"});

    // Rename through its dialog; Enter submits it.
    bool renamed = false;
    for (int attempt = 0; attempt < 3 && !renamed; ++attempt) {
        w.xdotool({"key", "Escape"});
        w.click(992, 117);  // Renommer…
        w.pause(5.0);       // the dialog settles in the middle of the window
        w.fill(690, 415, "app:greeting:v2");
        EXPECT_TRUE(w.shot("nosql-window-5-rename.png"));
        w.xdotool({"key", "Return"});
        renamed = w.wait_for([&] { return w.redis({"EXISTS", "app:greeting:v2"}) == "1"; }, 20.0);
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(w.redis({"EXISTS", "app:greeting"}), "0");
    EXPECT_EQ(w.redis({"GET", "app:greeting:v2"}), "hello world");

    // Delete: the confirmation first, then its red button; the value pane then says the key
    // is gone rather than showing the deleted value.
    w.show_key("solo");
    w.click(1103, 117);  // Supprimer
    w.pause(5.0);
    EXPECT_TRUE(w.shot("nosql-window-6-delete-confirmation.png"));
    EXPECT_EQ(w.redis({"EXISTS", "solo"}), "1") << "deleted before its confirmation";
    w.click(822, 463);
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"EXISTS", "solo"}) == "0"; }, 15.0));
    w.pause(3.0);
    w.click(700, 600);
    w.pause(2.0);
    EXPECT_TRUE(w.shot("nosql-window-7-deleted.png"));

    // FLUSHDB from the database's menu in the tree: nothing goes before the confirmation.
    w.click(90, db_row, 3);
    w.pause(4.0);
    EXPECT_TRUE(w.shot("nosql-window-8-db-menu.png"));
    w.click(166, db_row + 153);  // Vider la base…
    w.pause(5.0);
    EXPECT_TRUE(w.shot("nosql-window-9-flushdb-confirmation.png"));
    EXPECT_NE(w.redis({"DBSIZE"}), "0") << "flushed before its confirmation";
    w.click(838, 463);  // Vider
    EXPECT_TRUE(w.wait_for([&] { return w.redis({"DBSIZE"}) == "0"; }, 15.0)) << w.redis({"KEYS", "*"});
    w.pause(3.0);
    w.click(700, 600);
    w.pause(2.0);
    EXPECT_TRUE(w.shot("nosql-window-10-flushed.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace
