// Text-only analysis behind SQL completion: a forgiving scanner of its own, the word at
// the caret, the statement and query level around it, the tables that level reads and
// the kind of name the clause at the caret expects. It reads no schema and never fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::engine::sql {

enum class ScanKind : std::uint8_t { Word, QuotedIdentifier, String, Number, Comment, Char };

struct ScanToken {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    ScanKind kind = ScanKind::Char;
    // Runs to the end of the scanned text unclosed; always set for a "--" comment.
    bool open = false;
    char32_t ch = 0;  // the character of a `Char` token (U+FFFD for a broken byte)

    bool operator==(const ScanToken&) const = default;
};

struct CaretWord {
    std::string text;       // the typed part of the name, without an opening quote
    std::size_t start = 0;  // where an accepted candidate's replacement begins
    std::optional<char> quote;

    bool operator==(const CaretWord&) const = default;
};

// The statement around the caret. `tokens` carry offsets into `text` and hold no comment;
// `matches[i]` pairs a "(" with its ")" both ways.
struct StatementView {
    std::vector<ScanToken> tokens;
    std::vector<std::optional<std::size_t>> matches;
    std::string text;
};

enum class QueryElementKind : std::uint8_t { Token, Group };

// A token of a query level, or a parenthesised group standing in for everything up to
// its ")" (`index` is the "(").
struct QueryElement {
    QueryElementKind kind = QueryElementKind::Token;
    std::size_t index = 0;

    bool operator==(const QueryElement&) const = default;
};

struct ParsedTableRef {
    std::string name;
    std::optional<std::string> schema;
    std::optional<std::string> alias;
    // Some part was written quoted: the name is then matched exactly, not by ASCII case.
    bool quoted = false;

    bool operator==(const ParsedTableRef&) const = default;
};

enum class ClauseContext : std::uint8_t { TableName, AfterTable, ColumnName, NoColumns, Anywhere };

inline constexpr std::array<std::string_view, 15> COLUMN_CLAUSE_WORDS = {
    "SELECT", "WHERE", "ON",   "BY",   "HAVING", "SET",      "AND",      "OR",
    "NOT",    "CASE",  "WHEN", "THEN", "ELSE",   "DISTINCT", "RETURNING"};
inline constexpr std::array<std::string_view, 5> TABLE_CLAUSE_WORDS = {"FROM", "JOIN", "UPDATE", "INTO",
                                                                       "TABLE"};
inline constexpr std::array<std::string_view, 9> NO_COLUMN_WORDS = {
    "VALUES", "LIMIT", "OFFSET", "FETCH", "UNION", "INTERSECT", "EXCEPT", "MINUS", "WITH"};
inline constexpr std::array<std::string_view, 14> CLAUSE_STOP_WORDS = {
    "FETCH",   "WINDOW",      "RETURNING", "OUTPUT",    "QUALIFY", "MINUS", "STRAIGHT_JOIN",
    "LATERAL", "TABLESAMPLE", "FOR",       "PARTITION", "APPLY",   "ONLY",  "GO"};
inline constexpr std::array<std::string_view, 4> SET_OPERATORS = {"UNION", "INTERSECT", "EXCEPT", "MINUS"};

// Scanning.
[[nodiscard]] std::vector<ScanToken> scan_completion_tokens(std::string_view text);
[[nodiscard]] bool is_scan_word_char(char32_t c) noexcept;

// Offset cut to the text length and moved back to the start of the character it falls in.
[[nodiscard]] std::size_t clamp_to_char_boundary(std::string_view text, std::size_t offset) noexcept;

// The word being typed at `caret`, or none inside a string literal or a comment.
[[nodiscard]] std::optional<CaretWord> word_at_caret(std::string_view text, std::size_t caret);
// Where an accepted candidate's replacement begins (the caret itself inside a literal).
[[nodiscard]] std::size_t completion_word_start(std::string_view text, std::size_t caret);

// Token helpers.
[[nodiscard]] std::string_view token_text(const StatementView& view, std::size_t index) noexcept;
[[nodiscard]] bool token_is_word(const StatementView& view, std::size_t index,
                                 std::string_view word) noexcept;
[[nodiscard]] bool token_is_char(const StatementView& view, std::size_t index, char32_t c) noexcept;
[[nodiscard]] bool token_is_name(const StatementView& view, std::size_t index) noexcept;
[[nodiscard]] std::string token_name(const StatementView& view, std::size_t index);
[[nodiscard]] bool is_clause_word(const StatementView& view, std::size_t index);

// The view of a statement text: comments dropped, parentheses matched.
[[nodiscard]] StatementView make_statement_view(std::string text);

// Query levels.
[[nodiscard]] std::vector<std::size_t> enclosing_parens(const StatementView& view, std::size_t caret);
[[nodiscard]] std::optional<std::size_t> enclosing_subquery(const StatementView& view, std::size_t caret);
[[nodiscard]] std::vector<QueryElement> level_elements(const StatementView& view,
                                                       std::optional<std::size_t> subquery,
                                                       std::size_t caret);

// Table references.
struct ParsedName {
    ParsedTableRef ref;    // without alias
    std::size_t next = 0;  // token index after the name
};
[[nodiscard]] std::optional<ParsedName> parse_table_name(const StatementView& view, std::size_t index);
[[nodiscard]] std::vector<ParsedTableRef> collect_table_refs(const StatementView& view,
                                                             std::span<const QueryElement> elements);
[[nodiscard]] std::vector<ParsedTableRef> drop_cte_refs(const StatementView& view,
                                                        std::vector<ParsedTableRef> refs);

// The caret, its word and the statement around it, as completion starts from them.
struct CaretAnalysis {
    CaretWord word;                   // offsets in the whole text
    StatementView view;               // a word typed after a quote is blanked out here
    std::size_t statement_start = 0;  // offset of `view.text` in the whole text
    std::size_t caret = 0;            // relative to the statement
    std::size_t word_start = 0;       // relative to the statement
};
// None when the caret stands inside a string literal or a comment.
[[nodiscard]] std::optional<CaretAnalysis> analyse_caret(std::string_view text, std::size_t caret);

// Names typed before the word, joined by dots (s.t. gives s, t), and the index of the
// first token of the chain, or of the first token after the word start without a chain.
struct QualifierChain {
    std::vector<std::string> parts;
    std::size_t first = 0;
};
[[nodiscard]] QualifierChain qualifier_chain(const StatementView& view, std::size_t word_start);

// What the clause before token `first` expects, looking back no further than `floor`.
[[nodiscard]] ClauseContext clause_context(const StatementView& view, std::size_t first, std::size_t floor);

}  // namespace ql::engine::sql
