// Drag and drop of typed values: the dragged value stays with us (ImGui carries only a
// marker), targets accept only their own type, may refuse, and draw their own highlight.
#pragma once

#include "gui/widgets/ui.hpp"

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ql::gui::widgets {

inline constexpr const char* kDragPayload = "ql-drag";

class DragState {
public:
    void set(std::any value, std::string label) {
        value_ = std::move(value);
        label_ = std::move(label);
    }
    [[nodiscard]] const std::any& value() const { return value_; }
    [[nodiscard]] const std::string& label() const { return label_; }

private:
    std::any value_;
    std::string label_;
};

// Makes the last item a drag source of `value`; while dragging, `label` follows the pointer.
template <typename T>
bool drag_source(Ui& ui, const T& value, std::string_view label) {
    if (!ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
        return false;
    }
    DragState& state = ui.memory().get<DragState>(WidgetId::of("drag-and-drop"), ui.pass());
    state.set(value, std::string(label));
    const int marker = 1;
    ImGui::SetDragDropPayload(kDragPayload, &marker, sizeof marker, ImGuiCond_Once);
    ImGui::EndDragDropSource();
    const ImVec2 pos = ImGui::GetIO().MousePos;
    ImGui::GetForegroundDrawList()->AddText(ImVec2(pos.x + 14.0F, pos.y + 4.0F), ImGui::GetColorU32(ImGuiCol_Text),
                                            state.label().c_str());
    ui.set_cursor(Cursor::Grab);
    return true;
}

template <typename T>
struct DropResult {
    bool hovered = false;        // a value of this type is over the target and accepted
    bool refused = false;        // a value of this type is over it and refused
    std::optional<T> delivered;  // released here, once
};

// Makes the last item a drop target for values of type T that `accept` allows.
template <typename T>
DropResult<T> drop_target(Ui& ui, const std::function<bool(const T&)>& accept = {}) {
    DropResult<T> result;
    if (!ImGui::BeginDragDropTarget()) {
        return result;
    }
    const DragState* state = ui.memory().find<DragState>(WidgetId::of("drag-and-drop"));
    const T* value = state != nullptr ? std::any_cast<T>(&state->value()) : nullptr;
    if (value != nullptr) {
        if (accept && !accept(*value)) {
            result.refused = true;
            ui.set_cursor(Cursor::NotAllowed);
        } else if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(
                       kDragPayload, ImGuiDragDropFlags_AcceptBeforeDelivery | ImGuiDragDropFlags_AcceptNoDrawDefaultRect)) {
            result.hovered = true;
            if (payload->IsDelivery()) {
                result.delivered = *value;
            }
        }
    }
    ImGui::EndDragDropTarget();
    return result;
}

}  // namespace ql::gui::widgets
