/*
 * Edits a string the caller owns, keeping the caret, the selection and the undo history in an
 * EditState that outlives the TextModel. The free functions find character, word and line
 * boundaries, and the model's methods use them to turn a key or click into a selection or a byte
 * range. Each new edit goes through apply, which changes the text, records an undo step or extends
 * the last one, and notes the text's fingerprint. The next TextModel compares that fingerprint to
 * learn whether the text was changed elsewhere.
 */
#include "gui/widgets/text_model.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <functional>

namespace ql::gui::widgets::editor {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

enum class CharClass { Blank, Newline, Word, Other };

CharClass class_at(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '\n') return CharClass::Newline;
    if (c == ' ' || c == '\t' || c == '\r') return CharClass::Blank;
    // Letters of every script beyond ASCII count as word characters.
    if (c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20U) >= 'a' && (c | 0x20U) <= 'z')) {
        return CharClass::Word;
    }
    return CharClass::Other;
}

bool is_blank_text(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

// A byte that starts no well-formed character is a character of its own: text from a
// server may hold such bytes, and an edit elsewhere must keep them as they are.
std::size_t char_length(std::string_view text, std::size_t pos) {
    return std::max<std::size_t>(1, base::well_formed_length(text, pos));
}

bool is_utf8_boundary(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size() || !is_continuation(static_cast<unsigned char>(text[pos]))) return true;
    // A UTF-8 character has at most four bytes, so its start is at most three back. In "é" (C3 A9)
    // the character at 0 is 2 long, which is more than 1 back, so offset 1 is no boundary. A
    // continuation byte that no character covers is one.
    for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
        if (base::well_formed_length(text, pos - back) > back) return false;
    }
    return true;
}

std::size_t floor_boundary(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    while (!is_utf8_boundary(text, pos)) --pos;
    return pos;
}

std::size_t next_char(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    pos = floor_boundary(text, pos);
    return pos + char_length(text, pos);
}

std::size_t prev_char(std::string_view text, std::size_t pos) {
    if (pos == 0) return 0;
    // Steps back one byte, then on to the start of the character holding it.
    return floor_boundary(text, std::min(pos, text.size()) - 1);
}

// Skips blanks, then one run of a single class: in "foo  bar", 0 goes to 3 and 3 to 8. A newline
// is a stop of its own, so a jump never crosses more than one line end.
std::size_t next_word(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    if (pos == text.size()) return pos;
    if (class_at(text, pos) == CharClass::Newline) return pos + 1;
    while (pos < text.size() && class_at(text, pos) == CharClass::Blank) ++pos;
    if (pos == text.size() || class_at(text, pos) == CharClass::Newline) return pos;
    const CharClass run = class_at(text, pos);
    while (pos < text.size() && class_at(text, pos) == run) ++pos;
    return floor_boundary(text, pos);
}

// The mirror of next_word, landing on the starts of runs: in "foo  bar", 8 goes to 5 and 5 to 0.
std::size_t prev_word(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    if (pos == 0) return 0;
    if (class_at(text, pos - 1) == CharClass::Newline) return pos - 1;
    while (pos > 0 && class_at(text, pos - 1) == CharClass::Blank) --pos;
    if (pos == 0 || class_at(text, pos - 1) == CharClass::Newline) return pos;
    const CharClass run = class_at(text, pos - 1);
    while (pos > 0 && class_at(text, pos - 1) == run) --pos;
    return floor_boundary(text, pos);
}

std::size_t line_start(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    // The search starts before pos, so a caret in front of a newline still belongs to the line it
    // ends: in "ab\ncd", 2 gives 0 and 3 gives 3. At pos 0 a leading newline would be found, hence
    // the check below.
    const auto nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    if (pos == 0 || nl == std::string_view::npos) return 0;
    return nl + 1;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
    const auto nl = text.find('\n', std::min(pos, text.size()));
    return nl == std::string_view::npos ? text.size() : nl;
}

std::string sanitize_utf8(std::string_view text) { return base::utf8_lossy(text); }

// std::hash is only sure to repeat within one run of the program, so the value must not be stored
// for a later one.
std::uint64_t text_fingerprint(std::string_view text) { return std::hash<std::string_view>{}(text); }

TextModel::TextModel(std::string& text, EditState& state, bool read_only)
    : text_(&text), state_(&state), read_only_(read_only) {
    // Undo steps hold byte offsets, so they are worthless once the text was changed elsewhere, and
    // the history is dropped. The size is compared first, which saves hashing when it already
    // differs.
    if (!read_only_ && state_->known &&
        (state_->known_size != text.size() || state_->known_hash != text_fingerprint(text))) {
        state_->undo.clear();
        state_->redo.clear();
        state_->merge_open = false;
        state_->known = false;
    }
    // Done for read-only text too: the text may have shrunk, or a character may now lie across an
    // old offset.
    state_->sel.anchor = floor_boundary(text, state_->sel.anchor);
    state_->sel.cursor = floor_boundary(text, state_->sel.cursor);
    if (!read_only_ && !state_->known) remember();
}

void TextModel::remember() {
    state_->known_size = text_->size();
    state_->known_hash = text_fingerprint(*text_);
    state_->known = true;
}

void TextModel::set_cursor(std::size_t pos, bool extend) {
    pos = floor_boundary(*text_, pos);
    state_->sel.cursor = pos;
    if (!extend) state_->sel.anchor = pos;
    // Moving the caret ends the current undo step, so typing after it is undone separately.
    state_->merge_open = false;
}

void TextModel::set_selection(std::size_t anchor, std::size_t cursor) {
    state_->sel = {floor_boundary(*text_, anchor), floor_boundary(*text_, cursor)};
    state_->merge_open = false;
}

void TextModel::move_left(bool word, bool extend) {
    const Selection s = state_->sel;
    // A plain arrow collapses a selection to its near side without moving further: with 1 to 4
    // selected, left gives 1. Word jumps start from the cursor instead.
    if (!extend && !s.empty() && !word) return set_cursor(s.begin(), false);
    set_cursor(word ? prev_word(*text_, s.cursor) : prev_char(*text_, s.cursor), extend);
}

void TextModel::move_right(bool word, bool extend) {
    const Selection s = state_->sel;
    if (!extend && !s.empty() && !word) return set_cursor(s.end(), false);
    set_cursor(word ? next_word(*text_, s.cursor) : next_char(*text_, s.cursor), extend);
}

void TextModel::move_home(bool extend) { set_cursor(line_start(*text_, state_->sel.cursor), extend); }
void TextModel::move_end(bool extend) { set_cursor(line_end(*text_, state_->sel.cursor), extend); }

void TextModel::select_all() { set_selection(0, text_->size()); }

void TextModel::select_word_at(std::size_t pos) {
    pos = floor_boundary(*text_, pos);
    const std::string_view t = *text_;
    if (t.empty()) return set_selection(0, 0);
    // At the end of the text there is no character to look at, so the one before it decides.
    std::size_t at = pos == t.size() ? prev_char(t, pos) : pos;
    const CharClass c = class_at(t, at);
    if (c == CharClass::Newline) return set_selection(at, at);
    std::size_t b = at;
    std::size_t e = at;
    while (b > 0 && class_at(t, b - 1) == c) --b;
    while (e < t.size() && class_at(t, e) == c) ++e;
    set_selection(floor_boundary(t, b), floor_boundary(t, e));
}

void TextModel::select_line_at(std::size_t pos) {
    const std::size_t b = line_start(*text_, pos);
    std::size_t e = line_end(*text_, pos);
    if (e < text_->size()) ++e;  // the line with its newline, as editors select a row
    set_selection(b, e);
}

std::string TextModel::selected_text() const {
    const Selection s = state_->sel;
    return text_->substr(s.begin(), s.end() - s.begin());
}

bool TextModel::insert(std::string_view typed, EditKind kind) {
    const Selection s = state_->sel;
    const std::string clean = sanitize_utf8(typed);
    // Counted from the cleaned text, whose length may differ from what was typed.
    const std::size_t after = s.begin() + clean.size();
    // Empty input over a selection just deletes it, as a step of its own.
    return apply(s.begin(), s.end(), clean, clean.empty() ? EditKind::Other : kind, {after, after});
}

bool TextModel::backspace(bool word) {
    const Selection s = state_->sel;
    if (!s.empty()) return apply(s.begin(), s.end(), {}, EditKind::Other, {s.begin(), s.begin()});
    const std::size_t b = word ? prev_word(*text_, s.cursor) : prev_char(*text_, s.cursor);
    // At the start of the text b equals the cursor, and apply returns false for the empty range.
    return apply(b, s.cursor, {}, word ? EditKind::Other : EditKind::Backspace, {b, b});
}

bool TextModel::delete_forward(bool word) {
    const Selection s = state_->sel;
    if (!s.empty()) return apply(s.begin(), s.end(), {}, EditKind::Other, {s.begin(), s.begin()});
    const std::size_t e = word ? next_word(*text_, s.cursor) : next_char(*text_, s.cursor);
    return apply(s.cursor, e, {}, word ? EditKind::Other : EditKind::Delete, {s.cursor, s.cursor});
}

bool TextModel::replace(std::size_t begin, std::size_t end, std::string_view with) {
    begin = floor_boundary(*text_, begin);
    // An end before begin becomes an empty range, so the text is inserted at begin.
    end = std::max(begin, floor_boundary(*text_, end));
    const std::string clean = sanitize_utf8(with);
    const std::size_t after = begin + clean.size();
    return apply(begin, end, clean, EditKind::Other, {after, after});
}

// The range must lie on character boundaries, which the callers see to. Returns false, with text
// and history untouched, when read-only or when there is nothing to do.
bool TextModel::apply(std::size_t begin, std::size_t end, std::string_view with, EditKind kind, Selection after) {
    if (read_only_ || (begin == end && with.empty())) return false;
    // Must be built before the text is replaced, while the removed bytes and the old selection are
    // still there.
    UndoStep step{begin, text_->substr(begin, end - begin), std::string(with), state_->sel, after, kind};
    text_->replace(begin, end - begin, with);
    state_->sel = after;
    // Redo steps hold offsets into a text that no longer exists after a new edit.
    state_->redo.clear();

    bool merged = false;
    if (state_->merge_open && !state_->undo.empty() && kind != EditKind::Other) {
        UndoStep& last = state_->undo.back();
        // Typing joins the last step if it starts where that one ended: "a" at 5, then "b" at 6,
        // becomes "ab" at 5. Blanks join the word before them, so "ab cd" is undone as "cd", then
        // "ab ". Replacing a selection starts a new step, which later typing can extend.
        if (kind == EditKind::Typing && last.kind == kind && step.removed.empty() &&
            !last.inserted.empty() && last.pos + last.inserted.size() == begin && with.find('\n') == std::string_view::npos &&
            // A new word after blanks starts a new step, so undo goes back word by word.
            !(is_blank_text(last.inserted.substr(last.inserted.size() - 1)) && !is_blank_text(with))) {
            last.inserted += with;
            last.after = after;
            merged = true;
        } else if (kind == EditKind::Backspace && last.kind == kind && end == last.pos) {
            // Backspace eats leftwards, so the new bytes go in front: in "abc", removing "c" and
            // then "b" leaves one step with "bc" at 1.
            last.removed.insert(0, step.removed);
            last.pos = begin;
            last.after = after;
            merged = true;
        } else if (kind == EditKind::Delete && last.kind == kind && begin == last.pos) {
            // Delete stays in place and eats rightwards, so the new bytes go at the end and pos
            // keeps its value.
            last.removed += step.removed;
            last.after = after;
            merged = true;
        }
    }
    if (!merged) {
        state_->undo.push_back(std::move(step));
        if (state_->undo.size() > kUndoLimit) state_->undo.erase(state_->undo.begin());
    }
    // A newline closes the step, so undo goes back by lines as well as by words.
    state_->merge_open = kind != EditKind::Other && with.find('\n') == std::string_view::npos;
    // Must follow the change; with the old fingerprint the next TextModel would take this edit for
    // a foreign one and drop the history.
    remember();
    return true;
}

bool TextModel::undo() {
    if (read_only_ || state_->undo.empty()) return false;
    UndoStep step = std::move(state_->undo.back());
    state_->undo.pop_back();
    // Steps come off in reverse order, so the text is as this step left it and its inserted bytes
    // still stand at pos.
    text_->replace(step.pos, step.inserted.size(), step.removed);
    state_->sel = step.before;
    state_->redo.push_back(std::move(step));
    // Keeps the next typed character from joining the older step now on top.
    state_->merge_open = false;
    remember();
    return true;
}

bool TextModel::redo() {
    if (read_only_ || state_->redo.empty()) return false;
    UndoStep step = std::move(state_->redo.back());
    state_->redo.pop_back();
    // The opposite swap to undo, with the selection going to where it was after the edit.
    text_->replace(step.pos, step.removed.size(), step.inserted);
    state_->sel = step.after;
    state_->undo.push_back(std::move(step));
    state_->merge_open = false;
    remember();
    return true;
}

}  // namespace ql::gui::widgets::editor
