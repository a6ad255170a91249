/*
 * Drives the result grid through ImGui frames and checks what it leaves in `GridState`, on the
 * clipboard and in the returned `GridAction`. `GridHost` owns the state, the result and the
 * borrowed input; a test queues keys or mouse events on its `ui`, then runs frames so that the
 * grid sees them. Keyboard tests call `focus()` first, while mouse tests compute where to click
 * from the row pitch and column widths. The label and menu tests call the text helpers directly.
 */
#include "gui/grid/mod.hpp"

#include "base/marks.hpp"
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <cfloat>

namespace ql::gui::grid {
namespace {

using widgets::HeadlessUi;
using widgets::Key;
using widgets::kCtrl;
using widgets::kShift;
using widgets::Ui;

constexpr widgets::Modifiers kAlt{.alt = true};

// Ids run from 1 to 30, so an id is its row index plus one, and the notes are n1 to n30. Row index
// 1 (id 2) has the NULL customer_id that the key, copy and menu tests rely on.
QueryResult orders() {
    QueryResult r;
    r.columns = {{"id", "int4", false, true}, {"customer_id", "int4"}, {"note", "text"}};
    for (int i = 1; i <= 30; ++i) {
        const std::string id = std::to_string(i);
        r.rows.append_row(std::vector<std::string_view>{id, i == 2 ? base::NULL_MARK : std::string_view("7"),
                                                        "n" + id});
    }
    return r;
}

// One grid with all that it borrows, kept alive from frame to frame. The host window sits at the
// origin with a fixed size, so `cell_pos` can predict where cells land.
struct GridHost {
    GridAction frame() {
        ui.frame([&](Ui& u) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize({900, 600});
            ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
            // Set again for each frame: the input only borrows, and a test that clears
            // `fk_columns` would leave the span with its old size.
            input.result = &result;
            input.fk_columns = fk_columns;
            last = show_grid(u, id, state, input);
            ImGui::End();
        });
        return last;
    }
    // Frames until the grid holds the focus a click or request gave it.
    void focus() {
        ui.frame([&](Ui& u) { request_grid_focus(u, id.with("focus")); });
        frame();
        frame();
    }
    // Returns the action of the frame that sees the key. The second frame handles the release and
    // overwrites `last`, so callers must use the returned value.
    GridAction press(Key key, widgets::Modifiers mods = {}) {
        ui.tap(key, mods);
        GridAction a = frame();
        frame();
        return a;
    }
    // The screen position of a data cell at display position `p`, column `c`.
    ImVec2 cell_pos(std::size_t p, std::size_t c) const {
        // The header takes one row pitch below the filter line, hence 1.5 to reach the middle of
        // row 0. With 30 rows the gutter is 34, so column 2 gives x = 8 + 34 + 280 + 20 = 342.
        // This holds while the columns keep their starting 140 px and nothing is scrolled.
        const float pitch = ImGui::GetTextLineHeight() + 6.0F;
        const float filter_h = ImGui::GetFrameHeightWithSpacing();
        return {8.0F + gutter_width(result.rows.size()) + 140.0F * static_cast<float>(c) + 20.0F,
                8.0F + filter_h + pitch * (static_cast<float>(p) + 1.5F)};
    }

    HeadlessUi ui{ImVec2(900, 600)};
    widgets::WidgetId id = widgets::WidgetId::of("grid_test");
    QueryResult result = orders();
    GridState state;
    GridInput input{.result_generation = 1, .editable = true};
    std::vector<std::optional<fk::FkTarget>> fk_columns{std::nullopt,
                                                        fk::FkTarget{"public.customers.id", "public.customers", 0, false}};
    // A default variant holds its first alternative, FollowForeignKey, so this says nothing until
    // `frame()` has assigned it.
    GridAction last;
};

TEST(GridWidget, ShiftArrowsSelectAColumnRangeAndEscapeDropsIt) {
    GridHost h;
    h.frame();
    h.focus();
    // The anchor stays on this cell while three presses move the cursor to row 3. The rectangle
    // below is half-open, so rows 0 to 4 and columns 2 to 3 mean four rows of one column.
    h.state.cursor = {RowKind::Row, 0, 2};
    for (int i = 0; i < 3; ++i) h.press(Key::ArrowDown, kShift);
    const auto rect = selection_rect(h.state, 3);
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (SelectionRect{0, 4, 2, 3}));
    EXPECT_EQ(grid_status_text(h.state, h.result), "30 lignes · sélection : 4 lignes × 1 col.");
    // Escape with a range is taken by the grid; without one it is left to the window.
    const auto escape_left_over = [&h] {
        h.ui.tap(Key::Escape);
        int left = -1;
        // `press` would not do here: the leftover key has to be counted inside the same frame,
        // after the grid has taken its share. `h.input` still holds the pointers set by the last
        // `frame()`.
        h.ui.frame([&](Ui& u) {
            ImGui::Begin("host");
            show_grid(u, h.id, h.state, h.input);
            left = u.keys().peek({}, Key::Escape);
            ImGui::End();
        });
        h.frame();  // the release
        return left;
    };
    EXPECT_EQ(escape_left_over(), 0);
    EXPECT_TRUE(h.state.anchor.none());
    EXPECT_EQ(escape_left_over(), 1);
    h.press(Key::ArrowDown);
    EXPECT_EQ(h.state.cursor, (CellPos{RowKind::Row, 4, 2}));
}

TEST(GridWidget, EditingCommitsWithCtrlEnterAndSubmitsInTheSameFrame) {
    GridHost h;
    h.frame();
    h.focus();
    h.state.cursor = {RowKind::Row, 0, 2};
    h.press(Key::F2);
    ASSERT_EQ(h.state.editing, (CellPos{RowKind::Row, 0, 2}));
    for (int i = 0; i < 3; ++i) h.frame();  // the editor takes the focus, its text selected
    h.ui.type("changed");
    h.frame();
    h.frame();
    EXPECT_EQ(h.state.edit_buffer, "changed");
    // Tab commits and edits the next cell, wrapping to the next row.
    h.press(Key::Tab);
    // Column 2 is the last of three, so the next cell is column 0 of the row below.
    EXPECT_EQ(h.state.editing, (CellPos{RowKind::Row, 1, 0}));
    for (int i = 0; i < 3; ++i) h.frame();
    const GridAction a = h.press(Key::Enter, kCtrl);
    EXPECT_TRUE(std::holds_alternative<action::Submit>(a));
    EXPECT_TRUE(h.state.editing.none());
    EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 0, 2), "changed");
    EXPECT_EQ(pending_change_count(h.state.pending), 1U);  // the next cell kept its own text

    // Ctrl+Z reverts; with nothing pending Ctrl+Enter and Ctrl+Z report nothing.
    EXPECT_TRUE(std::holds_alternative<action::Reverted>(h.press(Key::Z, kCtrl)));
    EXPECT_FALSE(h.state.pending.any());
    EXPECT_TRUE(std::holds_alternative<action::None>(h.press(Key::Enter, kCtrl)));
    EXPECT_TRUE(std::holds_alternative<action::None>(h.press(Key::Z, kCtrl)));
}

TEST(GridWidget, AltEnterFollowsAKeyOrEditsANullKeyCell) {
    GridHost h;
    h.frame();
    h.focus();
    h.state.cursor = {RowKind::Row, 0, 1};
    const GridAction a = h.press(Key::Enter, kAlt);
    ASSERT_TRUE(std::holds_alternative<action::FollowForeignKey>(a));
    EXPECT_EQ(std::get<action::FollowForeignKey>(a).cell, (CellPos{RowKind::Row, 0, 1}));
    EXPECT_FALSE(std::get<action::FollowForeignKey>(a).open_in_tab);
    h.state.cursor = {RowKind::Row, 1, 1};  // NULL: no key to follow
    h.press(Key::Enter, kAlt);
    EXPECT_EQ(h.state.editing, (CellPos{RowKind::Row, 1, 1}));
}

TEST(GridWidget, CopyAndPasteThroughTheClipboard) {
    GridHost h;
    h.frame();
    h.focus();
    h.state.cursor = {RowKind::Row, 0, 0};
    // The anchor is below and to the right of the cursor, yet the copy starts at the top left. The
    // NULL key of id 2 comes out as an empty field.
    h.state.anchor = {RowKind::Row, 1, 2};
    h.press(Key::C, kCtrl);
    EXPECT_EQ(h.ui.clipboard().text, "id,customer_id,note\n1,7,n1\n2,,n2");
    h.state.anchor = kNoCell;
    h.state.cursor = {RowKind::Row, 5, 0};
    // The first line repeats the column names and is dropped, so row 5 gets 90, NULL for the empty
    // field, and x. With the names kept, 90 would land in row 6, which the check for "7" rules
    // out.
    h.ui.clipboard().text = "id\tcustomer_id\tnote\n90\t\tx\n";
    h.press(Key::V, kCtrl);
    EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 5, 0), "90");
    EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 5, 1), base::NULL_MARK);
    EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 6, 0), "7");  // the header was dropped
    // Delete sets NULL, Ctrl+Delete marks the row, Ctrl+I adds a row and edits it.
    h.state.cursor = {RowKind::Row, 3, 2};
    h.press(Key::Delete);
    EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 3, 2), base::NULL_MARK);
    h.press(Key::Delete, kCtrl);
    EXPECT_TRUE(h.state.pending.deleted.contains(3));
    h.press(Key::I, kCtrl);
    // The new row's editor opens on column 1, neither on the key column 0 nor on the cursor's
    // column 2.
    EXPECT_EQ(h.state.editing, (CellPos{RowKind::Inserted, 0, 1}));
}

TEST(GridWidget, MouseSelectsSortsAndHeadersOfServerOrderedGridsAreReturned) {
    GridHost h;
    h.frame();
    float gutter = 0.0F;  // 30 rows: two digits
    // Table column 0 is the gutter, so data column c is table column c + 1. The id path must match
    // the one the grid uses for its table.
    h.ui.frame([&](Ui& u) { gutter = widgets::grid_columns(u, h.id.with("focus").with("table")).width(0); });
    EXPECT_FLOAT_EQ(gutter, 34.0F);
    h.ui.move(h.cell_pos(3, 2));
    h.frame();
    h.ui.click(h.cell_pos(3, 2));
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.state.cursor, (CellPos{RowKind::Row, 3, 2}));
    // Keys that arrive with the button's release act on the clicked cell (a slow frame).
    h.ui.click(h.cell_pos(1, 1));
    h.frame();
    h.ui.tap(Key::ArrowDown, kShift);
    h.ui.key(Key::None, false, {});
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.state.cursor, (CellPos{RowKind::Row, 2, 1}));
    EXPECT_EQ(selection_rect(h.state, 3), (SelectionRect{1, 3, 1, 2}));
    h.ui.click(h.cell_pos(3, 2));
    for (int i = 0; i < 3; ++i) h.frame();
    // Shift and a click (a drag start with extend) selects the block.
    h.ui.key(Key::None, false, kShift);
    h.ui.click(h.cell_pos(5, 0));
    for (int i = 0; i < 3; ++i) h.frame();
    h.ui.key(Key::None, false, {});
    h.frame();
    EXPECT_EQ(selection_rect(h.state, 3), (SelectionRect{3, 6, 0, 3}));

    // A header click sorts locally; on a server-ordered grid it is returned.
    const ImVec2 header{h.cell_pos(0, 2).x, h.cell_pos(0, 2).y - (ImGui::GetTextLineHeight() + 6.0F)};
    h.ui.move(header);
    h.frame();
    h.ui.click(header);
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.state.sort, std::make_pair(std::size_t{2}, true));
    h.input.server_order = true;
    h.state.sort.reset();
    h.frame();
    // A server-ordered grid shows no filter line, so its header sits higher by that line's height.
    const ImVec2 server_header{header.x, header.y - ImGui::GetFrameHeightWithSpacing()};
    h.ui.move(server_header);
    h.frame();
    h.ui.click(server_header);
    bool requested = false;
    for (int i = 0; i < 3; ++i) {
        // The request may come in any of these frames, so the action of each one is looked at.
        const GridAction a = h.frame();
        if (const auto* s = std::get_if<action::SortRequested>(&a)) requested = s->column == 2;
    }
    EXPECT_TRUE(requested);
    EXPECT_FALSE(h.state.sort);
}

// The cell menu opens where the right click was; its first item sits at the top.
TEST(GridWidget, TwoPressesOnACellEditItEvenWhenSlowFramesHideTheDoubleClick) {
    // `frame_seconds` is the time between the two presses. The cases place the grid's own time
    // limit somewhere between 0.4 s and 0.7 s.
    struct Case {
        double frame_seconds;
        bool same_cell;
        bool edits;
    } cases[] = {
        {0.4, true, true},    // slow frames: the toolkit sees two clicks, not a double click
        {0.4, false, false},  // two cells: a move, not an edit
        {0.7, true, false},   // too far apart
    };
    for (const auto& c : cases) {
        GridHost h;
        h.frame();
        h.ui.move(h.cell_pos(2, 2));
        h.frame();
        // A press, then its release, one frame each.
        h.ui.set_frame_seconds(c.frame_seconds / 2.0);
        // Each click takes two frames of half the time: with 0.4 a frame lasts 0.2 s, and the
        // second press comes 0.4 s after the first, past ImGui's default double-click time of 0.3
        // s.
        h.ui.click(h.cell_pos(2, 2));
        h.frame();
        h.frame();
        h.ui.click(h.cell_pos(c.same_cell ? 2 : 3, 2));
        h.frame();
        h.frame();
        h.ui.set_frame_seconds(1.0 / 60.0);
        h.frame();
        EXPECT_EQ(!h.state.editing.none(), c.edits) << c.frame_seconds << " " << c.same_cell;
    }
}

TEST(GridWidget, RightClickMenuKeepsTheSelectionAndItsItemsAct) {
    GridHost h;
    h.frame();
    const auto right_click_first_item = [&h](ImVec2 at) {
        h.ui.move(at);
        h.frame();
        h.ui.click(at, 1);
        for (int i = 0; i < 3; ++i) h.frame();
        const ImGuiStyle& style = ImGui::GetStyle();
        // The popup's corner is at the click, so the middle of the first item is one window
        // padding plus half a text line below it.
        const ImVec2 item{at.x + 30.0F, at.y + style.WindowPadding.y + ImGui::GetTextLineHeight() * 0.5F};
        h.ui.move(item);
        h.frame();
        h.ui.click(item);
        for (int i = 0; i < 3; ++i) h.frame();
    };
    // Outside any selection: the cell is selected and "Copier la valeur" comes first.
    right_click_first_item(h.cell_pos(2, 2));
    EXPECT_EQ(h.state.cursor, (CellPos{RowKind::Row, 2, 2}));
    EXPECT_EQ(h.ui.clipboard().text, "n3");
    // Inside a block: the block stays and the first item copies it as CSV.
    h.state.cursor = {RowKind::Row, 0, 0};
    h.state.anchor = {RowKind::Row, 1, 2};
    // Cell (1, 1) holds the NULL key. With a key in it the linked-row items would stand at the top
    // of the menu, and this click would no longer copy.
    right_click_first_item(h.cell_pos(1, 1));
    EXPECT_EQ(selection_rect(h.state, 3), (SelectionRect{0, 2, 0, 3}));
    EXPECT_EQ(h.ui.clipboard().text, "id,customer_id,note\n1,7,n1\n2,,n2");
}

TEST(GridWidget, ResultWithoutColumnsDrawsNothing) {
    GridHost h;
    h.result.columns.clear();
    EXPECT_TRUE(std::holds_alternative<action::None>(h.frame()));
}

TEST(GridLabels, GutterCutHeaderAndStatus) {
    // The width is 18 plus 8 for each digit of the row count: 1000 rows give 18 + 4 × 8 = 50. Zero
    // rows are sized as one digit.
    EXPECT_FLOAT_EQ(gutter_width(0), 26.0F);
    EXPECT_FLOAT_EQ(gutter_width(9), 26.0F);
    EXPECT_FLOAT_EQ(gutter_width(10), 34.0F);
    EXPECT_FLOAT_EQ(gutter_width(1000), 50.0F);
    EXPECT_EQ(cut_cell_text(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(cut_cell_text(std::string(257, 'a')), std::string(256, 'a') + "…");
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "é";
    // The limit counts characters, not bytes: 256 two-byte characters are 512 bytes, so the cut
    // falls between two of them.
    EXPECT_EQ(cut_cell_text(wide), wide.substr(0, 512) + "…");

    const engine::records::Column both{"cid", "int4", false, true};
    const fk::FkTarget target{"s.t.id", "s.t", 0, true};
    // The parts come in drawing order. A sort value of false means descending and adds the caret
    // at the end; nullopt, as in the next check, leaves it out.
    EXPECT_EQ(header_parts(both, true, false),
              (std::vector<HeaderPart>{{"\xEE\x8B\x96 ", true, false}, {"\xEE\x8B\xA2", true, false},
                                       {" FK ", true, true}, {"cid", false, true}, {" \xEE\x84\xB6", false, false}}));
    EXPECT_EQ(header_parts({"n", "text"}, false, std::nullopt), (std::vector<HeaderPart>{{"n", false, true}}));
    EXPECT_EQ(header_hover(both, target),
              "int4 · Clé primaire · Clé étrangère → s.t.id (clé composée) · cliquer pour trier · Maj+clic : "
              "sélectionner la colonne");

    QueryResult r;
    r.columns = {{"a", "text"}};
    r.rows = {{"x"}};
    GridState s;
    // An empty display order over one row stands for a filter that hides it, so the shown count
    // comes before the total. With the row shown the total stands alone, and truncation adds the
    // count with a plus.
    s.display_order = {};
    EXPECT_EQ(grid_status_text(s, r), "0 / 1 ligne");
    r.truncated = true;
    s.display_order = {0};
    EXPECT_EQ(grid_status_text(s, r), "1 ligne · 1+ (limité)");
}

// A cell text too wide for its column ends with "…" at a whole character; one that fits is
// drawn whole.
TEST(GridLabels, ATextWiderThanItsCellIsCutWithAnEllipsisAtAWholeCharacter) {
    HeadlessUi ui;
    ui.frame([&](Ui&) {
        ImFont* font = ImGui::GetFont();
        const auto width = [&](std::string_view t) { return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0F, t.data(), t.data() + t.size()).x; };
        struct Case {
            std::string text;
            float width;
            const char* what;
        };
        const Case cases[] = {
            {"données « œuvre » — café et encore du texte", 100.0F, "Latin with marks"},
            {"éééééééééééééééééééééééééééééé", 37.0F, "two-byte characters"},
            {"short", 100.0F, "fits"},
            {"anything", 2.0F, "narrower than the ellipsis"},
        };
        for (const Case& c : cases) {
            std::string buffer;
            const std::string drawn(fitted_cell_text(font, c.text, c.width, buffer));
            if (width(c.text) <= c.width) {
                EXPECT_EQ(drawn, c.text) << c.what;
                continue;
            }
            ASSERT_TRUE(drawn.ends_with("…")) << c.what;
            // The byte after the kept part must start a character: é is C3 A9, so a cut before A9
            // gives A9 & C0 = 80 and fails the last check.
            const std::string kept = drawn.substr(0, drawn.size() - std::string("…").size());
            EXPECT_TRUE(c.text.starts_with(kept)) << c.what;
            // A 2 px cell cannot hold even the ellipsis; then no text is kept and the result may
            // be wider than the cell.
            EXPECT_TRUE(kept.empty() || width(drawn) <= c.width) << c.what << ": " << drawn;
            // Whole characters: the kept part never ends inside a UTF-8 sequence.
            EXPECT_TRUE(kept.size() == c.text.size() || (static_cast<unsigned char>(c.text[kept.size()]) & 0xC0U) != 0x80U)
                << c.what;
        }
    });
}

// A double click on a header edge fits the column to its content: narrower than the
// starting 140 px for short texts, wider once a row holds a long one.
TEST(GridWidget, ADoubleClickOnAHeaderEdgeFitsTheColumnToItsContent) {
    GridHost h;
    h.frame();
    const auto width = [&](std::size_t c) {
        float w = 0.0F;
        // Reads the width the table keeps between frames; with the gutter at index 0, index 3 is
        // `note`.
        h.ui.frame([&](Ui& u) { w = widgets::grid_columns(u, h.id.with("focus").with("table")).width(c); });
        return w;
    };
    const auto double_click_edge = [&](std::size_t c) {
        float right = 8.0F;
        // Adds up the widths as they are now, since an earlier fit moves the edge. At first that
        // is 8 + 34 + 3 × 140 = 462, and the press goes one pixel to its left.
        for (std::size_t i = 0; i <= c; ++i) right += width(i);
        const ImVec2 edge{right - 1.0F, h.cell_pos(0, 0).y - (ImGui::GetTextLineHeight() + 6.0F)};
        h.ui.move(edge);
        h.frame();
        for (int i = 0; i < 2; ++i) {
            h.ui.click(edge);
            h.frame();
            h.frame();
        }
        h.frame();
    };
    ASSERT_FLOAT_EQ(width(3), 140.0F);
    double_click_edge(3);  // "note": n1 … n30
    const float fitted = width(3);
    EXPECT_LT(fitted, 140.0F);
    EXPECT_GE(fitted, 40.0F);
    EXPECT_FALSE(h.state.sort) << "the double click on the edge does not sort";

    h.result.rows = {};
    h.result.rows.append_row(std::vector<std::string_view>{"1", "7", "une note bien plus longue que la colonne ne le permettait"});
    // The result object is changed in place, so the new number is what tells the grid that its
    // rows are different.
    h.input.result_generation = 2;
    h.frame();
    double_click_edge(3);
    EXPECT_GT(width(3), 200.0F);
    EXPECT_FALSE(h.state.sort);
}

TEST(GridMenu, ItemsFollowTheCellAndTheGrid) {
    const std::vector<std::string> refs{"s.lines (order_id)"};
    auto labels = [](const CellMenuContext& c) {
        std::vector<std::string> out;
        // Cuts the shortcut hint off, from " (" to the end; a label without one is kept whole, as
        // `find` then returns npos.
        for (const auto& item : cell_menu_items(c)) out.push_back(item.label.substr(0, item.label.find(" (")));
        return out;
    };
    const std::string sep;
    CellMenuContext read_only{.cell = {RowKind::Row, 0, 1}};
    EXPECT_EQ(labels(read_only),
              (std::vector<std::string>{"\xEE\x87\x8A Copier la valeur", "\xEE\x87\x8A Copier la ligne"}));
    CellMenuContext linked = read_only;
    linked.target = fk::FkTarget{"s.c.id", "s.c", 0, false};
    linked.referencing = refs;
    linked.editable = true;
    linked.in_selection = true;
    const auto items = cell_menu_items(linked);
    std::vector<std::string> texts;
    for (const auto& i : items) texts.push_back(i.label);
    ASSERT_EQ(items.size(), 13U);
    EXPECT_EQ(texts[0], "\xEE\x8B\xA2 Voir la ligne liée (Alt+Entrée)");
    EXPECT_EQ(texts[1], "\xEE\x97\x9E Ouvrir s.c dans un onglet (Ctrl+clic)");
    EXPECT_TRUE(items[2].submenu);
    EXPECT_EQ(texts[3], sep);
    EXPECT_EQ(texts[4], "\xEE\x91\xB6 Copier la sélection en CSV (Ctrl+C)");
    EXPECT_EQ(texts[8], "\xEE\x8E\xB4 Modifier (F2 / Entrée)");
    EXPECT_EQ(texts[9], "\xEE\x8F\x9E Mettre la sélection à NULL (Suppr)");
    EXPECT_EQ(texts[12], "\xEE\x92\xA6 Supprimer la ligne (Ctrl+Suppr)");

    CellMenuContext deleted{.cell = {RowKind::Row, 0, 1}, .row_deleted = true, .editable = true};
    // A row marked for deletion offers no edit or NULL items, and its last item takes the mark
    // back.
    EXPECT_EQ(labels(deleted), (std::vector<std::string>{"\xEE\x87\x8A Copier la valeur", "\xEE\x87\x8A Copier la ligne",
                                                         sep, "\xEE\x8F\x94 Ajouter une ligne",
                                                         "\xEE\x80\xB8 Annuler la suppression"}));
    CellMenuContext inserted{.cell = {RowKind::Inserted, 0, 1}, .editable = true};
    const auto ins = labels(inserted);
    EXPECT_NE(std::find(ins.begin(), ins.end(), "\xEE\x80\xB8 Valeur par défaut"), ins.end());
    EXPECT_NE(std::find(ins.begin(), ins.end(), "\xEE\x8F\x9E Mettre à NULL"), ins.end());
}

}  // namespace
}  // namespace ql::gui::grid

namespace ql::gui::grid {
namespace {

// The cell editor keeps a value's bytes: a cell holding an emoji came back as U+FFFD from
// ImGui's field (and a NUL cut the rest), and "1 modification(s)" then wrote that.
TEST(GridWidget, TheCellEditorAddsToAValueByteForByte) {
    for (const auto& value : widgets::testing::byte_cases()) {
        SCOPED_TRACE(value.what);
        GridHost h;
        h.result = QueryResult{};
        h.result.columns = {{"id", "int4", false, true}, {"note", "text"}};
        h.result.rows.append_row(std::vector<std::string_view>{"1", value.text});
        // The host gives column 1 a foreign key target by default, and here column 1 is the note.
        h.fk_columns.clear();
        h.frame();
        h.focus();
        h.state.cursor = {RowKind::Row, 0, 1};
        h.press(Key::F2);
        ASSERT_EQ(h.state.editing, (CellPos{RowKind::Row, 0, 1}));
        for (int i = 0; i < 3; ++i) h.frame();  // the editor takes the focus, its text selected
        // End drops the selection the editor starts with; without it the typing would replace the
        // value, and the test could not see whether its bytes survive.
        h.press(Key::End);
        widgets::testing::type_and_paste(h.ui, [&] {
            for (int i = 0; i < 3; ++i) h.frame();
        });
        for (int i = 0; i < 3; ++i) h.frame();
        h.press(Key::Enter);
        EXPECT_TRUE(h.state.editing.none());
        EXPECT_EQ(cell_text_at(h.state.pending, h.result, RowKind::Row, 0, 1),
                  value.text + widgets::testing::kTyped + widgets::testing::kPasted);
    }
}

}  // namespace
}  // namespace ql::gui::grid
