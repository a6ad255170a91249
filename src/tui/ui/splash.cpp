/*
 * Draws and runs the animated title screen. `draw_splash` paints one frame from the elapsed time
 * alone, so the same time gives the same picture, and `show_splash` repeats a cycle of drawing,
 * applying the current effect over the drawn cells and waiting briefly for input. The intro effect
 * plays first, the picture then holds, and an outro effect ends the show. A key press, a stop
 * signal or an error leaves the loop earlier.
 */
#include "tui/ui/splash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/term/effects.hpp"
#include "lib/term/layout.hpp"
#include "lib/term/widgets.hpp"
#include "tui/ui/frame.hpp"

namespace ql::tui {

using term::Line;
using term::Span;
using term::Style;

namespace {

// The text must stay plain ASCII, because widths are taken from byte counts and each byte is
// coloured as one character. The last line has no line break, which would add an empty line.
// Adding or removing lines also changes the height that `kSplashRows` has to cover: 24 lines plus
// 3 make 27.
constexpr std::string_view kPicture =
    "\n"
    "                 _/\\_\n"
    "                (    )\n"
    "              __|====|__\n"
    "              \\________/\n"
    "       -- --    | [] |    -- --\n"
    "    -- --       |    |       -- --\n"
    "                |####|\n"
    "                |    |\n"
    "                | [] |\n"
    "                |    |\n"
    "                |####|\n"
    "               /      \\\n"
    "               |  __  |\n"
    "               | |  | |\n"
    "              /  |  |  \\\n"
    "             /___|__|___\\\n"
    "      ~~~~~~/____________\\~~~~~~\n"
    "   ~~~   ~~~~~   ~~~~   ~~~~~   ~~~\n"
    "  ~~~~~~    ~~~    ~~~~~~    ~~~~~\n"
    "     ~~~   ~~~~~~~   ~~~~   ~~~\n"
    "        ~~~~    ~~~~~    ~~~~\n"
    "            ~~~~~   ~~~~~\n"
    "                 ~~~";

constexpr std::string_view kName = "quietLighthouse";

// The views point into the constant text and so stay valid after the return. Empty lines are kept,
// and the piece after the last line break is added before the loop ends.
std::vector<std::string_view> picture_lines() {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto nl = kPicture.find('\n', start);
        lines.push_back(kPicture.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) {
            break;
        }
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::string_view splash_picture() { return kPicture; }

void draw_splash(term::Buffer& buf, term::Rect area, double t) {
    const auto lines = picture_lines();
    const auto n = static_cast<std::uint16_t>(lines.size());
    // The middle band holds the picture, one blank row and two rows for name and version; the
    // flexible bands above and below take up the remaining height.
    const std::array outer{term::Constraint::min(0), term::Constraint::length(static_cast<std::uint16_t>(n + 3)),
                           term::Constraint::min(0)};
    const term::Rect block = term::split(area, term::Direction::Vertical, outer)[1];
    const std::array inner{term::Constraint::length(n), term::Constraint::length(1), term::Constraint::length(2)};
    const auto parts = term::split(block, term::Direction::Vertical, inner);
    // The base hue advances 0.15 degrees per millisecond, a full turn in 2400 ms. Picture and name
    // share it, so their colours drift together.
    const double h0 = std::fmod(0.15 * t, 360.0);

    term::Paragraph picture;
    std::size_t i = 0;
    std::size_t widest = 0;
    for (const std::string_view text : lines) {
        widest = std::max(widest, text.size());
    }
    for (const std::string_view text : lines) {
        Line line;
        line.align = term::Align::Center;
        // Every line as wide as the widest, so centring keeps the drawing's columns.
        const std::string padded = std::string(text) + std::string(widest - text.size(), ' ');
        for (const char c : padded) {
            // Spaces do not advance `i`, so the colours run on without jumps across gaps and from
            // one line to the next.
            if (c == ' ') {
                line.spans.push_back(Span{" ", {}});
                continue;
            }
            // The sine is brought into 0 to 1, so lightness swings between 50 and 75. Each drawn
            // character shifts the hue by 8 degrees, which repeats the colours after 45
            // characters.
            const double light = 50 + 25 * (std::sin(0.003 * t + 0.1 * static_cast<double>(i)) + 1) / 2;
            const auto color = term::Color::hsl(std::fmod(8.0 * static_cast<double>(i) + h0, 360.0), 100, light);
            line.spans.push_back(Span{std::string(1, c), Style{}.with_fg(color).with(term::kBold)});
            ++i;
        }
        picture.text.push_back(std::move(line));
    }
    picture.render(parts[0], buf);

    term::Paragraph title;
    Line name;
    name.align = term::Align::Center;
    for (std::size_t k = 0; k < kName.size(); ++k) {
        const double light = 55 + 20 * (std::sin(0.004 * t + 0.5 * static_cast<double>(k)) + 1) / 2;
        // Letters are 25 degrees apart: at 1200 ms the base hue is 180, so the third letter gets
        // 230.
        const auto color = term::Color::hsl(std::fmod(25.0 * static_cast<double>(k) + h0, 360.0), 100, light);
        name.spans.push_back(Span{std::string(1, kName[k]), Style{}.with_fg(color).with(term::kBold)});
    }
    Line version(fmt::format("v{}", kVersion), Style{}.with_fg(term::kDarkGray));
    version.align = term::Align::Center;
    title.text = {std::move(name), std::move(version)};
    title.render(parts[2], buf);
}

// Returns the key that ended the show, an empty optional when it ran out, was skipped or met a
// stop signal, or the error from drawing or polling. A stop signal looks the same as a normal end
// here, so the caller has to ask the event source about it.
std::expected<std::optional<term::KeyEvent>, std::string> show_splash(term::Screen& screen, term::EventSource& events,
                                                                    const SplashClock& now, std::uint64_t seed) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using Outcome = std::expected<std::optional<term::KeyEvent>, std::string>;
    // If the size cannot be read, the show goes ahead.
    if (const auto size = screen.size(); size && (size->height < kSplashRows || size->width < kSplashColumns)) {
        return Outcome(std::nullopt);  // it would be cut: the program starts at once
    }
    // `start` stays fixed and drives the colours and the hold, while `last` moves with each frame
    // and feeds the effects.
    const auto start = now();
    auto last = start;
    term::Effect intro = term::coalesce(milliseconds(1800), term::Ease::CircOut, seed);
    std::optional<term::Effect> outro;
    while (true) {
        const auto at = now();
        const auto elapsed = duration_cast<milliseconds>(at - last);
        last += elapsed;  // whole milliseconds; the rest counts toward the next frame
        const double t = std::chrono::duration<double, std::milli>(at - start).count();
        auto drawn = screen.draw([&](term::Frame& frame) {
            // The picture has to be drawn first, since the effect works on the cells already in
            // the buffer.
            draw_splash(frame.buffer, frame.area(), t);
            (void)(outro ? *outro : intro).process(elapsed, frame.buffer, frame.area());
        });
        if (!drawn) {
            return std::unexpected(drawn.error());
        }
        // Tested after drawing, so the last frame of the outro reaches the screen before the
        // return.
        if (outro && outro->done()) {
            return Outcome(std::nullopt);
        }
        // The intro lasts 1800 ms and the picture holds until 2800 ms have passed; with the 600 ms
        // outro the whole show takes about 3.4 seconds. The second seed is derived from the first,
        // so a fixed seed repeats both effects.
        if (!outro && intro.done() && duration_cast<milliseconds>(at - start).count() > 2800) {
            outro = term::dissolve(milliseconds(600), term::Ease::CubicIn, term::mix64(seed));
        }
        // The wait also paces the animation, at roughly 60 frames per second at most.
        auto event = events.poll_event(milliseconds(16));
        if (!event) {
            return std::unexpected(event.error());
        }
        // Checked before the event, so a key that arrives together with a stop signal is not
        // handed back.
        if (events.stop_signal() != 0) {
            return Outcome(std::nullopt);
        }
        if (*event) {
            const auto* key = std::get_if<term::KeyEvent>(&**event);
            // Other kinds of key event and other events are dropped, and the show goes on.
            if (key != nullptr && key->kind == term::KeyKind::Press) {
                return Outcome(*key);
            }
        }
    }
}

}  // namespace ql::tui
