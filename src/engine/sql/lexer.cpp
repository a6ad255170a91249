#include "engine/sql/lexer.hpp"

#include <sys/mman.h>
#include <unicode/uchar.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include "engine/sql/keywords.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

// ASCII character classes, as bit flags, so every ASCII byte is judged by one load.
enum AsciiFlag : std::uint8_t {
    SPACE = 1,       // Unicode White_Space within ASCII
    DIGIT = 2,       // starts a number
    WORD_START = 4,  // letters, '_', '@', '#'
    WORD_CONT = 8,   // letters, digits, '_'
    OPERATOR = 16,   // OPERATOR_CHARS
    QUOTE = 32,      // ' and "
};

constexpr std::array<std::uint8_t, 128> make_ascii_flags() {
    std::array<std::uint8_t, 128> flags{};
    for (char c : std::string_view("\t\n\v\f\r ")) {
        flags[static_cast<unsigned char>(c)] |= SPACE;
    }
    for (int c = '0'; c <= '9'; ++c) {
        flags[static_cast<std::size_t>(c)] |= DIGIT | WORD_CONT;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        flags[static_cast<std::size_t>(c)] |= WORD_START | WORD_CONT;
        flags[static_cast<std::size_t>(c - 'a' + 'A')] |= WORD_START | WORD_CONT;
    }
    flags['_'] |= WORD_START | WORD_CONT;
    flags['@'] |= WORD_START;
    flags['#'] |= WORD_START;
    for (char c : OPERATOR_CHARS) {
        flags[static_cast<unsigned char>(c)] |= OPERATOR;
    }
    flags['\''] |= QUOTE;
    flags['"'] |= QUOTE;
    return flags;
}

constexpr std::array<std::uint8_t, 128> ASCII_FLAGS = make_ascii_flags();

bool has_flag(unsigned char c, std::uint8_t flag) noexcept {
    return c < 0x80 && (ASCII_FLAGS[c] & flag) != 0;
}

// One decoded character; `length` 0 marks a byte that starts no well-formed sequence
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut off by the end).
struct Utf8Char {
    UChar32 code = 0;
    std::size_t length = 0;
};

bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Decodes the non-ASCII sequence at s[0], with `available` bytes left in the text.
Utf8Char decode_utf8(const unsigned char* s, std::size_t available) noexcept {
    const unsigned char lead = s[0];
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (available >= 2 && is_continuation(s[1])) {
            return {static_cast<UChar32>(((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu)), 2};
        }
        return {};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !is_continuation(s[1]) || !is_continuation(s[2])) {
            return {};
        }
        // Overlong forms below U+0800 and the UTF-16 surrogates are ill-formed.
        if ((lead == 0xE0 && s[1] < 0xA0) || (lead == 0xED && s[1] > 0x9F)) {
            return {};
        }
        return {static_cast<UChar32>(((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu)), 3};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3])) {
            return {};
        }
        // Overlong forms below U+10000 and code points past U+10FFFF are ill-formed.
        if ((lead == 0xF0 && s[1] < 0x90) || (lead == 0xF4 && s[1] > 0x8F)) {
            return {};
        }
        return {static_cast<UChar32>(((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
                                     (s[3] & 0x3Fu)),
                4};
    }
    return {};
}

bool is_white_space(UChar32 c) noexcept {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}
bool is_alphabetic(UChar32 c) noexcept {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
}
bool is_alphanumeric(UChar32 c) noexcept {
    return is_alphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// End of the run of White_Space characters that starts at i.
std::size_t skip_white_space(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
    while (i < n) {
        if (s[i] < 0x80) {
            if (!has_flag(s[i], SPACE)) {
                break;
            }
            ++i;
            continue;
        }
        Utf8Char ch = decode_utf8(s + i, n - i);
        if (ch.length == 0 || !is_white_space(ch.code)) {
            break;
        }
        i += ch.length;
    }
    return i;
}

// End of the word characters that continue a word at i; clears `ascii` when one of
// them is not ASCII.
std::size_t skip_word(const unsigned char* s, std::size_t n, std::size_t i, bool& ascii) noexcept {
    while (i < n) {
        if (s[i] < 0x80) {
            if (!has_flag(s[i], WORD_CONT)) {
                break;
            }
            ++i;
            continue;
        }
        Utf8Char ch = decode_utf8(s + i, n - i);
        if (ch.length == 0 || !is_alphanumeric(ch.code)) {
            break;
        }
        ascii = false;
        i += ch.length;
    }
    return i;
}

// End of a quoted text opened at p: just after the first lone closing quote; doubled
// quotes stay inside. Unterminated, it runs to the end.
std::size_t skip_quoted(const unsigned char* s, std::size_t n, std::size_t p) noexcept {
    const unsigned char quote = s[p];
    std::size_t i = p + 1;
    while (i < n) {
        const void* found = std::memchr(s + i, quote, n - i);
        if (found == nullptr) {
            return n;
        }
        std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - s);
        if (at + 1 < n && s[at + 1] == quote) {
            i = at + 2;
            continue;
        }
        return at + 1;
    }
    return n;
}

std::size_t skip_line_comment(const unsigned char* s, std::size_t n, std::size_t p) noexcept {
    const void* found = std::memchr(s + p, '\n', n - p);
    return found == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(found) - s);
}

// The closing */ is looked for from the third byte on, so /*/ does not close itself.
std::size_t skip_block_comment(std::string_view text, std::size_t p) noexcept {
    std::size_t close = text.find("*/", p + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
}

// ASCII letter case is ignored; every other byte must be equal.
char lower_ascii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) {
            return false;
        }
    }
    return true;
}

struct FoldedHash {
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (char c : s) {
            h = (h ^ static_cast<unsigned char>(lower_ascii(c))) * 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};

struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return equal_ignoring_ascii_case(a, b);
    }
};

// The caller's known names for one call: a short list is scanned, a long one hashed
// once (case-folding hash over views of the caller's strings, so no copies).
class KnownNames {
public:
    explicit KnownNames(std::span<const std::string> names) : names_(names) {
        if (names.size() >= KNOWN_NAME_SET_THRESHOLD) {
            set_.reserve(names.size());
            for (const std::string& name : names) {
                set_.insert(name);
            }
        }
    }

    [[nodiscard]] bool contains(std::string_view word) const {
        if (names_.size() >= KNOWN_NAME_SET_THRESHOLD) {
            return set_.contains(word);
        }
        for (const std::string& name : names_) {
            if (equal_ignoring_ascii_case(name, word)) {
                return true;
            }
        }
        return false;
    }

private:
    std::span<const std::string> names_;
    std::unordered_set<std::string_view, FoldedHash, FoldedEqual> set_;
};

// Keywords and function names in one open-addressing table, so an ASCII word costs one
// cheap hash (its length and three of its letters) and usually one probe, instead of a
// full-word hash in each of the two sets. Keywords are entered first, so the words in
// both lists stay keywords.
class WordClassTable {
public:
    consteval WordClassTable() {
        for (std::size_t i = 0; i < SQL_WORD_TABLE.size(); ++i) {
            const std::string_view word = SQL_WORD_TABLE[i];
            std::size_t slot = hash(word);
            while (slots_[slot] != 0 && SQL_WORD_TABLE[slots_[slot] - 1] != word) {
                slot = (slot + 1) & (SLOT_COUNT - 1);
            }
            if (slots_[slot] == 0) {
                slots_[slot] = static_cast<std::uint8_t>(i + 1);
            }
            if (word.size() > max_length_) {
                max_length_ = word.size();
            }
        }
    }

    // The class of an ASCII word, its letters compared without regard to case.
    [[nodiscard]] SqlWordClass classify(std::string_view word) const noexcept {
        if (word.size() > max_length_) {
            return SqlWordClass::Other;
        }
        for (std::size_t slot = hash(word);; slot = (slot + 1) & (SLOT_COUNT - 1)) {
            const std::uint8_t entry = slots_[slot];
            if (entry == 0) {
                return SqlWordClass::Other;
            }
            if (scan::equals_ascii_ci(SQL_WORD_TABLE[entry - 1], word)) {
                return entry <= SQL_KEYWORD_COUNT ? SqlWordClass::Keyword : SqlWordClass::Function;
            }
        }
    }

private:
    static constexpr std::size_t SLOT_COUNT = 1024;  // power of two, sparse: misses end at once

    // Clearing bit 5 folds ASCII letter case; other bytes may collide, the comparison decides.
    static constexpr std::size_t hash(std::string_view word) noexcept {
        const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(word[i]) & 0xDFu; };
        const std::uint32_t key = at(0) | (at(word.size() / 2) << 8) | (at(word.size() - 1) << 16) |
                                  (static_cast<std::uint32_t>(word.size()) << 24);
        return (key * 0x9E3779B1u) >> 22;
    }
    std::array<std::uint8_t, SLOT_COUNT> slots_{};  // word index + 1; 0 is an empty slot
    std::size_t max_length_ = 0;
};

constexpr WordClassTable WORD_CLASSES{};

// A token list of many megabytes is written once from end to end: in 2 MiB pages it takes
// a page fault per 2 MiB instead of one per 4 KiB, which otherwise costs as much as the
// scanning itself. Only a hint; the kernel may ignore it.
void advise_huge_pages(const std::vector<SqlToken>& tokens) noexcept {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20U;
    const auto begin = reinterpret_cast<std::uintptr_t>(tokens.data());
    const std::uintptr_t end = begin + tokens.capacity() * sizeof(SqlToken);
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

TokenKind classify_word(std::string_view word, bool ascii, const KnownNames& known) {
    SqlWordClass word_class = SqlWordClass::Other;
    if (ascii) {
        word_class = WORD_CLASSES.classify(word);
    } else {
        word_class = classify_sql_word(word);
    }
    switch (word_class) {
        case SqlWordClass::Keyword:
            return TokenKind::Keyword;
        case SqlWordClass::Function:
            return TokenKind::Function;
        case SqlWordClass::Other:
            break;
    }
    return known.contains(word) ? TokenKind::KnownName : TokenKind::Identifier;
}

}  // namespace

std::vector<SqlToken> sql_tokenize(std::string_view text, std::span<const std::string> known_names) {
    std::vector<SqlToken> tokens;
    const std::size_t n = text.size();
    if (n == 0) {
        return tokens;
    }
    const KnownNames known(known_names);
    // SQL averages three to four bytes a token. Room for one every two bytes means the
    // list is never copied while it grows, and pages past its end are never touched.
    tokens.reserve(n / 2 + 16);
    advise_huge_pages(tokens);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t p = 0;
    while (p < n) {
        const unsigned char c = s[p];
        std::size_t end = p + 1;
        // Punctuation: ( ) , . ; [ ] and every character that no other rule takes.
        TokenKind kind = TokenKind::Punctuation;
        if (c < 0x80) {
            const std::uint8_t flags = ASCII_FLAGS[c];
            const unsigned char next = p + 1 < n ? s[p + 1] : 0;
            if ((flags & SPACE) != 0) {
                end = skip_white_space(s, n, p + 1);
                kind = TokenKind::Whitespace;
            } else if (c == '-' && next == '-') {
                end = skip_line_comment(s, n, p + 2);
                kind = TokenKind::Comment;
            } else if (c == '/' && next == '*') {
                end = skip_block_comment(text, p);
                kind = TokenKind::Comment;
            } else if ((flags & QUOTE) != 0) {
                end = skip_quoted(s, n, p);
                kind = TokenKind::String;
            } else if ((flags & DIGIT) != 0 || (c == '.' && has_flag(next, DIGIT))) {
                while (end < n && (has_flag(s[end], DIGIT) || s[end] == '.')) {
                    ++end;
                }
                kind = TokenKind::Number;
            } else if ((flags & OPERATOR) != 0) {
                while (end < n && has_flag(s[end], OPERATOR)) {
                    ++end;
                }
                kind = TokenKind::Operator;
            } else if ((flags & WORD_START) != 0) {
                bool ascii = true;
                end = skip_word(s, n, p + 1, ascii);
                kind = classify_word(text.substr(p, end - p), ascii, known);
            }
        } else {
            const Utf8Char ch = decode_utf8(s + p, n - p);
            if (ch.length == 0) {
                // An ill-formed byte is a unit of its own.
            } else if (is_white_space(ch.code)) {
                end = skip_white_space(s, n, p + ch.length);
                kind = TokenKind::Whitespace;
            } else if (is_alphabetic(ch.code)) {
                bool ascii = false;
                end = skip_word(s, n, p + ch.length, ascii);
                kind = classify_word(text.substr(p, end - p), ascii, known);
            } else {
                end = p + ch.length;
            }
        }
        tokens.push_back({kind, p, end});
        p = end;
    }
    return tokens;
}

std::vector<SqlTextToken> sql_tokens(std::string_view text, std::span<const std::string> known_names) {
    const std::vector<SqlToken> spans = sql_tokenize(text, known_names);
    std::vector<SqlTextToken> tokens;
    tokens.reserve(spans.size());
    for (const SqlToken& token : spans) {
        tokens.push_back({token.kind, std::string(text.substr(token.start, token.end - token.start))});
    }
    return tokens;
}

}  // namespace ql::engine::sql
