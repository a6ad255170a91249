// The window's look: the dark and the light style with the program's accent and spacing,
// the colours ImGui has no slot for, which style is in use, and how shortcuts are written
// in labels.
#pragma once

#include "gui/widgets/input.hpp"
#include "gui/widgets/theme_choice.hpp"

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::widgets {

inline constexpr ImU32 rgb(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
inline constexpr ImU32 kAccent = rgb(179, 107, 255);
inline constexpr ImU32 kSuccessText = rgb(76, 195, 138);
inline constexpr ImU32 kErrorText = rgb(229, 92, 108);
inline constexpr ImU32 kNoColourGrey = rgb(160, 160, 160);
// Straight-alpha form of the accent scaled to 45 % at 45 % opacity (premultiplied it is
// 124, 73, 179, 115).
inline constexpr ImU32 kSelectionFill = rgb(179, 107, 255, 115);

// Colours of a style that ImGui's own table does not hold.
struct ThemeExtra {
    ImU32 link = kAccent;
    ImU32 selection_stroke = kAccent;
    ImU32 selection_fill = kSelectionFill;
    ImU32 selection_text = 0;
    ImU32 weak_text = 0;
    ImU32 strong_text = 0;
    ImU32 faint_row = 0;
    ImU32 hover_row = 0;
    ImU32 code_background = 0;
    ImU32 key = 0;
    ImU32 backdrop = rgb(0, 0, 0, 100);
    bool operator==(const ThemeExtra&) const = default;
};

struct Style {
    ImGuiStyle imgui;
    ThemeExtra extra;
};

// Both styles and the preference; one per window.
class ThemeState {
public:
    ThemeState();
    [[nodiscard]] Theme preference() const { return preference_; }
    void set_preference(Theme theme) { preference_ = theme; }
    // What the desktop prefers, for `System`; dark until it says otherwise.
    void set_desktop_dark(bool dark) { desktop_dark_ = dark; }
    [[nodiscard]] bool dark_in_use() const { return preference_ == Theme::Dark || (preference_ == Theme::System && desktop_dark_); }
    [[nodiscard]] Style& dark() { return dark_; }
    [[nodiscard]] Style& light() { return light_; }
    [[nodiscard]] const Style& active() const { return dark_in_use() ? dark_ : light_; }
    // Copies the style in use into ImGui's context (scaled by `scale`).
    void install(float scale = 1.0F) const;

private:
    Theme preference_ = Theme::System;
    bool desktop_dark_ = true;
    Style dark_;
    Style light_;
};

// Sets the preference and writes the accent and spacing into both styles.
void apply_theme(ThemeState& state, Theme theme);

struct Shortcut {
    Modifiers mods;
    Key key = Key::None;
};
[[nodiscard]] std::string modifier_prefix(Modifiers mods);
[[nodiscard]] std::string format_shortcut(const Shortcut& shortcut);
[[nodiscard]] std::string format_shortcuts(std::span<const Shortcut> shortcuts);

// Width of a picker that fits its widest option.
[[nodiscard]] float fitted_width(std::span<const float> widths, float padding, float minimum);

}  // namespace ql::gui::widgets
