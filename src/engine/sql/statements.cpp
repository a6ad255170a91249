/*
 * Splits SQL text into statements at top-level semicolons, or into batches at GO lines, and picks
 * what to run for a cursor position. The statement splitter is one loop steered by a set of
 * per-dialect flags; helpers jump over quoted text and comments so that a semicolon inside them
 * does not cut. The GO splitter goes line by line and carries its own small state, since a string
 * or block comment may span lines. The cursor lookup works on the statement splitter's output and
 * widens one statement to its whole transaction by looking at first words.
 */
#include "engine/sql/statements.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "engine/sql/classify.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

using config::DbType;
using scan::decode_at;
using scan::decode_before;

// The lexical forms a server honours on top of the shared ones.
struct Lexing {
    bool dollar_quotes = true;
    bool escape_strings = false;     // E'…' takes backslash escapes
    bool backslash_strings = false;  // every '…' and "…" takes backslash escapes
    bool backquote_names = false;
    bool bracket_names = false;
    bool bracket_doubling = false;  // ]] stands for ] inside […]
    bool hash_comments = false;
    bool dash_comment_needs_space = false;
    bool nested_comments = false;
};

constexpr Lexing SHARED_LEXING{};

// Starts from the shared defaults and sets only the differences. There is no default label, so an
// engine without a case of its own gets the shared forms, dollar quotes included.
[[nodiscard]] constexpr Lexing lexing_for(DbType dialect) noexcept {
    Lexing lx;
    switch (dialect) {
        case DbType::Postgres:
            lx.escape_strings = true;
            lx.nested_comments = true;
            break;
        case DbType::MySQL:
            lx.dollar_quotes = false;
            lx.backslash_strings = true;
            lx.backquote_names = true;
            lx.hash_comments = true;
            lx.dash_comment_needs_space = true;
            break;
        case DbType::SQLite:
            lx.dollar_quotes = false;
            lx.backquote_names = true;
            lx.bracket_names = true;
            break;
        case DbType::SQLServer:
        case DbType::Azure:
            lx.dollar_quotes = false;
            lx.bracket_names = true;
            lx.bracket_doubling = true;
            lx.nested_comments = true;
            break;
        case DbType::MongoDB:
        case DbType::Redis:
            break;
    }
    return lx;
}

// Bytes that may start something the splitter must look at; every other byte is passed
// over without decoding (all the forms it knows start with an ASCII byte).
constexpr std::array<bool, 256> SPECIAL_BYTES = [] {
    std::array<bool, 256> t{};
    // A new case in the split_with switch needs its byte here too, otherwise the loop passes over
    // it and the case is never reached.
    for (const unsigned char c : std::string_view("'\"$-/;#`[")) {
        t[c] = true;
    }
    return t;
}();

// Position just after the quoted text opened at `open`, or the end of the text. Quotes
// and backslashes are found with memchr-backed searches, each bounded by the next quote,
// so that a long literal (or one full of escapes) is still read in one pass.
[[nodiscard]] std::size_t skip_quoted(std::string_view text, std::size_t open, char quote,
                                      bool backslash) noexcept {
    constexpr auto npos = std::string_view::npos;
    const std::size_t n = text.size();
    std::size_t p = open + 1;
    std::size_t q = text.find(quote, p);
    while (true) {
        if (backslash) {
            // Only backslashes before the candidate quote matter, so the search stops there. In
            // 'a\'b' the candidate is at 3 and the backslash at 2; p becomes 4, the candidate is
            // now behind it, and the next search finds the real close at 5, giving 6.
            const std::size_t limit = q == npos ? n : q;
            const std::size_t b = text.substr(p, limit - p).find('\\');
            if (b != npos) {
                p += b + 2;
                // The escape used up the text. Returning here also keeps p from passing n, where
                // substr would throw inside a noexcept function.
                if (p >= n) {
                    return n;
                }
                if (q != npos && q < p) {
                    q = text.find(quote, p);  // that quote was escaped
                }
                continue;
            }
        }
        if (q == npos) {
            return n;
        }
        // A doubled quote stands for one quote inside the literal, so 'it''s' goes on after the
        // pair.
        if (q + 1 < n && text[q + 1] == quote) {
            p = q + 2;
            q = text.find(quote, p);
            continue;
        }
        return q + 1;
    }
}

[[nodiscard]] std::size_t skip_bracketed(std::string_view text, std::size_t open, bool doubling) noexcept {
    std::size_t p = open + 1;
    while (true) {
        p = text.find(']', p);
        if (p == std::string_view::npos) {
            return text.size();
        }
        // For [a]]b] the pair at 2 and 3 is stepped over and the result is 6; without doubling the
        // name ends at 3.
        if (doubling && p + 1 < text.size() && text[p + 1] == ']') {
            p += 2;
            continue;
        }
        return p + 1;
    }
}

// Position of the line feed that ends a line comment (read as ordinary text), or the end.
[[nodiscard]] std::size_t skip_line_comment(std::string_view text, std::size_t from) noexcept {
    const std::size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf;
}

// Position just after the block comment opened at `open`; the close is searched from the
// comment's third byte so that /*/ does not close itself.
[[nodiscard]] std::size_t skip_block_comment(std::string_view text, std::size_t open, bool nested) noexcept {
    if (!nested) {
        const std::size_t close = text.find("*/", open + 2);
        return close == std::string_view::npos ? text.size() : close + 2;
    }
    std::size_t depth = 1;
    std::size_t p = open + 2;
    const std::size_t n = text.size();
    while (p + 1 < n) {
        const char c = text[p];
        if (c == '*' && text[p + 1] == '/') {
            p += 2;
            if (--depth == 0) {
                return p;
            }
        } else if (c == '/' && text[p + 1] == '*') {
            p += 2;
            ++depth;
        } else {
            ++p;
        }
    }
    return n;
}

// A PostgreSQL escape string: E or e right before the quote, itself not the tail of a
// longer identifier (the server reads `xe'…'` as a name and a plain string).
[[nodiscard]] bool is_escape_string_prefix(std::string_view text, std::size_t quote) noexcept {
    if (quote == 0 || (text[quote - 1] != 'E' && text[quote - 1] != 'e')) {
        return false;
    }
    if (quote == 1) {
        return true;
    }
    // A byte of 0x80 or above is taken as part of a name without decoding it, so the quote in
    // éE'…' opens a plain string.
    const auto b = static_cast<unsigned char>(text[quote - 2]);
    const bool identifier_byte =
        scan::is_ascii_letter(b) || scan::is_ascii_digit(b) || b == '_' || b == '$' || b >= 0x80U;
    return !identifier_byte;
}

// A dollar sign glued to a word ($1 after a name, x$y) opens nothing.
[[nodiscard]] bool dollar_may_open(std::string_view text, std::size_t pos) noexcept {
    if (pos == 0) {
        return true;
    }
    // Decodes backwards because the character before may take several bytes: in é$$ the first
    // dollar follows a letter and opens nothing.
    const char32_t prev = decode_before(text, pos).ch;
    return !(scan::is_alphanumeric(prev) || prev == U'$' || prev == U'_');
}

// Drops blank pieces but keeps one that holds just a comment. The offsets stay untrimmed while the
// text is trimmed: in "a; b" the second statement spans 2 to 4 and its text is "b". at_cursor
// relies on this to give the white space before a statement to that statement.
void emit_piece(std::vector<SqlStatement>& out, std::string_view text, std::size_t start, std::size_t end) {
    const std::string_view trimmed = scan::trim_white_space(text.substr(start, end - start));
    if (!trimmed.empty()) {
        out.push_back(SqlStatement{start, end, std::string(trimmed)});
    }
}

// Each branch must move i forward. The skip helpers return the end of the text for an unclosed
// form, so an open quote makes the rest one statement instead of an error.
[[nodiscard]] std::vector<SqlStatement> split_with(std::string_view text, const Lexing& lx) {
    std::vector<SqlStatement> out;
    const std::size_t n = text.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (!SPECIAL_BYTES[static_cast<unsigned char>(c)]) {
            ++i;
            continue;
        }
        switch (c) {
            case '\'':
                // Backslashes count in every string for MySQL but only after an E prefix for
                // PostgreSQL, where reading them in a plain 'C:\' would swallow the code after it.
                i = skip_quoted(
                    text, i, '\'',
                    lx.backslash_strings || (lx.escape_strings && is_escape_string_prefix(text, i)));
                break;
            case '"':
                i = skip_quoted(text, i, '"', lx.backslash_strings);
                break;
            case '`':
                i = lx.backquote_names ? skip_quoted(text, i, '`', false) : i + 1;
                break;
            case '[':
                i = lx.bracket_names ? skip_bracketed(text, i, lx.bracket_doubling) : i + 1;
                break;
            case '$': {
                if (lx.dollar_quotes && dollar_may_open(text, i)) {
                    if (const auto tag = dollar_quote_tag(text.substr(i))) {
                        // The close must be the same tag, so a $$ inside $fn$…$fn$ is body text.
                        // The search starts after the opening tag so that it does not find that
                        // tag itself.
                        const std::size_t close = text.find(*tag, i + tag->size());
                        i = close == std::string_view::npos ? n : close + tag->size();
                        break;
                    }
                }
                ++i;
                break;
            }
            case '-': {
                // In MySQL 5--1 is arithmetic, so the byte after the dashes decides. The cast
                // matters: where char is signed, a byte of 0x80 or above would be negative and
                // pass the <= 0x20 test.
                const bool comment =
                    i + 1 < n && text[i + 1] == '-' &&
                    (!lx.dash_comment_needs_space || i + 2 >= n ||
                     static_cast<unsigned char>(text[i + 2]) <= 0x20U || text[i + 2] == 0x7F);
                i = comment ? skip_line_comment(text, i + 2) : i + 1;
                break;
            }
            case '#':
                i = lx.hash_comments ? skip_line_comment(text, i + 1) : i + 1;
                break;
            case '/':
                i = (i + 1 < n && text[i + 1] == '*') ? skip_block_comment(text, i, lx.nested_comments)
                                                      : i + 1;
                break;
            case ';':
                emit_piece(out, text, start, i);
                // The semicolon belongs to neither piece: `end` is its position and the next piece
                // starts after it.
                start = i + 1;
                ++i;
                break;
            default:
                ++i;
                break;
        }
    }
    emit_piece(out, text, start, n);
    return out;
}

// ---- GO batches ----

// The repeat count of a GO line, or nothing when the line is an ordinary one.
[[nodiscard]] std::optional<std::uint32_t> go_line_count(std::string_view line) {
    // Most lines start with some other ASCII character: reject them without decoding.
    const std::size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // A byte of 0x80 or above goes on to the full trim, since it may begin Unicode white space in
    // front of GO.
    if (const auto b = static_cast<unsigned char>(line[first]); b < 0x80U && b != 'G' && b != 'g') {
        return std::nullopt;
    }
    const std::string_view trimmed = scan::trim_white_space(line);
    if (trimmed.size() < 2 || scan::ascii_upper(trimmed[0]) != 'G' || scan::ascii_upper(trimmed[1]) != 'O') {
        return std::nullopt;
    }
    std::string_view rest = trimmed.substr(2);
    // Cuts a trailing comment first, so `GO 5 -- note` leaves 5 and `GO--x` leaves nothing, which
    // counts as 1.
    if (const std::size_t dashes = rest.find("--"); dashes != std::string_view::npos) {
        rest = rest.substr(0, dashes);
    }
    if (!rest.empty() && !scan::is_white_space(decode_at(rest, 0).ch)) {
        return std::nullopt;  // GOTO, GO;, GO1
    }
    std::string_view count = scan::trim_white_space(rest);
    if (count.empty()) {
        return 1;
    }
    if (count.front() == '+') {
        count.remove_prefix(1);
    }
    if (count.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : count) {
        if (!scan::is_ascii_digit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and cannot overflow 64 bits however long the number is.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    // A count of 0 gives 1, and GO 5000 gives 1000; the cap bounds how many copies
    // split_go_batches makes.
    if (value == 0) {
        return 1;
    }
    return static_cast<std::uint32_t>(value > 1000 ? 1000 : value);
}

// What the next line starts inside of. Line comments have no state because they end with their
// line.
enum class GoState : std::uint8_t { Normal, BlockComment, String, Bracket };

struct GoScan {
    GoState state = GoState::Normal;
    std::size_t depth = 0;  // block comment nesting
    char quote = '\0';
    bool code = false;  // the batch holds more than white space and comments
};

// Each byte that the Normal case of scan_go_line tests for a change of state must be listed, or
// the fast skip runs past it.
constexpr std::array<bool, 256> GO_NORMAL_STOPS = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("'\"-/[")) {
        t[c] = true;
    }
    return t;
}();

// Carries the scanning state over one line (without its line feed).
void scan_go_line(std::string_view line, GoScan& s) {
    std::size_t p = 0;
    const std::size_t n = line.size();
    while (p < n) {
        // Until code is seen, each character must be looked at to tell whether the batch is just
        // white space and comments.
        if (s.state == GoState::Normal && s.code) {
            // Once the batch holds code only the bytes that change the state matter.
            while (p < n && !GO_NORMAL_STOPS[static_cast<unsigned char>(line[p])]) {
                ++p;
            }
            if (p == n) {
                return;
            }
        }
        const char c = line[p];
        switch (s.state) {
            case GoState::Normal:
                if (c == '\'' || c == '"') {
                    s.code = true;
                    s.state = GoState::String;
                    s.quote = c;
                    ++p;
                } else if (c == '-' && p + 1 < n && line[p + 1] == '-') {
                    return;
                } else if (c == '/' && p + 1 < n && line[p + 1] == '*') {
                    s.state = GoState::BlockComment;
                    s.depth = 1;
                    p += 2;
                } else if (c == '[') {
                    s.code = true;
                    s.state = GoState::Bracket;
                    ++p;
                } else if (static_cast<unsigned char>(c) < 0x80U) {
                    s.code = s.code || !scan::is_ascii_white_space(static_cast<unsigned char>(c));
                    ++p;
                } else {
                    const auto d = decode_at(line, p);
                    s.code = s.code || !scan::is_white_space(d.ch);
                    p += d.size;
                }
                break;
            case GoState::BlockComment:
                if (c == '*' && p + 1 < n && line[p + 1] == '/') {
                    p += 2;
                    if (--s.depth == 0) {
                        s.state = GoState::Normal;
                    }
                } else if (c == '/' && p + 1 < n && line[p + 1] == '*') {
                    p += 2;
                    ++s.depth;
                } else {
                    ++p;
                }
                break;
            case GoState::String: {
                // A doubled quote needs no special care: 'it''s' closes at the first of the pair
                // and reopens at the second. Without a close on this line the state stays String,
                // so a GO on the next line is text.
                const std::size_t close = line.find(s.quote, p);
                if (close == std::string_view::npos) {
                    return;
                }
                s.state = GoState::Normal;
                p = close + 1;
                break;
            }
            case GoState::Bracket: {
                const std::size_t close = line.find(']', p);
                if (close == std::string_view::npos) {
                    return;
                }
                // A doubled ] must be skipped as a pair: unlike a quote it would not reopen the
                // name, since ] starts nothing.
                if (close + 1 < n && line[close + 1] == ']') {
                    p = close + 2;
                } else {
                    s.state = GoState::Normal;
                    p = close + 1;
                }
                break;
            }
        }
    }
}

// ---- first words ----

struct FirstWords {
    // Three words are enough for the longest form tested, such as ROLLBACK WORK TO. They are
    // views, so they must not outlive the statement's text.
    std::array<std::string_view, 3> words{};
    std::size_t count = 0;
};

[[nodiscard]] FirstWords first_words(std::string_view statement) {
    // A comment before the keyword ("-- done\nCOMMIT") must not hide what the statement does.
    const std::string_view text = skip_leading_comments(statement);
    FirstWords fw;
    std::size_t p = 0;
    while (fw.count < fw.words.size()) {
        while (p < text.size()) {
            const auto d = decode_at(text, p);
            if (!scan::is_white_space(d.ch)) {
                break;
            }
            p += d.size;
        }
        if (p >= text.size()) {
            break;
        }
        const std::size_t word_start = p;
        while (p < text.size()) {
            const auto d = decode_at(text, p);
            if (scan::is_white_space(d.ch)) {
                break;
            }
            p += d.size;
        }
        fw.words[fw.count++] = text.substr(word_start, p - word_start);
    }
    return fw;
}

// An index past the last word is no match, so a bare ROLLBACK can be asked for its third word.
[[nodiscard]] bool word_is(const FirstWords& fw, std::size_t index, std::string_view upper) {
    return index < fw.count && scan::upper_full_equals(fw.words[index], upper);
}

// Finds the statement under the cursor, then walks back to the nearest one that opens a
// transaction. The block runs from there to the first closing statement, or is reported as
// unclosed. With BEGIN, UPDATE, COMMIT, SELECT, a cursor on UPDATE gives the first three and one
// on SELECT gives SELECT alone.
[[nodiscard]] CursorStatements at_cursor(const std::vector<SqlStatement>& statements, std::size_t cursor) {
    if (statements.empty()) {
        return cursor::Single{};
    }
    std::size_t target = statements.size() - 1;
    for (std::size_t k = 0; k < statements.size(); ++k) {
        // A cursor on the semicolon still belongs to the statement before it: in "a; b" cursor 1
        // gives a and cursor 2 gives b. Past the last end, the last statement is kept.
        if (statements[k].end >= cursor) {
            target = k;
            break;
        }
    }
    for (std::size_t j = target + 1; j-- > 0;) {
        const std::string& text = statements[j].text;
        if (opens_transaction(text)) {
            for (std::size_t k = j; k < statements.size(); ++k) {
                // This close cannot lie before target, because the walk back would have stopped at
                // it, so the block includes the cursor's statement.
                if (closes_transaction(statements[k].text)) {
                    cursor::Block block;
                    block.texts.reserve(k - j + 1);
                    for (std::size_t m = j; m <= k; ++m) {
                        block.texts.push_back(statements[m].text);
                    }
                    return block;
                }
            }
            return cursor::Unclosed{};
        }
        // A close before target means the cursor is outside that transaction. The test j < target
        // exempts target itself, so a cursor on COMMIT still finds its BEGIN.
        if ((j < target && closes_transaction(text)) || j == 0) {
            break;
        }
    }
    return cursor::Single{statements[target].text};
}

}  // namespace

std::vector<SqlStatement> split_statements(std::string_view text) {
    return split_with(text, SHARED_LEXING);
}

std::vector<SqlStatement> split_statements(std::string_view text, config::DbType dialect) {
    return split_with(text, lexing_for(dialect));
}

// Returns the opening tag with both dollars, such as $$ or $fn$, as a view that split_with then
// searches for as the close. A digit after the first dollar rules a tag out, since $1 is a
// parameter.
std::optional<std::string_view> dollar_quote_tag(std::string_view text) {
    if (text.empty() || text[0] != '$') {
        return std::nullopt;
    }
    if (text.size() > 1 && scan::is_ascii_digit(static_cast<unsigned char>(text[1]))) {
        return std::nullopt;
    }
    std::size_t p = 1;
    while (p < text.size()) {
        if (text[p] == '$') {
            return text.substr(0, p + 1);
        }
        const auto d = decode_at(text, p);
        if (!(scan::is_alphanumeric(d.ch) || d.ch == U'_')) {
            return std::nullopt;
        }
        p += d.size;
    }
    return std::nullopt;
}

// For a line SELECT 1 followed by a line GO 2, the first line begins a batch at offset 0, and the
// GO line appends SELECT 1 twice, both with line number 1.
std::vector<GoBatch> split_go_batches(std::string_view text) {
    std::vector<GoBatch> out;
    GoScan scan_state;
    bool begun = false;
    std::size_t batch_offset = 0;
    std::size_t batch_line = 0;

    const auto append = [&](std::size_t batch_end, std::uint32_t times) {
        // Batches without code are dropped, so two GO lines in a row add nothing.
        if (!begun || !scan_state.code) {
            return;
        }
        // Only the end is trimmed: the body keeps its first line's indentation, so columns in it
        // match the source.
        const std::string_view body =
            scan::trim_white_space_end(text.substr(batch_offset, batch_end - batch_offset));
        for (std::uint32_t k = 0; k < times; ++k) {
            out.push_back(GoBatch{std::string(body), batch_line});
        }
    };

    std::size_t line_start = 0;
    std::size_t line_number = 0;
    while (line_start < text.size()) {
        ++line_number;
        const std::size_t lf = text.find('\n', line_start);
        const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf;
        const std::string_view line = text.substr(line_start, line_end - line_start);

        bool is_go = false;
        // GO inside a string, bracketed name or block comment is part of the batch, so the line is
        // tested only outside them.
        if (scan_state.state == GoState::Normal) {
            if (const auto count = go_line_count(line)) {
                append(line_start, *count);
                begun = false;
                scan_state.code = false;
                is_go = true;
            }
        }
        if (!is_go) {
            scan_go_line(line, scan_state);
            // A comment line begins a batch too, so comments ahead of the code stay in its text
            // and its line number is theirs.
            if (!begun && !scan::trim_white_space(line).empty()) {
                begun = true;
                batch_offset = line_start;
                batch_line = line_number;
            }
        }
        if (lf == std::string_view::npos) {
            break;
        }
        line_start = lf + 1;
    }
    // The last batch needs no GO line and is added once.
    append(text.size(), 1);
    return out;
}

CursorStatements statements_at_cursor(std::string_view text, std::size_t cursor) {
    return at_cursor(split_statements(text), cursor);
}

CursorStatements statements_at_cursor(std::string_view text, std::size_t cursor, config::DbType dialect) {
    return at_cursor(split_statements(text, dialect), cursor);
}

// BEGIN is enough whatever follows it, while START must be followed by TRANSACTION.
bool opens_transaction(std::string_view statement) {
    const FirstWords fw = first_words(statement);
    return word_is(fw, 0, "BEGIN") || (word_is(fw, 0, "START") && word_is(fw, 1, "TRANSACTION"));
}

bool closes_transaction(std::string_view statement) {
    const FirstWords fw = first_words(statement);
    if (word_is(fw, 0, "COMMIT") || word_is(fw, 0, "END")) {
        return true;
    }
    // ROLLBACK TO name and ROLLBACK WORK TO name go back to a savepoint and leave the transaction
    // open, so TO as second or third word means not closed.
    return word_is(fw, 0, "ROLLBACK") && !word_is(fw, 1, "TO") && !word_is(fw, 2, "TO");
}

}  // namespace ql::engine::sql
