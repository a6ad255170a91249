// What the transfer benchmarks share: connections to the test servers from their
// QL_TEST_* variables, and a sampler of the process's resident memory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine/config/config.hpp"

namespace ql::bench {

[[nodiscard]] inline std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// The saved-connection form of the test server whose variables start with `prefix`
// ("QL_TEST_PG" or "QL_TEST_MYSQL"); none when they are not set.
[[nodiscard]] inline std::optional<engine::config::ConnectionConfig> server_config(
    const std::string& prefix, engine::config::DbType type) {
    auto host = env_text((prefix + "_HOST").c_str());
    auto port = env_text((prefix + "_PORT").c_str());
    if (!host || !port) {
        return std::nullopt;
    }
    engine::config::ConnectionConfig config;
    config.name = "bench";
    config.db_type = type;
    config.host = *host;
    config.port = static_cast<std::uint16_t>(std::atoi(port->c_str()));
    config.username = env_text((prefix + "_USER").c_str());
    config.password = env_text((prefix + "_PASSWORD").c_str());
    config.database = env_text((prefix + "_DB").c_str()).value_or("");
    config.ssl_mode = engine::config::SslMode::Disable;
    return config;
}

[[nodiscard]] inline std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident size every few milliseconds while alive: the peak above the
// size at the start.
class RssPeak {
public:
    RssPeak() : base_(resident_bytes()), peak_(base_) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const std::uint64_t now = resident_bytes();
                if (now > peak_.load()) {
                    peak_.store(now);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    [[nodiscard]] double growth_mb() {
        thread_.request_stop();
        thread_.join();
        return static_cast<double>(peak_.load() - base_) / (1024.0 * 1024.0);
    }

private:
    std::uint64_t base_;
    std::atomic<std::uint64_t> peak_;
    std::jthread thread_;
};

}  // namespace ql::bench
