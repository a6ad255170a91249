#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "lib/term/grapheme.hpp"
#include "lib/term/widgets.hpp"

namespace ql::term {
namespace {

using Rows = std::vector<std::string>;

// One letter per cell for what a test declares: the cells whose style matches get it,
// every other cell a '.'.
std::string mask(const Buffer& buf, std::uint16_t y, const std::function<char(const Cell&)>& f) {
    std::string out;
    for (std::uint16_t x = buf.area().x; x < buf.area().right(); ++x) {
        out += f(*buf.at(x, y));
    }
    return out;
}

TEST(SetString, ControlCharactersNeverReachACell) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"a\x1b]52;c;ZXZpbA==\x07z", "a�]52;c;ZXZpbA==�z"},  // clipboard write
        {"\x1b[2J", "�[2J"},
        {"x\xC2\x9B" "31m", "x�31m"},                           // C1 CSI
        {"tab\there", "tab here"},
        {"cr\rlf\n", "cr�lf�"},
        {"\xE2\x80\xAE" "evil", "�evil"},                           // right-to-left override
        {"del\x7f", "del�"},
        {"bad\xFF", "bad�"},
    };
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, 20, 1});
        const auto used = buf.set_string(0, 0, c.text, {}, 20);
        std::string row = buf.rows()[0];
        row.erase(row.find_last_not_of(' ') + 1);
        EXPECT_EQ(row, c.shown) << c.text;
        // Each replaced character keeps one column.
        EXPECT_EQ(used, ql::base::char_count(c.shown));
        for (std::uint16_t x = 0; x < 20; ++x) {
            for (const char b : buf.at(x, 0)->symbol()) {
                const auto u = static_cast<unsigned char>(b);
                EXPECT_FALSE(u < 0x20 || u == 0x7F) << c.text;
            }
        }
    }
}

TEST(SetString, WideAndJoiningCharacters) {
    Buffer buf(Rect{0, 0, 6, 3});
    EXPECT_EQ(buf.set_string(0, 0, "中文字", {}, 5), 4);  // the third does not fit in the fifth column
    EXPECT_EQ(buf.rows()[0], "中文  ");
    EXPECT_EQ(buf.set_string(0, 1, "e\xCC\x81" "x", {}, 6), 2);  // combining acute joins the e
    EXPECT_EQ(buf.at(0, 1)->symbol(), "e\xCC\x81");
    buf.set_string(0, 2, "中", {}, 6);
    buf.set_string(1, 2, "ab", {}, 6);  // overwriting the right half blanks the left
    EXPECT_EQ(buf.rows()[2], " ab   ");
}

// A grapheme cluster is one cell as wide as the terminal shows it: a skin tone, joined
// emoji and a flag's two letters do not add columns; the next text starts right after.
TEST(SetString, GraphemeClustersTakeTheirShownWidth) {
    struct Case {
        std::string cluster;
        std::uint16_t width;
    };
    const Case cases[] = {
        {"e\xCC\x81", 1},                                               // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},                       // thumbs up, medium skin tone
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},                       // the flag FR
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 2},            // woman ZWJ laptop
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},  // family
        {"\xE6\xBC\xA2", 2},                                           // a CJK character
        {"\xE2\x9A\xA0\xEF\xB8\x8F", 1},                                 // warning sign + VS16
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_width(c.cluster), c.width) << c.cluster;
        Buffer buf(Rect{0, 0, 8, 1});
        EXPECT_EQ(buf.set_string(0, 0, c.cluster + "|", {}, 8), c.width + 1) << c.cluster;
        EXPECT_EQ(buf.at(c.width, 0)->symbol(), "|") << c.cluster;
        // The cell holds whole characters of the cluster, never a cut one.
        const auto symbol = buf.at(0, 0)->symbol();
        EXPECT_TRUE(c.cluster.starts_with(symbol)) << c.cluster;
        EXPECT_TRUE(ql::base::is_valid_utf8(symbol)) << c.cluster;
    }
    // A bidirectional control never joins a cluster: it shows as one replaced column.
    Buffer buf(Rect{0, 0, 8, 1});
    EXPECT_EQ(buf.set_string(0, 0, "e\xE2\x80\xAEx", {}, 8), 3);
    EXPECT_EQ(buf.rows()[0], "e\xEF\xBF\xBDx     ");
}

TEST(BlockRender, BordersTitleAndInner) {
    Buffer buf(Rect{0, 0, 12, 4});
    Block b;
    b.title = Line(" Title long ", Style{}.with_fg(kYellow));
    b.border_style = Style{}.with_fg(kCyan);
    b.render(Rect{0, 0, 10, 4}, buf);
    EXPECT_EQ(buf.rows(), (Rows{"┌ Title l┐  ", "│        │  ", "│        │  ", "└────────┘  "}));
    EXPECT_EQ(mask(buf, 0, [](const Cell& c) { return c.fg == kCyan ? 'c' : c.fg == kYellow ? 'y' : '.'; }),
              "cyyyyyyyyc..");
    EXPECT_EQ(b.inner(Rect{0, 0, 10, 4}), (Rect{1, 1, 8, 2}));
    Block bottom_only;
    bottom_only.borders = kBottom;
    EXPECT_EQ(bottom_only.inner(Rect{2, 2, 10, 4}), (Rect{2, 2, 10, 3}));
    bottom_only.title = Line("t");
    EXPECT_EQ(bottom_only.inner(Rect{2, 2, 10, 4}), (Rect{2, 3, 10, 2}));  // the title spends a row
}

TEST(ParagraphRender, CutsAlignsAndStylesOnlyText) {
    Buffer buf(Rect{0, 0, 8, 3});
    Paragraph p;
    p.text = {Line("abcdefghij"), Line(std::vector<Span>{{"mid", Style{}.with_fg(kRed)}}), Line("x"), Line("y")};
    p.text[1].align = Align::Center;
    p.style = Style{}.with_bg(kDarkGray);
    p.render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"abcdefgh", "  mid   ", "x       "}));
    EXPECT_EQ(mask(buf, 1, [](const Cell& c) { return c.fg == kRed ? 'r' : c.bg == kDarkGray ? 'g' : '.'; }),
              "ggrrrggg");
}

TEST(ParagraphRender, WordWrapKeepsLeadingSpacesAndBreaksLongWords) {
    Buffer buf(Rect{0, 0, 6, 4});
    Paragraph p;
    p.text = {Line("  ab cdefghijk")};
    p.wrap_trim = false;
    p.render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"  ab  ", "cdefgh", "ijk   ", "      "}));
}

TEST(ListRender, HighlightSpansTheRowAndTheWindowMovesMinimally) {
    Buffer buf(Rect{0, 0, 8, 3});
    List list;
    for (const char* s : {"a", "b", "c", "d", "e"}) {
        list.items.push_back({Line(s), {}});
    }
    list.highlight = Style{}.with_bg(kDarkGray).with(kBold);
    ListState state{3, 0};
    list.render(buf.area(), buf, state);
    EXPECT_EQ(state.offset, 1u);
    EXPECT_EQ(buf.rows(), (Rows{"b       ", "c       ", "d       "}));
    EXPECT_EQ(mask(buf, 2, [](const Cell& c) { return c.bg == kDarkGray ? 'h' : '.'; }), "hhhhhhhh");
    ListState fresh{9, 0};  // past the end: the last item
    list.render(buf.area(), buf, fresh);
    EXPECT_EQ(fresh.selected, 4u);
    EXPECT_EQ(buf.rows()[2], "e       ");
}

TEST(ListRender, RowsWiderThanTheListEndInAnEllipsis) {
    Buffer buf(Rect{0, 0, 6, 3});
    List list;
    for (const char* s : {"abcdef", "abcdefg", "ab"}) {
        list.items.push_back({Line(s), {}});
    }
    ListState state{0, 0};
    list.render(buf.area(), buf, state);
    EXPECT_EQ(buf.rows(), (Rows{"abcdef", "abcde…", "ab    "}));
}

TEST(TableRender, HeaderCellsCutSelectionClampedFirstLineOfValues) {
    Buffer buf(Rect{0, 0, 9, 3});
    Table t;
    t.header = Row{{Line("id"), Line("name")}, Style{}.with_fg(kYellow)};
    t.rows = {Row{{Line("1"), Line("alpha\nbeta")}, {}}, Row{{Line("22"), Line("gammadelta")}, {}}};
    t.widths = {2, 6};
    t.highlight = Style{}.with_bg(kDarkGray);
    ListState state{7, 0};
    t.render(buf.area(), buf, state);
    EXPECT_EQ(buf.rows(), (Rows{"id name  ", "1  alpha ", "22 gammad"}));
    EXPECT_EQ(state.selected, 1u);
    EXPECT_EQ(mask(buf, 2, [](const Cell& c) { return c.bg == kDarkGray ? 'h' : '.'; }), "hhhhhhhhh");
}

TEST(ScrollbarRender, ThumbFollowsThePositionBetweenTheCorners) {
    struct Case {
        std::size_t content, position;
        std::string column;
    };
    const Case cases[] = {
        {4, 0, "┐↑██││↓┘"},
        {4, 3, "┐↑││██↓┘"},
        {100, 50, "┐↑││█│↓┘"},
        {4, 99, "┐↑││██↓┘"},
    };
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, 3, 8});
        Block{}.render(buf.area(), buf);
        Scrollbar{}.render(buf.area(), buf, ScrollbarState{c.content, c.position});
        std::string column;
        for (std::uint16_t y = 0; y < 8; ++y) {
            column += buf.at(2, y)->symbol();
        }
        EXPECT_EQ(column, c.column) << c.content << "/" << c.position;
    }
}

}  // namespace
}  // namespace ql::term
