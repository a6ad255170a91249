// What the transfer benchmarks share: connections to the test servers from their
// QL_TEST_* variables, PostgreSQL's own loader, and a sampler of the process's resident
// memory.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/config/config.hpp"

namespace ql::bench {

// Resident memory of this process from /proc/self/status, in bytes: "VmRSS:" now,
// "VmHWM:" its peak.
[[nodiscard]] inline std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + field.size(), nullptr, 10)) * 1024;
        }
    }
    return 0;
}

// The peak resident memory that `work` adds to what the process held before it, in bytes.
template <typename Work>
[[nodiscard]] std::size_t peak_growth(Work&& work) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::size_t before = status_bytes("VmRSS:");
    work();
    const std::size_t peak = status_bytes("VmHWM:");
    return peak > before ? peak - before : 0;
}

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

// A libpq connection of its own to the server of `config`.
[[nodiscard]] inline std::unique_ptr<PGconn, decltype(&PQfinish)> pg_connect(
    const engine::config::ConnectionConfig& config) {
    const std::string port = std::to_string(config.port.value_or(5432));
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {config.host.value_or("").c_str(), port.c_str(),
                            config.username.value_or("").c_str(), config.password.value_or("").c_str(),
                            config.database.c_str(), "disable", nullptr};
    return {PQconnectdbParams(keys, values, 0), &PQfinish};
}

// "COPY {target} FROM STDIN WITH CSV HEADER" fed the file as it is read, as psql's \copy does.
[[nodiscard]] inline std::expected<void, std::string> pg_copy_file(PGconn* conn, const std::string& target,
                                                                  const std::filesystem::path& file) {
    const std::string sql = "COPY " + target + " FROM STDIN WITH CSV HEADER";
    std::unique_ptr<PGresult, decltype(&PQclear)> started(PQexec(conn, sql.c_str()), &PQclear);
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
        return std::unexpected(std::string(PQerrorMessage(conn)));
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    std::vector<char> chunk(1 << 16);
    std::size_t got = 0;
    while (in && (got = std::fread(chunk.data(), 1, chunk.size(), in.get())) > 0) {
        PQputCopyData(conn, chunk.data(), static_cast<int>(got));
    }
    PQputCopyEnd(conn, nullptr);
    std::string error;
    while (PGresult* rest = PQgetResult(conn)) {
        if (PQresultStatus(rest) != PGRES_COMMAND_OK) {
            error = PQresultErrorMessage(rest);
        }
        PQclear(rest);
    }
    if (!error.empty()) {
        return std::unexpected(error);
    }
    return {};
}

[[nodiscard]] inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[nodiscard]] inline std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident size every few milliseconds while alive: the peak above the
// size at the start, and the peak itself (the whole process's resident memory).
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
        stop();
        return static_cast<double>(peak_.load() - base_) / (1024.0 * 1024.0);
    }
    [[nodiscard]] double peak_mb() {
        stop();
        return static_cast<double>(peak_.load()) / (1024.0 * 1024.0);
    }

private:
    void stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }

    std::uint64_t base_;
    std::atomic<std::uint64_t> peak_;
    std::jthread thread_;
};

}  // namespace ql::bench
