/*
 * Works out which database a console addresses, from the open connection, the saved one and the
 * active tab. A MongoDB tab uses its own choice when it has one. A Redis tab does so only if the
 * choice reads as a database number, and everything else falls back to the connection's trimmed
 * database name.
 */
#include "tui/state/console_scope.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace ql::tui {

namespace cfg = engine::config;

namespace {

// The open connection's engine comes first; the saved record answers only while none is open.
std::optional<cfg::DbType> engine_kind(const AppState& state) {
    if (state.connection) {
        return state.connection->db_type();
    }
    return state.active_connection ? std::optional(state.active_connection->db_type) : std::nullopt;
}

std::string initial_database(const cfg::ConnectionConfig& config) {
    const auto first = config.database.find_first_not_of(" \t\r\n");
    std::string db = first == std::string::npos
                         ? std::string()
                         : config.database.substr(first, config.database.find_last_not_of(" \t\r\n") - first + 1);
    if (db.empty() && config.db_type == cfg::DbType::Redis) {
        return std::string(1, '0');
    }
    return db;
}

// Accepts 0 to 255 with an optional plus sign, which is stripped because from_chars rejects it.
// "+5" passes; "-1", "256" and a number too large for unsigned fail.
bool redis_db_number(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && value <= 255;
}

}  // namespace

std::string console_scope(const AppState& state) {
    const std::string fallback = state.active_connection ? initial_database(*state.active_connection) : std::string();
    const auto kind = engine_kind(state);
    const auto& scope = state.query_tabs[state.active_tab].nosql_scope;
    if (kind == cfg::DbType::MongoDB) {
        // A chosen scope counts here even when it is an empty string.
        return scope ? *scope : fallback;
    }
    if (kind == cfg::DbType::Redis) {
        return scope && redis_db_number(*scope) ? *scope : fallback;
    }
    return fallback;
}

void set_console_scope(AppState& state, std::optional<std::string> scope) {
    state.query_tabs[state.active_tab].nosql_scope = std::move(scope);
}

}  // namespace ql::tui
