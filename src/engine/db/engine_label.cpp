/*
 * Chooses the engine names shown to the user and spots another engine's default administrator
 * name. A flavour is shown only when it fits the connection's engine; otherwise the name comes
 * from records::db_type_name.
 */
#include "engine/db/engine_label.hpp"

#include "engine/records/result.hpp"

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
    // Without a default label, a compiler can warn when a new flavour has no case; only a value
    // outside the enum gets here.
    return "";
}

std::string_view engine_label(const config::ConnectionConfig& connection) noexcept {
    if (connection.flavor) {
        const bool mysql_family = *connection.flavor == DbFlavor::MariaDb || *connection.flavor == DbFlavor::PlanetScale;
        // A flavour left over from another engine is ignored: MariaDb on a Postgres connection
        // shows the Postgres name.
        if ((mysql_family && connection.db_type == DbType::MySQL) ||
            (!mysql_family && connection.db_type == DbType::Postgres)) {
            return flavor_display_name(*connection.flavor);
        }
    }
    return records::db_type_name(connection.db_type);
}

std::string_view db_type_label(config::DbType type) noexcept {
    return type == config::DbType::MySQL ? std::string_view("MySQL / MariaDB") : records::db_type_name(type);
}

bool is_default_admin_user(std::string_view name) noexcept {
    // Only the view shrinks, so nothing is allocated: " sa\t" matches, while "SA" doesn't, as case
    // counts.
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n')) {
        name.remove_prefix(1);
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
        name.remove_suffix(1);
    }
    return name == "sa" || name == "root" || name == "postgres";
}

}  // namespace ql::engine::db
