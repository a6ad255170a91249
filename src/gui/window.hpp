// The window: the host's options and the application's creator, as the entry point uses
// them.
#pragma once

#include "gui/platform/host.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace ql::gui {

class App;

using IconImage = platform::IconImage;
using NativeOptions = platform::HostConfig;
using CreationContext = platform::CreationContext;
using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Opens the window, calls `create` once on this thread before the first frame, and draws
// frames while something changes until the window is closed. Blocks until then.
[[nodiscard]] std::expected<void, std::string> run_native(const NativeOptions& options, const AppCreator& create);

}  // namespace ql::gui
