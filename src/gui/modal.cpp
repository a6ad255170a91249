/*
 * Draws dialogs as a shared frame wrapped around a body callback, and turns what the user did in a
 * frame into one action for the caller. Control enters through a visitor that picks the drawing
 * function for the open dialog. Most of these functions fill in a frame with buttons, hand it to
 * the common routine and translate the integer it returns into an action. Codes belong to each
 * dialog, so 0 can mean commit in one and confirm in another, while two negative values stand for
 * cancel and for nothing. State that must outlive a frame stays in the dialog object or the
 * application.
 */
#include "gui/modal.hpp"
#include "gui/dialogs/update/update.hpp"

#include "gui/connection_form_view.hpp"
#include "gui/history_popup.hpp"
#include "gui/table_search.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/input.hpp"

#include <fmt/format.h>

#include <imgui_internal.h>

#include <algorithm>

namespace ql::gui {

namespace {

// Gathers the call operators of several lambdas into one object, so that std::visit selects by
// overload resolution. A lambda naming the exact dialog type wins over a generic one, which
// therefore serves as the fallback.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

constexpr ImU32 kPrimaryFill = widgets::kAccent;
// Shares its colour with error text, so a change to that constant also repaints the destructive
// buttons.
constexpr ImU32 kDangerFill = widgets::kErrorText;

// Ranks follow the order on screen, not the numeric values of the enum: Primary is 0 there but
// ranks 2 here, which puts it furthest right.
int style_rank(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Normal: return 0;
        case ButtonStyle::Danger: return 1;
        // Leaves the switch so that the return after it also covers a value outside the enum.
        case ButtonStyle::Primary: break;
    }
    return 2;
}

// Returns true only in the frame of the click. The caller reads the item rectangle right after
// this call.
bool draw_modal_button(const ModalButton& b) {
    // Counts the colours pushed, 4 for a filled button and 0 for a Normal one, so that the single
    // pop below always balances the ImGui stack.
    int colours = 0;
    if (b.style != ButtonStyle::Normal) {
        const ImU32 fill = b.style == ButtonStyle::Primary ? kPrimaryFill : kDangerFill;
        ImGui::PushStyleColor(ImGuiCol_Button, fill);
        // Hovered and pressed states take the same fill, otherwise the theme's own colours would
        // replace it under the pointer.
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
        ImGui::PushStyleColor(ImGuiCol_Text, widgets::rgb(255, 255, 255));
        colours = 4;
    }
    if (!b.enabled) {
        ImGui::BeginDisabled();
    }
    const bool clicked = ImGui::Button(b.label.c_str());
    if (!b.enabled) {
        ImGui::EndDisabled();
    }
    ImGui::PopStyleColor(colours);
    // Applies to the item drawn last, so no other item may be submitted between the button and
    // this call.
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
    // A zero weak colour counts as not set and falls back to ImGui's disabled text colour.
    const ImU32 weak = ui.style().extra.weak_text;
    return weak != 0 ? weak : ImGui::GetColorU32(ImGuiCol_TextDisabled);
}

// A popup of the toolkit (combo list, menu) stands above the dialog.
bool popup_above_dialog() {
    // Needs imgui_internal.h for the popup stack. One entry counts as nothing above the dialog,
    // two or more as a list or menu standing over it.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.OpenPopupStack.Size > 1;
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

// Small is 440 wide and Medium 640, each limited to the window less 32. In a window 400 wide a
// Small dialog gets min(440, 368) = 368.
float modal_width(ModalSize size, float window_width) {
    float w = 440.0F;
    if (size == ModalSize::Medium) {
        w = 640.0F;
    } else if (size == ModalSize::Large) {
        // Takes 80 % of the window up to 900, but not less than 420 where the window has room for
        // it. A window of 1000 gives 800, one of 1200 gives 900 (960 is capped), and one of 500
        // gives 420 rather than 400.
        w = std::max(std::max(0.0F, std::min(window_width - 32.0F, 420.0F)), std::min(0.8F * window_width, 900.0F));
    }
    // Applies the 32 margin to each size. The outer max keeps a window narrower than 32 from
    // producing a negative width.
    return std::max(0.0F, std::min(w, window_width - 32.0F));
}

// Returns indices into `buttons`, not their codes, with FRAME_CANCEL as a marker for the cancel
// entry. A Primary followed by a Normal button, with cancel, gives -2, 1, 0.
std::vector<int> sort_modal_entries(const std::vector<ModalButton>& buttons, bool with_cancel) {
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
        order.push_back(i);
    }
    // Stable, so buttons of the same style keep the order in which the dialog added them.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return style_rank(buttons[static_cast<std::size_t>(a)].style) < style_rank(buttons[static_cast<std::size_t>(b)].style);
    });
    // The marker goes in after the sort because the comparator uses each entry as an index, and -2
    // would read outside the vector.
    if (with_cancel) {
        order.insert(order.begin(), FRAME_CANCEL);
    }
    return order;
}

// Calls `body` once, before returning, so a lambda may capture the caller's locals by reference. A
// click on the close button or the bar decides the result first; Enter is looked at only when
// nothing was clicked.
int modal_frame(ModalContext& context, const ModalFrame& frame, const std::function<void()>& body) {
    widgets::Ui& ui = context.ui;
    int code = FRAME_NOTHING;
    // Title row with the close button at its right end.
    {
        const std::string title = frame.icon ? fmt::format("{} {}", widgets::icons::utf8(*frame.icon), frame.title)
                                             : frame.title;
        widgets::label(ui, title, widgets::LabelStyle{.font = widgets::TextStyle::Heading});
        const float close_w = ImGui::GetFrameHeight();
        ImGui::SameLine(std::max(0.0F, ImGui::GetWindowContentRegionMax().x - close_w));
        if (widgets::icon_button(0xE4F6, "Fermer (Échap)")) {
            // Only recorded here, so that the body and the button bar are still drawn in the frame
            // that closes the dialog.
            code = FRAME_CANCEL;
        }
    }
    ImGui::Dummy(ImVec2(0.0F, 3.0F));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0.0F, 3.0F));
    // The frame is read only and filled in before this call, so a message derived from state that
    // the body edits shows the change one frame later.
    body();
    if (frame.message) {
        ImGui::Dummy(ImVec2(0.0F, 4.0F));
        ImGui::PushStyleColor(ImGuiCol_Text, tone_colour(ui, frame.message->tone));
        // Wrap position 0 wraps at the right edge of the window, and TextUnformatted keeps a
        // percent sign in the message from being read as a format.
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(frame.message->text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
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
        // Must add up what ImGui::Button will occupy: the label without any part hidden after
        // "##", plus the padding on both sides.
        total += ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2.0F * style.FramePadding.x;
    }
    // Three buttons have two gaps. The test for an empty bar avoids 0 - 1 on an unsigned size,
    // which would wrap to a huge width.
    total += style.ItemSpacing.x * static_cast<float>(order.empty() ? 0 : order.size() - 1);
    // A bar wider than the dialog starts at the current left edge instead of being pushed out of
    // the window.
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
            clicked = ImGui::Button(text.c_str());
        } else {
            const auto& b = frame.buttons[static_cast<std::size_t>(entry)];
            text = b.label;
            clicked = draw_modal_button(b);
        }
        // The rectangle is that of the last item, so it has to be read before the next button is
        // submitted.
        const ImVec2 lo = ImGui::GetItemRectMin();
        const ImVec2 hi = ImGui::GetItemRectMax();
        // Entries are only appended here, disabled buttons included.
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
    if (context.just_opened || ui.focus().any()) {
        return FRAME_NOTHING;
    }
    // Searches in the order the dialog added its buttons. Danger buttons are not considered, so a
    // dialog without an enabled Primary does nothing on Enter.
    const auto primary = std::find_if(frame.buttons.begin(), frame.buttons.end(), [](const ModalButton& b) {
        return b.enabled && b.style == ButtonStyle::Primary;
    });
    const widgets::Modifiers mods = ui.keys().modifiers();
    const bool bare = !mods.alt && !mods.shift && !mods.any_ctrl();
    // Consuming comes last in the condition, so Enter stays in the queue when there is no button
    // for it or a modifier is held.
    if (primary != frame.buttons.end() && bare && ui.keys().consume(widgets::kNoMods, widgets::Key::Enter) > 0) {
        return primary->code;
    }
    return FRAME_NOTHING;
}

namespace {

// Code 0 is the only button. Its Danger style means that Enter does not confirm; it takes a click.
app::ModalAction confirm_dialog_body(ModalContext& context, const std::string& title, const std::string& message,
                                     const std::vector<std::string>& lines, const std::string& button) {
    ModalFrame frame(title, std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, button, ButtonStyle::Danger));
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, message);
        if (!lines.empty()) {
            ImGui::Dummy(ImVec2(0.0F, 4.0F));
            for (const auto& line : lines) {
                widgets::label(context.ui, fmt::format("• {}", line));
            }
        }
    });
    if (code == 0) {
        return app::modal_action::Confirm{};
    }
    // One branch is converted to ModalAction explicitly because Cancel and Nothing are different
    // types and the conditional operator needs a common one.
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// Lists only what would be lost. With no unsent tab and no open transaction the list is empty and
// the lead sentence stands alone.
app::ModalAction quit_dialog(ModalContext& context, const app::QuitDialog& dialog) {
    std::vector<std::string> lines;
    if (dialog.unsent_tabs != 0) {
        lines.push_back(fmt::format("{} onglet(s) ont des modifications non envoyées.", dialog.unsent_tabs));
    }
    for (const auto& [name, count] : dialog.open_transactions) {
        lines.push_back(fmt::format("{} : transaction non validée ({} instruction(s)), elle sera annulée.", name, count));
    }
    return confirm_dialog_body(context, "Quitter ?", "En quittant maintenant :", lines, "Quitter quand même");
}

app::ModalAction delete_connection_dialog(ModalContext& context, app::App& app, const app::DeleteConnectionDialog& d) {
    // Counted each frame without committing anything: looking at the dialog changes no tab.
    const auto tabs = app.count_tabs_of(d.name);
    const auto statements = app.open_statements(d.name);
    ModalFrame frame("Supprimer la connexion", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, "Supprimer", ButtonStyle::Danger));
    // The warning sits in the message line and appears or goes as the count changes, since the
    // frame is rebuilt on each call.
    if (statements != 0) {
        frame.message = ModalMessage{
            fmt::format("Sa transaction non validée ({} instruction(s)) sera annulée.", statements), MessageTone::Error};
    }
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("Supprimer « {} » ? Cette action est définitive.", d.name));
        if (tabs != 0) {
            widgets::label(context.ui, fmt::format("Ses {} onglet(s) seront fermés et ses consoles oubliées.", tabs));
        }
    });
    if (code == 0) {
        return app::modal_action::Confirm{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// Commit is the Primary button, so a bare Enter commits, while Rollback needs a click.
app::ModalAction end_transaction_dialog(ModalContext& context, app::App& app, const app::EndTransactionDialog& d) {
    ModalFrame frame("Terminer la transaction ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(1, "Rollback", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(0, "Commit", ButtonStyle::Primary));
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, fmt::format("La transaction de {} contient {} instruction(s) non validée(s).",
                                               d.connection, app.open_statements(d.connection)));
    });
    switch (code) {
        case 0: return app::modal_action::Commit{};
        case 1: return app::modal_action::Rollback{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

// Takes the dialog by mutable reference: the field edits `d.name` in place and the focus request
// is cleared here.
app::ModalAction folder_dialog(ModalContext& context, app::FolderDialog& d) {
    ModalFrame frame(std::string(dialogs::folder_dialog_title(d.kind)), 0xE258, ModalSize::Small);
    frame.buttons.push_back(
        modal_button(1, std::string(dialogs::folder_dialog_button(d.kind)), ButtonStyle::Primary));
    if (d.error) {
        frame.message = ModalMessage{*d.error, MessageTone::Error};
    }
    const auto field = widgets::WidgetId::of("folder_dialog_name");
    const int code = modal_frame(context, frame, [&] {
        widgets::label(context.ui, "Nom");
        // Reads and clears the flag in one step, so focus is requested once. Asking in each frame
        // would pull the keyboard back to the field.
        if (std::exchange(d.focus_pending, false)) {
            context.ui.focus().request(field);
        }
        // A tiny negative width makes the field reach the right edge of the content area.
        ImGui::PushItemWidth(-FLT_MIN);
        (void)widgets::text_field(context.ui, field, d.name, {.hint = "Nom du dossier"});
        ImGui::PopItemWidth();
        widgets::label(context.ui, dialogs::folder_dialog_message(d), widgets::LabelStyle{.weak = true});
    });
    // The action carries no name; the typed text stays in the dialog's state.
    if (code == 1) {
        return app::modal_action::ConfirmFolder{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

// Shared by the general question and by tabs of kind 2 and above. Enter picks Submit, which
// applies first and then continues; discarding takes a click.
app::ModalAction pending_changes_dialog(ModalContext& context, const std::string& message, const std::string& hover) {
    ModalFrame frame("Abandonner les modifications ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(1, "Abandonner", ButtonStyle::Danger));
    frame.buttons.push_back(modal_button(0, "Submit", ButtonStyle::Primary, true, hover));
    const int code = modal_frame(context, frame, [&] { widgets::label(context.ui, message); });
    switch (code) {
        case 0: return app::modal_action::ApplyThenContinue{};
        case 1: return app::modal_action::Discard{};
        case FRAME_CANCEL: return app::modal_action::Cancel{};
        default: break;
    }
    return app::modal_action::Nothing{};
}

app::ModalAction close_console_dialog(ModalContext& context, const app::CloseConsoleDialog& d) {
    // From kind 2 on, the changes can still be applied, so the user gets three choices. Lower
    // kinds offer only closing or cancelling.
    if (d.kind >= 2) {
        return pending_changes_dialog(context, "Les modifications en attente de cet onglet seront perdues.",
                                      "Appliquer, puis fermer si tout a réussi");
    }
    ModalFrame frame("Fermer la console ?", std::nullopt, ModalSize::Small);
    frame.buttons.push_back(modal_button(0, "Fermer", ButtonStyle::Danger));
    const int code = modal_frame(context, frame, [&] {
        // The two warnings are independent: kind 1 with unsent edits shows both, kind 0 without
        // edits shows neither.
        if (d.kind == 1) {
            widgets::label(context.ui, "Son contenu sera perdu.");
        }
        if (d.unsent_edits) {
            widgets::label(context.ui, "Des résultats ont des modifications non envoyées : elles seront perdues.");
        }
    });
    if (code == 0) {
        return app::modal_action::Discard{};
    }
    return code == FRAME_CANCEL ? app::ModalAction(app::modal_action::Cancel{}) : app::modal_action::Nothing{};
}

}  // namespace

// Exactly one lambda runs, and most hand over the dialog by reference so that edits last into the
// next frame. A dialog type with no lambda of its own compiles without complaint and lands in the
// generic one, which draws nothing.
app::ModalAction show_modal(ModalContext& context, app::App& app, app::Modal& dialog) {
    return std::visit(
        Overloaded{
            [&](app::QuitDialog& d) { return quit_dialog(context, d); },
            [&](app::ConnectionForm& d) { return connection_form_dialog(context, app, d); },
            [&](app::DeleteConnectionDialog& d) { return delete_connection_dialog(context, app, d); },
            [&](app::HistoryPopup& d) { return history_dialog(context, app, d); },
            [&](app::TableSearchPopup& d) { return table_search_dialog(context, app, d); },
            [&](app::EndTransactionDialog& d) { return end_transaction_dialog(context, app, d); },
            [&](app::FolderDialog& d) { return folder_dialog(context, d); },
            [&](app::PendingChangesDialog&) {
                return pending_changes_dialog(context, "Les modifications en attente seront perdues.",
                                              "Appliquer, puis continuer si tout a réussi");
            },
            [&](app::CloseConsoleDialog& d) { return close_console_dialog(context, d); },
            [&](app::DiscardUnpinnedDialog&) {
                return confirm_dialog_body(context, "Abandonner les modifications ?",
                                           "L'exécution remplace les résultats non épinglés : leurs modifications en "
                                           "attente seront perdues.",
                                           {}, "Abandonner");
            },
            [&](app::UpdateDialog&) {
                // Draws from the update status held by the application; the dialog object itself
                // carries nothing into the call.
                return dialogs::show_update_dialog(context.ui, app.update.status, context.just_opened);
            },
            // The table and NoSQL dialogs are drawn before the layer by their own frame.
            [](auto&) -> app::ModalAction { return app::modal_action::Nothing{}; },
        },
        dialog);
}

// Answers from the `edited` flag of the connection form; the other dialog types give false.
bool holds_unsaved_input(const app::Modal& dialog) {
    if (const auto* form = std::get_if<app::ConnectionForm>(&dialog)) {
        return form->edited;
    }
    return false;
}

}  // namespace ql::gui
