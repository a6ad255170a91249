/*
 * Sets up the editor for one form field, runs it once and hands its result back. The width is
 * settled first, since both paths below use it. A multi-line field with a height runs the editor
 * inside a scrolling child window, and other fields run it straight in the current window.
 */
#include "gui/widgets/text_field.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace ql::gui::widgets {

TextFieldResponse text_field(Ui& ui, WidgetId id, std::string& text, const TextFieldOptions& options) {
    editor::EditorOptions e;
    e.multiline = options.multiline;
    e.read_only = options.read_only;
    e.wrap = options.wrap;
    e.hint = options.hint;
    e.colouring = options.colouring;
    e.colouring_key = options.colouring_key;
    e.style = options.style;
    // Masking is for one line only, so multiline wins when both are set.
    e.password = options.password && !options.multiline;
    e.field = true;
    e.select_all_on_focus = options.select_all;
    e.tabs = options.tabs;

    float width = 0.0F;
    if (options.multiline && options.width == 0.0F) {
        width = ImGui::GetContentRegionAvail().x;
    } else {
        // CalcItemWidth reads the width set here, which also resolves a negative one against the
        // right edge.
        if (options.width != 0.0F) ImGui::SetNextItemWidth(options.width);
        width = ImGui::CalcItemWidth();
    }
    width = std::max(width, 1.0F);

    editor::EditorOutput out;
    if (options.multiline && options.height > 0.0F) {
        // A box of fixed height: the editor grows with its text inside it and scrolls.
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetColorU32(ImGuiCol_FrameBg));
        ImGui::BeginChild(static_cast<ImGuiID>(id.with("scroll").value()), ImVec2(width, options.height), false,
                          options.wrap ? ImGuiWindowFlags_None : ImGuiWindowFlags_HorizontalScrollbar);
        ImGui::PopStyleColor();
        // Measured inside the child, so the editor fills the box even when the text is short.
        e.min_height = ImGui::GetContentRegionAvail().y;
        e.width = std::max(1.0F, ImGui::GetContentRegionAvail().x);
        out = editor::text_editor(ui, id, text, e);
        ImGui::EndChild();
    } else {
        e.width = width;
        out = editor::text_editor(ui, id, text, e);
    }

    TextFieldResponse response;
    response.changed = out.changed;
    response.focused = out.focused;
    response.lost_focus = out.lost_focus;
    response.submitted = out.submitted;
    // Moved last, after the flags above have been read from it.
    response.editor = std::move(out);
    return response;
}

}  // namespace ql::gui::widgets
