// The keys tab's value grid in the real window under Xvfb, driven by xdotool against the
// test Redis server: one edit of a hash, a list, a set, a sorted set and a stream, each
// made in the grid as a user makes it and submitted, then read back with redis-cli.
// Each step waits for what it needs (the server's answer, the screen to change or settle)
// instead of sleeping a fixed time. Screenshots go to the build folder (redis-edits-*.png).
#include "xvfb_support.hpp"
#include "../integration/server_env.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace ql_test;

// A database of its own: the scenario flushes it first and last.
constexpr int kDb = 7;

using screen_wait::Region;

struct Window : RedisWindow {
    Window() {
        shot_dir = QL_SCREENSHOT_DIR;
        db = kDb;
    }
    std::string pixels(Region r) { return screen_wait::region_pixels(*this, r); }
    bool changed(Region r, const std::string& before, double seconds = 90.0) {
        return screen_wait::until_changed(*this, r, before, seconds);
    }
    bool still(Region r, double seconds = 90.0) { return screen_wait::until_still(*this, r, seconds); }
};

// The window's layout at 1280 x 800: the explorer's rows are 27 pixels apart; the value
// grid's rows 21 pixels apart from its first row.
constexpr int kConnectionRow = 84;
constexpr int kDbRow = 111 + 27 * kDb;
constexpr Region kTree{0, 70, 280, 690};
constexpr Region kValueView{705, 80, 570, 680};
constexpr Region kGrid{705, 195, 570, 120};
constexpr int kGridRow0 = 227;
constexpr int kGridRowStep = 21;
constexpr int kGridColumnX[] = {790, 930};
// The string editor's "Modifier la valeur entière" button, beside "Enregistrer" and "Rétablir";
// once the whole value is shown, "Modifier les octets" takes its place. A point in the field.
constexpr int kWholeValueX = 968;
constexpr int kWholeValueY = 150;
constexpr int kSaveX = 755;
constexpr int kByteFormX = 900;
constexpr int kEditorX = 980;
constexpr int kEditorY = 450;

struct Scenario {
    Window& w;

    // Opens the tree's key number `index` (under the unfolded database) in the keys tab
    // through the menu of its name ("Ouvrir"), and waits until its value is drawn.
    void open_key(int index) {
        const int row = kDbRow + 27 * (index + 1);
        const Region menu{60, row, 220, 140};
        std::string before = w.pixels(menu);
        w.click(85, row, 3);
        ASSERT_TRUE(w.changed(menu, before)) << "no menu on the key's row";
        ASSERT_TRUE(w.still(menu));
        before = w.pixels(kValueView);
        w.click(140, row + 15);  // "Ouvrir", the menu's first entry
        ASSERT_TRUE(w.changed(kValueView, before, 30.0)) << "the value did not come";
        ASSERT_TRUE(w.still(kValueView));
    }
    // Keys whose effect shows in the grid: pressed, then waited for until drawn and settled.
    void press(const std::string& keys) {
        ASSERT_TRUE(screen_wait::input_then_settle(w, {"key", keys}, kGrid)) << keys << " changed nothing";
    }
    // Types into the cell editor that holds the focus, slowly: the debug window's frames are
    // long, and a key that comes in the same frame as another may be lost.
    void type(const std::string& text) {
        ASSERT_TRUE(screen_wait::input_then_settle(w, {"type", "--delay", "150", text}, kGrid)) << text;
    }
    // Puts the grid's cursor on the cell (row, column), which gives the grid the keys. A cell
    // that already holds the cursor shows no change: then only the settling is waited for.
    void select_cell(int row, int column) {
        const std::string before = w.pixels(kGrid);
        w.click(kGridColumnX[column], kGridRow0 + kGridRowStep * row);
        (void)w.changed(kGrid, before, 5.0);
        ASSERT_TRUE(w.still(kGrid));
    }
    // Replaces the text of the value grid's cell (row, column): Enter opens its editor, and
    // once the editor is drawn the text is selected and typed over.
    void edit_cell(int row, int column, const std::string& text) {
        select_cell(row, column);
        press("Return");
        w.xdotool({"key", "ctrl+a"});
        type(text);
    }
    // Submits the grid's changes (Ctrl+Enter) and polls the server for their effect.
    template <typename Done>
    bool submit_until(Done done) {
        w.xdotool({"key", "ctrl+Return"});
        return w.wait_for(done);
    }
    // Drops whatever a failed try left in the grid (the open editor, then the changes).
    void revert() {
        w.xdotool({"key", "Escape"});
        EXPECT_TRUE(w.still(kGrid));
        w.xdotool({"key", "ctrl+z"});
        EXPECT_TRUE(w.still(kGrid));
    }
};

TEST(RedisEditsUnderXvfb, OneEditOfEachCollectionTypeThroughTheValueGrid) {
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_REDIS_PORT");
    ql::test::FixtureLock lock("redis-db7");
    Window w;
    w.port = port;
    w.password = ql::test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    ASSERT_TRUE(w.prepare("ql-redis-edits"));

    // One key of each collection type; names without ":" so the tree lists them in this order.
    ASSERT_EQ(w.redis({"FLUSHDB"}), "OK");
    EXPECT_EQ(w.redis({"HSET", "a-hash", "name", "ann", "age", "31"}), "2");
    EXPECT_EQ(w.redis({"RPUSH", "b-list", "a", "b", "c"}), "3");
    EXPECT_EQ(w.redis({"SADD", "c-set", "x", "y"}), "2");
    EXPECT_EQ(w.redis({"ZADD", "d-zset", "1", "one", "2", "two"}), "2");
    EXPECT_EQ(w.redis({"XADD", "e-stream", "1-1", "kind", "click"}), "1-1");
    // The hash's first row is the first field its scan gives, as the window reads it.
    const std::string hash_scan = w.redis({"HSCAN", "a-hash", "0"});
    const std::string first_field = hash_scan.substr(hash_scan.find('\n') + 1, 4) == "name" ? "name" : "age";

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;

    // Connect, then unfold the scenario's database: its keys are listed under it.
    std::string before = w.pixels(kTree);
    w.click(60, kConnectionRow);
    ASSERT_TRUE(w.changed(kTree, before, 30.0)) << read_file(w.root / "program.log");
    ASSERT_TRUE(w.still(kTree));
    before = w.pixels(kTree);
    w.click(47, kDbRow);
    ASSERT_TRUE(w.changed(kTree, before, 30.0));
    ASSERT_TRUE(w.still(kTree));
    EXPECT_TRUE(w.shot("redis-edits-1-tree.png"));

    Scenario s{w};
    // Each key is opened, its edit made, shot with the pending changes, submitted and read
    // back from the server. A try the server does not show (a typed key lost by a slow frame)
    // is reverted in the grid and made again.
    const auto edit = [&](int key, const std::string& name, auto make, auto done) {
        s.open_key(key);
        bool saved = false;
        for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
            if (attempt > 0) {
                std::cerr << name << ": try " << attempt << " did not reach the server; again\n";
                s.revert();
            }
            make();
            if (attempt == 0) {
                EXPECT_TRUE(w.shot("redis-edits-" + std::to_string(2 * key + 2) + "-" + name + ".png"));
            }
            saved = s.submit_until(done);
        }
        EXPECT_TRUE(w.still(kValueView));
        EXPECT_TRUE(w.shot("redis-edits-" + std::to_string(2 * key + 3) + "-" + name + "-saved.png"));
        return saved;
    };

    // Hash: the first field's value typed over, and a field added (Ctrl+I opens the new
    // row's value; Shift+Tab goes back to its field name).
    EXPECT_TRUE(edit(
        0, "hash",
        [&] {
            s.edit_cell(0, 1, "anna");
            s.press("Return");
            s.press("ctrl+i");
            s.type("lyon");
            s.press("shift+Tab");
            s.type("city");
        },
        [&] {
            return w.redis({"HGET", "a-hash", first_field}) == "anna" && w.redis({"HGET", "a-hash", "city"}) == "lyon";
        }))
        << w.redis({"HGETALL", "a-hash"});
    EXPECT_EQ(w.redis({"HLEN", "a-hash"}), "3");
    EXPECT_EQ(w.redis({"TYPE", "a-hash"}), "hash");

    // List: the second element typed over, in place.
    EXPECT_TRUE(edit(
        1, "list", [&] { s.edit_cell(1, 1, "bee"); },
        [&] { return w.redis({"LRANGE", "b-list", "0", "-1"}) == "a\nbee\nc"; }))
        << w.redis({"LRANGE", "b-list", "0", "-1"});

    // Set: a member added in a new row.
    EXPECT_TRUE(edit(
        2, "set",
        [&] {
            s.select_cell(0, 0);
            s.press("ctrl+i");
            s.type("z");
        },
        [&] { return w.redis({"SISMEMBER", "c-set", "z"}) == "1"; }))
        << w.redis({"SMEMBERS", "c-set"});
    EXPECT_EQ(w.redis({"SCARD", "c-set"}), "3");

    // Sorted set: the score of the second member (by score: "two") typed over.
    EXPECT_TRUE(edit(
        3, "zset", [&] { s.edit_cell(1, 1, "20.5"); },
        [&] { return w.redis({"ZSCORE", "d-zset", "two"}) == "20.5"; }))
        << w.redis({"ZRANGE", "d-zset", "0", "-1", "WITHSCORES"});
    EXPECT_EQ(w.redis({"ZSCORE", "d-zset", "one"}), "1");

    // Stream: an entry added; its id is left to the server ("*"), after the existing one.
    const auto newest = [&] { return w.redis({"XREVRANGE", "e-stream", "+", "-", "COUNT", "1"}); };
    EXPECT_TRUE(edit(
        4, "stream",
        [&] {
            s.select_cell(0, 0);
            s.press("ctrl+i");
            s.type("kind view");
        },
        [&] { return newest().ends_with("\nkind\nview"); }))
        << w.redis({"XRANGE", "e-stream", "-", "+"});
    EXPECT_FALSE(newest().starts_with("1-1\n")) << newest();
    EXPECT_EQ(w.redis({"XRANGE", "e-stream", "1-1", "1-1"}), "1-1\nkind\nclick");

    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
    EXPECT_EQ(w.redis({"FLUSHDB"}), "OK");
}

// A string of 3 MiB opens as a bounded preview with its size said; "Modifier la valeur
// entière" puts the whole value in the editor, and nothing is written meanwhile. Edited in
// its byte form and saved, it reaches the server byte for byte.
TEST(RedisEditsUnderXvfb, LargeStringOpensAsAPreviewAndIsSavedWhole) {
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_REDIS_PORT");
    ql::test::FixtureLock lock("redis-db7");
    Window w;
    w.port = port;
    w.password = ql::test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    ASSERT_TRUE(w.prepare("ql-redis-large"));
    ASSERT_EQ(w.redis({"FLUSHDB"}), "OK");
    // 3 MiB of text ending in a byte that is not UTF-8.
    const std::string value = "string.rep('0123456789abcdef', 196608) .. '\\255'";
    ASSERT_EQ(w.redis({"EVAL", "return redis.call('SET', KEYS[1], " + value + ")", "1", "big"}), "OK");
    const std::string digest = w.redis({"EVAL", "return redis.sha1hex(redis.call('GET', KEYS[1]))", "1", "big"});

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    std::string before = w.pixels(kTree);
    w.click(60, kConnectionRow);
    ASSERT_TRUE(w.changed(kTree, before, 30.0)) << read_file(w.root / "program.log");
    ASSERT_TRUE(w.still(kTree));
    before = w.pixels(kTree);
    w.click(47, kDbRow);
    ASSERT_TRUE(w.changed(kTree, before, 30.0));
    ASSERT_TRUE(w.still(kTree));
    Scenario s{w};
    s.open_key(0);
    EXPECT_TRUE(w.shot("redis-large-1-preview.png"));

    // The whole value, asked for: the editor holds it, the server the same bytes as before.
    before = w.pixels(kValueView);
    w.click(kWholeValueX, kWholeValueY);
    ASSERT_TRUE(w.changed(kValueView, before, 60.0)) << "the whole value did not come";
    ASSERT_TRUE(w.still(kValueView, 60.0));
    EXPECT_TRUE(w.shot("redis-large-2-whole.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
    EXPECT_EQ(w.redis({"EVAL", "return redis.sha1hex(redis.call('GET', KEYS[1]))", "1", "big"}), digest);

    // Its byte form made editable, text typed before its closing quote and saved: the server
    // holds the old bytes followed by the typed ones, nothing lost or changed.
    before = w.pixels(kValueView);
    w.click(kByteFormX, kWholeValueY);
    ASSERT_TRUE(w.changed(kValueView, before, 30.0)) << "the byte form did not become editable";
    ASSERT_TRUE(w.still(kValueView, 30.0));
    w.click(kEditorX, kEditorY);
    ASSERT_TRUE(w.still(kValueView, 30.0));
    w.xdotool({"key", "ctrl+End"});
    ASSERT_TRUE(w.still(kValueView, 30.0));
    w.xdotool({"key", "Left"});
    ASSERT_TRUE(w.still(kValueView, 30.0));
    before = w.pixels(kValueView);
    w.xdotool({"type", "--delay", "150", " +ok"});
    ASSERT_TRUE(w.changed(kValueView, before, 30.0));
    ASSERT_TRUE(w.still(kValueView, 30.0));
    EXPECT_TRUE(w.shot("redis-large-3-typed.png"));
    const std::string edited = w.redis({"EVAL", "return redis.sha1hex(" + value + " .. ' +ok')", "0"});
    w.click(kSaveX, kWholeValueY);
    EXPECT_TRUE(w.wait_for([&] {
        return w.redis({"EVAL", "return redis.sha1hex(redis.call('GET', KEYS[1]))", "1", "big"}) == edited;
    }, 60.0)) << w.redis({"STRLEN", "big"});
    EXPECT_TRUE(w.still(kValueView, 30.0));  // the value read again after the save
    EXPECT_TRUE(w.shot("redis-large-4-saved.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
    EXPECT_EQ(w.redis({"FLUSHDB"}), "OK");
}

}  // namespace
