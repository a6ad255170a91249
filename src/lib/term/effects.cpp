/*
 * Turns elapsed time into changes on cells that have already been drawn. The factory functions
 * load an Effect with its timer, curve and seed; `process` spends the elapsed time, eases the
 * share of the duration that has passed and hands the result to `paint`, which blanks cells or
 * mixes their colours. Because `paint` overwrites the buffer and keeps no copy, content has to be
 * drawn again before each `process` call, or a hidden cell could not come back. Random thresholds
 * are recomputed from the seed and the position, so no state is kept per cell.
 */
#include "lib/term/effects.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ql::term {

namespace {

// xterm's default palette for the sixteen named colours.
constexpr std::array<std::array<std::uint8_t, 3>, 16> kPalette{{
    {0, 0, 0}, {205, 0, 0}, {0, 205, 0}, {205, 205, 0}, {0, 0, 238}, {205, 0, 205}, {0, 205, 205},
    {229, 229, 229}, {127, 127, 127}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}, {92, 92, 255},
    {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The result is an RGB colour even at f = 1, so a named colour would lose its kind here; `paint`
// therefore bypasses this at both ends. From black to a channel of 205, f = 0.5 gives 102.5,
// rounded to 103.
Color lerp(Color from, Color to, double f, bool background) {
    const Rgb a = rgb_of(from, background);
    const Rgb b = rgb_of(to, background);
    return Color::rgb(channel(a.r + (b.r - a.r) * f), channel(a.g + (b.g - a.g) * f), channel(a.b + (b.b - a.b) * f));
}

// A value in [0, 1) fixed by the seed and the cell.
double cell_fraction(std::uint64_t seed, std::uint64_t x, std::uint64_t y) {
    // Shifting x into the upper half keeps (1, 2) and (2, 1) apart.
    const std::uint64_t h = mix64(seed ^ mix64((x << 32) ^ y));
    // The top 53 bits fill a double's precision, so the largest result is just below 1 and an
    // alpha of 1 passes every threshold.
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

void blank(Buffer& buf, std::uint16_t x, std::uint16_t y) {
    Cell* cell = buf.at(x, y);
    if (cell == nullptr || cell->skip) {
        return;
    }
    cell->set_symbol(" ");
    // The right half of a wide character would stay hidden behind a blank left half.
    if (Cell* next = buf.at(static_cast<std::uint16_t>(x + 1), y); next != nullptr && next->skip) {
        // The freed half is an ordinary cell from now on, so `paint` tests it against its own
        // threshold when it reaches it.
        next->skip = false;
        next->set_symbol(" ");
    }
}

}  // namespace

std::uint64_t mix64(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

double ease(Ease curve, double t) {
    t = std::clamp(t, 0.0, 1.0);
    switch (curve) {
        case Ease::Linear: return t;
        case Ease::CubicIn: return t * t * t;
        // Fast at first: half the time gives sqrt(0.75), about 0.866, where CubicIn gives 0.125.
        case Ease::CircOut: return std::sqrt(1.0 - (t - 1.0) * (t - 1.0));
    }
    return t;
}

Rgb rgb_of(Color color, bool background) {
    switch (color.kind) {
        case Color::Kind::Reset:
            return background ? Rgb{0, 0, 0} : Rgb{229, 229, 229};
        case Color::Kind::Named: {
            // For a named colour `r` holds the palette index, and the modulo keeps it inside the
            // table.
            const auto& p = kPalette[color.r % 16];
            return Rgb{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
        }
        case Color::Kind::Rgb:
            return Rgb{static_cast<double>(color.r), static_cast<double>(color.g), static_cast<double>(color.b)};
    }
    return {};
}

Effect sweep_in(Sweep direction, std::uint16_t gradient, std::uint16_t randomness, Color from, Ms duration,
                Ease curve, std::uint64_t seed) {
    Effect e;
    e.kind_ = Effect::Kind::SweepIn;
    e.duration_ = e.remaining_ = duration;
    e.curve_ = curve;
    e.seed_ = seed;
    e.sweep_ = direction;
    // `paint` divides by the gradient, so it must not be zero.
    e.gradient_ = std::max<std::uint16_t>(gradient, 1);
    e.randomness_ = randomness;
    e.from_ = from;
    return e;
}

Effect coalesce(Ms duration, Ease curve, std::uint64_t seed) {
    Effect e;
    e.kind_ = Effect::Kind::Coalesce;
    e.duration_ = e.remaining_ = duration;
    e.curve_ = curve;
    e.seed_ = seed;
    return e;
}

Effect dissolve(Ms duration, Ease curve, std::uint64_t seed) {
    Effect e = coalesce(duration, curve, seed);
    e.kind_ = Effect::Kind::Dissolve;
    return e;
}

Effect delay(Ms wait, Effect inner) {
    Effect e;
    e.kind_ = Effect::Kind::Delay;
    e.duration_ = e.remaining_ = wait;
    // Copies of a delay share this inner effect and its timer, while each copy counts its own
    // wait.
    e.inner_ = std::make_shared<Effect>(std::move(inner));
    return e;
}

bool Effect::done() const {
    if (kind_ == Kind::Delay) {
        return remaining_.count() == 0 && inner_->done();
    }
    return remaining_.count() == 0;
}

Ms Effect::process(Ms elapsed, Buffer& buf, Rect area) {
    area = area.intersect(buf.area());
    if (area.empty()) {
        return Ms{0};
    }
    elapsed = std::max(elapsed, Ms{0});
    // Capping at what remains keeps the timer from going below zero: with 580 ms left, 630 ms uses
    // 580 and returns 50.
    const Ms used = std::min(elapsed, remaining_);
    remaining_ -= used;
    const Ms overflow = elapsed - used;
    if (kind_ == Kind::Delay) {
        // While waiting the inner effect shows where it starts from.
        return remaining_.count() > 0 ? inner_->process(Ms{0}, buf, area) : inner_->process(overflow, buf, area);
    }
    // A zero duration counts as complete, which avoids dividing zero by zero.
    const double fraction =
        duration_.count() == 0 ? 1.0
                               : static_cast<double>((duration_ - remaining_).count()) / static_cast<double>(duration_.count());
    paint(ease(curve_, fraction), buf, area);
    return overflow;
}

void Effect::paint(double alpha, Buffer& buf, Rect area) const {
    if (kind_ == Kind::Coalesce || kind_ == Kind::Dissolve) {
        for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
            for (std::uint16_t x = area.x; x < area.right(); ++x) {
                const double u = cell_fraction(seed_, x, y);
                const bool shown = kind_ == Kind::Coalesce ? alpha >= u : !(alpha > u);
                if (!shown) {
                    blank(buf, x, y);
                }
            }
        }
        return;
    }
    const bool horizontal = sweep_ == Sweep::LeftToRight || sweep_ == Sweep::RightToLeft;
    const double length = horizontal ? area.width : area.height;
    // The front travels past the far edge so that the last cell finishes too: with length 20,
    // gradient 15 and randomness 3 it ends at 38, and a cell at d = 19 with r = 3 has 16 / 15,
    // clamped to 1.
    const double front = alpha * (length + gradient_ + randomness_);
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            double d = 0;
            switch (sweep_) {
                case Sweep::LeftToRight: d = x - area.x; break;
                case Sweep::RightToLeft: d = area.right() - 1 - x; break;
                case Sweep::TopToBottom: d = y - area.y; break;
                case Sweep::BottomToTop: d = area.bottom() - 1 - y; break;
            }
            // The delay depends on the row or column along which the sweep runs, so all cells of
            // one line share it.
            const std::uint64_t line = horizontal ? y : x;
            const double r = static_cast<double>(mix64(seed_ ^ (line * 0x100000001B3ULL)) % (randomness_ + 1U));
            const double f = std::clamp((front - d - r) / gradient_, 0.0, 1.0);
            if (f >= 1.0) {
                continue;  // reached: the cell's own look, exactly
            }
            Cell* cell = buf.at(x, y);
            // Assigned directly, so that a named `from_` stays named.
            if (f <= 0.0) {
                cell->fg = from_;
                cell->bg = from_;
            } else {
                cell->fg = lerp(from_, cell->fg, f, false);
                cell->bg = lerp(from_, cell->bg, f, true);
            }
        }
    }
}

}  // namespace ql::term
