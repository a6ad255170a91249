// The query history popup: search field, the matching runs newest first, the chosen one
// shown whole, Copier and Insérer; also the selectable row shared with the table search.
#pragma once

#include "engine/services/history.hpp"
#include "gui/dialogs/frame/dialog_frame.hpp"
#include "gui/dialogs/history/history.hpp"

#include <imgui_internal.h>

#include <cstddef>
#include <cstdint>

namespace ql::gui::dialogs {

// What a list popup asked for this frame: the entry at `index`, a cancel, or nothing.
struct PopupAnswer {
    enum class Kind : std::uint8_t { Nothing, Pick, Cancel };
    Kind kind = Kind::Nothing;
    std::size_t index = 0;
};

struct ListRowResponse {
    ImRect rect;
    bool visible = false;
    bool hovered = false;
    bool clicked = false;
    bool double_clicked = false;
};
// One full-width row of a popup list, painted selected or hovered.
ListRowResponse selectable_list_row(widgets::Ui& ui, bool selected, float height);

// `revision` counts the changes of `history` (the filter is computed again when it moves).
PopupAnswer history_dialog(ModalContext& context, const engine::services::History& history, std::uint64_t revision,
                           HistoryPopup& popup);

}  // namespace ql::gui::dialogs
