// The gallery program, run under Xvfb by the window tests:
//   gui_gallery --sheets DIR      draws the sheet dark and light, with and without a dialog,
//                                 saves PNGs into DIR and prints pixel probes;
//   gui_gallery --probe [--frame-delay MS]
//                                 a focused text field that prints the input it gets, frames,
//                                 and obeys "wake", "after MS" (a repaint that late) and
//                                 "quit" lines on standard input;
//   gui_gallery --first-frame     prints the start-up split and exits after the first frame.
#include "gallery.hpp"

#include "gui/platform/host.hpp"
#include "gui/widgets/theme.hpp"

#include <fmt/format.h>
#include <imgui_stdlib.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace ql::gui;
using Clock = std::chrono::steady_clock;

// Held for a whole line in say(), because ProbeApp's standard input thread prints as well as the
// window's thread.
std::mutex out_mutex;

// Joins the newline to the text and flushes at once. Standard output to a pipe is block buffered,
// so without the flush a test waiting for a line would not see it until much later.
void say(const std::string& line) {
    const std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

platform::HostConfig config(const char* title) {
    platform::HostConfig c;
    c.title = title;
    c.app_id = "quietLighthouse-gallery";
    c.inner_width = 1280;
    c.inner_height = 800;
    c.min_inner_width = 720;
    c.min_inner_height = 480;
    return c;
}

// Sheets: four phases (dark, dark with dialog, light, light with dialog) of a few frames each.
class SheetApp : public platform::HostApp {
public:
    // The phase is the count of drawn frames divided by 8: frames 0 to 7 are dark, 8 to 15 dark
    // with the dialog, 16 to 23 light, 24 to 31 light with the dialog. At 32 the phase is 4, so
    // the window closes and nothing more is drawn.
    void update(widgets::Ui& ui) override {
        const int phase = frame_ / kFramesPerPhase;
        if (phase >= 4) {
            ui.request_close();
            return;
        }
        widgets::apply_theme(ui.theme(), phase < 2 ? widgets::Theme::Dark : widgets::Theme::Light);
        state_.dialog = phase % 2 == 1;
        gallery::draw_gallery(ui, state_);
        // Asks for the next frame itself, since the phases must advance without any input.
        ui.repaint();
        ++frame_;
    }

    // Called after the frame is drawn: the last frame of a phase is captured and probed.
    void capture(int width, int height, const std::string& dir) {
        // update() has already counted the frame just drawn, so a phase is complete when the count
        // is a non-zero multiple of 8. The last test stops a second capture when a render follows
        // an update that did not advance the count, as on closing at 32.
        if (frame_ == 0 || frame_ % kFramesPerPhase != 0 || frame_ == captured_) {
            return;
        }
        captured_ = frame_;
        // The count is one past the phase's last frame, hence the minus one: 8 gives phase 0 and
        // 32 gives phase 3.
        const int phase = frame_ / kFramesPerPhase - 1;
        const std::string theme = phase < 2 ? "dark" : "light";
        const std::string name = fmt::format("gallery-{}{}", theme, phase % 2 == 1 ? "-dialog" : "");
        const std::vector<unsigned char> rgb = platform::read_frame_rgb(width, height);
        stbi_write_png((dir + "/" + name + ".png").c_str(), width, height, 3, rgb.data(), width * 3);
        // Fractions are cut off and three bytes are taken per pixel: in a frame 1280 wide, point
        // (10, 2) starts at byte (2 * 1280 + 10) * 3 = 7710. The point must lie inside the frame,
        // as the index is not checked.
        const auto pixel = [&](ImVec2 p) {
            const std::size_t at = (static_cast<std::size_t>(p.y) * static_cast<std::size_t>(width) +
                                    static_cast<std::size_t>(p.x)) * 3;
            return std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]};
        };
        if (phase % 2 == 1) {
            const ImRect& b = state_.probes.accent_button;
            // Two pixels in from the left edge at half height, to read the button's fill away from
            // its corners.
            const auto a = pixel(ImVec2(b.Min.x + 2.0F, (b.Min.y + b.Max.y) / 2.0F));
            say(fmt::format("accent {} {} {} {}", theme, a[0], a[1], a[2]));
            const auto d = pixel(state_.probes.backdrop_point);
            const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            // The share of a colour that stays under a black layer of alpha 100: about 0.608, so a
            // component of 255 is expected as 155. The program prints the measured and expected
            // values side by side and leaves the comparison to its reader.
            const double keep = 1.0 - 100.0 / 255.0;
            say(fmt::format("backdrop {} {} {} {} expected {:.0f} {:.0f} {:.0f}", theme, d[0], d[1], d[2],
                            bg.x * 255.0 * keep, bg.y * 255.0 * keep, bg.z * 255.0 * keep));
            // The dialog's menu is in front of the backdrop: its own colour over the dimmed panel.
            const auto m = pixel(state_.probes.popup_point);
            const ImVec4 pop = ImGui::GetStyle().Colors[ImGuiCol_PopupBg];
            // Ordinary alpha blending over the already dimmed panel. With c 0.2, under 0.1 and a
            // popup alpha of 0.9 it gives (0.18 + 0.1 * 0.608 * 0.1) * 255, about 47. An opaque
            // popup gives just its own colour.
            const auto over = [&](float c, float under) { return (c * pop.w + under * keep * (1.0F - pop.w)) * 255.0; };
            say(fmt::format("popup {} {} {} {} expected {:.0f} {:.0f} {:.0f}", theme, m[0], m[1], m[2],
                            over(pop.x, bg.x), over(pop.y, bg.y), over(pop.z, bg.z)));
        } else {
            // A character drawn as the missing-glyph mark, or as nothing, has no glyph.
            const auto crop = [&](const ImRect& r) {
                // Copies the cell row by row, leaving out the right and bottom edges. Two crops
                // can be equal only if their cells have the same size, which the comparison with
                // the missing-glyph mark relies on.
                std::vector<unsigned char> out;
                for (int y = static_cast<int>(r.Min.y); y < static_cast<int>(r.Max.y); ++y) {
                    for (int x = static_cast<int>(r.Min.x); x < static_cast<int>(r.Max.x); ++x) {
                        const auto p = pixel(ImVec2(static_cast<float>(x), static_cast<float>(y)));
                        out.insert(out.end(), p.begin(), p.end());
                    }
                }
                return out;
            };
            const std::vector<unsigned char> fallback = crop(state_.probes.fallback_cell);
            std::string missing;
            for (std::size_t i = 0; i < state_.probes.glyph_cells.size(); ++i) {
                const std::vector<unsigned char> cell = crop(state_.probes.glyph_cells[i]);
                bool blank = true;
                // Starts at the second pixel and compares each byte with the same channel of the
                // first, so a cell of one flat colour counts as blank. An empty cell counts as
                // blank too.
                for (std::size_t k = 3; k < cell.size(); ++k) {
                    blank = blank && cell[k] == cell[k % 3];
                }
                if (cell == fallback || blank) {
                    missing += " " + state_.probes.glyph_texts[i];
                }
            }
            // Each missing character was added with a leading space, so the line reads "glyphs
            // dark ok" or "glyphs dark missing œ €".
            say(fmt::format("glyphs {} {}", theme, missing.empty() ? "ok" : "missing" + missing));
        }
    }

private:
    // Only the eighth frame of a phase is captured, which gives the layout seven frames to settle
    // after a change of theme or dialog.
    static constexpr int kFramesPerPhase = 8;
    int frame_ = 0;
    int captured_ = 0;
    gallery::GalleryState state_;
};

// Reports what reaches a window: raw key events, typed text, shortcuts, ImGui's own key state and
// the resulting field text, each on its own line. Commands come from a second thread, which only
// stores them and asks for a repaint; update() carries them out on the window's thread.
class ProbeApp : public platform::HostApp {
public:
    ProbeApp(platform::CreationContext& context, Clock::time_point start, int frame_delay_ms)
        : start_(start), delay_(frame_delay_ms) {
        widgets::apply_theme(context.ui.theme(), widgets::Theme::Dark);
        // The reader shares only `commands` with the window, so a line that comes after the
        // window closed finds nothing freed.
        std::thread([commands = commands_, repaint = context.repaint, start] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "wake") {
                    // Printed before the repaint is requested, so the time from this line to the
                    // next "frame" line covers the whole wake-up.
                    say(fmt::format("wake-sent {:.1f}",
                                    std::chrono::duration<double, std::milli>(Clock::now() - start).count()));
                } else if (line.rfind("after ", 0) == 0) {
                    // The text after the six characters of "after " must start with a number, as
                    // std::stoi throws otherwise. "after 250" stores 250.
                    commands->after_ms = std::stoi(line.substr(6));
                } else if (line == "quit") {
                    commands->quit = true;
                }
                // Comes after the command is stored, so the frame it causes can see it. Unknown
                // lines cause a frame too.
                repaint.request();
            }
        }).detach();  // blocked on stdin until the test closes it; ends with the process
    }

    void update(widgets::Ui& ui) override {
        ++frames_;
        say(fmt::format("frame {} {:.1f}", frames_, ms()));
        // Sets and reads back a text with an accent once, so the printed line shows whether
        // non-ASCII text survives the clipboard.
        if (frames_ == 1) {
            ui.clipboard().set("presse-papiers é");
            say("clipboard " + ui.clipboard().get());
        }
        for (const widgets::FedEvent& fed : ui.keys().events()) {
            if (const auto* k = std::get_if<widgets::KeyEvent>(&fed.event); k != nullptr && k->key != widgets::Key::None) {
                say(fmt::format("{} {}", k->pressed ? (k->repeat ? "repeat" : "press") : "release",
                                widgets::format_shortcut({k->mods, k->key})));
            }
        }
        if (const std::string typed = ui.keys().typed_text(); !typed.empty()) {
            say("text " + typed);
        }
        // Shortcuts are taken before the text field is drawn further down, since Ctrl+Z and Ctrl+A
        // also mean something to an ImGui text field.
        for (widgets::Key key : {widgets::Key::W, widgets::Key::Z, widgets::Key::A}) {
            if (ui.keys().consume(widgets::kCtrl, key) > 0) {
                say("shortcut " + widgets::format_shortcut({widgets::kCtrl, key}));
            }
        }
        // Asked after Ctrl+A was consumed above, so the line tells whether ImGui still sees that
        // press. Key repeats are left out.
        if (ImGui::IsKeyPressed(static_cast<int>(widgets::Key::A), false)) {
            say("imgui-pressed A");
        }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration);
        // The focus call applies to the next widget, so it must stay ahead of InputText. It is
        // repeated whenever no item is active, to keep typed text going to the field.
        if (frames_ == 1 || !ImGui::IsAnyItemActive()) {
            ImGui::SetKeyboardFocusHere();
        }
        const std::string before = field_;
        ImGui::InputText("##field", &field_);
        if (field_ != before) {
            say("field " + field_);
        }
        ImGui::End();
        // The exchange takes the request and clears it in one step, so each is served once; 250
        // becomes a repaint after 0.25 seconds. A second "after" that arrives before this frame
        // replaces the first.
        if (const int after = commands_->after_ms.exchange(0); after > 0) {
            ui.repaint_after(after / 1000.0);
            say(fmt::format("asked-after {} {:.1f}", after, ms()));
        }
        if (commands_->quit) {
            ui.request_close();
        }
        // Sleeps on the window's thread to imitate a slow frame, so input has to wait until the
        // next one.
        if (delay_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
        }
    }

private:
    // Counts from the same start as the reader's "wake-sent" times, so the two can be subtracted.
    double ms() const { return std::chrono::duration<double, std::milli>(Clock::now() - start_).count(); }

    Clock::time_point start_;
    int delay_;
    // Atomic because the reader thread writes these while the window's thread reads them.
    struct Commands {
        std::atomic<bool> quit{false};
        std::atomic<int> after_ms{0};
    };
    std::shared_ptr<Commands> commands_ = std::make_shared<Commands>();
    int frames_ = 0;
    std::string field_;
};

class FirstFrameApp : public platform::HostApp {
public:
    void update(widgets::Ui& ui) override {
        gallery::draw_gallery(ui, state_);
        // The second update asks to close, so the run ends by itself soon after the first frame
        // has been reported by the hook in main.
        if (++frames_ >= 2) {
            ui.request_close();
        }
        ui.repaint();
    }

private:
    gallery::GalleryState state_;
    int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    const std::string mode = argc > 1 ? argv[1] : "";
    platform::HostHooks hooks;
    // The start-up benchmark passes when it spawned us (steady clock, nanoseconds), so the
    // time before main counts too.
    const char* spawned = std::getenv("QL_SPAWN_NS");
    hooks.on_first_frame = [spawned](const platform::StartupTimings& t) {
        // Stays at -1 when the spawn time was not passed in the environment.
        double since_spawn = -1.0;
        if (spawned != nullptr) {
            const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
            // Nanoseconds to milliseconds: spawned at 5000000000 and now at 5120000000 gives
            // 120.0. This needs both processes to read the same steady clock.
            since_spawn = static_cast<double>(now.count() - std::stoll(spawned)) / 1e6;
        }
        say(fmt::format("first-frame window={:.1f} fonts={:.1f} app_and_frame={:.1f} since_spawn={:.1f} cursors={}",
                        t.window_ms, t.fonts_ms, t.first_frame_ms, since_spawn, t.cursors_created ? "ok" : "missing"));
    };
    // Starts out as success; the chosen mode overwrites it with the host's result.
    std::expected<void, std::string> ran;
    if (mode == "--sheets" && argc > 2) {
        const std::string dir = argv[2];
        SheetApp* sheet = nullptr;
        // The hook is set up before the app exists, so it looks through a pointer that the factory
        // below fills in. The pointer does not own the app; the host gets the ownership.
        hooks.after_render = [&](int w, int h) {
            if (sheet != nullptr) {
                sheet->capture(w, h, dir);
            }
        };
        ran = platform::run_host(config("gallery"), [&](platform::CreationContext&) {
            auto app = std::make_unique<SheetApp>();
            sheet = app.get();
            return app;
        }, hooks);
    } else if (mode == "--probe") {
        // The delay is read only when a value follows the option; otherwise it is 0 and frames run
        // at full speed.
        const int delay = argc > 3 && std::string(argv[2]) == "--frame-delay" ? std::stoi(argv[3]) : 0;
        ran = platform::run_host(config("probe"), [&](platform::CreationContext& context) {
            return std::make_unique<ProbeApp>(context, start, delay);
        }, hooks);
    } else if (mode == "--first-frame") {
        ran = platform::run_host(config("gallery"), [](platform::CreationContext&) {
            return std::make_unique<FirstFrameApp>();
        }, hooks);
    } else {
        // Wrong usage exits with 2 and a host that failed to run with 1, so a caller can tell them
        // apart.
        std::fputs("usage: gui_gallery --sheets DIR | --probe [--frame-delay MS] | --first-frame\n", stderr);
        return 2;
    }
    if (!ran) {
        std::fputs(("gui_gallery: " + ran.error() + "\n").c_str(), stderr);
        return 1;
    }
    return 0;
}
