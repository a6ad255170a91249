// Transition effects over cells already drawn: sweep-in, coalesce, dissolve and a delayed
// start. Each counts its own timer down as the caller hands it elapsed time, so tests drive
// it with made-up times; every random choice comes from the seed it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "lib/term/buffer.hpp"

namespace ql::term {

using Ms = std::chrono::milliseconds;

enum class Ease : std::uint8_t { Linear, CubicIn, CircOut };
// Progress 0..1 for a time fraction 0..1 (clamped).
[[nodiscard]] double ease(Ease curve, double t);

// The direction a sweep travels.
enum class Sweep : std::uint8_t { LeftToRight, TopToBottom, BottomToTop, RightToLeft };

// The colour's red, green and blue as the xterm palette shows it; a reset foreground is
// (229, 229, 229) and a reset background black.
struct Rgb {
    double r = 0, g = 0, b = 0;
};
[[nodiscard]] Rgb rgb_of(Color color, bool background);

class Effect {
public:
    enum class Kind : std::uint8_t { SweepIn, Coalesce, Dissolve, Delay };

    // Advances the timer by `elapsed` and repaints the cells of `area`; returns the part of
    // `elapsed` past the end. Over an empty rectangle nothing advances.
    Ms process(Ms elapsed, Buffer& buf, Rect area);
    [[nodiscard]] bool done() const;

    friend Effect sweep_in(Sweep, std::uint16_t, std::uint16_t, Color, Ms, Ease, std::uint64_t);
    friend Effect coalesce(Ms, Ease, std::uint64_t);
    friend Effect dissolve(Ms, Ease, std::uint64_t);
    friend Effect delay(Ms, Effect);

private:
    void paint(double alpha, Buffer& buf, Rect area) const;

    Kind kind_ = Kind::Coalesce;
    Ms duration_{0};
    Ms remaining_{0};
    Ease curve_ = Ease::Linear;
    std::uint64_t seed_ = 0;
    Sweep sweep_ = Sweep::LeftToRight;
    std::uint16_t gradient_ = 1, randomness_ = 0;
    Color from_;
    std::shared_ptr<Effect> inner_;  // Delay only
};

// Cells come up from `from` to their own colours along `direction`, a soft edge
// `gradient` cells wide, each line starting up to `randomness` cells late.
[[nodiscard]] Effect sweep_in(Sweep direction, std::uint16_t gradient, std::uint16_t randomness, Color from,
                              Ms duration, Ease curve, std::uint64_t seed);
// Cells appear in a random order until the content is whole.
[[nodiscard]] Effect coalesce(Ms duration, Ease curve, std::uint64_t seed);
// Cells disappear in a random order until none is left.
[[nodiscard]] Effect dissolve(Ms duration, Ease curve, std::uint64_t seed);
// `inner` starts after `wait`, showing its initial state meanwhile.
[[nodiscard]] Effect delay(Ms wait, Effect inner);

// A well-mixed 64-bit value of the inputs (splitmix64).
[[nodiscard]] std::uint64_t mix64(std::uint64_t value);

}  // namespace ql::term
