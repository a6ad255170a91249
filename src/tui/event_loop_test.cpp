/*
 * Checks the event loop by feeding it made-up events and reading AppState afterwards. Key, mouse
 * and paste tests call route_event directly, with chosen times where timing matters. Tests of the
 * loop, of run_cancellable and of after_event draw to a MemoryBackend and take their input from
 * ScriptedEvents. Where a job runs on another thread, atomics and the `ready` hook fix the order
 * of events, so the results do not hang on scheduling. Key aliases, cursor offsets and key hints
 * are checked by direct calls.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include <unistd.h>

#include "tui/event_loop.hpp"
#include "tui/key_handlers/global.hpp"
#include "tui/state/editor_cursor.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
using term::Key;
using term::KeyEvent;
using term::KeyKind;
using term::MouseEvent;
using term::MouseKind;

// The tests build on its defaults: focus on the connections, no result, and one query tab at index
// 0.
AppState fresh_state() { return new_app_state({}, false, false, cfg::QueryTabsState{}); }

// The third field of KeyEvent is the function key number, 0 for anything else; F5 is written
// KeyEvent{Key::F, 0, 5, 0}.
KeyEvent chr(char32_t c, std::uint8_t mods = 0) { return KeyEvent{Key::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent key(Key k, std::uint8_t mods = 0) { return KeyEvent{k, 0, 0, mods, KeyKind::Press}; }

// Events handed out in order, then nothing; an error when `fail` is set and they ran out.
class ScriptedEvents final : public term::EventSource {
public:
    std::deque<term::Event> events;
    bool fail_when_empty = false;
    // Counts every call, including those where `ready` held the events back.
    int polls = 0;
    std::function<bool()> ready;  // events are held back until it says so
    bool signal_after_events = false;  // a stop signal once every event was taken
    // Ignores the timeout and answers at once, so the tests do not sit through real waits.
    std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds) override {
        ++polls;
        if (ready && !ready()) {
            // A short sleep while held back, so the polling loop does not spin at full speed until
            // the job's thread has started.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return std::optional<term::Event>{};
        }
        if (events.empty()) {
            if (fail_when_empty) {
                return std::unexpected(std::string("reading terminal input: the terminal was closed"));
            }
            return std::optional<term::Event>{};
        }
        term::Event e = events.front();
        events.pop_front();
        return e;
    }
    bool take_redraw_request() override { return false; }
    // Needs an empty queue and at least two polls, so the signal cannot show on the very first
    // poll even when no events were given.
    int stop_signal() override { return signal_after_events && events.empty() && polls > 1 ? SIGTERM : 0; }
};

// Draws one frame so the loop has hit areas.
void draw_into(AppState& state, LoopState& loop, std::uint16_t w = 100, std::uint16_t h = 30) {
    term::Buffer buf(term::Rect{0, 0, w, h});
    term::Frame frame{buf};
    draw_tui(frame, buf.area(), state, *loop.hit_areas);
}

TEST(NormalizeKey, AliasesByFocus) {
    struct Case {
        KeyEvent in;
        Focus focus;
        KeyEvent out;
    };
    // Several keys appear twice to show that the focus decides: '+' gains Alt in the connections
    // panel and stays plain in the editor. Ctrl+Alt+G comes back unchanged, while Ctrl+Shift+G
    // loses both modifiers and becomes F5.
    const Case cases[] = {
        {chr(U'g', term::kCtrl), Focus::Results, KeyEvent{Key::F, 0, 5, 0}},
        {chr(U'G', term::kCtrl | term::kShift), Focus::Tables, KeyEvent{Key::F, 0, 5, 0}},
        {chr(U'o', term::kCtrl), Focus::Editor, KeyEvent{Key::F, 0, 6, 0}},
        {chr(U'l', term::kCtrl), Focus::Connections, KeyEvent{Key::F, 0, 7, 0}},
        {chr(U'e', term::kCtrl), Focus::Editor, key(Key::Enter, term::kCtrl)},
        {chr(U'e', term::kCtrl), Focus::Connections, chr(U'e', term::kCtrl)},
        {chr(U'k', term::kCtrl), Focus::Editor, chr(U' ', term::kCtrl)},
        {chr(U'+'), Focus::Connections, chr(U'+', term::kAlt)},
        {chr(U'+'), Focus::Editor, chr(U'+')},
        {chr(U'E', term::kShift), Focus::Tables, KeyEvent{Key::F, 0, 6, term::kShift}},
        {chr(U'I', term::kShift), Focus::Tables, KeyEvent{Key::F, 0, 7, term::kShift}},
        {chr(U'e'), Focus::Tables, chr(U'e')},
        {chr(U'g', term::kCtrl | term::kAlt), Focus::Tables, chr(U'g', term::kCtrl | term::kAlt)},
    };
    for (const auto& c : cases) {
        // Prints the focus number on failure, since the same key occurs with different focuses.
        EXPECT_EQ(normalize_key(c.in, c.focus), c.out) << static_cast<int>(c.focus);
    }
}

TEST(GlobalKeys, FocusCycleSizesAndQuit) {
    AppState state = fresh_state();
    LoopState loop;
    const auto press = [&](KeyEvent k) { route_event(state, loop, k, Clock::now()); };
    press(key(Key::Tab));
    EXPECT_EQ(state.focus, Focus::Tables);
    press(key(Key::Tab));
    EXPECT_EQ(state.focus, Focus::Editor);
    press(key(Key::Tab));  // no results panel: back to the connections
    EXPECT_EQ(state.focus, Focus::Connections);
    // Going backwards from the connections also skips the absent results panel and lands in the
    // editor.
    press(key(Key::BackTab, term::kShift));
    EXPECT_EQ(state.focus, Focus::Editor);
    press(chr(U'q'));  // typed in the editor, not a quit
    EXPECT_FALSE(state.quit);
    // With the connections focused a plain '-' narrows the left column; eight of them from the
    // default width must end at 15.
    for (int i = 0; i < 8; ++i) {
        state.focus = Focus::Connections;
        press(chr(U'-'));
    }
    EXPECT_EQ(state.left_width, 15);
    // Leaves the editor, where q is only text: in the tables panel a pressed q quits, so the
    // release below would be noticed if it counted.
    state.focus = Focus::Tables;
    press(KeyEvent{Key::Char, U'q', 0, 0, KeyKind::Release});  // only presses act
    EXPECT_FALSE(state.quit);
    press(chr(U'q', term::kCtrl));
    EXPECT_TRUE(state.quit);
}

TEST(Mouse, DoubleClickNeedsTheSameCellWithinHalfASecond) {
    AppState state = fresh_state();
    auto c = cfg::ConnectionConfig{};
    c.name = "x";
    // The folder gives the connections panel a folder row, which the clicks below select and fold.
    c.folder = "f";
    state.config.connections.push_back(c);
    LoopState loop;
    draw_into(state, loop);
    // The fields are kind, button, column, row and modifiers: the left button at column 3, row 1.
    const MouseEvent press{MouseKind::Down, 0, 3, 1, 0};  // the folder row
    const auto t0 = Clock::now();
    route_event(state, loop, press, t0);
    EXPECT_EQ(state.selected_folder, "f");
    // 499 ms is below the 500 ms limit and the cell is the same, so this click pairs with the
    // first and folds the folder.
    route_event(state, loop, press, t0 + std::chrono::milliseconds(499));
    EXPECT_TRUE(state.collapsed_folders.contains("f"));  // a double click folds
    route_event(state, loop, press, t0 + std::chrono::milliseconds(600));  // a third starts over
    EXPECT_TRUE(state.collapsed_folders.contains("f"));
    // Measured from the click at 600 ms, the gap is exactly 500 ms and no longer counts. A double
    // click here would unfold the folder and fail the check below.
    route_event(state, loop, press, t0 + std::chrono::milliseconds(1100));  // 500 ms later: single
    EXPECT_TRUE(state.collapsed_folders.contains("f"));
    // Clicks and the wheel do nothing while a dialog is open.
    state.modal = TuiModal::DeleteRow;
    // The focus staying on the connections shows that the click did not reach the panels behind
    // the dialog.
    route_event(state, loop, MouseEvent{MouseKind::Down, 0, 40, 20, 0}, t0);
    EXPECT_EQ(state.focus, Focus::Connections);
}

TEST(Mouse, WheelKeepsTheSelectionARowOfTheResult) {
    AppState state = fresh_state();
    engine::records::QueryResult result;
    result.columns.push_back({"v", "text"});
    for (int i = 0; i < 10; ++i) {
        // Rows 0 to 4 read "other" and rows 5 to 9 "match5" to "match9", so the filter leaves five
        // rows whose numbers differ from their position on screen.
        const std::string cell = i >= 5 ? "match" + std::to_string(i) : "other";
        result.rows.append_row({std::string_view(cell)});
    }
    state.result = std::move(result);
    // Upper case on purpose: the filter has to find the lower-case cells.
    state.result_filter = "MATCH";
    // Row 0 is hidden by the filter, so the selection starts on a row that is not shown.
    state.result_selected = 0;
    LoopState loop;
    draw_into(state, loop);
    // The results panel is the lower part of the right column.
    const auto results = panel_areas(state, term::Rect{0, 0, 100, 30})[3];
    const auto col = static_cast<std::uint16_t>(results.x + 5);
    const auto row = static_cast<std::uint16_t>(results.y + 1);
    route_event(state, loop, MouseEvent{MouseKind::ScrollDown, 0, col, row, 0}, Clock::now());
    EXPECT_EQ(state.result_offset, 1u);
    // Offset 1 among the matching rows is result row 6, not row 1 (which does not match).
    EXPECT_EQ(state.result_selected, 6u);
    // Back at offset 0, row 6 is still among the shown rows, so the selection has no reason to
    // move.
    route_event(state, loop, MouseEvent{MouseKind::ScrollUp, 0, col, row, 0}, Clock::now());
    EXPECT_EQ(state.result_offset, 0u);
    EXPECT_EQ(state.result_selected, 6u);
}

TEST(Paste, GoesIntoTheFocusedFieldAndNeverActsAsKeys) {
    AppState state = fresh_state();
    LoopState loop;
    // With the connections focused no field takes text, so q must not quit and the tab must not
    // move the focus.
    route_event(state, loop, term::PasteEvent{"q\tx"}, Clock::now());
    EXPECT_FALSE(state.quit);
    EXPECT_EQ(state.focus, Focus::Connections);
    state.focus = Focus::Editor;
    route_event(state, loop, term::PasteEvent{"select 1;\nq"}, Clock::now());
    EXPECT_EQ(state.query_tabs[0].query, "select 1;\nq");
    // Nine bytes of "select 1;", the line break and the q put the cursor at 11.
    EXPECT_EQ(state.query_tabs[0].cursor_position, 11u);
    EXPECT_TRUE(state.query_tabs[0].is_modified);
    // The focus is still the editor, yet the paste goes to the filter being typed, with its line
    // break turned into a space.
    state.table_filter_active = true;
    route_event(state, loop, term::PasteEvent{"a\nb"}, Clock::now());
    EXPECT_EQ(state.table_filter, "a b");
}

// In a dialog a paste goes into the focused text field as one line; a question or a
// field that takes no text gets nothing, so no pasted letter can answer it.
TEST(Paste, ReachesTheTextFieldsOfDialogsAndReplacesASelection) {
    // `open` puts a fresh state into a dialog, `text` reads back the field that could have
    // changed, and `want` is its value after the paste.
    struct Case {
        const char* name;
        std::function<void(AppState&)> open;
        std::function<std::string(const AppState&)> text;
        std::string want;
    };
    // Each case receives "y\no\tq", which a one-line field takes as "y o q" at its cursor. The
    // cursors vary to show that text goes in at that spot rather than at the end.
    const std::vector<Case> cases = {
        {"connection name",
         [](AppState& s) {
             s.modal = TuiModal::NewConnection;
             s.connection_form.name = "db";
             s.connection_form.cursor = 2;
         },
         [](const AppState& s) { return s.connection_form.name; }, "dby o q"},
        {"port takes digits",
         [](AppState& s) {
             s.modal = TuiModal::NewConnection;
             s.connection_form.focus = ConnectionField::Port;
             s.connection_form.port = "";
             // None of the pasted characters is a digit, so the port stays empty.
             s.connection_form.cursor = 0;
         },
         [](const AppState& s) { return s.connection_form.port; }, ""},
        {"row editor field",
         [](AppState& s) {
             s.modal = TuiModal::EditRow;
             s.row_values = std::vector<std::string>{"1", "ann"};
             // Field 1 is "ann", and cursor 3 is its end; field 0 must not be the one that
             // changes.
             s.row_field = 1;
             s.row_cursor = 3;
         },
         [](const AppState& s) { return (*s.row_values)[1]; }, "anny o q"},
        {"folder prompt",
         [](AppState& s) {
             s.modal = TuiModal::FolderPrompt;
             s.folder_prompt = FolderPromptState{folder_prompt::NewFolder{}, "a/", 2};
         },
         [](const AppState& s) { return s.folder_prompt->input; }, "a/y o q"},
        {"export path",
         [](AppState& s) {
             s.modal = TuiModal::Export;
             s.export_state = ExportState{};
             s.export_state->path = "/tmp/x.csv";
             // Cursor 6 stands right after "/tmp/x", so the pasted text lands before ".csv".
             s.export_state->cursor = 6;
         },
         [](const AppState& s) { return s.export_state->path; }, "/tmp/xy o q.csv"},
        {"export format takes no text",
         [](AppState& s) {
             s.modal = TuiModal::Export;
             s.export_state = ExportState{};
             s.export_state->path = "/tmp/x.csv";
             // Focus 0 is the format choice; the path is read back to make sure the paste did not
             // end up there instead.
             s.export_state->focus = 0;
         },
         [](const AppState& s) { return s.export_state->path; }, "/tmp/x.csv"},
        {"import file",
         [](AppState& s) {
             s.modal = TuiModal::Import;
             s.import_state = ImportState{};
             s.import_state->file = "in.csv";
             s.import_state->cursor = 2;
         },
         [](const AppState& s) { return s.import_state->file; }, "iny o q.csv"},
        {"NoSQL form text field",
         [](AppState& s) {
             s.modal = TuiModal::NoSqlForm;
             // The two closing numbers are the focused field, 0, and the cursor, 1, so the text
             // follows the "k".
             s.nosql.form = NoSqlFormState{"Nouvelle clé", {FormField{"k", "Clé", "", {}}, FormField{}},
                                           form_kind::NewKey{3}, 0, 1};
         },
         [](const AppState& s) { return s.nosql.form->fields[0].value; }, "ky o q"},
        {"NoSQL form choice takes no text",
         [](AppState& s) {
             s.modal = TuiModal::NoSqlForm;
             // The list of options is what makes this field a choice, and a choice keeps its
             // value.
             s.nosql.form = NoSqlFormState{"Nouvelle clé", {FormField{"string", "Type", "", {"string", "hash"}}},
                                           form_kind::NewKey{3}, 0, 0};
         },
         [](const AppState& s) { return s.nosql.form->fields[0].value; }, "string"},
        {"delete question",
         [](AppState& s) {
             s.modal = TuiModal::DeleteRow;
             s.row_table = "t";
         },
         [](const AppState& s) { return std::to_string(static_cast<int>(s.modal)); },
         std::to_string(static_cast<int>(TuiModal::DeleteRow))},
    };
    for (const auto& c : cases) {
        // A new state for each case, so no dialog or text carries over to the next.
        AppState state = fresh_state();
        c.open(state);
        LoopState loop;
        route_event(state, loop, term::PasteEvent{"y\no\tq"}, Clock::now());
        EXPECT_EQ(c.text(state), c.want) << c.name;
    }
    AppState numbers = fresh_state();
    numbers.modal = TuiModal::NewConnection;
    numbers.connection_form.focus = ConnectionField::Port;
    numbers.connection_form.port = "";
    numbers.connection_form.cursor = 0;
    LoopState loop;
    // Mixed input keeps its digits: "54x32" loses the x and becomes 5432.
    route_event(numbers, loop, term::PasteEvent{"54x32"}, Clock::now());
    EXPECT_EQ(numbers.connection_form.port, "5432");

    // In the editor a paste over a selection replaces it.
    AppState editor = fresh_state();
    editor.focus = Focus::Editor;
    editor.query_tabs[0].query = "select old from t";
    editor.query_tabs[0].cursor_position = 10;
    // Byte offsets with the end excluded: 7 to 10 covers "old". The replacement has the same
    // length, so the cursor ends at 10 again.
    editor.editor_selection = {7, 10};
    route_event(editor, loop, term::PasteEvent{"new"}, Clock::now());
    EXPECT_EQ(editor.query_tabs[0].query, "select new from t");
    EXPECT_EQ(editor.query_tabs[0].cursor_position, 10u);
}

TEST(Filters, TypingEditsTheFilterAndOtherKeysDoNothing) {
    AppState state = fresh_state();
    state.focus = Focus::Tables;
    state.table_filter_active = true;
    LoopState loop;
    // Traced: é is inserted, Ctrl+C is ignored, Left goes to the start, Backspace finds nothing to
    // remove, F5 and Tab do nothing, End goes behind the é and z is added.
    for (const auto& k : {chr(U'é'), chr(U'c', term::kCtrl), key(Key::Left), key(Key::Backspace), KeyEvent{Key::F, 0, 5},
                          key(Key::Tab), key(Key::End), chr(U'z')}) {
        route_event(state, loop, k, Clock::now());
    }
    // Ctrl+C typed nothing; Backspace at the start removed nothing.
    EXPECT_EQ(state.table_filter, "éz");
    EXPECT_EQ(state.focus, Focus::Tables);
    // Enter ends the typing but keeps the filter text in force.
    route_event(state, loop, key(Key::Enter), Clock::now());
    EXPECT_FALSE(state.table_filter_active);
    EXPECT_EQ(state.table_filter, "éz");
}

TEST(EditorPositions, VisualOffsetsAndLineMoves) {
    struct Case {
        std::string text;
        // `row` and `col` count screen cells after wrapping at `wrap` columns, while `want` is a
        // byte offset into the UTF-8 text.
        std::size_t row, col, wrap, want;
    };
    // In "éé\nx" each é takes two bytes, so the second line starts at 4 + 1 = 5. At width 5 the
    // text 漢字漢字 breaks after two characters, so row 1 starts at byte 6 and its column 2 is byte 9.
    const Case cases[] = {
        {"abc\nde", 0, 10, 80, 3},       // right of a short line: its end
        {"abc\nde", 5, 0, 80, 6},        // below the last line: the end
        {"abcdefghij", 1, 0, 10, 10},    // the empty row after a full one
        {"abcdefghijkl", 1, 1, 10, 11},
        {"éé\nx", 1, 0, 80, 5},
        // Wide characters take two columns: 漢 (3 bytes) at columns 0-1, 字 at 2-3.
        {"漢字漢字", 0, 3, 80, 3},
        {"漢字漢字", 0, 4, 80, 6},
        // With 5 columns the third 漢 does not fit on the first row: it starts the second.
        {"漢字漢字", 0, 4, 5, 6},
        {"漢字漢字", 1, 0, 5, 6},
        {"漢字漢字", 1, 2, 5, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offset_at_visual_position(c.text, c.row, c.col, c.wrap), c.want) << c.text;
    }
    AppState state = fresh_state();
    // The é takes two bytes: line one covers bytes 0 to 5, "ab" starts at 7, "xyz" at 10, and the
    // text ends at 13.
    state.query_tabs[0].query = "héllo\nab\nxyz";
    state.query_tabs[0].cursor_position = 4;  // after "hél"
    // Column 3 does not exist on "ab", so the cursor stops at its end, byte 9. The wider column is
    // not remembered: the next move down goes to column 2 of "xyz", byte 12.
    cursor_line_down(state);
    EXPECT_EQ(state.query_tabs[0].cursor_position, 9u);  // end of "ab"
    cursor_line_down(state);
    EXPECT_EQ(state.query_tabs[0].cursor_position, 12u);
    cursor_line_down(state);
    EXPECT_EQ(state.query_tabs[0].cursor_position, 13u);  // last line: the end of the text
    cursor_line_up(state);
    // From the end of "xyz", column 3, the move up is cut short again at the end of "ab".
    EXPECT_EQ(state.query_tabs[0].cursor_position, 9u);
    cursor_line_up(state);
    EXPECT_EQ(state.query_tabs[0].cursor_position, 3u);  // the column of "ab"'s end: after "hé"
    cursor_line_up(state);
    // On the first line, moving up goes to the start of the text.
    EXPECT_EQ(state.query_tabs[0].cursor_position, 0u);
}

TEST(EventLoop, RunsUntilQuitAndReturnsTerminalErrors) {
    AppState state = fresh_state();
    state.no_animations = true;
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    ScriptedEvents events;
    // Tab moves the focus to the tables, the resize is dropped, and q quits from there. One poll
    // per event makes exactly three, so the loop did not poll again after quitting.
    events.events = {key(Key::Tab), term::ResizeEvent{100, 30}, chr(U'q')};
    ASSERT_TRUE(tui_event_loop(screen, events, state));
    EXPECT_EQ(events.polls, 3);
    EXPECT_EQ(state.focus, Focus::Tables);

    AppState other = fresh_state();
    ScriptedEvents failing;
    // With nothing queued the first poll already fails, and the loop must hand that message back
    // unchanged.
    failing.fail_when_empty = true;
    const auto outcome = tui_event_loop(screen, failing, other);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "reading terminal input: the terminal was closed");
    // The first state has animations on and gets the short wait; the second has them off and keeps
    // the long one even when told that startup effects are running.
    EXPECT_EQ(loop_wait(other, false), std::chrono::milliseconds(33));
    EXPECT_EQ(loop_wait(state, true), std::chrono::milliseconds(250));
}

// A job that runs until its stop token fires; `started` tells the events to come.
struct StoppableJob {
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    void operator()(std::stop_token stop) {
        started = true;
        // Never ends by itself, so a test using this job can only finish if the stop request gets
        // through.
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopped = true;
    }
};

TEST(RunCancellable, EscStopsTheJobWhileFramesKeepComing) {
    AppState state = fresh_state();
    state.focus = Focus::Results;
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    ScriptedEvents events;
    // Typed at the results panel: none of these may act once the run is over.
    events.events = {chr(U'd'), chr(U'y'), key(Key::Enter), chr(U'q'), term::PasteEvent{"x"}, key(Key::Esc)};
    base::Runtime runtime(0, 4);
    auto hits = new_hit_area_list();
    StoppableJob job;
    // Holds the keys until the job is running. Otherwise Esc could abort it before it began, and
    // `stopped` might never be set.
    events.ready = [&] { return job.started.load(); };
    state.status = "Executing query...";
    // std::ref is needed because the atomics make the job impossible to copy, and std::function
    // requires a copyable target. It also lets the test read `stopped` afterwards.
    const auto outcome = run_cancellable(screen, events, state, *hits, runtime, std::ref(job));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(job.stopped);
    EXPECT_FALSE(state.quit);
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_FALSE(state.busy);
    EXPECT_FALSE(state.query_running);
    // At least one frame was written while the job ran.
    EXPECT_GE(backend.writes, 1);

    ScriptedEvents none;
    // A job that ends on its own reports false, with no input needed.
    const auto finished = run_cancellable(screen, none, state, *hits, runtime, [](std::stop_token) {});
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
}

TEST(RunCancellable, TypingGoesOnInTheEditorAndCtrlQQuitsAtOnce) {
    AppState state = fresh_state();
    state.focus = Focus::Editor;
    state.query_tabs[0].query = "select 1";
    state.query_tabs[0].cursor_position = 8;
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    ScriptedEvents events;
    // Text, a line break and a paste land in the editor; F5, Tab and Ctrl+W do nothing.
    events.events = {chr(U' '), chr(U'q'), key(Key::Enter), term::PasteEvent{"-- ok"}, KeyEvent{Key::F, 0, 5, 0},
                     key(Key::Tab), chr(U'w', term::kCtrl), key(Key::Backspace), chr(U'q', term::kCtrl)};
    base::Runtime runtime(0, 4);
    auto hits = new_hit_area_list();
    StoppableJob job;
    events.ready = [&] { return job.started.load(); };
    const auto outcome = run_cancellable(screen, events, state, *hits, runtime, std::ref(job));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(state.quit);
    EXPECT_EQ(state.query_tabs[0].query, "select 1 q\n-- o");
    EXPECT_EQ(state.focus, Focus::Editor);
    // F5 was dropped rather than kept for later, so no second run is waiting.
    EXPECT_FALSE(state.pending_run);

    // A job that cannot be stopped runs to its end; Esc leaves it alone and says so.
    AppState other = fresh_state();
    ScriptedEvents esc;
    esc.events = {key(Key::Esc)};
    std::atomic<int> steps{0};
    const auto uncancelled = run_cancellable(
        screen, esc, other, *hits, runtime,
        [&](std::stop_token) {
            // Twenty pauses of 2 ms leave time for Esc to be read while the job still works. The
            // stop token is ignored, and the count of 20 shows that the job was not cut short.
            while (steps < 20) {
                ++steps;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        },
        false);
    ASSERT_TRUE(uncancelled);
    EXPECT_FALSE(*uncancelled);
    EXPECT_EQ(steps, 20);
    // The status is the only trace Esc leaves here.
    EXPECT_EQ(other.status, kUnstoppableWork);
}

// Ctrl+Q, or a stop signal, during work that cannot be stopped ends the program while the
// work still runs: `quit_now` is called before the job is done, never after.
TEST(RunCancellable, WorkThatCannotBeStoppedIsNotWaitedForToQuit) {
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    base::Runtime runtime(0, 4);
    auto hits = new_hit_area_list();
    // Both ways out go through different branches of run_cancellable and must behave alike.
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "stop signal" : "Ctrl+Q");
        AppState state = fresh_state();
        ScriptedEvents events;
        events.events = {chr(U'q', term::kCtrl)};
        std::atomic<bool> started{false};
        std::atomic<bool> released{false};
        std::atomic<bool> done{false};
        events.ready = [&] { return started.load(); };
        if (by_signal) {
            events.signal_after_events = true;
            // Replaces Ctrl+Q with a harmless x, so only the signal can end this round.
            events.events = {chr(U'x')};
        }
        bool ran_while_busy = false;
        // Here it returns (a real one ends the process); the job is let go at that point.
        state.quit_now = [&] {
            ran_while_busy = !done.load();
            released = true;
        };
        const auto outcome = run_cancellable(
            screen, events, state, *hits, runtime,
            [&](std::stop_token) {
                started = true;
                while (!released) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                done = true;
            },
            false);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(released);
        EXPECT_TRUE(ran_while_busy);
        EXPECT_TRUE(state.quit);
    }
}

// Keys typed while an export works were aimed at its progress: none of them acts on the
// results afterwards (no deletion question opens); Ctrl+Q among them still quits.
TEST(RunCancellable, KeysTypedDuringAnExportAreDropped) {
    AppState state = fresh_state();
    engine::records::QueryResult result;
    result.columns = {engine::records::Column{"id", "int", false, true}};
    result.rows.append_row({std::string_view("1")});
    state.result = std::move(result);
    state.focus = Focus::Results;
    // The process id in the name keeps test processes running side by side from writing the same
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("ql-tui-export-" + std::to_string(::getpid()) + ".csv");
    ExportState exporting;
    exporting.path = file.string();
    state.export_state = std::move(exporting);
    state.modal = TuiModal::Export;
    // Sets up the moment after the export was confirmed: the dialog is open and its action waits
    // for after_event.
    state.pending_action = TuiModal::Export;
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ScriptedEvents events;
    // At the results panel d, y and Enter could open and answer a deletion question if they were
    // kept for later.
    events.events = {chr(U'd'), chr(U'y'), key(Key::Enter), chr(U'q', term::kCtrl)};
    ASSERT_TRUE(after_event(screen, events, state, *hits));
    // An empty queue shows that the keys were read and thrown away, not left for the next pass of
    // the loop.
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(state.modal, TuiModal::None);
    EXPECT_TRUE(state.status.starts_with("Exported 1 rows")) << state.status;
    // Ctrl+Q came last, so the draining must go past the dropped keys to find it.
    EXPECT_TRUE(state.quit);
    std::filesystem::remove(file);
}

TEST(KeyHints, WhileAQueryRunsOnlyItsWayOutIsShown) {
    AppState state = fresh_state();
    state.focus = Focus::Results;
    // Set by hand here; in the program run_cancellable keeps these two flags for as long as the
    // job runs.
    state.query_running = true;
    state.query_cancellable = true;
    ASSERT_FALSE(key_hints(state).empty());
    EXPECT_EQ(key_hints(state).front(), (Hint{"Esc", "Cancel query"}));
    state.query_cancellable = false;
    // Compares the whole list: when the work cannot be stopped, Ctrl+Q is the one hint left and
    // Esc is not offered.
    EXPECT_EQ(key_hints(state), (std::vector<Hint>{{"Ctrl+Q", "Quitter sans attendre"}}));
    // A dialog whose change is being applied takes no other key either.
    state.modal = TuiModal::EditRow;
    state.query_cancellable = true;
    EXPECT_EQ(key_hints(state).front(), (Hint{"Esc", "Cancel query"}));
}

}  // namespace
}  // namespace ql::tui
