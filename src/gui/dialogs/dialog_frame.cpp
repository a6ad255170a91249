/*
 * Draws a dialog around a body callback and boils one frame's input down to a single FrameResult.
 * The modal layer is begun first, the title, body, message and buttons are drawn while it is
 * visible, and its close request is looked at last, once the layer has ended. The body's height is
 * kept in ImGui's state storage between frames, so each layout builds on what an earlier frame
 * measured. The remaining functions are helpers for form rows, multi-line text and button order.
 */
#include "gui/dialogs/dialog_frame.hpp"

#include "gui/widgets/icons.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/modal.hpp"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

// Sort key for button_order: the lower the rank, the further left the button. A value outside the
// enumerators ranks as Normal.
int rank(widgets::ButtonKind style) {
    switch (style) {
    case widgets::ButtonKind::Normal: return 0;
    case widgets::ButtonKind::Danger: return 1;
    case widgets::ButtonKind::Primary: return 2;
    }
    return 0;
}

// Only two layer widths are used, so Large comes out as wide as Medium.
widgets::DialogWidth width_of(DialogSize size) {
    switch (size) {
    case DialogSize::Small: return widgets::DialogWidth::Normal;
    case DialogSize::Medium:
    case DialogSize::Large: return widgets::DialogWidth::Wide;
    }
    return widgets::DialogWidth::Normal;
}

// Weak leaves the switch on purpose and takes its colour from the ui's current style.
ImU32 tone_colour(const widgets::Ui& ui, Tone tone) {
    switch (tone) {
    case Tone::Error: return widgets::kErrorText;
    case Tone::Success: return widgets::kSuccessText;
    case Tone::Weak: break;
    }
    return ui.style().extra.weak_text;
}

}  // namespace

// ImGui edits the string's own buffer in place and calls grow when the length changes. The lambda
// captures nothing because ImGui takes a plain function pointer, so the string reaches it through
// UserData. The hint must not be null, as its first character is read.
bool multiline_text(const char* id, std::string& text, ImVec2 size, const char* hint, bool tabs) {
    auto grow = [](ImGuiInputTextCallbackData* data) {
        auto* s = static_cast<std::string*>(data->UserData);
        if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
            // Resizing may move the buffer, so ImGui must be given the new pointer or it would go
            // on writing to freed memory.
            s->resize(static_cast<std::size_t>(data->BufTextLen));
            data->Buf = s->data();
        }
        return 0;
    };
    const ImGuiInputTextFlags flags =
        ImGuiInputTextFlags_CallbackResize | (tabs ? ImGuiInputTextFlags_AllowTabInput : ImGuiInputTextFlags_None);
    // ImGui's buffer size includes the terminating zero and capacity() does not: a capacity of 15
    // is passed as 16.
    const bool changed = ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size, flags, grow, &text);
    if (text.empty() && *hint != '\0' && !ImGui::IsItemActive()) {
        const ImVec2 at = ImGui::GetItemRectMin();
        ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + 4.0F, at.y + 3.0F),
                                            ImGui::GetColorU32(ImGuiCol_TextDisabled), hint);
    }
    return changed;
}

// Must be called inside a begun table; each call uses up two columns.
void form_row(widgets::Ui& ui, std::string_view label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    widgets::label(ui, label);
    ImGui::TableNextColumn();
}

// Sorts indices and leaves the buttons where they are. The stable sort keeps the caller's order
// within a style: Primary, Normal, Danger, Normal gives 1, 3, 2, 0.
std::vector<std::size_t> button_order(const std::vector<FrameButton>& buttons) {
    std::vector<std::size_t> order(buttons.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank(buttons[a].style) < rank(buttons[b].style); });
    return order;
}

FrameResult dialog_frame(widgets::Ui& ui, const FrameLook& look, const std::function<void()>& body) {
    FrameResult result;
    // Peeked before the layer begins and left unconsumed, so that the end of the function can tell
    // an Escape from a backdrop click.
    const bool escape = ui.keys().peek(widgets::kNoMods, widgets::Key::Escape) > 0;
    // Keyed by the title: a dialog replaced by another counts as newly opened.
    const auto response = widgets::ModalLayer::begin(ui, widgets::WidgetId::of("dialog_b").with(look.title),
                                                     width_of(look.size));
    if (response.visible) {
        const std::string title =
            look.icon ? fmt::format("{} {}", widgets::icons::utf8(*look.icon), look.title) : look.title;
        widgets::label(ui, title, widgets::LabelStyle{.font = widgets::TextStyle::Heading});
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::GetFrameHeight());
        if (widgets::icon_button(0xE4F6, "Fermer (Échap)")) {
            result.kind = FrameResult::Kind::Cancel;
        }
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        // The body scrolls when the window cannot hold it with the message and the buttons:
        // as high as its content was last frame, within what the window leaves.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float window_height = ImGui::GetMainViewport()->WorkSize.y;
        // The height needed outside the body: what is already above the cursor, the paddings, the
        // button row and, with a message, room for three lines of it.
        const float reserve = ImGui::GetCursorPosY() + style.WindowPadding.y * 2.0F + ImGui::GetFrameHeight() +
                              style.ItemSpacing.y * 3.0F + 6.0F +
                              (look.message ? ImGui::GetTextLineHeightWithSpacing() * 3.0F + 4.0F : 0.0F);
        // With a reserve of 150, a window 800 high gives min(600, 618) = 600 and one 400 high
        // gives min(300, 218) = 218. The outer max keeps a very low window from producing a
        // negative height.
        const float limit = std::max(0.0F, std::min(0.75F * window_height, window_height - 32.0F - reserve));
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID measured_id = ImGui::GetID("dialog_body_height");
        const float measured = storage->GetFloat(measured_id, 0.0F);
        // A stored height of 0 means not measured yet, so the first frame takes the whole limit.
        ImGui::BeginChild("dialog_body", ImVec2(0.0F, std::min(measured > 0.0F ? measured : limit, limit)), false);
        body();
        // Read before EndChild, while the cursor is still the child's; it counts from the top of
        // the content, so scrolling does not change it.
        const float used = ImGui::GetCursorPosY();
        ImGui::EndChild();
        // The window takes the new height a frame later: keep frames coming until it has.
        const ImGuiID settle_id = ImGui::GetID("dialog_body_settle");
        int settle = storage->GetInt(settle_id, 0);
        // Each change of height restarts the countdown: 3 is stored as 2, then 1, then 0, with a
        // repaint asked for in each of those three frames.
        if (used != measured) {
            storage->SetFloat(measured_id, used);
            settle = 3;
        }
        if (settle > 0) {
            storage->SetInt(settle_id, settle - 1);
            ui.repaint();
        }
        if (look.message) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            ImGui::PushTextWrapPos(0.0F);
            widgets::label(ui, look.message->text, widgets::LabelStyle{.colour = tone_colour(ui, look.message->tone)});
            ImGui::PopTextWrapPos();
        }
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        // Without a cancel button, the first button of the list has to start the row instead of
        // joining the line before it.
        bool first = true;
        if (look.cancel_label) {
            if (widgets::button(*look.cancel_label)) {
                result.kind = FrameResult::Kind::Cancel;
            }
            first = false;
        }
        for (const std::size_t i : button_order(look.buttons)) {
            const auto& b = look.buttons[i];
            if (!first) {
                ImGui::SameLine();
            }
            first = false;
            if (widgets::button(b.label, b.style, b.enabled) && b.enabled) {
                result = FrameResult{FrameResult::Kind::Button, b.code};
            }
            if (b.hover) {
                widgets::hover_text(*b.hover);
            }
        }
        // Enter is tried only when no click has decided the frame.
        if (result.none()) {
            // Enter in a field or on a focused button belongs to that widget.
            const bool focused = ui.focus().any() || ImGui::IsAnyItemActive();
            // The just_opened test keeps the key press that opened the dialog from confirming it
            // at once.
            if (!focused && !response.just_opened &&
                ui.keys().pressed(widgets::kNoMods, widgets::Key::Enter)) {
                for (const auto& b : look.buttons) {
                    // Enter is consumed only once an enabled Primary button takes it; without one
                    // the key is left alone.
                    if (b.style == widgets::ButtonKind::Primary && b.enabled) {
                        (void)ui.keys().consume(widgets::kNoMods, widgets::Key::Enter);
                        result = FrameResult{FrameResult::Kind::Button, b.code};
                        break;
                    }
                }
            }
        }
    }
    // Stands outside the visibility test, so a begun layer is ended even when nothing was drawn.
    widgets::ModalLayer::end(response);
    // A button pressed in the same frame wins over a close request. With keep_on_backdrop set, the
    // request cancels only if Escape came with it.
    if (result.none() && response.close_requested && (escape || !look.keep_on_backdrop)) {
        result.kind = FrameResult::Kind::Cancel;
    }
    return result;
}

}  // namespace ql::gui::dialogs
