// The grid body's frame cost while scrolling a page at a time: 1,000 x 300 and 100,000 x 50.
#include "gui/widgets/grid_view.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace ql::gui::widgets;

// Rows and columns must not be 0, since both are used as divisors below. The cells are computed
// while drawing, so no table of data is held.
void scroll_pages(benchmark::State& state, std::size_t rows, std::size_t columns) {
    HeadlessUi ui(ImVec2(1280, 800));
    const WidgetId id = WidgetId::of("grid", 1);
    std::size_t target = 0;
    char buffer[32];
    GridOptions options;
    options.rows = rows;
    options.columns = columns;
    options.header = [](std::size_t c) { return "column_" + std::to_string(c); };
    options.cell = [&](ImDrawList* list, GridCell cell, const Rect& rect) {
        // Cell (30, 7) shows 30 * 31 + 7 = 937. The largest value here, 3,100,018, fits the buffer
        // easily, and n marks the end of the text for AddText.
        const int n = std::snprintf(buffer, sizeof buffer, "%zu", cell.row * 31 + cell.column);
        list->AddText({rect.min.x + 4.0F, rect.min.y + 3.0F}, IM_COL32(224, 224, 224, 255), buffer, buffer + n);
    };
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1280, 800});
        ImGui::Begin("results", nullptr, ImGuiWindowFlags_NoDecoration);
        grid_view(u, id, options);
        ImGui::End();
    };
    // One frame before the loop, so that first-time setup is not measured.
    ui.frame(build);
    for (auto _ : state) {
        // A page down each frame, wrapping at the end, across the columns too.
        target = (target + 30) % rows;
        ui.frame([&](Ui& u) {
            // Asked for ahead of the grid within the same frame. Each page moves 7 columns on: row
            // 30 goes with column 7, row 60 with 14. With 1,000 rows, 990 wraps to 20 and the
            // column returns to 0.
            scroll_to_cell(u, id, {target, (target / 30 * 7) % columns});
            build(u);
        });
    }
}

void BM_Grid1000x300PageScroll(benchmark::State& state) { scroll_pages(state, 1000, 300); }
void BM_Grid100000x50PageScroll(benchmark::State& state) { scroll_pages(state, 100000, 50); }
BENCHMARK(BM_Grid1000x300PageScroll)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Grid100000x50PageScroll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
