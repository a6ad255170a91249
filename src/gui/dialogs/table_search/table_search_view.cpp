/*
 * Draws the table search popup and turns keys and clicks into an answer for the caller. Each frame
 * the body takes the navigation keys, draws the search field, refreshes the matches if the text
 * changed, moves the cursor and then draws the rows. An Enter or double click comes back as a
 * position in the match list, which the dialog function translates into an index into the popup's
 * tables. Search text, matches and cursor live in the popup state between frames.
 */
#include "gui/dialogs/table_search/table_search_view.hpp"

#include "gui/widgets/text_field.hpp"
#include "gui/dialogs/history/history_popup.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"

#include <fmt/format.h>

namespace ql::gui::dialogs {

namespace {

// The first entry with this name that also has a colour wins; a namesake without one is passed
// over. Grey stands for no result.
ImU32 connection_colour_by_name(const engine::config::AppConfig& config, std::string_view name) {
    for (const auto& c : config.connections) {
        if (c.name == name && c.color) {
            return widgets::rgb((*c.color)[0], (*c.color)[1], (*c.color)[2]);
        }
    }
    return widgets::kNoColourGrey;
}

// `text` cut with "…" to `width`; says whether it was cut.
std::pair<std::string, bool> fit(std::string_view text, float width) {
    // Both ends are passed because a string_view need not be null-terminated.
    if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) {
        return {std::string(text), false};
    }
    std::string out(text);
    while (!out.empty()) {
        do {
            out.pop_back();
        } while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0U) == 0x80U);
        // The ellipsis is measured along with the text, so the result as a whole fits. If nothing
        // fits, the loop empties the text and "…" alone is returned, even when wider than the
        // limit.
        if (ImGui::CalcTextSize((out + "…").c_str()).x <= width) {
            break;
        }
    }
    return {out + "…", true};
}

// The position counts within the popup's matches, not its tables.
struct Activation {
    bool activate = false;
    std::size_t position = 0;
};

Activation table_search_body(ModalContext& context, const engine::config::AppConfig& config, TableSearchPopup& popup) {
    widgets::Ui& ui = context.ui;
    Activation out;
    bool down = false;
    bool up = false;
    bool enter = false;
    // Taken before the text field is drawn, so that arrows and Enter drive the list while the
    // field has the focus. The consume call stands left of || so that it runs for each modifier
    // set even after an earlier hit.
    for (const auto mods : {widgets::kNoMods, widgets::kShift, widgets::Modifiers{.alt = true}}) {
        down = ui.keys().consume(mods, widgets::Key::ArrowDown) > 0 || down;
        up = ui.keys().consume(mods, widgets::Key::ArrowUp) > 0 || up;
        enter = ui.keys().consume(mods, widgets::Key::Enter) > 0 || enter;
    }
    const auto field = widgets::WidgetId::of("table_search");
    // Asks for the focus once: the exchange clears the flag as it reads it.
    if (std::exchange(popup.focus_search, false)) {
        ui.focus().request(field);
    }
    ImGui::PushItemWidth(-FLT_MIN);
    if (widgets::text_field(ui, field, popup.search, {.hint = "Nom de table…"}).changed) {
        popup.matches = dialogs::search_tables(popup.search, popup.tables);
        // The old cursor pointed into the previous ranking, so a new search starts again at the
        // best match.
        popup.cursor = 0;
    }
    ImGui::PopItemWidth();
    const std::size_t n = popup.matches.size();
    // Leaving here keeps the unsigned shown - 1 below from wrapping around at zero.
    if (n == 0) {
        widgets::label(ui, "Aucune table", widgets::LabelStyle{.weak = true});
        return out;
    }
    const std::size_t shown = std::min(n, dialogs::TABLE_SEARCH_SHOWN);
    const std::size_t last = shown - 1;
    if (down) {
        popup.cursor = std::min(popup.cursor + 1, last);
    }
    if (up && popup.cursor > 0) {
        --popup.cursor;
    }
    popup.cursor = std::min(popup.cursor, last);
    // Comes after the cursor has moved and been clamped, so an arrow and Enter in the same frame
    // open the newly selected row.
    if (enter) {
        out = {true, popup.cursor};
    }
    ImGui::Separator();
    const float max_h = std::clamp(ImGui::GetIO().DisplaySize.y * 0.5F, 200.0F, 420.0F);
    const auto& style = ImGui::GetStyle();
    const float row_h = ImGui::GetTextLineHeight() + 2.0F * style.FramePadding.y;
    // As high as its rows, spacing between them included, up to the most it may take: a few
    // matches show whole, with no scroll bar.
    const float rows_h = row_h * static_cast<float>(shown) + style.ItemSpacing.y * static_cast<float>(shown - 1);
    ImGui::BeginChild("table_search_rows", ImVec2(0.0F, std::min(max_h, rows_h)));
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& e = popup.tables[popup.matches[i]];
        const bool selected = i == popup.cursor;
        const auto r = selectable_list_row(ui, selected, row_h);
        if (r.clicked) {
            popup.cursor = i;
        }
        if (r.double_clicked) {
            out = {true, i};
        }
        // Scrolls only on a key press; doing so each frame would fight the mouse wheel. It stands
        // before the visibility check because the row to bring into view may be outside it.
        if (selected && (up || down)) {
            ImGui::SetScrollHereY();
        }
        if (!r.visible) {
            continue;
        }
        const std::string qualified = fmt::format("{}.{}", e.schema, e.table);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRect(r.rect.Min, r.rect.Max, true);
        const float x0 = r.rect.Min.x + style.FramePadding.x + 2.0F;
        const float cy = (r.rect.Min.y + r.rect.Max.y) * 0.5F;
        draw->AddCircleFilled(ImVec2(x0 + 5.0F, cy), 4.0F, connection_colour_by_name(config, e.connection));
        const float xt = x0 + style.ItemSpacing.x + 10.0F;
        const float width = (r.rect.Max.x - style.FramePadding.x) - xt;
        const ImU32 sel = ui.style().extra.selection_text;
        const ImU32 k = selected && sel != 0 ? sel : ImGui::GetColorU32(ImGuiCol_Text);
        const ImU32 weak = ui.style().extra.weak_text != 0 ? ui.style().extra.weak_text : ImGui::GetColorU32(ImGuiCol_TextDisabled);
        const float p = ImGui::CalcTextSize(e.connection.c_str()).x;
        float name_w = 0.0F;
        float text_w = width;
        // The connection name gets at most 40% of the width and the table name the rest, less two
        // spacings. With width 300, a name 200 wide and spacing 8, that is 120 and 300 - 120 - 16
        // = 164.
        if (p > 0.0F) {
            name_w = std::min(p, 0.4F * width);
            text_w = std::max(width - name_w - 2.0F * style.ItemSpacing.x, 0.0F);
        }
        const auto [name, name_cut] = fit(e.connection, name_w);
        const auto [text, text_cut] = fit(qualified, text_w);
        const float th = ImGui::GetTextLineHeight();
        draw->AddText(ImVec2(xt, cy - th * 0.5F), k, text.c_str());
        if (p > 0.0F) {
            const float nw = ImGui::CalcTextSize(name.c_str()).x;
            draw->AddText(ImVec2(r.rect.Max.x - style.FramePadding.x - nw, cy - th * 0.5F), selected ? k : weak,
                          name.c_str());
        }
        draw->PopClipRect();
        if ((name_cut || text_cut) && r.hovered) {
            // The names go through "%s" so that a percent sign in one is not read as a format.
            ImGui::SetTooltip("%s", fmt::format("{} — {}", qualified, e.connection).c_str());
        }
    }
    ImGui::EndChild();
    if (n > dialogs::TABLE_SEARCH_SHOWN) {
        widgets::label(ui, fmt::format("{} premières sur {}", shown, n), widgets::LabelStyle{.weak = true});
    }
    return out;
}

}  // namespace

PopupAnswer table_search_dialog(ModalContext& context, const engine::config::AppConfig& config,
                                TableSearchPopup& popup) {
    // Read before the body runs, so the button reflects the matches as they stood at the start of
    // the frame.
    const bool any = !popup.matches.empty();
    ModalFrame frame("Rechercher une table", 0xE30C, ModalSize::Large);
    frame.buttons.push_back(modal_button(1, fmt::format("{} Ouvrir", widgets::icons::utf8(0xE476)), ButtonStyle::Primary, any, any ? "Ouvrir les données de la table (Entrée)" : "Aucune table sélectionnée"));
    Activation activation;
    const int code = modal_frame(context, frame, [&] { activation = table_search_body(context, config, popup); });
    // The body may have shortened the matches since the button was set up, so the position is
    // checked again; out of range gives the default answer.
    auto open = [&](std::size_t position) -> PopupAnswer {
        if (position < popup.matches.size()) {
            return {PopupAnswer::Kind::Pick, popup.matches[position]};
        }
        return {};
    };
    if (code == 1) {
        return open(popup.cursor);
    }
    if (code == FRAME_CANCEL) {
        return {PopupAnswer::Kind::Cancel};
    }
    if (activation.activate) {
        return open(activation.position);
    }
    return {};
}

}  // namespace ql::gui::dialogs
