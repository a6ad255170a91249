// Colours, styles and styled text (spans, lines) of the terminal toolkit, and their SGR
// encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ql::term {

// The order is part of the encoding: append_color maps indexes 0-7 to codes 30-37 and 8-15 to
// 90-97, so moving an entry changes the colour shown.
enum class Named : std::uint8_t {
    Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray,
    DarkGray, LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White
};

// `kind` decides how the other bytes are read: an index in `r` for Named, three channels for Rgb,
// nothing for Reset.
struct Color {
    enum class Kind : std::uint8_t { Reset, Named, Rgb };
    Kind kind = Kind::Reset;
    std::uint8_t r = 0, g = 0, b = 0;  // Named keeps its index in `r`

    static constexpr Color reset() { return {}; }
    static constexpr Color named(Named n) { return {Kind::Named, static_cast<std::uint8_t>(n), 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, r, g, b}; }
    // Hue in degrees, saturation and lightness in percent.
    static Color hsl(double deg, double sat_pct, double light_pct);

    // Compares every byte whatever the kind, so named() zeroes `g` and `b` to keep equal names
    // equal. A named colour never equals an RGB one.
    bool operator==(const Color&) const = default;
};

inline constexpr Color kBlack = Color::named(Named::Black);
inline constexpr Color kRed = Color::named(Named::Red);
inline constexpr Color kGreen = Color::named(Named::Green);
inline constexpr Color kYellow = Color::named(Named::Yellow);
inline constexpr Color kBlue = Color::named(Named::Blue);
inline constexpr Color kMagenta = Color::named(Named::Magenta);
inline constexpr Color kCyan = Color::named(Named::Cyan);
inline constexpr Color kGray = Color::named(Named::Gray);
inline constexpr Color kDarkGray = Color::named(Named::DarkGray);
inline constexpr Color kLightBlue = Color::named(Named::LightBlue);
inline constexpr Color kWhite = Color::named(Named::White);

// Each value is one bit, and its position picks the code in append_sgr; a new modifier needs an
// entry there and a higher loop bound.
enum Mod : std::uint8_t { kBold = 1, kDim = 2, kItalic = 4, kUnderline = 8, kReversed = 16 };

struct Style {
    // Empty means keep the colour underneath when patched; Color::reset() is a set value and
    // replaces it with the terminal's default.
    std::optional<Color> fg, bg;
    // Mod bits to switch on and to switch off; a bit in neither leaves the underlying style's
    // choice alone.
    std::uint8_t add = 0, sub = 0;

    [[nodiscard]] Style patch(const Style& other) const;
    [[nodiscard]] Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
    [[nodiscard]] Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
    // Clears the same bits from `sub`, so a modifier isn't both added and removed: sub = 3 with
    // kBold gives add = 1, sub = 2.
    [[nodiscard]] Style with(std::uint8_t mods) const { Style s = *this; s.add |= mods; s.sub &= ~mods; return s; }
    bool operator==(const Style&) const = default;
};

enum class Align : std::uint8_t { Left, Center, Right };

struct Span {
    std::string text;
    Style style;
};

struct Line {
    std::vector<Span> spans;
    Style style;
    Align align = Align::Left;

    Line() = default;
    // Not explicit, so a string can be passed where a Line is expected. An empty string still
    // makes one span, unlike the default constructor.
    Line(std::string text, Style s = {}) { spans.push_back({std::move(text), s}); }  // NOLINT
    Line(std::vector<Span> s) : spans(std::move(s)) {}                              // NOLINT
    // Sums display widths rather than bytes; an empty line gives 0.
    [[nodiscard]] std::size_t width() const;
};

using Text = std::vector<Line>;

// Appends the SGR parameters that select this look from the default one ("0;1;97;100").
void append_sgr(std::string& out, Color fg, Color bg, std::uint8_t mods);

}  // namespace ql::term
