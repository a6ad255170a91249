#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tui/actions/completion.hpp"
#include "tui/drawn_text_test_support.hpp"
#include "tui/actions/connect.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/console.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/state/tree.hpp"
#include "tui/state/hit_areas.hpp"
#include "base/text.hpp"

namespace ql::tui {
namespace {

namespace cfg = engine::config;
using term::Key;
using term::KeyEvent;

KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent{Key::Char, c, 0, mods}; }
KeyEvent key(Key k, std::uint8_t mods = 0) { return KeyEvent{k, 0, 0, mods}; }

AppState editor_state(std::string text, std::size_t cursor) {
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    state.query_tabs[0].query = std::move(text);
    state.query_tabs[0].cursor_position = cursor;
    state.focus = Focus::Editor;
    return state;
}

void press(AppState& state, const KeyEvent& k) {
    LoopState loop;
    route_event(state, loop, term::Event{k}, Clock::now());
}

TEST(EditorKeys, TypingMovingAndDeletingByCharacters) {
    AppState state = editor_state("abc", 3);
    press(state, ch(U'é'));
    EXPECT_EQ(state.query_tabs[0].cursor_position, 5u);
    press(state, key(Key::Left));
    EXPECT_EQ(state.query_tabs[0].cursor_position, 3u);
    press(state, key(Key::Backspace));
    EXPECT_EQ(state.query_tabs[0].query, "abé");
    EXPECT_TRUE(state.query_tabs[0].is_modified);
    // "q" and "j" are text in the editor.
    press(state, ch(U'q'));
    EXPECT_FALSE(state.quit);
    EXPECT_EQ(state.query_tabs[0].query, "abqé");
}

// A generated statement replaces a blank console or the previous generated one, and
// opens a tab of its own over anything else: typed text is never lost.
TEST(GeneratedQuery, GoesToANewTabRatherThanOverTypedText) {
    struct Case {
        std::string console;
        bool new_tab;
    };
    const Case cases[] = {{"", false}, {"  \n\t", false}, {"SELECT 1 -- generated", false}, {"select mine", true},
                          {"SELECT 1 -- generated ", true}};
    for (const auto& c : cases) {
        AppState state = editor_state(c.console, 0);
        state.last_generated_query = "SELECT 1 -- generated";
        show_generated_query(state, "SELECT 2");
        ASSERT_EQ(state.query_tabs.size(), c.new_tab ? 2u : 1u) << c.console;
        EXPECT_EQ(state.active_tab, c.new_tab ? 1u : 0u);
        EXPECT_EQ(state.query_tabs[state.active_tab].query, "SELECT 2");
        EXPECT_EQ(state.query_tabs[state.active_tab].cursor_position, 8u);
        EXPECT_EQ(state.query_tabs[0].query, c.new_tab ? c.console : "SELECT 2");
        if (c.new_tab) {
            EXPECT_EQ(state.query_tabs[1].name, "Query 2");
        }
    }
}

TEST(EditorKeys, ShiftSelectsAndTypingReplacesTheSelection) {
    AppState state = editor_state("SELECT", 0);
    for (int i = 0; i < 3; ++i) {
        press(state, key(Key::Right, term::kShift));
    }
    press(state, ch(U'X'));
    EXPECT_EQ(state.query_tabs[0].query, "XECT");
    EXPECT_EQ(state.query_tabs[0].cursor_position, 1u);
}

TEST(EditorKeys, CutAndCopyKeepTheTextAndSendItToTheTerminalClipboard) {
    AppState state = editor_state("héllo", 0);
    press(state, ch(U'a', term::kCtrl));
    press(state, ch(U'c', term::kCtrl));
    EXPECT_EQ(state.status, "Copied 5 characters");
    EXPECT_EQ(state.clipboard, "héllo");
    press(state, ch(U'x', term::kCtrl));
    EXPECT_EQ(state.status, "Cut 5 characters");
    EXPECT_EQ(state.query_tabs[0].query, "");
    EXPECT_EQ(state.clipboard, "héllo");
    ASSERT_TRUE(state.clipboard_osc52);
    EXPECT_EQ(*state.clipboard_osc52, "\x1b]52;c;aMOpbGxv\x1b\\");
    // The loop writes the sequence once and forgets it.
    term::MemoryBackend backend(term::Size{80, 24});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    struct NoEvents final : term::EventSource {
        std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds) override {
            return std::optional<term::Event>{};
        }
        bool take_redraw_request() override { return false; }
    } events;
    ASSERT_TRUE(after_event(screen, events, state, *hits));
    EXPECT_NE(backend.output.find("\x1b]52;c;aMOpbGxv\x1b\\"), std::string::npos);
    EXPECT_FALSE(state.clipboard_osc52);
}

TEST(EditorKeys, ASelectionNeverReachesIntoAnotherTab) {
    AppState state = editor_state("first console text", 0);
    state.query_tabs.push_back(cfg::QueryTab{"Query 2", "second", 6, false, {}, {}});
    press(state, ch(U'a', term::kCtrl));  // selects the 18 bytes of the first tab
    press(state, ch(U'2', term::kCtrl));
    press(state, ch(U'!'));
    EXPECT_EQ(state.query_tabs[1].query, "second!");
    // Closing a tab drops the selection too.
    press(state, ch(U'a', term::kCtrl));
    press(state, ch(U'w', term::kCtrl));
    EXPECT_EQ(state.query_tabs.size(), 1u);
    press(state, ch(U'Z'));
    EXPECT_EQ(state.query_tabs[0].query, "Zfirst console text");  // untouched but for the Z
    press(state, ch(U'w', term::kCtrl));
    EXPECT_EQ(state.status, "Cannot close the last tab");
}

TEST(EditorKeys, RunKeysAskTheLoopAndNeedAConnection) {
    AppState state = editor_state("select 1", 0);
    press(state, key(Key::Enter, term::kCtrl));
    EXPECT_EQ(state.pending_run, RunRequest::AtCursor);
    state.pending_run.reset();
    press(state, KeyEvent{Key::F, 0, 5, 0});
    ASSERT_EQ(state.pending_run, RunRequest::All);
    EXPECT_FALSE(prepare_run(state, RunRequest::All));
    EXPECT_EQ(state.status, "Not connected. Select a connection and press Enter.");
}

class TempConfig {
    std::string previous_config_dir_;

public:
    TempConfig() : dir_(std::filesystem::temp_directory_path() / ("ql-panels-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        previous_config_dir_ = std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") ? std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") : "";
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    ~TempConfig() {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", previous_config_dir_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST(GlobalKeys, SavingClearsEveryTabsMarkAndReportsAFailure) {
    TempConfig folder;
    AppState state = editor_state("a", 0);
    state.query_tabs.push_back(cfg::QueryTab{"Query 2", "b", 0, true, {}, {}});
    state.query_tabs[0].is_modified = true;
    press(state, ch(U's', term::kCtrl));
    EXPECT_EQ(state.status, "Queries saved");
    EXPECT_FALSE(state.query_tabs[0].is_modified);
    EXPECT_FALSE(state.query_tabs[1].is_modified);

    // A folder the file cannot be written into.
    std::filesystem::remove_all(folder.dir_);
    std::ofstream(folder.dir_.string()) << "not a folder";
    state.query_tabs[1].is_modified = true;
    press(state, ch(U's', term::kCtrl));
    EXPECT_TRUE(state.status.starts_with("Queries not saved: ")) << state.status;
    EXPECT_TRUE(state.query_tabs[1].is_modified);
    std::filesystem::remove(folder.dir_);
}

engine::records::QueryResult result_of(std::vector<std::vector<std::string>> rows) {
    engine::records::QueryResult r;
    r.columns = {engine::records::Column{"id", "int", true, false},
                 engine::records::Column{"name", "text", true, false}};
    for (const auto& row : rows) {
        r.rows.append_row(row);
    }
    return r;
}

TEST(EditorView, HighlightsTokensAndTheSelection) {
    AppState state = editor_state("SELECT 'x', 42 -- note", 0);
    state.editor_selection = {std::size_t{12}, std::size_t{14}};  // "42"
    term::MemoryBackend backend(term::Size{100, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(draw_frame(screen, state, *hits));
    const auto rows = screen.last().rows();
    std::uint16_t y = 0, x = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (const auto at = rows[r].find("SELECT 'x'"); at != std::string::npos) {
            y = static_cast<std::uint16_t>(r);
            x = static_cast<std::uint16_t>(base::char_count(std::string_view(rows[r]).substr(0, at)));
        }
    }
    ASSERT_GT(y, 0);
    const auto& buf = screen.last();
    EXPECT_EQ(buf.at(x, y)->fg, term::kMagenta);  // keyword
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(x + 7), y)->fg, term::kGreen);  // string
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(x + 12), y)->bg, term::kBlue);  // selected
    EXPECT_NE(buf.at(static_cast<std::uint16_t>(x + 14), y)->bg, term::kBlue);
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(x + 18), y)->fg, term::kDarkGray);  // comment
}

// The editor wraps by the columns characters take (CJK and emoji two), and its cursor
// sits right after what was typed.
TEST(EditorView, WideCharactersWrapAndPlaceTheCursorByColumns) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "漢";
    }
    text += "👍";
    AppState state = editor_state(text, text.size());
    term::MemoryBackend backend(term::Size{100, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(draw_frame(screen, state, *hits));
    const auto& buf = screen.last();
    const auto area = editor_text_area(*hits);
    ASSERT_TRUE(area);
    // Every row stays inside the box: no character is cut or pushed over its border.
    std::size_t wide = 0;
    std::uint16_t last_row = area->y;
    for (std::uint16_t y = area->y; y < area->y + area->height; ++y) {
        for (std::uint16_t x = area->x; x < area->x + area->width; ++x) {
            const auto symbol = buf.at(x, y)->symbol();
            if (symbol == "漢" || symbol == "👍") {
                ++wide;
                last_row = y;
                EXPECT_LT(x + 1, area->x + area->width) << "a wide character cut at the edge";
            }
        }
    }
    EXPECT_EQ(wide, 41u);
    // The cursor: the cell after the emoji, on its row.
    std::uint16_t emoji_x = 0;
    for (std::uint16_t x = area->x; x < area->x + area->width; ++x) {
        if (buf.at(x, last_row)->symbol() == "👍") {
            emoji_x = x;
        }
    }
    EXPECT_NE(buf.at(static_cast<std::uint16_t>(emoji_x + 2), last_row)->mods & term::kReversed, 0);
}

// The console keeps the tokens of the unchanged start of its text between frames; after
// any edit the screen must equal a first draw of the same text.
TEST(EditorView, HighlightingAfterEditsEqualsAFreshDraw) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "SELECT 'a\nb', 1 FROM t; -- c\n/* x\n y */ SELECT 2;\n";
    }
    AppState state = editor_state(text, 300);
    term::MemoryBackend backend(term::Size{100, 40});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(draw_frame(screen, state, *hits));
    const std::vector<std::pair<std::size_t, std::u32string>> edits = {
        {300, U"x"}, {0, U"/*"}, {2, U" "}, {120, U"'"}, {500, U"*/ SELECT"}, {10, U"--"}};
    for (const auto& [at, typed] : edits) {
        state.query_tabs[0].cursor_position = at;
        for (const char32_t c : typed) {
            press(state, ch(c));
        }
        ASSERT_TRUE(draw_frame(screen, state, *hits));
        AppState fresh = editor_state(state.query_tabs[0].query, state.query_tabs[0].cursor_position);
        fresh.query_tabs[0].is_modified = true;
        term::MemoryBackend other_backend(term::Size{100, 40});
        term::Screen other(other_backend);
        auto other_hits = new_hit_area_list();
        ASSERT_TRUE(draw_frame(other, fresh, *other_hits));
        for (std::uint16_t y = 0; y < 40; ++y) {
            for (std::uint16_t x = 0; x < 100; ++x) {
                ASSERT_TRUE(*screen.last().at(x, y) == *other.last().at(x, y))
                    << "after typing at " << at << ", cell " << x << "," << y;
            }
        }
    }
}

bool has_label(const AppState& state, std::string_view label) {
    return std::any_of(state.completions.begin(), state.completions.end(),
                       [&](const engine::sql::CompletionItem& item) { return item.label == label; });
}

TEST(EditorCompletion, OpensMovesAcceptsAndCloses) {
    AppState state = editor_state("SELECT  FROM orders", 7);
    state.schemas = {SchemaEntry{"public", {"orders", "users"}, false}};
    state.column_cache["public.orders"] = {{"id", "int", std::nullopt, true}, {"total", "numeric", std::nullopt, false}};
    press(state, ch(U' ', term::kCtrl));
    ASSERT_TRUE(state.completion_open);
    EXPECT_TRUE(has_label(state, "total"));
    // Up on the first item wraps to the last; Down comes back.
    press(state, key(Key::Up));
    EXPECT_EQ(state.completion_index, state.completions.size() - 1);
    press(state, key(Key::Down));
    EXPECT_EQ(state.completion_index, 0u);
    const auto total = std::find_if(state.completions.begin(), state.completions.end(),
                                    [](const auto& item) { return item.label == "total"; });
    state.completion_index = static_cast<std::size_t>(total - state.completions.begin());
    press(state, key(Key::Enter));
    EXPECT_EQ(state.query_tabs[0].query, "SELECT total FROM orders");
    EXPECT_EQ(state.query_tabs[0].cursor_position, 12u);
    EXPECT_FALSE(state.completion_open);

    // Typing while open refreshes the list; Esc closes it and is not offered further.
    state.query_tabs[0].query = "SELECT * FROM us";
    state.query_tabs[0].cursor_position = state.query_tabs[0].query.size();
    press(state, ch(U' ', term::kCtrl));
    ASSERT_TRUE(state.completion_open);
    EXPECT_TRUE(has_label(state, "users") || has_label(state, "public.users"));
    press(state, ch(U'e'));
    EXPECT_TRUE(state.completion_open);
    state.connect_attempt = ConnectAttempt{};
    press(state, key(Key::Esc));
    EXPECT_FALSE(state.completion_open);
    EXPECT_TRUE(state.connect_attempt.has_value());
    state.connect_attempt.reset();
}

TEST(EditorCompletion, PopupSizeAndPlace) {
    AppState state = editor_state("SELECT ", 7);
    for (int i = 0; i < 10; ++i) {
        state.completions.push_back({"column_" + std::to_string(100 + i), "", "c", engine::sql::CompletionKind::Column});
    }
    state.completion_open = true;
    const std::string all = drawn_text(state, term::Size{100, 30});
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl = all.find('\n'); nl != std::string::npos; start = nl + 1, nl = all.find('\n', start)) {
        lines.push_back(all.substr(start, nl - start));
    }
    // Twelve-character labels and no details: 16 columns, 8 rows (six items), below the cursor row.
    std::size_t top = 0, rows = 0;
    for (std::size_t r = 0; r < lines.size(); ++r) {
        if (lines[r].find(" Completions ") != std::string::npos) {
            top = r;
        }
        if (lines[r].find("column_1") != std::string::npos) {
            ++rows;
        }
    }
    ASSERT_GT(top, 0u) << all;
    EXPECT_EQ(rows, 6u) << all;
    EXPECT_NE(lines[top + 1].find("│ column_100  "), std::string::npos) << all;
}

TEST(EditorCompletion, ColumnsAreFoundByKeyIgnoringCaseAndSchema) {
    std::map<std::string, std::vector<engine::sql::CompletionColumn>> cache;
    cache["public.users"] = {{"id", "int", std::nullopt, true}};
    EXPECT_TRUE(cached_columns_for_table(cache, {"users", "public", std::nullopt}));
    EXPECT_TRUE(cached_columns_for_table(cache, {"Users", "PUBLIC", std::nullopt}));
    EXPECT_TRUE(cached_columns_for_table(cache, {"users", std::nullopt, std::nullopt}));
    EXPECT_FALSE(cached_columns_for_table(cache, {"users", "other", std::nullopt}));
    // Without a connection nothing is requested and no failure is left.
    AppState state = editor_state("", 0);
    request_columns(state, {"users", std::nullopt, std::nullopt});
    EXPECT_TRUE(state.column_loads.empty());
    EXPECT_TRUE(state.column_failures.empty());
}

// Two clicks on the same cell within half a second on the hit area of `target`.
template <typename Target>
void double_click(AppState& state, const Target& target) {
    LoopState loop;
    term::MemoryBackend backend(term::Size{120, 40});
    term::Screen screen(backend);
    ASSERT_TRUE(draw_frame(screen, state, *loop.hit_areas));
    for (const auto& area : loop.hit_areas->areas) {
        if (area.target == HitTarget{target}) {
            const term::MouseEvent click{term::MouseKind::Down, 0, area.rect.x, area.rect.y, 0};
            const auto now = Clock::now();
            route_event(state, loop, term::Event{click}, now);
            route_event(state, loop, term::Event{click}, now + std::chrono::milliseconds(100));
            return;
        }
    }
    FAIL() << "no such hit area";
}

TEST(Mouse, DoubleClicksOpenATableEditARowAndConnect) {
    AppState state = editor_state("", 0);
    state.schemas = {SchemaEntry{"public", {"orders"}, true}};
    double_click(state, hit::Table{0, 0});
    EXPECT_EQ(state.query_tabs[0].query, "SELECT * FROM \"public\".\"orders\" LIMIT 100;");
    EXPECT_EQ(state.focus, Focus::Editor);

    auto result = result_of({{"1", "a"}, {"2", "b"}});
    result.primary_key = {"id"};
    store_result(state, std::move(result), "SELECT id, name FROM orders");
    double_click(state, hit::ResultRow{1});
    EXPECT_EQ(state.modal, TuiModal::EditRow);
    EXPECT_EQ(state.result_selected, 1u);
    EXPECT_EQ((*state.row_values)[1], "b");
    close_modal(state);

    state.config.connections.push_back(cfg::ConnectionConfig{});
    state.config.connections.back().name = "x";
    double_click(state, hit::Connection{0});
    EXPECT_EQ(state.status, "Connecting to x...");
    EXPECT_TRUE(state.connect_attempt);
    state.connect_attempt.reset();
}

TEST(ResultsKeys, SelectionStaysOnRowsTheFilterShows) {
    AppState state = editor_state("", 0);
    store_result(state, result_of({{"1", "apple"}, {"2", "pear"}, {"3", "apricot"}, {"4", "plum"}}), "select");
    EXPECT_EQ(state.focus, Focus::Results);
    press(state, ch(U'/'));
    press(state, ch(U'A'));
    press(state, ch(U'p'));
    press(state, ch(U'r'));
    press(state, key(Key::Enter));
    EXPECT_EQ(state.result_filter, "Apr");
    EXPECT_EQ(state.result_selected, 2u);  // row 0 is hidden: the first shown row is highlighted
    press(state, key(Key::Down));
    EXPECT_EQ(state.result_selected, 2u);  // the only shown row
    press(state, key(Key::Esc));
    EXPECT_EQ(state.result_filter, "");
    press(state, key(Key::Down));
    EXPECT_EQ(state.result_selected, 3u);
    press(state, key(Key::Down));
    EXPECT_EQ(state.result_selected, 0u);  // wraps
    press(state, key(Key::Up));
    EXPECT_EQ(state.result_selected, 3u);
}

TEST(ResultsKeys, AShorterResultBringsTheOffsetBack) {
    AppState state = editor_state("", 0);
    std::vector<std::vector<std::string>> many;
    for (int i = 0; i < 50; ++i) {
        many.push_back({std::to_string(i), "x"});
    }
    store_result(state, result_of(many), std::nullopt);
    state.result_offset = 40;
    store_result(state, result_of({{"1", "a"}, {"2", "b"}}), std::nullopt);
    EXPECT_LT(state.result_offset, 2u);
    EXPECT_EQ(state.result_selected, 0u);
    // Widths are kept between 25 and 30.
    EXPECT_EQ(state.column_widths, (std::vector<std::uint16_t>{25, 25}));
}

TEST(ResultsView, PageTitleNullsAndHitAreas) {
    AppState state = editor_state("", 0);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 30; ++i) {
        rows.push_back({std::to_string(i), i == 0 ? std::string(base::NULL_MARK) : "v" + std::to_string(i)});
    }
    store_result(state, result_of(rows), std::nullopt);
    term::MemoryBackend backend(term::Size{100, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(draw_frame(screen, state, *hits));
    std::string all;
    for (const auto& row : screen.last().rows()) {
        all += row + "\n";
    }
    EXPECT_NE(all.find(" Results (30 rows, 0ms) [1-"), std::string::npos) << all;
    EXPECT_NE(all.find("[←/→ col 1/2]"), std::string::npos) << all;
    EXPECT_NE(all.find("NULL"), std::string::npos);
    EXPECT_GT(state.result_page_rows, 0u);
    EXPECT_LT(state.result_page_rows, 30u);
    std::size_t result_rows = 0;
    for (const auto& area : hits->areas) {
        result_rows += std::holds_alternative<hit::ResultRow>(area.target) ? 1 : 0;
    }
    EXPECT_EQ(result_rows, state.result_page_rows);
}

// Page Up and Page Down move by the page the last frame showed; Ctrl+Home and Ctrl+End
// reach the first and the last row of 100,000 at once, with and without a filter.
TEST(ResultsKeys, PagesAndEndsWithoutWrapping) {
    AppState state = editor_state("", 0);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 100000; ++i) {
        rows.push_back({std::to_string(i), i % 2 == 0 ? "even" : "odd"});
    }
    store_result(state, result_of(rows), std::nullopt);
    state.result_page_rows = 20;
    const KeyEvent ctrl_end = key(Key::End, term::kCtrl);
    const KeyEvent ctrl_home = key(Key::Home, term::kCtrl);
    struct Step {
        KeyEvent key;
        std::size_t selected, offset;
    };
    const Step plain[] = {
        {key(Key::PageDown), 20, 1},     {key(Key::PageDown), 40, 21},  {key(Key::PageUp), 20, 20},
        {ctrl_end, 99999, 99980},        {key(Key::PageDown), 99999, 99980}, {ctrl_home, 0, 0},
        {key(Key::PageUp), 0, 0},
    };
    for (const auto& step : plain) {
        press(state, step.key);
        EXPECT_EQ(state.result_selected, step.selected);
        EXPECT_EQ(state.result_offset, step.offset);
    }
    EXPECT_EQ(state.result_col_offset, 0u);  // plain Home and End still move the columns
    state.result_filter = "odd";
    const Step filtered[] = {{key(Key::PageDown), 41, 1}, {ctrl_end, 99999, 49980}, {ctrl_home, 1, 0}};
    for (const auto& step : filtered) {
        press(state, step.key);
        EXPECT_EQ(state.result_selected, step.selected);
        EXPECT_EQ(state.result_offset, step.offset);
    }
}

// A cell that hides something says so with "…": a value past its column's width, or a
// second line; the last column takes the width the others leave.
TEST(ResultsView, CutAndMultiLineCellsEndWithAMark) {
    AppState state = editor_state("", 0);
    store_result(state, result_of({{"short", std::string(200, 'w')}, {"two\nlines", "end"}}), std::nullopt);
    term::MemoryBackend backend(term::Size{100, 30});
    term::Screen screen(backend);
    auto hits = new_hit_area_list();
    ASSERT_TRUE(draw_frame(screen, state, *hits));
    std::vector<std::string> lines = screen.last().rows();
    std::string first, second;
    for (const auto& line : lines) {
        if (line.find("│short ") != std::string::npos) {
            first = line;
        }
        if (line.find("│two") != std::string::npos) {
            second = line;
        }
    }
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.find("w…│"), std::string::npos) << first;  // cut, and up to the border
    EXPECT_NE(second.find("│two…"), std::string::npos) << second;
    EXPECT_EQ(second.find("lines"), std::string::npos) << second;
}

TEST(ConnectionsKeys, DeletingAConnectionAsksFirst) {
    cfg::AppConfig config;
    config.connections.push_back(cfg::ConnectionConfig{});
    config.connections.back().name = "one";
    config.connections.push_back(cfg::ConnectionConfig{});
    config.connections.back().name = "two";
    AppState state = new_app_state(std::move(config), false, true, cfg::QueryTabsState{});
    state.selected_connection = 1;
    press(state, ch(U'd'));
    EXPECT_EQ(state.config.connections.size(), 2u);
    EXPECT_EQ(state.status, "Delete connection two? Press y to delete, any other key to keep it");
    press(state, key(Key::Enter));
    EXPECT_EQ(state.config.connections.size(), 2u);
    EXPECT_EQ(state.status, "Connection kept");
    press(state, ch(U'd'));
    press(state, ch(U'y'));
    ASSERT_EQ(state.config.connections.size(), 1u);
    EXPECT_EQ(state.status, "Deleted connection: two");
    EXPECT_EQ(state.selected_connection, 0u);
}

TEST(ConnectFlow, WithoutConnectionsEnterSaysHowToAddOne) {
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    press(state, key(Key::Enter));
    EXPECT_EQ(state.status, "No connections configured. Press 'n' to add one.");
    EXPECT_FALSE(state.connect_attempt);
}

TEST(ConnectFlow, MessagesNeverShowAUrlPassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"could not reach postgres://bob:s3cret@db.example:5432/app", "could not reach postgres://bob@db.example:5432/app"},
        {"mysql://u:p%40ss@h/x and redis://:pw@r:6379", "mysql://u@h/x and redis://@r:6379"},
        {"mongodb://user@host/db", "mongodb://user@host/db"},
        {"no url here", "no url here"},
        {"https://host/path?u=a:b@c", "https://host/path?u=a:b@c"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(without_url_passwords(in), out) << in;
    }
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    apply_connect_outcome(state, cfg::ConnectionConfig{}, std::unexpected(std::string("bad postgres://a:zz@h/d")));
    EXPECT_EQ(state.status, "Connection failed: bad postgres://a@h/d");
    EXPECT_EQ(state.connection_error, "Connection failed: bad postgres://a@h/d");
}

// The prompts of a browser sign-in come from the sign-in's own thread through the
// process-wide notifier; the address shows in full under the status line.
TEST(ConnectFlow, SignInPromptsShowTheAddressAndFollowTheAttempt) {
    namespace db = engine::db;
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    install_sign_in_notifier(state);
    const auto send = [](db::SignInPrompt prompt) {
        std::thread([&] { db::notify_sign_in(std::move(prompt)); }).join();
    };
    const std::string address = "https://login.example/organizations/oauth2/v2.0/authorize?client_id=abc&state=" +
                                std::string(90, 'x');
    send(db::SignInStarted{"az", address});
    drain_sign_in_prompts(state);
    const std::string started = "Connexion Azure AD à az : ouvre ce lien dans un navigateur (Échap pour annuler)";
    EXPECT_EQ(state.status, started);
    ASSERT_TRUE(state.sign_in_notice);
    EXPECT_EQ(state.sign_in_notice->address, address);
    const auto screen = drawn_text(state, term::Size{80, 24});
    for (std::size_t at = 0; at < address.size(); at += 80) {
        EXPECT_NE(screen.find(address.substr(at, 80)), std::string::npos) << at << "\n" << screen;
    }

    send(db::SignInFinished{"other"});  // another connection's end changes nothing
    drain_sign_in_prompts(state);
    EXPECT_TRUE(state.sign_in_notice);
    send(db::SignInFinished{"az"});
    drain_sign_in_prompts(state);
    EXPECT_FALSE(state.sign_in_notice);
    EXPECT_EQ(state.status, "");
    send(db::SignInNotice{"az", "Session gardée"});
    drain_sign_in_prompts(state);
    EXPECT_EQ(state.status, "Session gardée");

    // While an attempt runs, the end goes back to its message and a notice waits for it.
    cfg::ConnectionConfig config;
    config.name = "az";
    state.connect_attempt = ConnectAttempt{config, {}, nullptr};
    send(db::SignInStarted{"az", address});
    send(db::SignInNotice{"az", "Locataire choisi par le serveur"});
    send(db::SignInFinished{"az"});
    drain_sign_in_prompts(state);
    EXPECT_EQ(state.status, "Connecting to az...");
    EXPECT_EQ(state.sign_in_note, "Locataire choisi par le serveur");
    state.connect_attempt.reset();

    state.sign_in_receiver.reset();  // the state's end is gone: prompts are dropped
    send(db::SignInStarted{"az", address});
}

TEST(TablesKeys, FilterExpandAndEnterWritesTheQuery) {
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    state.schemas = {SchemaEntry{"public", {"orders", "users"}, false}, SchemaEntry{"records", {"x"}, false}};
    state.focus = Focus::Tables;
    press(state, ch(U'/'));
    for (const char32_t c : std::u32string(U"ord")) {
        press(state, ch(c));
    }
    press(state, key(Key::Enter));
    // public matches through a table, records through its own name.
    const auto visible = visible_schemas(state);
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0].tables, (std::vector<std::size_t>{0}));
    EXPECT_TRUE(visible[1].tables.empty());
    press(state, key(Key::Enter));  // expands public
    press(state, key(Key::Down));
    EXPECT_EQ(state.selected_table, (std::pair<std::size_t, std::size_t>{0, 1}));
    press(state, key(Key::Enter));
    EXPECT_EQ(state.query_tabs[0].query, "SELECT * FROM \"public\".\"orders\" LIMIT 100;");
    EXPECT_EQ(state.focus, Focus::Editor);
    // Esc clears the filter first.
    state.focus = Focus::Tables;
    press(state, key(Key::Esc));
    EXPECT_EQ(state.table_filter, "");
}

// The selected schema filtered away: Enter acts on the schema the list shows, not on the
// hidden one.
TEST(TablesKeys, AFilterThatHidesTheSelectedSchemaMovesTheSelectionToWhatItShows) {
    AppState state = new_app_state({}, false, true, cfg::QueryTabsState{});
    state.schemas = {SchemaEntry{"aaa_other", {"x"}, false}, SchemaEntry{"public", {"orders", "users"}, false}};
    state.focus = Focus::Tables;
    press(state, ch(U'/'));
    for (const char32_t c : std::u32string(U"ord")) {
        press(state, ch(c));
    }
    press(state, key(Key::Enter));
    EXPECT_EQ(state.selected_table, (std::pair<std::size_t, std::size_t>{1, 0}));
    press(state, key(Key::Enter));  // expands public
    EXPECT_TRUE(state.schemas[1].expanded);
    EXPECT_FALSE(state.schemas[0].expanded);
    press(state, key(Key::Down));
    press(state, key(Key::Enter));
    EXPECT_EQ(state.query_tabs[0].query, "SELECT * FROM \"public\".\"orders\" LIMIT 100;");
}

TEST(TablesKeys, HidingASchemaSavesAndMovesTheSelection) {
    TempConfig folder;
    cfg::AppConfig config;
    config.connections.push_back(cfg::ConnectionConfig{});
    config.connections.back().name = "pg";
    AppState state = new_app_state(std::move(config), false, true, cfg::QueryTabsState{});
    state.active_connection = state.config.connections[0];
    state.schemas = {SchemaEntry{"pg_catalog", {"a"}, false}, SchemaEntry{"public", {"b"}, false}};
    state.focus = Focus::Tables;
    press(state, ch(U'h'));
    EXPECT_EQ(state.status, "Schema hidden: pg_catalog (H shows hidden schemas)");
    EXPECT_EQ(state.selected_table, (std::pair<std::size_t, std::size_t>{1, 0}));
    EXPECT_EQ(state.config.connections[0].hidden_schemas, (std::vector<std::string>{"pg_catalog"}));
    press(state, ch(U'H'));
    EXPECT_EQ(state.status, "Showing hidden schemas");
    state.selected_table = {0, 0};
    // The file cannot be written now: the message says so too.
    std::filesystem::remove_all(folder.dir_);
    std::ofstream(folder.dir_.string()) << "x";
    press(state, ch(U'h'));
    EXPECT_TRUE(state.status.starts_with("Schema shown: pg_catalog — Failed to save the configuration: "))
        << state.status;
    std::filesystem::remove(folder.dir_);
}

}  // namespace
}  // namespace ql::tui
