#include "gui/app.hpp"

namespace ql::gui {

App::App(CreationContext& context, std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot)
    : pending_update_slot_(std::move(pending_update_slot)) {
    widgets::apply_theme(context.ui.theme(), widgets::Theme::System);
}

// Nothing is drawn yet: the frame is the window's background.
void App::update(widgets::Ui& /*ui*/) {}

AppCreator create_app(std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot) {
    return [slot = std::move(pending_update_slot)](CreationContext& context) {
        return std::make_unique<App>(context, slot);
    };
}

}  // namespace ql::gui
