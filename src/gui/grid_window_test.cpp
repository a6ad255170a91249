// The result grid and the value panel inside the real window frame, over a SQLite file:
// console results read through the grid, a table-data tab edited through it and submitted,
// foreign keys followed into the panel's preview and into a filtered tab.
#include "gui/frame.hpp"
#include "gui/config_storage_test_support.hpp"
#include "gui/dialog_testing.hpp"

#include "gui/app/foreign_keys.hpp"
#include "gui/app/table_data.hpp"
#include "gui/explorer/model.hpp"
#include "gui/grid/mod.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/tabs/views/data_tab_view.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/app_fixtures.hpp"

#include "base/text.hpp"
#include "engine/db/connector.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sqlite3.h>
#include <thread>

namespace ql::gui {
namespace {

using widgets::Key;
using namespace std::chrono_literals;

constexpr widgets::Modifiers kAlt{.alt = true};


// Runs the application on a headless UI over a SQLite file of its own. Tests drive it with keys
// and frames, then read the file back through separate SQLite connections, so that they check what
// was stored and not what the window believes.
struct GridWindow : ::testing::Test {
    widgets::HeadlessUi ui{ImVec2(1400, 800)};
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("ql_grid_window_" + std::to_string(::getpid()) + ".db");
    std::unique_ptr<App> window;
    // Asking for the grid's focus needs the `Ui` of a running frame, so the wish is parked here
    // until `frame` takes it.
    std::optional<widgets::WidgetId> focus_next;

    void SetUp() override {
        ::setenv("QUIETLIGHTHOUSE_UPDATE_URL", "https://127.0.0.1:9/latest.json", 1);
        std::filesystem::remove(file);
        // The three orders cover the cases of a key: order 1 points at Ann, order 2 holds NULL,
        // and order 3 points at customer 9, who does not exist. SQLite takes that last row because
        // it does not enforce foreign keys by default.
        sql("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT);"
            "INSERT INTO customers VALUES (7, 'Ann'), (8, 'Bob');"
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), doc TEXT);"
            "INSERT INTO orders VALUES (1, 7, '{\"a\":1}'), (2, NULL, 'x'), (3, 9, 'orphan');");
        auto storage = testing::sqlite_storage(file);
        platform::CreationContext context{ui.context(), platform::RepaintHandle{}};
        window = std::make_unique<App>(context, nullptr, std::move(storage));
        app().connect("lite");
        // Connecting completes over later frames, so tests start once the connection is listed.
        ASSERT_TRUE(frames_until([&] { return app().connections.contains("lite"); })) << app().status_text;
    }
    void TearDown() override {
        // The window goes first, so that its connection is gone before the file is removed.
        window.reset();
        std::filesystem::remove(file);
    }
    app::App& app() { return window->state(); }
    // A failed assertion here leaves this helper, not the test that called it; the failure is
    // still recorded.
    void sql(const std::string& text) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
        // The text is copied before `sqlite3_free` releases it. Without an error the pointer stays
        // null and the message is empty.
        const std::string message = error != nullptr ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(message, "");
    }
    // The rows of a query, each row's cells joined by '|'.
    std::vector<std::string> rows(const std::string& query) {
        // A NULL cell is written as the word NULL, and a query that cannot be prepared gives no
        // rows, so a typo shows up as an empty list in the comparison.
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = sqlite3_column_text(statement, c);
                line += (c > 0 ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(line);
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return out;
    }
    void frame() {
        ui.frame([this](widgets::Ui& u) {
            // The exchange empties the wish as it is used, so focus is requested once and later
            // frames leave it where the test moved it. It comes before `update` so that the grid
            // can see it in the same frame.
            if (focus_next) grid::request_grid_focus(u, *std::exchange(focus_next, std::nullopt));
            window->update(u);
        });
    }
    template <typename Pred>
    bool frames_until(Pred pred) {
        // Gives up after 500 frames, at least 2.5 seconds with the pauses. The pause leaves time
        // for background work whose results a later frame picks up.
        for (int i = 0; i < 500; ++i) {
            frame();
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Taps the key, releases it and runs two frames, so callers can check the effect right away
    // unless it depends on a background query.
    void press(Key key, widgets::Modifiers mods = {}) {
        ui.tap(key, mods);
        ui.key(key, false);  // the modifiers are let go too, as a hand does
        frame();
        frame();
    }
    // Puts the grid's cursor on a cell and gives the grid the keyboard.
    void focus_cell(grid::GridState& state, widgets::WidgetId grid_id, std::size_t row, std::size_t col) {
        state.cursor = {grid::RowKind::Row, row, col};
        state.anchor = grid::kNoCell;
        focus_next = grid_id.with("focus");
        frame();
        frame();
        frame();
    }
    // Uses the first schema the connection lists, or an empty one when it lists none.
    std::string qualified(const std::string& table) {
        const auto& open = app().connections.at("lite");
        const std::string schema = open.tables.empty() ? std::string() : open.tables.front().name;
        return explorer::qualified_table_name(open, schema, table);
    }
    // A table-data tab, once its page and its structure are in; the value panel shown.
    struct Opened {
        app::TabId id;
        tabs::TableDataState& state;
        widgets::WidgetId grid;
    };
    Opened open_table(const std::string& table) {
        const app::TabId id = *app::open_table_tab(app(), "lite", qualified(table));
        auto& state = app().data_tabs.at(id);
        // Rows and structure arrive separately and both are awaited. This is an EXPECT because the
        // ASSERT macros return without a value, which a function returning `Opened` cannot do.
        EXPECT_TRUE(frames_until([&] {
            return state.loaded && !state.loading && app::cached_structure(app(), "lite", state.table) != nullptr;
        })) << app().status_text;
        app().value_panel_visible = true;
        return {id, state, widgets::WidgetId::of("data_grid", id)};
    }
    // True when no load, count or submit is running for the tab. A closed tab counts as not idle,
    // so waiting on it times out instead of passing.
    [[nodiscard]] bool idle(app::TabId id) {
        const auto* tab = app().find_tab(id);
        return tab != nullptr && !tab->slots[worker::Slot::Load] && !tab->slots[worker::Slot::Count] &&
               !tab->slots[worker::Slot::Submit];
    }
};

TEST_F(GridWindow, AConsoleResultIsSelectedCopiedFilteredAndShownInTheValuePanel) {
    // Read through a derived table: no single source table, so the block takes no edits.
    const app::TabId id =
        app().open_console_tab("lite", "SELECT id, name FROM (SELECT id, name FROM customers) AS c ORDER BY id");
    ASSERT_TRUE(app().run_console(id));
    ASSERT_TRUE(frames_until([&] { return !app().find_tab(id)->console()->results.empty(); }));
    auto& block = app().find_tab(id)->console()->results.front();
    EXPECT_FALSE(block.editable);
    // Built from the tab and then the block, because one console tab can hold several result
    // grids.
    const auto grid_id = widgets::WidgetId::of("console", id).with(block.id);

    app().value_panel_visible = true;
    focus_cell(block.grid, grid_id, 0, 0);
    // From the cell at 0,0 the two extensions select two rows by two columns and leave the cursor
    // on Bob's name, which the panel check relies on.
    press(Key::ArrowDown, widgets::kShift);
    press(Key::ArrowRight, widgets::kShift);
    press(Key::C, widgets::kCtrl);
    EXPECT_EQ(ui.clipboard().text, "id,name\n7,Ann\n8,Bob");
    EXPECT_EQ(app().value_panel.edit, "Bob") << "the panel shows the cursor's cell";

    // Read-only: typing a new value or deleting a row changes nothing.
    press(Key::Delete);
    press(Key::Delete, widgets::kCtrl);
    EXPECT_FALSE(block.grid.pending.any());

    // The filter is set directly and not typed, so the order has to be marked dirty by hand;
    // otherwise the grid would keep its cached order. Lower-case "ann" still finds row 0, which
    // holds "Ann".
    block.grid.filter = "ann";
    block.grid.order_dirty = true;
    frame();
    EXPECT_EQ(block.grid.display_order, (std::vector<std::size_t>{0}));

}

TEST_F(GridWindow, TableDataEditsInsertsAndDeletesGoThroughTheGridToTheTable) {
    const auto [id, state, grid_id] = open_table("customers");
    ASSERT_EQ(state.loaded->rows.size(), 2U);

    // F2 on Ann's name, a new name, Enter keeps it as a pending edit.
    focus_cell(state.grid, grid_id, 0, 1);
    press(Key::F2);
    ASSERT_FALSE(state.grid.editing.none());
    for (int i = 0; i < 3; ++i) frame();  // the editor takes the focus, its text selected
    // The editor's text is selected, so typing replaces "Ann" instead of adding to it.
    ui.type("Zed");
    frame();
    frame();
    press(Key::Enter);
    EXPECT_EQ(grid::cell_text_at(state.grid.pending, *state.loaded, grid::RowKind::Row, 0, 1), "Zed");

    // Bob's row deleted, a new row inserted with its name typed in.
    focus_cell(state.grid, grid_id, 1, 0);
    press(Key::Delete, widgets::kCtrl);
    press(Key::I, widgets::kCtrl);
    ASSERT_EQ(state.grid.pending.inserted.size(), 1U);
    for (int i = 0; i < 3; ++i) frame();
    ui.type("Cy");
    frame();
    frame();
    press(Key::Enter);
    EXPECT_TRUE(tabs::has_unsent_edits(state));

    // Ctrl+Enter sends the three changes; the page comes back without pending changes.
    focus_next = grid_id.with("focus");
    frame();
    press(Key::Enter, widgets::kCtrl);
    ASSERT_TRUE(frames_until([&] { return idle(id) && !state.loading; })) << app().status_text;
    EXPECT_EQ(app().status_text, "3 modification(s) appliquée(s)");
    // Ann was renamed to Zed, Bob deleted and Cy added. No id was typed for Cy: SQLite assigns one
    // to an INTEGER PRIMARY KEY left out of an insert.
    EXPECT_EQ(rows("SELECT name FROM customers ORDER BY name"), (std::vector<std::string>{"Cy", "Zed"}));
    EXPECT_FALSE(tabs::has_unsent_edits(state));
    // Two rows, less one deleted, plus one inserted.
    EXPECT_EQ(state.loaded->rows.size(), 2U);
}

// Names with characters above U+FFFF, joined emoji, CJK and combining marks, each edited in
// its cell (typed to, an emoji pasted) and submitted together, then found again with a WHERE
// typed with a joined emoji, on SQLite and on PostgreSQL: ImGui's fields wrote U+FFFD and a
// NUL into a SQLite table under "1 modification(s) appliquée(s)", PostgreSQL refused the
// same edit with an unexplained "0x00" error, and a WHERE typed with an emoji matched
// nothing. What each server holds afterwards is compared byte for byte.
TEST_F(GridWindow, AValueAboveTheBasicPlaneIsEditedAndFilteredByteForByte) {
    namespace wt = widgets::testing;
    // PostgreSQL text holds neither a NUL nor bytes that are not UTF-8: those cases are the
    // cell editor's own test.
    std::vector<std::string> values;
    for (const auto& value : wt::byte_cases()) {
        if (value.text.find('\0') == std::string::npos && base::is_valid_utf8(value.text)) values.push_back(value.text);
    }
    ASSERT_GE(values.size(), 4U);
    const std::string joined = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // Exactly one value may hold the joined emoji, because the WHERE at the end of the test
    // expects to find a single row.
    ASSERT_EQ(std::ranges::count_if(values, [&](const auto& v) { return v.find(joined) != std::string::npos; }), 1);
    // The cast keeps bytes from 0x80 up positive where `char` is signed, so each byte gives
    // exactly two digits.
    const auto upper_hex = [](std::string_view bytes) {
        std::string out;
        for (const char c : bytes) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
        return out;
    };

    // One server to test, with what differs between them: how to connect, which schema to look in
    // and how its SQL spells a column's bytes in hex.
    struct Engine {
        const char* connection;
        engine::config::ConnectionConfig config;
        std::string schema;  // empty: the first one the connection lists
        const char* hex;  // the name column's bytes in upper-case hex, as SQL
    };
    std::vector<Engine> engines;
    engine::config::ConnectionConfig lite;
    lite.name = "lite";
    lite.db_type = engine::config::DbType::SQLite;
    lite.database = file.string();
    engines.push_back({"lite", lite, "", "hex(name)"});
    // PostgreSQL takes part when its address is set in the environment. On a developer's machine
    // its absence just leaves SQLite, but in CI it fails the test, so the coverage cannot vanish
    // unnoticed.
    if (const auto url = test::env_value("QL_TEST_PG_URL")) {
        auto parts = test::split_url(*url);
        ASSERT_TRUE(parts) << parts.error();
        engine::config::ConnectionConfig pg;
        pg.name = "pg";
        pg.db_type = engine::config::DbType::Postgres;
        pg.host = parts->host;
        pg.port = static_cast<std::uint16_t>(parts->port);
        pg.username = parts->user;
        pg.password = parts->password;
        pg.database = parts->path;
        pg.ssl_mode = engine::config::SslMode::Disable;
        engines.push_back({"pg", pg, "public", "upper(encode(convert_to(name, 'UTF8'), 'hex'))"});
    } else if (test::in_ci()) {
        FAIL() << test::missing_server_message("QL_TEST_PG_URL");
    }

    base::Runtime runtime{0, 4};
    // The PostgreSQL server may be shared, so the process id keeps parallel runs off each other's
    // table.
    const std::string table = fmt::format("ql_bytes_{}", ::getpid());
    for (const auto& target : engines) {
        SCOPED_TRACE(target.connection);
        // The table is made and read through a connection of the test's own.
        auto opened = engine::db::connect(std::nullopt, target.config, {}, runtime);
        ASSERT_TRUE(opened) << opened.error().text;
        engine::db::DbConnection direct = std::move(*opened);
        // A failed statement is recorded and gives an empty result, so the row counts asserted
        // later stop the test before a missing cell is read.
        const auto run = [&](const std::string& statement) {
            auto result = engine::db::execute_query(std::nullopt, direct, statement, {});
            EXPECT_TRUE(result) << statement << ": " << (result ? "" : result.error().text);
            return result ? std::move(*result) : engine::records::QueryResult{};
        };
        // Cleans up at the end of a pass of the loop, also when an assertion returns early. It is
        // declared after `direct` and `run`, so it is destroyed before them and can still use
        // both; the table is dropped before the connection closes.
        struct Drop {
            std::function<void()> run;
            ~Drop() { run(); }
        } drop{[&] {
            (void)run("DROP TABLE IF EXISTS " + table);
            engine::db::close_connection(direct);
        }};
        run("DROP TABLE IF EXISTS " + table);
        run("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name TEXT)");
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Ids start at 1, so the value at index i is stored under id i + 1.
            run(fmt::format("INSERT INTO {} VALUES ({}, '{}')", table, i + 1, values[i]));
        }
        // SetUp has already connected "lite"; another target must be added to the configuration
        // before it can be connected by name.
        if (!app().connections.contains(target.connection)) {
            app().config.connections.push_back(target.config);
            app().connect(target.connection);
            ASSERT_TRUE(frames_until([&] { return app().connections.contains(target.connection); })) << app().status_text;
        }
        const auto& open = app().connections.at(target.connection);
        // An engine without a schema of its own uses the first one listed by the connection, as
        // `qualified` does.
        const std::string schema = target.schema.empty() && !open.tables.empty() ? open.tables.front().name : target.schema;
        const app::TabId id =
            *app::open_table_tab(app(), target.connection, explorer::qualified_table_name(open, schema, table));
        auto& state = app().data_tabs.at(id);
        ASSERT_TRUE(frames_until([&] {
            return state.loaded && !state.loading &&
                   app::cached_structure(app(), target.connection, state.table) != nullptr;
        })) << app().status_text;
        ASSERT_EQ(state.loaded->rows.size(), values.size());
        const auto grid_id = widgets::WidgetId::of("data_grid", id);

        // Enter leaves a pending edit in the grid for each row, and a single submit after the loop
        // sends them together.
        for (std::size_t row = 0; row < values.size(); ++row) {
            focus_cell(state.grid, grid_id, row, 1);
            press(Key::F2);
            for (int i = 0; i < 3; ++i) frame();  // the editor takes the focus, its text selected
            // Drops the selection and puts the caret at the end, so what follows is added to the
            // value and does not replace it.
            press(Key::End);
            // The callback runs frames during the helper's work, so the field can take in its
            // input.
            wt::type_and_paste(ui, [&] {
                frame();
                frame();
            });
            press(Key::Enter);
        }
        focus_next = grid_id.with("focus");
        frame();
        press(Key::Enter, widgets::kCtrl);
        ASSERT_TRUE(frames_until([&] { return idle(id) && !state.loading; })) << app().status_text;
        EXPECT_EQ(app().status_text, fmt::format("{} modification(s) appliquée(s)", values.size()));
        const auto held = run(fmt::format("SELECT id, {} FROM {} ORDER BY id", target.hex, table));
        ASSERT_EQ(held.rows.size(), values.size());
        // ORDER BY id lines row i up with value i. The bytes are compared in hex as the server
        // computed them, so a display or decoding step on this side cannot hide a difference.
        for (std::size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(held.rows[i][1], upper_hex(values[i] + wt::kTyped + wt::kPasted)) << "id " << held.rows[i][0];
        }

        // The WHERE input, typed into with the joined emoji, then Enter.
        ui.context().focus().request(widgets::WidgetId::of("data_where", id));
        frame();
        frame();
        ui.type("name LIKE '%" + joined + "%'");
        frame();
        frame();
        press(Key::Enter);
        // The tab may look idle before the filter is taken over, so the wait also asks for the new
        // WHERE text in `applied_where`.
        ASSERT_TRUE(frames_until([&] {
            return idle(id) && !state.loading && state.applied_where.find("LIKE") != std::string::npos;
        })) << app().status_text;
        ASSERT_TRUE(state.loaded);
        ASSERT_EQ(state.loaded->rows.size(), 1U) << state.applied_where;
        EXPECT_NE(state.loaded->rows[0][1].find(joined), std::string_view::npos);
        // Closing goes by position, so the tab's index is worked out from its id.
        app().request_close_tab(static_cast<std::size_t>(std::ranges::find(app().tabs, id, &app::Tab::id) -
                                                          app().tabs.begin()));
        frame();
    }
}

// A refresh, filter or sort over unsent edits asks first: cancel keeps the edits and the
// page, discard drops them and makes the change, Submit sends them and makes the change
// once they are in.
TEST_F(GridWindow, AChangeOverUnsentEditsAsksAndEachAnswerIsCarriedOut) {
    const auto [id, state, grid_id] = open_table("customers");
    const auto edit = [&, &state = state] {
        // Sets the pending value directly in the grid state, as this test is about the question
        // asked afterwards and not about typing.
        grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 1, "Anne");
        ASSERT_TRUE(tabs::has_unsent_edits(state));
    };
    // Checks that the open dialog is the one for pending changes and belongs to this tab, clicks
    // the named button, and expects the dialog to be gone.
    const auto answer = [&](std::string_view button) {
        ASSERT_TRUE(app().modal.has_value());
        ASSERT_TRUE(std::holds_alternative<app::PendingChangesDialog>(*app().modal));
        EXPECT_EQ(std::get<app::PendingChangesDialog>(*app().modal).tab_id, id);
        for (int i = 0; i < 4; ++i) frame();
        click_dialog_button(ui, *window, button, [&] { ui.settle([this](widgets::Ui& u) { window->update(u); }); });
        EXPECT_FALSE(app().modal.has_value());
    };

    // An ASSERT inside a lambda leaves just the lambda, so the wrapper is what stops the test when
    // `edit` or `answer` fails.
    ASSERT_NO_FATAL_FAILURE(edit());
    focus_cell(state.grid, grid_id, 0, 0);
    press(Key::R, widgets::kCtrl);
    ASSERT_NO_FATAL_FAILURE(answer("Annuler"));
    EXPECT_TRUE(tabs::has_unsent_edits(state));
    // Cancelling also forgets the requested refresh, so it cannot run later by surprise.
    EXPECT_FALSE(state.pending_change);

    // The new text sits in the input while the edit is unsent. Discarding drops the edit and
    // applies the filter, which leaves Bob's row alone on the page.
    state.where_input = "id = 8";
    app::request_table_change(app(), id, tabs::change::ApplyFilter{});
    ASSERT_NO_FATAL_FAILURE(answer("Abandonner"));
    ASSERT_TRUE(frames_until([&, &state = state] { return idle(id) && !state.loading; })) << app().status_text;
    EXPECT_FALSE(tabs::has_unsent_edits(state));
    EXPECT_EQ(state.applied_where, "id = 8");
    EXPECT_EQ(state.loaded->rows.size(), 1U);
    // The table still says Ann: the discarded name was never sent.
    EXPECT_EQ(rows("SELECT name FROM customers ORDER BY id"), (std::vector<std::string>{"Ann", "Bob"}));

    state.where_input = "";
    // Nothing is unsent now, so the filter is applied with no question asked. The empty WHERE
    // brings both rows back for the next case.
    app::request_table_change(app(), id, tabs::change::ApplyFilter{});
    ASSERT_TRUE(frames_until([&, &state = state] { return idle(id) && !state.loading; })) << app().status_text;
    ASSERT_EQ(state.loaded->rows.size(), 2U);
    ASSERT_NO_FATAL_FAILURE(edit());
    app::request_table_change(app(), id, tabs::change::SortBy{"name DESC"});
    ASSERT_NO_FATAL_FAILURE(answer("Submit"));
    // Submit and the reload in the new order follow one another, so the wait also asks for the
    // edits to be gone, not just for a quiet tab.
    ASSERT_TRUE(frames_until([&, &state = state] { return idle(id) && !state.loading && !tabs::has_unsent_edits(state); }))
        << app().status_text;
    EXPECT_EQ(app().status_text, "1 modification(s) appliquée(s)");
    EXPECT_EQ(rows("SELECT name FROM customers ORDER BY id"), (std::vector<std::string>{"Anne", "Bob"}));
    EXPECT_EQ(state.applied_order, "name DESC");
    ASSERT_TRUE(state.loaded);
    // By descending name Bob comes before Anne, so row 0 changes from customer 7 to customer 8.
    EXPECT_EQ(grid::cell_text_at(state.grid.pending, *state.loaded, grid::RowKind::Row, 0, 1), "Bob") << "the page came back in the new order";
}

// The WHERE and ORDER BY inputs add what is typed and pasted to any text they hold, byte
// for byte, and Enter applies that exact text.
TEST_F(GridWindow, TheWhereAndOrderByInputsKeepEveryByte) {
    namespace wt = widgets::testing;
    const auto [id, state, grid_id] = open_table("customers");
    using Member = std::string tabs::TableDataState::*;
    const std::pair<const char*, Member> inputs[] = {
        {"data_where", &tabs::TableDataState::where_input},
        {"data_order", &tabs::TableDataState::order_input},
    };
    for (const auto& [name, member] : inputs) {
        for (const auto& value : wt::byte_cases()) {
            SCOPED_TRACE(std::string(name) + ", " + value.what);
            // The text is put into the state before the field takes focus, so the next check can
            // tell whether merely focusing rewrites bytes that the field finds hard to hold.
            state.*member = value.text;
            const auto field = widgets::WidgetId::of(name, id);
            ui.context().focus().request(field);
            frame();
            frame();
            ASSERT_TRUE(ui.context().focus().has(field));
            EXPECT_EQ(state.*member, value.text) << "taking the focus changed the text";
            // The caret goes to the end, so the expected text is the old value followed by the
            // typed and pasted parts.
            press(Key::End);
            wt::type_and_paste(ui, [&] {
                frame();
                frame();
            });
            EXPECT_EQ(state.*member, value.text + wt::kTyped + wt::kPasted);
            // Gives the focus up so that the next value, often for the same field, starts with the
            // field taking focus anew.
            ui.context().focus().surrender(field);
            frame();
        }
    }
}

// Compares the inserted texts in order, so an extra, missing or misplaced candidate fails.
void offered_are(const engine::console::CompletionState& completion,
                 const std::vector<std::string>& expected) {
    std::vector<std::string> offered;
    for (const auto& item : completion.items) {
        offered.push_back(item.insert_text);
    }
    EXPECT_EQ(offered, expected);
}

TEST_F(GridWindow, TheFilterInputsCompleteTheTablesColumnsAndTellWhatIsNotApplied) {
    const auto [id, state, grid_id] = open_table("orders");
    ui.context().focus().request(widgets::WidgetId::of("data_where", id));
    frame();
    frame();
    ui.type("cu");
    frame();
    ASSERT_TRUE(state.where_completion.open);
    ASSERT_FALSE(state.where_completion.items.empty());
    EXPECT_EQ(state.where_completion.items.front().insert_text, "customer_id");
    press(Key::Enter);  // takes the candidate, and applies nothing yet
    EXPECT_EQ(state.where_input, "customer_id");
    EXPECT_FALSE(state.where_completion.open);
    // Taking a candidate changed the input alone. The applied filter is still empty, which is what
    // `filter_input_unapplied` reports.
    EXPECT_EQ(state.applied_where, "");
    EXPECT_TRUE(tabs::filter_input_unapplied(state.where_input, state.applied_where));
    ui.type(" ");
    frame();
    frame();
    ui.type("IS");
    frame();
    ASSERT_TRUE(state.where_completion.open);
    // After a complete column name the popup offers operators that match "IS", not columns.
    offered_are(state.where_completion, {"IS NULL", "IS NOT NULL"});
    EXPECT_EQ(state.where_input, "customer_id IS");
    press(Key::Escape);  // the popup closes; what was typed stays
    EXPECT_FALSE(state.where_completion.open);
    EXPECT_EQ(state.where_input, "customer_id IS");
    ui.type(" ");
    frame();
    frame();
    ui.type("NOT");
    frame();
    ui.type(" ");
    frame();
    frame();
    ui.type("NULL");
    frame();
    press(Key::Enter);
    // Waits for the full text to be applied: the popup was closed with Escape earlier, and the
    // rest was typed by hand.
    ASSERT_TRUE(frames_until([&] { return idle(id) && !state.loading && state.applied_where == "customer_id IS NOT NULL"; }))
        << app().status_text << " / " << state.where_input;
    ASSERT_TRUE(state.loaded);
    // Orders 1 and 3 hold a customer id and order 2 holds NULL. The orphan key 9 still counts as
    // not NULL.
    EXPECT_EQ(state.loaded->rows.size(), 2U);
    EXPECT_FALSE(tabs::filter_input_unapplied(state.where_input, state.applied_where));

    // ORDER BY offers the columns, then its own words.
    ui.context().focus().request(widgets::WidgetId::of("data_order", id));
    frame();
    frame();
    ui.type("D");
    frame();
    ASSERT_TRUE(state.order_completion.open);
    // The typed "D" finds the column in lower case as well as the keyword, with the column first.
    offered_are(state.order_completion, {"doc", "DESC"});
}

TEST(FilterInput, BlanksAroundTheTextDoNotCountAsAChange) {
    EXPECT_FALSE(tabs::filter_input_unapplied("  id > 1 ", "id > 1"));
    EXPECT_FALSE(tabs::filter_input_unapplied("", ""));
    EXPECT_TRUE(tabs::filter_input_unapplied("id > 2", "id > 1"));
    // Emptying the input counts as a change too, as the old filter is still in force.
    EXPECT_TRUE(tabs::filter_input_unapplied("", "id > 1"));

    // Columns come from the connection, else from the page on screen.
    struct Fixed : engine::sql::SchemaProvider {
        std::optional<std::vector<engine::sql::CompletionColumn>> answer;
        [[nodiscard]] engine::sql::IdentifierQuotes quotes() const override { return {'`', '`'}; }
        [[nodiscard]] std::vector<std::string> table_names() const override { return {"t"}; }
        [[nodiscard]] std::optional<std::vector<engine::sql::CompletionColumn>> columns(
            const engine::sql::TableRef&) const override {
            return answer;
        }
    } inner;
    engine::records::QueryResult page;
    page.columns = {{"id", "INT", true, true}, {"name", "TEXT", true, false}};
    // The filter sees later changes to `inner.answer`, so one object serves all the cases below.
    const tabs::FilterColumns filter(inner, &page);
    // The inner provider does name a table, "t", but the filter inputs complete columns and offer
    // no tables. The quotes are passed through unchanged.
    EXPECT_TRUE(filter.table_names().empty());
    EXPECT_EQ(filter.quotes().open, '`');
    const engine::sql::TableRef ref{"t", std::nullopt, std::nullopt};
    // No answer and an empty list both mean that the connection knows no columns, and both fall
    // back to the page's two columns with their types and key flag.
    for (const auto& answer : {std::optional<std::vector<engine::sql::CompletionColumn>>{},
                               std::optional(std::vector<engine::sql::CompletionColumn>{})}) {
        inner.answer = answer;
        const auto columns = filter.columns(ref);
        ASSERT_TRUE(columns);
        ASSERT_EQ(columns->size(), 2U);
        EXPECT_EQ((*columns)[0].name, "id");
        EXPECT_TRUE((*columns)[0].is_primary_key);
        EXPECT_EQ((*columns)[1].type_name, "TEXT");
    }
    // One known column is enough for the connection's answer to win over the page.
    inner.answer = std::vector<engine::sql::CompletionColumn>{{"x", "INT", std::nullopt, false}};
    EXPECT_EQ(filter.columns(ref)->front().name, "x");
    inner.answer.reset();
    // With neither a connection answer nor a page, the result is no answer at all, as opposed to
    // an empty list.
    EXPECT_FALSE(tabs::FilterColumns(inner, nullptr).columns(ref).has_value());
}

TEST_F(GridWindow, AnEditBeyondAShortRowIsRefusedNotDroppedOnSubmit) {
    const auto [id, state, grid_id] = open_table("customers");
    // The rows have two cells, so column 5 has no counterpart in the table.
    grid::set_cell_value(state.grid, *state.loaded, grid::RowKind::Row, 0, 5, "beyond");
    EXPECT_FALSE(app::submit_table(app(), id));
    EXPECT_EQ(app().status_kind, app::StatusKind::Error);
    EXPECT_TRUE(app().status_text.starts_with("Submit impossible : ")) << app().status_text;
    EXPECT_TRUE(tabs::has_unsent_edits(state)) << "the edit is still there to be seen";
    // The refused submit wrote nothing to the file.
    EXPECT_EQ(rows("SELECT name FROM customers ORDER BY id"), (std::vector<std::string>{"Ann", "Bob"}));
}

TEST_F(GridWindow, AKeyIsFollowedIntoThePreviewAndIntoATabFilteredOnBoundValues) {
    const auto [id, state, grid_id] = open_table("orders");

    // Alt+Enter on a key cell: a preview step, loaded by the background query.
    focus_cell(state.grid, grid_id, 0, 1);
    press(Key::Enter, kAlt);
    ASSERT_TRUE(app().value_panel.fk_preview);
    ASSERT_TRUE(frames_until([&] {
        return std::holds_alternative<fk::step::Loaded>(app().value_panel.fk_preview->steps.front().state);
    }));
    const auto& loaded = std::get<fk::step::Loaded>(app().value_panel.fk_preview->steps.front().state);
    ASSERT_EQ(loaded.result.rows.size(), 1U);
    EXPECT_EQ(loaded.result.rows[0][1], "Ann");
    EXPECT_FALSE(loaded.several);

    // From the preview, the rows pointing at that customer: a tab on orders, values bound.
    ASSERT_TRUE(frames_until([&] {
        const auto& p = *app().value_panel.fk_preview;
        return app::cached_structure(app(), p.connection, p.steps.front().request.table) != nullptr;
    }));
    const std::size_t tabs_at_start = app().tabs.size();
    app::apply_preview_command(app(), fk::preview_command::OpenReferencing{0});
    ASSERT_EQ(app().tabs.size(), tabs_at_start + 1);
    EXPECT_EQ(app().tabs.back().title, "orders (filtre)");
    // The customer id travels as a bound parameter of the new tab's filter.
    EXPECT_EQ(app().data_tabs.at(app().tabs.back().id).applied_params, (std::vector<std::optional<std::string>>{"7"}));
    // Opening a tab makes it the active one, so the test returns to the orders tab before it uses
    // that grid again.
    app().active = tabs_at_start - 1;  // back to the orders tab, the last one before
    ASSERT_EQ(app().tabs[app().active].id, id);

    // A key value that points nowhere: the orphan state.
    focus_cell(state.grid, grid_id, 2, 1);
    press(Key::Enter, kAlt);
    // The preview of Ann is still there at first, so the wait asks for the first step to reach the
    // orphan state and not just for a preview to exist.
    ASSERT_TRUE(frames_until([&] {
        return app().value_panel.fk_preview &&
               std::holds_alternative<fk::step::Orphan>(app().value_panel.fk_preview->steps.front().state);
    }));

    // A NULL key opens nothing and says why.
    app::follow_cell_reference(app(), id, 1, fk::FollowWhich::ForeignKey, true, 1);
    EXPECT_EQ(app().status_text, "Clé NULL : aucune ligne liée");

    // In a tab: the values are bound, the WHERE text holds none of them.
    const std::size_t tabs_before = app().tabs.size();
    app::follow_cell_reference(app(), id, 0, fk::FollowWhich::ForeignKey, true, 1);
    ASSERT_EQ(app().tabs.size(), tabs_before + 1);
    const app::TabId filtered = app().tabs.back().id;
    EXPECT_EQ(app().tabs.back().title, "customers (filtre)");
    auto& customers = app().data_tabs.at(filtered);
    EXPECT_EQ(customers.applied_params, (std::vector<std::optional<std::string>>{"7"}));
    EXPECT_EQ(customers.applied_where.find('7'), std::string::npos) << customers.applied_where;
    // The rows and the count are loaded in separate slots, so both are awaited before either is
    // checked.
    ASSERT_TRUE(frames_until([&] { return idle(filtered) && customers.loaded && customers.row_count; }))
        << customers.error.value_or("");
    ASSERT_EQ(customers.loaded->rows.size(), 1U);
    EXPECT_EQ(customers.loaded->rows[0][1], "Ann");
    EXPECT_EQ(customers.row_count, 1U);

    // Another filter typed by the user drops the bound values.
    customers.where_input = "id > 0";
    app::request_table_change(app(), filtered, tabs::change::ApplyFilter{});
    // The old parameters go as soon as the filter is requested, before the reload: "id > 0" has no
    // placeholder for them.
    EXPECT_TRUE(customers.applied_params.empty());
    ASSERT_TRUE(frames_until([&] { return idle(filtered); }));
    EXPECT_EQ(customers.loaded->rows.size(), 2U);
}

TEST_F(GridWindow, AJsonValueEditedInThePanelIsWrittenCompactWhenTheCursorMoves) {
    const auto [id, state, grid_id] = open_table("orders");
    focus_cell(state.grid, grid_id, 0, 2);
    // The stored text is the compact {"a":1}; the panel lays it out over several lines for
    // reading.
    ASSERT_EQ(app().value_panel.edit, "{\n  \"a\": 1\n}");
    app().value_panel.edit = "{\n  \"a\": 2\n}";
    // Moving to another row makes the panel write its edit back to the cell it came from. The
    // spaces and line breaks of the layout are dropped, so the pending value is {"a":2}.
    focus_cell(state.grid, grid_id, 1, 2);
    EXPECT_EQ(grid::cell_text_at(state.grid.pending, *state.loaded, grid::RowKind::Row, 0, 2), "{\"a\":2}");

    // Invalid JSON is kept as a draft and the status says why it was not written.
    focus_cell(state.grid, grid_id, 0, 2);
    app().value_panel.edit = "{\"a\": ";
    focus_cell(state.grid, grid_id, 1, 2);
    EXPECT_EQ(app().status_kind, app::StatusKind::Error);
    EXPECT_EQ(app().status_text, "Valeur non appliquée : JSON invalide (brouillon conservé)");
    // The broken text did not replace the last valid pending value.
    EXPECT_EQ(grid::cell_text_at(state.grid.pending, *state.loaded, grid::RowKind::Row, 0, 2), "{\"a\":2}");
    // Returning to the cell shows the draft again and not the pending value, so the text can be
    // completed.
    focus_cell(state.grid, grid_id, 0, 2);
    EXPECT_EQ(app().value_panel.edit, "{\"a\": ");
}

}  // namespace
}  // namespace ql::gui
