// The console editor's completion on its own, headless: MongoDB and Redis consoles with
// the names of their connection, the word an accepted candidate replaces, a word already
// complete, and accepting as one step of the editor's undo history.
#include "gui/editor/completion.hpp"
#include "gui/editor/console_editor.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/focus.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ql::gui {
namespace {

using engine::config::DbType;
using widgets::Key;

// One console editor in a window, over a connection the test fills in.
struct EditorOnly {
    widgets::HeadlessUi ui;
    std::string text;
    std::vector<std::string> names;
    engine::console::CompletionState completion;
    widgets::WidgetId id = widgets::WidgetId::of("console", 7);
    app::OpenConnection connection;
    std::optional<DbType> engine;
    std::string scope;

    explicit EditorOnly(std::optional<DbType> kind) : engine(kind) {
        if (kind) {
            connection.config.db_type = *kind;
        }
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({900, 600});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            if (!u.focus().has(id)) {
                u.focus().request(id);
            }
            editor::ConnectionSchema provider(&connection);
            std::optional<engine::console::NosqlConsole> mode;
            if (engine == DbType::MongoDB || engine == DbType::Redis) {
                mode = editor::nosql_console_mode(*engine, &connection, scope);
            }
            std::optional<DbType> nosql;
            if (mode) {
                nosql = engine;
            }
            (void)editor::console_editor(u, editor::ConsoleEditorInput{text, 220.0F, names, completion, id, provider,
                                                                       nosql, mode ? &*mode : nullptr, true});
            ImGui::End();
        });
    }
    void type(const std::string& typed) {
        ui.type(typed);
        frame();
    }
    // The release of a tapped key reaches the toolkit a frame after its press.
    void tap(Key key, widgets::Modifiers mods = {}) {
        ui.tap(key, mods);
        frame();
        frame();
    }
    [[nodiscard]] std::vector<std::string> inserts() const {
        std::vector<std::string> out;
        for (const auto& item : completion.items) {
            out.push_back(item.insert_text);
        }
        return out;
    }
};

TEST(ConsoleCompletion, MongoOperatorsReplaceTheWordWithItsDollar) {
    EditorOnly e(DbType::MongoDB);
    e.connection.tables = {{"shop", {"orders", "users"}}};
    e.scope = "shop";
    e.frame();
    e.frame();
    e.type("db.orders.find({ qty: { ");
    e.type("$g");
    ASSERT_TRUE(e.completion.open);
    EXPECT_EQ(e.inserts(), (std::vector<std::string>{"$gt", "$gte"}));
    e.tap(Key::Enter);
    EXPECT_EQ(e.text, "db.orders.find({ qty: { $gt");
    EXPECT_FALSE(e.completion.open);
}

TEST(ConsoleCompletion, MongoConsolesOfferTheConnectionsDatabasesAndCollections) {
    EditorOnly e(DbType::MongoDB);
    e.connection.tables = {{"shop", {"orders", "users"}}, {"archive", {"old"}}};
    e.scope = "shop";
    e.frame();
    e.frame();
    e.type("db.");
    e.type("o");
    ASSERT_TRUE(e.completion.open);
    EXPECT_EQ(e.inserts().front(), "orders");  // the console's database, not the others
    EXPECT_EQ(std::ranges::count(e.inserts(), "old"), 0);
    e.tap(Key::Tab);
    EXPECT_EQ(e.text, "db.orders");

    e.text.clear();
    e.type("use ");
    e.type("a");
    ASSERT_TRUE(e.completion.open);
    EXPECT_EQ(e.inserts(), (std::vector<std::string>{"archive"}));
}

TEST(ConsoleCompletion, RedisConsolesOfferTheKeysTheBrowserRead) {
    EditorOnly e(DbType::Redis);
    e.connection.tables = {{"db0", {}}, {"db3", {}}};
    const auto tree_of = [](std::initializer_list<const char*> keys) {
        app::RedisKeyTree tree;
        for (const char* key : keys) {
            engine::nosql::redis::KeyInfo info;
            info.key = key;
            tree.keys.push_back(std::move(info));
        }
        return tree;
    };
    e.connection.key_trees[3] = tree_of({"user:2", "user:1", "session:9", "user:1"});
    e.connection.key_trees[0] = tree_of({"other"});
    e.scope = "3";
    e.frame();
    e.frame();
    e.type("get ");
    e.type("u");
    ASSERT_TRUE(e.completion.open);
    EXPECT_EQ(e.inserts(), (std::vector<std::string>{"user:1", "user:2"}));
    e.tap(Key::Enter);
    // The whole word up to the blank goes, whatever characters it holds.
    EXPECT_EQ(e.text, "get user:1");

    e.text = "hset ";
    e.type("user:");
    ASSERT_TRUE(e.completion.open);
    e.tap(Key::ArrowDown);
    e.tap(Key::Enter);
    EXPECT_EQ(e.text, "hset user:2");
}

// Enter after a word that is already the only candidate is a line break.
TEST(ConsoleCompletion, AWordAlreadyCompleteLeavesEnterToTheText) {
    EditorOnly e(DbType::Postgres);
    e.connection.tables = {{"public", {"users"}}, {"shop", {"orders", "order_lines"}}};
    e.frame();
    e.frame();
    e.type("SELECT * FROM ");
    e.type("shop.orders");
    EXPECT_FALSE(e.completion.open);
    e.tap(Key::Enter);
    e.type("WHERE");
    EXPECT_EQ(e.text, "SELECT * FROM shop.orders\nWHERE");

    // Two candidates still open the list.
    e.text = "SELECT * FROM ";
    e.type("shop.order");
    EXPECT_TRUE(e.completion.open);
}

TEST(ConsoleCompletion, AnAcceptedCandidateIsOneUndoStep) {
    EditorOnly e(DbType::SQLite);
    e.connection.tables = {{"main", {"users"}}};
    e.frame();
    e.frame();
    e.type("SELECT * FROM ");
    e.type("us");
    ASSERT_TRUE(e.completion.open);
    e.tap(Key::Enter);
    ASSERT_EQ(e.text, "SELECT * FROM users");
    e.type("x");
    e.tap(Key::Z, widgets::kCtrl);
    EXPECT_EQ(e.text, "SELECT * FROM users");
    e.tap(Key::Z, widgets::kCtrl);
    EXPECT_EQ(e.text, "SELECT * FROM us");
    e.tap(Key::Y, widgets::kCtrl);
    EXPECT_EQ(e.text, "SELECT * FROM users");
}

TEST(ConsoleCompletion, NosqlModeWithoutAConnectionKnowsTheScopeOnly) {
    const auto mode = editor::nosql_console_mode(DbType::MongoDB, nullptr, "shop");
    EXPECT_EQ(mode.current_database, "shop");
    EXPECT_TRUE(mode.databases.empty());
    app::OpenConnection redis;
    redis.key_trees[1] = std::unexpected(std::string("refusé"));
    // A scope that is no database number, or a tree that failed, gives no keys.
    EXPECT_TRUE(editor::nosql_console_mode(DbType::Redis, &redis, "1").known_names.empty());
    EXPECT_TRUE(editor::nosql_console_mode(DbType::Redis, &redis, "x1").known_names.empty());
}

}  // namespace
}  // namespace ql::gui
