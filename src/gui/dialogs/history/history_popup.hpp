// The query history popup: search field, the matching runs newest first, the chosen one
// shown whole, Copier and Insérer; also the selectable row shared with the table search.
#pragma once

#include "gui/dialogs/dispatch/show_modal.hpp"

#include <imgui_internal.h>

namespace ql::gui {

struct ListRowResponse {
    ImRect rect;
    bool visible = false;
    bool hovered = false;
    bool clicked = false;
    bool double_clicked = false;
};
// One full-width row of a popup list, painted selected or hovered.
ListRowResponse selectable_list_row(widgets::Ui& ui, bool selected, float height);

app::ModalAction history_dialog(ModalContext& context, app::App& app, app::HistoryPopup& popup);

}  // namespace ql::gui
