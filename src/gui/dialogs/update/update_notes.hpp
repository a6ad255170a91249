// Release notes in their light markup: headings, bullet lists, paragraphs, bold, code and
// links (shown by their text only), parsed and drawn as wrapped text.
#pragma once

#include "gui/widgets/ui.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::dialogs {

namespace note_block {
struct Heading {
    std::string text;
    bool operator==(const Heading&) const = default;
};
struct Bullet {
    std::size_t indent = 0;  // bytes of leading whitespace of the item's line
    std::size_t level = 0;   // nesting depth, 0 for the outermost list
    std::string text;
    bool operator==(const Bullet&) const = default;
};
struct Paragraph {
    std::string text;
    bool operator==(const Paragraph&) const = default;
};
}  // namespace note_block
// Block texts are still raw markup.
using NoteBlock = std::variant<note_block::Heading, note_block::Bullet, note_block::Paragraph>;

enum class NoteStyle : std::uint8_t { Plain = 0, Bold = 1, Code = 2 };

struct NoteSpan {
    std::string text;
    NoteStyle style = NoteStyle::Plain;
    bool operator==(const NoteSpan&) const = default;
};

[[nodiscard]] std::vector<NoteBlock> parse_release_notes(std::string_view text);
[[nodiscard]] std::vector<NoteSpan> parse_note_spans(std::string_view markup);
// Appends `text`, joining it to the last span when that has the same style.
void push_note_span(std::vector<NoteSpan>& spans, std::string_view text, NoteStyle style);

// Draws the notes; false when they hold nothing to show (the caller shows its placeholder).
bool release_notes_view(widgets::Ui& ui, std::string_view notes);

}  // namespace ql::gui::dialogs
