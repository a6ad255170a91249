// What the terminal flow tests share: a saved connection made from a test server's
// address, and keys routed through the loop as the terminal would send them.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "engine/config/config.hpp"
#include "engine/tds_peer_process.hpp"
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

// Replies of the scripted TDS peer (tests/peers/tds_peer.py) for the terminal's SQL Server
// scripts.
namespace tds_replies {

inline nlohmann::json done(int count, int cmd) {
    return nlohmann::json{{"token", "DONE"}, {"status", {"count"}}, {"curcmd", cmd}, {"count", count}};
}

inline nlohmann::json select(const std::string& column, int value) {
    return nlohmann::json::array({{{"token", "COLMETADATA"}, {"columns", {{{"name", column}, {"type", "int"}}}}},
                                  {{"token", "ROW"}, {"values", {value}}},
                                  done(1, 193)});
}

// GO scripts whose last batch, "SELECT bad", fails: after "BEGIN TRAN\nINSERT INTO t
// VALUES (1)" (the server announces the transaction it begins, and the first rollback after
// the failure ends it) and "INSERT INTO t VALUES (2)"; the end-of-script check finds none open.
inline nlohmann::json failing_batches() {
    return nlohmann::json::array({
        {{"kind", "batch"}, {"match", "SELECT CAST(@@OPTIONS & 16384 AS int)"}, {"reply", select("", 0)}},
        {{"kind", "batch"},
         {"match", "SET XACT_ABORT ON; BEGIN TRAN\nINSERT INTO t VALUES (1)"},
         {"reply", {{{"token", "ENVCHANGE"}, {"type", "begin_tran"}, {"value", "0900000000000000"}}, done(1, 195)}}},
        {{"kind", "batch"}, {"match", "SET XACT_ABORT OFF;"}, {"reply", nlohmann::json::array({done(0, 193)})}},
        {{"match", "INSERT INTO t VALUES (2)"}, {"reply", nlohmann::json::array({done(1, 195)})}},
        {{"match", "IF @@TRANCOUNT > 0 ROLLBACK;"},
         {"times", 1},
         {"reply", {{{"token", "ENVCHANGE"}, {"type", "rollback_tran"}, {"value", "0900000000000000"}}, done(0, 193)}}},
        {{"match", "IF @@TRANCOUNT > 0 ROLLBACK;"}, {"reply", nlohmann::json::array({done(0, 193)})}},
        test::invalid_column_batch("SELECT bad"),
        {{"kind", "batch"},
         {"match", "IF @@TRANCOUNT > 0 BEGIN ROLLBACK; SELECT 1 END ELSE SELECT 0"},
         {"reply", select("", 0)}},
    });
}

}  // namespace tds_replies

inline void press(AppState& state, const term::KeyEvent& k) {
    LoopState loop;
    route_event(state, loop, term::Event{k}, std::chrono::steady_clock::now());
}

inline term::KeyEvent key(term::Key k) { return term::KeyEvent{k, 0, 0, 0}; }

}  // namespace ql::tui
