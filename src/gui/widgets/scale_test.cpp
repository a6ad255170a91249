#include "gui/widgets/controls.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

namespace ql::gui::widgets {
namespace {

struct Measured {
    float font_size = 0;
    float text_width = 0;
    float frame_padding = 0;
    float item_spacing = 0;
};

Measured measure() {
    return {ImGui::GetFontSize(), ImGui::CalcTextSize("Exporter la collection").x, ImGui::GetStyle().FramePadding.x,
            ImGui::GetStyle().ItemSpacing.x};
}

TEST(ContentScale, AChangeAfterStartRebuildsFontsBetweenFramesAndSizesFollow) {
    HeadlessUi ui;
    const ImWchar armenian = 0x0531;  // outside the built ranges: added on demand
    Measured seen;
    bool ask_for_scale = false;
    const auto build = [&](Ui& u) {
        ImGui::Begin("w");
        label(u, "Ա");
        seen = measure();
        if (ask_for_scale) {
            // Asked for in the middle of a frame: this frame keeps its fonts.
            ui.context().set_content_scale(2.0F);
            ask_for_scale = false;
            EXPECT_FLOAT_EQ(measure().font_size, seen.font_size);
        }
        ImGui::End();
    };
    ui.settle(build);
    for (int i = 0; i < 60; ++i) {
        ui.frame(build);  // lets the added character in
    }
    const Measured before = seen;
    const int rebuilds = ui.font_rebuilds();
    const int generation = ui.context().fonts().generation();
    ASSERT_NE(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(armenian), nullptr);

    ask_for_scale = true;
    const FrameOutput out = ui.frame(build);
    EXPECT_TRUE(out.repaint_now);  // the new size must be drawn without waiting for input
    ui.settle(build);
    EXPECT_EQ(ui.font_rebuilds(), rebuilds + 1);
    EXPECT_GT(ui.context().fonts().generation(), generation);
    EXPECT_FLOAT_EQ(ui.context().fonts().scale(), 2.0F);
    EXPECT_FLOAT_EQ(seen.font_size, 2.0F * before.font_size);
    EXPECT_NEAR(seen.text_width, 2.0F * before.text_width, 3.0F);
    EXPECT_FLOAT_EQ(seen.frame_padding, 2.0F * before.frame_padding);
    EXPECT_FLOAT_EQ(seen.item_spacing, 2.0F * before.item_spacing);
    // Every style, and what was added on demand, is there at the new size.
    for (int s = 0; s < static_cast<int>(TextStyle::Count); ++s) {
        const ImFont* font = ui.context().fonts().font(static_cast<TextStyle>(s));
        EXPECT_FLOAT_EQ(font->FontSize, 2.0F * FontSet::size_of(static_cast<TextStyle>(s))) << s;
        for (const char* text : {"€", "œ", "É"}) {
            unsigned int c = 0;
            ImTextCharFromUtf8(&c, text, nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << s << " " << text;
        }
    }
    EXPECT_NE(ui.context().fonts().font(TextStyle::Body)->FindGlyphNoFallback(armenian), nullptr);

    // The same scale again, or one below 1 after 1, costs nothing; below 1 reads as 1.
    ui.context().set_content_scale(2.0F);
    ui.settle(build);
    EXPECT_EQ(ui.font_rebuilds(), rebuilds + 1);
    ui.context().set_content_scale(0.5F);
    ui.settle(build);
    EXPECT_EQ(ui.font_rebuilds(), rebuilds + 2);
    EXPECT_FLOAT_EQ(ui.context().fonts().scale(), 1.0F);
    EXPECT_FLOAT_EQ(seen.font_size, before.font_size);
    EXPECT_FALSE(ui.frame(build).repaint_now);
}

}  // namespace
}  // namespace ql::gui::widgets
