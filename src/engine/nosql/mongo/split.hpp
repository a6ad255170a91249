// Cutting a MongoDB console script into statements without parsing it, and the parse
// cursor with its blank and comment skipping that the shell parsers share.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::engine::nosql::mongo {

// A French message and the byte position it points at (the base offset included).
struct ShellSyntaxError {
    std::string message;
    std::size_t position = 0;

    bool operator==(const ShellSyntaxError&) const = default;
};

// The parsers' position in one statement or value text; `base` is added to every
// position an error reports, so positions count in the whole script.
struct ShellCursor {
    std::string_view text;
    std::size_t pos = 0;
    std::size_t base = 0;
    std::size_t depth = 0;  // open arrays, documents and argument lists

    [[nodiscard]] bool at_end() const noexcept { return pos >= text.size(); }
    [[nodiscard]] char peek() const noexcept { return pos < text.size() ? text[pos] : '\0'; }
    [[nodiscard]] ShellSyntaxError error(std::string message, std::size_t at) const {
        return {std::move(message), base + at};
    }
};

// The characters after which a "/" opens a regular-expression literal.
inline constexpr std::string_view regex_start_chars = "(,=:[!&|?{};+-*%<>~^";

// (start, end) byte ranges of the script's statements, in order; never fails.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> split_shell_statements(
    std::string_view script);

// Moves past Unicode blanks and comments; fails only on a block comment without end.
[[nodiscard]] std::expected<void, ShellSyntaxError> skip_blanks_and_comments(ShellCursor& cursor);

// Bytes of the Unicode White_Space character at `pos`, 0 when there is none.
[[nodiscard]] std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept;
// The offset of the first character at or after `pos` that is not Unicode White_Space.
[[nodiscard]] std::size_t skip_white_space(std::string_view text, std::size_t pos) noexcept;

// A comment that starts at some offset: where it ends ("*/" included, the line feed not)
// and whether it was closed before the end of the text.
struct CommentSpan {
    std::size_t end = 0;
    bool closed = false;
};
// The comment ("/*" or "//") starting at `pos`, if one does.
[[nodiscard]] std::optional<CommentSpan> comment_at(std::string_view text, std::size_t pos) noexcept;

}  // namespace ql::engine::nosql::mongo
