/*
 * Table-driven tests that run small French and ASCII samples through the two parsers and compare
 * the complete result with the defaulted equality operators. The first table covers the split of a
 * text into blocks, the second the split of one block's raw markup into styled spans.
 */
#include "gui/dialogs/update/update_notes.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

using note_block::Bullet;
using note_block::Heading;
using note_block::Paragraph;

TEST(ReleaseNotes, BlocksFromHeadingsListsAndParagraphs) {
    struct Case {
        std::string text;
        std::vector<NoteBlock> blocks;
    };
    // A heading needs one to six "#" and a blank before its text, so the other forms stay
    // paragraphs. The level follows the open items, not the indent's size: after "a" at 0 and "b"
    // at 4, "c" at 2 is still deeper than "a" and gets level 1.
    const std::vector<Case> cases{
        {"## Nouveautés", {Heading{"Nouveautés"}}},
        {"####### sept", {Paragraph{"####### sept"}}},
        {"#titre", {Paragraph{"#titre"}}},
        {"###", {Paragraph{"###"}}},
        {"- a\n  - b\n- c", {Bullet{0, 0, "a"}, Bullet{2, 1, "b"}, Bullet{0, 0, "c"}}},
        {"* a\n    * b\n  * c", {Bullet{0, 0, "a"}, Bullet{4, 1, "b"}, Bullet{2, 1, "c"}}},
        {"un\ndeux", {Paragraph{"un deux"}}},
        {"un\n\ndeux", {Paragraph{"un"}, Paragraph{"deux"}}},
        // Deeper than the marker continues the item; at its indent it is a paragraph.
        {"- a\n  suite", {Bullet{0, 0, "a suite"}}},
        {"- a\nsuite", {Bullet{0, 0, "a"}, Paragraph{"suite"}}},
        {"texte\n# Titre\nsuite", {Paragraph{"texte"}, Heading{"Titre"}, Paragraph{"suite"}}},
        {"-", {Paragraph{"-"}}},
        {"\n  \n\t\n", {}},
        {"", {}},
        {"a\r\nb\r\n", {Paragraph{"a b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_release_notes(c.text), c.blocks) << c.text;
    }
}

TEST(ReleaseNotes, SpansForBoldCodeAndLinks) {
    using S = NoteStyle;
    struct Case {
        std::string text;
        std::vector<NoteSpan> spans;
    };
    // Unclosed markers stay literal, while empty pairs vanish and the plain text around them joins
    // into one span, both spaces kept.
    const std::vector<Case> cases{
        {"un **gras** mot", {{"un ", S::Plain}, {"gras", S::Bold}, {" mot", S::Plain}}},
        {"**a`b`c**", {{"abc", S::Bold}}},
        {"voir `ql tui`", {{"voir ", S::Plain}, {"ql tui", S::Code}}},
        {"[la **page**](https://x/y) ici", {{"la ", S::Plain}, {"page", S::Bold}, {" ici", S::Plain}}},
        {"**ouvert", {{"**ouvert", S::Plain}}},
        {"[crochet seul", {{"[crochet seul", S::Plain}}},
        {"a `` b ****", {{"a  b ", S::Plain}}},
        {"é`ü`", {{"é", S::Plain}, {"ü", S::Code}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_note_spans(c.text), c.spans) << c.text;
    }
}

}  // namespace
}  // namespace ql::gui::dialogs
