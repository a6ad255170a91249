// The status bar's colour lookups: a saved connection's colour by name, and the lookup
// handed to dialogs that colour connection names.
#pragma once

#include "gui/app/app.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace ql::gui::app {

// The first saved connection of that name: its colour, opaque; grey when it has none or no
// saved connection has that name. RGBA packed as the toolkit's colours are.
[[nodiscard]] std::uint32_t connection_colour_by_name(const std::vector<engine::config::ConnectionConfig>& saved,
                                                      std::string_view name);
// A lookup over the App's saved connections as they are now (a copy).
[[nodiscard]] std::function<std::uint32_t(std::string_view)> connection_colour_closure(const App& app);

}  // namespace ql::gui::app
