// A sheet that draws every facility of the window toolkit at once, in the current style:
// panels, rows, labels, links, buttons, icons, marks, a drop target and, optionally, a
// dialog over it all. The gallery program and the frame benchmark draw it.
#pragma once

#include "gui/widgets/ui.hpp"

#include <imgui.h>

#include <string>
#include <vector>

namespace ql::gui::gallery {

// Where to look in the picture once it is drawn.
struct Probes {
    ImRect accent_button;           // a Primary button inside the dialog
    ImVec2 backdrop_point;          // plain panel background behind the dialog
    ImVec2 popup_point;             // a dialog's menu where it lies over the backdrop
    std::vector<ImRect> glyph_cells;  // one French character per cell
    std::vector<std::string> glyph_texts;
    ImRect fallback_cell;           // the font's missing-glyph mark
};

struct GalleryState {
    bool dialog = false;
    int combo_choice = 0;
    int drops = 0;
    Probes probes;
};

// The characters the interface's French texts need.
inline const std::vector<std::string> kFrenchCharacters = {"œ", "€", "’", "…", "«", "»", "É", "à", "ç", "—"};

void draw_gallery(widgets::Ui& ui, GalleryState& state);

}  // namespace ql::gui::gallery
