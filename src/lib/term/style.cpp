/*
 * Turns HSL input into RGB bytes, layers styles, measures lines and writes the final look as SGR
 * numbers. Styles are merged with patch first; append_sgr then takes plain colours and a modifier
 * mask, so unset colours must be settled by its caller. No state is kept between calls.
 */
#include "lib/term/style.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/text.hpp"

namespace ql::term {

Color Color::hsl(double deg, double sat_pct, double light_pct) {
    // The second fmod brings negative hues into range: -30 becomes 330, and 360 becomes 0.
    const double h = std::fmod(std::fmod(deg, 360.0) + 360.0, 360.0) / 360.0;
    const double s = std::clamp(sat_pct, 0.0, 100.0) / 100.0;
    const double l = std::clamp(light_pct, 0.0, 100.0) / 100.0;
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    // Hue 120 at 100% and 50% gives q = 1 and p = 0, so the channels come out as 0, 255, 0.
    const auto channel = [&](double t) {
        t = t < 0 ? t + 1 : (t > 1 ? t - 1 : t);
        double v = p;
        if (t < 1.0 / 6) {
            v = p + (q - p) * 6 * t;
        } else if (t < 0.5) {
            v = q;
        } else if (t < 2.0 / 3) {
            v = p + (q - p) * (2.0 / 3 - t) * 6;
        }
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    return rgb(channel(h + 1.0 / 3), channel(h), channel(h - 1.0 / 3));
}

Style Style::patch(const Style& other) const {
    Style s = *this;
    if (other.fg) {
        s.fg = other.fg;
    }
    if (other.bg) {
        s.bg = other.bg;
    }
    // The later style wins: bold in `s.add` with bold in `other.sub` leaves add without it and sub
    // with it.
    s.add = static_cast<std::uint8_t>((s.add & ~other.sub) | other.add);
    s.sub = static_cast<std::uint8_t>((s.sub & ~other.add) | other.sub);
    return s;
}

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& span : spans) {
        w += base::display_width(span.text);
    }
    return w;
}

namespace {

void append_color(std::string& out, const Color& c, bool background) {
    switch (c.kind) {
        case Color::Kind::Reset:
            // Nothing to add, since the leading 0 from append_sgr already selects the default
            // colour.
            return;
        case Color::Kind::Named: {
            // Gray is the plain white (37); the bright half starts at DarkGray (90).
            const int base = c.r < 8 ? 30 + c.r : 90 + (c.r - 8);
            out += ';';
            out += std::to_string(base + (background ? 10 : 0));
            return;
        }
        case Color::Kind::Rgb:
            out += background ? ";48;2;" : ";38;2;";
            out += std::to_string(c.r);
            out += ';';
            out += std::to_string(c.g);
            out += ';';
            out += std::to_string(c.b);
            return;
    }
}

}  // namespace

void append_sgr(std::string& out, Color fg, Color bg, std::uint8_t mods) {
    // Starting from 0 clears earlier attributes, so the result doesn't depend on what was active
    // before.
    out += '0';
    // Indexed by bit position: bit 4, kReversed, gives 7.
    static constexpr char kCodes[] = {'1', '2', '3', '4', '7'};
    for (int i = 0; i < 5; ++i) {
        if ((mods & (1 << i)) != 0) {
            out += ';';
            out += kCodes[i];
        }
    }
    append_color(out, fg, false);
    append_color(out, bg, true);
}

}  // namespace ql::term
