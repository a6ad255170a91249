/*
 * Draws the whole window once per frame over the application state and passes input on to it.
 * App::update drains sign-ins, events and release checks, handles the shortcuts, lays out the
 * panels and then draws the dialog, so a dialog that a panel asked for can appear in the same
 * frame. Drawing methods store the centres of some buttons in members, where the getters read them
 * until a later drawing replaces them. Work finishing outside a frame uses a waker to request a
 * repaint.
 */
#include "gui/frame.hpp"

#include "gui/app/table_data.hpp"
#include "gui/tabs/views/connection_colours.hpp"
#include "gui/app/update.hpp"
#include "gui/dialogs/update/update.hpp"
#include "gui/tabs/views/central_view.hpp"
#include "gui/tabs/views/value_panel_view.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/row.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/overlay.hpp"
#include "gui/dialogs/dispatch/show_modal.hpp"
#include "gui/explorer/requests.hpp"
#include "gui/app/nosql_dialogs.hpp"
#include "gui/platform/open_url.hpp"
#include "gui/dialogs/sign_in/sign_in.hpp"

#include <fmt/format.h>

#include <imgui.h>

namespace ql::gui {

namespace {

// System leaves the switch and shares the final return, which also covers a value outside the
// enum.
char32_t theme_icon(widgets::Theme theme) {
    switch (theme) {
        case widgets::Theme::Dark:
            return widgets::icons::kThemeDark;
        case widgets::Theme::Light:
            return widgets::icons::kThemeLight;
        case widgets::Theme::System:
            break;
    }
    return widgets::icons::kThemeSystem;
}

ImU32 status_colour(app::StatusKind kind) {
    switch (kind) {
        case app::StatusKind::Success:
            return widgets::kSuccessText;
        case app::StatusKind::Error:
            return widgets::kErrorText;
        case app::StatusKind::Info:
            break;
    }
    return 0;
}

// The save dialog of a result export; the export starts once the user has chosen a file,
// and a cancelled dialog changes nothing.
void ask_result_export_path(app::App& s, widgets::FileDialogs* dialogs) {
    // The request stays in the state while another file chooser is open; update calls this again
    // on a later frame.
    if (!s.result_export_request || (dialogs != nullptr && dialogs->waiting())) {
        return;
    }
    // The callback runs after this function has returned, so it shares ownership of the request.
    // Clearing the state's copy at once keeps the next frame from asking again.
    auto request = std::make_shared<app::App::ResultExportRequest>(std::move(*s.result_export_request));
    s.result_export_request.reset();
    // Without file dialogs the request is dropped, as it has already been taken from the state.
    if (dialogs == nullptr) {
        return;
    }
    widgets::FileRequest file;
    file.kind = widgets::FileDialogKind::Save;
    file.title = "Exporter le résultat";
    file.proposed_name = app::proposed_export_name(request->table);
    file.filters = {{"CSV", {"csv"}}, {"SQL INSERT", {"sql"}}};
    // The state is captured by reference and must still exist when the answer arrives.
    dialogs->request(std::move(file), [&s, request](widgets::FileResult chosen) {
        if (!chosen.empty()) {
            (void)app::export_result_to_file(s, request->connection, std::move(request->result), request->table,
                                             chosen.front());
        }
    });
}

}  // namespace

// Members are built in declaration order, not in the order of this list: storage_, runtime_ and
// spawner_ come before state_, which is built from them. Destruction runs the other way, so state_
// goes first. Moving these fields in the class would break both.
App::App(CreationContext& context, std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot,
         std::unique_ptr<app::Storage> storage)
    : pending_update_slot_(std::move(pending_update_slot)),
      storage_(std::move(storage)),
      state_(std::make_unique<app::App>(*storage_, spawner_, &runtime_)),
      theme_state_(&context.ui.theme()),
      file_dialogs_(context.file_dialogs) {
    state_->set_waker([repaint = context.repaint] { repaint.request(); });
    // Stays installed after the window has gone; a prompt then only lands in a dropped queue.
    engine::db::set_sign_in_notifier(
        [sender = state_->sign_in_sender(), repaint = context.repaint](engine::db::SignInPrompt prompt) {
            // The prompt is sent before the repaint is requested, so the frame that follows finds
            // it when it drains the sign-ins.
            sender.send(std::move(prompt));
            repaint.request();
        });
    widgets::apply_theme(*theme_state_, state_->theme);
    file_dialogs_ = context.file_dialogs;
    explorer_.forgotten.set_waker([repaint = context.repaint] { repaint.request(); });
    state_->pending_update = pending_update_slot_;
    state_->start_release_check(false, state_->config.skipped_version);
}

// The shutdown runs in the body, before member destruction starts, so the state and storage that
// jobs may use still exist at that point.
App::~App() {
    // Jobs still blocked on a server are told to stop; none of them holds the window.
    runtime_.shutdown();
}

void App::raw_input_hook(std::vector<widgets::InputEvent>& events) {
    if (state_->modal) {
        return;  // Ctrl+Tab belongs to the dialog then
    }
    // Press and release are both removed, but only a press counts. Two presses of Ctrl+Tab and one
    // of Ctrl+Shift+Tab in a frame leave +1, which shortcuts applies through apply_tab_cycle.
    std::erase_if(events, [&](const widgets::InputEvent& event) {
        const auto* key = std::get_if<widgets::KeyEvent>(&event);
        if (key == nullptr || key->key != widgets::Key::Tab || !key->mods.any_ctrl()) {
            return false;
        }
        if (key->pressed) {
            state_->tab_cycle_steps += key->mods.shift ? -1 : 1;
        }
        return true;
    });
}

void App::shortcuts(widgets::Ui& ui) {
    auto& keys = ui.keys();
    auto& s = *state_;
    if (s.modal) {
        return;  // the dialog owns the keyboard
    }
    // Adds up both variants, so several presses within one frame run the action once.
    auto any = [&](widgets::Key key) {
        // Extra Shift or Alt do not prevent the match.
        int n = keys.consume(widgets::kCtrl, key);
        n += keys.consume(widgets::kCtrlShift, key);
        return n > 0;
    };
    if (any(widgets::Key::T)) {
        s.new_console_for_active_connection();
    }
    // The key is consumed before the tab index is checked, so Ctrl+W is swallowed even when there
    // is no tab to close.
    if (any(widgets::Key::W) && s.active < s.tabs.size()) {
        s.request_close_tab(s.active);
    }
    s.apply_tab_cycle();
    if (any(widgets::Key::S)) {
        if (auto saved = s.save_consoles()) {
            s.set_status("Consoles enregistrées", app::StatusKind::Info);
        } else {
            s.set_status(fmt::format("Enregistrement des consoles impossible : {}", saved.error()),
                         app::StatusKind::Error);
        }
    }
    if (any(widgets::Key::R)) {
        s.refresh_active_tab();
    }
    if (any(widgets::Key::N)) {
        s.open_table_search();
    }
}

void App::status_bar(widgets::Ui& ui) {
    auto& s = *state_;
    const bool update_clicked = dialogs::status_bar_update(ui, s.update.status);
    // ImGui's item rectangle belongs to the last item drawn, so it must be read before anything
    // else is drawn.
    update_widget_centre_ = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5F,
                                   (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5F);
    if (update_clicked) {
        app::open_update_dialog(s);
    }
    ImGui::SameLine();
    widgets::vseparator();
    ImGui::SameLine();
    if (s.connections.empty()) {
        widgets::label(ui, widgets::icons::utf8(0xE18A));
        ImGui::SameLine();
        widgets::label(ui, "Aucune connexion");
    } else {
        {
            // The tighter spacing lasts until the end of this block, so the count label after the
            // dots uses the normal style again.
            widgets::StyleScope spacing;
            spacing.spacing({2.0F, ImGui::GetStyle().ItemSpacing.y});
            for (const auto& [name, open] : s.connections) {
                widgets::colour_dot(tabs::connection_colour_by_name(s.config.connections, name));
                widgets::hover_text(name);
                ImGui::SameLine();
            }
        }
        widgets::label(ui, s.connections.size() == 1 ? std::string("1 connexion")
                                                     : fmt::format("{} connexions", s.connections.size()));
    }
    ImGui::SameLine();
    widgets::vseparator();
    if (const auto* tab = s.active_tab(); tab != nullptr && tab->summary) {
        ImGui::SameLine();
        widgets::label(ui, *tab->summary);
        ImGui::SameLine();
        widgets::vseparator();
    }
    ImGui::SameLine();
    // Right end: theme button and value panel toggle; the message takes what is left.
    const float controls = ImGui::GetFrameHeight() + widgets::button_width(widgets::icons::utf8(theme_icon(s.theme))) +
                           ImGui::GetStyle().ItemSpacing.x * 2.0F;
    // With 800 pixels left and 70 for the controls, the message gets 730. A narrow window gives 0
    // rather than a negative width.
    const float message_width = std::max(0.0F, ImGui::GetContentRegionAvail().x - controls);
    ImGui::BeginGroup();
    // One message shows at a time: a connection being opened comes before a running job, and both
    // hide the status text. The first connecting name and the last progress entry are the ones
    // shown.
    if (!s.connecting.empty()) {
        widgets::spinner(ui);
        ImGui::SameLine();
        widgets::elided(ui, fmt::format("Connexion à {}…", *s.connecting.begin()), message_width);
    } else if (!s.progress.empty()) {
        const auto& p = s.progress.back();
        // A total of 0 is replaced by 1 to avoid dividing by zero. The fraction is capped, so 5
        // done of an unknown total shows a full bar rather than 5 times its width.
        const double total = p.total == 0 ? 1.0 : static_cast<double>(p.total);
        const float fraction = static_cast<float>(std::min(1.0, static_cast<double>(p.done) / total));
        ImGui::ProgressBar(fraction, ImVec2(160.0F, ImGui::GetFrameHeight()), "");
        ImGui::SameLine();
        // The label gets what the 160-pixel bar and one spacing leave: 400 - 160 - 8 = 232, and at
        // least 1.
        widgets::label(ui, fmt::format("{}/{} {}", p.done, p.total, p.label),
                       widgets::LabelStyle{.max_width = std::max(1.0F, message_width - 160.0F - ImGui::GetStyle().ItemSpacing.x),
                                           .elide = true});
    } else {
        widgets::label(ui, s.status_text,
                       widgets::LabelStyle{.colour = status_colour(s.status_kind), .max_width = std::max(1.0F, message_width),
                                           .elide = true});
    }
    ImGui::EndGroup();
    // An absolute offset from the window's right edge keeps the two controls in place, whatever
    // the length of the message.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - controls + ImGui::GetStyle().ItemSpacing.x);
    // Selectable receives the flag by value here, so the click has to flip it by hand.
    if (ImGui::Selectable(widgets::icons::utf8(0xEC24).c_str(), s.value_panel_visible, 0,
                          ImVec2(ImGui::GetFrameHeight(), 0))) {
        s.value_panel_visible = !s.value_panel_visible;
    }
    widgets::hover_text("Panneau Valeur");
    ImGui::SameLine();
    const bool theme_clicked = widgets::icon_button(theme_icon(s.theme), "Thème : système / sombre / clair");
    // Both corners are read right after the button, for the same reason as at the update widget.
    const ImVec2 lo = ImGui::GetItemRectMin();
    const ImVec2 hi = ImGui::GetItemRectMax();
    theme_button_centre_ = ImVec2((lo.x + hi.x) * 0.5F, (lo.y + hi.y) * 0.5F);
    if (theme_clicked) {
        widgets::apply_theme(*theme_state_, s.cycle_theme());
    }
}

// The first sign-in waiting in the browser.
void App::sign_in_banner(widgets::Ui& ui) {
    auto& s = *state_;
    // Taken by value, so the name survives cancel_sign_in removing the entry. The map must not be
    // empty; update checks that before it adds the banner.
    const auto [name, address] = *s.pending_sign_ins.begin();
    if (dialogs::sign_in_notice(ui, name, address, s.sign_in_cancel_allowed(name))) {
        s.cancel_sign_in(name);
    }
}

void App::explorer(widgets::Ui& ui) {
    explorer::show_explorer_panel(ui, *state_, explorer_, explorer::ExplorerEnv{&ui.clipboard(), file_dialogs_},
                                  &explorer_geometry_);
}

void App::central(widgets::Ui& ui) {
    tabs::show_central_panel(ui, *state_);
}

// Returns the first exact label match among the buttons recorded when dialog_layer last drew a
// dialog, or nothing.
std::optional<ImVec2> App::dialog_button_centre(std::string_view label) const {
    for (const auto& [text, centre] : dialog_buttons_) {
        if (text == label) {
            return centre;
        }
    }
    return std::nullopt;
}

void App::dialog_layer(widgets::Ui& ui) {
    auto& s = *state_;
    if (!s.modal) {
        return;
    }
    if (file_dialogs_ != nullptr && file_dialogs_->waiting()) {
        return;  // the file chooser a dialog asked for is in front; the dialog waits for it
    }
    // The dialog is moved out of the state while it is drawn. Its code may then open another one
    // in s.modal without overwriting the dialog being drawn, and settle_modal gets the old one
    // back at the end.
    app::Modal dialog = std::move(*s.modal);
    s.modal.reset();
    app::ModalAction action = app::modal_action::Nothing{};
    // Keyed by how many dialogs were opened, so a dialog that replaces another is new to the
    // layer (its first Enter ignored) even when it looks the same.
    const auto id = widgets::WidgetId::of("app_dialog", s.modal_serial);
    const auto prepare = [&](ModalContext& context) {
        context.file_dialogs = file_dialogs_;
        // The exchange empties the slot, so a chosen file reaches the dialog in one frame and is
        // not applied again in the next.
        if (*picked_file_) {
            context.picked = std::exchange(*picked_file_, std::nullopt);
        }
        if (file_dialogs_ != nullptr) {
            // Captures the shared slot instead of `this`, so an answer that comes late still has
            // somewhere valid to go. The field number travels with the path and tells the dialog
            // which field asked.
            context.pick_file = [dialogs = file_dialogs_, slot = picked_file_](
                                    std::string title, std::vector<widgets::FileFilter> filters, int field) {
                widgets::FileRequest request;
                request.kind = widgets::FileDialogKind::Open;
                request.title = std::move(title);
                request.filters = std::move(filters);
                dialogs->request(std::move(request), [slot, field](widgets::FileResult result) {
                    // A cancelled chooser gives an empty result and leaves the slot as it was.
                    if (!result.empty()) {
                        *slot = std::pair(field, result.front().string());
                    }
                });
            };
        }
        context.open_url = [](std::string_view url) { (void)platform::open_url(url); };
    };
    const auto layer = modal_layer(
        ui, id, modal_size(dialog),
        [&](ModalContext& context) {
            action = show_modal(context, s, dialog);
            dialog_buttons_ = std::move(context.button_centres);
            if (auto quit = dialog_button_centre("Quitter quand même")) {
                dialog_confirm_centre_ = *quit;
            }
        },
        prepare);
    // `action` is still Nothing if the layer did not run the drawing callback; the layer's own
    // cancel is passed separately.
    const auto outcome = app::dialog_outcome(dialog, action, layer.cancel);
    s.settle_modal(std::move(dialog), outcome);
}

void App::update(widgets::Ui& ui) {
    auto& s = *state_;
    // The queues are emptied before anything is drawn, so this frame already shows what arrived
    // since the last one.
    s.drain_sign_ins();
    s.drain_events();
    s.show_deferred_sign_in_notice();
    s.drain_release_checks();
    shortcuts(ui);

    widgets::PanelLayout layout(ui);
    // The banner works on its own copy of the release, since it also receives the state and may
    // change it while drawing.
    if (const auto* release = app::update_banner_release(s)) {
        layout.top(widgets::WidgetId::of("update_banner"), [&, copy = *release] { dialogs::update_banner(ui, s, copy); });
    }
    if (!s.pending_sign_ins.empty()) {
        layout.top(widgets::WidgetId::of("sign_in_banner"), [&] { sign_in_banner(ui); });
    }
    layout.bottom(widgets::WidgetId::of("status_bar"), widgets::kStatusBarMinHeight, [&] { status_bar(ui); });
    layout.left(widgets::WidgetId::of("explorer"), widgets::kLeftPanel, [&] { explorer(ui); });
    if (s.value_panel_visible) {
        layout.right(widgets::WidgetId::of("value_panel"), widgets::kRightPanel,
                     [&] { tabs::show_cell_value_panel(ui, s); });
    }
    layout.central([&] { central(ui); });
    // Comes after the panels, so an export requested in this frame opens its file chooser right
    // away.
    ask_result_export_path(s, file_dialogs_);

    // Dialogs the panels and tabs asked for this frame open before the layer draws.
    explorer::open_explorer_requests(s, explorer_);
    app::open_requested_nosql_dialogs(s);
    // Must be read before dialog_layer, which moves the dialog out of the state and may close it.
    const bool dialog_drawn = s.modal.has_value();
    dialog_layer(ui);
    explorer::carry_folder_renames(s, explorer_);

    // A returned wait means a save is still due; the timed repaint makes sure a frame comes to do
    // it even without input.
    if (auto wait = s.autosave()) {
        ui.repaint_after(*wait);
    }
    // The exchange clears the flag, so one request closes the window once.
    if (std::exchange(s.close_window_requested, false)) {
        ui.request_close();
    }
    // handle_close_request is asked only when a close is under way; a false answer keeps the
    // window open.
    if (ui.close_requested() && !s.handle_close_request()) {
        ui.cancel_close();
    }
    // A dialog opened after the dialog layer (by the close, or a panel) shows from the next
    // frame, which nothing else may ask for.
    if (s.modal && !dialog_drawn) {
        ui.repaint();
    }
}

void App::on_exit() {
    state_->persist_on_close();
}

AppCreator create_app(std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot) {
    return [slot = std::move(pending_update_slot)](CreationContext& context) {
        return std::make_unique<App>(context, slot, std::make_unique<app::FileStorage>());
    };
}

}  // namespace ql::gui
