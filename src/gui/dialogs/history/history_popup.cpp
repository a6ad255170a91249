/*
 * Draws the history popup and turns its input into an answer for the caller. The dialog function
 * builds the buttons, then has the frame run the body, which reads the list keys, draws the search
 * field, filters, and draws the list and the preview. The popup state carries the cursor, a
 * position among the filtered rows, and the selection, an index into the history that the body
 * derives from it. The answer is resolved after the body has run, because it depends on that
 * selection.
 */
#include "gui/dialogs/history/history_popup.hpp"

#include "gui/widgets/text_field.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/row.hpp"

#include <fmt/format.h>

#include <chrono>

namespace ql::gui::dialogs {

namespace {

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Scales all four 8-bit channels, alpha included: at 0.35 a channel of 200 becomes 70. The cap at
// 255 keeps a channel from spilling into its neighbour when the factor exceeds one.
ImU32 scaled(ImU32 colour, float factor) {
    ImU32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const auto channel = static_cast<float>((colour >> shift) & 0xFFU);
        out |= static_cast<ImU32>(std::min(255.0F, std::round(channel * factor))) << shift;
    }
    return out;
}

// A style value of 0 means no colour of its own, and the theme's text colour is used.
ImU32 text_colour(const widgets::Ui& ui, bool selected) {
    const ImU32 sel = ui.style().extra.selection_text;
    return selected && sel != 0 ? sel : ImGui::GetColorU32(ImGuiCol_Text);
}

ImU32 weak_colour(const widgets::Ui& ui) {
    const ImU32 weak = ui.style().extra.weak_text;
    return weak != 0 ? weak : ImGui::GetColorU32(ImGuiCol_TextDisabled);
}


struct Keys {
    bool down = false;
    bool up = false;
    bool enter = false;
};

// Consumes the keys plain, with Shift and with Alt. Several presses within one frame count as one.
Keys take_list_keys(widgets::Ui& ui) {
    Keys k;
    for (const auto mods : {widgets::kNoMods, widgets::kShift, widgets::Modifiers{.alt = true}}) {
        // The consume call stands left of the || so that it runs for every modifier; the other way
        // round, a key already found would leave later presses unconsumed.
        k.down = ui.keys().consume(mods, widgets::Key::ArrowDown) > 0 || k.down;
        k.up = ui.keys().consume(mods, widgets::Key::ArrowUp) > 0 || k.up;
        k.enter = ui.keys().consume(mods, widgets::Key::Enter) > 0 || k.enter;
    }
    return k;
}

}  // namespace

// Submits the row's item even when it is scrolled out of view, so the list keeps its full height,
// and skips only the painting. The caller draws the text on top, within the returned rectangle.
ListRowResponse selectable_list_row(widgets::Ui& ui, bool selected, float height) {
    ListRowResponse r;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // ImGui asserts on an invisible button of zero width.
    const float width = std::max(1.0F, ImGui::GetContentRegionAvail().x);
    // Every row uses the label "row", so its vertical screen position tells it apart from the
    // others in the same window.
    ImGui::PushID(static_cast<int>(pos.y));
    r.clicked = ImGui::InvisibleButton("row", ImVec2(width, height));
    ImGui::PopID();
    r.rect = ImRect(pos, ImVec2(pos.x + width, pos.y + height));
    r.hovered = ImGui::IsItemHovered();
    // True on the second press, whereas clicked waits for the mouse button's release.
    r.double_clicked = r.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    r.visible = ImGui::IsItemVisible();
    if (r.visible) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        const float rounding = ImGui::GetStyle().FrameRounding;
        if (selected) {
            draw->AddRectFilled(r.rect.Min, r.rect.Max, scaled(ui.style().extra.selection_fill, 0.35F), rounding);
            draw->AddRectFilled(r.rect.Min, ImVec2(r.rect.Min.x + 3.0F, r.rect.Max.y), ui.style().extra.selection_stroke);
        } else if (r.hovered) {
            draw->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(ImGuiCol_HeaderHovered), rounding);
        }
    }
    return r;
}

namespace {

void history_body(ModalContext& context, const engine::services::History& history, std::uint64_t revision,
                  HistoryPopup& popup, bool& activate) {
    widgets::Ui& ui = context.ui;
    const auto field = widgets::WidgetId::of("history_search");
    // Asks for the focus once per setting of the flag, so later frames leave it where the user put
    // it.
    if (std::exchange(popup.focus_search, false)) {
        ui.focus().request(field);
    }
    // The list takes ↑, ↓ and Enter before the search field.
    const Keys keys = take_list_keys(ui);
    ImGui::PushItemWidth(-FLT_MIN);
    const std::string hint = fmt::format("{} Rechercher dans le SQL ou le nom de connexion…", widgets::icons::utf8(0xE30C));
    // A changed search gives another list, so the cursor returns to the first row. Filtering comes
    // after the field, so the rows already match what was typed this frame.
    if (widgets::text_field(ui, field, popup.search, {.hint = hint.c_str()}).changed) {
        popup.cursor = 0;
    }
    ImGui::PopItemWidth();
    const auto& rows = history_filtered(popup.filter_cache, history, revision, popup.search);
    const std::size_t n = rows.size();
    // Leaves with activate untouched, so Enter on an empty list picks nothing. The n - 1
    // computations below rely on this exit.
    if (n == 0) {
        popup.selected.reset();
        widgets::label(ui, "Aucune requête", widgets::LabelStyle{.weak = true});
        return;
    }
    // The list may have shrunk since the last frame: a cursor at 9 with 4 rows left moves to 3.
    popup.cursor = std::min(popup.cursor, n - 1);
    if (keys.down) {
        popup.cursor = std::min(popup.cursor + 1, n - 1);
    }
    if (keys.up && popup.cursor > 0) {
        --popup.cursor;
    }
    // Read once, so all the rows' ages are measured from the same instant.
    const std::uint64_t now = unix_now();
    // Half the window height within limits: 720 gives 360, 1080 gives 420. From 640 wide, list and
    // preview sit side by side at this height; below that they are stacked at half of it each.
    const float h = std::clamp(ImGui::GetIO().DisplaySize.y * 0.5F, 200.0F, 420.0F);
    const float w = ImGui::GetContentRegionAvail().x;
    const bool wide = w >= 640.0F;
    ImGui::Separator();
    const float list_w = wide ? std::round(0.45F * w) : w;
    const float list_h = wide ? h : h * 0.5F;
    const auto& style = ImGui::GetStyle();
    const float mono_h = ImGui::GetTextLineHeight();
    // Two text lines, the 2 pixel gap between them and the padding; the second line's offset below
    // uses the same gap.
    const float row_h = mono_h * 2.0F + 2.0F * style.FramePadding.y + 2.0F;
    bool double_clicked = false;
    ImGui::BeginChild("history_list", ImVec2(list_w, list_h));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& row = rows[i];
        if (row.index >= history.entries.size()) {
            continue;
        }
        const auto& e = history.entries[row.index];
        // Taken before the click is handled, so a clicked row is highlighted from the next frame,
        // while its preview appears in this one.
        const bool selected = i == popup.cursor;
        const auto r = selectable_list_row(ui, selected, row_h);
        if (r.clicked) {
            popup.cursor = i;
        }
        if (r.double_clicked) {
            popup.cursor = i;
            double_clicked = true;
        }
        // Must follow the row's item, whose position it scrolls to, and precede the visibility
        // test, since the row reached by key may be out of view. Limiting it to key moves leaves
        // wheel scrolling alone.
        if (selected && (keys.up || keys.down)) {
            ImGui::SetScrollHereY();
        }
        if (!r.visible) {
            continue;
        }
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRect(r.rect.Min, r.rect.Max, true);
        float x = r.rect.Min.x + style.FramePadding.x + 2.0F;
        const float y = r.rect.Min.y + style.FramePadding.y;
        const float right = r.rect.Max.x - style.FramePadding.x;
        if (!e.ok) {
            const std::string icon = widgets::icons::utf8(0xE4E2);
            draw->AddText(ImVec2(x, y), widgets::kErrorText, icon.c_str());
            x += ImGui::CalcTextSize(icon.c_str()).x + 4.0F;
        }
        // The error colour wins over the selection colour. The summary is elided to the width left
        // after the icon.
        const ImU32 colour = !e.ok ? widgets::kErrorText : text_colour(ui, selected);
        const std::string summary = widgets::elide(row.summary, right - x);
        draw->AddText(ImVec2(x, y), colour, summary.c_str());
        const std::string meta = widgets::elide(
            fmt::format("{} · {} · {} ms", e.connection, dialogs::history_age(now, e.at), e.duration_ms),
            right - (r.rect.Min.x + style.FramePadding.x + 2.0F));
        draw->AddText(ImVec2(r.rect.Min.x + style.FramePadding.x + 2.0F, y + mono_h + 2.0F),
                      selected ? text_colour(ui, true) : weak_colour(ui), meta.c_str());
        draw->PopClipRect();
    }
    ImGui::EndChild();
    if (wide) {
        ImGui::SameLine();
    } else {
        ImGui::Separator();
    }
    // Stores the history index rather than the row position, after the loop so that this frame's
    // click counts. The preview and the dialog's answer both read it.
    popup.selected = popup.cursor < n ? std::optional(rows[popup.cursor].index) : std::nullopt;
    ImGui::BeginChild("history_preview", ImVec2(0.0F, list_h));
    if (popup.selected && *popup.selected < history.entries.size()) {
        const auto& e = history.entries[*popup.selected];
        {
            // One row of labels that goes onto a new line when the column is too narrow.
            const float full = ImGui::GetContentRegionAvail().x;
            widgets::WrapRow header(widgets::RowOptions{.height = ImGui::GetTextLineHeight()});
            const auto put = [&](const std::string& text, const widgets::LabelStyle& look) {
                // Measures in the font the label is drawn with, as strong text has other widths.
                // The item is capped at the column's width and the label elides what exceeds it.
                ImGui::PushFont(ui.fonts().font(look.strong ? widgets::TextStyle::Strong : widgets::TextStyle::Body));
                const float width = widgets::text_width(text);
                ImGui::PopFont();
                header.item(std::min(width, full));
                widgets::label(ui, text, widgets::LabelStyle{.weak = look.weak, .strong = look.strong, .colour = look.colour,
                                                             .elide = true});
            };
            put(e.connection, widgets::LabelStyle{.strong = true});
            put(fmt::format("· {} · {} ms", dialogs::history_date(e.at), e.duration_ms), widgets::LabelStyle{.weak = true});
            if (e.ok) {
                put(fmt::format("{} OK", widgets::icons::utf8(0xE184)), widgets::LabelStyle{.weak = true});
            } else {
                put(fmt::format("{} Erreur", widgets::icons::utf8(0xE4E2)), widgets::LabelStyle{.colour = widgets::kErrorText});
            }
        }
        // Works on a copy, so copying or inserting still gives the statement as stored.
        std::string sql = e.sql;
        std::replace(sql.begin(), sql.end(), '\r', '\n');
        // The cast matters: isspace is undefined for negative values, which UTF-8 bytes can be
        // where char is signed.
        while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.back())) != 0) {
            sql.pop_back();
        }
        ImGui::BeginChild("history_sql", ImVec2(0.0F, 0.0F));
        ImGui::PushTextWrapPos(0.0F);
        widgets::label(ui, sql, widgets::LabelStyle{.font = widgets::TextStyle::Mono});
        ImGui::PopTextWrapPos();
        ImGui::EndChild();
    }
    ImGui::EndChild();
    widgets::label(ui,
                   fmt::format("{} requête(s) · ↑↓ naviguer · Entrée ou double-clic : insérer · Échap : fermer", n),
                   widgets::LabelStyle{.weak = true});
    activate = keys.enter || double_clicked;
}

}  // namespace

PopupAnswer history_dialog(ModalContext& context, const engine::services::History& history, std::uint64_t revision,
                           HistoryPopup& popup) {
    // The buttons are needed before the frame runs the body, so their state follows the search
    // text as it stood when the frame began.
    const bool any = !history_filtered(popup.filter_cache, history, revision, popup.search).empty();
    ModalFrame frame("Historique", 0xE1A0, ModalSize::Large);
    const std::string none = "Aucune requête sélectionnée";
    // The codes 1 and 0 are the ones the switch below handles; 0 is also what Enter and a double
    // click are turned into.
    frame.buttons.push_back(modal_button(1, fmt::format("{} Copier", widgets::icons::utf8(0xE1CA)), ButtonStyle::Normal, any, any ? "Copier la requête dans le presse-papiers" : none));
    frame.buttons.push_back(modal_button(0, fmt::format("{} Insérer", widgets::icons::utf8(0xE5DC)), ButtonStyle::Primary, any, any ? "Insérer dans la console (Entrée)" : none));
    bool activate = false;
    int code = modal_frame(context, frame, [&] { history_body(context, history, revision, popup, activate); });
    // The body has consumed Enter itself, so it arrives through activate. A button or a cancel
    // resolved by the frame takes precedence.
    if (code == FRAME_NOTHING && activate) {
        code = 0;
    }
    // Guards both actions against an absent selection or an index past the end. Picking then gives
    // the same default answer as an idle frame, and so does copying in every case.
    const bool inside = popup.selected && *popup.selected < history.entries.size();
    switch (code) {
        case 0: return inside ? PopupAnswer{PopupAnswer::Kind::Pick, *popup.selected} : PopupAnswer{};
        case 1:
            if (inside) {
                context.ui.clipboard().set(history.entries[*popup.selected].sql);
            }
            return {};
        case FRAME_CANCEL: return {PopupAnswer::Kind::Cancel};
        default: break;
    }
    return {};
}

}  // namespace ql::gui::dialogs
