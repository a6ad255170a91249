// The SQL lexer: cuts any text into gapless, classified tokens for the highlighters of
// both front ends and the console formatter. It never fails: every byte belongs to
// exactly one token, whatever the text holds (unfinished quotes, invalid UTF-8, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::sql {

// The front ends index their colour tables by the value: the order is an interface.
enum class TokenKind : std::uint8_t {
    Keyword,
    Function,
    String,
    Number,
    Operator,
    Comment,
    Identifier,
    KnownName,
    Punctuation,
    Whitespace,
};

// Byte offsets into the tokenised text, `end` exclusive. The tokens of one call are
// contiguous, never empty, and never cut a valid UTF-8 character. Packed in 16 bytes
// (offsets of 56 bits, far beyond any text in memory): a long script has millions of
// tokens, and writing them out is most of the lexer's time.
struct SqlToken {
    TokenKind kind : 8 = TokenKind::Whitespace;
    std::size_t start : 56 = 0;
    std::size_t end : 56 = 0;

    bool operator==(const SqlToken&) const = default;
};
static_assert(sizeof(SqlToken) == 16);

// A token with its own copy of the text it covers.
struct SqlTextToken {
    TokenKind kind = TokenKind::Whitespace;
    std::string text;

    bool operator==(const SqlTextToken&) const = default;
};

// Characters that form operator runs.
inline constexpr std::string_view OPERATOR_CHARS = "=<>!+-*/%|&^";

// From this many known names on, a call hashes them once instead of scanning the list
// for every word.
inline constexpr std::size_t KNOWN_NAME_SET_THRESHOLD = 17;

// Tokens of the text in order. A word that is neither a keyword nor a function name
// and equals one of `known_names` (ignoring ASCII letter case) is a `KnownName`.
[[nodiscard]] std::vector<SqlToken> sql_tokenize(std::string_view text,
                                                 std::span<const std::string> known_names = {});

// The same tokens, each with a copy of its slice, for callers that rebuild the text.
[[nodiscard]] std::vector<SqlTextToken> sql_tokens(std::string_view text,
                                                   std::span<const std::string> known_names = {});

}  // namespace ql::engine::sql
