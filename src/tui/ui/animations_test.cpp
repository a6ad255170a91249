// The start-up sweeps, border pulse, dialog opening and the title screen, driven by
// made-up times and fixed seeds.
#include "tui/ui/animations.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "lib/term/widgets.hpp"
#include "tui/ui/frame.hpp"
#include "tui/ui/splash.hpp"

namespace ql::tui {
namespace {

namespace cfg = ql::engine::config;
using std::chrono::milliseconds;

AppState fresh_state(bool no_animations = false) {
    return new_app_state({}, false, no_animations, cfg::QueryTabsState{});
}

term::Buffer frame_of(AppState& state, LoopAnimations* animations, milliseconds age) {
    term::Buffer buf(term::Rect{0, 0, 100, 30});
    term::Frame frame{buf};
    auto hits = new_hit_area_list();
    draw_tui(frame, buf.area(), state, *hits);
    if (animations != nullptr) {
        apply_animations(buf, buf.area(), state, *animations, age);
    }
    return buf;
}

TEST(BorderPulse, RecoloursOnlyBorderGlyphsOnTheEdge) {
    for (const std::string_view g : {"─", "│", "┌", "┼", "═", "║", "╬", "╭", "╰", "▏", "▕", "▁", "▔"}) {
        EXPECT_TRUE(is_border_glyph(g)) << g;
    }
    for (const std::string_view g : {"a", " ", "━", "█", "─│", "+"}) {
        EXPECT_FALSE(is_border_glyph(g)) << g;
    }
    term::Buffer buf(term::Rect{0, 0, 20, 6});
    term::Block light;
    light.title = term::Line(" Title ", term::Style{}.with_fg(term::kYellow));
    light.border_style = term::Style{}.with_fg(term::kGray);
    light.render(term::Rect{0, 0, 10, 6}, buf);
    term::Block dbl = light;
    dbl.set = term::BorderSet{"╔", "╗", "╚", "╝", "║", "═"};
    dbl.render(term::Rect{10, 0, 10, 6}, buf);
    const double ms = 1234;
    const double x = (std::sin(0.003 * ms) + 1) / 2;
    const auto expected = term::Color::hsl(210, 40 + 45 * x, 25 + 30 * x);
    pulse_border(buf, term::Rect{0, 0, 10, 6}, ms);
    pulse_border(buf, term::Rect{10, 0, 10, 6}, ms);
    EXPECT_EQ(buf.at(0, 0)->fg, expected);
    EXPECT_EQ(buf.at(9, 3)->fg, expected);
    EXPECT_EQ(buf.at(5, 5)->fg, expected);
    EXPECT_EQ(buf.at(12, 5)->fg, expected);  // double lines alike
    EXPECT_EQ(buf.at(10, 2)->fg, expected);
    EXPECT_EQ(buf.at(2, 0)->fg, term::kYellow);  // the title keeps its colour
    // Too narrow or too low: nothing at all.
    term::Buffer thin(term::Rect{0, 0, 5, 5});
    thin.set_string(0, 0, "│", {}, 1);
    pulse_border(thin, term::Rect{0, 0, 1, 5}, ms);
    EXPECT_EQ(thin.at(0, 0)->fg, term::Color{});
}

TEST(StartupSweeps, RunInTurnAndLeaveTheFrameExact) {
    AppState state = fresh_state();
    LoopAnimations anim = start_animations(42);
    ASSERT_EQ(anim.sweeps.size(), 6u);
    std::vector<std::size_t> panels;
    for (const auto& s : anim.sweeps) {
        panels.push_back(s.first);
    }
    std::sort(panels.begin(), panels.end());
    EXPECT_EQ(panels, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_NE(start_animations(43).sweeps.front().first == anim.sweeps.front().first &&
                  start_animations(44).sweeps.front().first == anim.sweeps.front().first &&
                  start_animations(45).sweeps.front().first == anim.sweeps.front().first,
              true);  // the order depends on the seed

    // At the start every cell of the non-empty panels is black.
    const term::Buffer first = frame_of(state, &anim, milliseconds(0));
    const auto areas = panel_areas(state, first.area());
    EXPECT_EQ(first.at(areas[0].x + 2, areas[0].y + 2)->bg, term::kBlack);
    EXPECT_EQ(first.at(areas[5].x + 1, areas[5].y)->fg, term::kBlack);

    // 200 ms a rank, 600 ms a sweep: after 1,600 ms everything but the results (empty
    // without a result) has arrived, and the frame is the plain one apart from the pulse.
    (void)frame_of(state, &anim, milliseconds(800));
    const term::Buffer done = frame_of(state, &anim, milliseconds(1700));
    ASSERT_EQ(anim.sweeps.size(), 1u);
    EXPECT_EQ(anim.sweeps.front().first, 3u);
    EXPECT_TRUE(startup_effects_running(anim));
    AppState plain_state = fresh_state(true);
    const term::Buffer plain = frame_of(plain_state, nullptr, milliseconds(0));
    EXPECT_EQ(done.rows(), plain.rows());
    EXPECT_EQ(done.at(areas[1].x + 1, areas[1].y + 1)->fg, plain.at(areas[1].x + 1, areas[1].y + 1)->fg);
    EXPECT_EQ(done.at(areas[5].x + 1, areas[5].y)->bg, plain.at(areas[5].x + 1, areas[5].y)->bg);

    // Animations off: nothing changes any cell.
    LoopAnimations off = start_animations(42);
    const term::Buffer unchanged = frame_of(plain_state, &off, milliseconds(0));
    EXPECT_EQ(unchanged.at(1, 1)->fg, plain.at(1, 1)->fg);
    EXPECT_EQ(unchanged.at(areas[0].x + 2, areas[0].y + 2)->bg, plain.at(areas[0].x + 2, areas[0].y + 2)->bg);
    EXPECT_EQ(off.sweeps.size(), 6u);
    EXPECT_EQ(loop_wait(plain_state, true), milliseconds(250));
    EXPECT_EQ(loop_wait(state, true), milliseconds(16));
    EXPECT_EQ(loop_wait(state, false), milliseconds(33));
}

TEST(DialogOpening, CoalescesOverThePopupForFourHundredMs) {
    AppState state = fresh_state();
    LoopAnimations anim;
    (void)frame_of(state, &anim, milliseconds(0));
    state.modal = TuiModal::Truncate;
    state.truncate_target = "\"public\".\"t\"";
    const term::Buffer opening = frame_of(state, &anim, milliseconds(1000));
    ASSERT_TRUE(anim.dialog);
    const auto text = [](const term::Buffer& b) {
        std::string all;
        for (const auto& r : b.rows()) {
            all += r;
        }
        return all;
    };
    EXPECT_EQ(text(opening).find("This will delete ALL data"), std::string::npos);
    (void)frame_of(state, &anim, milliseconds(1200));
    const term::Buffer whole = frame_of(state, &anim, milliseconds(1401));
    EXPECT_FALSE(anim.dialog);
    EXPECT_NE(text(whole).find("This will delete ALL data"), std::string::npos);
    // Closing drops it; opening again starts over.
    state.modal = TuiModal::None;
    (void)frame_of(state, &anim, milliseconds(1500));
    EXPECT_FALSE(anim.dialog);
    state.modal = TuiModal::Truncate;
    (void)frame_of(state, &anim, milliseconds(1600));
    EXPECT_TRUE(anim.dialog);
}

// Events at given times of a clock the test owns; each wait moves the clock on.
struct ScriptedEvents final : term::EventSource {
    std::chrono::steady_clock::time_point* now;
    std::deque<std::pair<milliseconds, term::Event>> script;
    std::chrono::steady_clock::time_point start;
    int polls = 0;
    std::expected<std::optional<term::Event>, std::string> poll_event(milliseconds timeout) override {
        ++polls;
        *now += timeout;
        if (!script.empty() && *now - start >= script.front().first) {
            auto event = script.front().second;
            script.pop_front();
            return event;
        }
        return std::optional<term::Event>{};
    }
    bool take_redraw_request() override { return false; }
};

TEST(Splash, PictureAndTitle) {
    const std::string_view picture = splash_picture();
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = picture.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.push_back(picture.substr(start, nl - start));
    }
    lines.push_back(picture.substr(start));
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_TRUE(lines.front().empty());
    for (const auto line : lines) {
        EXPECT_LE(line.size(), 39u);
        for (const char c : line) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f);
        }
    }
    term::Buffer buf(term::Rect{0, 0, 80, 30});
    draw_splash(buf, buf.area(), 1000);
    const auto rows = buf.rows();
    // 27 rows centred in 30: the name on row 26, the version below it.
    EXPECT_NE(rows[26].find("quietLighthouse"), std::string::npos);
    EXPECT_NE(rows[27].find("v" + std::string(kVersion)), std::string::npos);
    const auto at = rows[26].find('q');
    const double h0 = std::fmod(0.15 * 1000, 360.0);
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(at + 1), 26)->fg,
              term::Color::hsl(std::fmod(25 + h0, 360.0), 100, 55 + 20 * (std::sin(4.0 + 0.5) + 1) / 2));
    EXPECT_EQ(buf.at(static_cast<std::uint16_t>(at), 27)->fg, term::Color{});
}

TEST(Splash, TimelineAndKeys) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto start = now;
    const SplashClock clock = [&] { return now; };
    term::MemoryBackend backend(term::Size{80, 30});
    term::Screen screen(backend);
    {
        // No key: fade in, hold until past 2,800 ms, then 600 ms of dissolve.
        ScriptedEvents events;
        events.now = &now;
        events.start = start;
        ASSERT_TRUE(show_splash(screen, events, clock, 7));
        const auto lasted = std::chrono::duration_cast<milliseconds>(now - start).count();
        EXPECT_GE(lasted, 3400);
        EXPECT_LE(lasted, 3450);
        // The last frame is blank: everything dissolved.
        for (const auto& row : screen.last().rows()) {
            EXPECT_EQ(row.find_first_not_of(' '), std::string::npos) << row;
        }
    }
    for (const auto kind : {term::KeyKind::Release, term::KeyKind::Press}) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
        ScriptedEvents events;
        events.now = &now;
        events.start = now;
        events.script.emplace_back(milliseconds(500), term::KeyEvent{term::Key::Char, U'x', 0, 0, kind});
        const auto began = now;
        const auto skipped = show_splash(screen, events, clock, 7);
        ASSERT_TRUE(skipped);
        const auto lasted = std::chrono::duration_cast<milliseconds>(now - began).count();
        if (kind == term::KeyKind::Press) {
            EXPECT_LT(lasted, 520);  // ends at once, during the fade-in
            // ... and hands the key back, so that it still does what it was pressed for.
            ASSERT_TRUE(*skipped);
            EXPECT_EQ((*skipped)->ch, U'x');
        } else {
            EXPECT_FALSE(*skipped);
            EXPECT_GE(lasted, 3400);  // a release does not count
        }
    }
    // A terminal too small for the 27 rows of the title goes without it, at once.
    {
        term::MemoryBackend small(term::Size{80, 24});
        term::Screen small_screen(small);
        ScriptedEvents events;
        events.now = &now;
        events.start = now;
        const auto began = now;
        const auto skipped = show_splash(small_screen, events, clock, 7);
        ASSERT_TRUE(skipped);
        EXPECT_FALSE(*skipped);
        EXPECT_EQ(now, began);
        EXPECT_EQ(small.writes, 0);
    }
    // A terminal failure ends it with that error.
    backend.fail_writes = true;
    term::MemoryBackend broken(term::Size{80, 30});
    broken.fail_writes = true;
    term::Screen failing(broken);
    ScriptedEvents events;
    events.now = &now;
    events.start = now;
    EXPECT_FALSE(show_splash(failing, events, clock, 7));
}

}  // namespace
}  // namespace ql::tui
