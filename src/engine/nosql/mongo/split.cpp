/*
 * Cuts a console script into statement ranges in one forward scan, and moves a parse cursor past
 * blanks and comments. The scan keeps a bracket depth, the bounds of the open statement and one
 * character of the previous token, which is enough to place strings, regular expressions and
 * statement ends without building tokens. The scan, its look-ahead at a line feed and the cursor
 * share one comment reader, so they agree on where a comment ends. Unbalanced or unclosed input
 * still yields ranges from the scan, whereas the cursor reports a block comment without end.
 */
#include "engine/nosql/mongo/split.hpp"

#include <algorithm>
#include <array>

namespace ql::engine::nosql::mongo {

namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII bytes that the splitter reads as one-character tokens with no other effect.
constexpr std::array<bool, 256> PLAIN_BYTES = [] {
    std::array<bool, 256> table{};
    // Bytes from 0x80 up stay false, so a run stops before a multi-byte character and leaves it to
    // char_length().
    for (int b = 0; b < 0x80; ++b) {
        table[static_cast<std::size_t>(b)] = true;
    }
    // These are the characters with a case of their own in split_shell_statements(). One given a
    // new case there must be cleared here too, or a run would swallow it before the switch sees
    // it.
    for (const char c : std::string_view(" \t\r\f\n\"'([{)]};/")) {
        table[static_cast<unsigned char>(c)] = false;
    }
    return table;
}();

bool is_plain_byte(char c) noexcept {
    return PLAIN_BYTES[static_cast<unsigned char>(c)];
}

// Bytes of the UTF-8 sequence starting at `pos`; a broken one counts one byte.
std::size_t char_length(std::string_view text, std::size_t pos) noexcept {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    // The first byte tells how many must follow: C3 asks for one, E2 for two, F0 for three. C0,
    // C1, bytes above F4 and stray continuation bytes start no sequence.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
    } else {
        return 1;
    }
    // `need` counts the bytes after the first, so a sequence asking for two needs three bytes
    // left. With two left it is cut short and counts as one byte.
    if (text.size() - pos <= need) {
        return 1;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if ((static_cast<unsigned char>(text[pos + k]) & 0xC0U) != 0x80U) {
            return 1;
        }
    }
    return need + 1;
}

// Whether the statement open before the line feed goes on after it: the next thing
// that is no blank and no comment is a "." not followed by a digit. `dot` receives
// that "." when it is.
bool continues_after(std::string_view text, std::size_t p, std::size_t& dot) noexcept {
    const std::size_t n = text.size();
    while (p < n) {
        const char c = text[p];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++p;
        } else if (const auto comment = comment_at(text, p)) {
            // An unclosed comment reaches the end of the text, so no "." can come after it.
            if (!comment->closed) {
                return false;
            }
            p = comment->end;
        } else {
            break;
        }
    }
    // ".5" begins a number and so a new statement. A "." as the last byte of the text still counts
    // as a continuation.
    if (p < n && text[p] == '.' && (p + 1 == n || !is_digit(text[p + 1]))) {
        dot = p;
        return true;
    }
    return false;
}

}  // namespace

// Each token moves `last_end`, so a range stops at its last token and leaves out trailing blanks
// and comments: "a  // x" gives (0, 1). A statement is opened by a token, which is why ";;" or
// comments alone give no range.
std::vector<std::pair<std::size_t, std::size_t>> split_shell_statements(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t n = text.size();
    // Above zero, line feeds and ";" do not cut. The kinds of brackets are not matched, and an
    // opener left unclosed takes the rest of the script into its statement.
    std::size_t depth = 0;
    bool open = false;
    std::size_t start = 0;
    std::size_t last_end = 0;
    // Decides whether a "/" is a division or starts a regular expression.
    char prev_first = '\0';
    bool has_prev = false;
    // A continuation found once holds for every line feed before its ".": without this,
    // a long run of blank lines would be re-read at each of its line feeds.
    std::size_t continued_until = 0;
    bool continued = false;

    // Harmless when nothing is open. It also forgets the previous token, so a "/" at the head of
    // the next statement is read as a regular expression.
    auto close = [&] {
        if (open) {
            out.emplace_back(start, last_end);
        }
        open = false;
        has_prev = false;
    };

    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        std::size_t token_end = 0;
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\f':
                ++i;
                continue;
            case '\n':
                if (depth == 0 && open) {
                    // In "a\n\n\n.b" the look-ahead at offset 1 finds the "." at 4, and the line
                    // feeds at 2 and 3 reuse that answer. A negative answer needs no memory, as it
                    // closes the statement.
                    if (!(continued && i < continued_until)) {
                        std::size_t dot = 0;
                        continued = continues_after(text, i + 1, dot);
                        continued_until = dot;
                    }
                    if (!continued) {
                        close();
                    }
                }
                ++i;
                continue;
            case '"':
            case '\'': {
                // A backslash skips the byte after it and can push j past the end, hence the min()
                // below. A bare line feed ends the string without being consumed, so the main loop
                // can still cut there.
                std::size_t j = i + 1;
                while (j < n) {
                    if (text[j] == '\\') {
                        j += 2;
                        continue;
                    }
                    if (text[j] == '\n') {
                        break;
                    }
                    if (text[j] == c) {
                        ++j;
                        break;
                    }
                    ++j;
                }
                token_end = std::min(j, n);
                break;
            }
            case '(':
            case '[':
            case '{':
                ++depth;
                token_end = i + 1;
                break;
            case ')':
            case ']':
            case '}':
                // `depth` is unsigned: taken below zero it would wrap to a huge value, and no
                // later line feed or ";" would cut.
                if (depth > 0) {
                    --depth;
                }
                token_end = i + 1;
                break;
            case ';':
                if (depth == 0) {
                    close();
                    ++i;
                    continue;
                }
                token_end = i + 1;
                break;
            case '/':
                // Tested before the regular expression, so "//" is a comment, not an empty
                // pattern. A line comment ends before its line feed, which can then close the
                // statement; line feeds inside a block comment are skipped with it.
                if (const auto comment = comment_at(text, i)) {
                    i = comment->end;
                    continue;
                }
                // After an operator, an opening bracket or nothing, a "/" starts a pattern, as in
                // "a: /x/". After a letter, digit, quote or closing bracket it divides, as in
                // "4/2".
                if (!open || !has_prev || regex_start_chars.find(prev_first) != std::string_view::npos) {
                    std::size_t j = i + 1;
                    bool in_class = false;
                    bool closed = false;
                    while (j < n) {
                        const char r = text[j];
                        if (r == '\\') {
                            j += 2;
                            continue;
                        }
                        if (r == '\n') {
                            break;
                        }
                        // Inside [...] a "/" does not end the pattern: /y[/;]/gi closes at its
                        // last slash.
                        if (in_class) {
                            in_class = r != ']';
                        } else if (r == '[') {
                            in_class = true;
                        } else if (r == '/') {
                            ++j;
                            closed = true;
                            break;
                        }
                        ++j;
                    }
                    if (closed) {
                        while (j < n && is_ascii_letter(text[j])) {
                            ++j;
                        }
                    }
                    token_end = std::min(j, n);
                } else {
                    token_end = i + 1;
                }
                break;
            default: {
                // A run of plain ASCII bytes is a run of one-character tokens: only its
                // last byte matters as the previous token.
                std::size_t j = i + 1;
                if (static_cast<unsigned char>(c) < 0x80) {
                    while (j < n && is_plain_byte(text[j])) {
                        ++j;
                    }
                    // The run does its own bookkeeping because the common tail would record c, its
                    // first byte. After "find" the previous character must be "d". A run of one
                    // byte goes through the tail, where both are the same.
                    if (j > i + 1) {
                        if (!open) {
                            open = true;
                            start = i;
                        }
                        last_end = j;
                        prev_first = text[j - 1];
                        has_prev = true;
                        i = j;
                        continue;
                    }
                } else {
                    j = i + char_length(text, i);
                }
                token_end = j;
                break;
            }
        }
        if (!open) {
            open = true;
            start = i;
        }
        last_end = token_end;
        prev_first = c;
        has_prev = true;
        i = token_end;
    }
    close();
    return out;
}

// `pos` must be below text.size(), since the byte there is read unchecked. A sequence cut by the
// end of the text gives 0. The splitter knows fewer blanks: a no-break space alone on a line is a
// statement there and a blank here.
std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept {
    const std::size_t left = text.size() - pos;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) {
        return 1;
    }
    if (b0 == 0xC2 && left >= 2) {
        const auto b1 = static_cast<unsigned char>(text[pos + 1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (left < 3 || (b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3)) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    const auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if (b0 == 0xE1) {
        return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    }
    if (b0 == 0xE3) {
        return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    }
    if (b1 == 0x80) {
        // U+2000 to U+200A, U+2028, U+2029, U+202F
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size()) {
        const std::size_t ws = white_space_length(text, pos);
        if (ws == 0) {
            break;
        }
        pos += ws;
    }
    return pos;
}

std::optional<CommentSpan> comment_at(std::string_view text, std::size_t pos) noexcept {
    if (pos + 1 >= text.size() || text[pos] != '/') {
        return std::nullopt;
    }
    if (text[pos + 1] == '*') {
        // Searched from the byte after the "*", so "/*/" does not close itself.
        const std::size_t close = text.find("*/", pos + 2);
        return close == std::string_view::npos ? CommentSpan{text.size(), false}
                                               : CommentSpan{close + 2, true};
    }
    if (text[pos + 1] == '/') {
        const std::size_t lf = text.find('\n', pos + 2);
        // A line comment on the last line has no line feed and is reported as not closed, although
        // it is complete. Callers for which that matters must look at the second character.
        return lf == std::string_view::npos ? CommentSpan{text.size(), false} : CommentSpan{lf, true};
    }
    return std::nullopt;
}

std::expected<void, ShellSyntaxError> skip_blanks_and_comments(ShellCursor& cursor) {
    const std::string_view text = cursor.text;
    const std::size_t n = text.size();
    while (cursor.pos < n) {
        if (const std::size_t ws = white_space_length(text, cursor.pos); ws > 0) {
            cursor.pos += ws;
            continue;
        }
        const auto comment = comment_at(text, cursor.pos);
        if (!comment) {
            break;
        }
        if (!comment->closed && text[cursor.pos + 1] == '*') {
            return std::unexpected(cursor.error("Commentaire non fermé", cursor.pos));
        }
        cursor.pos = comment->end;
    }
    return {};
}

}  // namespace ql::engine::nosql::mongo
