// The name lists show for a connection's engine: its flavour when it has one of its
// engine's family, else the engine's display name.
#pragma once

#include <string_view>

#include "engine/config/config.hpp"

namespace ql::engine::db {

[[nodiscard]] std::string_view flavor_display_name(config::DbFlavor flavor) noexcept;
[[nodiscard]] std::string_view engine_label(const config::ConnectionConfig& connection) noexcept;
// The engine as the connection forms name it ("MySQL / MariaDB" for MySQL).
[[nodiscard]] std::string_view db_type_label(config::DbType type) noexcept;
// A user name that only stands for another engine's administrator ("sa", "root",
// "postgres", trimmed), so switching engines drops it.
[[nodiscard]] bool is_default_admin_user(std::string_view name) noexcept;

}  // namespace ql::engine::db
