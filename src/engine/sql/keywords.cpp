#include "engine/sql/keywords.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace ql::engine::sql {

namespace {

// No word longer than this (in bytes, all table words being ASCII) is in either set.
constexpr std::size_t MAX_WORD_LENGTH = std::max(SQL_KEYWORDS.max_length(), SQL_FUNCTIONS.max_length());

SqlWordClass classify_ascii(std::string_view word) noexcept {
    if (SQL_KEYWORDS.contains(word)) {
        return SqlWordClass::Keyword;
    }
    if (SQL_FUNCTIONS.contains(word)) {
        return SqlWordClass::Function;
    }
    return SqlWordClass::Other;
}

// Full upper-casing never maps a character to nothing, so a word of more characters
// than the longest table word cannot upper-case into one: such words skip ICU, and the
// rest fit in fixed buffers.
SqlWordClass classify_non_ascii(std::string_view word) {
    // Each character takes at most 4 bytes: a longer word has too many characters.
    if (word.size() > 4 * MAX_WORD_LENGTH) {
        return SqlWordClass::Other;
    }
    std::array<UChar, 2 * MAX_WORD_LENGTH> source{};
    int32_t source_length = 0;
    std::size_t characters = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
    const auto length = static_cast<int32_t>(word.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // An ill-formed byte has no upper case that could be ASCII.
        if (c < 0 || ++characters > MAX_WORD_LENGTH) {
            return SqlWordClass::Other;
        }
        U16_APPEND_UNSAFE(source.data(), source_length, c);
    }
    // Room for more than MAX_WORD_LENGTH units: an overflow already means "too long".
    std::array<UChar, 2 * MAX_WORD_LENGTH> upper{};
    UErrorCode status = U_ZERO_ERROR;
    int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), source.data(),
                                        source_length, "", &status);
    if (U_FAILURE(status) || upper_length <= 0 || static_cast<std::size_t>(upper_length) > MAX_WORD_LENGTH) {
        return SqlWordClass::Other;
    }
    std::array<char, MAX_WORD_LENGTH> ascii{};
    for (int32_t i = 0; i < upper_length; ++i) {
        if (upper[static_cast<std::size_t>(i)] >= 0x80) {
            return SqlWordClass::Other;
        }
        ascii[static_cast<std::size_t>(i)] = static_cast<char>(upper[static_cast<std::size_t>(i)]);
    }
    return classify_ascii(std::string_view(ascii.data(), static_cast<std::size_t>(upper_length)));
}

}  // namespace

SqlWordClass classify_sql_word(std::string_view word) {
    bool ascii = std::none_of(word.begin(), word.end(), [](char c) { return (c & 0x80) != 0; });
    return ascii ? classify_ascii(word) : classify_non_ascii(word);
}

bool is_sql_keyword(std::string_view word) {
    return classify_sql_word(word) == SqlWordClass::Keyword;
}

}  // namespace ql::engine::sql
