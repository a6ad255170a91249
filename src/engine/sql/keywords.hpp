// The fixed SQL word table (keywords, then function names) and the two read-only word
// sets the lexer, the formatter and completion classify words against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ql::engine::sql {

// Number of leading entries of SQL_WORD_TABLE that are keywords; the rest are functions.
inline constexpr std::size_t SQL_KEYWORD_COUNT = 81;

// Upper-case words in a fixed order: completion offers the keywords in this order.
inline constexpr std::array<std::string_view, 125> SQL_WORD_TABLE = {
    // keywords
    "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "IN", "LIKE", "BETWEEN", "IS", "NULL", "TRUE", "FALSE",
    "AS", "ON", "JOIN", "LEFT", "RIGHT", "INNER", "OUTER", "FULL", "CROSS", "NATURAL", "USING", "ORDER", "BY",
    "ASC", "DESC", "LIMIT", "OFFSET", "GROUP", "HAVING", "DISTINCT", "ALL", "UNION", "INTERSECT", "EXCEPT",
    "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "CREATE", "TABLE", "INDEX", "VIEW", "DROP",
    "ALTER", "ADD", "COLUMN", "PRIMARY", "KEY", "FOREIGN", "REFERENCES", "CONSTRAINT", "DEFAULT", "CHECK",
    "UNIQUE", "CASCADE", "TRUNCATE", "BEGIN", "COMMIT", "ROLLBACK", "TRANSACTION", "GRANT", "REVOKE", "TOP",
    "WITH", "CASE", "WHEN", "THEN", "ELSE", "END", "EXISTS", "ANY", "SOME", "COALESCE", "NULLIF", "CAST",
    "CONVERT",
    // function names
    "COUNT", "SUM", "AVG", "MIN", "MAX", "ROUND", "FLOOR", "CEIL", "ABS", "UPPER", "LOWER", "TRIM", "LTRIM",
    "RTRIM", "LENGTH", "LEN", "SUBSTRING", "SUBSTR", "REPLACE", "CONCAT", "COALESCE", "NULLIF", "NOW",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATE", "TIME", "DATETIME", "YEAR", "MONTH", "DAY",
    "HOUR", "MINUTE", "SECOND", "DATEADD", "DATEDIFF", "GETDATE", "GETUTCDATE", "ISNULL", "IFNULL", "NVL",
    "DECODE", "IIF"};

inline constexpr std::span<const std::string_view> SQL_KEYWORD_WORDS =
    std::span(SQL_WORD_TABLE).first<SQL_KEYWORD_COUNT>();
inline constexpr std::span<const std::string_view> SQL_FUNCTION_WORDS =
    std::span(SQL_WORD_TABLE).subspan<SQL_KEYWORD_COUNT>();

// A set of upper-case ASCII words, laid out at compile time as an open-addressing
// table, so it needs no start-up work and is safe to read from any thread. Lookups fold
// ASCII letter case while hashing and comparing: callers never build an upper-cased
// copy of the word they test.
class SqlWordSet {
public:
    consteval explicit SqlWordSet(std::span<const std::string_view> words) : words_(words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string_view word = words[i];
            if (word.size() > max_length_) {
                max_length_ = word.size();
            }
            std::size_t slot = hash(word);
            while (slots_[slot] != 0 && !equal_folded(words_[slots_[slot] - 1], word)) {
                slot = (slot + 1) & (SLOT_COUNT - 1);
            }
            if (slots_[slot] == 0) {
                slots_[slot] = static_cast<std::uint8_t>(i + 1);
                ++size_;
            }
        }
    }

    // True when the word, with its ASCII letters upper-cased, is in the set. Any other
    // byte must match exactly, so a word with non-ASCII characters never matches.
    [[nodiscard]] constexpr bool contains(std::string_view word) const noexcept {
        if (word.empty() || word.size() > max_length_) {
            return false;
        }
        for (std::size_t slot = hash(word);; slot = (slot + 1) & (SLOT_COUNT - 1)) {
            std::uint8_t entry = slots_[slot];
            if (entry == 0) {
                return false;
            }
            if (equal_folded(words_[entry - 1], word)) {
                return true;
            }
        }
    }

    // Distinct words in the set.
    [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }
    // Length in bytes of the longest word: no longer word can be a member.
    [[nodiscard]] constexpr std::size_t max_length() const noexcept { return max_length_; }

private:
    static constexpr std::size_t SLOT_COUNT = 256;  // power of two, at least twice the words

    static constexpr unsigned char upper_ascii(unsigned char c) noexcept {
        return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
    }
    static constexpr std::size_t hash(std::string_view word) noexcept {
        std::uint32_t h = 2166136261u;
        for (char c : word) {
            h = (h ^ upper_ascii(static_cast<unsigned char>(c))) * 16777619u;
        }
        return (h ^ (h >> 16)) & (SLOT_COUNT - 1);
    }
    // `stored` is upper case; `word` may be in any case.
    static constexpr bool equal_folded(std::string_view stored, std::string_view word) noexcept {
        if (stored.size() != word.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (static_cast<unsigned char>(stored[i]) != upper_ascii(static_cast<unsigned char>(word[i]))) {
                return false;
            }
        }
        return true;
    }

    std::span<const std::string_view> words_;
    std::array<std::uint8_t, SLOT_COUNT> slots_{};  // word index + 1; 0 is an empty slot
    std::size_t size_ = 0;
    std::size_t max_length_ = 0;
};

inline constexpr SqlWordSet SQL_KEYWORDS{SQL_KEYWORD_WORDS};
inline constexpr SqlWordSet SQL_FUNCTIONS{SQL_FUNCTION_WORDS};

static_assert(SQL_KEYWORDS.size() == SQL_KEYWORD_COUNT);
static_assert(SQL_FUNCTIONS.size() == SQL_WORD_TABLE.size() - SQL_KEYWORD_COUNT);

// Which set a word falls in once upper-cased; the keyword set is consulted first, so
// COALESCE and NULLIF, which stand in both, are keywords.
enum class SqlWordClass : std::uint8_t { Other, Keyword, Function };

// Classifies a word by its full Unicode upper case (ASCII words take a copy-free path;
// U+017F LATIN SMALL LETTER LONG S upper-cases to S, so it can make a keyword).
[[nodiscard]] SqlWordClass classify_sql_word(std::string_view word);

// True when the word, upper-cased with full Unicode case mapping, is one of the
// keywords; function names are not keywords here (COUNT is not, COALESCE is).
[[nodiscard]] bool is_sql_keyword(std::string_view word);

}  // namespace ql::engine::sql
