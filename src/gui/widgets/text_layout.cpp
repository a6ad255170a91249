/*
 * Breaks a job's text into rows once, then answers questions about them and draws them. build
 * measures the text by stepping through it with advance, and x_of, byte_at_x and draw step with
 * the same method, so the caret, mouse hits and glyphs agree with the row breaks. Offsets are
 * bytes into the job's own copy of the text, and positions are relative to the galley's top-left
 * corner. Apart from a cache of escape widths, nothing changes after build, so new text or a new
 * width needs a new galley.
 */
#include "gui/widgets/text_layout.hpp"

#include "base/text.hpp"
#include "gui/widgets/fonts.hpp"

#include <algorithm>
#include <cmath>

namespace ql::gui::widgets {

namespace {

// One character.
unsigned decode(const std::string& s, std::size_t& p) {
    // Called by advance once stray bytes are ruled out, so truncated needs no look.
    char32_t cp = 0;
    bool truncated = false;
    p += base::decode_utf8(s, p, cp, truncated);
    return static_cast<unsigned>(cp);
}

constexpr char kHex[] = "0123456789abcdef";
constexpr unsigned kBullet = 0x2022;

std::string escape_of(unsigned char b) { return {'\\', 'x', kHex[b >> 4U], kHex[b & 0xFU]}; }

}  // namespace

std::shared_ptr<const Galley> Galley::layout(LayoutJob job) {
    // The constructor is private, which make_shared could not reach. Callers get the galley as
    // const, already built.
    std::shared_ptr<Galley> galley(new Galley(std::move(job)));
    galley->build();
    return galley;
}

bool Galley::is_stray(std::size_t byte) const {
    const auto c = static_cast<unsigned char>(job_.text[byte]);
    // Control bytes show too; a carriage return stays unseen, as in every text view.
    if (c < 0x80) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    // For bytes from 0x80 up, zero means that no well-formed character starts here. The offset
    // must therefore be a character start: asked about the second byte of "é", this would call it
    // stray.
    return base::well_formed_length(job_.text, byte) == 0;
}

float Galley::stray_width(unsigned char byte) const {
    // A negative entry means not measured yet. build fills the table with -1 once the font size is
    // known, so each byte value is measured at most once per galley.
    float& width = stray_widths_[byte];
    if (width < 0.0F) {
        const std::string escape = escape_of(byte);
        width = job_.font->CalcTextSizeA(job_.font_size, std::numeric_limits<float>::max(), 0.0F, escape.data(),
                                         escape.data() + escape.size())
                    .x;
    }
    return width;
}

// Moves byte past one character and returns the x after it. x must be measured from the row's
// start, because a tab's width depends on where it begins.
float Galley::advance(std::size_t& byte, float x) const {
    const auto c = static_cast<unsigned char>(job_.text[byte]);
    if (job_.masked) {
        // At least one byte is taken, so a malformed byte counts as one bullet and the callers'
        // loops always move on.
        byte += std::max<std::size_t>(1, base::well_formed_length(job_.text, byte));
        return x + mask_width_;
    }
    if (c == '\t') {
        ++byte;
        // Goes to the next tab stop: with stops 32 apart, x = 40 gives 64. The small addend makes
        // an x that rounding left just short of a stop, such as 31.99, count as on it and go to
        // 64, not to a sliver of a tab.
        return (std::floor(x / tab_width_ + 0.001F) + 1.0F) * tab_width_;
    }
    if (is_stray(byte)) {
        ++byte;
        return x + stray_width(c);
    }
    if (c < 0x80) {
        ++byte;
        return x + job_.font->GetCharAdvance(static_cast<ImWchar>(c)) * scale_;
    }
    const unsigned cp = decode(job_.text, byte);
    return x + job_.font->GetCharAdvance(static_cast<ImWchar>(cp)) * scale_;
}

void Galley::build() {
    ImFont* font = job_.font;
    note_missing_glyphs(job_.text, font);
    const float size = job_.font_size > 0.0F ? job_.font_size : font->FontSize;
    // Written back so that stray_width and draw use the resolved size, not the 0 that stands for
    // the font's own.
    job_.font_size = size;
    scale_ = size / font->FontSize;
    row_height_ = size;
    tab_width_ = std::max(1.0F, font->GetCharAdvance(' ') * scale_ * static_cast<float>(job_.tab_size));
    stray_widths_.fill(-1.0F);
    // draw makes the same choice between bullet and asterisk; if the two differed, the caret would
    // drift from the drawn marks.
    const bool bullet = font->FindGlyphNoFallback(static_cast<ImWchar>(kBullet)) != nullptr;
    mask_width_ = font->GetCharAdvance(static_cast<ImWchar>(bullet ? kBullet : '*')) * scale_;
    const std::string& t = job_.text;
    // A width of zero or less turns wrapping off.
    const float wrap = job_.wrap_width > 0.0F ? job_.wrap_width : std::numeric_limits<float>::infinity();
    float widest = 0.0F;
    std::size_t begin = 0;
    while (true) {
        // One row: up to the newline, or up to where it no longer fits.
        std::size_t p = begin;
        float x = 0.0F;
        std::size_t after_space = begin;  // break candidate: just after the last blank
        float x_at_space = 0.0F;
        std::size_t end = t.size();
        // Only a value past the end stops the loop. A newline as the last character sets next to
        // exactly t.size(), which adds an empty row for the caret; empty text also gets one row.
        std::size_t next = t.size() + 1;  // where the next row starts; past the end = none
        while (p < t.size()) {
            if (t[p] == '\n') {
                end = p;
                next = p + 1;
                break;
            }
            std::size_t q = p;
            const float nx = advance(q, x);
            // The p > begin test lets the first character of a row stay even when it is too wide,
            // so each row takes at least one character and the loop ends.
            if (nx > wrap && p > begin) {
                // Breaks after the last blank if the row has one, else in mid-word. With
                // characters 10 wide and a wrap width of 50, "abc defg" overflows at "e" and
                // breaks at byte 4: the first row is "abc " with width 40, and the second starts
                // at "d".
                if (after_space > begin) {
                    end = after_space;
                    x = x_at_space;
                } else {
                    end = p;
                }
                next = end;
                break;
            }
            if (t[p] == ' ' || t[p] == '\t') {
                after_space = q;
                x_at_space = nx;
            }
            x = nx;
            p = q;
        }
        if (p >= t.size() && next > t.size()) end = t.size();
        rows_.push_back({begin, end, x});
        widest = std::max(widest, x);
        if (next > t.size()) break;
        begin = next;
    }
    size_ = {widest, row_height_ * static_cast<float>(rows_.size())};
}

std::size_t Galley::row_of(std::size_t byte) const {
    // The last row whose start is at or before the byte.
    auto it = std::upper_bound(rows_.begin(), rows_.end(), byte,
                               [](std::size_t b, const GalleyRow& r) { return b < r.begin; });
    // With rows starting at 0 and 4, byte 3 gives row 0 and byte 4 gives row 1.
    return it == rows_.begin() ? 0 : static_cast<std::size_t>(it - rows_.begin() - 1);
}

float Galley::x_of(std::size_t row, std::size_t byte) const {
    const GalleyRow& r = rows_[row];
    // A byte outside the row gives the row's left or right end.
    byte = std::clamp(byte, r.begin, r.end);
    float x = 0.0F;
    std::size_t p = r.begin;
    while (p < byte) x = advance(p, x);
    return x;
}

ImVec2 Galley::pos_of(std::size_t byte) const {
    const std::size_t row = row_of(byte);
    return {x_of(row, byte), row_height_ * static_cast<float>(row)};
}

std::size_t Galley::byte_at_x(std::size_t row, float x) const {
    const GalleyRow& r = rows_[row];
    std::size_t p = r.begin;
    float cx = 0.0F;
    while (p < r.end) {
        std::size_t q = p;
        const float nx = advance(q, cx);
        // The middle of the character decides: for one spanning 10 to 20, x = 14 lands before it
        // and x = 15 after it.
        if (x < (cx + nx) * 0.5F) return p;
        cx = nx;
        p = q;
    }
    return r.end;
}

std::size_t Galley::byte_at(ImVec2 pos) const {
    if (pos.y < 0.0F) return 0;
    const auto row = static_cast<std::size_t>(pos.y / row_height_);
    // Below the last row means the end of the text, as above the first means its start.
    if (row >= rows_.size()) return job_.text.size();
    return byte_at_x(row, pos.x);
}

// section is a cursor that only moves forward, so calls sharing one must ask for rising offsets,
// and the sections must be in order.
ImU32 Galley::colour_at(std::size_t byte, std::size_t& section) const {
    const auto& s = job_.sections;
    while (section < s.size() && s[section].end <= byte) ++section;
    if (section < s.size() && s[section].begin <= byte) return s[section].colour;
    return job_.colour;
}

void Galley::draw(ImDrawList* list, ImVec2 origin, const ImVec4& clip) const {
    if (rows_.empty() || row_height_ <= 0.0F) return;
    // Skips the rows above the clip: with the origin at y = -100, the clip's top at 0 and rows 20
    // high, drawing starts at row 5.
    const float top = std::max(0.0F, clip.y - origin.y);
    const auto first = static_cast<std::size_t>(top / row_height_);
    const std::string& t = job_.text;
    const auto& secs = job_.sections;
    // Escaped bytes stand out from the text around them: its colour at half strength.
    const auto faint = [](ImU32 c) {
        // Halves the alpha bits alone, so 255 becomes 127 and the colour channels stay as they
        // are.
        return (c & ~IM_COL32_A_MASK) | ((((c >> IM_COL32_A_SHIFT) & 0xFFU) / 2U) << IM_COL32_A_SHIFT);
    };
    for (std::size_t row = first; row < rows_.size(); ++row) {
        const float y = origin.y + row_height_ * static_cast<float>(row);
        if (y > clip.w) break;
        const GalleyRow& r = rows_[row];
        // Masked rows take the job's one colour; sections, tabs and stray bytes make no difference
        // to them.
        if (job_.masked) {
            std::string bullets;
            const bool bullet = job_.font->FindGlyphNoFallback(static_cast<ImWchar>(kBullet)) != nullptr;
            for (std::size_t p = r.begin; p < r.end;) {
                p += std::max<std::size_t>(1, base::well_formed_length(t, p));
                bullets += bullet ? "\u2022" : "*";
            }
            list->AddText(job_.font, job_.font_size, {origin.x, y}, job_.colour, bullets.data(),
                          bullets.data() + bullets.size());
            continue;
        }
        // The first section that may hold the row's start.
        std::size_t section = static_cast<std::size_t>(
            std::lower_bound(secs.begin(), secs.end(), r.begin,
                             [](const TextSection& s, std::size_t b) { return s.end <= b; }) -
            secs.begin());
        std::size_t p = r.begin;
        float x = 0.0F;
        while (p < r.end && origin.x + x <= clip.z) {
            // A run of one colour without tabs or stray bytes goes out in one call.
            const ImU32 colour = colour_at(p, section);
            std::size_t run_end = r.end;
            if (section < secs.size()) {
                // colour_at left section on the first one ending after p. If it begins later, the
                // plain text before it is the run; otherwise the run lasts to its end. With one
                // section [4, 8), p = 0 stops at 4 and p = 4 stops at 8.
                run_end = std::min(run_end, secs[section].begin > p ? secs[section].begin : secs[section].end);
            }
            std::size_t q = p;
            float run_x = x;
            while (q < run_end && t[q] != '\t' && !is_stray(q)) run_x = advance(q, run_x);
            // A run wholly left of the clip is not drawn, but its width still counts for what
            // follows.
            if (q > p && origin.x + run_x >= clip.x) {
                list->AddText(job_.font, job_.font_size, {origin.x + x, y}, colour, t.data() + p, t.data() + q);
            }
            x = run_x;
            p = q;
            // The run ended at a colour change or the row's end. The next byte needs its own
            // colour, and at the end of the text the string's closing zero would pass for a stray
            // byte.
            if (p >= run_end) continue;
            if (t[p] == '\t') {
                x = advance(p, x);
            } else if (is_stray(p)) {
                const std::string escape = escape_of(static_cast<unsigned char>(t[p]));
                list->AddText(job_.font, job_.font_size, {origin.x + x, y}, faint(colour), escape.data(),
                              escape.data() + escape.size());
                x = advance(p, x);
            }
        }
    }
}

}  // namespace ql::gui::widgets
