// CPU time of one window frame of the gallery sheet (every toolkit facility on screen),
// from feeding input to ImGui's finished draw lists; the GPU's part is not counted.
#include "gallery.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace ql::gui;

void frame_of_sheet(benchmark::State& state, bool dialog) {
    widgets::HeadlessUi ui;
    gallery::GalleryState sheet;
    sheet.dialog = dialog;
    widgets::apply_theme(ui.context().theme(), widgets::Theme::Dark);
    const auto build = [&](widgets::Ui& u) { gallery::draw_gallery(u, sheet); };
    for (int i = 0; i < 10; ++i) {
        ui.frame(build);
    }
    int vertices = 0;
    for (auto _ : state) {
        ui.move(ImVec2(640.0F, static_cast<float>(100 + state.iterations() % 400)));  // the pointer moves: a real redraw
        const widgets::FrameOutput out = ui.frame(build);
        vertices = out.draw_data->TotalVtxCount;
        benchmark::DoNotOptimize(vertices);
    }
    state.counters["vertices"] = vertices;
}

void BM_GallerySheetFrame(benchmark::State& state) { frame_of_sheet(state, false); }
void BM_GallerySheetWithDialogFrame(benchmark::State& state) { frame_of_sheet(state, true); }
BENCHMARK(BM_GallerySheetFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GallerySheetWithDialogFrame)->Unit(benchmark::kMicrosecond);

// What a new window pays before its first frame: building the six text styles with the
// icon and symbol fonts into one atlas.
void BM_FontAtlasBuild(benchmark::State& state) {
    widgets::FakeClipboard clipboard;
    for (auto _ : state) {
        widgets::UiContext context(clipboard);
        benchmark::DoNotOptimize(context.fonts().font(widgets::TextStyle::Body));
    }
}
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
