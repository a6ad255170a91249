// The window application: the frame drawn over the application's state (src/gui/app),
// and the creator that the toolkit calls to build it.
#pragma once

#include "base/runtime.hpp"
#include "gui/app/app.hpp"
#include "gui/explorer/panel.hpp"
#include "gui/window.hpp"
#include "gui/widgets/file_chooser.hpp"
#include "gui/worker/worker.hpp"
#include "updater/updater.hpp"

#include <memory>

namespace ql::gui {

class App : public platform::HostApp {
public:
    // `pending_update_slot` is shared with main, which reads it after the window closed.
    App(CreationContext& context, std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot,
        std::unique_ptr<app::Storage> storage);
    ~App() override;

    // Takes Ctrl+Tab away from the widgets (it would move the focus) and counts its steps.
    void raw_input_hook(std::vector<widgets::InputEvent>& events) override;
    // Builds this frame's interface.
    void update(widgets::Ui& ui) override;
    void on_exit() override;

    [[nodiscard]] app::App& state() { return *state_; }
    // Where the theme button was drawn last frame (for pointer tests).
    [[nodiscard]] ImVec2 theme_button_centre() const { return theme_button_centre_; }
    [[nodiscard]] ImVec2 dialog_confirm_centre() const { return dialog_confirm_centre_; }
    // The status bar's update widget (the version link when there is none).
    [[nodiscard]] ImVec2 update_widget_centre() const { return update_widget_centre_; }
    [[nodiscard]] explorer::ExplorerState& explorer_state() { return explorer_; }
    [[nodiscard]] const explorer::PanelGeometry& explorer_geometry() const { return explorer_geometry_; }
    // Where the open dialog's button of that label was drawn last frame.
    [[nodiscard]] std::optional<ImVec2> dialog_button_centre(std::string_view label) const;

private:
    void shortcuts(widgets::Ui& ui);
    void status_bar(widgets::Ui& ui);
    void sign_in_banner(widgets::Ui& ui);
    void explorer(widgets::Ui& ui);
    void central(widgets::Ui& ui);
    void dialog_layer(widgets::Ui& ui);

    std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot_;
    std::unique_ptr<app::Storage> storage_;
    base::Runtime runtime_;
    worker::RuntimeSpawner spawner_{runtime_};
    std::unique_ptr<app::App> state_;
    widgets::ThemeState* theme_state_;
    ImVec2 theme_button_centre_{};
    ImVec2 dialog_confirm_centre_{};
    ImVec2 update_widget_centre_{};
    explorer::ExplorerState explorer_;
    explorer::PanelGeometry explorer_geometry_;
    widgets::FileDialogs* file_dialogs_ = nullptr;
    // A file chosen for the open dialog's field (the answer comes in a later frame).
    std::shared_ptr<std::optional<std::pair<int, std::string>>> picked_file_ =
        std::make_shared<std::optional<std::pair<int, std::string>>>();
    std::vector<std::pair<std::string, ImVec2>> dialog_buttons_;
};

// The creator handed to run_native; it keeps its own share of the slot.
[[nodiscard]] AppCreator create_app(std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot);

}  // namespace ql::gui
