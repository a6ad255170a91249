// What the terminal flow tests share: a saved connection made from a test server's
// address, and keys routed through the loop as the terminal would send them.
#pragma once

#include <chrono>
#include <string>

#include "engine/config/config.hpp"
#include "support.hpp"
#include "tui/event_loop.hpp"

namespace ql::tui {

inline engine::config::ConnectionConfig config_from(const std::string& url, engine::config::DbType type,
                                                    std::string name) {
    auto parts = test::split_url(url);
    engine::config::ConnectionConfig config;
    config.name = std::move(name);
    config.db_type = type;
    if (parts) {
        config.host = parts->host;
        config.port = static_cast<std::uint16_t>(parts->port);
        config.username = parts->user;
        config.password = parts->password;
        config.database = parts->path;
    }
    if (type == engine::config::DbType::MongoDB) {
        config.auth_source = "admin";
    }
    return config;
}

inline void press(AppState& state, const term::KeyEvent& k) {
    LoopState loop;
    route_event(state, loop, term::Event{k}, std::chrono::steady_clock::now());
}

inline term::KeyEvent key(term::Key k) { return term::KeyEvent{k, 0, 0, 0}; }

}  // namespace ql::tui
