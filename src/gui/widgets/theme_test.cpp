/*
 * Checks the stored styles, the theme choice, shortcut labels and picker widths by value. No ImGui
 * context is created: the style tests read the two styles held by a ThemeState after apply_theme
 * and never call install. Colours are compared in packed form or reduced to grey levels, and the
 * label and width tests walk tables of cases.
 */
#include "gui/widgets/theme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ql::gui::widgets {
namespace {

// Packing rounds to the nearest byte, so a colour that went from bytes to floats comes back equal
// and can be compared exactly.
ImU32 u32(const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }

// Spells the colours out as numbers instead of using the theme's constants, so a changed constant
// fails here.
void expect_table(Style& style) {
    EXPECT_EQ(u32(style.imgui.Colors[ImGuiCol_Header]), rgb(179, 107, 255, 115));
    EXPECT_EQ(u32(style.imgui.Colors[ImGuiCol_TextSelectedBg]), rgb(179, 107, 255, 115));
    EXPECT_EQ(u32(style.imgui.Colors[ImGuiCol_NavHighlight]), rgb(179, 107, 255));
    EXPECT_EQ(style.extra.selection_stroke, rgb(179, 107, 255));
    EXPECT_EQ(style.extra.link, rgb(179, 107, 255));
    EXPECT_FLOAT_EQ(style.imgui.ItemSpacing.x, 8.0F);
    EXPECT_FLOAT_EQ(style.imgui.ItemSpacing.y, 6.0F);
}

TEST(Theme, BothStylesHoldTheAccentAndSpacingWhicheverIsInUseAndApplyingTwiceChangesNothing) {
    ThemeState state;
    apply_theme(state, Theme::Dark);
    EXPECT_TRUE(state.dark_in_use());
    // The second call leaves dark out of use, yet its table is still expected to hold the accent.
    apply_theme(state, Theme::Light);
    EXPECT_FALSE(state.dark_in_use());
    expect_table(state.dark());
    expect_table(state.light());
    const Style dark = state.dark();
    apply_theme(state, Theme::Light);
    // ImGuiStyle has no equality operator, so its bytes are compared; ThemeExtra has one.
    EXPECT_EQ(std::memcmp(&dark.imgui, &state.dark().imgui, sizeof(ImGuiStyle)), 0);
    EXPECT_EQ(dark.extra, state.dark().extra);
    // The styles differ in everything else: light is light.
    EXPECT_GT(state.light().imgui.Colors[ImGuiCol_WindowBg].x, 0.5F);
    EXPECT_LT(state.dark().imgui.Colors[ImGuiCol_WindowBg].x, 0.5F);
}

// Grey level of `top` laid over the opaque `under`.
float over(const ImVec4& top, const ImVec4& under) {
    // The weights add up to 1, so grey stays between 0 and 1. Black at 0.35 over white gives 0 *
    // 0.35 + 1 * 0.65 = 0.65.
    const auto grey = [](const ImVec4& c) { return 0.299F * c.x + 0.587F * c.y + 0.114F * c.z; };
    return grey(top) * top.w + grey(under) * (1.0F - top.w);
}

TEST(Theme, FramesStandOutOfWindowsAndDialogsInBothStyles) {
    ThemeState state;
    apply_theme(state, Theme::Light);
    for (const Style* style : {&state.dark(), &state.light()}) {
        const ImVec4* c = style->imgui.Colors;
        for (const ImGuiCol back : {ImGuiCol_WindowBg, ImGuiCol_PopupBg}) {
            ImVec4 under = c[back];
            // Window and popup backgrounds can be translucent, and over() needs an opaque ground.
            // With alpha 1, laying the colour over itself just yields its own grey.
            under.w = 1.0F;
            const float ground = over(under, under);
            // What tells a checkbox's box from its ground: its outline when it has one,
            // else its fill.
            const float fill = std::abs(over(c[ImGuiCol_FrameBg], under) - ground);
            // A border colour counts only when a border is drawn; at size 0 the fill alone has to
            // stand out.
            const float outline = style->imgui.FrameBorderSize > 0.0F ? std::abs(over(c[ImGuiCol_Border], under) - ground) : 0.0F;
            // Either one is enough. In the light style a white frame on a white ground differs by
            // 0, but its outline differs by 0.35.
            EXPECT_GT(std::max(fill, outline), 0.1F) << (style == &state.light() ? "light" : "dark") << " on " << back;
        }
    }
}

TEST(Theme, SystemFollowsTheDesktopAndConfigValuesRoundTrip) {
    ThemeState state;
    apply_theme(state, Theme::System);
    // Nothing has reported the desktop's preference yet, so System starts out dark.
    EXPECT_TRUE(state.dark_in_use());
    state.set_desktop_dark(false);
    EXPECT_FALSE(state.dark_in_use());
    EXPECT_EQ(set_config_theme(Theme::System), std::nullopt);
    EXPECT_EQ(set_config_theme(Theme::Dark), "dark");
    EXPECT_EQ(set_config_theme(Theme::Light), "light");
    EXPECT_EQ(theme_from_config(std::nullopt), Theme::System);
    EXPECT_EQ(theme_from_config("dark"), Theme::Dark);
    // The capital letter keeps this from matching "light", so it falls back to System.
    EXPECT_EQ(theme_from_config("Light"), Theme::System);
}

TEST(Shortcuts, FrenchKeyNamesAndModifierOrder) {
    const Modifiers alt_shift{.alt = true, .shift = true};
    // Designated initialisers must follow the order of declaration, alt before ctrl. The label
    // still puts Ctrl first, as the Enter case below expects.
    const Modifiers all{.alt = true, .ctrl = true, .shift = true};
    struct Case {
        Shortcut shortcut;
        const char* text;
    };
    // The `command` and `mac_cmd` rows expect the same "Ctrl+" as a plain Ctrl. The key rows cover
    // both the computed names (S, 7, F6, F35) and the listed ones.
    const Case cases[] = {
        {{kCtrlShift, Key::S}, "Ctrl+Maj+S"},
        {{alt_shift, Key::S}, "Alt+Maj+S"},
        {{Modifiers{.command = true}, Key::S}, "Ctrl+S"},
        {{Modifiers{.mac_cmd = true}, Key::S}, "Ctrl+S"},
        {{all, Key::Enter}, "Ctrl+Alt+Maj+Entrée"},
        {{kShift, Key::F6}, "Maj+F6"},
        {{kNoMods, Key::Escape}, "Échap"},
        {{kNoMods, Key::F35}, "F35"},
        {{kNoMods, Key::Minus}, "\u2212"},
        {{kNoMods, Key::Backspace}, "Retour arrière"},
        {{kNoMods, Key::Num7}, "7"},
        {{kNoMods, Key::Backslash}, "\\"},
        {{kNoMods, Key::Quote}, "Quote"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_shortcut(c.shortcut), c.text);
    }
    const std::vector<Shortcut> two = {{kNoMods, Key::F5}, {kCtrl, Key::Enter}};
    EXPECT_EQ(format_shortcuts(two), "F5 / Ctrl+Entrée");
}

TEST(FittedWidth, WidestPlusPaddingClampedTo360UnlessTheMinimumIsLarger) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> widths;
        float minimum;
        float expected;
    };
    // The padding is 50 in every case. Widths 200 and 10 give 250, an empty list gives 50 raised
    // to the minimum of 100, and the NaN is passed over so that 120 gives 170. In the last case
    // 450 is raised to the minimum of 500, which is allowed to exceed 360.
    const Case cases[] = {
        {{30.0F}, 100.0F, 100.0F}, {{200.0F, 10.0F}, 100.0F, 250.0F}, {{400.0F}, 100.0F, 360.0F},
        {{}, 100.0F, 100.0F},      {{nan, 120.0F}, 100.0F, 170.0F},   {{400.0F}, 500.0F, 500.0F},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(fitted_width(c.widths, 50.0F, c.minimum), c.expected);
    }
}

}  // namespace
}  // namespace ql::gui::widgets
