/*
 * Checks the drawn screen as a user would see it. Most tests set up an AppState by hand, draw a
 * whole frame into memory, and compare rows of text, single cells or hit areas; a few call the
 * text and size helpers directly. The row numbers follow from the layout: the hint line is last,
 * the status sits just above it, and the panels share what is left. A change to the split or to
 * the height of the status therefore moves the expected rows in many tests at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "engine/db/engine_label.hpp"
#include "lib/term/screen.hpp"
#include "tui/ui/frame.hpp"
#include "tui/ui/frame_test_support.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;

using namespace frame_testing;

// Cuts the padding after the text. For a string of spaces alone, find_last_not_of gives npos, and
// npos + 1 wraps to 0, so the whole string is erased.
std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// At 24 rows the panels get 22, and the connections panel's 40 percent comes to 9 rows, which is
// why the tables panel starts at row 9.
TEST(DrawTui, FreshStartShowsEmptyPanelsStatusAndHints) {
    AppState state = fresh_state();
    const auto d = draw(state, 120, 24);
    const auto rows = d.buf.rows();
    // "┐" takes three bytes in UTF-8, so the + 3 keeps the whole corner in the compared text.
    EXPECT_EQ(rows[0].substr(0, rows[0].find("┐") + 3), "┌ Connections (none) ────────┐");
    EXPECT_NE(rows[9].find(" Tables (not connected) "), std::string::npos);
    // Row 0 is the tab bar and row 1 the frame, so text starts at row 2. The placeholder appears
    // only for an empty query in an editor without the focus.
    EXPECT_NE(rows[2].find("-- Enter SQL query here..."), std::string::npos);
    EXPECT_EQ(trimmed(rows[22]), " v0.23.0 | Disconnected | Press ? for help");
    // Two spaces follow "New": one ends the description, the other separates it from the next key.
    EXPECT_EQ(rows[23].substr(0, 24), " Enter Connect   n New  ");
    // No results panel: the editor takes the whole right column.
    for (const auto& area : d.hits->areas) {
        if (const auto* p = std::get_if<hit::Panel>(&area.target)) {
            EXPECT_NE(p->focus, Focus::Results);
        }
    }
    // Row 20 is the last text row above the editor's lower border, so this also shows that the
    // editor reaches down to the status line. The point lies in the panel's area and in the text's
    // area, and the text has to win.
    EXPECT_EQ(hit_test(*d.hits, 60, 20), (HitTarget{hit::EditorText{}}));
    EXPECT_EQ(hit_test(*d.hits, 2, 3), (HitTarget{hit::Panel{Focus::Connections}}));
}

// A server message of several lines reads on as one status line: no line break, carriage
// return or tab reaches the screen, and the hint line stays where it was.
TEST(DrawTui, AMultiLineServerMessageIsOneStatusLine) {
    AppState state = fresh_state();
    // The "\r\n\t" before "at row 2" turns into three spaces, which the expected row below
    // contains.
    state.status = "Query error: ERROR:  duplicate key\nDETAIL:  Key (id)=(1) already exists.\r\n\tat row 2";
    EXPECT_EQ(status_line_height(state, 160), 1u);
    const auto d = draw(state, 160, 24);
    const auto rows = d.buf.rows();
    EXPECT_EQ(trimmed(rows[22]),
              " v0.23.0 | Disconnected | Query error: ERROR:  duplicate key DETAIL:  Key (id)=(1) already exists.   at "
              "row 2");
    EXPECT_EQ(rows[23].substr(0, 24), " Enter Connect   n New  ");
    // Too long for one row, it wraps as one text, never at its own line breaks.
    state.status = "first\nsecond";
    // The part before the message is 26 columns wide, so "first" would end at column 31 of 30. It
    // moves to the next row whole and takes "second" with it.
    EXPECT_EQ(status_line_height(state, 30), 2u);
    const auto narrow = draw(state, 30, 24);
    EXPECT_EQ(trimmed(narrow.buf.rows()[21]), " v0.23.0 | Disconnected |");
    EXPECT_EQ(trimmed(narrow.buf.rows()[22]), "first second");
}

// The window shows as many connections as fit and moves just far enough to keep the selected one
// in sight, here as its last row.
TEST(DrawTui, ConnectionsWindowFollowsTheSelection) {
    AppState state = fresh_state();
    for (int i = 0; i < 8; ++i) {
        state.config.connections.push_back(conn("c" + std::to_string(i)));
    }
    // An index counted from zero, so this is the seventh connection. Four rows fit between the
    // borders, giving c3 to c6, which the title counts from one as 4-7 of 8.
    state.selected_connection = 6;
    const auto d = draw(state, 120, 17);  // the connections panel is 6 rows tall
    const auto rows = d.buf.rows();
    EXPECT_NE(rows[0].find(" Connections [4-7/8] "), std::string::npos);
    EXPECT_NE(rows[1].find("  c3 (PostgreSQL)"), std::string::npos);
    EXPECT_NE(rows[4].find("  c6 (PostgreSQL)"), std::string::npos);
    // The hit area carries the index in the configuration and not the row on screen: row 4 stands
    // for connection 6.
    EXPECT_EQ(hit_test(*d.hits, 3, 4), (HitTarget{hit::Connection{6}}));
    // The selected row is highlighted across the panel's inner width.
    EXPECT_EQ(d.buf.at(1, 4)->bg, term::kDarkGray);
    // The panel is 30 columns wide with borders in columns 0 and 29, so columns 1 and 28 are the
    // two ends of the highlight.
    EXPECT_EQ(d.buf.at(28, 4)->bg, term::kDarkGray);
    // The scrollbar sits on the right border, between its corners.
    EXPECT_EQ(d.buf.at(29, 1)->symbol(), "↑");
    EXPECT_EQ(d.buf.at(29, 4)->symbol(), "↓");
}

// A folder's count includes its subfolders: a/ shows 2 for alpha and for beta, which lies in a/b.
// Subfolders are listed before the connections of the same folder, and connections without a
// folder come last.
TEST(DrawTui, FoldersComeBeforeTheirConnectionsWithCounts) {
    AppState state = fresh_state();
    auto a = conn("alpha");
    a.folder = "a";
    auto b = conn("beta", cfg::DbType::MySQL);
    b.folder = "a/b";
    b.flavor = cfg::DbFlavor::MariaDb;
    state.config.connections = {a, b, conn("root")};
    state.active_connection = a;
    const auto rows = draw(state, 100, 30).buf.rows();
    EXPECT_NE(rows[1].find("▼ a/ (2)"), std::string::npos);
    EXPECT_NE(rows[2].find("  ▼ b/ (1)"), std::string::npos);
    EXPECT_NE(rows[3].find("      beta (MariaDB)"), std::string::npos);
    EXPECT_NE(rows[4].find("  ● alpha (PostgreSQL)"), std::string::npos);
    EXPECT_NE(rows[5].find("  root (PostgreSQL)"), std::string::npos);
    // Folding the parent hides the subfolder and both connections, so root moves up to row 2,
    // while the count still says 2.
    state.collapsed_folders.insert("a");
    const auto folded = draw(state, 100, 30).buf.rows();
    EXPECT_NE(folded[1].find("▶ a/ (2)"), std::string::npos);
    EXPECT_NE(folded[2].find("  root (PostgreSQL)"), std::string::npos);
}

// The filter text is three bytes but two characters long. It shows that the cursor, stored as a
// byte offset, is drawn by characters.
TEST(DrawTui, TablesFilterBoxWithItsCursorAfterTheText) {
    AppState state = fresh_state();
    state.focus = Focus::Tables;
    state.table_filter = "éa";
    // Byte offset 3, the end of the text. Used directly as a column it would put the cursor one
    // cell too far to the right.
    state.table_filter_cursor = state.table_filter.size();
    state.table_filter_active = true;
    const auto d = draw(state, 120, 24);
    // The tables panel starts at row 9; the box's text row is the next.
    const auto rows = d.buf.rows();
    EXPECT_NE(rows[10].find("🔍 éa"), std::string::npos);
    EXPECT_EQ(d.buf.at(1, 10)->fg, term::kYellow);
    EXPECT_TRUE(d.buf.at(6, 10)->mods & term::kReversed);  // x + 4 + two characters
    EXPECT_FALSE(d.buf.at(5, 10)->mods & term::kReversed);
    // The filter box takes rows 9 to 11, so the table list's own frame begins three rows lower
    // than without a filter.
    EXPECT_NE(rows[12].find("Tables (not connected)"), std::string::npos);
    EXPECT_EQ(trimmed(rows[23]), " Type Filter   Enter Apply   Esc Cancel   Backspace Delete");
}

// Joins the symbols of all cells, with a line break after each row, so a search finds text at any
// position but cannot match across two rows.
std::string screen_text(const term::Buffer& buf) {
    std::string all;
    for (std::uint16_t y = 0; y < buf.area().height; ++y) {
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            all += buf.at(x, y)->symbol();
        }
        all += "\n";
    }
    return all;
}

// A column list longer than the dialog shows which part is in sight; the menu names the table.
TEST(DrawTui, StructureDialogListsItsRangeAndMenu) {
    // With no table chosen the dialog still draws its menu and names the table "Unknown".
    AppState state = fresh_state();
    state.modal = TuiModal::SchemaDialog;
    std::string all = screen_text(draw(state, 100, 30).buf);
    EXPECT_NE(all.find("  Table: Unknown"), std::string::npos) << all;
    EXPECT_NE(all.find("  [m] Modify Column"), std::string::npos) << all;

    std::vector<engine::ops::ColumnSpec> columns;
    for (int i = 1; i <= 30; ++i) {
        // Only c1 is a key and NOT NULL, and only c2 has a default, so each attribute can be told
        // apart in the two-column view checked further down.
        columns.push_back({"c" + std::to_string(i), "int", i == 2 ? std::optional<std::string>("5") : std::nullopt,
                           i != 1, i == 1});
    }
    state.schema_stage = schema_stage::PickColumn{columns, "drop"};
    // Index 25 is c26. Eighteen rows fit, so the window runs from c9 to c26, and the checks below
    // look at both edges: c8 and c27 must be out of sight.
    state.schema_selected = 25;
    all = screen_text(draw(state, 100, 30).buf);
    EXPECT_NE(all.find(" Select Column to Drop "), std::string::npos) << all;
    EXPECT_NE(all.find(" [9-26/30] "), std::string::npos) << all;  // the selection is the last line in sight
    EXPECT_NE(all.find("▶ c26 - int NULL"), std::string::npos) << all;
    EXPECT_EQ(all.find("c27 - int"), std::string::npos) << all;
    EXPECT_EQ(all.find(" c8 - int"), std::string::npos) << all;
    EXPECT_NE(all.find(" c9 - int"), std::string::npos) << all;
    EXPECT_NE(all.find("Press Enter to drop selected column"), std::string::npos) << all;

    // Two columns fit in the dialog, so the range in the title must go away. The selection is set
    // back because 25 lies past the end of this list.
    state.schema_stage = schema_stage::ViewColumns{{columns[0], columns[1]}};
    state.schema_selected = 0;
    all = screen_text(draw(state, 100, 30).buf);
    EXPECT_NE(all.find("  c1 - int PK NOT NULL"), std::string::npos) << all;
    EXPECT_NE(all.find("  c2 - int NULL DEFAULT 5"), std::string::npos) << all;
    EXPECT_EQ(all.find("/2] "), std::string::npos) << "a list that fits has no range";
}

// Checks the counted height and the painted rows together, since the layout trusts the count while
// the drawing cuts the address on its own.
TEST(StatusLine, TextsAndHeights) {
    AppState state = fresh_state();
    auto sales = conn("sales", cfg::DbType::MySQL);
    sales.flavor = cfg::DbFlavor::MariaDb;
    state.active_connection = sales;
    // A connection that is active while another attempt runs: both parts must appear, in this
    // order.
    state.connecting = true;
    state.status = "msg";
    std::string text;
    for (const auto& s : status_text_line(state).spans) {
        text += s.text;
    }
    EXPECT_EQ(text, " v0.23.0 | Connected: sales (MariaDB) | ⏳ Connecting... | msg");
    EXPECT_EQ(status_line_height(state, 80), 1);
    // 130 characters at width 80 need 2 rows, plus 1 for the status text.
    state.sign_in_notice = SignInNotice{"c", std::string(130, 'x')};
    EXPECT_EQ(status_line_height(state, 80), 3);
    // 2000 characters would need 25 rows; the limit of 12 plus the status row gives 13.
    state.sign_in_notice->address = std::string(2000, 'x');
    EXPECT_EQ(status_line_height(state, 80), 13);
    // Cut into 80 and 20 characters. With the hint line in row 23, these are rows 21 and 22, and
    // the status text is in row 20.
    state.sign_in_notice->address = std::string(100, 'y');
    const auto rows = draw(state, 80, 24).buf.rows();
    EXPECT_EQ(rows[21], std::string(80, 'y'));
    EXPECT_EQ(trimmed(rows[22]), std::string(20, 'y'));
}

// Goes down the order of precedence: the pending connection adds its hint in front of the panel's,
// an open dialog replaces them all, and then the engine decides within the focused panel.
TEST(KeyHints, ChosenByDialogFilterFocusAndEngine) {
    AppState state = fresh_state();
    state.connect_attempt = ConnectAttempt{conn("x"), {}, {}};
    auto hints = key_hints(state);
    // ASSERT ends the test here when the list is too short, so the indexing below stays in range.
    ASSERT_GE(hints.size(), 2u);
    EXPECT_EQ(hints[0], (Hint{"Esc", "Annuler la connexion"}));
    EXPECT_EQ(hints[1], (Hint{"Enter", "Connect"}));
    state.modal = TuiModal::DeleteRow;
    EXPECT_EQ(key_hints(state), (std::vector<Hint>{{"y", "Confirm"}, {"n/Esc", "Cancel"}}));  // only "y" deletes
    state.modal = TuiModal::None;
    // Without this the connection's Esc hint would still come first and front() would not be the
    // panel's.
    state.connect_attempt.reset();
    state.active_connection = conn("m", cfg::DbType::MongoDB);  // saved as active, not open
    state.focus = Focus::Tables;
    EXPECT_EQ(key_hints(state).front(), (Hint{"Enter", "Documents"}));
    const auto spans = hint_spans({{"q", "Quit"}});
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].text, " q ");
    EXPECT_EQ(spans[0].style.bg, term::kDarkGray);
    EXPECT_EQ(spans[1].text, "Quit ");
    EXPECT_EQ(spans[2].text, " ");
}

// What the percentage leaves over is halved: 20 percent of 50 rows is 10, and half of the other 40
// puts the top at row 20. Sizes round down, as 70 percent of 24 gives 16.
TEST(CenteredRect, SplitsByHalvesOfTheRest) {
    EXPECT_EQ(centered_rect(50, 20, term::Rect{0, 0, 100, 50}), (term::Rect{25, 20, 50, 10}));
    EXPECT_EQ(centered_rect(60, 70, term::Rect{0, 0, 80, 24}), (term::Rect{16, 4, 48, 16}));
}

TEST(DrawTui, DialogFrameClearsWhatIsUnderIt) {
    AppState state = fresh_state();
    state.query_tabs[0].query = std::string(400, 'z');
    state.modal = TuiModal::Truncate;
    const auto d = draw(state, 100, 50);
    const auto rows = d.buf.rows();
    EXPECT_NE(rows[20].find("┌ Truncate Table ─"), std::string::npos);
    // Half of 100 columns and a fifth of 50 rows place the dialog's top left corner at column 25,
    // row 20; this cell is that corner in the frame's colour.
    EXPECT_EQ(d.buf.at(25, 20)->fg, term::kRed);
    EXPECT_EQ(rows[21].substr(rows[21].find("│", 70) + 3, 10), std::string(10, ' '));
}

// Every dialog the frame draws comes in its own frame and title.
TEST(DrawTui, EachDialogDrawsItsFrameAndTitle) {
    // One dialog to open, the state it needs before it can draw, and the start of its top border.
    // The corner is part of the title, so the same words elsewhere on the screen do not count.
    struct Case {
        TuiModal modal;
        std::function<void(AppState&)> setup;
        std::string title;
    };
    // The EditRow setup captures this by reference and copies it into its state, so it has to
    // outlive the loop over the cases.
    engine::records::QueryResult result;
    result.columns.push_back({"id", "integer", false});
    result.rows.append_row({std::string_view("1")});
    const std::vector<Case> cases{
        {TuiModal::NewConnection, [](AppState&) {}, "┌ New Connection ─"},
        {TuiModal::EditConnection, [](AppState&) {}, "┌ Edit Connection ─"},
        {TuiModal::DeleteRow, [](AppState& s) { s.row_table = "t"; }, "┌ Delete Row ─"},
        {TuiModal::FolderPrompt,
         [](AppState& s) { s.folder_prompt = FolderPromptState{folder_prompt::NewFolder{}, "", 0}; }, "┌ New folder ─"},
        {TuiModal::EditRow,
         [&](AppState& s) {
             s.result = result;
             s.row_values = std::vector<std::string>{"1"};
             s.row_table = "t";
         },
         "┌ Edit Row in t "},
        {TuiModal::Export, [](AppState& s) { s.export_state = ExportState{}; }, "┌ Export Data "},
        {TuiModal::ValueViewer,
         [](AppState& s) { s.nosql.value_viewer = ValueViewerState{"Ligne 1", {"{}"}, 0}; }, "┌ Ligne 1"},
    };
    for (const auto& c : cases) {
        // A new state for each case, so nothing set up for one dialog can help another one to
        // draw.
        AppState state = fresh_state();
        // Fills many rows of the editor behind the dialog. If those cells showed through the top
        // border, the title would be broken up and not found.
        state.query_tabs[0].query = std::string(2000, 'z');
        state.modal = c.modal;
        c.setup(state);
        std::string all;
        for (const auto& row : draw(state, 100, 40).buf.rows()) {
            all += row + "\n";
        }
        const auto at = all.find(c.title);
        EXPECT_NE(at, std::string::npos) << c.title << "\n" << all;
    }
}

// Whatever a stored name holds, the bytes sent to the terminal carry only our own
// sequences: no clipboard write, title change or screen clear can come from data.
TEST(DrawTui, DataNeverReachesTheTerminalAsControlSequences) {
    AppState state = fresh_state();
    // The literal is split before "31m" because a hex escape takes in all hex digits that follow;
    // in one piece, "\x9B31" would be read as a single escape.
    state.config.connections.push_back(conn("a\x1b]52;c;cGF5bG9hZA==\x07\x1b]0;title\x07\x1b[2J\xC2\x9B" "31m\xE2\x80\xAE"));
    state.status = "err\x1b[1;1H\rforged";
    state.query_tabs[0].query = "select '\x1b[5n'";
    state.query_tabs[0].name = "\x1bP1$qm\x1b\\";
    // Keeps the bytes the screen sends, so the test looks at the real output stream and not at the
    // cells of the buffer.
    term::MemoryBackend backend(term::Size{120, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(screen.draw([&](term::Frame& f) { draw_tui(f, f.area(), state, *hits); }));
    // Remove what the screen writer itself sends: cursor moves, colours, clear, sync marks.
    const std::string ours = std::regex_replace(backend.output, std::regex("\x1b\\[[0-9;?]*[HmJhl]"), "");
    for (const char c : ours) {
        // Plain char may be signed; bytes from 0x80 up, as in the border characters, would then be
        // negative and wrongly count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        ASSERT_FALSE(u < 0x20 || u == 0x7F) << "control byte " << static_cast<int>(u);
    }
    // These two are made of bytes above 0x7F, which the loop lets through, so they need a search
    // of their own.
    EXPECT_EQ(ours.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(ours.find("\xE2\x80\xAE"), std::string::npos);
}

// The row editor's title says which table on which connection the change goes to, in
// French for MongoDB and Redis; only SQL marks the NOT NULL fields with "*".
TEST(DrawTui, RowEditorNamesTableAndConnection) {
    struct Case {
        cfg::DbType type;
        TuiModal modal;
        std::string title;
        bool marks;
    };
    // Covers both verbs, Edit and Add, in each language, and all three engines. The titles stop
    // before the end of the key help, as only the names and the first key matter here.
    const Case cases[] = {
        {cfg::DbType::Postgres, TuiModal::EditRow, " Edit Row in t1 on srv (Tab to switch fields", true},
        {cfg::DbType::Postgres, TuiModal::AddRow, " Add Row to t1 on srv (Tab to switch fields", true},
        {cfg::DbType::MongoDB, TuiModal::EditRow, " Modifier dans t1 sur srv (Tab champ suivant", false},
        {cfg::DbType::Redis, TuiModal::AddRow, " Ajouter à t1 sur srv (Tab champ suivant", false},
    };
    for (const auto& c : cases) {
        // The state is new for each case, and the connection's type alone decides the language and
        // the marks.
        AppState state = fresh_state();
        state.active_connection = conn("srv", c.type);
        engine::records::QueryResult result;
        result.columns = {engine::records::Column{"id", "int", false, true},
                          engine::records::Column{"name", "text", true, false}};
        state.result = std::move(result);
        state.row_values = std::vector<std::string>{"1", "ann"};
        state.row_table = "t1";
        state.modal = c.modal;
        const auto d = draw(state, 160, 40);
        std::string all;
        for (const auto& row : d.buf.rows()) {
            all += row + "\n";
        }
        EXPECT_NE(all.find(c.title), std::string::npos) << all;
        // Compares "found" with "expected", so the SQL cases fail when the star is absent and the
        // others fail when it is there.
        EXPECT_EQ(all.find("id*: 1") != std::string::npos, c.marks) << all;
    }
}

// A long value scrolls in its field: the end that is being typed and the cursor after it
// stay in sight, "…" standing for what is left out before them.
TEST(DrawTui, LongFieldValuesScrollToTheCursor) {
    // Covers the two places with text fields, the row editor and the connection form, each with a
    // value far longer than its row and the cursor at the end.
    AppState state = fresh_state();
    state.active_connection = conn("srv");
    engine::records::QueryResult result;
    result.columns = {engine::records::Column{"id", "int", false, true},
                      engine::records::Column{"note", "text", true, false}};
    state.result = std::move(result);
    // The ending differs from the long run before it, so finding "XYZ" shows that the end of the
    // value is in view and not just some part of it.
    const std::string value = std::string(20000, 'a') + "XYZ";
    state.row_values = std::vector<std::string>{"1", value};
    state.row_table = "t1";
    // Field 1 is "note", the second column; the scrolling is checked on the field that has the
    // focus.
    state.row_field = 1;
    state.row_cursor = value.size();
    state.modal = TuiModal::EditRow;
    const auto d = draw(state, 80, 24);
    const auto rows = d.buf.rows();
    std::size_t y = 0;
    // Stops at the first row with the label. If there is none, y ends up equal to rows.size(), and
    // the ASSERT below stops the test before rows[y] is read.
    for (; y < rows.size() && rows[y].find("note: ") == std::string::npos; ++y) {
    }
    ASSERT_LT(y, rows.size());
    // A byte offset, not a column: border characters and "…" take three bytes but one cell each,
    // so the text before it has to be measured before a cell can be looked up.
    const std::size_t at = rows[y].find("XYZ");
    ASSERT_NE(at, std::string::npos) << rows[y];
    EXPECT_NE(rows[y].find("note: …a"), std::string::npos) << rows[y];
    // The cursor is the cell right after "XYZ" (counted in columns: the row is ASCII there).
    const std::size_t col = base::display_width(rows[y].substr(0, at)) + 3;
    EXPECT_TRUE((d.buf.at(static_cast<std::uint16_t>(col), static_cast<std::uint16_t>(y))->mods & term::kReversed) != 0);

    // The same in the connection form, for a URL longer than its row.
    AppState form = fresh_state();
    form.modal = TuiModal::NewConnection;
    form.connection_form.focus = ConnectionField::Uri;
    form.connection_form.uri = "postgres://user@" + std::string(300, 'h') + ".example:5432/end";
    // The cursor is at the end, so the port and path must be in sight while the start of the URL
    // is replaced by "…".
    form.connection_form.cursor = form.connection_form.uri.size();
    std::string all;
    for (const auto& row : draw(form, 80, 24).buf.rows()) {
        all += row + "\n";
    }
    EXPECT_NE(all.find("URL: …"), std::string::npos) << all;
    EXPECT_NE(all.find(".example:5432/end"), std::string::npos) << all;
}

// A flavour changes the label only when it belongs to the connection's type. MariaDb on a Postgres
// connection is ignored, and the same value counts as soon as the type becomes MySQL, so a
// leftover flavour cannot give a wrong name.
TEST(EngineLabel, FlavourOnlyWithinItsFamily) {
    auto c = conn("x", cfg::DbType::Postgres);
    EXPECT_EQ(engine::db::engine_label(c), "PostgreSQL");
    c.flavor = cfg::DbFlavor::CockroachDb;
    EXPECT_EQ(engine::db::engine_label(c), "CockroachDB");
    c.flavor = cfg::DbFlavor::MariaDb;
    EXPECT_EQ(engine::db::engine_label(c), "PostgreSQL");
    c.db_type = cfg::DbType::MySQL;
    EXPECT_EQ(engine::db::engine_label(c), "MariaDB");
}

}  // namespace
}  // namespace ql::tui
