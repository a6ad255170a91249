/*
 * Draws one fixed screen of the program's widgets with made-up sample data: a banner, a status
 * bar, side panels, a central area and, on request, a modal dialog. draw_gallery runs once per
 * frame and fills the panels through the helpers above it. GalleryState carries the combo choice
 * and drop count from frame to frame, and receives the screen positions that pixel probes look at.
 * Those positions are rewritten while drawing, so they are valid only after a frame, and the
 * dialog's only after one that showed it.
 */
#include "gallery.hpp"

#include "gui/widgets/controls.hpp"
#include "gui/widgets/dnd.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/overlay.hpp"
#include "gui/widgets/row.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace ql::gui::gallery {

using namespace widgets;

namespace {

// Payload of the drag from the explorer to the drop button in the centre. Both ends name this
// type, so they have to change together.
struct TableRef {
    std::string schema;
    std::string table;
};

void explorer(Ui& ui) {
    label(ui, "Connexions", LabelStyle{.font = TextStyle::Heading});
    separator();
    const char* names[] = {"prod", "staging", "local"};
    const ImU32 colours[] = {kErrorText, rgb(230, 180, 60), kNoColourGrey};
    for (int i = 0; i < 3; ++i) {
        // The rows repeat the same widgets, so each needs its own ID scope to keep ImGui's
        // identifiers apart.
        ImGui::PushID(i);
        section_triangle(i == 0);
        ImGui::SameLine();
        colour_dot(colours[i]);
        ImGui::SameLine();
        label(ui, fmt::format("{} {}", icons::utf8(icons::kFolderOpen), names[i]), LabelStyle{.strong = i == 0});
        ImGui::PopID();
    }
    const float row_h = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The guide is four rows high to match the four tables below; adding a table means changing
    // both.
    indent_guide(ui, 2, row_h * 4);
    const char* tables[] = {"clients", "commandes", "factures", "produits"};
    for (int i = 0; i < 4; ++i) {
        // Starting at 100 keeps these IDs clear of the connection rows, which use 0 to 2.
        ImGui::PushID(100 + i);
        // Each row is placed from the saved start, not from where the last one ended: row 2 sits
        // at start.y + 2 * row_h, two indents in.
        ImGui::SetCursorScreenPos(ImVec2(start.x + ImGui::GetStyle().IndentSpacing * 2, start.y + row_h * i));
        if (i == 1) {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // Drawn before the row's text, since later drawing covers earlier. It spans the whole
            // window width, not just the indented part.
            selected_row(ui, ImRect(ImVec2(ImGui::GetWindowPos().x, p.y),
                                    ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(), p.y + row_h)));
        }
        ImGui::Selectable(fmt::format("{} {}", icons::utf8(icons::kList), tables[i]).c_str(), false, 0,
                          ImVec2(140, 0));
        drag_source(ui, TableRef{"public", tables[i]}, fmt::format("public.{}", tables[i]));
        ImGui::SameLine();
        if (i == 0) {
            badge(ui, "PK");
            ImGui::SameLine();
            badge(ui, "FK");
        }
        ImGui::PopID();
    }
}

void value_panel(Ui& ui, GalleryState& state) {
    label(ui, "Valeur", LabelStyle{.font = TextStyle::Heading});
    separator();
    label(ui, "Texte normal");
    label(ui, "Texte secondaire", LabelStyle{.weak = true});
    label(ui, "Texte fort", LabelStyle{.strong = true});
    label(ui, "Italique", LabelStyle{.font = TextStyle::Italic});
    label(ui, "Petit texte", LabelStyle{.font = TextStyle::Small});
    label(ui, "SELECT * FROM clients;", LabelStyle{.font = TextStyle::Mono, .code = true});
    label(ui, "Souligné", LabelStyle{.underline = true});
    label(ui, "Barré", LabelStyle{.strike = true});
    label(ui, "Connexion réussie", LabelStyle{.colour = kSuccessText});
    label(ui, "Erreur : délai dépassé", LabelStyle{.colour = kErrorText});
    elided(ui, "Une valeur bien trop longue pour tenir dans la largeur du panneau de droite", 200.0F);
    link(ui, "Voir les notes de version");
    label(ui, "L’œuvre coûte 12 € — « déjà vu »… Été");
    // Each French character alone in a cell, then the missing-glyph mark, for the pixel probes.
    state.probes.glyph_cells.clear();
    // Both lists are rebuilt each frame and would grow without end if not cleared. Entry i of one
    // belongs to entry i of the other.
    state.probes.glyph_texts.clear();
    // Leaves 3 pixels on each side of a glyph: with a 14 pixel font the cell is 20 wide and the
    // text starts at 3.
    const float cell = ImGui::GetFontSize() + 6.0F;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    for (const std::string& c : kFrenchCharacters) {
        const ImRect r(pos, ImVec2(pos.x + cell, pos.y + cell));
        dl->AddText(ImVec2(pos.x + 3, pos.y + 3), text, c.c_str());
        state.probes.glyph_cells.push_back(r);
        state.probes.glyph_texts.push_back(c);
        pos.x += cell;
    }
    // A code point no font here has: drawn as the fallback mark.
    state.probes.fallback_cell = ImRect(pos, ImVec2(pos.x + cell, pos.y + cell));
    dl->AddText(ImVec2(pos.x + 3, pos.y + 3), text, "\xe2\xbf\xbf");  // U+2FFF
    // Drawing through the draw list does not move the layout cursor, so this reserves the strip's
    // space.
    ImGui::Dummy(ImVec2(cell * 11, cell));
}

void central(Ui& ui, GalleryState& state) {
    label(ui, "Boutons", LabelStyle{.font = TextStyle::Heading});
    button("Normal");
    ImGui::SameLine();
    button("Principal", ButtonKind::Primary);
    ImGui::SameLine();
    button("Supprimer", ButtonKind::Danger);
    ImGui::SameLine();
    button("Désactivé", ButtonKind::Normal, false);
    hover_text("Indisponible pendant une exécution");
    vseparator();
    icon_button(icons::kThemeDark, "Thème sombre");
    ImGui::SameLine();
    spinner(ui);
    ImGui::SameLine();
    label(ui, "Chargement…", LabelStyle{.weak = true});
    separator();
    const std::string_view rtl[] = {"Valider", "Annuler", "Aide"};
    right_to_left_buttons(rtl);
    separator();
    label(ui, "Icônes", LabelStyle{.font = TextStyle::Heading});
    int n = 0;
    for (char32_t cp : icons::kUsed) {
        // Twenty icons to a line: icons 0 to 19 stay together, and icon 20 skips SameLine and
        // starts the next.
        if (n % 20 != 0) {
            ImGui::SameLine();
        }
        ImGui::TextUnformatted(icons::utf8(cp).c_str());
        ++n;
    }
    separator();
    label(ui, "Rangée qui passe à la ligne", LabelStyle{.font = TextStyle::Heading});
    {
        // The row lives only in this block, so it is finished before the separator is drawn.
        WrapRow row;
        for (int i = 0; i < 18; ++i) {
            row.button(fmt::format("schéma_{}", i));
        }
    }
    separator();
    const char* formats[] = {"CSV", "JSON", "SQL"};
    ImGui::SetNextItemWidth(120);
    ImGui::Combo("Format", &state.combo_choice, formats, 3);
    ImGui::Button(fmt::format("{} Déposer une table ici ({})", icons::utf8(icons::kFolderClosed), state.drops).c_str(),
                  ImVec2(300, 40));
    if (drop_target<TableRef>(ui).delivered) {
        // The button's label was already built with the old count, so the new one shows on the
        // next frame.
        ++state.drops;
    }
    ImGui::ProgressBar(0.42F, ImVec2(300, 0), "42 %");
}

void dialog(Ui& ui, GalleryState& state) {
    // The matching end call below is made even when the dialog is not visible; only the contents
    // depend on that.
    const ModalResponse r = ModalLayer::begin(ui, WidgetId::of("gallery-dialog"), DialogWidth::Normal);
    if (r.visible) {
        label(ui, "Supprimer la connexion « prod » ?", LabelStyle{.font = TextStyle::Heading});
        label(ui, "Cette action est définitive.", LabelStyle{.weak = true});
        const char* formats[] = {"CSV", "JSON", "SQL"};
        ImGui::SetNextItemWidth(120);
        // The text after ## is not shown but gives this combo its own ID. It shares its choice
        // with the one in the centre.
        ImGui::Combo("Format##dialog", &state.combo_choice, formats, 3);
        // A menu of the dialog, open from the start, reaching out over the backdrop.
        const WidgetId menu = WidgetId::of("gallery-dialog-menu");
        if (button("Exporter…") || r.just_opened) {
            open_popup_above_modal(menu);
        }
        // Read here because inside the popup's callback GetWindowPos refers to the popup, no
        // longer to the dialog.
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth();
        popup_above_modal(
            ui, menu,
            [&] {
                menu_item(icons::kList, "Exporter en CSV");
                menu_item(0, "Exporter en JSON");
                const ImVec2 min = ImGui::GetWindowPos();
                // The popup is asked to start 20 pixels left of the dialog's edge, so this point,
                // 30 pixels right of it, is 50 pixels into the menu and outside the dialog.
                state.probes.popup_point = ImVec2(right + 30.0F, min.y + 3.0F);
            },
            ImVec2(right - 20.0F, ImGui::GetItemRectMin().y));
        separator();
        RtlRow bar({.centred = true});
        bar.button("Confirmer", ButtonKind::Primary);
        // The item rectangle is that of the last item, so it must be read before the next button
        // is added.
        state.probes.accent_button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        bar.button("Annuler");
    }
    ModalLayer::end(r);
}

}  // namespace

void draw_gallery(Ui& ui, GalleryState& state) {
    PanelLayout layout(ui);
    layout.top(WidgetId::of("banner"), [&] {
        label(ui, fmt::format("{} Une nouvelle version est disponible : 0.24.0", icons::utf8(0xE030)));
        ImGui::SameLine();
        link(ui, "Voir les notes");
    });
    layout.bottom(WidgetId::of("status"), kStatusBarMinHeight, [&] {
        colour_dot(kSuccessText);
        ImGui::SameLine();
        label(ui, "Connecté à « prod » — 12 tables", LabelStyle{.colour = kSuccessText});
    });
    layout.left(WidgetId::of("explorer"), kLeftPanel, [&] { explorer(ui); });
    layout.right(WidgetId::of("value"), kRightPanel, [&] { value_panel(ui, state); });
    layout.central([&] {
        central(ui, state);
        // Bottom-right of the centre stays empty: the backdrop probe looks there.
        const ImVec2 p = ImGui::GetWindowPos();
        const ImVec2 s = ImGui::GetWindowSize();
        // Twelve pixels in from the corner: a window at (280, 30) of size 800 by 600 gives (1068,
        // 618).
        state.probes.backdrop_point = ImVec2(p.x + s.x - 12.0F, p.y + s.y - 12.0F);
    });
    if (state.dialog) {
        dialog(ui, state);
    }
}

}  // namespace ql::gui::gallery
