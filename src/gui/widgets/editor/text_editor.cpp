/*
 * Runs one pass of an editable text box: lays the text out, reserves its rectangle, applies the
 * pointer and then the keys, and draws the result. The caret, selection, click count and cached
 * layout live in EditorMemory under the widget's id and so last between passes, while the
 * TextModel is built afresh each time over that memory and the caller's string. Edits go straight
 * into that string, so the galley is laid out again after a change and before the caret's place is
 * worked out.
 */
#include "gui/widgets/editor/text_editor.hpp"

#include "gui/widgets/editor/editor_input.hpp"
#include "gui/widgets/editor/editor_render.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql::gui::widgets::editor {

namespace {

EditorMemory& memory_of(Ui& ui, WidgetId id) { return ui.memory().get<EditorMemory>(id.with("editor"), ui.pass()); }

// Pointer press and drag: one click places the caret (Shift extends), two select a word,
// three a line; dragging after a double or triple click extends by whole words or lines.
void pointer(TextModel& model, EditorMemory& mem, const Galley& galley, ImVec2 local, bool pressed, bool held,
             bool shift, double now, int pass) {
    const std::size_t byte = galley.byte_at(local);
    if (pressed) {
        const ImGuiIO& io = ImGui::GetIO();
        const float dx = local.x - mem.last_click_pos.x;
        const float dy = local.y - mem.last_click_pos.y;
        // A press fed two frames after the last one was queued with it (the release in
        // between waits a frame): a quick second click however slow the frames were.
        const bool soon = now - mem.last_click <= io.MouseDoubleClickTime || pass - mem.last_click_pass <= 2;
        // Both points are measured from the text's origin, so scrolling between two presses moves
        // them apart even when the pointer stays still.
        const bool again = soon && dx * dx + dy * dy <= io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
        // Quick presses count 1, 2, 3 and then 1 again, so a fourth one places the caret anew.
        mem.clicks = again ? mem.clicks % 3 + 1 : 1;
        mem.last_click = now;
        mem.last_click_pass = pass;
        mem.last_click_pos = local;
        if (mem.clicks == 1) {
            model.set_cursor(byte, shift);
        } else if (mem.clicks == 2) {
            model.select_word_at(byte);
        } else {
            model.select_line_at(byte);
        }
        mem.click_unit = model.selection();
        mem.dragging = true;
        mem.preferred_x = -1.0F;
        return;
    }
    if (!held || !mem.dragging) {
        mem.dragging = false;
        return;
    }
    if (mem.clicks == 1) {
        if (byte != model.selection().cursor) model.set_cursor(byte, true);
        return;
    }
    // The clicked unit stays selected whichever way the drag goes. With a word at 4 to 9, pointing
    // at byte 2 selects from 9 back to 2, byte 12 selects from 4 to 12, and byte 6 keeps 4 to 9.
    const Selection unit = mem.click_unit;
    if (byte < unit.begin()) {
        model.set_selection(unit.end(), byte);
    } else {
        model.set_selection(unit.begin(), std::max(byte, unit.end()));
    }
}

}  // namespace

// Works before the editor is first drawn: setting `placed` keeps text_editor from moving the caret
// to the end of the text. The byte is stored as given, so it has to lie within the text.
void set_editor_cursor(Ui& ui, WidgetId id, std::size_t byte) {
    EditorMemory& mem = memory_of(ui, id);
    mem.edit.sel = {byte, byte};
    mem.placed = true;
    mem.preferred_x = -1.0F;
}

EditorOutput text_editor(Ui& ui, WidgetId id, std::string& text, const EditorOptions& options) {
    EditorOutput out;
    EditorMemory& mem = memory_of(ui, id);
    if (!mem.placed) {
        mem.edit.sel = {text.size(), text.size()};
        mem.placed = true;
    }
    TextModel model(text, mem.edit, options.read_only);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 pad = style.FramePadding;
    ImFont* font = ui.fonts().font(options.style);
    const float width = options.width > 0.0F ? options.width : std::max(1.0F, ImGui::GetContentRegionAvail().x);
    // Infinity turns wrapping off. When wrapping, the padding on both sides comes off first: a
    // width of 300 with 4 of padding leaves 292.
    const float wrap = options.wrap && options.multiline ? std::max(1.0F, width - 2.0F * pad.x)
                                                          : std::numeric_limits<float>::infinity();
    auto layout = [&] {
        return editor_layout(mem.layout, text, font, font->FontSize, wrap, ImGui::GetColorU32(ImGuiCol_Text), options.colouring,
                             options.colouring_key);
    };
    std::shared_ptr<const Galley> galley = layout();

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    const float text_h = options.multiline ? galley->size().y : galley->row_height();
    // Without wrapping, a multi-line box widens to its longest row; a one-line box keeps its width
    // and clips the rest.
    const ImVec2 size{std::max(width, options.multiline && !options.wrap ? galley->size().x + 2.0F * pad.x : 0.0F),
                      std::max(options.min_height, text_h + 2.0F * pad.y)};
    const ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
    ImGui::ItemSize(bb);
    const ImGuiID imgui_id = id.value();
    // ItemSize has already reserved the space, so returning here does not shift what follows.
    // Neither focus nor keys are looked at on this path.
    if (!ImGui::ItemAdd(bb, imgui_id)) {
        // Scrolled out of sight: nothing to draw, the caret state stays.
        out.galley = galley;
        out.cursor = model.selection().cursor;
        return out;
    }
    // Our own press handling: ImGui's button logic misses the second press of a double click.
    const bool hovered = ImGui::ItemHoverable(bb, imgui_id);
    const bool pressed = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (pressed) {
        // Holding the active id keeps a drag going after the pointer leaves the box, because
        // `held` asks for the id and the button, not for hover.
        ImGui::SetActiveID(imgui_id, window);
        ImGui::SetFocusID(imgui_id, window);
        ImGui::FocusWindow(window);
    }
    const bool held = GImGui->ActiveId == imgui_id && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (GImGui->ActiveId == imgui_id && !held) ImGui::ClearActiveID();
    if (hovered || held) ui.set_cursor(Cursor::Text);

    Focus& focus = ui.focus();
    // Claimed before `focused` is read, so a press or a request takes effect in this same pass.
    if (pressed || focus.requested(id)) focus.claim(id);
    out.focused = focus.has(id);

    const ImVec2 origin{bb.Min.x + pad.x, bb.Min.y + pad.y};
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const ImVec2 local{mouse.x - origin.x, mouse.y - origin.y};
    const Selection before = model.selection();
    // The pointer comes before the keys, so text typed in the same pass goes in where the click
    // landed, and the galley still matches the text it is asked about.
    pointer(model, mem, *galley, local, pressed, held, ImGui::GetIO().KeyShift, ui.time(), ui.pass());

    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = list->GetClipRectMin();
    const ImVec2 clip_max = list->GetClipRectMax();
    bool scroll = held && !(model.selection() == before);
    float margin = 0.0F;
    if (out.focused) {
        focus.lock(id, {.tab = options.multiline, .arrows = true});
        const InputResult input =
            apply_keys(ui, model, *galley, mem.preferred_x, options.multiline, clip_max.y - clip_min.y);
        out.changed = input.changed;
        out.submitted = input.submitted;
        // The caret's byte may lie past the end of the old rows, so the new layout must be in
        // place before pos_of below.
        if (input.changed) galley = layout();
        if (input.moved || input.changed) {
            scroll = true;
            margin = galley->row_height();  // a row of context around the caret
        }
    }
    const Selection sel = model.selection();
    const ImVec2 caret = galley->pos_of(sel.cursor);
    out.caret = {{origin.x + caret.x, origin.y + caret.y}, {origin.x + caret.x + 1.0F, origin.y + caret.y + galley->row_height()}};
    if (scroll) {
        scroll_to_rect(ui, {{out.caret.min.x - margin, out.caret.min.y - margin}, {out.caret.max.x + margin, out.caret.max.y + margin}});
        // `bb` was measured before the keys, so a row added now gets its height only in the next
        // pass.
        ui.repaint();
    }

    list->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
    if (out.focused) list->AddRect(bb.Min, bb.Max, ui.style().extra.selection_stroke, style.FrameRounding);
    // Intersected with the current clip, so the top of the stack is the visible part of the box,
    // which render_editor uses to limit the rows it fills.
    list->PushClipRect(bb.Min, bb.Max, true);
    RenderInput in;
    in.origin = origin;
    in.clip = list->_ClipRectStack.back();
    in.selection = sel;
    in.caret = out.focused;
    if (out.focused && ImGui::GetIO().ConfigInputTextCursorBlink) {
        // Gaining focus, an edit, a press or a moved selection starts the blink over, so the caret
        // is visible right after it is used.
        if (!mem.blink_focused || out.changed || pressed || !(sel == mem.blink_selection)) mem.blink_start = ui.time();
        // An idle window draws again only when the caret shows or hides.
        const CaretBlink blink = caret_blink(ui.time() - mem.blink_start);
        in.caret = blink.shown;
        // The wait is also cut at the end of the blinking time, so a caret hidden at that moment
        // gets the frame that shows it steadily.
        if (blink.next) ui.repaint_after(std::min(*blink.next, kCaretBlinkSeconds - (ui.time() - mem.blink_start)));
    }
    mem.blink_focused = out.focused;
    mem.blink_selection = sel;
    in.hint = options.hint;
    in.hint_colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    in.caret_colour = ImGui::GetColorU32(ImGuiCol_Text);
    in.selection_fill = ui.style().extra.selection_fill;
    render_editor(list, *galley, in);
    list->PopClipRect();

    out.galley = galley;
    out.cursor = sel.cursor;
    if (!sel.empty()) out.selection = std::make_pair(sel.begin(), sel.end());
    return out;
}

}  // namespace ql::gui::widgets::editor
