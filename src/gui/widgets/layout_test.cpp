/*
 * Drives the layout helpers and a few small controls in a headless window, with simulated pointer
 * input. Most tests hand a build lambda to HeadlessUi, which runs it frame after frame; the lambda
 * writes rectangles, scroll offsets or clicks into locals of the test, and the checks read them
 * afterwards. Sizes and scrolling can depend on the frame before, so input and content changes are
 * followed by further frames before the result is checked. The side width and visible row tests
 * need no window: they check plain arithmetic.
 */
#include "gui/widgets/controls.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/widgets/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ql::gui::widgets {
namespace {

// The strips are carved first, so the sides start below the banner and end above the status bar,
// and the centre gets what the four others leave. Another call order would give other rectangles.
TEST(Panels, CarvedInCallOrderCentralIsTheRest) {
    HeadlessUi ui(ImVec2(1280, 800));
    Rect top{};
    Rect bottom{};
    Rect left{};
    Rect right{};
    Rect centre{};
    // Must be called inside a panel's body, where the current ImGui window is the panel itself.
    const auto rect_of_window = [] {
        const ImVec2 p = ImGui::GetWindowPos();
        const ImVec2 s = ImGui::GetWindowSize();
        return Rect{p, ImVec2(p.x + s.x, p.y + s.y)};
    };
    const auto build = [&](Ui& u) {
        PanelLayout layout(u);
        layout.top(WidgetId::of("banner"), [&] {
            ImGui::TextUnformatted("Mise à jour disponible");
            top = rect_of_window();
        });
        layout.bottom(WidgetId::of("status"), kStatusBarMinHeight, [&] {
            ImGui::TextUnformatted("Prêt");
            bottom = rect_of_window();
        });
        layout.left(WidgetId::of("explorer"), kLeftPanel, [&] { left = rect_of_window(); });
        layout.right(WidgetId::of("value"), kRightPanel, [&] { right = rect_of_window(); });
        layout.central([&] { centre = rect_of_window(); });
    };
    ui.settle(build);
    EXPECT_FLOAT_EQ(top.min.y, 0.0F);
    EXPECT_FLOAT_EQ(bottom.max.y, 800.0F);
    EXPECT_GE(bottom.height(), kStatusBarMinHeight);
    // Strips are as high as one line of text and padding, not more.
    EXPECT_LT(top.height(), 40.0F);
    EXPECT_FLOAT_EQ(left.min.y, top.max.y);
    EXPECT_FLOAT_EQ(left.max.y, bottom.min.y);
    EXPECT_FLOAT_EQ(left.width(), 280.0F);
    EXPECT_FLOAT_EQ(right.width(), 320.0F);
    EXPECT_FLOAT_EQ(right.max.x, 1280.0F);
    EXPECT_FLOAT_EQ(centre.min.x, 280.0F);
    // 1280 less the right panel's default width of 320 puts the centre's right edge at 960.
    EXPECT_FLOAT_EQ(centre.max.x, 960.0F);
    EXPECT_FLOAT_EQ(centre.min.y, top.max.y);
    EXPECT_FLOAT_EQ(centre.max.y, bottom.min.y);
}

TEST(Panels, DraggingTheLeftEdgeResizesAndClampsAt180And600) {
    HeadlessUi ui(ImVec2(1280, 800));
    float width = 0;
    const auto build = [&](Ui& u) {
        PanelLayout layout(u);
        layout.left(WidgetId::of("explorer"), kLeftPanel, [&] { width = ImGui::GetWindowWidth(); });
        layout.central([] {});
    };
    ui.settle(build);
    ASSERT_FLOAT_EQ(width, 280.0F);
    // Hover, press, move and release each get frames of their own, so the strip is under the
    // pointer before the button goes down and the drag is seen while it is held. `from` must be
    // where the edge is now, so each call starts at the width the last one left.
    const auto drag_to = [&](float from, float to) {
        ui.move(ImVec2(from, 300));
        ui.settle(build);
        ui.button(0, true);
        ui.settle(build);
        ui.move(ImVec2(to, 300));
        ui.settle(build);
        ui.button(0, false);
        ui.settle(build);
    };
    drag_to(280, 350);
    EXPECT_FLOAT_EQ(width, 350.0F);
    // The pointer asks for 20, below the minimum, so the edge stops at 180 and the next drag has
    // to start there.
    drag_to(350, 20);
    EXPECT_FLOAT_EQ(width, 180.0F);
    drag_to(180, 1100);
    EXPECT_FLOAT_EQ(width, 600.0F);
    // A press away from the edge changes nothing.
    drag_to(400, 500);
    // The edge is at 600, so the press at 400 lands 200 points inside the panel and its move to
    // 500 must not count as a resize.
    EXPECT_FLOAT_EQ(width, 600.0F);
}

TEST(Panels, SideWidthNeverExceedsWhatIsLeft) {
    EXPECT_FLOAT_EQ(clamp_side_width(280, kLeftPanel, 1000), 280);
    EXPECT_FLOAT_EQ(clamp_side_width(100, kLeftPanel, 1000), 180);
    EXPECT_FLOAT_EQ(clamp_side_width(900, kRightPanel, 1000), 800);
    // 500 lies within the panel's limits of 200 to 800, but only 300 is left, and that bound wins.
    EXPECT_FLOAT_EQ(clamp_side_width(500, kRightPanel, 300), 300);
}

TEST(VisibleRange, FixedPitchRowsWithOneExtraEachSide) {
    struct Case {
        float scroll;
        float view;
        float pitch;
        int count;
        RowRange expected;
    };
    // At scroll 200 with pitch 20 the first row in view is 10 and the view ends at 300, after row
    // 14; one row more on each side gives 9 to 16, end excluded. The extra rows are cut at the
    // list's ends: scroll 0 starts at 0, and 19900 ends at 1000, not 1001. An empty list or a view
    // of height 0 gives an empty range, and so does a scroll far past the end, as {10, 10}.
    const Case cases[] = {
        {0, 100, 20, 1000, {0, 6}},     {200, 100, 20, 1000, {9, 16}}, {19900, 100, 20, 1000, {994, 1000}},
        {0, 100, 20, 3, {0, 3}},        {0, 100, 20, 0, {0, 0}},       {50, 0, 20, 10, {0, 0}},
        {5000, 100, 20, 10, {10, 10}},
    };
    for (const Case& c : cases) {
        const RowRange r = visible_range(c.scroll, c.view, c.pitch, c.count);
        EXPECT_EQ(r.first, c.expected.first) << c.scroll;
        EXPECT_EQ(r.end, c.expected.end) << c.scroll;
    }
}

TEST(Rows, RightToLeftButtonsKeepTheirOrderFromTheRightEdge) {
    HeadlessUi ui;
    float cancel_x = 0;
    int clicked = -1;
    const auto build = [&](Ui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("dialog");
        const std::string_view labels[] = {"Valider", "Annuler"};
        const int c = right_to_left_buttons(labels);
        // Frames without a click return -1, so the index is kept here or the frames after the
        // click would wipe it.
        clicked = c >= 0 ? c : clicked;
        ImGui::End();
    };
    ui.settle(build);
    const auto hit = [&](float x) {
        // Cleared for each probe, so a hit from an earlier position is not taken for this one.
        clicked = -1;
        ui.click(ImVec2(x, 40));
        ui.settle(build);
        return clicked;
    };
    EXPECT_EQ(hit(385), 0);  // the first label is the rightmost
    // The buttons' widths depend on the font, so the second one is looked for leftwards in steps
    // of 5. A cancel_x of 0 means not found yet; if it stays 0, the last check fails.
    for (float x = 380; x > 0 && cancel_x == 0; x -= 5) {
        if (hit(x) == 1) {
            cancel_x = x;
        }
    }
    // "Annuler" sits left of "Valider", both near the right edge.
    EXPECT_GT(cancel_x, 150.0F);
}

TEST(Spinner, KeepsFramesComingOnlyWhileDrawn) {
    HeadlessUi ui;
    bool show = true;
    const auto build = [&](Ui& u) {
        ImGui::Begin("w");
        if (show) {
            spinner(u);
        }
        ImGui::End();
    };
    ui.settle(build);
    EXPECT_TRUE(ui.frame(build).repaint_now);
    show = false;
    // The first frame without the spinner is not checked; the one after it must no longer ask for
    // a repaint.
    ui.frame(build);
    EXPECT_FALSE(ui.frame(build).repaint_now);
}

TEST(Link, ClickedWhenPressedAndReleasedOnItAndShowsAHand) {
    HeadlessUi ui;
    int clicks = 0;
    Cursor cursor = Cursor::Arrow;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        // Summed over all the frames built, so a link that reported the same click in two frames
        // would give 2.
        clicks += link(u, "Voir les notes") ? 1 : 0;
        ImGui::End();
    };
    ui.settle(build);
    ui.move(ImVec2(30, 36));
    ui.settle(build);
    // The cursor is part of one frame's output, so one more frame is built with the pointer at
    // rest on the link.
    cursor = ui.frame(build).cursor;
    EXPECT_EQ(cursor, Cursor::Hand);
    ui.click(ImVec2(30, 36));
    ui.settle(build);
    EXPECT_EQ(clicks, 1);
}

// The vertices a call adds to the window's draw list.
template <typename F>
std::vector<ImDrawVert> drawn_by(F&& draw) {
    const ImDrawList* list = ImGui::GetWindowDrawList();
    // The start is kept as a count, not an iterator, because drawing can grow the buffer and move
    // its storage. `draw` must stay in the window that was current on entry, as only that list is
    // read.
    const int before = list->VtxBuffer.Size;
    draw();
    return std::vector<ImDrawVert>(list->VtxBuffer.begin() + before, list->VtxBuffer.end());
}

// A disabled primary or danger button is drawn as any disabled button, not in its colours.
TEST(Button, ADisabledPrimaryOrDangerButtonLooksLikeAnyDisabledOne) {
    HeadlessUi ui;
    std::vector<ImU32> fills;
    const auto build = [&](Ui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("w");
        // The lambda runs for many frames; without this the list would grow by four each time and
        // the size check below would fail.
        fills.clear();
        for (const auto& [kind, enabled] : {std::pair(ButtonKind::Normal, false), std::pair(ButtonKind::Primary, false),
                                            std::pair(ButtonKind::Danger, false), std::pair(ButtonKind::Primary, true)}) {
            // The four buttons share one label and would share one ImGui ID; the index keeps them
            // apart.
            ImGui::PushID(static_cast<int>(fills.size()));
            const auto v = drawn_by([&] { (void)button("Submit", kind, enabled); });
            ImGui::PopID();
            fills.push_back(v.empty() ? 0 : v.front().col);  // the frame, drawn first
        }
        ImGui::End();
    };
    ui.settle(build);
    ASSERT_EQ(fills.size(), 4U);
    EXPECT_EQ(fills[1], fills[0]) << "disabled primary";
    EXPECT_EQ(fills[2], fills[0]) << "disabled danger";
    // This also guards the two checks above: buttons that drew nothing would all be stored as 0
    // and compare equal.
    EXPECT_NE(fills[3], fills[0]) << "an enabled primary keeps its colour";
}

// A colour dot beside a button or a toggle sits on the middle of the row, level with the
// text of the row, as it does at the start of a plain text line.
TEST(ColourDot, SitsOnTheMiddleOfItsRow) {
    HeadlessUi ui;
    float after_button = 0.0F;
    float button_middle = 0.0F;
    float on_text = 0.0F;
    float text_middle = 0.0F;
    // Half way between the highest and lowest vertex. With no vertices the two start values cancel
    // out and the result is 0, so a dot that was not drawn does not pass for a centred one.
    const auto middle_of = [](const std::vector<ImDrawVert>& v) {
        float lo = 1e9F;
        float hi = -1e9F;
        for (const ImDrawVert& p : v) {
            lo = std::min(lo, p.pos.y);
            hi = std::max(hi, p.pos.y);
        }
        return (lo + hi) / 2.0F;
    };
    const auto build = [&](Ui&) {
        ImGui::Begin("w");
        ImGui::Button("Fermer");
        button_middle = (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2.0F;
        ImGui::SameLine();
        after_button = middle_of(drawn_by([] { colour_dot(IM_COL32(255, 0, 0, 255)); }));
        // No SameLine comes before this dot, so it opens a new line; the text put beside it
        // afterwards gives the middle to compare with.
        on_text = middle_of(drawn_by([] { colour_dot(IM_COL32(255, 0, 0, 255)); }));
        ImGui::SameLine();
        ImGui::TextUnformatted("lite");
        text_middle = (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2.0F;
        ImGui::End();
    };
    ui.settle(build);
    EXPECT_NEAR(after_button, button_middle, 0.75F);
    EXPECT_NEAR(on_text, text_middle, 0.75F);
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(ScrollArea, AsHighAsItsContentUpToTheMaximumAndAStuckLogFollowsNewRows) {
    HeadlessUi ui;
    int rows = 3;
    float child_height = 0;
    float scroll = 0;
    float scroll_max = 0;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 600));
        ImGui::Begin("log", nullptr, ImGuiWindowFlags_NoDecoration);
        scroll_area(u, WidgetId::of("log"), ScrollOptions{.max_height = 200, .stick_to_bottom = true}, [&] {
            for (int i = 0; i < rows; ++i) {
                ImGui::Text("ligne %d", i);
            }
            // Read inside the body, where the current window is the scroll area and not the
            // \"log\" window around it.
            child_height = ImGui::GetWindowHeight();
            scroll = ImGui::GetScrollY();
            scroll_max = ImGui::GetScrollMaxY();
        });
        ImGui::End();
    };
    ui.settle(build);
    EXPECT_LT(child_height, 100.0F);  // three rows, not the maximum
    rows = 50;
    ui.settle(build);
    EXPECT_FLOAT_EQ(child_height, 200.0F);
    EXPECT_GT(scroll_max, 0.0F);
    EXPECT_FLOAT_EQ(scroll, scroll_max) << "the log did not follow";
    // Growing a second time tests following from a list already scrolled to its end; the step from
    // 3 to 50 rows started with nothing to scroll.
    rows = 80;
    ui.settle(build);
    EXPECT_FLOAT_EQ(scroll, scroll_max);
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(Floating, AClickOnAFloatingListRowKeepsTheEditorsFocus) {
    HeadlessUi ui;
    const WidgetId editor = WidgetId::of("editor");
    int picked = -1;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("console", nullptr, ImGuiWindowFlags_NoDecoration);
        // A request alone gives no focus: the widget has to claim it while it is drawn, so the
        // request made before the first frames is answered here.
        if (u.focus().requested(editor)) {
            u.focus().claim(editor);
        }
        ImGui::End();
        // The list exists only while the editor has the focus. If the press took the focus away,
        // the list would be gone before the release and no row would be picked.
        if (u.focus().has(editor)) {
            floating(WidgetId::of("completion"), ImVec2(200, 200), [&] {
                for (int i = 0; i < 3; ++i) {
                    ImGui::PushID(i);
                    if (ImGui::Selectable("clients", false, 0, ImVec2(150, 0))) {
                        picked = i;
                    }
                    ImGui::PopID();
                }
            });
        }
    };
    ui.context().focus().request(editor);
    ui.settle(build);
    ASSERT_TRUE(ui.context().focus().has(editor));
    ui.click(ImVec2(240, 215));
    ui.settle(build);
    // Any row will do, since which one lies at y 215 depends on the font and padding.
    EXPECT_GE(picked, 0);
    EXPECT_TRUE(ui.context().focus().has(editor));
    // A click on the console's empty space does drop it.
    ui.click(ImVec2(600, 500));
    ui.settle(build);
    EXPECT_FALSE(ui.context().focus().any());
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(StyleScope, OverridesHoldInsideAndAreUndoneAfter) {
    HeadlessUi ui;
    float inside = 0;
    float after = 0;
    ui.frame([&](Ui&) {
        ImGui::Begin("w");
        {
            StyleScope scope;
            scope.spacing(ImVec2(4, 4)).colour(ImGuiCol_Text, kAccent);
            inside = ImGui::GetStyle().ItemSpacing.x;
        }
        after = ImGui::GetStyle().ItemSpacing.x;
        ImGui::End();
    });
    EXPECT_FLOAT_EQ(inside, 4.0F);
    EXPECT_FLOAT_EQ(after, ImGui::GetStyle().ItemSpacing.x);
    // Were the default spacing 4 as well, the check inside the scope would hold without any
    // override.
    EXPECT_NE(after, 4.0F);
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(ScrollArea, ScrollToRectBringsARowIntoViewAndBackUp) {
    HeadlessUi ui;
    int target = 150;
    bool ask = false;
    float top = 0;
    float bottom = 0;
    Rect row{};
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("list", nullptr, ImGuiWindowFlags_NoDecoration);
        // Every row is submitted, even those out of view, so ImGui knows the target's rectangle
        // before it has been scrolled to.
        for (int i = 0; i < 200; ++i) {
            ImGui::Text("ligne %d", i);
            if (i == target) {
                // Measured in every frame, asked or not, so after settling it holds where the row
                // ended up.
                row = Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
                if (ask) {
                    scroll_to_rect(u, row);
                }
            }
        }
        top = ImGui::GetWindowPos().y;
        bottom = top + ImGui::GetWindowHeight();
        ImGui::End();
    };
    ui.settle(build);
    ASSERT_GT(row.max.y, bottom) << "row 150 starts out of view";
    // Row 150 needs a scroll down; row 3 is then above the view and needs one back up.
    for (int wanted : {150, 3}) {
        target = wanted;
        ask = true;
        // The request is made in one frame only and lands in the next, so the frames after it show
        // whether the position holds without asking again.
        ui.frame(build);
        ask = false;
        ui.settle(build);
        EXPECT_GE(row.min.y, top) << wanted;
        EXPECT_LE(row.max.y, bottom) << wanted;
    }
}

}  // namespace
}  // namespace ql::gui::widgets
