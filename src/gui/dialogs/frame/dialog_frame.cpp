#include "gui/dialogs/frame/dialog_frame.hpp"

#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/overlay.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>

#include <imgui_internal.h>

#include <algorithm>

namespace ql::gui {

namespace {

int style_rank(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Normal: return 0;
        case ButtonStyle::Danger: return 1;
        case ButtonStyle::Primary: break;
    }
    return 2;
}

widgets::ButtonKind kind_of(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Primary: return widgets::ButtonKind::Primary;
        case ButtonStyle::Danger: return widgets::ButtonKind::Danger;
        case ButtonStyle::Normal: break;
    }
    return widgets::ButtonKind::Normal;
}

bool draw_modal_button(const ModalButton& b) {
    const bool clicked = widgets::button(b.label, kind_of(b.style), b.enabled);
    if (b.hover) {
        widgets::hover_text(*b.hover);
    }
    return clicked && b.enabled;
}

ImU32 tone_colour(const widgets::Ui& ui, MessageTone tone) {
    switch (tone) {
        case MessageTone::Error: return widgets::kErrorText;
        case MessageTone::Success: return widgets::kSuccessText;
        case MessageTone::Weak: break;
    }
    const ImU32 weak = ui.style().extra.weak_text;
    return weak != 0 ? weak : ImGui::GetColorU32(ImGuiCol_TextDisabled);
}

// A popup of the toolkit (combo list, menu) stands above the dialog.
bool popup_above_dialog() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.OpenPopupStack.Size > 1;
}

// The message wrapped at the available width, at most three rows high.
float message_line_height(const std::string& text) {
    const float width = ImGui::GetContentRegionAvail().x;
    const float height = ImGui::CalcTextSize(text.c_str(), nullptr, false, std::max(1.0F, width)).y;
    return std::min(height, ImGui::GetTextLineHeight() * 3.0F);
}

}  // namespace

ModalButton modal_button(int code, std::string label, ButtonStyle style, bool enabled, std::optional<std::string> hover) {
    ModalButton b;
    b.code = code;
    b.label = std::move(label);
    b.style = style;
    b.enabled = enabled;
    b.hover = std::move(hover);
    return b;
}

float modal_width(ModalSize size, float window_width) {
    float w = 440.0F;
    if (size == ModalSize::Medium) {
        w = 640.0F;
    } else if (size == ModalSize::Large) {
        w = std::max(std::max(0.0F, std::min(window_width - 32.0F, 420.0F)), std::min(0.8F * window_width, 900.0F));
    }
    return std::max(0.0F, std::min(w, window_width - 32.0F));
}

std::vector<int> sort_modal_entries(const std::vector<ModalButton>& buttons, bool with_cancel) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return style_rank(buttons[static_cast<std::size_t>(a)].style) < style_rank(buttons[static_cast<std::size_t>(b)].style);
    });
    if (with_cancel) {
        order.insert(order.begin(), FRAME_CANCEL);
    }
    return order;
}

int modal_frame(ModalContext& context, const ModalFrame& frame, const std::function<void()>& body) {
    widgets::Ui& ui = context.ui;
    context.keep_on_backdrop = frame.keep_on_backdrop;
    int code = FRAME_NOTHING;
    // Title row with the close button at its right end.
    {
        const std::string title = frame.icon ? fmt::format("{} {}", widgets::icons::utf8(*frame.icon), frame.title)
                                             : frame.title;
        widgets::label(ui, title, widgets::LabelStyle{.font = widgets::TextStyle::Heading});
        const float close_w = ImGui::GetFrameHeight();
        ImGui::SameLine(std::max(0.0F, ImGui::GetWindowContentRegionMax().x - close_w));
        if (widgets::icon_button(0xE4F6, "Fermer (Échap)")) {
            code = FRAME_CANCEL;
        }
    }
    ImGui::Dummy(ImVec2(0.0F, 3.0F));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0F, 3.0F));

    // The body scrolls when the window cannot hold it with the message and the buttons. It
    // is drawn in place while it fits (so a dialog never moves once shown) and in a scroll
    // area of the height the window leaves once last frame's content was taller.
    {
        const ImGuiStyle& style = ImGui::GetStyle();
        const float window_height = ImGui::GetMainViewport()->WorkSize.y;
        const float message = frame.message ? message_line_height(frame.message->text) + 4.0F + style.ItemSpacing.y
                                            : 0.0F;
        const float reserve = ImGui::GetCursorPosY() + style.WindowPadding.y * 2.0F + ImGui::GetFrameHeight() +
                              style.ItemSpacing.y * 3.0F + 6.0F + message;
        const float limit = std::max(0.0F, std::min(0.75F * window_height, window_height - 32.0F - reserve));
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID measured_id = ImGui::GetID("modal_body_height");
        const float measured = storage->GetFloat(measured_id, 0.0F);
        const bool scrolls = measured > limit;
        float used = 0.0F;
        if (scrolls) {
            ImGui::BeginChild("modal_body", ImVec2(0.0F, limit), false);
            body();
            used = ImGui::GetCursorPosY();
            ImGui::EndChild();
        } else {
            const float top = ImGui::GetCursorPosY();
            body();
            used = ImGui::GetCursorPosY() - top;
        }
        if (used != measured) {
            storage->SetFloat(measured_id, used);
            if ((used > limit) != scrolls) {
                ui.repaint();  // drawn the other way from the next frame
            }
        }
    }

    if (frame.message) {
        // At most three rows; a longer text scrolls inside them.
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        const float height = message_line_height(frame.message->text);
        ImGui::BeginChild("modal_message", ImVec2(0.0F, height), false);
        ImGui::PushStyleColor(ImGuiCol_Text, tone_colour(ui, frame.message->tone));
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(frame.message->text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::EndChild();
    }
    ImGui::Dummy(ImVec2(0.0F, 3.0F));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0F, 3.0F));

    // Button bar, right-aligned: measure first, then draw left to right.
    const auto order = sort_modal_entries(frame.buttons, frame.cancel_label.has_value());
    const auto& style = ImGui::GetStyle();
    float total = 0.0F;
    for (const int entry : order) {
        const std::string& text = entry == FRAME_CANCEL ? *frame.cancel_label
                                                        : frame.buttons[static_cast<std::size_t>(entry)].label;
        total += ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2.0F * style.FramePadding.x;
    }
    total += style.ItemSpacing.x * static_cast<float>(order.empty() ? 0 : order.size() - 1);
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - total));
    bool first = true;
    for (const int entry : order) {
        if (!first) {
            ImGui::SameLine();
        }
        first = false;
        bool clicked = false;
        std::string text;
        if (entry == FRAME_CANCEL) {
            text = *frame.cancel_label;
            clicked = widgets::button(text);
        } else {
            const auto& b = frame.buttons[static_cast<std::size_t>(entry)];
            text = b.label;
            clicked = draw_modal_button(b);
        }
        const ImVec2 lo = ImGui::GetItemRectMin();
        const ImVec2 hi = ImGui::GetItemRectMax();
        context.button_centres.emplace_back(text, ImVec2((lo.x + hi.x) * 0.5F, (lo.y + hi.y) * 0.5F));
        if (clicked) {
            code = entry == FRAME_CANCEL ? FRAME_CANCEL : frame.buttons[static_cast<std::size_t>(entry)].code;
        }
    }
    if (code != FRAME_NOTHING) {
        return code;
    }
    // Escape was taken by the dialog layer. Enter acts as the first enabled Primary button,
    // except on the first frame (the Enter that opened the dialog), while a widget of the
    // dialog has the keyboard (it takes Enter itself) or while a list or menu is open.
    if (context.popup_before || popup_above_dialog()) {
        return FRAME_NOTHING;
    }
    if (context.just_opened || ui.focus().any() || ImGui::IsAnyItemActive()) {
        return FRAME_NOTHING;
    }
    const auto primary = std::find_if(frame.buttons.begin(), frame.buttons.end(), [](const ModalButton& b) {
        return b.enabled && b.style == ButtonStyle::Primary;
    });
    const widgets::Modifiers mods = ui.keys().modifiers();
    const bool bare = !mods.alt && !mods.shift && !mods.any_ctrl();
    if (primary != frame.buttons.end() && bare && ui.keys().consume(widgets::kNoMods, widgets::Key::Enter) > 0) {
        return primary->code;
    }
    return FRAME_NOTHING;
}

ModalLayerResult modal_layer(widgets::Ui& ui, widgets::WidgetId id, ModalSize size,
                             const std::function<void(ModalContext&)>& draw,
                             const std::function<void(ModalContext&)>& prepare) {
    ModalContext context(ui);
    // The dialog's own popup stays open between frames; anything above it is a list or menu.
    context.popup_before = ImGui::GetCurrentContext()->OpenPopupStack.Size > 1;
    const auto response = widgets::ModalLayer::begin(ui, id, modal_width(size, ImGui::GetIO().DisplaySize.x));
    ModalLayerResult result;
    result.visible = response.visible;
    if (response.visible) {
        context.just_opened = response.just_opened;
        if (prepare) {
            prepare(context);
        }
        draw(context);
    }
    widgets::ModalLayer::end(ui, response);
    // A stray click beside a form holding typed work must not throw it away.
    result.cancel = response.close_requested && !(response.backdrop && context.keep_on_backdrop);
    return result;
}

FrameResult FrameResult::of(int frame_code) {
    if (frame_code == FRAME_CANCEL) {
        return FrameResult{Kind::Cancel, 0};
    }
    if (frame_code == FRAME_NOTHING) {
        return FrameResult{};
    }
    return FrameResult{Kind::Button, frame_code};
}

void form_row(widgets::Ui& ui, std::string_view label) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    form_label(ui, label);
    ImGui::TableNextColumn();
}

void form_label(widgets::Ui& ui, std::string_view label, const widgets::LabelStyle& style) {
    // The label draws at the cursor; a field's text sits one frame padding lower. The line
    // still starts at the top, so a field put after it with SameLine is not pushed down too.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + ImGui::GetStyle().FramePadding.y));
    widgets::label(ui, label, style);
    ImGui::GetCurrentWindow()->DC.CursorPosPrevLine.y = top.y;
}

void wrapped_text(std::string_view text, ImU32 colour) {
    if (colour != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
    }
    ImGui::PushTextWrapPos(0.0F);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    if (colour != 0) {
        ImGui::PopStyleColor();
    }
}

}  // namespace ql::gui
