// The window application: what the window shows and does, frame by frame, and the
// creator that the toolkit calls to build it.
#pragma once

#include "gui/window.hpp"
#include "updater/updater.hpp"

#include <memory>

namespace ql::gui {

class App : public platform::HostApp {
public:
    // `pending_update_slot` is shared with main, which reads it after the window closed.
    App(CreationContext& context, std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot);

    // Builds this frame's interface.
    void update(widgets::Ui& ui) override;

private:
    std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot_;
};

// The creator handed to run_native; it keeps its own share of the slot.
[[nodiscard]] AppCreator create_app(std::shared_ptr<updater::PendingUpdateSlot> pending_update_slot);

}  // namespace ql::gui
