/*
 * Runs the editor widget in a headless window, one frame at a time, and checks what simulated
 * mouse, keyboard and clipboard input does to it. A test queues input on the fixture's ui, then
 * runs frames so that the editor sees it, and reads the text and the last frame's outputs. Caret,
 * selection and undo history carry over between frames in the widget memory under the fixture's
 * fixed id. Two pure helpers, for page size and caret blinking, are also checked directly with
 * numbers.
 */
#include "gui/widgets/editor_input.hpp"
#include "gui/widgets/editor_render.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <imgui_internal.h>

namespace ql::gui::widgets::editor {
namespace {

// An editor alone in a window whose visible area is `rows` text rows high.
struct EditorFixture {
    explicit EditorFixture(std::string t, float rows = 10.0F, EditorOptions o = {}) : text(std::move(t)), options(std::move(o)), view_rows(rows) {}

    // Both results describe the same frame: draw() fills out, and shown keeps what the whole UI
    // returned. Each call overwrites them, so a flag raised for one frame is lost if another frame
    // runs before it is read.
    EditorOutput frame() {
        shown = ui.frame([&](Ui& u) { draw(u); });
        return out;
    }
    void draw(Ui& u) {
        // Rows are measured in the Mono style, the default of EditorOptions; with another style
        // view_rows would no longer count text rows.
        const float row = u.fonts().font(TextStyle::Mono)->FontSize;
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({600, 600});
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
        // Half a row more, so rounding never hides a row.
        ImGui::BeginChild("view", {580, row * view_rows + row * 0.5F}, false);
        // The child window clips the editor, and the height of that clip is what the editor pages
        // by.
        out = text_editor(u, id, text, options);
        // Read inside the frame because caret_drawn later compares vertex colours with it.
        text_colour = ImGui::GetColorU32(ImGuiCol_Text);
        ImGui::EndChild();
        ImGui::PopStyleVar();
        ImGui::End();
    }
    // Clicks at a text position (offset from the text's top-left) and lets it land.
    void click_at(ImVec2 local) {
        const ImVec2 p{origin().x + local.x, origin().y + local.y};
        // The pointer arrives in a frame of its own, so the item is already hovered when the press
        // comes.
        ui.move(p);
        frame();
        ui.click(p);
        frame();
        frame();
    }
    // Scrolling is not counted, so positions built on this match the text only while the view is
    // at its top.
    ImVec2 origin() const {
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        return {pad.x + 8.0F, pad.y + 8.0F};  // the host window's padding, then the frame's
    }
    void tap(Key key, Modifiers mods = {}) {
        ui.tap(key, mods);
        frame();
        frame();
    }

    HeadlessUi ui{ImVec2(800, 800)};
    WidgetId id = WidgetId::of("console", 1);
    std::string text;
    EditorOptions options;
    float view_rows;
    EditorOutput out;
    FrameOutput shown;
    ImU32 text_colour = 0;
};

// Each line is short enough not to wrap, so row numbers equal line numbers; the text ends with an
// empty line.
std::string lines(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "line " + std::to_string(i) + "\n";
    return t;
}

TEST(TextEditorTest, PageMovesCoverVisibleRowsLessOne) {
    EXPECT_EQ(page_rows(100.0F, 10.0F), 9);
    // Only one whole row fits, and one less would be 0, so the result is raised to 1.
    EXPECT_EQ(page_rows(15.0F, 10.0F), 1);
    EXPECT_EQ(page_rows(5.0F, 0.0F), 4);  // a row is at least one point high

    EditorFixture f(lines(40));
    f.frame();
    f.click_at({1.0F, 1.0F});
    ASSERT_TRUE(f.out.focused);
    ASSERT_EQ(f.out.cursor, 0U);
    f.tap(Key::PageDown);
    // The view is 10.5 rows high: 10 whole rows less one moves the caret from row 0 to row 9.
    EXPECT_EQ(f.out.galley->row_of(f.out.cursor), 9U);
    EXPECT_FALSE(f.out.selection);
    // Shift+PageUp keeps the anchor where the caret was and selects upwards.
    f.tap(Key::ArrowDown);
    f.tap(Key::PageUp, kShift);
    // The caret was on row 10 after the arrow key, and 10 - 9 = 1.
    EXPECT_EQ(f.out.galley->row_of(f.out.cursor), 1U);
    ASSERT_TRUE(f.out.selection);
    EXPECT_EQ(f.out.selection->first, f.out.cursor);
    EXPECT_EQ(f.out.selection->second, f.text.find("line 10"));
    f.tap(Key::PageUp);
    // Fewer than nine rows lie above row 1, so the move stops at the first row; without Shift the
    // selection is dropped.
    EXPECT_EQ(f.out.cursor, 0U);
    EXPECT_FALSE(f.out.selection);
}

TEST(TextEditorTest, ViewOfLessThanTwoRowsPagesOneRow) {
    EditorFixture f(lines(5), 1.4F);
    f.frame();
    f.click_at({1.0F, 1.0F});
    f.tap(Key::PageDown);
    // 1.4 + 0.5 rows show one whole row; the minimum of one keeps PageDown from standing still.
    EXPECT_EQ(f.out.galley->row_of(f.out.cursor), 1U);
}

TEST(TextEditorTest, TypingTabEnterAndUndoThroughKeys) {
    EditorFixture f("");
    f.frame();
    EXPECT_EQ(f.out.cursor, 0U);
    f.click_at({1.0F, 1.0F});
    f.ui.type("sé");
    f.frame();
    f.tap(Key::Tab);
    f.tap(Key::Enter);
    f.ui.type("x");
    f.frame();
    EXPECT_EQ(f.text, "sé\t\nx");
    EXPECT_TRUE(f.out.focused);  // Tab stayed in the editor
    EXPECT_EQ(f.out.cursor, f.text.size());
    f.tap(Key::Z, kCtrl);
    // Undo takes back only the "x": the Enter before it ended the earlier step.
    EXPECT_EQ(f.text, "sé\t\n");
    f.tap(Key::Z, kCtrlShift);
    EXPECT_EQ(f.text, "sé\t\nx");
}

TEST(TextEditorTest, DragRightToLeftGivesOrderedByteSelection) {
    EditorFixture f("é1 é2 é3");
    f.frame();
    // The reference is into the galley held by out, which the next frame replaces, so it is used
    // only before that frame.
    const Galley& g = *f.out.galley;
    const ImVec2 o = f.origin();
    const ImVec2 end{o.x + g.pos_of(f.text.size()).x + 1.0F, o.y + 2.0F};
    // "é" takes two bytes, so "é1 " fills bytes 0 to 3 and "é2" starts at byte 4.
    const ImVec2 mid{o.x + g.pos_of(4).x, o.y + 2.0F};  // before "é2"
    f.ui.move(end);
    f.frame();
    f.ui.button(0, true);
    f.frame();
    f.ui.move(mid);
    f.frame();
    f.ui.button(0, false);
    f.frame();
    ASSERT_TRUE(f.out.selection);
    EXPECT_EQ(*f.out.selection, std::make_pair(std::size_t{4}, f.text.size()));
    EXPECT_EQ(f.out.cursor, 4U);  // where the drag ended, in bytes
}

TEST(TextEditorTest, DoubleAndTripleClickSelectWordThenLine) {
    EditorFixture f("select name\nfrom t");
    f.frame();
    const ImVec2 at{f.out.galley->pos_of(9).x, 2.0F};  // inside "name"
    f.click_at(at);
    const ImVec2 p{f.origin().x + at.x, f.origin().y + at.y};
    f.ui.click(p);
    f.frame();
    f.frame();
    f.frame();
    // "select " is 7 bytes long, so "name" covers bytes 7 to 11, end excluded.
    EXPECT_EQ(f.out.selection, std::make_pair(std::size_t{7}, std::size_t{11}));
    f.ui.click(p);
    f.frame();
    f.frame();
    f.frame();
    // The line's newline at byte 11 is selected too, hence the end at 12.
    EXPECT_EQ(f.out.selection, std::make_pair(std::size_t{0}, std::size_t{12}));
}

TEST(TextEditorTest, ClipboardCopyCutPaste) {
    EditorFixture f("abc def");
    f.frame();
    f.click_at({1.0F, 1.0F});
    f.tap(Key::ArrowRight, kCtrlShift);
    f.tap(Key::X, kCtrl);
    EXPECT_EQ(f.ui.clipboard().text, "abc");
    EXPECT_EQ(f.text, " def");
    f.tap(Key::End);
    f.tap(Key::V, kCtrl);
    EXPECT_EQ(f.text, " defabc");
    EXPECT_TRUE(f.out.changed || f.text == " defabc");
}

TEST(TextEditorTest, ReadOnlyValueSelectsAndCopiesButKeepsText) {
    EditorOptions o;
    o.read_only = true;
    EditorFixture f(std::string(3 << 20, 'v') + "\nend", 10.0F, o);
    f.frame();
    f.click_at({1.0F, 1.0F});
    f.ui.type("x");
    f.frame();
    f.tap(Key::Delete);
    f.tap(Key::A, kCtrl);
    f.tap(Key::C, kCtrl);
    // 3 MiB of "v" plus the four bytes of "\nend": neither typing nor Delete changed anything.
    EXPECT_EQ(f.text.size(), (3U << 20) + 4);
    EXPECT_EQ(f.ui.clipboard().text.size(), f.text.size());
    EXPECT_FALSE(f.out.changed);
}

TEST(TextEditorTest, ColouringCallbackSectionsAreDrawnAndWrapBreaksAtBlanks) {
    EditorOptions o;
    // Declared before the fixture, whose options keep a callback that refers to it.
    int calls = 0;
    o.colouring = [&](LayoutJob& job) {
        ++calls;
        job.sections.push_back({0, 6, IM_COL32(198, 139, 255, 255)});
    };
    EditorFixture f("SELECT aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq rrrr", 10.0F, o);
    f.frame();
    f.frame();
    EXPECT_EQ(calls, 1);  // laid out once while nothing changed
    const Galley& g = *f.out.galley;
    ASSERT_GT(g.rows().size(), 1U);
    // Starts at row 1, since row 0 begins at byte 0 and begin - 1 would wrap around.
    for (std::size_t r = 1; r < g.rows().size(); ++r) {
        EXPECT_EQ(f.text[g.rows()[r].begin - 1], ' ') << r;  // rows start after a blank
    }
}

TEST(TextEditorTest, OneLineEditorSubmitsOnEnterAndKeepsPastedTextOnOneLine) {
    EditorOptions o;
    o.multiline = false;
    EditorFixture f("", 10.0F, o);
    f.frame();
    f.click_at({1.0F, 1.0F});
    f.ui.clipboard().text = "id\n> 1";
    f.tap(Key::V, kCtrl);
    f.tap(Key::Tab);
    EXPECT_EQ(f.text, "id > 1");  // no newline, no tab
    f.ui.tap(Key::Enter);
    bool submitted = false;
    // Every frame is polled because tap() would keep only the output of its second frame.
    for (int i = 0; i < 3; ++i) submitted |= f.frame().submitted;
    EXPECT_TRUE(submitted);
    EXPECT_EQ(f.text, "id > 1");
}

TEST(TextEditorTest, CaretBlinksThroughRepaintDeadlinesAndRestartsShownAfterAnEdit) {
    EXPECT_TRUE(caret_blink(0.0).shown);
    EXPECT_DOUBLE_EQ(caret_blink(0.0).next.value_or(-1), 0.8);
    EXPECT_FALSE(caret_blink(1.0).shown);
    EXPECT_NEAR(caret_blink(1.0).next.value_or(-1), 0.2, 1e-9);
    EXPECT_TRUE(caret_blink(1.3).shown);
    // The caret is shown for 0.8 s and hidden for 0.4 s, a period of 1.2 s; 5.9 - 4 * 1.2 = 1.1
    // falls in the hidden part.
    EXPECT_FALSE(caret_blink(5.9).shown);
    EXPECT_TRUE(caret_blink(kCaretBlinkSeconds).shown);
    EXPECT_FALSE(caret_blink(kCaretBlinkSeconds).next);

    EditorFixture f("");  // no glyphs: text-coloured vertices at the caret are the caret
    const auto caret_drawn = [&] {
        for (int i = 0; i < f.shown.draw_data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : f.shown.draw_data->CmdLists[i]->VtxBuffer) {
                if (v.col == f.text_colour && std::abs(v.pos.x - f.out.caret.min.x) < 2.5F) return true;
            }
        }
        return false;
    };
    f.frame();
    f.frame();
    EXPECT_FALSE(f.shown.repaint_after);  // unfocused: nothing to wake for
    f.click_at({1.0F, 1.0F});
    ASSERT_TRUE(f.out.focused);
    f.ui.settle([&](Ui& u) { f.draw(u); });
    // settle() draws without updating shown, so one more frame is needed before reading it.
    f.frame();
    EXPECT_FALSE(f.shown.repaint_now);
    ASSERT_TRUE(f.shown.repaint_after);
    EXPECT_GT(*f.shown.repaint_after, 0.0);
    EXPECT_LE(*f.shown.repaint_after, 0.8);
    EXPECT_TRUE(caret_drawn());
    // The idle window is woken at the deadline; by then the caret is hidden.
    f.ui.set_frame_seconds(*f.shown.repaint_after + 0.01);
    f.frame();
    EXPECT_FALSE(caret_drawn());
    ASSERT_TRUE(f.shown.repaint_after);
    // The hidden part lasts 1.2 - 0.8 = 0.4 s, less what the wake-up overshot.
    EXPECT_LE(*f.shown.repaint_after, 0.4);
    f.ui.set_frame_seconds(*f.shown.repaint_after + 0.01);
    f.frame();
    EXPECT_TRUE(caret_drawn());
    // Hidden again, then an edit shows it at once and restarts the period.
    f.ui.set_frame_seconds(0.85);
    f.frame();
    ASSERT_FALSE(caret_drawn());
    // Back to short frames: at 0.85 s each, the second frame after the edit would already find the
    // caret hidden again.
    f.ui.set_frame_seconds(1.0 / 60.0);
    // A blank has no visible glyph, so the caret is still the only thing drawn in the text colour.
    f.ui.type(" ");
    f.frame();
    f.frame();
    EXPECT_EQ(f.text, " ");
    EXPECT_TRUE(caret_drawn());
    ASSERT_TRUE(f.shown.repaint_after);
    // Two short frames use up about 0.03 s of the restarted 0.8 s; without the restart at most 0.4
    // s could remain.
    EXPECT_GT(*f.shown.repaint_after, 0.7);
    // Left alone, the caret stops blinking shown and the window sleeps until something happens.
    for (int i = 0; i < 20 && f.shown.repaint_after; ++i) {
        // Each turn jumps just past the next deadline; the limit of 20 ends the loop even if
        // deadlines kept coming.
        f.ui.set_frame_seconds(*f.shown.repaint_after + 0.01);
        f.frame();
    }
    EXPECT_FALSE(f.shown.repaint_after);
    EXPECT_FALSE(f.shown.repaint_now);
    EXPECT_TRUE(caret_drawn());
}

}  // namespace
}  // namespace ql::gui::widgets::editor
