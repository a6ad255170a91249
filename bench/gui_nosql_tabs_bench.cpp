// The window's Redis keys tab and MongoDB documents tab on large data: the first keys page
// and the explorer's capped key tree of a 1,000,000-key database (job, answer applied to the
// tab, key list grid built, and for the tree the namespace tree), the peak memory of opening
// a 100 MiB string (job, answer applied, keys tab drawn), and a 500-document page of 200
// dotted fields from the job's end to a drawn frame (answer applied, grid drawn).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/redis/keys.hpp"
#include "engine/nosql/redis/redis.hpp"
#include "gui/app/explorer_data.hpp"
#include "gui/tabs/views/nosql_view.hpp"
#include "gui/widgets/headless.hpp"
#include "gui/worker/nosql_jobs.hpp"
#include "transfer_bench_support.hpp"

namespace {

namespace redis = ql::engine::nosql::redis;
namespace mongo = ql::engine::nosql::mongo;
namespace worker = ql::gui::worker;
namespace tabs = ql::gui::tabs;
namespace app = ql::gui::app;

// The benchmark owns these databases of the test server.
constexpr std::uint8_t MILLION_DB = 9;
constexpr std::uint64_t MILLION = 1'000'000;
constexpr std::uint8_t BIG_DB = 13;
constexpr std::size_t BIG = 100 * 1024 * 1024;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

std::shared_ptr<redis::RedisHandle> redis_handle(std::uint8_t db) {
    if (env("QL_TEST_REDIS_PORT") == nullptr) {
        return nullptr;
    }
    redis::RedisParams params;
    params.client.host = "127.0.0.1";
    params.client.port = static_cast<std::uint16_t>(std::atoi(env("QL_TEST_REDIS_PORT")));
    if (const char* pw = env("QL_TEST_REDIS_PASSWORD")) {
        params.client.password = pw;
    }
    params.client.db = db;
    return std::make_shared<redis::RedisHandle>(std::move(params), db);
}

std::shared_ptr<ql::engine::db::DbConnection> redis_connection() {
    auto handle = redis_handle(MILLION_DB);
    if (!handle) {
        return nullptr;
    }
    // Fill once: a million keys in namespaces of a thousand.
    auto connection = redis::redis_connection(handle, MILLION_DB);
    if (!connection) {
        return nullptr;
    }
    auto size = redis::redis_run_command(*connection, *handle, {"DBSIZE"});
    if (!size || redis::reply_as_i64(*size).value_or(0) != static_cast<std::int64_t>(MILLION)) {
        (void)redis::redis_run_command(*connection, *handle, {"FLUSHDB"});
        for (std::uint64_t start = 0; start < MILLION; start += 100'000) {
            (void)redis::redis_run_command(
                *connection, *handle,
                {"EVAL",
                 fmt::format("for i={},{} do redis.call('SET', 'ns' .. (i % 1000) .. ':key:' .. i, 'v') end", start,
                             start + 99'999),
                 "0"});
        }
    }
    return std::make_shared<ql::engine::db::DbConnection>(
        ql::engine::db::DbConnection::Redis{std::move(handle)});
}

void KeysTabFirstPageOfAMillionKeys(benchmark::State& state) {
    auto connection = redis_connection();
    if (!connection) {
        state.SkipWithError("QL_TEST_REDIS_PORT is not set");
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto event = worker::job_redis_keys_page("*", std::nullopt, connection, 0, 1, 1, MILLION_DB)({});
        auto keys = tabs::new_keys_state(MILLION_DB);
        tabs::apply_keys_page(keys, std::move(std::get<worker::KeysPage>(event).result));
        listed = keys.keys.size();
        benchmark::DoNotOptimize(keys.keys_grid);
    }
    state.counters["keys_listed"] = static_cast<double>(listed);
}
BENCHMARK(KeysTabFirstPageOfAMillionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExplorerKeyTreeOfAMillionKeys(benchmark::State& state) {
    auto connection = redis_connection();
    if (!connection) {
        state.SkipWithError("QL_TEST_REDIS_PORT is not set");
        return;
    }
    std::size_t held = 0;
    for (auto _ : state) {
        auto event = app::job_key_tree(connection, "r", MILLION_DB, 1)({});
        auto& list = *std::get<worker::KeyTree>(event).result;
        held = list.keys.size();
        benchmark::DoNotOptimize(redis::redis_key_tree(list.keys));
    }
    state.counters["keys_held"] = static_cast<double>(held);
}
BENCHMARK(ExplorerKeyTreeOfAMillionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a 100 MiB string in the keys tab: the window's job reads it, its answer is
// applied to the tab and the tab is drawn. The peak memory this adds, as a multiple of
// the value, and what the tab shows of it.
void KeysTabOpensA100MiBString(benchmark::State& state) {
    auto handle = redis_handle(BIG_DB);
    if (!handle) {
        state.SkipWithError("QL_TEST_REDIS_PORT is not set");
        return;
    }
    auto made = redis::redis_connection(handle, BIG_DB);
    auto length = made ? redis::redis_run_command(*made, *handle, {"STRLEN", "big"}) : std::unexpected(made.error());
    if (!length || redis::reply_as_i64(*length).value_or(0) != static_cast<std::int64_t>(BIG)) {
        (void)redis::redis_run_command(*made, *handle, {"SET", "big", std::string(BIG, 'x')});
    }
    auto connection = std::make_shared<ql::engine::db::DbConnection>(ql::engine::db::DbConnection::Redis{handle});
    ql::gui::widgets::HeadlessUi ui({1600.0F, 1000.0F});
    std::size_t peak = 0;
    std::size_t shown = 0;
    for (auto _ : state) {
        ql::gui::tabs::Tab tab;
        tab.id = 1;
        tab.kind = tabs::new_keys_state(BIG_DB);
        auto& keys = *tab.keys();
        (void)tabs::select_key(keys, "big");
        peak = ql::bench::peak_growth([&] {
            auto event = worker::job_redis_key_value("big", connection, 0, 1, 1, BIG_DB)({});
            tabs::apply_key_value(keys, "big", std::move(std::get<worker::KeyValue>(event).value));
            ui.frame([&](ql::gui::widgets::Ui& u) {
                ImGui::Begin("bench");
                (void)tabs::show_keys_tab(u, tab, tabs::NosqlTabContext{.connected = true});
                ImGui::End();
            });
        });
        shown = keys.string_text.size();
        if (!keys.string_preview || !keys.value) {
            state.SkipWithError("the value was not read as a preview");
            return;
        }
    }
    state.counters["peak_x_value"] = static_cast<double>(peak) / static_cast<double>(BIG);
    state.counters["shown_KiB"] = static_cast<double>(shown) / 1024.0;
}
BENCHMARK(KeysTabOpensA100MiBString)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 500 documents, each with 200 leaf fields: under 20 nested documents ("g7.f3", shown as
// 20 document columns) or, `flat`, as 200 top-level fields named "g7.f3" (200 columns).
worker::DocumentsGrid wide_page(bool flat) {
    std::vector<mongo::BsonDoc> documents;
    for (int d = 0; d < 500; ++d) {
        mongo::BsonDoc doc;
        BSON_APPEND_INT32(doc.raw(), "_id", d);
        for (int g = 0; g < 20 && flat; ++g) {
            for (int f = 0; f < 10; ++f) {
                const std::string field = fmt::format("g{}.f{}", g, f);
                const std::string value = fmt::format("value {} {}", d, f);
                bson_append_utf8(doc.raw(), field.c_str(), -1, value.c_str(), -1);
            }
        }
        for (int g = 0; g < 20 && !flat; ++g) {
            bson_t group;
            const std::string name = fmt::format("g{}", g);
            bson_append_document_begin(doc.raw(), name.c_str(), -1, &group);
            for (int f = 0; f < 10; ++f) {
                const std::string field = fmt::format("f{}", f);
                const std::string value = fmt::format("value {} {}", d, f);
                bson_append_utf8(&group, field.c_str(), -1, value.c_str(), -1);
            }
            bson_append_document_end(doc.raw(), &group);
        }
        documents.push_back(std::move(doc));
    }
    auto [grid, docs] = mongo::documents_to_grid(std::move(documents), false, std::chrono::steady_clock::now());
    return worker::DocumentsGrid{std::move(grid), std::move(docs)};
}

void DocumentsPageFromJobEndToFrame(benchmark::State& state) {
    const worker::DocumentsGrid page = wide_page(state.range(0) != 0);
    ql::gui::widgets::HeadlessUi ui({1600.0F, 1000.0F});
    ql::gui::tabs::Tab tab;
    tab.id = 1;
    tab.kind = tabs::new_documents_state("d", "c");
    for (auto _ : state) {
        state.PauseTiming();
        worker::DocumentsGrid arrived = page;  // what the event hands over
        state.ResumeTiming();
        tabs::apply_documents_page(*tab.documents(), std::move(arrived));
        ui.frame([&](ql::gui::widgets::Ui& u) {
            ImGui::Begin("bench");
            (void)tabs::show_documents_tab(u, tab, tabs::NosqlTabContext{.connected = true});
            ImGui::End();
        });
    }
    state.counters["columns"] = static_cast<double>(page.grid.columns.size());
}
BENCHMARK(DocumentsPageFromJobEndToFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// For reference: the grid built inside the job from the same documents.
void DocumentsGridBuiltInTheJob(benchmark::State& state) {
    const worker::DocumentsGrid page = wide_page(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto documents = page.documents;
        state.ResumeTiming();
        benchmark::DoNotOptimize(mongo::documents_to_grid(std::move(documents), false, std::chrono::steady_clock::now()));
    }
}
BENCHMARK(DocumentsGridBuiltInTheJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
