// The terminal front end's frames: bytes sent when one cell changes, the CPU cost of a
// full repaint of a large screen, and what an idle loop does on a real pseudo-terminal.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/term/screen.hpp"
#include "lib/term/terminal.hpp"
#include "tui/event_loop.hpp"
#include "tui/ui/frame.hpp"

namespace {

using namespace ql;

// Builds one fixed application state and measures what it costs to show it. The drawing benchmarks
// work in memory: two go through a Screen whose backend collects the output in a string, and one
// passes buffers directly to the encoder. The idle benchmark runs the real event loop on a second
// thread, while the benchmark thread holds the other end of a pseudo-terminal, reads what is sent
// and finally types the quit key. That order matters there: start-up output is discarded before
// counting, and the loop must end before its screen and state are destroyed.
tui::AppState busy_state() {
    tui::AppState state = tui::new_app_state({}, false, true, engine::config::QueryTabsState{});
    for (int i = 0; i < 60; ++i) {
        engine::config::ConnectionConfig c;
        c.name = "connection-" + std::to_string(i);
        // Gives seven folders, team-0 to team-6: 60 = 7 × 8 + 4, so the first four hold nine
        // connections and the others eight.
        c.folder = "team-" + std::to_string(i % 7);
        state.config.connections.push_back(c);
    }
    std::string text;
    for (int i = 0; i < 60; ++i) {
        // The accents, the dash and the emoji take several bytes each in UTF-8, and the emoji is
        // two cells wide, so encoding is not plain ASCII work.
        text += "SELECT id, name, créé_le FROM commandes WHERE total > " + std::to_string(i) + " — 🔍\n";
    }
    state.query_tabs[0].query = text;
    state.focus = tui::Focus::Editor;
    return state;
}

void draw(term::Buffer& buf, tui::AppState& state, tui::HitAreaList& hits) {
    term::Frame frame{buf};
    tui::draw_tui(frame, buf.area(), state, hits);
}

// One cell changes on a 200×60 screen: the bytes of the frame that shows it.
void BM_OneCellChange200x60(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = busy_state();
    // The draw below sends the first whole screen before timing begins, so the frames in the loop
    // carry only differences.
    auto hits = tui::new_hit_area_list();
    (void)screen.draw([&](term::Frame& f) { tui::draw_tui(f, f.area(), state, *hits); });
    std::size_t bytes = 0;
    bool flip = false;
    for (auto _ : bench) {
        flip = !flip;
        // The texts differ in their last character alone. Alternating them gives each frame a
        // change; a constant text would leave nothing to send after the first one.
        state.status = flip ? "Press ? for help!" : "Press ? for help?";
        // Emptied each time, so the size read below is that of a single frame.
        backend.output.clear();
        (void)screen.draw([&](term::Frame& f) { tui::draw_tui(f, f.area(), state, *hits); });
        bytes = backend.output.size();
    }
    bench.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OneCellChange200x60);

// Encoding every cell of a 200×60 frame (what a resize or a resume sends).
void BM_FullRepaintEncode200x60(benchmark::State& bench) {
    tui::AppState state = busy_state();
    auto hits = tui::new_hit_area_list();
    term::Buffer before(term::Rect{0, 0, 200, 60});
    term::Buffer after(term::Rect{0, 0, 200, 60});
    draw(after, state, *hits);
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string out = term::encode_diff(before, after, true);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullRepaintEncode200x60)->MeasureProcessCPUTime();

// A whole full repaint as the loop does it: draw the state and encode everything.
void BM_FullRepaintDrawAndEncode200x60(benchmark::State& bench) {
    term::MemoryBackend backend(term::Size{200, 60});
    term::Screen screen(backend);
    tui::AppState state = busy_state();
    auto hits = tui::new_hit_area_list();
    for (auto _ : bench) {
        // The state stays the same between iterations, so without this later frames would find
        // nothing to send.
        screen.invalidate();
        backend.output.clear();
        (void)screen.draw([&](term::Frame& f) { tui::draw_tui(f, f.area(), state, *hits); });
    }
}
BENCHMARK(BM_FullRepaintDrawAndEncode200x60)->MeasureProcessCPUTime();

// Counts the loop's waits on a real terminal and the bytes it sends while nobody types.
class CountingEvents final : public term::EventSource {
public:
    explicit CountingEvents(term::Terminal& t) : terminal_(t) {}
    std::expected<std::optional<term::Event>, std::string> poll_event(std::chrono::milliseconds timeout) override {
        ++wakeups;
        return terminal_.poll_event(timeout);
    }
    bool take_redraw_request() override { return terminal_.take_redraw_request(); }
    // Atomic because the loop's thread adds to it while the benchmark thread reads it.
    std::atomic<int> wakeups{0};

private:
    term::Terminal& terminal_;
};

void BM_IdleLoopAnimationsOff(benchmark::State& bench) {
    int master = -1, slave = -1;
    // winsize takes rows before columns, the reverse of term::Size: this is 200 columns by 60
    // rows.
    winsize ws{60, 200, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        bench.SkipWithError("openpty failed");
        return;
    }
    double per_second = 0, idle_bytes = 0;
    for (auto _ : bench) {
        auto terminal = term::Terminal::open({}, slave, slave);
        if (!terminal) {
            bench.SkipWithError(terminal.error().c_str());
            break;
        }
        term::Screen screen(**terminal);
        tui::AppState state = busy_state();
        CountingEvents events(**terminal);
        std::thread loop([&] { (void)tui::tui_event_loop(screen, events, state); });
        // Polls with a zero timeout, so it returns once nothing is waiting. Regular calls also
        // keep the pseudo-terminal's buffer from filling up, which would block the loop's writes.
        const auto drain = [&] {
            std::size_t n = 0;
            pollfd p{master, POLLIN, 0};
            char buf[65536];
            while (::poll(&p, 1, 0) > 0) {
                const ssize_t r = ::read(master, buf, sizeof buf);
                if (r <= 0) {
                    break;
                }
                n += static_cast<std::size_t>(r);
            }
            return n;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up and the first frame
        drain();
        const int before = events.wakeups.load();
        const auto seconds = 4;
        std::size_t written = 0;
        for (int i = 0; i < seconds * 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            written += drain();
        }
        // Waits after start-up only: 16 of them in the four seconds give 4 per second.
        per_second = (events.wakeups.load() - before) / static_cast<double>(seconds);
        idle_bytes = static_cast<double>(written);
        (void)::write(master, "\x11", 1);  // Ctrl+Q: the editor has the focus
        // Returns only once the loop has acted on the key written above. The thread uses screen,
        // events and state by reference, so it must finish before they go out of scope.
        loop.join();
        (void)(*terminal)->restore();
        drain();
    }
    bench.counters["wakeups_per_second"] = per_second;
    bench.counters["idle_bytes"] = idle_bytes;
    ::close(master);
    ::close(slave);
}
BENCHMARK(BM_IdleLoopAnimationsOff)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
