// Loading and saving a "config.toml" of 1,000 connections, beside what the same work
// costs without our reading rules and writer: the bare TOML parse into a value tree, the
// bare read of the bytes and the bare atomic write. Then the same with the passwords in
// the desktop keyring.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "base/fs.hpp"
#include "engine/config/config.hpp"
#include "engine/config/persisted.hpp"
#include "engine/config/secrets_load.hpp"
#include "engine/secrets/keyring.hpp"
#include "engine/secrets/secrets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ql::engine::config;

constexpr int CONNECTIONS = 1000;

AppConfig big_config() {
    AppConfig config;
    config.theme = "dark";
    config.folders = {"Prod", "Staging/EU"};
    for (int i = 0; i < CONNECTIONS; ++i) {
        ConnectionConfig c;
        c.name = "connection " + std::to_string(i);
        c.db_type = static_cast<DbType>(i % 7);
        c.host = "db" + std::to_string(i) + ".example.internal";
        c.port = static_cast<std::uint16_t>(5432 + i % 100);
        c.username = "user" + std::to_string(i);
        c.password = "secret-" + std::to_string(i);
        c.database = "app";
        c.color = Rgb{static_cast<std::uint8_t>(i % 256), 128, 64};
        c.ssl_mode = SslMode::VerifyFull;
        c.folder = i % 2 == 0 ? "Prod" : "Staging/EU";
        c.hidden_schemas = {"pg_toast", "audit"};
        config.connections.push_back(std::move(c));
    }
    return config;
}

// A temporary configuration folder for the whole run, removed at exit.
class TempConfigDir {
public:
    TempConfigDir() {
        std::string pattern = (fs::temp_directory_path() / "ql-config-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
            ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
        }
    }
    ~TempConfigDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    TempConfigDir(const TempConfigDir&) = delete;
    TempConfigDir& operator=(const TempConfigDir&) = delete;
    [[nodiscard]] bool ok() const { return !dir_.empty(); }

private:
    fs::path dir_;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_SaveConfig(benchmark::State& state) {
    TempConfigDir dir;
    if (!dir.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const AppConfig config = big_config();
    ql::engine::secrets::MemorySecretStore store;
    for (auto _ : state) {
        if (!save_config(config, store, true)) {
            state.SkipWithError("save failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMillisecond);

void BM_LoadConfig(benchmark::State& state) {
    TempConfigDir dir;
    const AppConfig config = big_config();
    ql::engine::secrets::MemorySecretStore store;
    if (!dir.ok() || !save_config(config, store, true)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        auto loaded = load_config(store);
        if (!loaded || loaded->connections.size() != CONNECTIONS) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

// Baselines over the same file.
void BM_WriteAtomicOnly(benchmark::State& state) {
    TempConfigDir dir;
    const auto text = config_to_toml(big_config(), true);
    const auto path = config_file_path();
    if (!dir.ok() || !text || !path) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!ql::base::write_atomic(*path, *text)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}
BENCHMARK(BM_WriteAtomicOnly)->Unit(benchmark::kMillisecond);

void BM_WriteTextOnly(benchmark::State& state) {
    const AppConfig config = big_config();
    for (auto _ : state) {
        auto text = config_to_toml(config, false);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteTextOnly)->Unit(benchmark::kMillisecond);

void BM_ReadBytesAndParseOnly(benchmark::State& state) {
    TempConfigDir dir;
    ql::engine::secrets::MemorySecretStore store;
    const auto path = config_file_path();
    if (!dir.ok() || !path || !save_config(big_config(), store, true)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        const std::string text = read_all(*path);
        auto value = parse_toml(text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadBytesAndParseOnly)->Unit(benchmark::kMillisecond);

// The same configuration through the desktop keyring: the private Secret Service that
// scripts/run-bench starts (it sets QL_BENCH_PRIVATE_KEYRING), never the user's own. The
// first save writes the 1,000 passwords; each load is a new store, as a new process would
// be; the unchanged save follows a load.
struct KeyringRun {
    TempConfigDir dir;
    AppConfig config = big_config();
    std::optional<std::string> skip;

    KeyringRun() {
        const char* private_keyring = std::getenv("QL_BENCH_PRIVATE_KEYRING");
        if (private_keyring == nullptr || std::string_view(private_keyring) != "1") {
            skip = "needs the private Secret Service of scripts/run-bench";
        } else if (!dir.ok()) {
            skip = "no temporary folder";
        }
    }
    // The run, or nothing with the benchmark skipped.
    static KeyringRun* get(benchmark::State& state) {
        static KeyringRun run;
        if (run.skip) {
            state.SkipWithError(run.skip->c_str());
            return nullptr;
        }
        return &run;
    }
};

ql::engine::secrets::KeyringSecretStore new_keyring_store() {
    return ql::engine::secrets::KeyringSecretStore(ql::engine::secrets::secret_service_entries());
}

void BM_KeyringFirstSave(benchmark::State& state) {
    KeyringRun* run = KeyringRun::get(state);
    if (run == nullptr) {
        return;
    }
    for (auto _ : state) {
        auto store = new_keyring_store();
        if (auto saved = save_config(run->config, store, true); !saved) {
            run->skip = "first save failed: " + saved.error();
            state.SkipWithError(run->skip->c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_KeyringFirstSave)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// CPU time (user + system) the Secret Service daemon on the session bus has used, in ms;
// nothing when the bus cannot name its process.
std::optional<double> secret_service_cpu_ms() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        return std::nullopt;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime) follow the parenthesised name, which may hold spaces.
    const auto close = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
        return std::nullopt;
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "daemon_cpu_ms": what the Secret Service itself spends per load, so a figure above the
// goal can be told apart from time spent in this process.
void BM_KeyringLoad(benchmark::State& state) {
    KeyringRun* run = KeyringRun::get(state);
    if (run == nullptr) {
        return;
    }
    const auto daemon_before = secret_service_cpu_ms();
    for (auto _ : state) {
        auto store = new_keyring_store();
        auto loaded = load_config(store);
        if (!loaded || *loaded != run->config) {
            state.SkipWithError(loaded ? "passwords read back differ" : loaded.error().c_str());
            return;
        }
    }
    if (const auto daemon_after = secret_service_cpu_ms(); daemon_before && daemon_after) {
        state.counters["daemon_cpu_ms"] = (*daemon_after - *daemon_before) / static_cast<double>(state.iterations());
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_KeyringLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a front end waits for at start: the file alone, the keyring's secrets then read
// on a thread of their own ("secrets_in_ms": from the start until they are in).
void BM_KeyringStartShown(benchmark::State& state) {
    KeyringRun* run = KeyringRun::get(state);
    if (run == nullptr) {
        return;
    }
    double secrets_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto file = load_config_file();
        if (!file) {
            state.SkipWithError(file.error().c_str());
            return;
        }
        auto store = std::make_shared<ql::engine::secrets::KeyringSecretStore>(
            ql::engine::secrets::secret_service_entries());
        auto load = SecretsLoad::start(*file, [store](AppConfig& config) { return fill_secrets(config, *store); });
        state.PauseTiming();
        const auto* loaded = load->wait();
        secrets_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!*loaded || **loaded != run->config) {
            state.SkipWithError(*loaded ? "passwords read back differ" : loaded->error().c_str());
            return;
        }
        state.ResumeTiming();
    }
    state.counters["secrets_in_ms"] = secrets_ms / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_KeyringStartShown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeyringUnchangedSave(benchmark::State& state) {
    KeyringRun* run = KeyringRun::get(state);
    if (run == nullptr) {
        return;
    }
    auto store = new_keyring_store();
    auto loaded = load_config(store);
    if (!loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (auto saved = save_config(*loaded, store, true); !saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * CONNECTIONS);
}
BENCHMARK(BM_KeyringUnchangedSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
