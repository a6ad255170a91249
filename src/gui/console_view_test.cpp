/*
 * Drives the whole application window without a display, over a temporary SQLite database, and
 * checks what the SQL console does with keys, clicks and background answers. A test connects the
 * database, queues input, draws frames so the window takes it, then reads the application state
 * the window changed. Work done by jobs shows up only in later frames, so tests draw frames until
 * a condition holds instead of checking at once. Tests needing a state that is hard to reach by
 * hand write it directly or call the console actions themselves. The last groups need no window
 * and check toolbar, highlighting and schema helpers on plain values.
 */
#include "gui/frame.hpp"
#include "gui/dialog_testing.hpp"
#include "gui/config_storage_test_support.hpp"

#include "gui/app/value_cells.hpp"
#include "gui/editor/completion.hpp"
#include "gui/editor/console_editor.hpp"
#include "gui/editor/highlight.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <thread>

namespace ql::gui {
namespace {

using widgets::Key;
using namespace std::chrono_literals;


// The real window frame over a SQLite file with one table, driven by keys.
struct ConsoleWindow : ::testing::Test {
    // Declared before `app` because App is built on this object's context: members are destroyed
    // in reverse order, so the context outlives the window.
    widgets::HeadlessUi ui;
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, so each must remove the file before the next creates its table.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("ql_console_view_" + std::to_string(::getpid()) + ".db");
    // Held by pointer so that SetUp can build it once the database exists and TearDown can destroy
    // it before the file goes.
    std::unique_ptr<App> app;

    void SetUp() override {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // One table with one row. Later tests count on exactly this content: one row in the data
        // tab, and 'a@b' in column 1 of a SELECT id, email.
        sqlite3_exec(db, "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT); INSERT INTO users VALUES (1, 'a@b')",
                     nullptr, nullptr, nullptr);
        // Closed before App exists, so the fixture holds no handle on the file while the
        // application works with it.
        sqlite3_close(db);
        auto storage = testing::sqlite_storage(file);
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
    }
    void TearDown() override {
        // The application goes first, so that its shutdown still finds the database file in place.
        app.reset();
        std::filesystem::remove(file);
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    template <typename Pred>
    bool frames_until(Pred pred) {
        // The gui:: is needed: a plain call would find this one-argument member, which hides the
        // free function. At least one frame is drawn even when the condition already holds, and
        // the pauses add up to about 4 seconds (400 × 10 ms) before it gives up.
        return gui::frames_until([this] { frame(); }, pred);
    }
    // Looked up afresh on each call, so it follows a change of active tab. A test that must stay
    // with one tab keeps its id instead.
    app::Tab& tab() { return app->state().tabs.at(app->state().active); }
    // Types the text, then asks for completion with Ctrl+Space.
    void ask_completion(const std::string& text) {
        // Draws the console once before typing, since connect_lite returns as soon as the
        // connection is listed.
        frame();
        ui.type(text);
        frame();
        // Only key events are sent, with no text event for the space, so the shortcut must leave
        // the script as typed.
        ui.key(Key::Space, true, widgets::kCtrl);
        ui.key(Key::Space, false, widgets::kCtrl);
        frame();
    }
    // Connects the SQLite file; its console opens and takes the keyboard.
    void connect_lite() {
        auto& s = app->state();
        frame();
        s.connect("lite");
        // Connecting ends in a later frame, hence the wait. A failed ASSERT leaves only this
        // helper, not the test calling it, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(frames_until([&] { return s.connections.contains("lite"); })) << s.status_text;
    }
};

// Writes two statements on two lines and leaves the cursor in the second. Ctrl+Enter then runs
// that one alone, giving one result; F5 runs the script from the top, giving two.
TEST_F(ConsoleWindow, TypedScriptRunsWithCtrlEnterAtTheCursorAndF5ForAll) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    ASSERT_EQ(s.tabs.size(), 1U);
    frame();
    ui.type("SELECT id FROM users;");
    frame();
    // The completion popup takes Enter for itself while it is open; after the semicolon the key
    // has to give a plain line break.
    ui.tap(Key::Enter);
    frame();
    ui.type("SELECT 2 AS two");
    frame();
    EXPECT_EQ(tab().console()->text, "SELECT id FROM users;\nSELECT 2 AS two");
    ui.tap(Key::Enter, widgets::kCtrl);
    frame();
    // The Run slot holds a value while a run is under way and is empty again once it has ended, so
    // the tests use it as their signal to wait on.
    ASSERT_TRUE(tab().slots[worker::Slot::Run].has_value());
    EXPECT_EQ(tab().summary, "Exécution…");
    ASSERT_TRUE(frames_until([&] { return !tab().slots[worker::Slot::Run].has_value(); }));
    ASSERT_EQ(tab().console()->results.size(), 1U) << tab().console()->log.back().summary;
    // SELECT 2 AS two names no table, so its result gets a numbered title. Had the first statement
    // run instead, the title would be "users", as it is after F5.
    EXPECT_EQ(tab().console()->results[0].title, "Résultat 1");  // the statement at the cursor

    ui.tap(Key::F5);
    frame();
    ASSERT_TRUE(frames_until([&] { return !tab().slots[worker::Slot::Run].has_value(); }));
    ASSERT_EQ(tab().console()->results.size(), 2U);
    EXPECT_EQ(tab().console()->results[0].title, "users");
    // One entry from Ctrl+Enter and two from F5: history counts statements, not key presses.
    EXPECT_EQ(s.history.entries.size(), 3U);
    // The columns of both results are gathered in script order: id from the first statement, two
    // from the second.
    EXPECT_EQ(tab().console()->column_names, (std::vector<std::string>{"id", "two"}));
}

TEST_F(ConsoleWindow, CompletionOffersTablesThenColumnsLoadedInTheBackground) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    frame();
    ui.type("SELECT * FROM ");
    frame();
    ui.type("us");
    frame();
    // This reference is kept through the whole test, so nothing here may close the tab or replace
    // its console.
    auto& completion = *tab().console()->completion;
    ASSERT_TRUE(completion.open);
    ASSERT_FALSE(completion.items.empty());
    EXPECT_EQ(completion.items[0].insert_text, "users");
    // With the popup open, Enter accepts the selected row: "us" is replaced by "users" instead of
    // being followed by a line break.
    ui.tap(Key::Enter);
    frame();
    EXPECT_EQ(tab().console()->text, "SELECT * FROM users");  // no line break
    EXPECT_FALSE(completion.open);

    // Columns: unknown at first, asked for, loaded by a job while typing goes on.
    ui.type(" WHERE ");
    frame();
    ui.type("em");
    frame();
    const auto& lite = s.connections.at("lite");
    // The job may or may not have finished by now. Adding tables still loading to tables already
    // loaded gives 1 either way: details were asked for users and for nothing else.
    EXPECT_EQ(lite.details_loading.size() + lite.table_details.size(), 1U);
    // Both conditions are needed, because the popup can be open with other suggestions before the
    // columns have arrived.
    ASSERT_TRUE(frames_until([&] {
        return completion.open &&
               std::ranges::any_of(completion.items, [](const auto& item) { return item.insert_text == "email"; });
    }));
    // Draws the popup again with the list that has just arrived, so that the sizes measured below
    // belong to it.
    frame();
    {
        // A few items: the popup holds them all, the last one whole, with nothing to scroll.
        const auto editor = widgets::WidgetId::of("console", tab().id);
        // ImGui finds a window by its exact name, so this must be built as the popup builds its
        // own, from the editor's id within this tab.
        const std::string name = "##completion" + std::to_string(editor.with("completion").value());
        const ImGuiWindow* popup = ImGui::FindWindowByName(name.c_str());
        ASSERT_NE(popup, nullptr);
        const ImGuiStyle& style = ImGui::GetStyle();
        // A row is as high as the taller of the code font and a standard ImGui frame, which is the
        // base font size plus the padding above and below.
        const float row = std::max(ui.context().fonts().font(widgets::TextStyle::Mono)->FontSize,
                                   GImGui->FontBaseSize + style.FramePadding.y * 2.0F);
        // There is one gap fewer than there are rows. With rows of 20, a spacing of 4 and 3 items:
        // 24 × 3 − 4 = 68.
        const float rows = (row + style.ItemSpacing.y) * static_cast<float>(completion.items.size()) - style.ItemSpacing.y;
        // The popup stops growing at 220, so the exact height and the absence of scrolling can be
        // expected only below that.
        ASSERT_LT(rows, 220.0F) << completion.items.size() << " items";
        EXPECT_FLOAT_EQ(popup->Size.y - 2.0F * popup->WindowPadding.y, rows);
        EXPECT_FLOAT_EQ(popup->ScrollMax.y, 0.0F);
    }
    ui.tap(Key::Escape);
    frame();
    EXPECT_FALSE(completion.open);
    // Neither the Enter that accepted a suggestion nor the Escape that closed the popup may have
    // started a run.
    EXPECT_FALSE(tab().slots[worker::Slot::Run].has_value());
}

TEST_F(ConsoleWindow, ACompletionRowClickedWithTheMouseIsInsertedAndTheEditorKeepsTheFocus) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    ask_completion("SELECT * FROM users WHERE ");
    auto& completion = *tab().console()->completion;
    ASSERT_TRUE(completion.open);
    ASSERT_GE(completion.items.size(), 3U);
    // Copied rather than referenced, because the list may change once the row has been chosen.
    const std::string third = completion.items[2].insert_text;
    const auto editor = widgets::WidgetId::of("console", tab().id);
    const std::string name = "##completion" + std::to_string(editor.with("completion").value());
    ImGuiWindow* popup = ImGui::FindWindowByName(name.c_str());
    ASSERT_NE(popup, nullptr);
    // Rows are a frame high (or the code font's size) with the item spacing between them.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row = std::max(ui.context().fonts().font(widgets::TextStyle::Mono)->FontSize,
                               GImGui->FontBaseSize + style.FramePadding.y * 2.0F);
    const float pitch = row + style.ItemSpacing.y;
    // As high as its rows up to 220 points: when they fit, the last one shows whole.
    const float rows = pitch * static_cast<float>(completion.items.size()) - style.ItemSpacing.y;
    // The inner height, without padding, equals the rows until they pass 220 and stays there
    // beyond it. Unlike the previous test, this one accepts either case.
    EXPECT_FLOAT_EQ(popup->Size.y - 2.0F * popup->WindowPadding.y, std::min(220.0F, rows));
    if (rows <= 220.0F) {
        EXPECT_FLOAT_EQ(popup->ScrollMax.y, 0.0F);
    }
    // Aims inside the third row. Rows start at 0, 1 and 2 pitches, so with a row of 20 and a pitch
    // of 24 the point 2.5 × 24 = 60 falls within 48 to 68. The scroll offset is taken off because
    // scrolled content is drawn higher up.
    const ImVec2 at(popup->Pos.x + popup->WindowPadding.x + 20.0F,
                    popup->Pos.y + popup->WindowPadding.y + pitch * 2.5F - popup->Scroll.y);
    ui.click(at);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    EXPECT_EQ(tab().console()->text, "SELECT * FROM users WHERE " + third);
    EXPECT_FALSE(completion.open);
    // Typing without clicking back into the editor shows where the focus is: if the popup had kept
    // it, the x would not reach the text.
    ui.type("x");
    frame();
    EXPECT_EQ(tab().console()->text, "SELECT * FROM users WHERE " + third + "x");  // still typing there
}

TEST_F(ConsoleWindow, CtrlAltFormatsUnlessTheSameFrameTypedACharacter) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    frame();
    ui.type("select a from t");
    frame();
    const widgets::Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};
    // AltGr+L on a keyboard where AltGr is Ctrl+Alt types a character: no formatting.
    ui.key(Key::L, true, ctrl_alt);
    // Sent between press and release with no frame drawn, so the shortcut and the character reach
    // the window together. The character must win: "ł" is added and nothing is formatted.
    ui.type("ł");
    ui.key(Key::L, false, ctrl_alt);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    EXPECT_EQ(tab().console()->text, "select a from tł");
    // The same keys with no character typed do format.
    ui.key(Key::L, true, ctrl_alt);
    ui.key(Key::L, false, ctrl_alt);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    EXPECT_NE(tab().console()->text, "select a from tł");
    // Checks only that the text changed and its keyword is now upper case, which leaves the
    // formatter free to choose its line breaks.
    EXPECT_NE(tab().console()->text.find("SELECT"), std::string::npos) << tab().console()->text;
}

// A Redis console is never formatted: the SQL printer joined two commands into one line,
// which would then have deleted the keys of the second command too.
TEST_F(ConsoleWindow, CtrlAltLLeavesARedisConsoleAsTyped) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    // The console's engine is read from its open connection each frame.
    app->state().connections.at("lite").config.db_type = engine::config::DbType::Redis;
    // One frame with the changed engine, so that the console is already a Redis one when the
    // shortcut arrives.
    frame();
    const std::string typed = "del k1 k2\nhset h f v";
    tab().console()->text = typed;
    frame();
    const widgets::Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};
    ui.key(Key::L, true, ctrl_alt);
    ui.key(Key::L, false, ctrl_alt);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    EXPECT_EQ(tab().console()->text, typed);
    EXPECT_FALSE(tab().console()->cursor_pending);
}

// Ctrl+N, a few letters and Enter open the table's data, not a console running SELECT * on
// it; asked again, the table's open tab comes forward.
TEST_F(ConsoleWindow, TheTableSearchOpensTheTablesDataTabAndBringsItBack) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    // The connection can be listed before its tables are, and the search has nothing to offer
    // until they have loaded.
    ASSERT_TRUE(frames_until([&] { return !s.connections.at("lite").tables.empty(); }));
    // Runs the search as a user would, settling after each step so that the popup is open before
    // letters are typed and has filtered its list before Enter. Its ASSERTs leave only the lambda,
    // so calls to it are wrapped too.
    const auto search = [&] {
        ui.tap(Key::N, widgets::kCtrl);
        ui.settle([this](widgets::Ui& u) { app->update(u); });
        ASSERT_TRUE(s.modal);
        ASSERT_TRUE(std::holds_alternative<app::TableSearchPopup>(*s.modal));
        ui.type("user");
        ui.settle([this](widgets::Ui& u) { app->update(u); });
        ui.tap(Key::Enter);
        ui.settle([this](widgets::Ui& u) { app->update(u); });
        EXPECT_FALSE(s.modal);
    };
    const std::size_t before = s.tabs.size();
    ASSERT_NO_FATAL_FAILURE(search());
    ASSERT_EQ(s.tabs.size(), before + 1);
    const app::Tab& opened = s.tabs[s.active];
    EXPECT_EQ(opened.console(), nullptr) << "a table opens as its data, not as a console";
    EXPECT_EQ(opened.title, "users");
    ASSERT_TRUE(s.data_tabs.contains(opened.id));
    // The id is copied because `opened` refers into the tab list, which the console opened below
    // makes longer.
    const app::TabId id = opened.id;
    auto& data = s.data_tabs.at(id);
    ASSERT_TRUE(frames_until([&] { return data.loaded && !data.loading; })) << s.status_text;
    EXPECT_EQ(data.loaded->rows.size(), 1U);

    // Puts another tab in front; otherwise the second search could not show that it brings the
    // table's tab back. This console accounts for one of the two added tabs, so the second search
    // must add none.
    s.open_console_tab("lite", "");
    frame();
    ASSERT_NE(s.tabs[s.active].id, id);
    ASSERT_NO_FATAL_FAILURE(search());
    EXPECT_EQ(s.tabs.size(), before + 2) << "the open tab is reused";
    EXPECT_EQ(s.tabs[s.active].id, id);
}

TEST_F(ConsoleWindow, FormattingIsOneUndoStep) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    frame();
    ui.type("select a from t");
    frame();
    // A second batch of typing, with characters of two and four bytes in UTF-8. Undo must bring
    // back both batches, byte for byte.
    ui.type(" where b = 'é🎉'");
    frame();
    const std::string typed = tab().console()->text;
    const widgets::Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};
    ui.tap(Key::L, ctrl_alt);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    const std::string formatted = tab().console()->text;
    // If formatting had changed nothing, the Ctrl+Z below would undo typing instead and the test
    // would prove nothing.
    ASSERT_NE(formatted, typed);
    ui.tap(Key::Z, widgets::kCtrl);
    frame();
    EXPECT_EQ(tab().console()->text, typed);
    ui.tap(Key::Y, widgets::kCtrl);
    frame();
    EXPECT_EQ(tab().console()->text, formatted);
}

TEST_F(ConsoleWindow, ABlocksExportTakesACopyOfItsResultNamedAfterItsTable) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    const app::TabId id = tab().id;
    // Starts the run through the state, without the keyboard, with the statement given as the
    // script to run.
    s.run_console_at_cursor(id, tabs::run_request::Script{"SELECT id, email FROM users"});
    ASSERT_TRUE(frames_until([&] { return !tab().slots[worker::Slot::Run].has_value(); }));
    ASSERT_EQ(tab().console()->results.size(), 1U);
    // The request carries the table and connection names along with the rows, so it can be handed
    // over by move while the block stays in the console.
    auto request = tabs::block_export_request(tab().console()->results[0]);
    EXPECT_EQ(request.table, "users");
    EXPECT_EQ(request.connection, "lite");
    tabs::apply_console_action(s, id, std::move(request));
    ASSERT_TRUE(s.result_export_request);
    EXPECT_EQ(s.result_export_request->table, "users");
    ASSERT_EQ(s.result_export_request->result.rows.size(), 1U);
    EXPECT_EQ(s.result_export_request->result.rows[0][1], "a@b");
    // A statement without a FROM names its file "table".
    tabs::ResultBlock bare;
    bare.sql = "SELECT 1";
    EXPECT_EQ(tabs::block_export_request(bare).table, "table");
}

// The value panel edits a console block's cell when the block's grid takes edits, and not
// while a run is about to replace the block's rows.
TEST_F(ConsoleWindow, TheValuePanelEditsABlockOnlyWhileItsGridTakesEdits) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    const app::TabId id = tab().id;
    s.run_console_at_cursor(id, tabs::run_request::Script{"SELECT id, email FROM users"});
    ASSERT_TRUE(frames_until([&] { return !tab().slots[worker::Slot::Run].has_value(); }));
    ASSERT_EQ(tab().console()->results.size(), 1U);
    auto& block = tab().console()->results[0];
    ASSERT_TRUE(block.editable);
    tab().console()->selected_result = 0;
    // Row 0, column 1: the email cell of the only row.
    block.grid.cursor = {grid::RowKind::Row, 0, 1};
    // The key only names the cell. find_value_target looks it up in the current state each time,
    // so the same key gives a new answer after each change below.
    const auto key = app::active_value_cell(s);
    ASSERT_TRUE(key);
    EXPECT_TRUE(app::find_value_target(s, *key)->editable);
    // No run is started: a value in the slot is enough to count as one under way.
    tab().slots[worker::Slot::Run] = 77;  // a run that will replace the unpinned block
    EXPECT_FALSE(app::find_value_target(s, *key)->editable);
    // A pinned block survives the next run, so its cells can be edited even while one is under
    // way.
    block.pinned = true;
    EXPECT_TRUE(app::find_value_target(s, *key)->editable);
    // Emptied so that block.editable alone decides the last case.
    tab().slots[worker::Slot::Run].reset();
    block.editable = false;  // a result without a table to write to
    EXPECT_FALSE(app::find_value_target(s, *key)->editable);
}

TEST_F(ConsoleWindow, ARedisValueBlockOpensTheKeysTabOfItsDatabaseOnItsKey) {
    auto& s = app->state();
    tabs::ResultBlock block;
    block.connection = "cache";
    block.edit_target = engine::nosql::RedisKeyTarget{"user:1", "hash"};
    block.scope = "3";
    // The block ran in database 3 and the console now stands on 5. The block's own scope comes
    // first; the console's is used only when the block has none, as checked next.
    auto request = tabs::block_keys_tab_request(block, std::string("5"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->db, 3U);  // where the statement ran, not where the console is now
    EXPECT_EQ(request->key, "user:1");
    block.scope.reset();
    EXPECT_EQ(tabs::block_keys_tab_request(block, std::string("5"))->db, 5U);
    // The byte 0xFF never occurs in valid UTF-8. A request still comes back, so the tab can open,
    // but with no key selected.
    block.edit_target = engine::nosql::RedisKeyTarget{std::string("k\xff"), "string"};
    EXPECT_FALSE(tabs::block_keys_tab_request(block, std::nullopt)->key);  // not text: no key chosen
    // Without a Redis key behind the block there is no request at all.
    block.edit_target.reset();
    EXPECT_FALSE(tabs::block_keys_tab_request(block, std::nullopt));

    ASSERT_NO_FATAL_FAILURE(connect_lite());
    const app::TabId console = tab().id;
    // The first request opens the tab for database 3 and selects its key. The second names the
    // same database without a key: it must find that tab again and leave "user:1" selected.
    tabs::apply_console_action(s, console, tabs::console_action::OpenKeysTab{"cache", 3, "user:1"});
    tabs::apply_console_action(s, console, tabs::console_action::OpenKeysTab{"cache", 3, std::nullopt});
    std::size_t keys_tabs = 0;
    for (auto& t : s.tabs) {
        keys_tabs += t.keys() != nullptr ? 1U : 0U;
    }
    EXPECT_EQ(keys_tabs, 1U);  // found again, never twice
    ASSERT_NE(tab().keys(), nullptr);
    EXPECT_EQ(tab().keys()->database, 3U);
    EXPECT_EQ(tab().keys()->selected_key, "user:1");
}

// Above a block showing one Redis value, a module type's value is marked read-only by its
// type name; every value gets the way to its keys tab.
TEST_F(ConsoleWindow, ARedisValueBlockOfAModuleTypeSaysItIsReadOnly) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    auto& console = *tab().console();
    const std::string lock = widgets::icons::utf8(0xE2FA);
    struct Case {
        const char* type;
        bool notice;
    };
    // The value is the same JSON text in each case, so only the type name can decide whether the
    // notice is shown.
    for (const Case c : {Case{"ReJSON-RL", true}, Case{"TSDB-TYPE", true}, Case{"hash", false}, Case{"stream", false}}) {
        SCOPED_TRACE(c.type);
        tabs::ResultBlock block;
        block.id = 900;
        block.connection = "lite";
        block.result.columns = {{"valeur", "text", true, false}};
        block.result.rows.append_row({std::string_view("{\"a\":1}")});
        block.edit_target = engine::nosql::RedisKeyTarget{"doc:1", c.type};
        // Replaces the block of the previous case, so that its notice cannot be found in this
        // one's text.
        console.results = {std::move(block)};
        console.selected_result = 0;
        std::string drawn;
        // `drawn` is overwritten by each frame, so only the second is checked, once the layout has
        // had a frame to settle.
        for (int i = 0; i < 2; ++i) {
            // Draws the console tab alone in a bare window instead of the whole application, so
            // the logged text holds nothing from the explorer or other tabs.
            ui.frame([&](widgets::Ui& u) {
                ImGui::SetNextWindowPos({0, 0});
                ImGui::SetNextWindowSize({1000, 800});
                ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
                drawn = widgets::logged_text([&] { (void)tabs::show_console_tab(u, app->state(), tab()); });
                ImGui::End();
            });
        }
        const std::string notice = fmt::format("{} Type {} en lecture seule", lock, c.type);
        EXPECT_EQ(drawn.find(notice) != std::string::npos, c.notice) << drawn;
        EXPECT_NE(drawn.find(widgets::icons::utf8(0xE2D6) + " Ouvrir dans l'onglet Clés"), std::string::npos) << drawn;
    }
}

TEST_F(ConsoleWindow, AMiddleClickOnATabClosesIt) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    s.open_console_tab("lite", "");
    frame();
    ASSERT_EQ(s.tabs.size(), 2U);
    // The first tab's title, right of the explorer and its connection dot.
    ui.click(ImVec2(330.0F, 16.0F), 2);
    ui.settle([this](widgets::Ui& u) { app->update(u); });
    ASSERT_EQ(s.tabs.size(), 1U);
    // The tab left is the second one, so the click closed the tab under the pointer and not the
    // active one.
    EXPECT_EQ(s.tabs[0].title, "Console 2");
}

TEST_F(ConsoleWindow, ThePopupsKeysWrapCloseAndNeverReachTheText) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    ask_completion("SELECT * FROM ");
    auto& completion = *tab().console()->completion;
    ASSERT_TRUE(completion.open);
    // The selection starts on row 0, so going up wraps to the last row and going down from there
    // comes back to 0.
    ui.tap(Key::ArrowUp);
    frame();
    EXPECT_EQ(completion.selected, completion.items.size() - 1);  // from the first to the last
    ui.tap(Key::ArrowDown);
    frame();
    EXPECT_EQ(completion.selected, 0U);
    // Escape and Enter in one frame: closed, nothing inserted, no line break.
    ui.key(Key::Escape, true);
    // No frame is drawn between the two presses. Enter arrives with a popup that Escape is
    // closing, and must neither insert the selected row nor break the line.
    ui.key(Key::Enter, true);
    ui.key(Key::Escape, false);
    ui.key(Key::Enter, false);
    frame();
    EXPECT_FALSE(completion.open);
    EXPECT_EQ(tab().console()->text, "SELECT * FROM ");
    ui.type("us");
    frame();
    ASSERT_TRUE(completion.open);
    // Turns "us" into "u". Typing s again restores the same word and reopens the popup, so it is
    // the kind of change that matters and not the word left behind.
    ui.tap(Key::Backspace);
    frame();
    EXPECT_FALSE(completion.open);  // a change that is not a typed word
    ui.type("s");
    frame();
    ASSERT_TRUE(completion.open);
    ui.type(" ");
    frame();
    EXPECT_FALSE(completion.open);
    ui.tap(Key::Enter);  // closed: a plain line break
    frame();
    EXPECT_EQ(tab().console()->text, "SELECT * FROM us \n");
}

TEST_F(ConsoleWindow, TheToolbarsTransactionToggleDrivesTheConsolesConnection) {
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    auto& s = app->state();
    frame();
    const app::TabId id = tab().id;
    // The number is the choice made in the toolbar: here 1 asks for manual mode, 0 for automatic,
    // and 3 rolls back.
    tabs::apply_console_action(s, id, tabs::console_action::Transaction{1});
    // The switch to manual is complete only some frames later, and the statement below must run
    // after it to be held in the transaction.
    ASSERT_TRUE(frames_until([&] { return s.connections.at("lite").tx_mode == app::TxMode::Manual; })) << s.status_text;
    s.run_console_at_cursor(id, tabs::run_request::Script{"CREATE TABLE tx_probe (a INTEGER)"});
    ASSERT_TRUE(frames_until([&] { return !tab().slots[worker::Slot::Run].has_value(); }));
    EXPECT_EQ(s.open_statements("lite"), 1U);
    // With a statement held, going back to automatic gives nothing up by itself.
    tabs::apply_console_action(s, id, tabs::console_action::Transaction{0});
    EXPECT_EQ(s.connections.at("lite").tx_mode, app::TxMode::Manual);
    EXPECT_EQ(s.open_statements("lite"), 1U);
    // Clears any dialog left by the refused switch, so that the rollback below starts with none
    // open.
    s.modal.reset();
    tabs::apply_console_action(s, id, tabs::console_action::Transaction{3});  // Rollback
    // The count alone is not enough: the transaction must also have finished ending before the
    // mode can be changed.
    ASSERT_TRUE(frames_until([&] { return s.open_statements("lite") == 0 && !s.connections.at("lite").tx_ending; }))
        << s.status_text;
    EXPECT_EQ(s.status_text, "lite : Rollback, 1 instruction(s) annulée(s)");
    // With nothing held, the return to automatic takes effect within the call, so no frame is
    // drawn before the checks.
    tabs::apply_console_action(s, id, tabs::console_action::Transaction{0});
    EXPECT_EQ(s.connections.at("lite").tx_mode, app::TxMode::Automatic);
    EXPECT_EQ(s.status_text, "lite : mode de transaction automatique");
}

TEST(ConsoleToolbar, ScopeChoicesAndTheTransactionView) {
    const std::vector<engine::ops::TableGroup> redis{{"db0", {}}, {"db1", {}}, {"other", {}}};
    // For Redis, "db0" becomes "0", while a name not of that form is kept. For MongoDB "db1" is an
    // ordinary name and stays whole, and the order given is kept.
    EXPECT_EQ(tabs::console_scope_choices(engine::config::DbType::Redis, redis),
              (std::vector<std::string>{"0", "1", "other"}));
    const std::vector<engine::ops::TableGroup> mongo{{"db1", {}}, {"admin", {}}};
    EXPECT_EQ(tabs::console_scope_choices(engine::config::DbType::MongoDB, mongo),
              (std::vector<std::string>{"db1", "admin"}));

    using Kind = tabs::TxView::Kind;
    EXPECT_EQ(tabs::tx_view_of(app::tx_view::NotOpen{}).kind, Kind::NotOpen);
    EXPECT_EQ(tabs::tx_view_of(app::tx_view::Auto{}).kind, Kind::Auto);
    EXPECT_EQ(tabs::tx_view_of(app::tx_view::ManualStarting{}).kind, Kind::Starting);
    const auto manual = tabs::tx_view_of(app::tx_view::Manual{.busy = true, .pending = 4, .active = true, .failed = false});
    EXPECT_EQ(manual.kind, Kind::Manual);
    EXPECT_TRUE(manual.busy);
    EXPECT_EQ(manual.pending, 4U);
    EXPECT_TRUE(manual.active);
    EXPECT_FALSE(manual.failed);
}

TEST(ConsoleHighlight, LongOrUntiledTextsAreGreyAndKnownNamesAreTeal) {
    const std::vector<std::string> names{"email"};
    widgets::LayoutJob job;
    job.text = "SELECT email, other FROM t";
    editor::highlight_sql(job, names, true);
    ASSERT_FALSE(job.sections.empty());
    // Finds the section covering a byte; sections are half-open, so `end` belongs to the next one.
    // It gives 0 where none covers the byte.
    auto colour_at = [&](std::size_t byte) {
        for (const auto& section : job.sections) {
            if (byte >= section.begin && byte < section.end) {
                return section.colour;
            }
        }
        return ImU32{0};
    };
    EXPECT_EQ(colour_at(0), editor::HIGHLIGHT_PALETTE[1][0]);  // keyword
    // Byte offsets in the text: SELECT fills 0 to 5, email starts at 7 and other at 14. The two
    // names differ only in that email is in the list of known names.
    EXPECT_EQ(colour_at(7), editor::HIGHLIGHT_PALETTE[1][7]);  // known name
    EXPECT_EQ(colour_at(14), editor::HIGHLIGHT_PALETTE[1][6]);
    EXPECT_EQ(job.sections.back().end, job.text.size());

    for (const std::size_t size : {editor::MAX_HIGHLIGHT_BYTES, editor::MAX_HIGHLIGHT_BYTES + 1}) {
        widgets::LayoutJob big;
        // "SELECT " is 7 bytes long, so the finished text has exactly `size` bytes: one text right
        // at the limit, still coloured, and one a single byte over, left plain.
        big.text = std::string(size - 7, 'a');
        big.text.insert(0, "SELECT ");
        editor::highlight_sql(big, {}, false);
        EXPECT_EQ(big.sections.empty(), size > editor::MAX_HIGHLIGHT_BYTES) << size;
        if (size > editor::MAX_HIGHLIGHT_BYTES) {
            EXPECT_EQ(big.colour, editor::PLAIN_TEXT_COLOUR);
        }
    }
    // The key must change with the flag and with the known names, since both change the colours of
    // the same text.
    EXPECT_NE(editor::sql_colouring_key(names, true), editor::sql_colouring_key(names, false));
    EXPECT_NE(editor::sql_colouring_key(names, true), editor::sql_colouring_key({}, true));
}

// Each press of a double click reaches the window at least two frames after the other.
// With frames slower than a double click is long (software rendering under load) a
// double click on an explorer table, with the console of the connection in front, once
// opened nothing: the double click is now told by when the presses came.
TEST_F(ConsoleWindow, ADoubleClickOnAnExplorerTableOpensItsDataTabWhileTheConsoleIsShownAndFramesAreSlow) {
    auto& s = app->state();
    ASSERT_NO_FATAL_FAILURE(connect_lite());
    ASSERT_EQ(s.tabs.size(), 1U);
    ASSERT_NE(tab().console(), nullptr);
    // Expands the connection's node; its tables have no rows in the explorer until then.
    app->explorer_state().flags.set(explorer::connection_node_id("lite"), true);
    // Where the table's name was drawn last frame.
    const auto table_label = [&]() -> std::optional<ImVec2> {
        // Gives no position while the table's row does not exist or its label has not been drawn,
        // so it also serves as the condition to wait on.
        const auto& rows = app->explorer_state().cache.rows;
        for (const auto& row : rows ? rows->rows : std::vector<explorer::ExplorerRow>{}) {
            if (row.kind == explorer::RowKind::Table) {
                const auto& labels = app->explorer_geometry().labels;
                const auto at = labels.find(explorer::explorer_row_id(row));
                return at == labels.end() ? std::nullopt : std::optional(at->second);
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(frames_until([&] { return table_label().has_value(); }));
    const ImVec2 table = *table_label();
    // Two presses `gap` seconds apart, stamped as the host stamps them, over 200 ms frames.
    ui.set_frame_seconds(0.2);
    const auto two_clicks = [&](double start, double gap) {
        ui.move(table);
        frame();
        for (double t : {start, start + gap}) {
            // Both presses and their releases, each 20 ms later, are queued before any frame is
            // drawn, as happens when frames lag behind the mouse.
            ui.send(widgets::PointerButton{0, true, {}, widgets::EventTime{t, t}});
            ui.send(widgets::PointerButton{0, false, {}, widgets::EventTime{t + 0.02, t + 0.02}});
        }
        ui.settle([this](widgets::Ui& u) { app->update(u); }, 20);
    };
    two_clicks(100.0, 0.5);  // two single clicks: nothing opens
    EXPECT_EQ(s.tabs.size(), 1U);
    EXPECT_TRUE(s.data_tabs.empty());
    // Starts ten seconds after the first pair, so that no press of that pair can count with these.
    two_clicks(110.0, 0.08);
    ASSERT_EQ(s.tabs.size(), 2U);
    ASSERT_EQ(s.data_tabs.size(), 1U);
    EXPECT_EQ(s.data_tabs.begin()->first, tab().id);
    EXPECT_EQ(s.data_tabs.begin()->second.table, "\"main\".\"users\"");
}

TEST(ConsoleSchema, TableNamesAndReferencesFollowTheSchemas) {
    app::OpenConnection open;
    open.config.db_type = engine::config::DbType::Postgres;
    open.config.hidden_schemas = {"secret"};
    open.tables = {{"public", {"users", "a.b"}}, {"sales", {"orders"}}, {"secret", {"keys"}}};
    editor::ConnectionSchema schema(&open);
    // With several schemas the names carry their schema, and "a.b" is quoted because its dot would
    // read as a separator. The hidden schema's table is left out.
    EXPECT_EQ(schema.table_names(), (std::vector<std::string>{"public.users", "public.\"a.b\"", "sales.orders"}));
    const engine::sql::IdentifierQuotes dq{'"', '"'};
    // Matching ignores case, but the answer uses the stored spelling, quoted. A schema that is
    // named must match: orders is not looked for outside public.
    EXPECT_EQ(editor::resolve_table_ref(open.tables, {"Users", "PUBLIC", std::nullopt}, dq), "\"public\".\"users\"");
    EXPECT_EQ(editor::resolve_table_ref(open.tables, {"orders", "public", std::nullopt}, dq), std::nullopt);
    // No value means the table is known but its columns are not loaded yet; an empty list, as for
    // "nope", means there is no such table to wait for.
    EXPECT_FALSE(schema.columns({"users", std::nullopt, std::nullopt}).has_value());  // not loaded yet
    EXPECT_TRUE(schema.columns({"nope", std::nullopt, std::nullopt})->empty());

    app::OpenConnection single;
    single.tables = {{"main", {"zeta", "alpha"}}};
    // With a single schema the prefix is dropped, and the names come out sorted.
    EXPECT_EQ(editor::ConnectionSchema(&single).table_names(), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_TRUE(editor::ConnectionSchema(nullptr).table_names().empty());
    EXPECT_EQ(editor::console_placeholder(engine::config::DbType::Redis), "GET clé");
    EXPECT_EQ(editor::console_placeholder(engine::config::DbType::MongoDB), "db.collection.find({})");
    EXPECT_EQ(editor::console_placeholder(std::nullopt), "SELECT * FROM …");
    // Leading blank lines and spaces are skipped, and the ellipsis appears only when more text
    // follows the line shown.
    EXPECT_EQ(tabs::first_line_ellipsis("\n  first\nsecond\n"), "first …");
    EXPECT_EQ(tabs::first_line_ellipsis("  one  "), "one");
    // Both heights are cut: 500 comes down to 60 against 150, and 900 to 880 against 1000, which
    // leaves 120 over.
    EXPECT_EQ(tabs::clamp_editor_height(500.0F, 150.0F), 60.0F);
    EXPECT_EQ(tabs::clamp_editor_height(900.0F, 1000.0F), 880.0F);
}

}  // namespace
}  // namespace ql::gui
