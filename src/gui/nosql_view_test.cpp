// The real window frame over a Redis keys tab and a MongoDB documents tab (test servers):
// the first scan and the first page start by themselves when the tab is drawn, and the
// answers show in the next frames.
#include "gui/frame.hpp"
#include "gui/dialog_testing.hpp"
#include "gui/app/nosql_dialogs.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/app/explorer_data.hpp"

#include "gui/explorer/actions.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/headless.hpp"
#include "base/text.hpp"
#include "gui/app_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace ql::gui {
namespace {

using namespace std::chrono_literals;

// Runs the whole application without a real window, against a live server. Nothing advances
// between frames, so each wait has to draw frames until its condition holds.
struct NosqlWindow : ::testing::Test {
    widgets::HeadlessUi ui;
    // Declared after `ui` because the App is built on its context: members are destroyed in
    // reverse order, so the App goes first.
    std::unique_ptr<App> app;

    // The update variable is set before the App is constructed, so it is already in place for the
    // code that reads it. A failed ASSERT leaves only this function, not the test that called it.
    void start(engine::config::ConnectionConfig config) {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        // Settings live in memory and hold just the connection under test. They must be filled
        // before the pointer is moved into the App.
        auto storage = std::make_unique<app::testing::MemoryStorage>();
        storage->config.connections = {config};
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        app = std::make_unique<App>(context, nullptr, std::move(storage));
        // Only starts the connection; the loop below draws frames until it is listed, and a
        // failure prints the status text.
        app->state().connect(config.name);
        ASSERT_TRUE(frames_until([&] { return app->state().connections.contains(config.name); }))
            << app->state().status_text;
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) { app->update(u); });
    }
    // The `gui::` qualifier is required, since the member of the same name would otherwise hide
    // the free function.
    template <typename Pred>
    bool frames_until(Pred pred) {
        return gui::frames_until([this] { frame(); }, pred);
    }
    // db15 emptied, then given these keys, each waited for (the caller holds "redis-db15").
    void fresh_db15(const std::vector<std::pair<std::string, engine::nosql::redis::RedisValue>>& keys) {
        auto& state = app->state();
        // Uses the connection name "redis", so the configuration passed to `start` must carry that
        // name.
        app::start_destructive_nosql(state, "redis", worker::nosql_write::FlushDb{15});
        ASSERT_TRUE(frames_until([&] { return state.status_text == "Base db15 vidée"; }));
        for (const auto& [key, value] : keys) {
            // Without this, the " créée" left by the previous key would satisfy the wait before
            // the current key is written.
            state.status_text.clear();
            app::start_destructive_nosql(state, "redis", worker::nosql_write::CreateKey{15, key, value, std::nullopt});
            ASSERT_TRUE(frames_until([&] { return state.status_text.ends_with(" créée"); })) << state.status_text;
        }
    }
};

// Checks that the counts arrive from the connection alone, with no tab opened and no database
// expanded.
TEST_F(NosqlWindow, ARedisConnectReadsTheKeyCountsBeforeAnyDatabaseIsExpanded) {
    QL_REQUIRE_REDIS_CONFIG(config);
    // Held although this test writes nothing, because the other Redis tests here empty and refill
    // db15 under the same name.
    test::FixtureLock lock("redis-db15");
    start(*config);
    auto& state = app->state();
    const auto& open = state.connections.at("redis");
    ASSERT_TRUE(frames_until([&] { return open.key_counts.has_value(); }));
    // No tree loaded and none loading: the counts did not come from a key scan.
    EXPECT_TRUE(open.key_trees.empty());
    EXPECT_TRUE(open.keys_loading.empty());
}

// The test only opens the tab and draws frames; it asks for neither the scan nor the value.
TEST_F(NosqlWindow, AKeysTabScansWhenDrawnAndShowsTheChosenValue) {
    QL_REQUIRE_REDIS_CONFIG(config);
    test::FixtureLock lock("redis-db15");
    start(*config);
    auto& state = app->state();
    // One hash with one field, which is why one listed key and one value row are expected below.
    fresh_db15({{"user:1", engine::nosql::redis::HashValue{{{"f", "v"}}}}});

    // The third argument preselects the key, so its value is loaded along with the list.
    const worker::TabId id = state.open_keys_tab("redis", 15, std::string("user:1"));
    ASSERT_TRUE(frames_until([&] {
        // The tab is looked up again in each frame instead of keeping a pointer across updates.
        const auto* keys = state.find_tab(id)->keys();
        return keys->scanned && keys->value.has_value();
    }));
    const auto* keys = state.find_tab(id)->keys();
    ASSERT_EQ(keys->keys.size(), 1U);
    EXPECT_EQ(keys->value_grid.rows.size(), 1U);
    EXPECT_EQ(state.find_tab(id)->title, "db15");
    // Emptied from outside the tab. The list must clear without any action on the tab itself.
    app::start_destructive_nosql(state, "redis", worker::nosql_write::FlushDb{15});
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->keys()->keys.empty(); }));
}

TEST_F(NosqlWindow, ADocumentsTabLoadsItsFirstPageWhenDrawnAndRunsItsPipeline) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    // The process id keeps two runs on the same server from sharing a database.
    const std::string db = fmt::format("qlview_{}", ::getpid());
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::CreateCollection{db, "c"});
    ASSERT_TRUE(frames_until([&] { return state.status_text.starts_with("Collection "); }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "c");
    ASSERT_TRUE(frames_until([&] {
        const auto* docs = state.find_tab(id)->documents();
        // The page and the row count are separate optional values, so the wait covers both.
        return docs->documents.has_value() && docs->row_count.has_value();
    }));
    // The mode is set directly and one frame drawn in it before the pipeline runs.
    state.find_tab(id)->documents()->mode = tabs::DocumentsMode::Aggregation;
    frame();
    state.run_documents_pipeline(id);
    ASSERT_TRUE(frames_until([&] { return state.find_tab(id)->documents()->aggregation.has_value(); }));
    // Removes the database this run created, so the server does not gather one per process.
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

// The find bar and the pipeline complete the collection's field names: the first word
// typed has the collection sampled (nested fields as dotted paths), and the list fills in
// when the sample is read.
TEST_F(NosqlWindow, TheFindInputsAndThePipelineCompleteTheCollectionsFields) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    const std::string db = fmt::format("qlfind_{}", ::getpid());
    const worker::TabId console = state.open_console_tab("mongo", "");
    // Gives the console its database, so that `db.people` in the script lands in the one the test
    // reads later.
    state.find_tab(console)->console()->nosql_scope = db;
    // The two documents have different fields, so completion must merge them: `nickname` is only
    // in the second and `address.city` only in the first.
    state.run_console_at_cursor(
        console, tabs::run_request::Script{"db.people.insertMany([{_id: 1, name: \"Ada\", age: 31, address: {city: "
                                           "\"Lyon\"}}, {_id: 2, nickname: \"B\"}])"});
    ASSERT_TRUE(frames_until([&] { return !state.find_tab(console)->slots[worker::Slot::Run]; }));
    // The Run slot also empties when a script fails, so the log entry has to be checked
    // separately.
    ASSERT_TRUE(state.find_tab(console)->console()->log.back().ok) << state.find_tab(console)->console()->log.back().summary;
    // The explorer's list of collections, read again now that the collection exists.
    app::load_tables(state, "mongo");
    // Waits for this database with at least one collection, because a group could be listed before
    // its contents.
    ASSERT_TRUE(frames_until([&] {
        const auto& groups = state.connections.at("mongo").tables;
        return std::ranges::any_of(groups, [&](const auto& g) { return g.name == db && !g.tables.empty(); });
    }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "people");
    auto* docs = state.find_tab(id)->documents();
    ASSERT_TRUE(frames_until([&] { return docs->documents && !docs->documents->documents.empty(); }));

    // What the popup offers, in name order (the sample decides its own order); a dotted
    // path is written as a quoted key.
    const auto offered = [](const engine::console::CompletionState& completion) {
        // Sorted so that the checks compare which names are offered and not the order the sample
        // gave them.
        std::vector<std::string> names;
        for (const auto& item : completion.items) {
            names.push_back(item.insert_text);
        }
        std::ranges::sort(names);
        return names;
    };
    // Types `start` then `word` into the field; true once the popup offers the fields.
    const auto type_into = [&](widgets::WidgetId field, engine::console::CompletionState& completion,
                               const std::string& start, const std::string& word) {
        // Focus is requested first and frames are drawn before any typing, so that the characters
        // go to this field.
        ui.context().focus().request(field);
        frame();
        frame();
        ui.type(start);
        frame();
        ui.type(word);
        return frames_until([&] { return completion.open && !completion.items.empty(); });
    };
    // Rebuilds the identifier of one find input from the tab, the bar and its index; it must match
    // the one the view composes.
    const auto bar = [&](std::size_t input) { return widgets::WidgetId::of("doc", id).with("doc_bars").with(input); };

    ASSERT_TRUE(type_into(bar(0), docs->find_completion[0], "{ ", "n"));
    // Typing "n" keeps `name` and `nickname` and leaves out `age` and the address fields.
    EXPECT_EQ(offered(docs->find_completion[0]), (std::vector<std::string>{"name", "nickname"}));
    const auto& items = docs->find_completion[0].items;
    // The popup's own order is not known in advance, so the position of `name` is looked up and
    // ArrowDown is pressed that many times: none if it is first, once if it is second.
    const auto name = std::ranges::find(items, std::string("name"), &engine::sql::CompletionItem::insert_text);
    for (auto at = items.begin(); at != name; ++at) {
        ui.tap(widgets::Key::ArrowDown);
        frame();
    }
    ui.tap(widgets::Key::Enter);
    frame();
    frame();
    // The accepted name replaces the typed "n" instead of being added after it, which would give
    // "nname".
    EXPECT_EQ(docs->filter_input, "{ name");

    ASSERT_TRUE(type_into(bar(1), docs->find_completion[1], "{ ", "a"));
    // The dotted path comes first because its opening quote sorts before any letter.
    EXPECT_EQ(offered(docs->find_completion[1]), (std::vector<std::string>{"\"address.city\"", "address", "age"}));

    ASSERT_TRUE(type_into(bar(2), docs->find_completion[2], "{ ", "add"));
    // The longer prefix drops `age` and keeps both address entries.
    EXPECT_EQ(offered(docs->find_completion[2]), (std::vector<std::string>{"\"address.city\"", "address"}));

    docs->mode = tabs::DocumentsMode::Aggregation;
    // Set directly as text, so that only the stage's content is typed and completed.
    docs->pipeline = "[ { $match: ";
    frame();
    ASSERT_TRUE(type_into(widgets::WidgetId::of("doc_pipeline", id), docs->pipeline_completion, "{ ", "ag"));
    EXPECT_EQ(offered(docs->pipeline_completion), (std::vector<std::string>{"age"}));
    // One sample, kept, served all four inputs.
    EXPECT_EQ(state.connections.at("mongo").table_details.size(), 1U);

    app::start_destructive_nosql(state, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

// Adds the steps a user takes in a dialog: have it drawn, press a button by its label, look at its
// state.
struct NosqlDialogs : NosqlWindow {
    void show() {
        show_dialog([this] { frame(); });
    }
    // The label must be the text on the button, since that is how the position to click is found.
    void click(std::string_view label) {
        click_dialog_button(ui, *app, label, [this] { show(); });
    }
    // Gives null both when no dialog is open and when another type is. The pointer leads into the
    // application's state, so it holds only while that dialog stays open.
    template <typename T>
    T* open_dialog() {
        auto& modal = app->state().modal;
        return modal ? std::get_if<T>(&*modal) : nullptr;
    }
};

// Rename from the keys tab, delete from the explorer and a console's FLUSHDB each wait for
// their dialog, then write exactly the key they were opened on (its bytes not UTF-8).
TEST_F(NosqlDialogs, RedisWritesWaitForTheirDialogsAndTouchTheExactKey) {
    QL_REQUIRE_REDIS_CONFIG(config);
    test::FixtureLock lock("redis-db15");
    start(*config);
    auto& state = app->state();
    namespace redis = engine::nosql::redis;
    // Two bytes, the second of which cannot occur in UTF-8, so any step that treated the key as
    // text would miss it.
    const std::string odd("k\xff", 2);
    // "keep" is the bystander: it must survive the rename and the deletion.
    fresh_db15({{odd, redis::StringValue{"v"}}, {"keep", redis::StringValue{"v"}}});
    const worker::TabId id = state.open_keys_tab("redis", 15, odd);
    // Redis gives no order for scanned keys, so the names are sorted before comparison.
    auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& k : state.find_tab(id)->keys()->keys) {
            names.push_back(k.key);
        }
        std::ranges::sort(names);
        return names;
    };
    ASSERT_TRUE(frames_until([&] { return listed().size() == 2; }));

    // The action names no key; it works on the one selected when the tab was opened.
    state.apply_keys_tab_action(id, tabs::keys_action::RenameKey{});
    show();
    auto* rename = open_dialog<dialogs::NameInputDialog>();
    ASSERT_NE(rename, nullptr);
    // The dialog shows the odd byte in escaped form, while the rename still has to hit the raw
    // key.
    EXPECT_EQ(rename->text, "\"k\\xff\"");
    rename->text = "renamed";
    click("Renommer");
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Clé \"k\\xff\" renommée en renamed"; }))
        << state.status_text;
    // The status and the refreshed list are awaited separately, as the message alone does not show
    // what the tab lists.
    ASSERT_TRUE(frames_until([&] { return listed() == std::vector<std::string>{"keep", "renamed"}; }));

    // This path names its key explicitly and does not depend on the tab's selection.
    explorer::apply_explorer_action(state, app->explorer_state(), {}, explorer::action::DeleteKey{"redis", 15, "renamed"});
    show();
    ASSERT_NE(open_dialog<dialogs::ConfirmDialog>(), nullptr);
    click("Supprimer");
    ASSERT_TRUE(frames_until([&] { return state.status_text == "Clé renamed supprimée"; })) << state.status_text;
    ASSERT_TRUE(frames_until([&] { return listed() == std::vector<std::string>{"keep"}; }));

    const worker::TabId console = state.open_console_tab("redis", "");
    // SELECT comes first so that FLUSHDB hits the database this test holds the lock for.
    const tabs::RunRequest flush = tabs::run_request::Script{"SELECT 15\nFLUSHDB"};
    state.run_nosql_console(console, flush, false);
    show();
    ASSERT_NE(open_dialog<app::DangerousCommandDialog>(), nullptr);
    EXPECT_TRUE(state.status_text.starts_with("Confirmation demandée")) << state.status_text;
    // Refusing must leave no dialog, restore the idle status and start no job in the Run slot.
    ui.tap(widgets::Key::Escape);
    show();
    EXPECT_FALSE(state.modal);
    EXPECT_EQ(state.status_text, "Prêt") << "the question no longer stands";
    EXPECT_FALSE(state.find_tab(console)->slots[worker::Slot::Run].has_value());  // nothing was sent

    // The same request asks again: the earlier refusal has not settled the matter.
    state.run_nosql_console(console, flush, false);
    show();
    click("Exécuter quand même");
    ASSERT_TRUE(frames_until([&] { return !state.find_tab(console)->slots[worker::Slot::Run].has_value(); }));
    EXPECT_FALSE(state.status_text.starts_with("Confirmation demandée")) << "stale after the command ran";
    // Asks the keys tab for its page again, then waits for the empty list that proves the flush
    // took place.
    state.apply_keys_tab_action(id, tabs::keys_action::LoadPage{false});
    ASSERT_TRUE(frames_until([&] { return listed().empty(); }));
}

// Value grid edits reach the server from the grid's own save, and from "Submit" in the
// question asked when another key is chosen over them: the hash stays a hash holding the
// edited and the added field, and only then is the other key shown.
TEST_F(NosqlDialogs, ValueGridEditsAreSavedDirectlyAndBeforeAnotherKeyIsShown) {
    QL_REQUIRE_REDIS_CONFIG(config);
    test::FixtureLock lock("redis-db15");
    start(*config);
    auto& state = app->state();
    namespace redis = engine::nosql::redis;
    // The hash is edited; the string gives the test another key to move to.
    fresh_db15({{"h", redis::HashValue{{{"f", "v"}}}}, {"s", redis::StringValue{"x"}}});

    const worker::TabId id = state.open_keys_tab("redis", 15, std::string("h"));
    auto& keys = *state.find_tab(id)->keys();
    // The key name alone is not enough: the value must match as well, and the Value slot must be
    // empty so that no load is still under way.
    const auto shown = [&](const std::string& key, const redis::RedisValue& value) {
        return frames_until([&] {
            return keys.selected_key == key && keys.value && keys.value->value == value &&
                   !state.find_tab(id)->slots[worker::Slot::Value].has_value();
        });
    };
    ASSERT_TRUE(shown("h", redis::HashValue{{{"f", "v"}}}));
    // Both keys must be listed before their row numbers are used further down.
    ASSERT_TRUE(frames_until([&] { return keys.keys.size() == 2; }));

    // Adds field "g" with value "2": column 0 holds the field name and column 1 its value. The
    // open cell edit is cancelled before the cells are set directly.
    grid::add_inserted_row(keys.value_grid_state, keys.value_grid);
    grid::cancel_cell_edit(keys.value_grid_state);
    grid::set_cell_value(keys.value_grid_state, keys.value_grid, grid::RowKind::Inserted, 0, 0, "g");
    grid::set_cell_value(keys.value_grid_state, keys.value_grid, grid::RowKind::Inserted, 0, 1, "2");
    state.apply_keys_tab_action(id, tabs::keys_action::SaveValueEdits{});
    ASSERT_TRUE(frames_until([&] { return state.status_text == "1 modification(s) appliquée(s)"; }))
        << state.status_text;
    // Read back as a whole value, which shows that the untouched field "f" was kept beside the new
    // one.
    ASSERT_TRUE(shown("h", redis::HashValue{{{"f", "v"}, {"g", "2"}}}));

    // Changes "f" from "v" to "w" and leaves it unsaved, so that choosing another key has
    // something to ask about.
    grid::set_cell_value(keys.value_grid_state, keys.value_grid, grid::RowKind::Row, 0, 1, "w");
    // The scan order is not fixed, so the row of "s" is searched for. With two keys it is 0 or 1,
    // and 1 - other is the row of "h".
    const auto other = std::ranges::find(keys.keys, std::string("s"), &redis::KeyInfo::key) - keys.keys.begin();
    state.select_key_row(id, static_cast<std::size_t>(other));
    show();
    ASSERT_NE(open_dialog<app::PendingChangesDialog>(), nullptr);
    EXPECT_EQ(keys.selected_key, "h");  // nothing moves before the answer
    // Applies the edit first and then carries on to the key that was chosen, so "s" appears
    // without being selected again.
    click("Submit");
    ASSERT_TRUE(shown("s", redis::StringValue{"x"}));
    state.select_key_row(id, static_cast<std::size_t>(1 - other));
    // Going back to "h" must show the submitted "w", not the value from before the edit.
    ASSERT_TRUE(shown("h", redis::HashValue{{{"f", "w"}, {"g", "2"}}}));
    EXPECT_EQ(keys.value_info->key_type.kind, redis::RedisType::Kind::Hash);
}

// A document written through the editor, then the collection emptied through the
// explorer's confirmation: each shows in the documents tab once its job has ended.
TEST_F(NosqlDialogs, TheDocumentEditorAndTheEmptyConfirmationWriteToTheCollection) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    const std::string db = fmt::format("qldialogs_{}", ::getpid());
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::CreateCollection{db, "c"});
    ASSERT_TRUE(frames_until([&] { return state.status_text.starts_with("Collection "); }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "c");
    // The documents of the page on screen.
    auto count = [&]() -> std::optional<std::size_t> {
        const auto* docs = state.find_tab(id)->documents();
        return docs->documents ? std::optional(docs->documents->documents.size()) : std::nullopt;
    };
    ASSERT_TRUE(frames_until([&] { return count() == 0U; }));

    // With true as second argument the editor opens for a new document; the next test passes false
    // to open the one under the cursor.
    state.ask_document_editor(id, true, false);
    show();
    auto* editor = open_dialog<dialogs::DocumentEditorDialog>();
    ASSERT_NE(editor, nullptr);
    editor->text = "{ name: \"Ada\", n: 1 }";
    frame();
    click("Enregistrer");
    // The tab is not asked to reload; the new document has to show up after the save by itself.
    ASSERT_TRUE(frames_until([&] { return count() == 1U; })) << state.status_text;

    // Only opens the question. The collection is emptied once "Vider" is clicked.
    explorer::apply_explorer_action(state, app->explorer_state(), {},
                                    explorer::action::ClearCollection{"mongo", db, "c"});
    show();
    ASSERT_NE(open_dialog<dialogs::ConfirmDialog>(), nullptr);
    click("Vider");
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Collection {}.c vidée", db); }))
        << state.status_text;
    // The status reports the job's end, and the page must then follow down to 0 documents.
    ASSERT_TRUE(frames_until([&] { return count() == 0U; }));
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

// "Modifier le document" writes back the fields the user never touched with every byte
// they had (ImGui's field turned a character above U+FFFF into U+FFFD), with what was typed.
TEST_F(NosqlDialogs, EditingADocumentKeepsTheFieldsNotTouchedByteForByte) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    namespace wt = widgets::testing;
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    const std::string db = fmt::format("qlfields_{}", ::getpid());
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::CreateCollection{db, "c"});
    ASSERT_TRUE(frames_until([&] { return state.status_text.starts_with("Collection "); }));
    const worker::TabId id = state.open_documents_tab("mongo", db, "c");
    auto* docs = state.find_tab(id)->documents();
    // Waits for a page that is loaded and empty, so that the later size of 1 can only come from
    // the save.
    ASSERT_TRUE(frames_until([&] { return docs->documents && docs->documents->documents.empty(); }));

    // The text values of the table (a BSON string is UTF-8: the stray bytes and the NUL stay out).
    std::vector<std::string> values;
    // The `_id` is fixed by the test instead of being left for the server to generate.
    std::string fields = "{ _id: 1";
    for (const auto& value : wt::byte_cases()) {
        if (value.text.find('\0') != std::string::npos || !base::is_valid_utf8(value.text)) continue;
        // The number is the size before the push, so field f0 holds values[0], f1 holds values[1],
        // and the final loop can pair them up.
        fields += fmt::format(", f{}: \"{}\"", values.size(), value.text);
        values.push_back(value.text);
    }
    state.ask_document_editor(id, true, false);
    show();
    auto* editor = open_dialog<dialogs::DocumentEditorDialog>();
    ASSERT_NE(editor, nullptr);
    // Placed in the editor directly, so the first save does not depend on how the text field
    // treats these characters.
    editor->text = fields + " }";
    frame();
    click("Enregistrer");
    ASSERT_TRUE(frames_until([&] { return docs->documents && docs->documents->documents.size() == 1U; }))
        << state.status_text;

    // Opened on the document, one field typed in before the closing brace, saved.
    docs->documents_grid.cursor = {grid::RowKind::Row, 0, 0};
    // Opens the document under the grid cursor, which was just put on row 0.
    state.ask_document_editor(id, false, false);
    show();
    // Fetched again because the first editor has closed and its pointer no longer refers to an
    // open dialog.
    editor = open_dialog<dialogs::DocumentEditorDialog>();
    ASSERT_NE(editor, nullptr);
    const auto field = widgets::WidgetId::of("document_editor");
    ui.context().focus().request(field);
    show();
    // Typing goes to whichever field has focus, so this is checked before any key is sent.
    ASSERT_TRUE(ui.context().focus().has(field));
    ui.tap(widgets::Key::End, widgets::kCtrl);
    ui.key(widgets::Key::None, false);
    const std::size_t brace = editor->text.rfind('}');
    ASSERT_NE(brace, std::string::npos);
    // Moves left once for each byte from the brace to the end: once if the brace is last, twice if
    // a newline follows it. Bytes and cursor steps agree as long as that tail is ASCII.
    for (std::size_t i = brace; i < editor->text.size(); ++i) ui.tap(widgets::Key::ArrowLeft);
    // Goes in just before the brace, with a leading comma that separates it from the field already
    // there.
    ui.type(fmt::format(", typed: \"{}\" ", wt::kTyped));
    ui.settle([this](widgets::Ui& u) { app->update(u); }, 100);
    ASSERT_NE(editor->text.find("typed"), std::string::npos) << editor->text;
    click("Enregistrer");
    // The page already held one document before this save, so its size proves nothing. The new
    // "typed" column is what shows that the page was read again.
    ASSERT_TRUE(frames_until([&] {
        return docs->documents && docs->documents->documents.size() == 1U &&
               std::ranges::find(docs->documents->grid.columns, std::string("typed"),
                                 &engine::records::Column::name) != docs->documents->grid.columns.end();
    })) << state.status_text;
    const auto& grid = docs->documents->grid;
    // Finds the cell by column name, so the check does not depend on the order of the columns.
    const auto cell = [&](const std::string& name) {
        const auto at =
            std::ranges::find(grid.columns, name, &engine::records::Column::name) - grid.columns.begin();
        return std::string(grid.rows[0][static_cast<std::size_t>(at)]);
    };
    // Compares each untouched value with the original string, byte for byte.
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(cell(fmt::format("f{}", i)), values[i]) << "field f" << i;
    }
    EXPECT_EQ(cell("typed"), wt::kTyped);
    app::start_destructive_nosql(state, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
}

// The export and import dialog's request reaches its job: a file imported into a collection,
// the collection exported to a folder, and a second export that leaves the file it finds.
TEST_F(NosqlDialogs, TheTransferDialogImportsThenExportsWithoutReplacingAFile) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    start(app::testing::mongo_test_config(url));
    auto& state = app->state();
    const std::string db = fmt::format("qltransfer_{}", ::getpid());
    const auto folder = std::filesystem::temp_directory_path() / db;
    // Clears what an earlier run with the same process id may have left, since an existing file
    // would change the export's result.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Written in the very form the export is expected to produce, so that the exported file can be
    // compared with it directly.
    const std::string lines = "{\"_id\":1,\"name\":\"Ada\"}\n{\"_id\":2,\"name\":\"Bob\"}\n";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import reads it.
    std::ofstream(folder / "in.jsonl") << lines;
    // Requires an empty progress list as well as the right opening word, so a transfer still
    // running does not count as finished.
    auto finished = [&](std::string_view kind) {
        return frames_until([&] { return state.progress.empty() && state.status_text.starts_with(kind); });
    };

    app::open_transfer_dialog(state, "mongo", dialogs::TransferMode::Import, std::pair{db, std::string("c")});
    show();
    auto* import = open_dialog<dialogs::NosqlTransferDialog>();
    ASSERT_NE(import, nullptr);
    dialogs::add_import_files(*import, {folder / "in.jsonl"});
    show();  // the dialog takes its new size before its button is clicked
    click("Importer");
    ASSERT_TRUE(finished("Import")) << state.status_text;
    // One file out of one, and one line counted for each of the two documents.
    EXPECT_EQ(state.status_text, "Import (mongo) : 1/1 table(s), 2 ligne(s)");

    // Run twice with the same folder and format, so the second run meets the file already in
    // place. A failed ASSERT inside returns from the lambda only.
    auto export_once = [&] {
        app::open_transfer_dialog(state, "mongo", dialogs::TransferMode::Export, std::pair{db, std::string("c")});
        show();
        auto* d = open_dialog<dialogs::NosqlTransferDialog>();
        ASSERT_NE(d, nullptr);
        d->folder = folder / "out";
        d->format = dialogs::TransferFormat::JsonLines;
        // Replaces the dialog's selection with this single collection, ticked, so that just one
        // file is written.
        std::get<dialogs::nosql_kind::Mongo>(d->kind).collections = {{db, "c", true}};
        show();
        click("Exporter");
        ASSERT_TRUE(finished("Export")) << state.status_text;
    };
    export_once();
    EXPECT_EQ(state.status_text, "Export (mongo) : 1/1 table(s), 2 ligne(s)");
    const auto file = folder / "out" / fmt::format("{}.c.jsonl", db);
    // Reopens the file on each call, so it gives what is on disk now.
    auto content = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(content(), lines);
    // Opening for output truncates, so the file now holds only this marker and an overwrite by the
    // export would be visible.
    std::ofstream(file) << "mine";
    export_once();
    // The refusal is reported as an error that names the file, not as a successful export of 0
    // tables.
    EXPECT_EQ(state.status_text,
              fmt::format("Export (mongo) : 1 erreur(s), première : {0}.c: {0}.c.jsonl existe déjà", db));
    // The marker is still there, so the existing file was left alone.
    EXPECT_EQ(content(), "mine");

    app::start_destructive_nosql(state, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(frames_until([&] { return state.status_text == fmt::format("Base {} supprimée", db); }));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ql::gui
