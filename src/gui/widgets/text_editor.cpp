#include "gui/widgets/text_editor.hpp"

#include "gui/widgets/editor_input.hpp"
#include "gui/widgets/editor_render.hpp"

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
        const bool again = soon && dx * dx + dy * dy <= io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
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
    const Selection unit = mem.click_unit;
    if (byte < unit.begin()) {
        model.set_selection(unit.end(), byte);
    } else {
        model.set_selection(unit.begin(), std::max(byte, unit.end()));
    }
}

}  // namespace

void set_editor_cursor(Ui& ui, WidgetId id, std::size_t byte) {
    EditorMemory& mem = memory_of(ui, id);
    mem.edit.sel = {byte, byte};
    mem.placed = true;
    mem.preferred_x = -1.0F;
}

bool editor_replace(Ui& ui, WidgetId id, std::string& text, std::size_t begin, std::size_t end, std::string_view with) {
    EditorMemory& mem = memory_of(ui, id);
    TextModel model(text, mem.edit);
    model.break_merge();
    const bool changed = model.replace(begin, end, with);
    model.break_merge();
    mem.placed = true;
    mem.preferred_x = -1.0F;
    return changed;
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
    const float wrap = options.wrap && options.multiline ? std::max(1.0F, width - 2.0F * pad.x)
                                                          : std::numeric_limits<float>::infinity();
    auto layout = [&] {
        return editor_layout(mem.layout, text, font, font->FontSize, wrap, ImGui::GetColorU32(ImGuiCol_Text), options.colouring,
                             options.colouring_key, options.password);
    };
    std::shared_ptr<const Galley> galley = layout();

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = window->DC.CursorPos;
    const float text_h = options.multiline ? galley->size().y : galley->row_height();
    const bool grows_wide = options.multiline && !options.wrap;
    const ImVec2 size{std::max(width, grows_wide ? galley->size().x + 2.0F * pad.x : 0.0F),
                      std::max(options.min_height, text_h + 2.0F * pad.y)};
    const ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
    ImGui::ItemSize(bb);
    const ImGuiID imgui_id = id.value();
    Focus& focus = ui.focus();
    // A form field takes part in ImGui's Tab order, as ImGui's own text fields do.
    if (!ImGui::ItemAdd(bb, imgui_id, nullptr, options.field ? ImGuiItemFlags_Inputable : ImGuiItemFlags_None)) {
        // Scrolled out of sight: nothing to draw, the caret state stays.
        if (options.field && focus.has(id) && GImGui->ActiveId == imgui_id) ImGui::KeepAliveID(imgui_id);
        out.galley = galley;
        out.cursor = model.selection().cursor;
        out.focused = focus.has(id);
        return out;
    }
    ImGuiContext& g = *GImGui;
    // Our own press handling: ImGui's button logic misses the second press of a double click.
    const bool hovered = ImGui::ItemHoverable(bb, imgui_id);
    const bool pressed = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (pressed) {
        ImGui::SetActiveID(imgui_id, window);
        ImGui::SetFocusID(imgui_id, window);
        ImGui::FocusWindow(window);
    }
    const bool held = g.ActiveId == imgui_id && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (hovered || held) ui.set_cursor(Cursor::Text);

    const bool tabbed = options.field && ((ImGui::GetItemStatusFlags() & ImGuiItemStatusFlags_FocusedByTabbing) != 0 ||
                                          g.NavActivateInputId == imgui_id);
    const bool gained = pressed || focus.requested(id) || tabbed;
    if (gained) focus.claim(id);
    bool focused = focus.has(id);
    if (options.field && focused && !gained) {
        // Another item took over (a button pressed, Tab to the next field, a list opened):
        // the field is left.
        const bool taken = (g.ActiveId != 0 && g.ActiveId != imgui_id) ||
                           (g.ActiveId == 0 && g.ActiveIdPreviousFrame == imgui_id) ||
                           (g.NavActivateInputId != 0 && g.NavActivateInputId != imgui_id);
        const bool clicked_elsewhere = !hovered && (ImGui::IsMouseClicked(ImGuiMouseButton_Left) ||
                                                    ImGui::IsMouseClicked(ImGuiMouseButton_Right));
        if (taken || clicked_elsewhere) {
            focus.surrender(id);
            focused = false;
        }
    }
    // Escape leaves a field, keeping what was typed.
    if (options.field && focused && ui.keys().consume(kNoMods, Key::Escape) > 0) {
        focus.surrender(id);
        focused = false;
    }
    if (options.field) {
        if (focused) {
            if (g.ActiveId != imgui_id) {
                ImGui::SetActiveID(imgui_id, window);
                ImGui::SetFocusID(imgui_id, window);
            }
            ImGui::KeepAliveID(imgui_id);
            // Other items stay hoverable while the field has the keyboard, as with ImGui's fields.
            g.ActiveIdAllowOverlap = !ImGui::IsMouseDown(ImGuiMouseButton_Left);
            g.WantTextInputNextFrame = 1;
            if (options.multiline && options.tabs) g.ActiveIdUsingKeyInputMask |= ImU64{1} << ImGuiKey_Tab;
        } else if (g.ActiveId == imgui_id && !held) {
            ImGui::ClearActiveID();
        }
    } else if (g.ActiveId == imgui_id && !held) {
        ImGui::ClearActiveID();
    }
    out.focused = focused;

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool one_line = !options.multiline;
    if (one_line && !focused) mem.scroll_x = 0.0F;
    ImVec2 origin{bb.Min.x + pad.x - mem.scroll_x, bb.Min.y + pad.y};
    const ImVec2 local{mouse.x - origin.x, mouse.y - origin.y};
    const Selection before = model.selection();
    pointer(model, mem, *galley, local, pressed, held, ImGui::GetIO().KeyShift, ui.time(), ui.pass());
    if (gained && !mem.had_focus && options.field) {
        // A field taken by Tab or asked for shows all its text selected (or the caret at the end).
        if (options.select_all_on_focus || tabbed) {
            model.select_all();
        } else if (!pressed) {
            model.set_cursor(text.size(), false);
        }
        mem.dragging = mem.dragging && !options.select_all_on_focus;
    }

    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = list->GetClipRectMin();
    const ImVec2 clip_max = list->GetClipRectMax();
    bool scroll = held && !(model.selection() == before);
    float margin = 0.0F;
    if (focused) {
        focus.lock(id, {.tab = options.multiline && options.tabs, .arrows = true});
        KeyOptions keys;
        keys.multiline = options.multiline;
        keys.tabs = options.tabs;
        keys.can_copy = !options.password;
        keys.leave_submit = options.field;
        const InputResult input = apply_keys(ui, model, *galley, mem.preferred_x, keys, clip_max.y - clip_min.y);
        out.changed = input.changed;
        out.submitted = input.submitted;
        if (input.changed) galley = layout();
        if (input.moved || input.changed) {
            scroll = true;
            margin = galley->row_height();  // a row of context around the caret
        }
        if (input.submitted && options.field) {
            // Left with its submitting key, which the form reads in its turn.
            focus.surrender(id);
            focused = false;
            out.focused = false;
            if (g.ActiveId == imgui_id) ImGui::ClearActiveID();
        }
    }
    const Selection sel = model.selection();
    if (one_line) {
        // The caret stays inside the field: the text scrolls sideways under it.
        const float inner = std::max(1.0F, size.x - 2.0F * pad.x);
        const float caret_x = galley->pos_of(sel.cursor).x;
        if (!focused) {
            mem.scroll_x = 0.0F;
        } else if (caret_x - mem.scroll_x > inner - 1.0F) {
            mem.scroll_x = caret_x - inner + 1.0F;
        } else if (caret_x < mem.scroll_x) {
            mem.scroll_x = std::max(0.0F, caret_x - inner * 0.25F);
        }
        mem.scroll_x = std::clamp(mem.scroll_x, 0.0F, std::max(0.0F, galley->size().x + 1.0F - inner));
        origin.x = bb.Min.x + pad.x - mem.scroll_x;
    }
    const ImVec2 caret = galley->pos_of(sel.cursor);
    out.caret = {{origin.x + caret.x, origin.y + caret.y}, {origin.x + caret.x + 1.0F, origin.y + caret.y + galley->row_height()}};
    if (scroll && options.multiline) {
        scroll_to_rect(ui, {{out.caret.min.x - margin, out.caret.min.y - margin}, {out.caret.max.x + margin, out.caret.max.y + margin}});
    }
    if (scroll) ui.repaint();

    list->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
    if (focused) {
        list->AddRect(bb.Min, bb.Max, ui.style().extra.selection_stroke, style.FrameRounding);
    } else if (style.FrameBorderSize > 0.0F) {
        // The style's frame outline, as the toolkit's own fields have: a white field on a
        // white dialog is otherwise not seen at all.
        list->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding, 0, style.FrameBorderSize);
    }
    list->PushClipRect(bb.Min, bb.Max, true);
    RenderInput in;
    in.origin = origin;
    in.clip = list->_ClipRectStack.back();
    // A field that is left shows no selection, as ImGui's fields do.
    in.selection = options.field && !focused ? Selection{sel.cursor, sel.cursor} : sel;
    in.caret = focused;
    if (focused && ImGui::GetIO().ConfigInputTextCursorBlink) {
        if (!mem.blink_focused || out.changed || pressed || !(sel == mem.blink_selection)) mem.blink_start = ui.time();
        // An idle window draws again only when the caret shows or hides.
        const CaretBlink blink = caret_blink(ui.time() - mem.blink_start);
        in.caret = blink.shown;
        if (blink.next) ui.repaint_after(std::min(*blink.next, kCaretBlinkSeconds - (ui.time() - mem.blink_start)));
    }
    mem.blink_focused = focused;
    mem.blink_selection = sel;
    out.lost_focus = mem.had_focus && !focused;
    mem.had_focus = focused;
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
