// Connection colours as the window draws them: a saved connection's colour by name, and a
// lookup over the saved connections that a view can keep.
#pragma once

#include "gui/app/app.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace ql::gui::tabs {

// The first saved connection of that name: its colour, opaque; grey when it has none or no
// saved connection has that name. RGBA packed as the toolkit's colours are.
[[nodiscard]] std::uint32_t connection_colour_by_name(const std::vector<engine::config::ConnectionConfig>& saved,
                                                      std::string_view name);
// A lookup over the App's saved connections as they are now (a copy).
[[nodiscard]] std::function<std::uint32_t(std::string_view)> connection_colour_closure(const app::App& app);

}  // namespace ql::gui::tabs
