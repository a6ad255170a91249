/*
 * Adapts the application creator to the host's interface, so that the owned App is handed over as
 * a HostApp.
 */
#include "gui/window.hpp"

#include "gui/frame.hpp"

namespace ql::gui {

std::expected<void, std::string> run_native(const NativeOptions& options, const AppCreator& create) {
    return platform::run_host(options, [&](CreationContext& context) -> std::unique_ptr<platform::HostApp> {
        return create(context);
    });
}

}  // namespace ql::gui
