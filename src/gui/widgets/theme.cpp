/*
 * Builds the dark and light styles, copies the one in use into ImGui, and turns theme choices and
 * shortcuts into text. ThemeState's constructor fills both styles through base_style, and
 * apply_theme then lays the accent and spacing over them. Nothing reaches the screen until install
 * copies the active style into the current context. The remaining functions are stateless: they
 * convert the configuration value, label shortcuts and size pickers.
 */
#include "gui/widgets/theme.hpp"

#include <algorithm>
#include <cmath>

namespace ql::gui::widgets {

namespace {

// Plain assignments of fixed values, so running it again on the same style changes nothing.
// ImGui's table holds float colours while `extra` holds packed ones, hence the conversions.
void write_table(Style& style) {
    ImVec4* colors = style.imgui.Colors;
    const ImVec4 fill = ImGui::ColorConvertU32ToFloat4(kSelectionFill);
    const ImVec4 accent = ImGui::ColorConvertU32ToFloat4(kAccent);
    colors[ImGuiCol_Header] = fill;
    colors[ImGuiCol_TextSelectedBg] = fill;
    colors[ImGuiCol_NavHighlight] = accent;
    style.extra.selection_fill = kSelectionFill;
    style.extra.selection_stroke = kAccent;
    style.extra.link = kAccent;
    style.imgui.ItemSpacing = ImVec2(8.0F, 6.0F);
}

// The StyleColors call fills the whole colour table, so the overrides of single colours have to
// come after it.
Style base_style(bool dark) {
    Style style;
    if (dark) {
        ImGui::StyleColorsDark(&style.imgui);
        style.extra.selection_text = rgb(255, 255, 255);
        style.extra.weak_text = rgb(140, 140, 140);
        style.extra.strong_text = rgb(255, 255, 255);
        // Row tints are translucent and meant to lie over the background: alpha 8 of 255 is about
        // 3 %, 22 about 9 %.
        style.extra.faint_row = rgb(255, 255, 255, 8);
        style.extra.hover_row = rgb(255, 255, 255, 22);
        style.extra.code_background = rgb(64, 64, 64);
        style.extra.key = rgb(198, 144, 255);
    } else {
        ImGui::StyleColorsLight(&style.imgui);
        style.extra.selection_text = rgb(0, 0, 0);
        style.extra.weak_text = rgb(110, 110, 110);
        style.extra.strong_text = rgb(0, 0, 0);
        style.extra.faint_row = rgb(0, 0, 0, 8);
        style.extra.hover_row = rgb(0, 0, 0, 22);
        style.extra.code_background = rgb(230, 230, 230);
        style.extra.key = rgb(116, 70, 166);
        // White frames vanish on white dialogs: a checkbox or a field needs its outline.
        style.imgui.FrameBorderSize = 1.0F;
        style.imgui.Colors[ImGuiCol_Border] = ImVec4(0.0F, 0.0F, 0.0F, 0.35F);
    }
    // The dialog backdrop: black at 100 of 255.
    style.imgui.Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0.0F, 0.0F, 0.0F, 100.0F / 255.0F);
    style.imgui.WindowRounding = 4.0F;
    style.imgui.FrameRounding = 3.0F;
    return style;
}

}  // namespace

ThemeState::ThemeState() : dark_(base_style(true)), light_(base_style(false)) {}

void ThemeState::install(float scale) const {
    // Works on a copy because ScaleAllSizes multiplies in place. Scaling the stored style on each
    // call would compound: at 1.5 an item spacing of 8 by 6 becomes 12 by 9, and a second pass
    // would make it 18 by 13.
    ImGuiStyle style = active().imgui;
    if (scale != 1.0F) {
        style.ScaleAllSizes(scale);
    }
    ImGui::GetStyle() = style;
}

// Both styles are written, not just the chosen one, so a later switch, such as the desktop turning
// light under System, needs no new call.
void apply_theme(ThemeState& state, Theme theme) {
    state.set_preference(theme);
    write_table(state.dark());
    write_table(state.light());
}

std::optional<std::string> set_config_theme(Theme theme) {
    switch (theme) {
    case Theme::Dark: return "dark";
    case Theme::Light: return "light";
    case Theme::System: break;
    }
    return std::nullopt;
}

// The match is exact and case-sensitive. An absent value, "Light" or an unknown word all fall back
// to System.
Theme theme_from_config(const std::optional<std::string>& value) {
    if (value == "dark") {
        return Theme::Dark;
    }
    if (value == "light") {
        return Theme::Light;
    }
    return Theme::System;
}

// The order is fixed at Ctrl, Alt, Maj whatever was pressed first. Each part brings its own "+",
// so the key name can follow directly; no modifiers give an empty string.
std::string modifier_prefix(Modifiers mods) {
    std::string text;
    if (mods.any_ctrl()) {
        text += "Ctrl+";
    }
    if (mods.alt) {
        text += "Alt+";
    }
    if (mods.shift) {
        text += "Maj+";
    }
    return text;
}

namespace {

std::string key_name(Key key) {
    const int k = static_cast<int>(key);
    // The three range tests rely on letters, digits and function keys each being consecutive in
    // Key. F6 is 5 past F1, and adding 1 gives "F6".
    if (key >= Key::A && key <= Key::Z) {
        return std::string(1, static_cast<char>('A' + (k - static_cast<int>(Key::A))));
    }
    if (key >= Key::Num0 && key <= Key::Num9) {
        return std::string(1, static_cast<char>('0' + (k - static_cast<int>(Key::Num0))));
    }
    if (key >= Key::F1 && key <= Key::F35) {
        std::string name = "F";
        name += std::to_string(k - static_cast<int>(Key::F1) + 1);
        return name;
    }
    switch (key) {
    case Key::ArrowDown: return "↓";
    case Key::ArrowLeft: return "←";
    case Key::ArrowRight: return "→";
    case Key::ArrowUp: return "↑";
    case Key::Escape: return "Échap";
    case Key::Backspace: return "Retour arrière";
    case Key::Enter: return "Entrée";
    case Key::Space: return "Espace";
    case Key::Insert: return "Inser";
    case Key::Delete: return "Suppr";
    case Key::Tab: return "Tab";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "PageUp";
    case Key::PageDown: return "PageDown";
    case Key::Copy: return "Copy";
    case Key::Cut: return "Cut";
    case Key::Paste: return "Paste";
    case Key::Colon: return ":";
    case Key::Comma: return ",";
    case Key::Slash: return "/";
    case Key::Questionmark: return "?";
    case Key::Exclamationmark: return "!";
    case Key::Backslash: return "\\";
    case Key::Pipe: return "|";
    case Key::OpenBracket: return "[";
    case Key::CloseBracket: return "]";
    case Key::OpenCurlyBracket: return "{";
    case Key::CloseCurlyBracket: return "}";
    case Key::Backtick: return "`";
    // U+2212, the true minus sign, not the ASCII hyphen.
    case Key::Minus: return "\u2212";
    case Key::Period: return ".";
    case Key::Plus: return "+";
    case Key::Equals: return "=";
    case Key::Semicolon: return ";";
    case Key::Quote: return "Quote";
    // A key with no name leaves only the modifiers in the label, such as "Ctrl+".
    default: return "";
    }
}

}  // namespace

std::string format_shortcut(const Shortcut& shortcut) { return modifier_prefix(shortcut.mods) + key_name(shortcut.key); }

std::string format_shortcuts(std::span<const Shortcut> shortcuts) {
    std::string text;
    for (const Shortcut& s : shortcuts) {
        // The separator goes in only once there is text before it, so an empty span gives an empty
        // string.
        if (!text.empty()) {
            text += " / ";
        }
        text += format_shortcut(s);
    }
    return text;
}

float fitted_width(std::span<const float> widths, float padding, float minimum) {
    // Starting from 0 makes an empty list, or one holding only NaN, come out as the padding alone
    // before clamping.
    float widest = 0.0F;
    for (float w : widths) {
        if (!std::isnan(w)) {
            widest = std::max(widest, w);
        }
    }
    // The cap is 360, raised to `minimum` when that is larger, because std::clamp requires its low
    // bound not to exceed its high one. With padding 50 and minimum 100, a width of 400 gives 450,
    // cut to 360; with minimum 500 the result is 500.
    return std::clamp(widest + padding, minimum, std::max(minimum, 360.0F));
}

}  // namespace ql::gui::widgets
