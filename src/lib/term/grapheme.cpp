#include "lib/term/grapheme.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "lib/term/buffer.hpp"

namespace ql::term {

namespace {

constexpr char32_t kZwj = 0x200D;

bool regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool skin_tone(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }

struct Decoded {
    char32_t cp = 0;
    std::size_t length = 1;
};

Decoded decode(std::string_view text, std::size_t pos) {
    Decoded d;
    bool truncated = false;
    d.length = std::max<std::size_t>(1, base::decode_utf8(text, pos, d.cp, truncated));
    return d;
}

// Characters that never start a cluster of their own: they join the one before. What
// must never reach the terminal stands alone, to be replaced where it is drawn.
bool joins(char32_t cp) { return !is_unsafe_char(cp) && base::char_width(cp) == 0; }

}  // namespace

std::size_t cluster_end(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) {
        return text.size();
    }
    const Decoded first = decode(text, pos);
    std::size_t end = pos + first.length;
    if (is_unsafe_char(first.cp)) {
        return end;  // a control character stands alone
    }
    bool pair_open = regional_indicator(first.cp);
    bool after_zwj = false;
    while (end < text.size()) {
        const Decoded next = decode(text, end);
        if (after_zwj && !is_unsafe_char(next.cp)) {
            after_zwj = false;  // the character a joiner joins
        } else if (pair_open && regional_indicator(next.cp)) {
            pair_open = false;  // the second letter of a flag
        } else if (joins(next.cp) || skin_tone(next.cp)) {
            after_zwj = next.cp == kZwj;
        } else {
            break;
        }
        end += next.length;
    }
    return end;
}

std::size_t cluster_width(std::string_view cluster) noexcept {
    if (cluster.empty()) {
        return 0;
    }
    const Decoded first = decode(cluster, 0);
    if (regional_indicator(first.cp)) {
        return first.length < cluster.size() ? 2 : 1;
    }
    return static_cast<std::size_t>(std::max(0, base::char_width(first.cp)));
}

std::size_t text_width(std::string_view text) noexcept {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = cluster_end(text, pos);
        width += cluster_width(text.substr(pos, end - pos));
        pos = end;
    }
    return width;
}

}  // namespace ql::term
