/*
 * Splits SQL text into tokens and works out what surrounds a caret: the word being typed, its
 * statement, the enclosing parentheses, the tables read at that level and the kind of clause. All
 * scanning goes through next_token, which takes one token per call and keeps no state besides the
 * position. analyse_caret cuts out the caret's statement and builds a StatementView, whose tokens
 * and offsets count from that statement's start rather than from the start of the editor text. The
 * remaining functions work on such a view by token index: the parenthesis from enclosing_subquery
 * selects the level for level_elements, whose elements collect_table_refs reads.
 */
#include "engine/sql/completion_scan.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "engine/sql/keywords.hpp"
#include "engine/sql/quoting.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

using scan::decode_at;
using scan::decode_before;
using scan::DecodedChar;

constexpr SqlWordSet COLUMN_CLAUSE_SET{COLUMN_CLAUSE_WORDS};
constexpr SqlWordSet TABLE_CLAUSE_SET{TABLE_CLAUSE_WORDS};
constexpr SqlWordSet NO_COLUMN_SET{NO_COLUMN_WORDS};
constexpr SqlWordSet CLAUSE_STOP_SET{CLAUSE_STOP_WORDS};
constexpr SqlWordSet SET_OPERATOR_SET{SET_OPERATORS};

// Means "not found yet" for an index; 0 cannot serve, as it is a valid position.
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Wider than the word handed to completion: "$", "#" and "@" keep a token together here, but
// word_from_last_token stops at them.
[[nodiscard]] bool is_ascii_word_char(unsigned char b) noexcept {
    return scan::is_ascii_letter(b) || scan::is_ascii_digit(b) || b == '_' || b == '$' || b == '#' ||
           b == '@';
}

[[nodiscard]] bool is_letter(char32_t c) noexcept {
    if (c < 0x80) {
        return scan::is_ascii_letter(static_cast<unsigned char>(c));
    }
    // The Alphabetic property is broader than the letter categories and also takes in some
    // combining marks.
    return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

[[nodiscard]] bool is_digit(char32_t c) noexcept {
    if (c < 0x80) {
        return scan::is_ascii_digit(static_cast<unsigned char>(c));
    }
    // Decimal digits only; other numeric characters, such as Roman numeral signs, do not count.
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Letters and numbers of any script, ASCII digits included.
[[nodiscard]] bool is_name_char(char32_t c) noexcept {
    return scan::is_alphanumeric(c);
}

// Length of the dollar-quote opener ("$$" or "$tag$") at `pos`, or 0 when the "$" opens
// none (it is then a word character).
[[nodiscard]] std::size_t dollar_opener(std::string_view text, std::size_t pos) noexcept {
    // For "$a1$" at position 0, "a" may start the tag, "1" may continue it, and the "$" at 3 gives
    // length 4. Running out of text before the second "$" gives 0.
    std::size_t p = pos + 1;
    if (p >= text.size()) {
        return 0;
    }
    if (text[p] == '$') {
        return 2;
    }
    DecodedChar d = decode_at(text, p);
    // A tag cannot start with a digit, so "$1" stays a word, and so does the start of "$1$".
    if (!(is_letter(d.ch) || d.ch == '_')) {
        return 0;
    }
    p += d.size;
    while (p < text.size()) {
        d = decode_at(text, p);
        if (d.ch == '$') {
            return p + 1 - pos;
        }
        if (!(is_letter(d.ch) || is_digit(d.ch) || d.ch == '_')) {
            return 0;
        }
        p += d.size;
    }
    return 0;
}

// Reads the token that starts at or after `pos`, skipping white space. False at the end.
[[gnu::always_inline]] inline bool next_token(std::string_view text, std::size_t& pos, ScanToken& out) {
    // Either returns false with `pos` at the end of the text, or leaves `pos` just after a token
    // of at least one byte, so callers can loop on the result without a check of their own.
    // Unterminated tokens are still returned, marked open and running to the end.
    const std::size_t n = text.size();
    while (pos < n) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            if (!scan::is_ascii_white_space(b)) {
                break;
            }
            ++pos;
            continue;
        }
        const DecodedChar d = decode_at(text, pos);
        if (!scan::is_white_space(d.ch)) {
            break;
        }
        pos += d.size;
    }
    if (pos >= n) {
        return false;
    }
    const std::size_t start = pos;
    const char c = text[pos];
    // The zero byte stands for "no next character"; it matches none of the two-character openers
    // below.
    const char next = pos + 1 < n ? text[pos + 1] : '\0';
    out = ScanToken{.start = start, .end = start, .kind = ScanKind::Char, .open = false, .ch = 0};

    if (c == '-' && next == '-') {
        // The line feed stays outside the token and is skipped later as white space. The token's
        // end therefore equals the end of a scanned prefix only while the caret is still on the
        // comment's line.
        const std::size_t lf = text.find('\n', pos + 2);
        out.end = lf == std::string_view::npos ? n : lf;
        out.kind = ScanKind::Comment;
        out.open = true;
    } else if (c == '/' && next == '*') {
        const std::size_t close = text.find("*/", pos + 2);
        out.kind = ScanKind::Comment;
        out.open = close == std::string_view::npos;
        out.end = out.open ? n : close + 2;
    } else if (const std::size_t opener = c == '$' ? dollar_opener(text, pos) : 0; opener != 0) {
        // Only the identical tag closes the string: in "$a$ $$ $a$" the inner "$$" is content, the
        // closing tag is found at 7 and the token ends at 10.
        const std::string_view tag = text.substr(pos, opener);
        const std::size_t close = text.find(tag, pos + opener);
        out.kind = ScanKind::String;
        out.open = close == std::string_view::npos;
        out.end = out.open ? n : close + opener;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
        const char closing = c == '[' ? ']' : c;
        out.kind = c == '\'' ? ScanKind::String : ScanKind::QuotedIdentifier;
        std::size_t p = pos + 1;
        // Taken as unterminated until a closing quote is found, so leaving the loop early needs no
        // extra handling.
        out.open = true;
        out.end = n;
        while (p < n) {
            const std::size_t q = text.find(closing, p);
            if (q == std::string_view::npos) {
                break;
            }
            // A doubled closing quote is content. In 'it''s' the quote at 3 is followed by
            // another, the search resumes at 5, and the quote at 6 ends the token at 7. The same
            // holds for "]]" within brackets.
            if (q + 1 < n && text[q + 1] == closing) {
                p = q + 2;
                continue;
            }
            out.open = false;
            out.end = q + 1;
            break;
        }
    } else {
        const DecodedChar d = decode_at(text, pos);
        // Tested before the word case because digits are word characters too. Letters and dots are
        // swallowed, so "1.5e3" and "0xFF" are one token each, while "1e-3" becomes "1e", "-" and
        // "3".
        if (scan::is_ascii_digit(static_cast<unsigned char>(c))) {
            std::size_t p = pos + 1;
            while (p < n) {
                const auto byte = static_cast<unsigned char>(text[p]);
                if (byte < 0x80) {
                    if (!(scan::is_ascii_letter(byte) || scan::is_ascii_digit(byte) || byte == '.')) {
                        break;
                    }
                    ++p;
                    continue;
                }
                const DecodedChar e = decode_at(text, p);
                if (!is_name_char(e.ch)) {
                    break;
                }
                p += e.size;
            }
            out.kind = ScanKind::Number;
            out.end = p;
        } else if (is_scan_word_char(d.ch)) {
            // Reached by digits of other scripts as well: only an ASCII digit starts a number.
            std::size_t p = pos + d.size;
            while (p < n) {
                const auto byte = static_cast<unsigned char>(text[p]);
                if (byte < 0x80) {
                    if (!is_ascii_word_char(byte)) {
                        break;
                    }
                    ++p;
                    continue;
                }
                const DecodedChar e = decode_at(text, p);
                if (!is_name_char(e.ch)) {
                    break;
                }
                p += e.size;
            }
            out.kind = ScanKind::Word;
            out.end = p;
        } else {
            out.kind = ScanKind::Char;
            // Everything else is one token per character, so ">=" arrives as two. `ch` is set for
            // this kind alone and stays 0 for the others.
            out.ch = d.ch;
            out.end = pos + d.size;
        }
    }
    pos = out.end;
    return true;
}

// What one pass over the text before the caret tells: its last token, and where the
// statement holding the caret begins (just after the last ";").
struct PrefixScan {
    std::optional<ScanToken> last;
    std::size_t statement_start = 0;
};

// Working on tokens keeps a ";" inside a string, comment or quoted name from splitting the
// statement. For "SELECT 1; SEL" the ";" ends at 9, which becomes the statement start.
PrefixScan scan_prefix(std::string_view prefix) {
    PrefixScan result;
    std::size_t pos = 0;
    ScanToken token;
    while (next_token(prefix, pos, token)) {
        if (token.kind == ScanKind::Char && token.ch == ';') {
            result.statement_start = token.end;
        }
        // Comments are recorded too, since the caller must be able to tell that the caret stands
        // in one.
        result.last = token;
    }
    return result;
}

// None means that nothing may be completed here; an empty word at the caret means that anything
// may start here. `prefix` must end at the caret, as the end of the text is used as its position.
std::optional<CaretWord> word_from_last_token(std::string_view prefix, const std::optional<ScanToken>& last) {
    const std::size_t caret = prefix.size();
    if (!last) {
        return CaretWord{.text = {}, .start = caret, .quote = std::nullopt};
    }
    const ScanToken& t = *last;
    // A line comment is always open, but it only holds the caret while no line feed
    // separates them: on the next line completion works again.
    const bool reaches_caret = t.open && t.end == caret;
    if (reaches_caret && (t.kind == ScanKind::String || t.kind == ScanKind::Comment)) {
        return std::nullopt;
    }
    // The word starts at the quote itself but its text begins after it, so replacing from `start`
    // to the caret also replaces the typed quote. For a bracketed name the quote is "[".
    if (reaches_caret && t.kind == ScanKind::QuotedIdentifier) {
        return CaretWord{
            .text = std::string(prefix.substr(t.start + 1)), .start = t.start, .quote = prefix[t.start]};
    }
    // Only the tail of the token that reads as a plain name is the word: "a$us" gives "us"
    // starting at 2, and "1.5" gives "5". Walking back by characters rather than bytes keeps names
    // in other scripts whole.
    if (t.end == caret && (t.kind == ScanKind::Word || t.kind == ScanKind::Number)) {
        std::size_t start = caret;
        while (start > t.start) {
            const DecodedChar d = decode_before(prefix, start);
            const bool walks = d.ch < 0x80
                                   ? (scan::is_ascii_letter(static_cast<unsigned char>(d.ch)) ||
                                      scan::is_ascii_digit(static_cast<unsigned char>(d.ch)) || d.ch == '_')
                                   : is_name_char(d.ch);
            if (!walks || start - d.size < t.start) {
                break;
            }
            start -= d.size;
        }
        return CaretWord{.text = std::string(prefix.substr(start)), .start = start, .quote = std::nullopt};
    }
    // The caret follows white space, punctuation or a finished quoted token, so a new word begins
    // here.
    return CaretWord{.text = {}, .start = caret, .quote = std::nullopt};
}

// Keywords pass as well, being ordinary words to the scanner; where they must not count as names,
// callers also ask is_clause_word.
[[nodiscard]] bool is_name_kind(ScanKind k) noexcept {
    return k == ScanKind::Word || k == ScanKind::QuotedIdentifier;
}

[[nodiscard]] bool is_set_operator(const StatementView& view, std::size_t index) noexcept {
    const ScanToken& t = view.tokens[index];
    return t.kind == ScanKind::Word && SET_OPERATOR_SET.contains(token_text(view, index));
}

// The index must be valid, unlike in the token_is_ functions, which check it.
[[nodiscard]] bool word_in(const StatementView& view, std::size_t index, const SqlWordSet& set) noexcept {
    return view.tokens[index].kind == ScanKind::Word && set.contains(token_text(view, index));
}

}  // namespace

// Must accept the same characters as the word loop in next_token, which applies these two halves
// separately.
bool is_scan_word_char(char32_t c) noexcept {
    if (c < 0x80) {
        return is_ascii_word_char(static_cast<unsigned char>(c));
    }
    return is_name_char(c);
}

// Comments are kept here, while make_statement_view drops them. Tokens hold offsets into `text`,
// not copies of it.
std::vector<ScanToken> scan_completion_tokens(std::string_view text) {
    std::vector<ScanToken> tokens;
    std::size_t pos = 0;
    ScanToken token;
    while (next_token(text, pos, token)) {
        tokens.push_back(token);
    }
    return tokens;
}

std::size_t clamp_to_char_boundary(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) {
        return text.size();
    }
    // A lead byte never sits inside another well-formed character, and every byte of a
    // broken sequence reads as a character of its own, so only a well-formed character
    // that starts up to three bytes back can cover the offset.
    for (std::size_t k = 1; k <= 3 && k <= offset; ++k) {
        // With a two-byte character at 0 and offset 1, the character found one byte back has size
        // 2, which is more than 1, so the result is 0.
        if (decode_at(text, offset - k).size > k) {
            return offset - k;
        }
    }
    return offset;
}

std::optional<CaretWord> word_at_caret(std::string_view text, std::size_t caret) {
    // The scan has to start at the beginning of the text: a quote or comment opened far above
    // decides whether the caret is in a word at all.
    const std::string_view prefix = text.substr(0, clamp_to_char_boundary(text, caret));
    return word_from_last_token(prefix, scan_prefix(prefix).last);
}

std::size_t completion_word_start(std::string_view text, std::size_t caret) {
    const std::size_t at = clamp_to_char_boundary(text, caret);
    const std::optional<CaretWord> word = word_at_caret(text, at);
    // Within a string or comment there is no word, and the caret itself is returned, leaving
    // nothing to replace.
    return word ? word->start : at;
}

// The result points into the view's own text and is valid only as long as that is neither changed
// nor destroyed. The index is not checked.
std::string_view token_text(const StatementView& view, std::size_t index) noexcept {
    const ScanToken& t = view.tokens[index];
    return std::string_view(view.text).substr(t.start, t.end - t.start);
}

bool token_is_word(const StatementView& view, std::size_t index, std::string_view word) noexcept {
    // An index past the end is simply no match, which lets callers look one or two tokens ahead
    // without a bounds check.
    return index < view.tokens.size() && view.tokens[index].kind == ScanKind::Word &&
           scan::equals_ascii_ci(token_text(view, index), word);
}

bool token_is_char(const StatementView& view, std::size_t index, char32_t c) noexcept {
    return index < view.tokens.size() && view.tokens[index].kind == ScanKind::Char &&
           view.tokens[index].ch == c;
}

bool token_is_name(const StatementView& view, std::size_t index) noexcept {
    return index < view.tokens.size() && is_name_kind(view.tokens[index].kind);
}

std::string token_name(const StatementView& view, std::size_t index) {
    // Only the name part of the split is used for quoted tokens; a bare word is returned with its
    // case as typed.
    if (view.tokens[index].kind == ScanKind::QuotedIdentifier) {
        return split_qualified_name(token_text(view, index)).name;
    }
    return std::string(token_text(view, index));
}

// Decides where a table list ends and which words cannot be an alias. A quoted identifier is not a
// clause word, even if it spells one.
bool is_clause_word(const StatementView& view, std::size_t index) {
    if (index >= view.tokens.size() || view.tokens[index].kind != ScanKind::Word) {
        return false;
    }
    const std::string_view word = token_text(view, index);
    return CLAUSE_STOP_SET.contains(word) || is_sql_keyword(word);
}

StatementView make_statement_view(std::string text) {
    StatementView view;
    // The text is moved in before scanning so that the token offsets belong to the string the view
    // keeps.
    view.text = std::move(text);
    std::size_t pos = 0;
    ScanToken token;
    while (next_token(view.text, pos, token)) {
        if (token.kind != ScanKind::Comment) {
            view.tokens.push_back(token);
        }
    }
    // One entry per token, set in both directions for a matched pair. For "(a(b))" tokens 0 and 5
    // point at each other, as do 2 and 4. A stray ")" and an unclosed "(", common while typing,
    // keep an empty entry.
    view.matches.assign(view.tokens.size(), std::nullopt);
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < view.tokens.size(); ++i) {
        if (token_is_char(view, i, '(')) {
            stack.push_back(i);
        } else if (token_is_char(view, i, ')') && !stack.empty()) {
            view.matches[i] = stack.back();
            view.matches[stack.back()] = i;
            stack.pop_back();
        }
    }
    return view;
}

// Returns token indexes, innermost first. A "(" ending right at the caret already encloses it.
std::vector<std::size_t> enclosing_parens(const StatementView& view, std::size_t caret) {
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < view.tokens.size() && view.tokens[i].end <= caret; ++i) {
        if (!token_is_char(view, i, '(')) {
            continue;
        }
        const std::optional<std::size_t> close = view.matches[i];
        // A ")" starting at the caret still has the caret inside: in "f(x)" offset 3 is enclosed
        // and offset 4 is not. An unclosed "(" holds everything after it.
        if (!close || view.tokens[*close].start >= caret) {
            result.push_back(i);
        }
    }
    // Parentheses that all hold the caret nest, so the later one is the inner one.
    std::reverse(result.begin(), result.end());
    return result;
}

// Parentheses of function calls and value lists are passed over on the way out. None means that
// the caret belongs to the statement's top level.
std::optional<std::size_t> enclosing_subquery(const StatementView& view, std::size_t caret) {
    for (const std::size_t p : enclosing_parens(view, caret)) {
        if (token_is_word(view, p + 1, "SELECT") || token_is_word(view, p + 1, "WITH")) {
            return p;
        }
    }
    return std::nullopt;
}

std::vector<QueryElement> level_elements(const StatementView& view, std::optional<std::size_t> subquery,
                                         std::size_t caret) {
    // Flattens one query level: each parenthesised part becomes a single Group element, so the
    // tables and keywords inside it cannot be mistaken for those of this level. Of a set operation
    // only the branch holding the caret is returned.
    std::size_t begin = 0;
    std::size_t end = view.tokens.size();
    if (subquery) {
        begin = *subquery + 1;
        // A subquery not closed yet runs to the end of the statement.
        if (const auto close = view.matches[*subquery]) {
            end = *close;
        }
    }
    std::vector<QueryElement> elements;
    // Branch bounds: after the last set operator before the caret, before the first after.
    std::size_t branch_begin = 0;
    std::size_t branch_end = NONE;
    for (std::size_t i = begin; i < end;) {
        if (token_is_char(view, i, '(')) {
            elements.push_back({QueryElementKind::Group, i});
            const auto close = view.matches[i];
            if (!close) {
                // Without a closing parenthesis the rest of the statement belongs to the group.
                break;
            }
            i = *close + 1;
            continue;
        }
        if (is_set_operator(view, i)) {
            // Bounds are positions in `elements`, not token indexes. The operator is pushed just
            // below, hence the + 1. In "SELECT a FROM t UNION SELECT b FROM u" UNION is element 4:
            // a caret at the end gives branch 5 to 9, one in the first SELECT gives 0 to 4.
            if (view.tokens[i].end <= caret) {
                branch_begin = elements.size() + 1;
            } else if (branch_end == NONE) {
                branch_end = elements.size();
            }
        }
        elements.push_back({QueryElementKind::Token, i});
        ++i;
    }
    if (branch_end == NONE) {
        branch_end = elements.size();
    }
    // Nothing has been written yet in the caret's branch, as right after a final set operator.
    if (branch_begin >= branch_end) {
        return {};
    }
    return {elements.begin() + static_cast<std::ptrdiff_t>(branch_begin),
            elements.begin() + static_cast<std::ptrdiff_t>(branch_end)};
}

std::optional<ParsedName> parse_table_name(const StatementView& view, std::size_t index) {
    if (!token_is_name(view, index)) {
        return std::nullopt;
    }
    std::size_t last = index;
    bool quoted = view.tokens[index].kind == ScanKind::QuotedIdentifier;
    // A dot is taken only with a name behind it. For "s.t" at index i, `next` is i + 3; for an
    // unfinished "s." it is i + 1, pointing at the dot.
    while (token_is_char(view, last + 1, '.') && token_is_name(view, last + 2)) {
        last += 2;
        quoted = quoted || view.tokens[last].kind == ScanKind::QuotedIdentifier;
    }
    const std::size_t from = view.tokens[index].start;
    QualifiedName split =
        split_qualified_name(std::string_view(view.text).substr(from, view.tokens[last].end - from));
    ParsedName parsed;
    parsed.ref.name = std::move(split.name);
    parsed.ref.schema = std::move(split.schema);
    parsed.ref.quoted = quoted;
    parsed.next = last + 1;
    return parsed;
}

// For "FROM orders o, (SELECT 1) s, items" the result is orders with alias o, then items; the
// derived table is stepped over together with its alias. Duplicates are kept, so a self join
// yields one entry per mention.
std::vector<ParsedTableRef> collect_table_refs(const StatementView& view,
                                               std::span<const QueryElement> elements) {
    std::vector<ParsedTableRef> refs;
    const auto is_token = [&](std::size_t e) {
        return e < elements.size() && elements[e].kind == QueryElementKind::Token;
    };
    const auto word_at = [&](std::size_t e, std::string_view word) {
        return is_token(e) && token_is_word(view, elements[e].index, word);
    };
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (!is_token(k)) {
            continue;
        }
        // FROM and UPDATE read a list; JOIN and INSERT ... INTO read one table.
        const bool list = word_at(k, "FROM") || word_at(k, "UPDATE");
        // INTO alone is not enough: in SELECT ... INTO it does not follow one of these words and
        // is ignored.
        const bool into = word_at(k, "INTO") && k > 0 &&
                          (word_at(k - 1, "INSERT") || word_at(k - 1, "REPLACE") ||
                           word_at(k - 1, "IGNORE") || word_at(k - 1, "MERGE"));
        if (!list && !into && !word_at(k, "JOIN")) {
            continue;
        }
        std::size_t e = k + 1;
        while (e < elements.size()) {
            std::optional<ParsedTableRef> ref;
            if (elements[e].kind == QueryElementKind::Group) {
                ++e;  // a derived table: only its alias is read below
            } else {
                const std::size_t t = elements[e].index;
                // Ends the list when a clause follows directly, as in an unfinished "FROM WHERE".
                if (is_clause_word(view, t)) {
                    break;
                }
                std::optional<ParsedName> name = parse_table_name(view, t);
                if (!name) {
                    break;
                }
                // The name may span several tokens, so elements are skipped until the first one
                // beyond it.
                while (is_token(e) && elements[e].index < name->next) {
                    ++e;
                }
                ref = std::move(name->ref);
                // After INTO the parentheses hold the column list, as in "INSERT INTO t (a, b)",
                // so the table is kept there.
                if (e < elements.size() && elements[e].kind == QueryElementKind::Group && !into) {
                    ref.reset();  // a function call such as generate_series(1, 3)
                    ++e;
                }
            }
            if (word_at(e, "AS")) {
                ++e;
            }
            // The clause word test keeps WHERE in "FROM t WHERE" from becoming the alias of t.
            if (is_token(e) && token_is_name(view, elements[e].index) &&
                !is_clause_word(view, elements[e].index)) {
                if (ref) {
                    ref->alias = token_name(view, elements[e].index);
                }
                ++e;
            }
            if (ref) {
                refs.push_back(std::move(*ref));
            }
            if (!list || !(is_token(e) && token_is_char(view, elements[e].index, ','))) {
                break;
            }
            ++e;
        }
    }
    return refs;
}

// Removes references that name a common table expression instead of a stored table. The whole
// statement is searched, not just one level, so a name defined by an outer WITH is also removed
// from the references of a subquery.
std::vector<ParsedTableRef> drop_cte_refs(const StatementView& view, std::vector<ParsedTableRef> refs) {
    std::vector<std::string> cte_names;
    const std::size_t count = view.tokens.size();
    for (std::size_t i = 1; i < count; ++i) {
        if (!token_is_name(view, i)) {
            continue;
        }
        // A comma also occurs in select lists and elsewhere; the "AS (" required below narrows it
        // to definitions.
        if (!(token_is_word(view, i - 1, "WITH") || token_is_word(view, i - 1, "RECURSIVE") ||
              token_is_char(view, i - 1, ','))) {
            continue;
        }
        // Steps over an optional column list: in "WITH t(a, b) AS (" the name is token 1, its list
        // spans 2 to 6, and AS is expected at 7.
        std::size_t next = i + 1;
        if (token_is_char(view, next, '(') && view.matches[next]) {
            next = *view.matches[next] + 1;
        }
        if (token_is_word(view, next, "AS") && token_is_char(view, next + 1, '(')) {
            cte_names.push_back(token_name(view, i));
        }
    }
    if (cte_names.empty()) {
        return refs;
    }
    // A reference with a schema is kept even when its name matches, since a common table
    // expression has no schema.
    std::erase_if(refs, [&](const ParsedTableRef& ref) {
        return !ref.schema && std::any_of(cte_names.begin(), cte_names.end(), [&](const std::string& cte) {
            return scan::equals_ascii_ci(cte, ref.name);
        });
    });
    return refs;
}

std::optional<CaretAnalysis> analyse_caret(std::string_view text, std::size_t caret) {
    const std::size_t at = clamp_to_char_boundary(text, caret);
    const std::string_view prefix = text.substr(0, at);
    const PrefixScan before = scan_prefix(prefix);
    std::optional<CaretWord> word = word_from_last_token(prefix, before.last);
    // The caret is in a string or comment, where nothing is offered.
    if (!word) {
        return std::nullopt;
    }
    // Scanning may restart just after a ";": no token state crosses a token boundary.
    // The statement's own copy has a word typed after a quote blanked out, so the rest
    // of the line is not read as part of the quoted name.
    const std::size_t s = before.statement_start;
    std::string rest(text.substr(s));
    if (word->quote) {
        // Blanking keeps the length, so all offsets stay valid. In SELECT "na FROM t with the
        // caret after na, bytes 7 to 9 become spaces and FROM t is scanned as a clause again.
        std::fill(rest.begin() + static_cast<std::ptrdiff_t>(word->start - s),
                  rest.begin() + static_cast<std::ptrdiff_t>(at - s), ' ');
    }
    std::size_t pos = 0;
    std::size_t end = rest.size();
    ScanToken token;
    while (next_token(rest, pos, token)) {
        // The first ";" at or after the caret ends the statement and is left out. In "a;b;c" with
        // the caret at 3, the copy starts at 2 and is cut to "b".
        if (token.kind == ScanKind::Char && token.ch == ';' && token.end > at - s) {
            end = token.start;
            break;
        }
    }
    rest.resize(end);
    CaretAnalysis analysis;
    analysis.view = make_statement_view(std::move(rest));
    analysis.statement_start = s;
    analysis.caret = at - s;
    // The comparison guards the unsigned subtraction against wrapping.
    analysis.word_start = word->start > s ? word->start - s : 0;
    // Moved last, because the lines above still read the word's start and quote.
    analysis.word = std::move(*word);
    return analysis;
}

QualifierChain qualifier_chain(const StatementView& view, std::size_t word_start) {
    QualifierChain chain;
    std::size_t first = 0;
    // Counts the tokens that end before the word, so `first` is the index of the word's own token,
    // or of whatever follows when the word is empty.
    while (first < view.tokens.size() && view.tokens[first].end <= word_start) {
        ++first;
    }
    chain.first = first;
    // The dot must touch the word and needs room for a name before it; "t. " with the caret after
    // the space has no qualifier.
    if (first < 2 || !token_is_char(view, first - 1, '.') || view.tokens[first - 1].end != word_start) {
        return chain;
    }
    std::size_t dot = first - 1;
    std::vector<std::string> parts;
    // Walks left over name and dot pairs. For "s.t.co" it collects t, then s, moves `first` from 4
    // to 2 to 0, and the parts are reversed to s, t.
    while (dot >= 1 && token_is_name(view, dot - 1)) {
        parts.push_back(token_name(view, dot - 1));
        chain.first = dot - 1;
        if (dot - 1 >= 1 && token_is_char(view, dot - 2, '.')) {
            dot -= 2;
            continue;
        }
        break;
    }
    std::reverse(parts.begin(), parts.end());
    chain.parts = std::move(parts);
    return chain;
}

// Walks left from the token before `first` to the nearest word that settles the clause, going no
// further than `floor`, the lowest token index it may read.
ClauseContext clause_context(const StatementView& view, std::size_t first, std::size_t floor) {
    if (first <= floor) {
        return ClauseContext::Anywhere;
    }
    const std::size_t last = first - 1;
    // The comparison happens before the decrement, so the body sees `last` down to `floor` and the
    // unsigned index is not used after wrapping below 0.
    for (std::size_t i = last + 1; i-- > floor;) {
        if (token_is_char(view, i, ')') && view.matches[i]) {
            // Jumps to the opening parenthesis, so clauses of a finished subquery or call do not
            // count for the caret.
            i = *view.matches[i];
            if (i < floor) {
                return ClauseContext::Anywhere;
            }
            continue;
        }
        // An opening parenthesis is passed like other punctuation, so within "WHERE f(" the walk
        // still reaches WHERE.
        if (view.tokens[i].kind != ScanKind::Word) {
            continue;
        }
        if (word_in(view, i, COLUMN_CLAUSE_SET)) {
            return ClauseContext::ColumnName;
        }
        if (word_in(view, i, TABLE_CLAUSE_SET)) {
            // Directly after the word a table is expected, and so it is after a comma in a FROM or
            // UPDATE list, the two that collect_table_refs reads as lists. Otherwise a table has
            // been written: "FROM t " gives AfterTable.
            if (i == last) {
                return ClauseContext::TableName;
            }
            if ((token_is_word(view, i, "FROM") || token_is_word(view, i, "UPDATE")) &&
                token_is_char(view, last, ',')) {
                return ClauseContext::TableName;
            }
            return ClauseContext::AfterTable;
        }
        // These two are tested here only as the word right before the caret, where a new name or
        // type is due rather than a column.
        if (i == last && (token_is_word(view, i, "AS") || token_is_word(view, i, "USING"))) {
            return ClauseContext::NoColumns;
        }
        if (word_in(view, i, NO_COLUMN_SET)) {
            return ClauseContext::NoColumns;
        }
    }
    return ClauseContext::Anywhere;
}

}  // namespace ql::engine::sql
