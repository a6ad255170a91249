/*
 * Checks the placement arithmetic by itself, then the rows as ImGui lays them out. The layout
 * tests share one shape: a build lambda draws into a window of fixed size and records rectangles
 * in locals of the test, HeadlessUi runs it, and the expectations read what the latest run left
 * there. The wrapping test ties both halves together by feeding the widths it measured to
 * wrap_items and comparing the result with the drawn positions. A rectangle has to be read right
 * after its item is drawn, before another item replaces it.
 */
#include "gui/widgets/headless.hpp"
#include "gui/widgets/row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace ql::gui::widgets {
namespace {

TEST(RowMath, WrapPoint) {
    struct Case {
        const char* name;
        std::vector<float> widths;
        float available;
        std::vector<ItemPlace> expected;
    };
    const Case cases[] = {
        {"all fit", {50, 50, 50}, 200, {{0, 0}, {60, 0}, {120, 0}}},
        {"ends exactly on the edge", {95, 95}, 200, {{0, 0}, {105, 0}}},
        {"one point over wraps", {95, 96}, 200, {{0, 0}, {0, 1}}},
        {"a wide first item stays alone", {300, 20, 20}, 200, {{0, 0}, {0, 1}, {30, 1}}},
        {"a wide later item gets its own line", {20, 300, 20}, 200, {{0, 0}, {0, 1}, {0, 2}}},
        {"several wraps", {90, 90, 90, 90, 90}, 200, {{0, 0}, {100, 0}, {0, 1}, {100, 1}, {0, 2}}},
        {"nothing", {}, 200, {}},
    };
    for (const Case& c : cases) {
        const std::vector<ItemPlace> got = wrap_items(c.widths, c.available, 10.0F);
        // Stops the test on a wrong count, because the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i].x, c.expected[i].x) << c.name << " item " << i;
            EXPECT_EQ(got[i].line, c.expected[i].line) << c.name << " item " << i;
        }
    }
}

TEST(RowMath, RightToLeftFromTheFarEdge) {
    const float widths[] = {80, 60, 40};
    // 400 - 80 = 320, then 320 - 8 - 60 = 252, then 252 - 8 - 40 = 204. No spacing is taken off
    // before the first item, so it touches the far edge.
    EXPECT_EQ(right_to_left_items(widths, 400, 8), (std::vector<float>{320, 252, 204}));
    EXPECT_EQ(right_to_left_items(widths, 400, 0), (std::vector<float>{320, 260, 220}));
}

// Screen rectangles of the items a build drew, by label.
struct Drawn {
    std::vector<Rect> rects;
    std::vector<int> clicks;
    float after_y = 0;  // where the next widget after the row went
};

void in_window(float width, const std::function<void()>& body) {
    // Position and size are set on each run, so coordinates do not depend on where ImGui would
    // place a new window. The content is narrower than `width` by the window's padding, which is
    // why tests read the available width inside `body`.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 400));
    ImGui::Begin("row test", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
}

// Also works after a Row method that draws: Row::item only moves the cursor and submits nothing,
// so the last item is the button or text itself.
Rect last_item() { return Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}; }

// A form row: the label before a field, and a label after a button, stand on the text line
// of the framed item beside them, as the toolkit's own text does; a label alone keeps the
// top of its line, and the next line starts below the whole row.
TEST(Labels, SitOnTheTextLineOfTheFramedItemBesideThem) {
    HeadlessUi ui;
    Rect before_field, field, button, after_button, alone, text_after, below;
    float pad = 0;
    char text[16] = "x";
    const auto build = [&](Ui& u) {
        in_window(400, [&] {
            pad = ImGui::GetStyle().FramePadding.y;
            // The label comes first on its line, before ImGui knows that a framed field follows,
            // so the text line has to be lowered by the frame padding in advance. After the button
            // no such call is needed, since SameLine carries its text offset over.
            ImGui::AlignTextToFramePadding();
            label(u, "Nom");
            before_field = last_item();
            ImGui::SameLine();
            ImGui::InputText("##field", text, sizeof text);
            field = last_item();
            ImGui::Button("Tester");
            button = last_item();
            ImGui::SameLine();
            label(u, "Connexion réussie");
            after_button = last_item();
            ImGui::SameLine();
            ImGui::TextUnformatted("texte");
            text_after = last_item();
            label(u, "Seul");
            alone = last_item();
            // An empty rectangle at the cursor, marking where the next line would start.
            below = Rect{ImGui::GetCursorScreenPos(), ImGui::GetCursorScreenPos()};
        });
    };
    ui.settle(build);
    EXPECT_FLOAT_EQ(before_field.min.y, field.min.y + pad);
    EXPECT_FLOAT_EQ(after_button.min.y, button.min.y + pad);
    EXPECT_FLOAT_EQ(after_button.min.y, text_after.min.y);  // level with the toolkit's text
    EXPECT_GE(alone.min.y, button.max.y);
    EXPECT_GE(below.min.y, alone.max.y);
}

TEST(Rows, WrapRowBreaksWhereTheMathSaysAndTheNextWidgetGoesBelow) {
    HeadlessUi ui;
    const std::vector<std::string> labels = {"schéma_0", "schéma_1", "schéma_2", "schéma_3", "schéma_4",
                                             "schéma_5", "schéma_6", "schéma_7", "schéma_8"};
    Drawn drawn;
    std::vector<float> widths;
    float content_width = 0;
    float spacing = 0;
    float pitch = 0;
    const auto build = [&](Ui&) {
        in_window(300, [&] {
            // Cleared on each run together with `widths`; otherwise entries from earlier frames
            // would pile up and index i would no longer mean label i.
            drawn = {};
            widths.clear();
            content_width = ImGui::GetContentRegionAvail().x;
            spacing = ImGui::GetStyle().ItemSpacing.x;
            // The distance between two line tops in a row with no height given: one frame height
            // plus the style's vertical spacing, as Row::item adds on a wrap.
            pitch = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
            {
                // The inner scope ends the row before the text below is drawn, since it is the
                // destructor that moves the cursor under the last line.
                WrapRow row;
                for (const std::string& l : labels) {
                    widths.push_back(button_width(l));
                    row.button(l);
                    drawn.rects.push_back(last_item());
                }
                // Makes sure the window is narrow enough for at least two wraps, so the comparison
                // below covers more than a single break.
                EXPECT_GT(row.lines(), 2);
            }
            ImGui::TextUnformatted("après");
            drawn.after_y = ImGui::GetItemRectMin().y;
        });
    };
    ui.settle(build);
    const std::vector<ItemPlace> expected = wrap_items(widths, content_width, spacing);
    const float left = drawn.rects[0].min.x;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_FLOAT_EQ(drawn.rects[i].min.x - left, expected[i].x) << labels[i];
        EXPECT_FLOAT_EQ(drawn.rects[i].min.y - drawn.rects[0].min.y, static_cast<float>(expected[i].line) * pitch)
            << labels[i];
        EXPECT_LE(drawn.rects[i].max.x, left + content_width) << labels[i];
    }
    EXPECT_GE(drawn.after_y, drawn.rects.back().max.y);
}

TEST(Rows, DialogButtonBarReadsCancelNormalDangerPrimaryFromTheLeft) {
    HeadlessUi ui;
    // A dialog's bar is given cancel first, then its buttons by style rank, and is drawn
    // from the last entry to the first, so the primary button ends up rightmost.
    struct Entry {
        std::string label;
        ButtonKind kind;
    };
    const std::vector<Entry> entries = {{"Annuler", ButtonKind::Normal},
                                        {"Tester", ButtonKind::Normal},
                                        {"Supprimer", ButtonKind::Danger},
                                        {"Enregistrer", ButtonKind::Primary}};
    std::vector<Rect> rects(entries.size());
    int clicked = -1;
    float right_edge = 0;
    const auto build = [&](Ui&) {
        in_window(520, [&] {
            right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
            // The bar lives until the end of this body, which in_window runs before ImGui::End, so
            // its destructor still moves the cursor in the right window.
            RtlRow bar({.centred = true});
            // Compares before decrementing, so the unsigned index runs 3, 2, 1, 0 and the loop
            // ends without the body seeing a wrapped value. Rectangles are stored by entry, not by
            // drawing order.
            for (std::size_t i = entries.size(); i-- > 0;) {
                if (bar.button(entries[i].label, entries[i].kind)) {
                    clicked = static_cast<int>(i);
                }
                rects[i] = last_item();
            }
        });
    };
    ui.settle(build);
    EXPECT_FLOAT_EQ(rects[3].max.x, right_edge);
    for (std::size_t i = 1; i < rects.size(); ++i) {
        EXPECT_LT(rects[i - 1].max.x, rects[i].min.x) << entries[i].label;
        EXPECT_FLOAT_EQ(rects[i - 1].min.y, rects[i].min.y);
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        // Reset before each click, so a click that reaches no button fails instead of passing on
        // the previous answer. The build leaves it alone, as a button reports its click in one
        // frame only.
        clicked = -1;
        ui.click(ImVec2((rects[i].min.x + rects[i].max.x) / 2, (rects[i].min.y + rects[i].max.y) / 2));
        ui.settle(build);
        EXPECT_EQ(clicked, static_cast<int>(i)) << entries[i].label;
    }
}

TEST(Rows, SpacingOverrideSeparatorAndCentring) {
    HeadlessUi ui;
    Rect first{};
    Rect second{};
    Rect third{};
    float top = 0;
    float line = 0;
    const auto build = [&](Ui&) {
        in_window(600, [&] {
            // Read before the row exists, because placing a centred item moves the cursor down
            // from the line's top.
            top = ImGui::GetCursorScreenPos().y;
            line = ImGui::GetTextLineHeight();
            Row row({.spacing = 4.0F, .centred = true, .height = 40.0F});
            row.text("Lignes");
            first = last_item();
            row.text("1 204");
            second = last_item();
            row.vseparator();
            row.text("12 ms");
            third = last_item();
        });
    };
    ui.settle(build);
    EXPECT_FLOAT_EQ(second.min.x - first.max.x, 4.0F);
    // The rule is one point wide with the row's spacing on each side.
    EXPECT_FLOAT_EQ(third.min.x - second.max.x, 4.0F + 1.0F + 4.0F);
    EXPECT_FLOAT_EQ(first.min.y, top + std::floor((40.0F - line) / 2.0F));
    EXPECT_FLOAT_EQ(third.min.y, first.min.y);
}

}  // namespace
}  // namespace ql::gui::widgets
