// The window application's documents and keys tabs against the test servers: requests from
// the tabs' actions, the jobs' answers applied to the tabs, confirmed operations refreshing
// what they changed, and transfers ending their progress entries.
#include "gui/app/app.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/app/nosql.hpp"
#include "gui/app/nosql_dialogs.hpp"

#include "app_fixtures.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/nosql/redis/bytes_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace ql::gui::app {
namespace {

namespace redis = engine::nosql::redis;

// Waits for pred while pumping the application: the tests get the answers of background jobs
// through drain_events, so pred is looked at right after each drain. Returns true as soon as pred
// holds, and after 20 seconds returns whatever pred then says. It must be called on the thread
// that owns the App, since both the drain and pred touch its state.
template <typename Pred>
bool settle(App& app, Pred pred) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        app.drain_events();
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look once the time is up, so the result is pred's own answer rather than a plain
    // false.
    return pred();
}

// Gives the index of a column by its name, as the grid calls expect it: with the columns _id,
// name, age, "age" gives 2. A name that is absent gives column_names.size(), one past the last
// column, so callers must ask for a column the page shows.
std::size_t column_of(const tabs::DocumentsState& docs, std::string_view name) {
    return static_cast<std::size_t>(std::ranges::find(docs.column_names, name) - docs.column_names.begin());
}

// True when no slot of the tab holds a job. The tab must be open, as its pointer is used
// unchecked. Free slots do not say what the last job brought, so the waits below usually pair this
// with a condition on the tab's contents.
bool idle(App& app, TabId id) {
    const Tab* tab = app.find_tab(id);
    return std::ranges::none_of(tab->slots.ids, [](const auto& slot) { return slot.has_value(); });
}

// Gives each test its own App over in-memory storage and a real runtime. The App comes last
// because it is built from the storage, the spawner and the runtime; members are destroyed in
// reverse order, so it also goes before them.
class NosqlTabs : public ::testing::Test {
protected:
    // Makes `config` the one saved connection and connects it. The assertions leave only this
    // helper when they fail, not the test that called it.
    void open(engine::config::ConnectionConfig config) {
        app_.config.connections = {config};
        app_.connect(config.name);
        // Being out of `connecting` means the attempt has ended, well or badly; the next assertion
        // tells which and shows the status text.
        ASSERT_TRUE(settle(app_, [&] { return !app_.connecting.contains(config.name); }));
        ASSERT_TRUE(app_.connections.contains(config.name)) << app_.status_text;
        // Connecting opens a console of its own. Dropping it lets a test count tabs from zero.
        app_.tabs.clear();
    }
    // A MongoDB console in `db` and the documents tab of its people collection, filled with
    // `documents` (an insertMany argument) and read in _id order.
    TabId open_people(const std::string& url, const std::string& db, const std::string& documents) {
        // The order matters here: the connection must exist before the console, the console before
        // run(), and the documents before the tab that reads them.
        open(testing::mongo_test_config(url));
        // Kept in the fixture so that run() can later change the collection without going through
        // the documents tab.
        console_ = app_.open_console_tab("mongo", "");
        // The console's scope decides which database `db` means in the scripts.
        app_.find_tab(console_)->console()->nosql_scope = db;
        run(fmt::format("db.people.insertMany({})", documents));
        const TabId tab = app_.open_documents_tab("mongo", db, "people");
        auto* docs = app_.find_tab(tab)->documents();
        // A fixed order makes row indexes meaningful in the tests: row 0 is _id 1. MongoDB sorts
        // numbers before ObjectIds, so a document added without an _id comes after the numbered
        // ones.
        docs->sort_input = "{_id: 1}";
        app_.apply_documents_change_or_confirm(tab, tabs::documents_change::ApplyFind{});
        EXPECT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->documents.has_value(); }));
        return tab;
    }
    // Runs a script in the fixture's console, which open_people must have opened first. It waits
    // for the console to be idle but does not look at its log, so a failed script shows only in
    // what the test checks next.
    void run(const std::string& script) {
        app_.run_console_at_cursor(console_, tabs::run_request::Script{script});
        ASSERT_TRUE(settle(app_, [&] { return idle(app_, console_); }));
    }
    TabId console_ = 0;
    testing::MemoryStorage files_;
    base::Runtime runtime_{0, 16};
    worker::RuntimeSpawner spawner_{runtime_};
    App app_{files_, spawner_, &runtime_};
};

// One key in database 15 goes through creation, edit, TTL changes, rename and export. Each step
// starts from the state the one before it left, so the order of the blocks cannot be changed
// freely.
TEST_F(NosqlTabs, KeysTabBrowsesEditsAndFollowsConfirmedOperations) {
    QL_REQUIRE_REDIS_CONFIG(config);
    // The test empties database 15 at its start and end, so it holds this lock until it returns to
    // keep out other tests that take the same one.
    test::FixtureLock lock("redis-db15");
    open(*config);
    constexpr std::uint8_t db = 15;
    // Starting from an empty database makes the key created below the only one, which the size
    // checks and the use of row 0 rely on.
    app::start_destructive_nosql(app_, "redis", worker::nosql_write::FlushDb{db});
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text == "Base db15 vidée"; })) << app_.status_text;
    // The byte 0xff never occurs in valid UTF-8, so this key survives only if it is handled as
    // bytes and not as text.
    const std::string odd = "odd\xff";
    // Created without a TTL, which is why its row reads "persistante" further down.
    app::start_destructive_nosql(app_, 
        "redis", worker::nosql_write::CreateKey{db, odd, redis::StringValue{"v1"}, std::nullopt});
    // The status left by the flush starts with "Base", so this prefix cannot match before the
    // creation has answered.
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text.starts_with("Clé "); })) << app_.status_text;

    const TabId tab = app_.open_keys_tab("redis", db, std::nullopt);
    EXPECT_EQ(app_.open_keys_tab("redis", db, std::nullopt), tab);  // found again, not doubled
    EXPECT_EQ(app_.tabs.size(), 1U);
    app_.apply_keys_tab_action(tab, tabs::keys_action::LoadPage{false});
    // Waits for `scanned` as well as for free slots, so the size check below reads the list of a
    // finished scan.
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && app_.find_tab(tab)->keys()->scanned; }));
    // This pointer is used to the end of the test, which opens and closes no tab from here on. A
    // step that does so must look the tab up again.
    auto* keys = app_.find_tab(tab)->keys();
    ASSERT_EQ(keys->keys.size(), 1U);

    // The row selects the key by its bytes; the string is read-only until edited as bytes.
    app_.select_key_row(tab, 0);
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && keys->value.has_value(); }));
    EXPECT_EQ(keys->selected_key, odd);
    // SaveString takes no arguments: the new text and its byte form are read from the tab, so both
    // are set before the action.
    keys->string_edit = "v2";
    keys->string_byte_form = true;
    app_.apply_keys_tab_action(tab, tabs::keys_action::SaveString{});
    // `string_edit` already holds "v2" from the test itself; `string_text` is the field that shows
    // the write has come back.
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && keys->string_text == "v2"; })) << app_.status_text;
    EXPECT_EQ(app_.status_text, "1 modification(s) appliquée(s)");

    // A TTL set, then cleared, from the value pane: the key's row in the list follows each
    // confirmed change without a new scan.
    ASSERT_EQ(keys->keys_grid.rows[0][2], "persistante");
    app_.apply_keys_tab_action(tab, tabs::keys_action::ApplyTtl{100});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && keys->ttl_input == "100"; })) << app_.status_text;
    ASSERT_TRUE(keys->keys[0].ttl.has_value());
    // The server counts the TTL down from the moment it is set, so the value read back may be a
    // little under 100.
    EXPECT_GT(*keys->keys[0].ttl, 90);
    // The expected text is built from the stored TTL and not from 100, so a second that passes
    // does not matter: 99 must show as "99 s".
    EXPECT_EQ(keys->keys_grid.rows[0][2], fmt::format("{} s", *keys->keys[0].ttl));
    app_.apply_keys_tab_action(tab, tabs::keys_action::ApplyTtl{std::nullopt});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && keys->ttl_input.empty(); })) << app_.status_text;
    EXPECT_EQ(keys->keys_grid.rows[0][2], "persistante");
    EXPECT_EQ(keys->keys.size(), 1U);

    // A rename confirmed elsewhere refreshes the tab's list and the explorer's tree.
    load_redis_keys(app_, "redis", db);
    // An entry in `key_trees` says that an answer has arrived, not that it was good; the wait
    // after the rename also checks has_value().
    ASSERT_TRUE(settle(app_, [&] {
        const auto& open = app_.connections.at("redis");
        return open.key_trees.contains(db) && open.key_counts.has_value();
    }));
    // A reload of the connection forgets the trees, and a scan started before it is dropped.
    load_redis_keys(app_, "redis", db);
    // The trees are dropped during the call itself, which is why the next line can check them
    // without a drain.
    load_tables(app_, "redis");
    EXPECT_TRUE(app_.connections.at("redis").key_trees.empty());
    // Something that must not happen cannot be waited for, so the older scan gets a fixed time to
    // finish. The drain after it would then put its tree back if its answer were still accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app_.drain_events();
    EXPECT_TRUE(app_.connections.at("redis").key_trees.empty());
    load_redis_keys(app_, "redis", db);
    ASSERT_TRUE(settle(app_, [&] { return app_.connections.at("redis").key_trees.contains(db); }));
    app::start_destructive_nosql(app_, "redis", worker::nosql_write::KeyOps{db, odd, {redis::edit::Rename{"plain"}}});
    // Lists all that the rename has to refresh: the tab's keys, then the explorer's tree with no
    // scan still under way. The empty() test guards keys[0] against a list that is being read
    // again.
    ASSERT_TRUE(settle(app_, [&] {
        return idle(app_, tab) && !keys->keys.empty() && keys->keys[0].key == "plain" &&
               app_.connections.at("redis").keys_loading.empty() &&
               app_.connections.at("redis").key_trees.at(db).has_value() && app_.connections.at("redis").key_trees.at(db)->keys.at(0).key == "plain";
    })) << app_.status_text;
    EXPECT_EQ(app_.status_text, fmt::format("Clé {} renommée en plain", redis::display_bytes(odd)));
    // The value pane showed the old name: it says the key is gone instead of keeping its value.
    EXPECT_FALSE(keys->value.has_value());
    EXPECT_EQ(keys->value_error, std::optional<std::string>("Clé introuvable (supprimée ou expirée)"));

    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("ql-app-nosql-{}", ::getpid());
    std::filesystem::create_directories(folder);
    start_nosql_transfer(
        app_, dialogs::nosql_transfer::RedisExport{"redis", folder / "keys.jsonl", db, "*",
                                                   engine::nosql::mongo::TransferFormat::JsonLines});
    // The progress entry exists as soon as the transfer has started, before any drain; its removal
    // is what marks the end below.
    ASSERT_EQ(app_.progress.size(), 1U);
    EXPECT_EQ(app_.progress[0].label, "clés");
    ASSERT_TRUE(settle(app_, [&] { return app_.progress.empty(); }));
    // The single key of the database makes a single line of the export.
    EXPECT_EQ(app_.status_text, "Export (redis) : 1/1 table(s), 1 ligne(s)");
    std::filesystem::remove_all(folder);
    app::start_destructive_nosql(app_, "redis", worker::nosql_write::FlushDb{db});
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text == "Base db15 vidée"; }));
}

// Three documents pass through find, count, sort, aggregation, update and clearing. The filter and
// the sort stay in force once applied, so the row positions checked late in the test depend on
// both.
TEST_F(NosqlTabs, DocumentsTabFindsCountsAggregatesAndWritesByIdThenReloads) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    open(testing::mongo_test_config(url));
    // A database per process, dropped at the end, so that runs on the same server do not share
    // documents.
    const std::string db = fmt::format("qlapp_{}", ::getpid());
    // A local console: `console_` stays unset in this test, so the fixture's run() cannot be used
    // here.
    const TabId console = app_.open_console_tab("mongo", "");
    app_.find_tab(console)->console()->nosql_scope = db;
    app_.run_console_at_cursor(console, tabs::run_request::Script{
                                            "db.people.insertMany([{_id: 1, age: 31}, {_id: 2, age: 25}, {_id: 3}])"});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, console); }));

    const TabId tab = app_.open_documents_tab("mongo", db, "people");
    auto* docs = app_.find_tab(tab)->documents();
    app_.apply_documents_change(tab, tabs::documents_change::Refresh{});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->documents.has_value(); }));
    // The rows of the page and the count of the collection are two separate values; with no filter
    // both are 3.
    EXPECT_EQ(docs->documents->grid.rows.size(), 3U);
    EXPECT_EQ(docs->row_count, 3U);
    EXPECT_TRUE(tabs::can_edit_documents(*docs));

    // The editor asks go to the dialog layer with the document (or its copy without _id).
    docs->documents_grid.cursor = {grid::RowKind::Row, 0, 0};
    // The two asks differ only in the last argument. With it set, the document is offered for
    // insertion without its _id, as MongoDB refuses a second document with the same one.
    app_.ask_document_editor(tab, false, true);
    ASSERT_TRUE(app_.document_editor_request);
    EXPECT_TRUE(app_.document_editor_request->insert);
    EXPECT_FALSE(app_.document_editor_request->document->has_key("_id"));
    app_.ask_document_editor(tab, false, false);
    EXPECT_FALSE(app_.document_editor_request->insert);
    EXPECT_TRUE(app_.document_editor_request->document->has_key("_id"));

    // The document with _id 3 has no age, so two of the three remain.
    docs->filter_input = "{ age: { $exists: true } }";
    app_.apply_documents_change(tab, tabs::documents_change::ApplyFind{});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->row_count == 2U; }));
    EXPECT_EQ(docs->documents->grid.rows.size(), 2U);
    app_.apply_documents_change(tab, tabs::header_sort(*docs, "age"));
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab); }));
    // Sorted by rising age, 25 comes before 31, so the first row is the document with _id 2.
    EXPECT_EQ(docs->documents->grid.rows[0][0], "2");

    // Grouping on null puts all the input into one group, so the result is one row however many
    // documents went in.
    docs->pipeline = "[{ $group: { _id: null, n: { $sum: 1 } } }]";
    app_.run_documents_pipeline(tab);
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->aggregation.has_value(); }));
    EXPECT_EQ(docs->aggregation->grid.rows.size(), 1U);

    using namespace engine::nosql::mongo::edit;
    namespace mongo = engine::nosql::mongo;
    // The first value is the _id of the document to change and the second its new age, both given
    // as int32.
    app_.request_mongo_update(tab, {SetField{"age", mongo::BsonValue::from_int32(2), mongo::BsonValue::from_int32(26)}});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && app_.status_text == "1 document(s) modifié(s)"; }))
        << app_.status_text;
    // The tab is read again after the write, so it must be idle once more before its rows are
    // checked.
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab); }));
    // With 26 against 31 the changed document is still first in the sort, and its age is in the
    // second column.
    EXPECT_EQ(docs->documents->grid.rows[0][1], "26");

    // The operation is not started from the tab, yet the tab on that collection must follow: its
    // count drops from 2 to 0.
    app::start_destructive_nosql(app_, "mongo", worker::nosql_write::ClearCollection{db, "people"});
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->row_count == 0U; })) << app_.status_text;
    EXPECT_TRUE(docs->documents->grid.rows.empty());
    app::start_destructive_nosql(app_, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text == fmt::format("Base {} supprimée", db); }));
}

// The value of a field of a shown document, and its BSON type.
std::optional<std::pair<bson_type_t, std::string>> field_of(const engine::nosql::mongo::BsonDoc& document,
                                                            const char* field) {
    bson_iter_t it;
    // Looks at the top-level fields only. A missing field gives nullopt, which compares unequal to
    // an expected pair instead of failing on access. Text comes back in shell form, so a string
    // carries its quotes: Ada is "\"Ada\"".
    if (!bson_iter_init_find(&it, &document.get(), field)) {
        return std::nullopt;
    }
    return std::pair{bson_iter_type(&it),
                     engine::nosql::mongo::format_shell_value(*bson_iter_value(&it),
                                                              engine::nosql::mongo::ShellPrintMode::Compact)};
}

// The documents grid's edits written by Submit, read back from the server: an edited cell
// keeps its field's type, a deleted row is gone, an added row is a new document. A write
// that fails keeps every edit on screen.
TEST_F(NosqlTabs, DocumentsGridEditsReachTheServerWithTheirTypesAndAFailedWriteKeepsThem) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    const std::string db = fmt::format("qlgrid_{}", ::getpid());
    // NumberInt, 2.5 and ISODate make an int32, a double and a date, so each cell edited below as
    // plain text has a type to keep.
    const TabId tab = open_people(url, db,
                                  "[{_id: 1, name: \"Ada\", age: NumberInt(31), score: 2.5, "
                                  "born: ISODate(\"1990-01-02T00:00:00Z\")}, {_id: 2, name: \"Bob\", "
                                  "age: NumberInt(25)}, {_id: 3, name: \"Cy\", age: NumberInt(40)}]");
    auto* docs = app_.find_tab(tab)->documents();
    ASSERT_TRUE(docs->documents.has_value());
    ASSERT_EQ(docs->documents->documents.size(), 3U);
    // Both names refer into the tab and are not copies, so after a reload they show the new page
    // and its edits.
    auto& grid_state = docs->documents_grid;
    const auto& page = docs->documents->grid;
    grid::set_cell_value(grid_state, page, grid::RowKind::Row, 0, column_of(*docs, "age"), "32");
    grid::set_cell_value(grid_state, page, grid::RowKind::Row, 0, column_of(*docs, "score"), "3.25");
    grid::set_cell_value(grid_state, page, grid::RowKind::Row, 0, column_of(*docs, "born"), "2001-02-03T04:05:06.000Z");
    // The deletion marks the row under the cursor, so the cursor is put on row 1, Bob, first.
    grid_state.cursor = {grid::RowKind::Row, 1, 0};
    tabs::mark_selected_document_deleted(*docs);
    grid::add_inserted_row(grid_state, page);
    grid::cancel_cell_edit(grid_state);
    grid::set_cell_value(grid_state, page, grid::RowKind::Inserted, 0, column_of(*docs, "name"), "Dee");
    grid::set_cell_value(grid_state, page, grid::RowKind::Inserted, 0, column_of(*docs, "age"), "28");
    // True means only that the write has started. Its outcome comes later: the second submit of
    // this test also returns true and then fails.
    ASSERT_TRUE(app_.submit_documents(tab)) << app_.status_text;
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && !docs->documents_grid.has_pending_changes(); }))
        << app_.status_text;
    // Edited cells count one by one: three on Ada, one deletion and one added row make 5.
    EXPECT_EQ(app_.status_text, "5 document(s) modifié(s)");
    // The write is followed by a new read. Three documents less Bob plus Dee give 3 again.
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->documents->documents.size() == 3U; }));
    EXPECT_EQ(docs->row_count, 3U);

    // The page read again after the write, in _id order: Ada, Cy, then Dee and its new ObjectId.
    const auto& shown = docs->documents->documents;
    EXPECT_EQ(field_of(shown[0], "age"), (std::pair{BSON_TYPE_INT32, std::string("32")}));
    EXPECT_EQ(field_of(shown[0], "score"), (std::pair{BSON_TYPE_DOUBLE, std::string("3.25")}));
    const auto born = field_of(shown[0], "born");
    ASSERT_TRUE(born);
    EXPECT_EQ(born->first, BSON_TYPE_DATE_TIME);
    EXPECT_NE(born->second.find("2001-02-03T04:05:06"), std::string::npos) << born->second;
    EXPECT_EQ(field_of(shown[0], "name"), (std::pair{BSON_TYPE_UTF8, std::string("\"Ada\"")}));
    EXPECT_EQ(field_of(shown[1], "_id"), (std::pair{BSON_TYPE_INT32, std::string("3")}));
    // Dee is looked up by name because its _id is made at the write and cannot be known
    // beforehand.
    const auto dee = std::ranges::find_if(shown, [](const auto& d) {
        return field_of(d, "name") == std::pair{BSON_TYPE_UTF8, std::string("\"Dee\"")};
    });
    ASSERT_NE(dee, shown.end());
    EXPECT_EQ(field_of(*dee, "_id")->first, BSON_TYPE_OID);
    const auto dee_age = field_of(*dee, "age");
    ASSERT_TRUE(dee_age);
    // The type is left unchecked here: a new document has no earlier field whose type could be
    // kept.
    EXPECT_EQ(dee_age->second, "28");

    // Cy deleted behind the tab's back: the write of its edit fails, and the edit, the
    // added row and the page all stay.
    run("db.people.deleteOne({_id: 3})");
    // Bob has gone from the page, so Cy has moved up from row 2 to row 1.
    const std::size_t cy = 1;
    grid::set_cell_value(grid_state, page, grid::RowKind::Row, cy, column_of(*docs, "age"), "41");
    grid::add_inserted_row(grid_state, page);
    grid::cancel_cell_edit(grid_state);
    grid::set_cell_value(grid_state, page, grid::RowKind::Inserted, 0, column_of(*docs, "name"), "Eve");
    ASSERT_TRUE(app_.submit_documents(tab));
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->submit_error.has_value(); })) << app_.status_text;
    // Edits are written before added rows, so the run stops at Cy with nothing applied and Eve is
    // not sent.
    EXPECT_EQ(docs->submit_error, "Modification interrompue : 0 modification appliquée, échec : document introuvable "
                                  "(_id 3)");
    EXPECT_EQ(app_.status_text, *docs->submit_error);
    EXPECT_EQ(docs->documents_grid.pending.edits.size(), 1U);
    EXPECT_EQ(docs->documents_grid.pending.inserted.size(), 1U);
    EXPECT_EQ(docs->documents->documents.size(), 3U);  // the page the edits point at
    // A fixed pause, as a reload that must not come gives nothing to wait for; one wrongly started
    // would show up after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app_.drain_events();
    EXPECT_TRUE(idle(app_, tab));  // nothing was read again over the edits
    EXPECT_EQ(docs->documents_grid.pending.edits.size(), 1U);

    app::start_destructive_nosql(app_, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text == fmt::format("Base {} supprimée", db); }));
}

// A write that stops part way leaves its first edits on the server. Submitting again sends
// only the rest: the added row is not added twice and the page ends as the user meant it.
TEST_F(NosqlTabs, ASubmitAfterAWriteThatStoppedPartWaySendsOnlyWhatDidNotLand) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    const std::string db = fmt::format("qlretry_{}", ::getpid());
    const TabId tab = open_people(url, db,
                                  "[{_id: 1, name: \"Ada\", age: NumberInt(31)}, {_id: 2, name: \"Bob\", "
                                  "age: NumberInt(25)}, {_id: 3, name: \"Cy\", age: NumberInt(40)}]");
    auto* docs = app_.find_tab(tab)->documents();
    ASSERT_TRUE(docs->documents.has_value());
    ASSERT_EQ(docs->documents->documents.size(), 3U);
    auto& grid_state = docs->documents_grid;
    const auto& page = docs->documents->grid;
    // Written in this order: Ada's age, the new Fay, then the deletions of Bob and Cy.
    grid::set_cell_value(grid_state, page, grid::RowKind::Row, 0, column_of(*docs, "age"), "32");
    grid::add_inserted_row(grid_state, page);
    grid::cancel_cell_edit(grid_state);
    grid::set_cell_value(grid_state, page, grid::RowKind::Inserted, 0, column_of(*docs, "name"), "Fay");
    // Cy is marked before Bob, yet the failure below is on Bob with two changes applied: deletions
    // follow the order of the rows, not that of the marks.
    grid_state.cursor = {grid::RowKind::Row, 2, 0};
    tabs::mark_selected_document_deleted(*docs);
    grid_state.cursor = {grid::RowKind::Row, 1, 0};
    tabs::mark_selected_document_deleted(*docs);
    run("db.people.deleteOne({_id: 2})");  // Bob goes behind the tab's back

    ASSERT_TRUE(app_.submit_documents(tab));
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->submit_error.has_value(); })) << app_.status_text;
    // The two are Ada's age and Fay. The deletion of Bob then finds no document, and Cy's is not
    // reached.
    EXPECT_EQ(docs->submit_error, "Modification interrompue : 2 modifications appliquées, échec : document "
                                  "introuvable (_id 2)");
    // Fay is still listed as an added row although the server already has it; the next submit has
    // to leave it out.
    EXPECT_EQ(docs->documents_grid.pending.inserted.size(), 1U);

    // The user gives up deleting Bob, who is gone anyway, and submits again.
    grid_state.pending.deleted.erase(1);
    ASSERT_TRUE(app_.submit_documents(tab)) << app_.status_text;
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && !docs->documents_grid.has_pending_changes(); }))
        << app_.status_text;
    EXPECT_EQ(app_.status_text, "1 document(s) modifié(s)");  // Cy's deletion alone
    // Three documents, plus Fay, less Bob and Cy, leave 2. A second Fay would make it 3.
    ASSERT_TRUE(settle(app_, [&] { return idle(app_, tab) && docs->documents->documents.size() == 2U; }))
        << docs->documents->documents.size();
    const auto& shown = docs->documents->documents;
    EXPECT_EQ(field_of(shown[0], "age"), (std::pair{BSON_TYPE_INT32, std::string("32")}));
    // Fay's ObjectId sorts after the number 1, so it is the second row.
    EXPECT_EQ(field_of(shown[1], "name"), (std::pair{BSON_TYPE_UTF8, std::string("\"Fay\"")}));
    EXPECT_EQ(docs->row_count, 2U);

    app::start_destructive_nosql(app_, "mongo", worker::nosql_write::DropDatabase{db});
    ASSERT_TRUE(settle(app_, [&] { return app_.status_text == fmt::format("Base {} supprimée", db); }));
}

}  // namespace
}  // namespace ql::gui::app
