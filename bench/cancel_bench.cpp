// How fast a running statement gives up once its caller stops it: a long PostgreSQL sleep
// through execute_query, stopped 100 ms in. The figure is the time from the stop request
// to the call's return (goal: well under 200 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"

namespace {

using namespace std::chrono_literals;
using ql::engine::db::DbConnection;

// host, port, user, password and database of a postgresql:// URL of the test servers.
std::optional<ql::engine::config::ConnectionConfig> config_from_env() {
    const char* url = std::getenv("QL_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
        return std::nullopt;
    }
    // The URL is cut from the outside in: scheme, query, user part, database, then host and port.
    // It must hold "://", a user part before '@' and a numeric port, as each cut relies on its
    // mark.
    std::string rest = url;
    rest = rest.substr(rest.find("://") + 3);
    rest = rest.substr(0, rest.find('?'));
    ql::engine::config::ConnectionConfig config;
    // The last '@' ends the user part, so a password may hold one: "u:p@ss@h:5432/db" gives
    // "u:p@ss" and "h:5432/db". The first ':' then ends the user name, so the password may hold
    // colons too.
    const auto at = rest.rfind('@');
    const std::string user_info = rest.substr(0, at);
    std::string host_part = rest.substr(at + 1);
    config.username = user_info.substr(0, user_info.find(':'));
    config.password = user_info.substr(user_info.find(':') + 1);
    const auto slash = host_part.find('/');
    config.database = slash == std::string::npos ? "" : host_part.substr(slash + 1);
    host_part = host_part.substr(0, slash);
    config.host = host_part.substr(0, host_part.rfind(':'));
    config.port = static_cast<std::uint16_t>(std::stoi(host_part.substr(host_part.rfind(':') + 1)));
    config.ssl_mode = ql::engine::config::SslMode::Disable;
    return config;
}

void BM_CancelPgSleep(benchmark::State& state) {
    const auto config = config_from_env();
    if (!config) {
        state.SkipWithError("QL_TEST_PG_URL is not set");
        return;
    }
    ql::base::Runtime runtime(0, 4);
    auto connection = ql::engine::db::connect(std::nullopt, *config, {}, runtime);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return;
    }
    double worst_ms = 0;
    for (auto _ : state) {
        std::stop_source stop;
        std::chrono::steady_clock::time_point stopped_at;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(100ms);
            // Read before the request, so whatever request_stop does before it returns counts in
            // the figure.
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        auto result =
            ql::engine::db::execute_query(std::nullopt, *connection, "SELECT pg_sleep(60)", stop.get_token());
        // Read before the join, so the stopper thread's end is not counted. stopped_at is read
        // only after the join, which makes the other thread's write visible here.
        const auto returned = std::chrono::steady_clock::now();
        stopper.join();
        if (result) {
            state.SkipWithError("the sleep was not interrupted");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(returned - stopped_at).count();
        worst_ms = std::max(worst_ms, ms);
        // The library takes seconds: 5 ms is passed as 0.005.
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["worst_ms"] = worst_ms;
}
// Manual time leaves the 100 ms wait out of the figure. The count is fixed because the library
// would otherwise choose it from the short measured times, while each iteration really lasts over
// 100 ms.
BENCHMARK(BM_CancelPgSleep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
