// The terminal's editor and result views: a key press in a long highlighted console, and
// storing, drawing and scrolling a result of 100,000 rows.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/term/screen.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/console.hpp"
#include "tui/key_handlers/panels.hpp"
#include "tui/state/result_rows.hpp"
#include "tui/ui/frame.hpp"

namespace {

using namespace ql;

// Measures the cost of whole frames in the terminal interface, drawn into a memory backend of 200
// by 60 cells. Each benchmark builds its state with console_state, changes it through the same
// kind of call in every pass (a routed key, a stored result, a moved selection) and then calls
// draw_frame, so the time covers both the change and the drawing. State and screen live across
// passes, so a pass starts from what the previous one left. Except where storing is itself
// measured, a first frame is drawn before the loop to keep its cost out of the figures.
tui::AppState console_state(std::size_t lines) {
    tui::AppState state = tui::new_app_state({}, false, true, engine::config::QueryTabsState{});
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) {
        // The counter makes each line differ from the others, and the accented letters take more
        // than one byte each in UTF-8, so the text is not plain ASCII.
        text += "SELECT id, name, 'créé' AS label, count(*) FROM orders WHERE total > " + std::to_string(i) +
                " -- line\n";
    }
    state.query_tabs[0].query = text;
    state.query_tabs[0].cursor_position = text.size() / 2;
    state.focus = tui::Focus::Editor;
    return state;
}

// A typed character, then the frame that shows it, flushed to the (memory) terminal.
void BM_KeyPressInConsole5000Lines(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = console_state(5000);
    tui::LoopState loop;
    (void)tui::draw_frame(screen, state, *loop.hit_areas);
    bool type = true;
    for (auto _ : bench) {
        // Typing and deleting take turns, so the text is back to its starting length after every
        // second pass and the cost does not drift with the number of passes.
        const term::KeyEvent key = type ? term::KeyEvent{term::Key::Char, U'x', 0, 0}
                                        : term::KeyEvent{term::Key::Backspace, 0, 0, 0};
        type = !type;
        tui::route_event(state, loop, term::Event{key}, tui::Clock::now());
        // Emptied before each draw, so the buffer holds one frame's output instead of growing for
        // as long as the benchmark runs.
        backend.output.clear();
        (void)tui::draw_frame(screen, state, *loop.hit_areas);
        benchmark::DoNotOptimize(backend.output.data());
    }
}
BENCHMARK(BM_KeyPressInConsole5000Lines)->Unit(benchmark::kMicrosecond);

engine::records::QueryResult big_result(std::size_t rows) {
    engine::records::QueryResult r;
    for (const char* name : {"id", "customer", "email", "total", "created_at"}) {
        r.columns.push_back(engine::records::Column{name, "text", true, false});
    }
    // The 5 is the number of columns pushed above and must change with it: 100,000 rows give
    // 500,000 cells.
    r.rows.reserve(rows * 5, rows * 60);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = std::to_string(i);
        const std::string customer = "customer " + id;
        const std::string email = "user" + id + "@example.com";
        // Totals repeat every 1000 rows: row 1234 gets "234.50". The filtered benchmark relies on
        // this pattern.
        const std::string total = std::to_string(i % 1000) + ".50";
        r.rows.append_row({std::string_view(id), std::string_view(customer), std::string_view(email),
                           std::string_view(total), std::string_view("2026-12-17 10:00:00")});
    }
    r.rows.trim_spare_capacity();
    r.rows_affected = rows;
    return r;
}

// Storing the result (widths, names) and the first full frame after the last row.
void BM_Result100kStoreAndFirstFrame(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = console_state(10);
    auto hits = tui::new_hit_area_list();
    double per_cell = 0;
    for (auto _ : bench) {
        // The result is moved into the state below, so each pass needs a new one; building it is
        // kept off the clock.
        bench.PauseTiming();
        auto result = big_result(100000);
        // The divisor repeats the row count passed above and the five columns of big_result, so
        // all three have to change together.
        per_cell = static_cast<double>(result.rows.held_bytes()) / (100000.0 * 5);
        screen.invalidate();
        bench.ResumeTiming();
        tui::store_result(state, std::move(result), std::nullopt);
        (void)tui::draw_frame(screen, state, *hits);
    }
    bench.counters["held_bytes_per_cell"] = per_cell;
}
// The pass count is fixed because paused time does not count towards the library's time target,
// which could otherwise demand many slow rebuilds of the rows.
BENCHMARK(BM_Result100kStoreAndFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// One row down (the page follows) and the frame that shows it.
void BM_Result100kScrollFrame(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = console_state(10);
    auto hits = tui::new_hit_area_list();
    tui::store_result(state, big_result(100000), std::nullopt);
    (void)tui::draw_frame(screen, state, *hits);
    for (auto _ : bench) {
        tui::move_result_selection(state, 1);
        (void)tui::draw_frame(screen, state, *hits);
    }
}
BENCHMARK(BM_Result100kScrollFrame)->Unit(benchmark::kMicrosecond);

// The same with a filter that every tenth row passes: the rows are scanned each frame.
void BM_Result100kFilteredScrollFrame(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = console_state(10);
    auto hits = tui::new_hit_area_list();
    tui::store_result(state, big_result(100000), std::nullopt);
    // Matches totals whose whole part ends in 0: row 20 holds "20.50" and passes, row 21 holds
    // "21.50" and does not, which leaves 10,000 of the 100,000 rows.
    state.result_filter = "0.50";
    (void)tui::draw_frame(screen, state, *hits);
    for (auto _ : bench) {
        tui::move_result_selection(state, 1);
        (void)tui::draw_frame(screen, state, *hits);
    }
}
BENCHMARK(BM_Result100kFilteredScrollFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
