// Process start to first frame presented, under a private Xvfb: the gallery program is
// spawned, draws the sheet once and reports its split (window and GL, fonts, first frame).
#include "xvfb_support.hpp"

#include <benchmark/benchmark.h>

#include <regex>

namespace {

using namespace ql_test;

// Each round runs a whole new gallery process, so nothing the program keeps in memory survives
// into the next round. The child measures itself and prints its timings to its log; this function
// parses that line after the exit.
void BM_StartToFirstFrame(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "ql-gui-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so the string has to be writable and is read
    // again below as the folder.
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path root = pattern;
    Child xvfb;
    const auto number = start_xvfb(xvfb, root / "xvfb.log");
    if (!number) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // The group order is the contract with the gallery's output: 1 to 3 feed the averages, 4 is
    // the round's time.
    const std::regex re("window=([0-9.]+) fonts=([0-9.]+) app_and_frame=([0-9.]+) since_spawn=([0-9.]+)");
    double window = 0;
    double fonts = 0;
    double frame = 0;
    for (auto _ : state) {
        // Read before the spawn and handed down in QL_SPAWN_NS, so the child can count process
        // creation in its since_spawn figure.
        const auto spawned =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        Child gallery;
        const fs::path log = root / "gallery.log";
        gallery.spawn({QL_GALLERY, "--first-frame"},
                      {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(*number), "HOME=" + root.string(),
                       "QL_SPAWN_NS=" + std::to_string(spawned)},
                      log);
        // The log is read only after the exit, when the child can write no more to it.
        if (gallery.wait_exit(std::chrono::seconds(30)) != 0) {
            state.SkipWithError(("gallery failed: " + read_file(log)).c_str());
            break;
        }
        const std::string out = read_file(log);
        std::smatch m;
        if (!std::regex_search(out, m, re)) {
            state.SkipWithError(("no timings: " + out).c_str());
            break;
        }
        window += std::stod(m[1]);
        fonts += std::stod(m[2]);
        frame += std::stod(m[3]);
        // The gallery reports milliseconds and SetIterationTime takes seconds: 250 becomes 0.25.
        state.SetIterationTime(std::stod(m[4]) / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["window_gl_ms"] = window / n;
        state.counters["fonts_ms"] = fonts / n;
        state.counters["first_frame_ms"] = frame / n;
    }
    xvfb.terminate();
    fs::remove_all(root);
}
// Manual time makes the child's own figure the result, leaving out the log parsing and the wait
// for its exit.
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
