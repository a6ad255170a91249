/*
 * Checks two pure rules of the dialog frame, its width and its button order, then drives the
 * sign-in notice through a headless UI. The interface test works in two passes: it draws the
 * notice until the layout settles and notes where the wanted button lies, then clicks that point.
 * The same window position and size are set each time, because a noted point is only good while
 * the layout stays the same.
 */
#include "gui/dialogs/dispatch/show_modal.hpp"
#include "gui/dialogs/sign_in/sign_in.hpp"

#include "gui/widgets/headless.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

namespace ql::gui {
namespace {

TEST(ModalFrame, WidthsFollowTheWindow) {
    EXPECT_EQ(modal_width(ModalSize::Small, 1280.0F), 440.0F);
    EXPECT_EQ(modal_width(ModalSize::Medium, 1280.0F), 640.0F);
    EXPECT_EQ(modal_width(ModalSize::Large, 1280.0F), 900.0F);
    // 0.8 × 500 is 400, below the 420 floor that Large keeps while the window has room for it.
    EXPECT_EQ(modal_width(ModalSize::Large, 500.0F), 420.0F);
    // 640 does not fit, so the width is the window's less 32: 500 - 32 = 468.
    EXPECT_EQ(modal_width(ModalSize::Medium, 500.0F), 468.0F);
    // 20 - 32 is negative and is raised to 0.
    EXPECT_EQ(modal_width(ModalSize::Small, 20.0F), 0.0F);
}

TEST(ModalFrame, CancelThenNormalThenDangerThenPrimary) {
    const std::vector<ModalButton> buttons = {
        modal_button(0, "Commit", ButtonStyle::Primary),
        modal_button(1, "Rollback", ButtonStyle::Danger),
        modal_button(2, "Copier", ButtonStyle::Normal),
        modal_button(3, "Autre", ButtonStyle::Normal),
    };
    // The result holds indexes into the list, which equal the codes here. The two Normal buttons
    // keep their given order, 2 before 3, as the sort is stable.
    EXPECT_EQ(sort_modal_entries(buttons, true), (std::vector<int>{FRAME_CANCEL, 2, 3, 1, 0}));
    EXPECT_EQ(sort_modal_entries(buttons, false), (std::vector<int>{2, 3, 1, 0}));
}

TEST(SignInNotice, CopiesTheAddressWholeAndOffersCancelOnlyWhenAsked) {
    widgets::HeadlessUi ui;
    const std::string address = "https://login.example/authorize?client_id=a&state=b#c";
    std::optional<ImVec2> copy;
    std::optional<ImVec2> cancel;
    auto draw = [&](bool show_cancel) {
        return [&, show_cancel](widgets::Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 100));
            ImGui::Begin("notice", nullptr, ImGuiWindowFlags_NoDecoration);
            cancel.reset();
            if (dialogs::sign_in_notice(u, "azure", address, show_cancel)) {
                cancel = ImVec2(-1, -1);
            }
            // Read before End, while the notice's own items are still the latest ones submitted.
            ImGuiContext& g = *ImGui::GetCurrentContext();
            // The last items: the copy button, then the cancel button when shown.
            const ImRect last = g.LastItemData.Rect;
            if (show_cancel) {
                cancel = ImVec2((last.Min.x + last.Max.x) * 0.5F, (last.Min.y + last.Max.y) * 0.5F);
            } else {
                copy = ImVec2((last.Min.x + last.Max.x) * 0.5F, (last.Min.y + last.Max.y) * 0.5F);
            }
            ImGui::End();
        };
    };
    // A first settled draw is needed to learn where the copy button lies.
    ui.settle(draw(false));
    ASSERT_TRUE(copy);
    ui.click(*copy);
    ui.settle(draw(false));
    EXPECT_EQ(ui.clipboard().text, address);

    bool cancelled = false;
    ui.settle(draw(true));
    ASSERT_TRUE(cancel);
    const ImVec2 at = *cancel;
    ui.click(at);
    // The click gets up to four frames to come back as a true result, and the loop stops at the
    // first one that reports it.
    for (int f = 0; f < 4 && !cancelled; ++f) {
        ui.frame([&](widgets::Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1280, 100));
            ImGui::Begin("notice", nullptr, ImGuiWindowFlags_NoDecoration);
            cancelled = dialogs::sign_in_notice(u, "azure", address, true) || cancelled;
            ImGui::End();
        });
    }
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace ql::gui
