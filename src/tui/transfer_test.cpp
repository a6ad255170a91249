// The export, import and emptying dialogs without a server: their keys, the names and
// statements they build, and what their popups show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/records/result.hpp"
#include "lib/term/buffer.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/transfer.hpp"
#include "tui/key_handlers/dialogs.hpp"
#include "tui/ui/frame.hpp"
#include "tui/ui/modals/transfer.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
namespace svc = ql::engine::services;
using term::Key;
using term::KeyEvent;

KeyEvent key(Key k) { return KeyEvent{k, 0, 0, 0}; }
KeyEvent ch(char32_t c) { return KeyEvent{Key::Char, c, 0, 0}; }

AppState fresh_state() {
    return new_app_state({}, false, true, cfg::QueryTabsState{});
}

// Draws the whole interface into a buffer in memory and returns its rows as text, so tests can
// check what a user would see without a terminal.
std::vector<std::string> drawn_rows(AppState& state, std::uint16_t w, std::uint16_t h) {
    term::Buffer buf(term::Rect{0, 0, w, h});
    term::Frame frame{buf};
    auto hits = new_hit_area_list();
    draw_tui(frame, buf.area(), state, *hits);
    return buf.rows();
}

// The text must lie within one row; a message wrapped over two is not found.
bool shows(const std::vector<std::string>& rows, std::string_view text) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// A directory of its own for each test, removed with its contents when the object goes out of
// scope. The process id keeps parallel test runs apart, the counter several directories within one
// run.
struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("ql-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    static inline int counter = 0;
};

// The file is named after the table alone, without its schema or quotes; a text that names no
// table falls back to export.csv.
TEST(DefaultExportFileName, TableNameMadeSafe) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(SELECT * FROM "public"."users" WHERE id = 1)", "users.csv"},
        {"SELECT * FROM [dbo].[Orders]", "Orders.csv"},
        {"SELECT 1", "export.csv"},
        {"", "export.csv"},
        // A quoted name must never choose the folder the file lands in.
        {R"(SELECT * FROM "../x")", "_x.csv"},
        {R"(SELECT * FROM "a/b")", "a_b.csv"},
        {R"(SELECT * FROM "..")", "_.csv"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(default_export_file_name(source), expected) << source;
    }
}

// Each imported row yields an insert and, when its key is complete, also an update. The table name
// is passed already quoted and goes into the SQL as given, while column names are quoted in the
// style of the database.
TEST(KeyedImportItems, UpdateGoesByTheRealPrimaryKey) {
    const std::vector<std::string> header = {"id", "code", "name"};
    const std::vector<std::vector<std::string>> rows = {{"7", "A1", "first"}, {"8", "", "no key"}};
    // "code" is the key; "id" is an ordinary column and must never address rows.
    const std::vector<std::string> key = {"code"};
    const auto items = keyed_import_items("\"t\"", header, rows, key, cfg::DbType::Postgres);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].update);
    EXPECT_EQ(items[0].update->sql, R"(UPDATE "t" SET "id" = $1, "name" = $2 WHERE "code" = $3)");
    // Values must follow the placeholders, not the file's columns: those of SET come first in
    // header order, then the key. Hence "A1", second in the row, is third here.
    EXPECT_EQ(items[0].update->params, (std::vector<std::optional<std::string>>{"7", "first", "A1"}));
    EXPECT_EQ(items[0].insert.sql, R"(INSERT INTO "t" ("id", "code", "name") VALUES ($1, $2, $3))");
    EXPECT_EQ(items[0].insert.params, (std::vector<std::optional<std::string>>{"7", "A1", "first"}));
    // A row without its key value can only be inserted.
    EXPECT_FALSE(items[1].update);

    // No primary key, or one the file does not give whole: every row is inserted.
    for (const auto& pk : std::vector<std::vector<std::string>>{{}, {"code", "region"}}) {
        // The second key asks for "region", which the header lacks, so "code" alone must not be
        // used: it could address several rows.
        const auto plain = keyed_import_items("t", header, rows, pk, cfg::DbType::MySQL);
        EXPECT_FALSE(plain[0].update);
        EXPECT_EQ(plain[0].insert.sql, "INSERT INTO t (`id`, `code`, `name`) VALUES (?, ?, ?)");
    }
    // A composite key addresses the row by all its columns.
    const auto both = keyed_import_items("[t]", header, rows, std::vector<std::string>{"id", "code"},
                                         cfg::DbType::SQLServer);
    ASSERT_TRUE(both[0].update);
    // Both key columns leave the SET list, so "name" alone is assigned and takes @P1; the
    // numbering runs on into WHERE.
    EXPECT_EQ(both[0].update->sql, "UPDATE [t] SET [name] = @P1 WHERE [id] = @P2 AND [code] = @P3");
}

// Walks one export dialog through its life: format, path completion, the question about an
// existing file, and the writing. The steps build on each other, since each leaves the path and
// focus the next one starts from.
TEST(ExportDialog, FormatPathCompletionAndOverwrite) {
    TempDir dir;
    AppState state = fresh_state();
    engine::records::QueryResult result;
    result.columns.push_back(engine::records::Column{});
    result.columns[0].name = "a";
    for (int i = 0; i < 3; ++i) {
        result.rows.append_row(std::vector<std::string>{std::to_string(i)});
    }
    state.result = std::move(result);
    state.result_sql = R"(SELECT * FROM "public"."users")";
    open_export_modal(state);
    ASSERT_EQ(state.modal, TuiModal::Export);
    EXPECT_EQ(state.export_state->path, "users.csv");
    EXPECT_EQ(state.export_state->focus, 1);
    EXPECT_TRUE(shows(drawn_rows(state, 100, 40), "Rows to export: 3"));

    // The format field rewrites the extension both ways.
    handle_transfer_key(state, key(Key::Up));
    handle_transfer_key(state, key(Key::Right));
    EXPECT_EQ(state.export_state->path, "users.sql");
    handle_transfer_key(state, key(Key::Left));
    EXPECT_EQ(state.export_state->path, "users.csv");
    handle_transfer_key(state, key(Key::Down));

    // Enter on a shown suggestion takes it and does not export.
    std::ofstream(dir.path / "alpha.csv") << "x\n";
    std::ofstream(dir.path / "alps.csv") << "x\n";
    // "al" is the common start of both files, so completion has two candidates to offer. The
    // cursor is set too, because assigning the path directly does not move it.
    state.export_state->path = (dir.path / "al").string();
    state.export_state->cursor = state.export_state->path.size();
    handle_transfer_key(state, key(Key::Tab));
    ASSERT_TRUE(state.export_state->completion.visible);
    EXPECT_EQ(state.export_state->completion.candidates.size(), 2u);
    // The first Tab opened the list on its first entry; this one moves on to alps.csv, which Enter
    // then takes.
    handle_transfer_key(state, key(Key::Tab));
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    EXPECT_EQ(state.export_state->path, (dir.path / "alps.csv").string());
    EXPECT_FALSE(state.pending_action);
    // Esc with the list shown closes only the list.
    handle_transfer_key(state, key(Key::Tab));
    handle_transfer_key(state, key(Key::Esc));
    EXPECT_EQ(state.modal, TuiModal::Export);

    // The file exists: Enter asks, any other key keeps it, "y" replaces it.
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    EXPECT_TRUE(state.export_state->confirm_overwrite);
    EXPECT_TRUE(shows(drawn_rows(state, 100, 40), "File exists:"));
    EXPECT_FALSE(handle_transfer_key(state, ch(U'n')));
    EXPECT_FALSE(state.pending_action);
    // The "n" dropped the question, so Enter has to ask again before "y" counts as an answer.
    handle_transfer_key(state, key(Key::Enter));
    // True tells the caller that an action is waiting. The key handler only records it in
    // pending_action; run_pending_transfer does the writing.
    EXPECT_TRUE(handle_transfer_key(state, ch(U'y')));
    EXPECT_EQ(state.pending_action, TuiModal::Export);
    run_pending_transfer(state, [] {});
    EXPECT_EQ(state.status, "Exported 3 rows to " + (dir.path / "alps.csv").string() + " (CSV)");
    EXPECT_EQ(state.modal, TuiModal::None);
    std::ifstream in(dir.path / "alps.csv");
    std::string first;
    std::getline(in, first);
    // The header line shows that the file was replaced, as its old first line was "x".
    EXPECT_EQ(first, "a");

    // A new file is written at once.
    open_export_modal(state);
    state.export_state->path = (dir.path / "new.csv").string();
    EXPECT_TRUE(handle_transfer_key(state, key(Key::Enter)));
}

// The dialog's fields are filled in by hand, so no connection is needed to count the rows.
TEST(TruncateDialog, OnlyLowerCaseYConfirms) {
    AppState state = fresh_state();
    state.modal = TuiModal::Truncate;
    state.truncate_target = "\"public\".\"t\"";
    state.truncate_rows = 42;
    const auto rows = drawn_rows(state, 100, 40);
    EXPECT_TRUE(shows(rows, "1 table, 42 row(s) will be deleted"));
    EXPECT_TRUE(shows(rows, " y  Confirm"));
    // Enter is among the refused keys, so that a habitual press cannot empty a table.
    for (const auto& k : {key(Key::Enter), ch(U'Y'), ch(U'x')}) {
        EXPECT_FALSE(handle_transfer_key(state, k));
        EXPECT_EQ(state.modal, TuiModal::Truncate);
    }
    EXPECT_TRUE(handle_transfer_key(state, ch(U'y')));
    // The action is not run here, so the dialog is still open; clearing the request lets "n" be
    // tried on the same dialog.
    state.pending_action.reset();
    EXPECT_FALSE(handle_transfer_key(state, ch(U'n')));
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_EQ(state.status, "Truncate cancelled");
    EXPECT_FALSE(state.truncate_target);
}

// One hidden schema, "audit", with a single table, and "public" with 40 tables, t00 to t39: enough
// to overflow a checklist. No database connection is set, only the configuration of one.
AppState state_with_schemas() {
    AppState state = fresh_state();
    cfg::ConnectionConfig c;
    c.name = "pg";
    c.hidden_schemas = {"audit"};
    state.config.connections.push_back(c);
    // Hidden schemas are read from the active connection, not from the list in the configuration,
    // so the copy is needed.
    state.active_connection = c;
    state.schemas = {SchemaEntry{"audit", {"log"}, false}, SchemaEntry{"public", {}, false}};
    for (int i = 0; i < 40; ++i) {
        state.schemas[1].tables.push_back(fmt::format("t{:02}", i));
    }
    return state;
}

TEST(BatchDialogs, HiddenSchemasListedOnlyWhenShown) {
    AppState state = state_with_schemas();
    open_batch_truncate(state);
    ASSERT_EQ(state.batch_truncate->tables.size(), 40u);
    // "a" ticks the listed tables. Since "audit" was left out of the list, it cannot be ticked and
    // emptied unseen.
    handle_transfer_key(state, ch(U'a'));
    for (const auto& t : state.batch_truncate->tables) {
        EXPECT_EQ(t.schema, "public");
        EXPECT_TRUE(t.ticked);
    }
    state.show_hidden = true;
    open_batch_export(state);
    // 41 is the 40 tables of "public" plus audit.log, which comes first because the list keeps the
    // order of the schemas.
    EXPECT_EQ(state.batch_export->tables.size(), 41u);
    EXPECT_EQ(state.batch_export->tables.front().schema, "audit");
}

TEST(BatchDialogs, ChecklistScrollKeepsTheRowInAWindowOfFifteen) {
    AppState state = state_with_schemas();
    open_batch_export(state);
    auto& st = *state.batch_export;
    // From row 0, 14 steps reach row 14, the last of the window 0 to 14, so nothing scrolls yet.
    // The next step selects row 15 and moves the window to 1 to 15.
    for (int i = 0; i < 14; ++i) {
        handle_transfer_key(state, key(Key::Down));
    }
    EXPECT_EQ(st.selected, 14u);
    EXPECT_EQ(st.scroll, 0u);
    handle_transfer_key(state, key(Key::Down));
    EXPECT_EQ(st.scroll, 1u);
    // A 24-row popup shows 15 rows with a scrollbar beside them.
    const auto rows = drawn_rows(state, 100, 35);
    EXPECT_TRUE(shows(rows, "[ ] public.t15"));
    EXPECT_FALSE(shows(rows, "public.t00"));
    EXPECT_TRUE(shows(rows, "▲"));
    // Going back up, the window follows only when the selection would leave it at the top, and
    // both end at 0.
    for (int i = 0; i < 15; ++i) {
        handle_transfer_key(state, key(Key::Up));
    }
    EXPECT_EQ(st.selected, 0u);
    EXPECT_EQ(st.scroll, 0u);
    // Nothing ticked: Enter stays with a message.
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    EXPECT_EQ(state.status, "No tables selected for export");
}

TEST(BatchDialogs, ExistingExportFilesNeedY) {
    TempDir dir;
    AppState state = state_with_schemas();
    open_batch_export(state);
    auto& st = *state.batch_export;
    st.folder = dir.path.string();
    st.tables[0].ticked = true;
    // The name comes from the same service function the product offers for table files, so the
    // test does not depend on its format.
    std::ofstream(dir.path / svc::table_export_file_name("public", "t00", "csv")) << "old\n";
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    EXPECT_EQ(st.existing_files.size(), 1u);
    // Esc answers the question first: the list of existing files is emptied and the dialog stays,
    // with its tick kept for the next Enter.
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Esc)));
    EXPECT_EQ(state.modal, TuiModal::BatchExport);
    EXPECT_TRUE(st.existing_files.empty());
    handle_transfer_key(state, key(Key::Enter));
    EXPECT_TRUE(handle_transfer_key(state, ch(U'y')));
}

// A matching file in the folder is only marked in the list. Ticks stay the user's choice, however
// the folder changes while it is typed.
TEST(BatchDialogs, ImportFolderNeverTicksOrUnticks) {
    TempDir dir;
    AppState state = state_with_schemas();
    std::ofstream(dir.path / "t01.csv") << "a\n1\n";
    open_batch_import(state);
    auto& st = *state.batch_import;
    for (const auto& t : st.tables) {
        EXPECT_FALSE(t.ticked);
    }
    // The dialog opens on the list at its first row, so a space ticks t00. In the folder field the
    // same key would be text.
    handle_transfer_key(state, ch(U' '));  // the user's own tick of t00
    handle_transfer_key(state, key(Key::Tab));
    ASSERT_EQ(st.focus, 0);
    // The folder starts as "." with the cursor behind it, so one Backspace empties the field
    // before the path is typed.
    for (int i = 0; i < 1; ++i) {
        handle_transfer_key(state, key(Key::Backspace));
    }
    for (const char c : dir.path.string()) {
        handle_transfer_key(state, ch(static_cast<char32_t>(c)));
    }
    EXPECT_EQ(st.folder, dir.path.string());
    EXPECT_TRUE(st.tables[0].ticked);
    EXPECT_FALSE(st.tables[1].ticked);
    // The list marks which files are there; a ticked table without one is red.
    const auto rows = drawn_rows(state, 120, 40);
    // t00 is ticked but has no file, t01 has a file but no tick: the mark and the tick are
    // independent.
    EXPECT_TRUE(shows(rows, "[x] public.t00 ✗"));
    EXPECT_TRUE(shows(rows, "[ ] public.t01 ✓"));
}

// Enter only opens the question and "y" alone accepts it. Esc takes back the question but not the
// ticks, so Enter can ask again.
TEST(BatchDialogs, TruncateAsksWithCountsBeforeY) {
    AppState state = state_with_schemas();
    open_batch_truncate(state);
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));  // nothing ticked: nothing happens
    EXPECT_FALSE(state.batch_truncate->confirm);
    handle_transfer_key(state, ch(U' '));
    handle_transfer_key(state, key(Key::Down));
    handle_transfer_key(state, ch(U' '));
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    ASSERT_TRUE(state.batch_truncate->confirm);
    EXPECT_EQ(state.batch_truncate->confirm->tables, 2u);
    // A failed count does not block the question; it is reported in uncounted, so a missing number
    // is not taken for zero rows.
    EXPECT_EQ(state.batch_truncate->confirm->uncounted, 2u);  // no connection to count with
    EXPECT_TRUE(shows(drawn_rows(state, 140, 40), "Delete ALL data of 2 table(s)"));
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Enter)));
    EXPECT_FALSE(handle_transfer_key(state, key(Key::Esc)));  // back to the list
    EXPECT_FALSE(state.batch_truncate->confirm);
    EXPECT_EQ(state.modal, TuiModal::BatchTruncate);
    handle_transfer_key(state, key(Key::Enter));
    EXPECT_TRUE(handle_transfer_key(state, ch(U'y')));
}

TEST(BatchDialogs, DebugTruncateWritesTheStatements) {
    AppState state = state_with_schemas();
    state.debug = true;
    // A Postgres connection without a server is enough: debug mode writes the statements into the
    // active query tab instead of running them.
    state.connection = engine::db::DbConnection(engine::db::DbConnection::Postgres{});
    open_batch_truncate(state);
    state.batch_truncate->tables[0].ticked = true;
    state.batch_truncate->tables[1].ticked = true;
    run_batch_truncate(state, [] {});
    // Statements are separated by a line break, with none after the last, and follow the order of
    // the list.
    EXPECT_EQ(state.query_tabs[state.active_tab].query, "DELETE FROM \"public\".\"t00\";\nDELETE FROM \"public\".\"t01\";");
    EXPECT_EQ(state.status, "Debug: DELETE FROM queries copied to editor (not executed)");
    EXPECT_EQ(state.modal, TuiModal::None);
}

TEST(TransferScreens, ProgressBarAndSuggestions) {
    const auto bar = progress_bar(26, 11, 250);
    EXPECT_EQ(bar.filled, "█");
    // 11 of 250 is 4.4 percent, cut to 4.
    EXPECT_EQ(bar.percent, 4u);
    // A total of zero must give 0 percent rather than a division by zero.
    EXPECT_EQ(progress_bar(10, 0, 0).percent, 0u);
    // More done than the total, 9 of 3, fills the bar and leaves no empty part; the rest must not
    // go below zero.
    EXPECT_EQ(progress_bar(4, 9, 3).empty, "");

    svc::PathCompletion completion;
    for (int i = 1; i <= 12; ++i) {
        completion.candidates.push_back(fmt::format("file{:02}.csv", i));
    }
    completion.candidates.push_back("ééééééééééééééééééééééééééééééééééééééééé.csv");
    completion.visible = true;
    // Index 9 is file10.csv. It is drawn on row 8 and file03.csv, index 2, on row 1, so the window
    // shows eight candidates with the selected one last, marked by a cyan background.
    completion.selected = 9;
    term::Buffer buf(term::Rect{0, 0, 40, 20});
    draw_path_suggestions(buf, completion, 0, 0, 30);
    const auto rows = buf.rows();
    EXPECT_NE(rows[1].find("file03.csv"), std::string::npos);
    EXPECT_NE(rows[8].find("file10.csv"), std::string::npos);
    EXPECT_EQ(buf.at(1, 8)->bg, term::kCyan);
    completion.selected = 12;
    // A fresh buffer keeps the first drawing from showing through. Each "é" takes two bytes but
    // one cell, so the long name must be cut between characters, with "…" in place of the rest.
    term::Buffer cut(term::Rect{0, 0, 40, 20});
    draw_path_suggestions(cut, completion, 0, 0, 30);
    EXPECT_NE(cut.rows()[8].find("éééé…"), std::string::npos);
}

}  // namespace
}  // namespace ql::tui
