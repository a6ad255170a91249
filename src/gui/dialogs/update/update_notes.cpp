/*
 * Reads release notes written in a small part of Markdown and draws them with word wrap.
 * `parse_release_notes` cuts the text into headings, bullets and paragraphs, `parse_note_spans`
 * splits the text of each block into styled runs, and `draw_spans` paints those runs on the
 * window's draw list. Markup that is not recognised or not closed stays visible as plain text. The
 * view parses again on every call and caches nothing.
 */
#include "gui/dialogs/update/update_notes.hpp"

#include "gui/widgets/controls.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <optional>

namespace ql::gui::dialogs {

namespace {

// Leaves out '\n' because the parser has already split on it; '\r' is included so that CRLF line
// ends are trimmed away.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Counts characters, not columns: a tab adds 1, just like a space.
std::size_t leading_space(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_space(s[n])) {
        ++n;
    }
    return n;
}

// "# " to "###### ": the title after the marks; none for anything else.
std::optional<std::string_view> heading_text(std::string_view content) {
    std::size_t hashes = 0;
    while (hashes < content.size() && content[hashes] == '#') {
        ++hashes;
    }
    // One to six marks followed by a space: "## Fixes" passes, while "#5", "##" and seven marks do
    // not and become ordinary text.
    if (hashes == 0 || hashes > 6 || hashes >= content.size() || content[hashes] != ' ') {
        return std::nullopt;
    }
    return trim(content.substr(hashes));
}

}  // namespace

// Goes line by line with two pieces of state: `levels`, the stack of bullet indents, and
// `continues`, which says whether the next plain line may join the last block. Empty or blank text
// gives no blocks.
std::vector<NoteBlock> parse_release_notes(std::string_view text) {
    std::vector<NoteBlock> blocks;
    std::vector<std::size_t> levels;  // indents of the open bullet levels
    bool continues = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::string_view content = trim(line);
        const std::size_t indent = leading_space(line);
        if (content.empty()) {
            // A blank line stops text from joining the block above but leaves `levels` alone, so a
            // list with blank lines between its items keeps its nesting.
            continues = false;
        } else if (content.size() > 1 && (content.starts_with("- ") || content.starts_with("* "))) {
            // Closes the deeper levels, then opens one if this indent is new. Indents 0, 2, 4, 2
            // give levels 0, 1, 2, 1; indents 0, 4, 2 give 0, 1, 1, since 4 is popped and 2 takes
            // its place. The stack thus holds rising indents and is not empty when `levels.size()
            // - 1` is taken.
            while (!levels.empty() && levels.back() > indent) {
                levels.pop_back();
            }
            if (levels.empty() || levels.back() != indent) {
                levels.push_back(indent);
            }
            blocks.emplace_back(note_block::Bullet{indent, levels.size() - 1, std::string(trim(content.substr(2)))});
            continues = true;
        } else if (auto title = heading_text(content)) {
            blocks.emplace_back(note_block::Heading{std::string(*title)});
            // A heading ends the list, so the next bullet starts at level 0 however far it is
            // indented.
            levels.clear();
            continues = false;
        } else {
            std::string* previous = nullptr;
            // Any plain line can extend a paragraph, but a bullet takes only lines indented deeper
            // than itself: after "- a", the line "  b" gives "a b", while "b" at the margin starts
            // a paragraph.
            if (continues && !blocks.empty()) {
                if (auto* p = std::get_if<note_block::Paragraph>(&blocks.back())) {
                    previous = &p->text;
                } else if (auto* b = std::get_if<note_block::Bullet>(&blocks.back()); b != nullptr && b->indent < indent) {
                    previous = &b->text;
                }
            }
            if (previous != nullptr) {
                *previous += ' ';
                *previous += content;
            } else {
                blocks.emplace_back(note_block::Paragraph{std::string(content)});
                levels.clear();
                continues = true;
            }
        }
        if (end == text.size()) {
            break;
        }
    }
    return blocks;
}

// Drops empty text and joins neighbours of equal style. The parser relies on this, since it adds
// plain text one character at a time.
void push_note_span(std::vector<NoteSpan>& spans, std::string_view text, NoteStyle style) {
    if (text.empty()) {
        return;
    }
    if (!spans.empty() && spans.back().style == style) {
        spans.back().text += text;
    } else {
        spans.push_back(NoteSpan{std::string(text), style});
    }
}

// Scans from left to right and tries bold, code and link at each position. A mark without its
// closing partner falls through to the plain case at the end, which moves on by at least one byte,
// so the loop ends.
std::vector<NoteSpan> parse_note_spans(std::string_view s) {
    std::vector<NoteSpan> spans;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i).starts_with("**")) {
            if (const auto close = s.find("**", i + 2); close != std::string_view::npos) {
                std::string bold(s.substr(i + 2, close - i - 2));
                // Bold text is not parsed further; its backticks are just removed, so "**run
                // `x`**" becomes the bold run "run x".
                std::erase(bold, '`');
                push_note_span(spans, bold, NoteStyle::Bold);
                i = close + 2;
                continue;
            }
        }
        if (s[i] == '`') {
            if (const auto close = s.find('`', i + 1); close != std::string_view::npos) {
                push_note_span(spans, s.substr(i + 1, close - i - 1), NoteStyle::Code);
                i = close + 1;
                continue;
            }
        }
        if (s[i] == '[') {
            if (const auto middle = s.find("](", i + 1); middle != std::string_view::npos) {
                if (const auto close = s.find(')', middle + 2); close != std::string_view::npos) {
                    // Keeps the label and drops the address. The label is parsed on its own, so
                    // "[**New**](address)" gives a bold "New"; the recursion ends because the
                    // label is shorter than `s`.
                    for (auto& span : parse_note_spans(s.substr(i + 1, middle - i - 1))) {
                        push_note_span(spans, span.text, span.style);
                    }
                    i = close + 1;
                    continue;
                }
            }
        }
        // One whole UTF-8 character, so a multi-byte one is never split between spans.
        std::size_t n = 1;
        // Bytes of the form 10xxxxxx continue a character: "é" is C3 A9, so `n` becomes 2.
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0U) == 0x80U) {
            ++n;
        }
        push_note_span(spans, s.substr(i, n), NoteStyle::Plain);
        i += n;
    }
    return spans;
}

namespace {

// The spans of one block, wrapped word by word at the available width.
void draw_spans(widgets::Ui& ui, const std::vector<NoteSpan>& spans, bool heading) {
    // Draw list calls do not move ImGui's cursor, so positions are counted from this origin and
    // the space is claimed by the Dummy at the end.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = std::max(1.0F, ImGui::GetContentRegionAvail().x);
    const widgets::Style& style = ui.style();
    const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
    // A `strong_text` of 0 means the theme sets none, and the normal text colour is used.
    const ImU32 strong_colour = style.extra.strong_text != 0 ? style.extra.strong_text : text_colour;
    const float line = ImGui::GetTextLineHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = 0.0F;
    float y = 0.0F;
    for (const auto& span : spans) {
        const widgets::TextStyle face = span.style == NoteStyle::Code ? widgets::TextStyle::Mono
                                        : (span.style == NoteStyle::Bold || heading) ? widgets::TextStyle::Strong
                                                                                     : widgets::TextStyle::Body;
        ui.fonts().note_missing(span.text, face);
        ImFont* font = ui.fonts().font(face);
        const float size = font->FontSize;
        const ImU32 colour = span.style == NoteStyle::Plain && !heading ? text_colour : strong_colour;
        std::size_t at = 0;
        while (at < span.text.size()) {
            // A word with the spaces after it.
            std::size_t end = span.text.find(' ', at);
            // Moves `end` past the spaces to the next word, or to the end of the text: "ab  cd" is
            // drawn as "ab  " and then "cd".
            end = end == std::string::npos ? span.text.size() : span.text.find_first_not_of(' ', end);
            end = end == std::string::npos ? span.text.size() : end;
            const char* b = span.text.data() + at;
            const char* e = span.text.data() + end;
            const float w = font->CalcTextSizeA(size, FLT_MAX, 0.0F, b, e).x;
            // With width 100, a word 30 wide at x = 80 moves to the next line. The test for `x >
            // 0` leaves a word wider than the whole line where it is, since a new line would not
            // help and would only leave a blank one.
            if (x > 0.0F && x + w > width) {
                x = 0.0F;
                y += line;
            }
            const ImVec2 pos(origin.x + x, origin.y + y);
            // Painted before the text, because the draw list puts later shapes on top.
            if (span.style == NoteStyle::Code) {
                dl->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + line), style.extra.code_background, 3.0F);
            }
            dl->AddText(font, size, pos, colour, b, e);
            x += w;
            at = end;
        }
    }
    // `y` is the top of the last line, so one line height is added; three lines reserve three
    // heights.
    ImGui::Dummy(ImVec2(width, y + line));
}

}  // namespace

// Returns false when parsing gave no blocks, which lets the caller show a replacement line.
bool release_notes_view(widgets::Ui& ui, std::string_view notes) {
    const auto blocks = parse_release_notes(notes);
    bool first = true;
    for (const auto& block : blocks) {
        std::visit(
            [&](const auto& b) {
                using T = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<T, note_block::Heading>) {
                    if (!first) {
                        ImGui::Dummy(ImVec2(0.0F, 6.0F));
                    }
                    draw_spans(ui, parse_note_spans(b.text), true);
                } else if constexpr (std::is_same_v<T, note_block::Paragraph>) {
                    draw_spans(ui, parse_note_spans(b.text), false);
                } else {
                    // An empty item serves as the indent: 8 pixels at level 0, 24 at level 1, 40
                    // at level 2. SameLine with zero spacing then puts the mark directly after it.
                    ImGui::Dummy(ImVec2(static_cast<float>(b.level) * 16.0F + 8.0F, 0.0F));
                    ImGui::SameLine(0.0F, 0.0F);
                    widgets::label(ui, b.level == 0 ? "•" : "◦");
                    ImGui::SameLine();
                    ImGui::BeginGroup();
                    // Starts to the right of the mark and takes its origin and width from there,
                    // so wrapped lines align with the text and not with the bullet.
                    draw_spans(ui, parse_note_spans(b.text), false);
                    ImGui::EndGroup();
                }
            },
            block);
        first = false;
    }
    return !blocks.empty();
}

}  // namespace ql::gui::dialogs
