// What the window application's tests share: storage that keeps everything in memory, and
// the saved connections of the Redis and MongoDB test servers.
#pragma once

#include "gui/app/app.hpp"
#include "integration/server_env.hpp"
#include "integration/support.hpp"

#include <optional>
#include <string>

namespace ql::gui::app::testing {

class MemoryStorage : public Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const AppConfig& c) override {
        config = c;
        return {};
    }
    std::expected<QueryTabsState, std::string> load_consoles() override { return QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const QueryTabsState&) override { return {}; }
    std::expected<History, std::string> load_history() override { return History{}; }
    std::expected<void, std::string> save_history(const History&) override { return {}; }
    AppConfig config;
};

// The Redis test server as a saved connection named "redis"; none when it is not running.
inline std::optional<engine::config::ConnectionConfig> redis_test_config() {
    const auto port = test::env_value("QL_TEST_REDIS_PORT");
    if (!port) {
        return std::nullopt;
    }
    engine::config::ConnectionConfig config;
    config.name = "redis";
    config.db_type = engine::config::DbType::Redis;
    config.host = test::env_value("QL_TEST_REDIS_HOST").value_or("127.0.0.1");
    config.port = static_cast<std::uint16_t>(std::stoi(*port));
    config.password = test::env_value("QL_TEST_REDIS_PASSWORD").value_or("");
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

// The MongoDB test server of `url` as a saved connection named "mongo".
inline engine::config::ConnectionConfig mongo_test_config(const std::string& url) {
    auto parts = test::split_url(url);
    EXPECT_TRUE(parts) << parts.error();
    engine::config::ConnectionConfig config;
    config.name = "mongo";
    config.db_type = engine::config::DbType::MongoDB;
    if (parts) {
        config.host = parts->host;
        config.port = static_cast<std::uint16_t>(parts->port);
        config.username = parts->user;
        config.password = parts->password;
        config.database = parts->path;
    }
    config.auth_source = "admin";
    return config;
}

}  // namespace ql::gui::app::testing

// Skips (fails under CI) a test whose Redis server is not running.
#define QL_REQUIRE_REDIS_CONFIG(var)                                                       \
    const auto var = ::ql::gui::app::testing::redis_test_config();                         \
    if (!var) {                                                                            \
        if (::ql::test::in_ci()) {                                                         \
            FAIL() << ::ql::test::missing_server_message("QL_TEST_REDIS_PORT");            \
        }                                                                                  \
        GTEST_SKIP() << ::ql::test::missing_server_message("QL_TEST_REDIS_PORT");          \
    }
