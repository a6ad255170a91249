// The name lists show for a connection's engine: its flavour when it has one of its
// engine's family, else the engine's display name.
#pragma once

#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::db {

[[nodiscard]] std::string_view flavor_display_name(config::DbFlavor flavor) noexcept;
[[nodiscard]] std::string_view engine_label(const config::ConnectionConfig& connection) noexcept;

}  // namespace ql::engine::db
