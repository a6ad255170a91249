/*
 * Runs the editing core on plain strings, with no window or ImGui context. The editing tests build
 * a Fixture, take a model over its text and state, drive it with caret moves and edits, then check
 * the text and selection. The word-move and stray-byte tests call the free boundary functions
 * directly. Expected positions are byte offsets, so é counts 2, € 3 and an emoji 4.
 */
#include "gui/widgets/text_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ql::gui::widgets::editor {
namespace {

// Owns what a TextModel points to, so it must outlive the models it hands out. Undo history and
// selection sit in `state` and carry over from one model() call to the next.
struct Fixture {
    explicit Fixture(std::string t, bool ro = false) : text(std::move(t)), read_only(ro) {}
    TextModel model() { return TextModel(text, state, read_only); }
    std::string text;
    EditState state;
    bool read_only;
};

TEST(TextModelTest, WordMovesStopAtRunsOfWordsAndPunctuation) {
    const std::string t = "SELECT a.id,  é_x\nFROM t";
    // One row gives the stops reached from `from` in each direction. From 12 the next stop is 18:
    // the blanks at 12 and 13 are skipped, then "é_x" is crossed. The newline at 18 is a stop of
    // its own, hence 18 to 19.
    struct Case {
        std::size_t from;
        std::size_t next;
        std::size_t prev;
    };
    // "SELECT" 0-6, ' ' 6, "a" 7, "." 8, "id" 9-11, "," 11, blanks 12-13, "é_x" 14-18, '\n' 18
    const Case cases[] = {{0, 6, 0}, {6, 8, 0}, {8, 9, 7}, {11, 12, 9}, {12, 18, 11}, {18, 19, 14}, {19, 23, 18}};
    for (const Case& c : cases) {
        EXPECT_EQ(next_word(t, c.from), c.next) << c.from;
        EXPECT_EQ(prev_word(t, c.from), c.prev) << c.from;
    }
}

TEST(TextModelTest, CharacterMovesKeepUtf8Boundaries) {
    Fixture f("aé€😀b");
    auto m = f.model();
    std::vector<std::size_t> stops;
    // Six moves over five characters: the last one finds the caret at the end, 11, and leaves it
    // there.
    for (int i = 0; i < 6; ++i) {
        m.move_right(false, false);
        stops.push_back(m.selection().cursor);
    }
    EXPECT_EQ(stops, (std::vector<std::size_t>{1, 3, 6, 10, 11, 11}));
    m.set_cursor(5, false);  // inside "€": snapped back to its start
    EXPECT_EQ(m.selection().cursor, 3U);
    // From 3 the character before the caret is é, so both its bytes go at once.
    m.backspace(false);
    EXPECT_EQ(f.text, "a€😀b");
}

TEST(TextModelTest, SelectionIsOrderedWhicheverWayItWasMade) {
    Fixture f("héllo world");
    auto m = f.model();
    m.set_cursor(7, false);
    m.move_left(true, true);
    // The first word move already reached 0; this one checks that moving left at the start is
    // harmless.
    m.move_left(true, true);
    EXPECT_EQ(m.selection().cursor, 0U);
    EXPECT_EQ(m.selection().begin(), 0U);
    EXPECT_EQ(m.selection().end(), 7U);
    EXPECT_EQ(m.selected_text(), "héllo ");
    // Left without Shift collapses onto the selection's start.
    m.move_right(false, false);
    // The cursor was at 0 and the anchor at 7. A plain move right lands on the selection's end,
    // not one character past the cursor.
    EXPECT_EQ(m.selection(), (Selection{7, 7}));
}

TEST(TextModelTest, DoubleAndTripleClickSelectWordAndLine) {
    Fixture f("select é_col, x\nnext line");
    auto m = f.model();
    m.select_word_at(9);
    EXPECT_EQ(m.selected_text(), "é_col");
    m.select_line_at(3);
    EXPECT_EQ(m.selected_text(), "select é_col, x\n");
    // An offset equal to the text's size belongs to the last line, which has no newline to
    // include.
    m.select_line_at(f.text.size());
    EXPECT_EQ(m.selected_text(), "next line");
}

TEST(TextModelTest, TypingIsUndoneWordByWordAndRedone) {
    Fixture f("");
    auto m = f.model();
    // Blanks join the word before them and the next word opens a new step, so this gives "sel  "
    // and "xy". The newline and the "z" after it add one step each: four undos empty the text and
    // a fifth returns false.
    for (const char* s : {"s", "e", "l", " ", " ", "x", "y"}) m.type(s);
    m.type("\n");
    m.type("z");
    EXPECT_EQ(f.text, "sel  xy\nz");
    ASSERT_TRUE(m.undo());
    EXPECT_EQ(f.text, "sel  xy\n");
    m.undo();
    EXPECT_EQ(f.text, "sel  xy");
    m.undo();
    EXPECT_EQ(f.text, "sel  ");
    m.undo();
    EXPECT_EQ(f.text, "");
    EXPECT_FALSE(m.undo());
    m.redo();
    m.redo();
    EXPECT_EQ(f.text, "sel  xy");
    EXPECT_EQ(m.selection().cursor, 7U);
    // A new edit drops what could be redone.
    m.type("!");
    // The newline and the "z" were still waiting to be redone before the "!" was typed.
    EXPECT_FALSE(m.redo());
}

TEST(TextModelTest, CaretMoveAndDeletionRunsEndAnUndoStep) {
    Fixture f("abcdef");
    auto m = f.model();
    m.set_cursor(6, false);
    m.backspace(false);
    m.backspace(false);
    // This move ends the backspace run. Each run is then undone in one step, which also puts the
    // caret back where the run began: 0, then 6.
    m.set_cursor(0, false);
    m.delete_forward(false);
    m.delete_forward(false);
    EXPECT_EQ(f.text, "cd");
    m.undo();
    EXPECT_EQ(f.text, "abcd");
    EXPECT_EQ(m.selection().cursor, 0U);
    m.undo();
    EXPECT_EQ(f.text, "abcdef");
    EXPECT_EQ(m.selection().cursor, 6U);
}

TEST(TextModelTest, PastedInvalidBytesBecomeReplacementCharacters) {
    Fixture f("ab");
    auto m = f.model();
    m.set_selection(0, 1);
    // Each invalid byte yields its own U+FFFD: two for C3 FF and three for ED A0 80. The paste
    // replaces the selected "a".
    m.insert("x\xC3\xFFy\xED\xA0\x80");  // broken é, a surrogate
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(f.text, "x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                      "b");
}

TEST(TextModelTest, ReadOnlyTextMovesAndSelectsButNeverChanges) {
    Fixture f("value é", true);
    auto m = f.model();
    m.select_all();
    EXPECT_EQ(m.selected_text(), "value é");
    EXPECT_FALSE(m.type("x"));
    EXPECT_FALSE(m.backspace(false));
    EXPECT_FALSE(m.replace(0, 1, "y"));
    EXPECT_EQ(f.text, "value é");
}

TEST(TextModelTest, TextChangedElsewhereDropsHistoryAndClampsCaret) {
    Fixture f("select 1");
    {
        auto m = f.model();
        m.set_cursor(8, false);
        m.type("0");
    }
    f.text = "é";  // replaced by someone else (completion, a load)
    // A second model over the same state meets the new text. The stored caret was 9, after "select
    // 10", and the text now has 2 bytes.
    auto m = f.model();
    EXPECT_LE(m.selection().cursor, f.text.size());
    EXPECT_FALSE(m.undo());
    EXPECT_EQ(f.text, "é");
}

}  // namespace
}  // namespace ql::gui::widgets::editor

namespace ql::gui::widgets::editor {
namespace {

// A byte that starts no well-formed character is one character: boundaries fall on each
// side of it, and never inside a well-formed character next to it.
TEST(TextModelTest, StrayBytesAreCharactersOfTheirOwn) {
    const std::string t = "\x80" "a\xE2\x82\xAC\xE2\x82\xFF\xF0\x9F\x8E\x89";  // stray, a, €, broken €, 🎉
    std::vector<std::size_t> stops{0};
    // Ends only if next_char advances on every byte, valid or not. The truncated € at 5 counts as
    // two characters, one per byte.
    for (std::size_t p = 0; p < t.size();) stops.push_back(p = next_char(t, p));
    EXPECT_EQ(stops, (std::vector<std::size_t>{0, 1, 2, 5, 6, 7, 8, 12}));
    for (std::size_t p = 0; p <= t.size(); ++p) {
        const bool boundary = std::ranges::find(stops, p) != stops.end();
        EXPECT_EQ(is_utf8_boundary(t, p), boundary) << p;
    }
    EXPECT_EQ(prev_char(t, 12), 8U);
    EXPECT_EQ(prev_char(t, 8), 7U);
}

}  // namespace
}  // namespace ql::gui::widgets::editor
