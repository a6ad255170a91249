// Terminal column widths from ICU's character properties.
#include <unicode/uchar.h>

#include "base/text.hpp"

namespace ql::base {

// The zero-width tests must come before the width-2 test, so a combining mark that East Asian
// tables class as wide still counts 0. Printable ASCII returns before any ICU lookup.
int char_width(char32_t cp) noexcept {
    if (cp >= 0x20 && cp < 0x7F) {
        return 1;
    }
    if (cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) {
        return 0;
    }
    const auto c = static_cast<UChar32>(cp);
    const auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
        return 0;
    }
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) {
        return 2;
    }
    return 1;
}

std::size_t display_width(std::string_view text) noexcept {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        bool truncated = false;
        // The returned byte count moves pos on, so the loop ends only if it is at least 1 while
        // bytes remain. "🔍 x" takes 4, 1 and 1 bytes and adds 2 + 1 + 1 = 4 columns.
        pos += decode_utf8(text, pos, cp, truncated);
        width += static_cast<std::size_t>(char_width(cp));
    }
    return width;
}

}  // namespace ql::base
