// The editing core of the code editor: a caret and selection over a caller-owned UTF-8
// string, edits that keep the text valid UTF-8, and undo/redo that merges runs of typing.
// No ImGui here: rows and pixels belong to the view, so this part is tested (and fuzzed)
// on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::gui::widgets::editor {

// Byte offsets; `anchor` is the fixed end of the selection, `cursor` the moving one.
struct Selection {
    std::size_t anchor = 0;
    std::size_t cursor = 0;
    [[nodiscard]] bool empty() const { return anchor == cursor; }
    [[nodiscard]] std::size_t begin() const { return anchor < cursor ? anchor : cursor; }
    [[nodiscard]] std::size_t end() const { return anchor < cursor ? cursor : anchor; }
    bool operator==(const Selection&) const = default;
};

// What kind of edit a change was, for merging it into the previous undo step.
enum class EditKind : std::uint8_t { Other, Typing, Backspace, Delete };

// One reversible change: `removed` at `pos` was replaced by `inserted`.
struct UndoStep {
    std::size_t pos = 0;
    std::string removed;
    std::string inserted;
    Selection before;
    Selection after;
    EditKind kind = EditKind::Other;
};

// Everything the editor keeps between frames, apart from the text.
struct EditState {
    Selection sel;
    std::vector<UndoStep> undo;
    std::vector<UndoStep> redo;
    bool merge_open = false;  // the last undo step may still grow
    // Fingerprint of the text after our last edit: a text changed by someone else drops
    // the history, whose offsets would no longer fit.
    std::size_t known_size = 0;
    std::uint64_t known_hash = 0;
    bool known = false;
};

inline constexpr std::size_t kUndoLimit = 1000;

// Character boundaries: a well-formed sequence is one character, and so is each byte that
// starts none (kept as it is, shown escaped).
[[nodiscard]] std::size_t char_length(std::string_view text, std::size_t pos);
[[nodiscard]] bool is_utf8_boundary(std::string_view text, std::size_t pos);
// The boundary at or before `pos` (clamped to the text).
[[nodiscard]] std::size_t floor_boundary(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t next_char(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t prev_char(std::string_view text, std::size_t pos);
// Word moves as code editors do: skip blanks, then a run of word characters or a run of
// other punctuation.
[[nodiscard]] std::size_t next_word(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t prev_word(std::string_view text, std::size_t pos);
// Start and end (before the newline) of the line holding `pos`.
[[nodiscard]] std::size_t line_start(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t line_end(std::string_view text, std::size_t pos);
// Invalid sequences become U+FFFD, so pasted or typed text never breaks the UTF-8 of the text.
[[nodiscard]] std::string sanitize_utf8(std::string_view text);

// The operations on one text for one frame. All positions kept on character boundaries.
class TextModel {
public:
    TextModel(std::string& text, EditState& state, bool read_only = false);

    [[nodiscard]] const std::string& text() const { return *text_; }
    [[nodiscard]] Selection selection() const { return state_->sel; }
    [[nodiscard]] bool read_only() const { return read_only_; }

    // Caret moves; `extend` keeps the anchor (Shift).
    void set_cursor(std::size_t pos, bool extend);
    void set_selection(std::size_t anchor, std::size_t cursor);
    void move_left(bool word, bool extend);
    void move_right(bool word, bool extend);
    void move_home(bool extend);
    void move_end(bool extend);
    void move_text_start(bool extend) { set_cursor(0, extend); }
    void move_text_end(bool extend) { set_cursor(text_->size(), extend); }
    void select_all();
    void select_word_at(std::size_t pos);
    void select_line_at(std::size_t pos);

    [[nodiscard]] std::string selected_text() const;

    // Edits; each returns whether the text changed (never in read-only mode).
    bool insert(std::string_view typed, EditKind kind = EditKind::Other);
    bool type(std::string_view typed) { return insert(typed, EditKind::Typing); }
    bool backspace(bool word);
    bool delete_forward(bool word);
    bool replace(std::size_t begin, std::size_t end, std::string_view with);
    bool undo();
    bool redo();
    // Closes the current undo step, so the next edit starts a new one (caret moved, focus lost).
    void break_merge() { state_->merge_open = false; }

private:
    bool apply(std::size_t begin, std::size_t end, std::string_view with, EditKind kind, Selection after);
    void remember();

    std::string* text_;
    EditState* state_;
    bool read_only_;
};

[[nodiscard]] std::uint64_t text_fingerprint(std::string_view text);

}  // namespace ql::gui::widgets::editor
