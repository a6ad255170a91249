/*
 * Checks frames by their exact bytes and by replaying them. Screen draws into a MemoryBackend,
 * VtModel interprets the collected output as a terminal would, and expect_same compares the
 * model's cells with screen.last(). The model keeps cursor, style and cells between calls to feed,
 * so it must receive the frames in order and without gaps. The first test pins the bytes of a
 * small change, the second covers a resize and a failed write, and the last runs random frames
 * through the whole path.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "lib/term/screen.hpp"

namespace ql::term {
namespace {

// A small terminal model that understands exactly what the screen writer may send; any
// other sequence fails the test.
class VtModel {
public:
    explicit VtModel(Rect area) : cells_(area) {}

    // Returns nothing because the ASSERT macros need a void function. They leave only the function
    // they stand in, so a failure inside sequence() is recorded while this loop goes on.
    void feed(std::string_view bytes) {
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (bytes[i] == '\x1b') {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[') << "unknown escape";
                std::size_t j = i + 2;
                // The search starts behind the "[", which itself lies in the range of final bytes
                // and would end the sequence at once.
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) {
                    ++j;
                }
                ASSERT_LT(j, bytes.size());
                sequence(bytes.substr(i + 2, j - i - 2), bytes[j]);
                i = j + 1;
                continue;
            }
            ASSERT_GE(static_cast<unsigned char>(bytes[i]), 0x20) << "control byte in output";
            char32_t cp = 0;
            bool truncated = false;
            const std::size_t len = base::decode_utf8(bytes, i, cp, truncated);
            const std::string_view sym = bytes.substr(i, len);
            i += len;
            const int w = base::char_width(cp);
            // A combining mark joins the cell written before it and does not move the cursor. Thus
            // "e" followed by U+0301 ends up as one symbol in one cell. Directly after a move or a
            // clear there is no such cell and the mark is dropped.
            if (w == 0) {
                if (last_ != nullptr) {
                    last_->set_symbol(std::string(last_->symbol()) + std::string(sym));
                }
                continue;
            }
            Cell* c = cells_.at(x_, y_);
            last_ = c;
            ASSERT_NE(c, nullptr) << "write outside the screen";
            c->set_symbol(sym);
            c->skip = false;
            c->fg = fg_;
            c->bg = bg_;
            c->mods = mods_;
            // The right half becomes an empty skip cell in the same style, because expect_same
            // compares that column as well.
            if (w == 2) {
                Cell* r = cells_.at(static_cast<std::uint16_t>(x_ + 1), y_);
                ASSERT_NE(r, nullptr);
                r->set_symbol("");
                r->skip = true;
                r->fg = fg_;
                r->bg = bg_;
                r->mods = mods_;
            }
            // There is no wrapping: after the last column x_ equals the width, and a further
            // character without a move fails the check for writes outside the screen.
            x_ = static_cast<std::uint16_t>(x_ + w);
        }
    }

    [[nodiscard]] const Buffer& cells() const { return cells_; }

private:
    void sequence(std::string_view params, char final_byte) {
        if (final_byte == 'H') {
            const auto semi = params.find(';');
            // Positions arrive as row;column counted from 1, so "31;101" sets y_ to 30 and x_ to
            // 100.
            y_ = static_cast<std::uint16_t>(std::stoi(std::string(params.substr(0, semi))) - 1);
            x_ = static_cast<std::uint16_t>(std::stoi(std::string(params.substr(semi + 1))) - 1);
            last_ = nullptr;
        } else if (final_byte == 'J' && params == "2") {
            // The clear leaves the cursor where it was; the writer has to send a move before its
            // first character.
            cells_.reset(cells_.area());
            last_ = nullptr;
        } else if ((final_byte == 'h' || final_byte == 'l') && params == "?2026") {
        } else if (final_byte == 'm') {
            // A style sequence is read as a complete description, starting from the default look,
            // and not as an addition to the style before it.
            fg_ = {};
            bg_ = {};
            mods_ = 0;
            std::vector<int> p;
            std::size_t start = 0;
            // Start may equal the length, so empty parameters still give one entry, 0, which is a
            // plain reset. "0;97;100" gives 0, 97 and 100.
            while (start <= params.size()) {
                const auto end = std::min(params.find(';', start), params.size());
                p.push_back(end > start ? std::stoi(std::string(params.substr(start, end - start))) : 0);
                start = end + 1;
            }
            for (std::size_t k = 0; k < p.size(); ++k) {
                // The bright colours follow the eight normal ones: 97 becomes index 97 - 90 + 8 =
                // 15, and a background of 100 becomes index 8.
                const int v = p[k];
                if (v == 0) {
                    fg_ = {}; bg_ = {}; mods_ = 0;
                } else if (v == 1) { mods_ |= kBold; } else if (v == 2) { mods_ |= kDim; }
                else if (v == 3) { mods_ |= kItalic; } else if (v == 4) { mods_ |= kUnderline; }
                else if (v == 7) { mods_ |= kReversed; }
                else if (v >= 30 && v <= 37) { fg_ = Color::named(static_cast<Named>(v - 30)); }
                else if (v >= 90 && v <= 97) { fg_ = Color::named(static_cast<Named>(v - 90 + 8)); }
                else if (v >= 40 && v <= 47) { bg_ = Color::named(static_cast<Named>(v - 40)); }
                else if (v >= 100 && v <= 107) { bg_ = Color::named(static_cast<Named>(v - 100 + 8)); }
                else if ((v == 38 || v == 48) && k + 4 < p.size() && p[k + 1] == 2) {
                    const Color c = Color::rgb(static_cast<std::uint8_t>(p[k + 2]), static_cast<std::uint8_t>(p[k + 3]),
                                               static_cast<std::uint8_t>(p[k + 4]));
                    (v == 38 ? fg_ : bg_) = c;
                    // An RGB colour takes five entries, such as 38;2;1;2;3. The loop itself steps
                    // over one; without skipping the other four, the red value 1 would be read as
                    // bold.
                    k += 4;
                } else {
                    FAIL() << "unknown SGR " << v;
                }
            }
        } else {
            FAIL() << "unknown sequence " << params << final_byte;
        }
    }

    Buffer cells_;
    std::uint16_t x_ = 0, y_ = 0;
    Color fg_, bg_;
    std::uint8_t mods_ = 0;
    // Points into cells_ at the character written last. Moves and clears set it to null so that a
    // later mark cannot attach to an unrelated cell.
    Cell* last_ = nullptr;
};

// Walks from 0,0, so both buffers must start there. The first differing cell ends the comparison,
// though not the calling test.
void expect_same(const Buffer& model, const Buffer& want) {
    for (std::uint16_t y = 0; y < want.area().height; ++y) {
        for (std::uint16_t x = 0; x < want.area().width; ++x) {
            const Cell& a = *model.at(x, y);
            const Cell& b = *want.at(x, y);
            ASSERT_TRUE(a == b) << "cell " << x << "," << y << ": '" << a.symbol() << "' vs '" << b.symbol() << "'";
        }
    }
}

TEST(ScreenDraw, SendsOnlyWhatChanged) {
    MemoryBackend backend(Size{200, 60});
    Screen screen(backend);
    // Only the character at column 100, row 30 depends on the argument; the status text is the
    // same in each frame and must not be sent again.
    const auto frame = [](char c) {
        return [c](Frame& f) {
            f.buffer.set_string(0, 0, "status", Style{}.with_fg(kGreen), 10);
            f.buffer.set_string(100, 30, std::string(1, c), Style{}.with_fg(kWhite).with_bg(kDarkGray), 1);
        };
    };
    ASSERT_TRUE(screen.draw(frame('a')));
    EXPECT_EQ(backend.writes, 1);
    backend.output.clear();
    ASSERT_TRUE(screen.draw(frame('a')));
    EXPECT_EQ(backend.output, "");  // no change, no bytes
    ASSERT_TRUE(screen.draw(frame('b')));
    // One cursor move, one style, the character, the style reset, inside the sync marks.
    EXPECT_EQ(backend.output, "\x1b[?2026h\x1b[31;101H\x1b[0;97;100mb\x1b[0m\x1b[?2026l");
    EXPECT_LT(backend.output.size(), 64u);
}

TEST(ScreenDraw, ResizeRepaintsEverythingAndAFailedWriteRepaintsNext) {
    MemoryBackend backend(Size{10, 3});
    Screen screen(backend);
    const auto draw = [](Frame& f) { f.buffer.set_string(0, 0, "hello", {}, 10); };
    ASSERT_TRUE(screen.draw(draw));
    backend.set_size(Size{12, 4});
    backend.output.clear();
    ASSERT_TRUE(screen.draw(draw));
    // The clear comes right behind the opening synchronization mark, which is 8 bytes long.
    EXPECT_EQ(backend.output.find("\x1b[0m\x1b[2J"), 8u);
    // The model starts blank at the new size and sees only this one frame, so a match proves that
    // the repaint does not rely on anything drawn earlier.
    VtModel model(Rect{0, 0, 12, 4});
    model.feed(backend.output);
    expect_same(model.cells(), screen.last());

    backend.fail_writes = true;
    EXPECT_FALSE(screen.draw([](Frame& f) { f.buffer.set_string(0, 1, "x", {}, 1); }));
    backend.fail_writes = false;
    backend.output.clear();
    // The same frame again at the same size: only the failed write before it can be the cause of
    // the clear.
    ASSERT_TRUE(screen.draw([](Frame& f) { f.buffer.set_string(0, 1, "x", {}, 1); }));
    EXPECT_NE(backend.output.find("\x1b[2J"), std::string::npos);
}

TEST(ScreenDraw, AnyFrameAfterAnyOtherLeavesTheTerminalShowingIt) {
    // The fixed seed repeats the same sequence of frames in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    // Mixes ASCII, two-column characters, one-column characters beyond ASCII and a letter with a
    // combining mark, which take different paths through the cursor tracking.
    const std::vector<std::string> symbols = {"a", "b", " ", "中", "é", "🔍", "─", "e\xCC\x81", "Z"};
    const std::vector<Color> colors = {Color{}, kRed, kDarkGray, Color::rgb(1, 2, 3), kWhite};
    const auto random_frame = [&](Frame& f) {
        // Forty writes on 16 by 6 cells overlap often, so wide characters also get one of their
        // halves overwritten.
        for (int i = 0; i < 40; ++i) {
            const auto x = static_cast<std::uint16_t>(rng() % f.area().width);
            const auto y = static_cast<std::uint16_t>(rng() % f.area().height);
            Style s;
            s.fg = colors[rng() % colors.size()];
            s.bg = colors[rng() % colors.size()];
            s.add = static_cast<std::uint8_t>(rng() % 32);
            std::string text;
            for (int k = 0; k < 3; ++k) {
                text += symbols[rng() % symbols.size()];
            }
            f.buffer.set_string(x, y, text, s, static_cast<std::uint16_t>(rng() % 6));
        }
    };
    MemoryBackend backend(Size{16, 6});
    Screen screen(backend);
    VtModel model(Rect{0, 0, 16, 6});
    for (int round = 0; round < 300; ++round) {
        // The model gets just the bytes of this round on top of what it already shows. A cell that
        // encode_diff wrongly left out would therefore keep its old content and differ from
        // screen.last().
        backend.output.clear();
        ASSERT_TRUE(screen.draw(random_frame));
        model.feed(backend.output);
        expect_same(model.cells(), screen.last());
    }
}

}  // namespace
}  // namespace ql::term
