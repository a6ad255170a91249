// The pretty-printer's own tokenizer: cuts SQL text into the pieces whose spacing may
// change, and marks the pieces (literals, quoted names, comments) that must not. White
// space is not a token; each token records what stood before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ql::sqlfmt {

enum class TokenKind : std::uint8_t {
    Word,            // keyword, name, @variable, #temp, $1 parameter
    Number,          // 12, 1.5e-3, 0x1F
    Literal,         // 'text', N'text', U&'text', $tag$text$tag$: kept byte for byte
    QuotedName,      // "name", `name`, [name]: kept byte for byte
    Operator,        // one operator, e.g. <= or ::
    Open,            // (
    Close,           // )
    Comma,           // ,
    Dot,             // .
    Semicolon,       // ;
    LineComment,     // -- up to the line end
    BlockComment,    // /* ... */
    BatchSeparator,  // a T-SQL GO line (with its repeat count)
    Other,           // any other single character
};

struct Token {
    TokenKind kind = TokenKind::Other;
    std::string_view text;
    bool space_before = false;  // white space separates it from the previous token
    bool line_start = false;    // first token of its line (or of the text)
    // Written against the previous token where a space would make them read as other
    // tokens (x<@y: PostgreSQL's <@ before y, MySQL's < before @y): never spaced apart.
    bool glued = false;
};

struct Tokenized {
    std::vector<Token> tokens;
    // A quote or comment that ends elsewhere under another dialect's rules (backslash
    // escapes, nested comments): the text must not be re-spaced.
    bool ambiguous = false;
};

[[nodiscard]] Tokenized tokenize(std::string_view text);

// ASCII case-insensitive equality, for matching keywords.
[[nodiscard]] bool equals_word(std::string_view word, std::string_view upper) noexcept;

}  // namespace ql::sqlfmt
