// For the window's tests: storage that keeps the configuration in memory and starts with
// no saved consoles and no history.
#pragma once

#include "gui/app/app.hpp"

#include <filesystem>
#include <memory>

namespace ql::gui::testing {

class ConfigOnlyStorage : public app::Storage {
public:
    std::expected<app::AppConfig, std::string> load_config() override { return config; }
    std::expected<void, std::string> save_config(const app::AppConfig& c) override {
        config = c;
        return {};
    }
    std::expected<app::QueryTabsState, std::string> load_consoles() override { return app::QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const app::QueryTabsState&) override { return {}; }
    std::expected<app::History, std::string> load_history() override { return app::History{}; }
    std::expected<void, std::string> save_history(const app::History&) override { return {}; }
    app::AppConfig config;
};

// Storage whose configuration holds one SQLite connection, "lite", over `file`.
inline std::unique_ptr<ConfigOnlyStorage> sqlite_storage(const std::filesystem::path& file) {
    auto storage = std::make_unique<ConfigOnlyStorage>();
    engine::config::ConnectionConfig lite;
    lite.name = "lite";
    lite.db_type = engine::config::DbType::SQLite;
    lite.database = file.string();
    storage->config.connections = {lite};
    return storage;
}

}  // namespace ql::gui::testing
