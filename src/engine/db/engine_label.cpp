#include "engine/db/engine_label.hpp"

#include "engine/db/result.hpp"

namespace ql::engine::db {

using config::DbFlavor;
using config::DbType;

std::string_view flavor_display_name(DbFlavor flavor) noexcept {
    switch (flavor) {
        case DbFlavor::MariaDb: return "MariaDB";
        case DbFlavor::PlanetScale: return "PlanetScale";
        case DbFlavor::CockroachDb: return "CockroachDB";
        case DbFlavor::TimescaleDb: return "TimescaleDB";
        case DbFlavor::Supabase: return "Supabase";
        case DbFlavor::Neon: return "Neon";
        case DbFlavor::Redshift: return "Redshift";
    }
    return "";
}

std::string_view engine_label(const config::ConnectionConfig& connection) noexcept {
    if (connection.flavor) {
        const bool mysql_family = *connection.flavor == DbFlavor::MariaDb || *connection.flavor == DbFlavor::PlanetScale;
        if ((mysql_family && connection.db_type == DbType::MySQL) ||
            (!mysql_family && connection.db_type == DbType::Postgres)) {
            return flavor_display_name(*connection.flavor);
        }
    }
    return db_type_name(connection.db_type);
}

}  // namespace ql::engine::db
