// Which style the window uses (the desktop's, dark or light) and how the configuration
// stores that choice; free of ImGui, so the application's state can hold it.
#pragma once

#include <optional>
#include <string>

namespace ql::gui::widgets {

enum class Theme { System = 0, Dark = 1, Light = 2 };

// The configuration's `theme` value: none for System.
[[nodiscard]] std::optional<std::string> set_config_theme(Theme theme);
[[nodiscard]] Theme theme_from_config(const std::optional<std::string>& value);

}  // namespace ql::gui::widgets
