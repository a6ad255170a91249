// The explorer panel with a large catalogue: frames while scrolling through 20,000 tables in
// 50 open schemas, a frame after each filter keystroke (the rows are rebuilt), and the row
// model of a Redis database whose key tree holds 5,000 keys.
#include "gui/explorer/panel.hpp"
#include "gui/explorer/testing.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>
#include <imgui_internal.h>
#include <optional>
#include <string_view>
#include <fmt/format.h>

namespace {

using namespace ql;
using namespace ql::gui::explorer;
namespace widgets = ql::gui::widgets;

// An open PostgreSQL connection with 50 schemas of 400 tables each, every schema open.
struct Catalogue : testing::ExplorerHarness {
    widgets::HeadlessUi ui{ImVec2(1280.0F, 800.0F)};
    PanelGeometry geometry;

    Catalogue() {
        storage.config.connections = {testing::connection("big", "Clients/Europe")};
        reload();
        auto& open = app->connections["big"];
        open.config = app->config.connections[0];
        for (int s = 0; s < 50; ++s) {
            engine::ops::TableGroup group;
            group.name = fmt::format("schema_{:02}", s);
            for (int t = 0; t < 400; ++t) {
                group.tables.push_back(fmt::format("{}_table_{:03}", t % 3 == 0 ? "order" : "customer", t));
            }
            state.flags.set(schema_node_id("big", group.name), true);
            open.tables.push_back(std::move(group));
        }
        state.flags.set(connection_node_id("big"), true);
    }

    // Where the next frame scrolls the rows to (as the wheel or the scroll bar would).
    std::optional<float> scroll_to;

    void frame() {
        ui.frame([&](widgets::Ui& u) {
            if (scroll_to) {
                for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
                    if (std::string_view(w->Name).find("explorer_rows") != std::string_view::npos) {
                        ImGui::SetScrollY(w, *scroll_to);
                    }
                }
            }
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(320, 780));
            ImGui::Begin("explorer", nullptr, ImGuiWindowFlags_NoDecoration);
            show_explorer_panel(u, *app, state, ExplorerEnv{}, &geometry);
            ImGui::End();
        });
    }
};

void BM_ScrollingFrame20000Tables(benchmark::State& state) {
    Catalogue c;
    c.ui.move(ImVec2(150, 400));
    c.frame();
    c.frame();
    if (c.state.cache.rows->rows.size() < 20000) {
        state.SkipWithError("the tables are not all in the rows");
        return;
    }
    int step = 0;
    float furthest = 0.0F;
    for (auto _ : state) {
        // 60 points further each frame, through the whole list and around again.
        c.scroll_to = static_cast<float>((step++ * 60) % 500000);
        c.frame();
        furthest = std::max(furthest, c.geometry.scroll);
    }
    state.counters["furthest_scroll_pt"] = furthest;
    state.counters["labels"] = static_cast<double>(c.geometry.labels.size());
    state.counters["rows"] = static_cast<double>(c.state.cache.rows->rows.size());
    state.counters["rebuilds"] = static_cast<double>(c.state.cache.rebuilds);
}
BENCHMARK(BM_ScrollingFrame20000Tables)->Unit(benchmark::kMicrosecond);

void BM_FilterKeystrokeFrame20000Tables(benchmark::State& state) {
    Catalogue c;
    c.frame();
    const std::vector<std::string> typed = {"o", "or", "ord", "orde", "order", "order_", "order_t", "order_ta"};
    std::size_t i = 0;
    for (auto _ : state) {
        c.state.filter = typed[i++ % typed.size()];
        c.frame();
    }
    state.counters["rebuilds"] = static_cast<double>(c.state.cache.rebuilds);
}
BENCHMARK(BM_FilterKeystrokeFrame20000Tables)->Unit(benchmark::kMicrosecond);

// The same without a filter change: the frame only hashes the inputs.
void BM_IdleFrame20000Tables(benchmark::State& state) {
    Catalogue c;
    c.frame();
    for (auto _ : state) {
        c.frame();
    }
    state.counters["rebuilds"] = static_cast<double>(c.state.cache.rebuilds);
}
BENCHMARK(BM_IdleFrame20000Tables)->Unit(benchmark::kMicrosecond);

// A Redis database with 5,000 keys in a few namespaces, open in the tree.
void BM_RedisKeyTree5000Keys(benchmark::State& state) {
    testing::ExplorerHarness h;
    h.storage.config.connections = {testing::connection("cache")};
    h.storage.config.connections[0].db_type = engine::config::DbType::Redis;
    h.reload();
    auto& open = h.app->connections["cache"];
    open.config = h.app->config.connections[0];
    open.tables = {{"db0", {}, false}};
    gui::app::RedisKeyTree tree;
    for (int i = 0; i < 5000; ++i) {
        engine::nosql::redis::KeyInfo key;
        key.key = fmt::format("{}:{}:{}", i % 4 == 0 ? "session" : "user", i % 97, i);
        tree.keys.push_back(std::move(key));
    }
    tree.truncated = true;
    open.key_trees[0] = std::move(tree);
    h.state.flags.set(connection_node_id("cache"), true);
    for (auto _ : state) {
        auto rows = build_explorer_rows(explorer_inputs(*h.app, h.state));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_RedisKeyTree5000Keys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
