// The result grid as users run it: a frame of a 1,000 x 300 result while the cursor pages
// through it, and the quick filter and local sort of 1,000 x 50 (and 100,000 x 50) rows.
#include "gui/grid/mod.hpp"
#include "gui/value_panel/panel_view.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>

namespace {

using namespace ql::gui;

// Even columns are int4 and odd ones text. The values come from fixed arithmetic without a random
// source, so every run works on the same data.
grid::QueryResult make_result(std::size_t rows, std::size_t columns) {
    grid::QueryResult r;
    for (std::size_t c = 0; c < columns; ++c) r.columns.push_back({fmt::format("column_{}", c), c % 2 ? "text" : "int4"});
    // `cells` owns the text of the current row and `views` points into it. Both are reused for the
    // next row, so append_row must be done with the text when it returns.
    std::vector<std::string> cells(columns);
    std::vector<std::string_view> views(columns);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < columns; ++c) {
            // The large multipliers scatter neighbouring rows, so the input is not already sorted.
            // Row 2, column 1 gives (2 * 7919 + 1) % 1000 = 839, the text "Name 839 of row 2"; row
            // 1, column 0 gives 4729.
            cells[c] = c % 2 ? fmt::format("Name {} of row {}", (i * 7919 + c) % 1000, i) : fmt::format("{}", (i * 104729 + c) % 100000);
            // Renewed after each assignment, because the string may have moved its buffer and its
            // length may have changed.
            views[c] = cells[c];
        }
        r.rows.append_row(views);
    }
    return r;
}

void BM_ResultGrid1000x300PageScroll(benchmark::State& state) {
    const grid::QueryResult result = make_result(1000, 300);
    widgets::HeadlessUi ui(ImVec2(1280, 800));
    const widgets::WidgetId id = widgets::WidgetId::of("bench_grid");
    grid::GridState grid;
    grid::GridInput input;
    input.result = &result;
    // The result stays the same for the whole run, so its generation does too.
    input.result_generation = 1;
    input.editable = true;
    const auto build = [&](widgets::Ui& u) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1280, 800});
        ImGui::Begin("results", nullptr, ImGuiWindowFlags_NoDecoration);
        grid::show_grid(u, id, grid, input);
        ImGui::End();
    };
    // One frame outside the timing, so that first-time setup does not count as scrolling.
    ui.frame(build);
    std::size_t row = 0;
    for (auto _ : state) {
        // A page down (and a few columns right) each frame, wrapping at the end.
        row = (row + 30) % 1000;
        // Each page of 30 rows moves the cursor 7 columns: row 30 goes with column 7, row 990 with
        // column 231. The next step wraps to row 20, where 20 / 30 is 0 and the column starts
        // again at 0.
        grid.cursor = {grid::RowKind::Row, row, (row / 30 * 7) % 300};
        grid.scroll_to_cursor = true;
        ui.frame(build);
    }
}
BENCHMARK(BM_ResultGrid1000x300PageScroll)->Unit(benchmark::kMicrosecond);

// Shared body of the filter and sort benchmarks; the benchmark argument is the number of rows.
// There is no budget in the call, unlike in the sliced benchmark below.
void order(benchmark::State& state, bool sort, std::string filter) {
    const grid::QueryResult result = make_result(static_cast<std::size_t>(state.range(0)), 50);
    grid::GridState grid;
    grid.filter = std::move(filter);
    // Index 1 is the first text column, as odd columns hold text.
    if (sort) grid.sort = std::make_pair(std::size_t{1}, true);
    std::size_t kept = 0;
    for (auto _ : state) {
        // Set in every iteration, so that the order is worked out again and not kept from the
        // iteration before.
        grid.order_dirty = true;
        grid::sort_grid_rows(grid, result, 1);
        kept = grid.display_order.size();
    }
    state.counters["kept"] = static_cast<double>(kept);
}

// The words around the number keep 142 and 420 from matching. The cells start with a capital N, so
// matches depend on case being ignored. In that case 25 rows of every 1,000 stay, as each of the
// 25 text columns hits 42 in one row: 2,500 of 100,000.
void BM_QuickFilter(benchmark::State& state) { order(state, false, "name 42 of"); }
void BM_SortTextColumn(benchmark::State& state) { order(state, true, ""); }
BENCHMARK(BM_QuickFilter)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortTextColumn)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// What the grid does for a large result: the filter and sort a slice per frame with the
// frame budget; counts the frames and the longest slice.
void BM_SlicedFilterAndSort100000x50(benchmark::State& state) {
    const grid::QueryResult result = make_result(100000, 50);
    grid::GridState grid;
    grid.filter = "name 42 of";
    grid.sort = std::make_pair(std::size_t{1}, true);
    double frames = 0;
    double longest = 0;
    for (auto _ : state) {
        grid.order_dirty = true;
        // Drops unfinished work, so that each iteration begins with the first slice.
        grid.order_work.reset();
        int n = 0;
        bool done = false;
        // Each call stands for one frame and returns false while work remains. The dirty flag is
        // set once before the loop, since the later calls continue the same ordering.
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            done = grid::sort_grid_rows(grid, result, 1, grid::order_budget(result));
            longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ++n;
        }
        // The frame count is that of the last iteration, while the longest slice is kept over all
        // of them.
        frames = n;
    }
    state.counters["frames"] = frames;
    state.counters["longest_ms"] = longest;
}
BENCHMARK(BM_SlicedFilterAndSort100000x50)->Unit(benchmark::kMillisecond);

// The value panel showing one multi-megabyte JSON cell: the frame that loads it (indent,
// lay out) and the frames after it.
void value_panel_frames(benchmark::State& state, bool reload, bool editable = true, bool json_value = true) {
    grid::QueryResult result;
    result.columns = {{"id", "int4", false, true}, {"doc", "jsonb"}};
    std::string json = "[";
    // The size is tested before each append, so the text ends slightly above 5,000,000 bytes. The
    // comma goes before every element but the first: [{"n":0,"s":"value 0"},{"n":1,"s":"value 1"}
    // and so on.
    for (int i = 0; json.size() < 5'000'000; ++i) json += fmt::format("{}{{\"n\":{},\"s\":\"value {}\"}}", i ? "," : "", i, i);
    json += "]";
    if (!json_value) json[0] = '(';  // the same size, not JSON: shown as it is
    result.rows.append_row(std::vector<std::string_view>{"1", json});
    grid::GridState grid;
    // Puts the single row into the display order before the first frame is drawn.
    grid::sort_grid_rows(grid, result, 1);
    widgets::HeadlessUi ui(ImVec2(1280, 800));
    value_panel::ValuePanelState panel;
    value_panel::PanelContext context;
    context.current = fk::ValueCellKey{0, 0, 1, 1, 0};
    // Answers every key with the same cell. The target holds pointers to the local grid and
    // result, so both have to outlive the frames that use the context.
    context.find_target = [&](const fk::ValueCellKey& key) -> std::optional<value_panel::ValueTarget> {
        return value_panel::ValueTarget{key, &grid, &result, 1, &result.columns[1], editable};
    };
    const auto build = [&](widgets::Ui& u) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({420, 800});
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        value_panel::show_value_panel(u, panel, context);
        ImGui::End();
    };
    // Loads the value outside the timing. Without `reload`, the loop then measures only frames
    // that find it already loaded.
    ui.frame(build);
    for (auto _ : state) {
        if (reload) ++grid.edit_counter;  // another value: loaded and laid out again
        ui.frame(build);
    }
}
// Reformatting alone, on the same text as the panel benchmarks build. Set beside the JSON load
// time, it shows how much of that frame goes to indenting.
void BM_ReformatJson5MB(benchmark::State& state) {
    std::string json = "[";
    for (int i = 0; json.size() < 5'000'000; ++i) json += fmt::format("{}{{\"n\":{},\"s\":\"value {}\"}}", i ? "," : "", i, i);
    json += "]";
    for (auto _ : state) benchmark::DoNotOptimize(value_panel::reformat_json(json, true));
}
BENCHMARK(BM_ReformatJson5MB)->Unit(benchmark::kMillisecond);

void BM_ValuePanel5MBJsonLoad(benchmark::State& state) { value_panel_frames(state, true); }
void BM_ValuePanel5MBJsonSteady(benchmark::State& state) { value_panel_frames(state, false); }
BENCHMARK(BM_ValuePanel5MBJsonLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuePanel5MBJsonSteady)->Unit(benchmark::kMicrosecond);
// The first byte is no longer a bracket, so the text fails as JSON while its length stays equal.
// The difference from the JSON load is then due to how the content is handled, not to its size.
void BM_ValuePanel5MBTextLoad(benchmark::State& state) { value_panel_frames(state, true, true, false); }
BENCHMARK(BM_ValuePanel5MBTextLoad)->Unit(benchmark::kMillisecond);
void BM_ValuePanel5MBJsonReadOnlySteady(benchmark::State& state) { value_panel_frames(state, false, false); }
BENCHMARK(BM_ValuePanel5MBJsonReadOnlySteady)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
