// The code editor's frame costs: a keystroke in a 200 KB coloured console (input, relayout,
// drawing the visible rows) and the first frame of a 10 MB read-only value.
#include "engine/sql/lexer.hpp"
#include "gui/widgets/text_editor.hpp"
#include "gui/widgets/headless.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace ql::gui;
using namespace ql::gui::widgets;

// Repeats numbered statements until there are enough, then cuts to exactly the given size, so the
// last line may end midway. For i = 1 the line holds 'é value 1' and total > 7.
std::string console_text(std::size_t bytes) {
    std::string t;
    int i = 0;
    while (t.size() < bytes) {
        t += "SELECT id, name, 'é value " + std::to_string(i) + "' AS label FROM orders WHERE total > " +
             std::to_string(i * 7) + " ORDER BY id; -- note\n";
        ++i;
    }
    t.resize(bytes);
    return t;
}

// Colours by the SQL lexer, as the consoles do.
void colour_sql(LayoutJob& job) {
    // Indexed by the token's kind, so it needs an entry for every kind the lexer can return, in
    // the order of the enum.
    static constexpr ImU32 kPalette[] = {IM_COL32(198, 139, 255, 255), IM_COL32(242, 201, 76, 255),  IM_COL32(140, 211, 140, 255),
                                         IM_COL32(108, 199, 232, 255), IM_COL32(240, 124, 124, 255), IM_COL32(128, 128, 128, 255),
                                         IM_COL32(224, 224, 224, 255), IM_COL32(127, 216, 200, 255), IM_COL32(160, 160, 160, 255),
                                         IM_COL32(224, 224, 224, 255)};
    for (const auto& token : ql::engine::sql::sql_tokenize(job.text)) {
        const ImU32 c = kPalette[static_cast<int>(token.kind)];
        // Neighbours of one colour become one section, which keeps the list short. Entries 6 and 9
        // are the same grey, so tokens of those two kinds merge too. Extending the end also covers
        // any text between the two tokens.
        if (!job.sections.empty() && job.sections.back().colour == c) {
            job.sections.back().end = token.end;
        } else {
            job.sections.push_back({token.start, token.end, c});
        }
    }
}

// Position and size are set on every frame, so the same area is drawn each time.
void draw_editor(Ui& u, WidgetId id, std::string& text, const editor::EditorOptions& options) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1000, 700});
    ImGui::Begin("console", nullptr, ImGuiWindowFlags_NoDecoration);
    editor::text_editor(u, id, text, options);
    ImGui::End();
}

// The first frame and the click are outside the measurement: the editor has to exist before it can
// be clicked, and it needs the focus to receive the typed text. The text grows as the loop runs,
// so the bytes counter ends at 204,800 plus what was typed.
void BM_KeystrokeIn200KbConsole(benchmark::State& state) {
    HeadlessUi ui(ImVec2(1000, 700));
    std::string text = console_text(200 * 1024);
    const WidgetId id = WidgetId::of("console", 1);
    editor::EditorOptions options;
    options.colouring = colour_sql;
    const auto build = [&](Ui& u) { draw_editor(u, id, text, options); };
    ui.frame(build);
    ui.click({20.0F, 20.0F});
    for (int i = 0; i < 5; ++i) ui.frame(build);
    for (auto _ : state) {
        ui.type("x");
        ui.frame(build);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_KeystrokeIn200KbConsole)->Unit(benchmark::kMillisecond);

void BM_Open10MbReadOnlyValue(benchmark::State& state) {
    HeadlessUi ui(ImVec2(1000, 700));
    std::string text = console_text(10 * 1024 * 1024);
    editor::EditorOptions options;
    options.read_only = true;
    int n = 0;
    for (auto _ : state) {
        // A new id each time, so the editor finds nothing kept from the iteration before and does
        // the work of a first frame again.
        const WidgetId id = WidgetId::of("value", ++n);
        ui.frame([&](Ui& u) { draw_editor(u, id, text, options); });
        state.PauseTiming();
        // Drops what is stored under this id, so that state for a 10 MB text does not pile up over
        // the iterations. The timer is paused for it.
        ui.context().memory().remove(id.with("editor"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Open10MbReadOnlyValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
