/*
 * Sorts SQL text into kinds of statement and picks out table names by matching words, without
 * parsing the full grammar. Two scanners feed the checks: one hands out T-SQL words as views into
 * the text, the other builds a list of typed tokens that own their text. Both drop comments and
 * keep quoted text apart from bare words, so a keyword inside a string literal does not count.
 * Checks on the kind of statement start from its first keyword, while the table lookups walk the
 * token list by index and return nothing when the shape is not one they accept. No state is kept
 * between calls.
 */
#include "engine/sql/classify.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

using scan::decode_at;
using scan::equals_ascii_ci;

// Words that end the table part of a SELECT; none of them can be a table alias.
constexpr std::array<std::string_view, 27> CLAUSE_WORDS = {
    "WHERE",     "ORDER",  "LIMIT",   "OFFSET", "FETCH",         "JOIN",  "INNER",  "LEFT",   "RIGHT",
    "FULL",      "CROSS",  "NATURAL", "OUTER",  "STRAIGHT_JOIN", "GROUP", "HAVING", "WINDOW", "UNION",
    "INTERSECT", "EXCEPT", "MINUS",   "FOR",    "WITH",          "ON",    "USING",  "INTO",   "QUALIFY"};
// The words that may directly follow the table and its optional alias in single_table_select;
// anything else there rejects the statement.
constexpr std::array<std::string_view, 5> SELECT_TAIL_WORDS = {"WHERE", "ORDER", "LIMIT", "OFFSET", "FETCH"};
// Once the tail has begun, one of these outside parentheses means a second source, a grouping or a
// combined query, so the result no longer maps to one table's rows.
constexpr std::array<std::string_view, 13> SELECT_STOP_WORDS = {
    "JOIN",   "UNION", "INTERSECT", "EXCEPT", "MINUS",  "GROUP", "HAVING",
    "WINDOW", "INTO",  "FOR",       "FROM",   "SELECT", "WITH"};

constexpr std::array<std::string_view, 5> DML_KEYWORDS = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE"};

// Compares exactly, so the word must already be in upper case, as leading_keyword returns it.
template <std::size_t N>
[[nodiscard]] bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return word == w; });
}

// Ignores ASCII case and matches unquoted words only: a quoted name spelled like a listed word is
// not a match.
template <std::size_t N>
[[nodiscard]] bool token_in(const AnalysisToken& token, const std::array<std::string_view, N>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view w) { return token_is_keyword(token, w); });
}

// The extra characters keep names such as #tmp, @id and XACT_ABORT in one piece; without the
// underscore, the search for XACT_ABORT would see separate words.
[[nodiscard]] bool is_word_char(char32_t c) noexcept {
    return scan::is_alphanumeric(c) || c == U'#' || c == U'$' || c == U'@' || c == U'_';
}

// End of the run of characters accepted by `accept` that starts at `pos`.
template <typename Accept>
[[nodiscard]] std::size_t run_end(std::string_view text, std::size_t pos, Accept accept) {
    while (pos < text.size()) {
        const auto d = decode_at(text, pos);
        if (!accept(d.ch)) {
            break;
        }
        pos += d.size;
    }
    return pos;
}

// Calls `visit` with each T-SQL word in order until it returns false.
template <typename Visit>
void for_each_tsql_word(std::string_view text, Visit visit) {
    // Quoted text is visited with its quotes, so 'OUTPUT' never equals the bare word OUTPUT.
    // Comments are skipped, and any other character that is not white space is visited as a word
    // of its own.
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        const char c = text[p];
        if (c == '\'' || c == '"' || c == '[') {
            const std::size_t close = text.find(c == '[' ? ']' : c, p + 1);
            // Without a closing quote, the rest of the text becomes one last word.
            const std::size_t end = close == std::string_view::npos ? n : close + 1;
            if (!visit(text.substr(p, end - p))) {
                return;
            }
            p = end;
            continue;
        }
        if (c == '-' && p + 1 < n && text[p + 1] == '-') {
            const std::size_t lf = text.find('\n', p + 2);
            if (lf == std::string_view::npos) {
                return;
            }
            p = lf + 1;
            continue;
        }
        if (c == '/' && p + 1 < n && text[p + 1] == '*') {
            const std::size_t close = text.find("*/", p + 2);
            if (close == std::string_view::npos) {
                return;
            }
            p = close + 2;
            continue;
        }
        const auto d = decode_at(text, p);
        if (is_word_char(d.ch)) {
            const std::size_t end = run_end(text, p + d.size, is_word_char);
            if (!visit(text.substr(p, end - p))) {
                return;
            }
            p = end;
            continue;
        }
        // The order of the test matters: white space is never passed to the visitor, yet still
        // falls through to the advance below.
        if (!scan::is_white_space(d.ch) && !visit(text.substr(p, d.size))) {
            return;
        }
        p += d.size;
    }
}

[[nodiscard]] bool has_tsql_word(std::string_view text, std::string_view word) {
    bool found = false;
    for_each_tsql_word(text, [&](std::string_view w) {
        // Each word overwrites the flag, but the walk stops at the first match, so a later word
        // cannot clear it.
        found = equals_ascii_ci(w, word);
        return !found;
    });
    return found;
}

// Returns null for literals and symbols. The pointer refers into the token and is valid only while
// that token lives. A quoted name still carries its quotes.
[[nodiscard]] const std::string* name_text(const AnalysisToken& token) {
    if (const auto* w = std::get_if<analysis::Word>(&token)) {
        return &w->text;
    }
    if (const auto* q = std::get_if<analysis::QuotedName>(&token)) {
        return &q->text;
    }
    return nullptr;
}

[[nodiscard]] bool is_symbol(const AnalysisToken& token, char32_t ch) {
    const auto* s = std::get_if<analysis::Symbol>(&token);
    return s != nullptr && s->ch == ch;
}

// A quoted name qualifies even when it spells a clause word, since the list matches bare words
// only. In "FROM t WHERE", the word WHERE is therefore not taken as an alias, but in "FROM t
// [WHERE]" the bracketed name is.
[[nodiscard]] bool is_alias_token(const AnalysisToken& token) {
    return name_text(token) != nullptr && !token_in(token, CLAUSE_WORDS);
}

}  // namespace

// Loops because comments and white space can alternate in any number. The result is a view into
// the caller's text, so that text must outlive it. An unterminated comment, or a line comment with
// no newline, leaves an empty view.
std::string_view skip_leading_comments(std::string_view statement) {
    std::string_view rest = statement;
    while (true) {
        rest = scan::trim_white_space_start(rest);
        if (rest.starts_with("--")) {
            const std::size_t lf = rest.find('\n');
            if (lf == std::string_view::npos) {
                return rest.substr(rest.size());
            }
            rest.remove_prefix(lf + 1);
        } else if (rest.starts_with("/*")) {
            const std::size_t close = rest.find("*/", 2);
            if (close == std::string_view::npos) {
                return rest.substr(rest.size());
            }
            rest.remove_prefix(close + 2);
        } else {
            return rest;
        }
    }
}

// Upper-cases the leading run of ASCII letters, which lets callers compare with == against
// upper-case literals. The run stops at the first other character: "select*" gives SELECT, while
// "(SELECT 1)" gives an empty string.
std::string leading_keyword(std::string_view statement) {
    const std::string_view rest = skip_leading_comments(statement);
    std::string word;
    for (const char c : rest) {
        if (!scan::is_ascii_letter(static_cast<unsigned char>(c))) {
            break;
        }
        word.push_back(scan::ascii_upper(c));
    }
    return word;
}

// A reading first keyword is not enough, because "WITH x AS (...) DELETE FROM t" starts with WITH
// and "EXPLAIN ANALYZE" can run the statement it explains. So a writing word anywhere among the
// tokens also makes the answer false. This leans towards refusing: "SELECT ... FOR UPDATE" is not
// read-only here, though the string 'delete' does no harm. Empty text gives false.
bool is_read_only_statement(std::string_view statement) {
    constexpr std::array<std::string_view, 8> READS = {"SELECT", "VALUES",   "TABLE", "SHOW",
                                                       "EXPLAIN", "DESCRIBE", "DESC",  "WITH"};
    if (!is_one_of(leading_keyword(statement), READS)) {
        return false;
    }
    constexpr std::array<std::string_view, 6> WRITES = {"INSERT", "UPDATE", "DELETE", "MERGE", "ANALYZE", "ANALYSE"};
    return std::ranges::none_of(analysis_tokens(statement),
                                [&](const AnalysisToken& token) { return token_in(token, WRITES); });
}

bool is_dml_statement(std::string_view statement) {
    return is_one_of(leading_keyword(statement), DML_KEYWORDS);
}

// True when the batch holds at least one data change without OUTPUT and otherwise only control
// statements such as BEGIN TRAN or DECLARE. A batch of control statements alone, or an empty one,
// gives false because nothing sets the flag. One statement of another kind, such as a SELECT,
// settles the answer as false.
bool batch_is_pure_dml(std::span<const std::string> statements) {
    bool changes_data = false;
    for (const std::string& statement : statements) {
        if (is_dml_statement(statement)) {
            // OUTPUT makes a data change return rows.
            if (has_tsql_word(statement, "OUTPUT")) {
                if (!is_tsql_control_statement(statement)) {
                    return false;
                }
            } else {
                changes_data = true;
            }
        } else if (!is_tsql_control_statement(statement)) {
            return false;
        }
    }
    return changes_data;
}

// The views point into the given text and must not outlive it. For example, "EXEC [my proc] @a=1"
// gives EXEC, [my proc], @a, = and 1.
std::vector<std::string_view> tsql_words(std::string_view text) {
    std::vector<std::string_view> words;
    for_each_tsql_word(text, [&](std::string_view w) {
        words.push_back(w);
        return true;
    });
    return words;
}

// Adds one for each statement that begins a transaction and takes one off for each that starts
// with COMMIT; the total must be zero, as it is for an empty batch. ROLLBACK anywhere in a
// statement, not just at its start, gives false at once.
bool tsql_transactions_balanced(std::span<const std::string> statements) {
    std::int64_t open = 0;
    for (const std::string& statement : statements) {
        if (has_tsql_word(statement, "ROLLBACK")) {
            return false;
        }
        const std::string keyword = leading_keyword(statement);
        if (keyword == "COMMIT") {
            // A plain BEGIN that opens a block must not be counted, hence the second check on the
            // word after it.
            --open;
        } else if (keyword == "BEGIN" && is_begin_transaction(statement)) {
            ++open;
        }
    }
    return open == 0;
}

bool mentions_set_xact_abort(std::span<const std::string> statements) {
    for (const std::string& statement : statements) {
        // Both flags start afresh for each statement, so a SET that ends one statement cannot pair
        // with the first word of the next.
        bool after_set = false;
        bool found = false;
        for_each_tsql_word(statement, [&](std::string_view w) {
            // This must be worked out before after_set is updated, because it needs to know
            // whether the previous word was SET. Comments between the two words are not visited,
            // so they do not break the pair.
            found = after_set && equals_ascii_ci(w, "XACT_ABORT");
            after_set = equals_ascii_ci(w, "SET");
            return !found;
        });
        if (found) {
            return true;
        }
    }
    return false;
}

// Picks out statements that manage variables or transactions. SET counts only when it assigns to a
// variable: "SET @n = 1" does, "SET NOCOUNT ON" does not.
bool is_tsql_control_statement(std::string_view statement) {
    const std::string keyword = leading_keyword(statement);
    if (keyword == "SET") {
        // The keyword matched, so the text after leading comments holds at least its three letters
        // and the cut stays in range; the same holds for the five letters of BEGIN below.
        const std::string_view rest =
            scan::trim_white_space_start(skip_leading_comments(statement).substr(3));
        return rest.starts_with('@');
    }
    if (keyword == "SAVE" || keyword == "COMMIT" || keyword == "DECLARE" || keyword == "ROLLBACK") {
        return true;
    }
    if (keyword == "BEGIN") {
        // Reading the next keyword tells "BEGIN TRAN" from a BEGIN that opens a block. It also
        // skips comments between the two words.
        const std::string next = leading_keyword(skip_leading_comments(statement).substr(5));
        return next == "TRAN" || next == "TRANSACTION" || next == "DISTRIBUTED";
    }
    return false;
}

bool is_begin_transaction(std::string_view statement) {
    return leading_keyword(statement) == "BEGIN" && is_tsql_control_statement(statement);
}

// String and number literals become markers without their text, while words and quoted names keep
// theirs, quotes included. White space and comments leave no token, so token indices can be
// compared without allowing for gaps. An unterminated comment ends the scan but keeps the tokens
// already found.
std::vector<AnalysisToken> analysis_tokens(std::string_view text) {
    std::vector<AnalysisToken> tokens;
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        const char c = text[p];
        if (c == '"' || c == '\'' || c == '`' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t q = p + 1;
            // Stays at the end of the text if no closing character turns up, so an unterminated
            // quote takes in everything that remains.
            std::size_t end = n;
            while (true) {
                q = text.find(close, q);
                if (q == std::string_view::npos) {
                    break;
                }
                // In 'it''s' the quote at index 3 is followed by another, so the search resumes at
                // 5 and finds the real end at 6. The whole becomes one token.
                if (q + 1 < n && text[q + 1] == close) {
                    q += 2;  // doubled: an escaped closing character
                    continue;
                }
                end = q + 1;
                break;
            }
            if (c == '\'') {
                tokens.emplace_back(analysis::StringLiteral{});
            } else {
                tokens.emplace_back(analysis::QuotedName{std::string(text.substr(p, end - p))});
            }
            p = end;
            continue;
        }
        if (c == '-' && p + 1 < n && text[p + 1] == '-') {
            const std::size_t lf = text.find('\n', p + 2);
            if (lf == std::string_view::npos) {
                break;
            }
            p = lf + 1;
            continue;
        }
        if (c == '/' && p + 1 < n && text[p + 1] == '*') {
            const std::size_t close = text.find("*/", p + 2);
            if (close == std::string_view::npos) {
                break;
            }
            p = close + 2;
            continue;
        }
        if (scan::is_ascii_digit(static_cast<unsigned char>(c))) {
            // Letters and dots are taken too, so 1.5 and 0x1F are each one number, and the dot in
            // 1.5 is not mistaken for the separator in a dotted name.
            p = run_end(text, p + 1, [](char32_t ch) { return scan::is_alphanumeric(ch) || ch == U'.'; });
            tokens.emplace_back(analysis::NumberLiteral{});
            continue;
        }
        const auto d = decode_at(text, p);
        if (scan::is_white_space(d.ch)) {
            p += d.size;
            continue;
        }
        if (is_word_char(d.ch)) {
            const std::size_t end = run_end(text, p + d.size, is_word_char);
            tokens.emplace_back(analysis::Word{std::string(text.substr(p, end - p))});
            p = end;
            continue;
        }
        tokens.emplace_back(analysis::Symbol{d.ch});
        p += d.size;
    }
    return tokens;
}

// Joins name parts with dots and reports the index just past them. For the tokens of "dbo . t"
// starting at 0, the name is "dbo.t" and next is 3. A dot with no name after it rejects the whole
// name rather than returning the part read so far.
std::optional<DottedNameAt> qualified_name_at(std::span<const AnalysisToken> tokens, std::size_t index) {
    if (index >= tokens.size()) {
        return std::nullopt;
    }
    const std::string* first = name_text(tokens[index]);
    if (first == nullptr) {
        return std::nullopt;
    }
    DottedNameAt result{*first, index + 1};
    while (result.next < tokens.size() && is_symbol(tokens[result.next], U'.')) {
        const std::string* part =
            result.next + 1 < tokens.size() ? name_text(tokens[result.next + 1]) : nullptr;
        if (part == nullptr) {
            return std::nullopt;
        }
        result.name += '.';
        result.name += *part;
        result.next += 2;
    }
    return result;
}

bool token_is_keyword(const AnalysisToken& token, std::string_view word) {
    const auto* w = std::get_if<analysis::Word>(&token);
    return w != nullptr && equals_ascii_ci(w->text, word);
}

// Accepts a narrow shape and returns the table name as written, or nothing. For "SELECT TOP (10)
// a, b.* FROM dbo.t AS x WHERE id = 1;" the index moves to 5 after TOP, to 11 after FROM and to 16
// after the alias; WHERE is an allowed tail, so the result is "dbo.t".
std::optional<std::string> single_table_select(std::string_view statement) {
    std::vector<AnalysisToken> all = analysis_tokens(statement);
    std::span<const AnalysisToken> tokens(all);
    // Only one closing semicolon is dropped. The span merely views the vector, which must stay
    // alive and unchanged while the span is in use.
    if (!tokens.empty() && is_symbol(tokens.back(), U';')) {
        tokens = tokens.first(tokens.size() - 1);
    }
    if (tokens.size() < 2 || !token_is_keyword(tokens[0], "SELECT")) {
        return std::nullopt;
    }
    const auto is_number = [&](std::size_t k) {
        return k < tokens.size() && std::holds_alternative<analysis::NumberLiteral>(tokens[k]);
    };
    const auto symbol_at = [&](std::size_t k, char32_t ch) {
        return k < tokens.size() && is_symbol(tokens[k], ch);
    };

    std::size_t i = 1;
    if (token_is_keyword(tokens[1], "TOP")) {
        if (is_number(2)) {
            i = 3;
        } else if (symbol_at(2, U'(') && is_number(3) && symbol_at(4, U')')) {
            i = 5;
        } else {
            return std::nullopt;
        }
    }

    // The select list: bare columns, dotted names and stars only.
    while (true) {
        if (i >= tokens.size()) {
            return std::nullopt;
        }
        if (is_symbol(tokens[i], U'*')) {
            ++i;
        } else if (name_text(tokens[i]) != nullptr) {
            // These words also count as names, so they must be refused here or they would be read
            // as columns. DISTINCT in particular would change which rows come back.
            if (token_is_keyword(tokens[i], "FROM") || token_is_keyword(tokens[i], "DISTINCT") ||
                token_is_keyword(tokens[i], "ALL")) {
                return std::nullopt;
            }
            ++i;
            while (symbol_at(i, U'.')) {
                if (i + 1 < tokens.size() && name_text(tokens[i + 1]) != nullptr) {
                    i += 2;
                } else if (symbol_at(i + 1, U'*')) {
                    i += 2;
                    // Nothing may follow a star, so "b.*" ends the item here and the next token
                    // must be a comma or FROM.
                    break;
                } else {
                    return std::nullopt;
                }
            }
        } else {
            return std::nullopt;
        }
        if (symbol_at(i, U',')) {
            ++i;
            continue;
        }
        if (i < tokens.size() && token_is_keyword(tokens[i], "FROM")) {
            ++i;
            break;
        }
        // Expressions, function calls and column aliases end up here, since the token after the
        // name is neither a comma nor FROM.
        return std::nullopt;
    }

    auto table = qualified_name_at(tokens, i);
    if (!table) {
        return std::nullopt;
    }
    i = table->next;
    if (i < tokens.size() && token_is_keyword(tokens[i], "AS")) {
        if (i + 1 >= tokens.size() || !is_alias_token(tokens[i + 1])) {
            return std::nullopt;
        }
        i += 2;
    } else if (i < tokens.size() && is_alias_token(tokens[i])) {
        ++i;
    }
    if (i >= tokens.size()) {
        return std::move(table->name);
    }
    // A comma, JOIN or GROUP right after the table fails this test: "FROM a, b" is refused at the
    // comma.
    if (!token_in(tokens[i], SELECT_TAIL_WORDS)) {
        return std::nullopt;
    }
    // Sub-queries are allowed in the tail, inside parentheses.
    std::int64_t depth = 0;
    // The stop words apply only at depth zero. "WHERE id IN (SELECT id FROM b)" passes, while a
    // UNION outside parentheses rejects the statement.
    for (; i < tokens.size(); ++i) {
        const AnalysisToken& token = tokens[i];
        if (is_symbol(token, U';')) {
            return std::nullopt;
        }
        if (is_symbol(token, U'(')) {
            ++depth;
        } else if (is_symbol(token, U')')) {
            --depth;
        } else if (depth == 0 && token_in(token, SELECT_STOP_WORDS)) {
            return std::nullopt;
        }
    }
    if (depth != 0) {
        return std::nullopt;
    }
    return std::move(table->name);
}

// Looks at the first FROM outside parentheses and nothing after it. In "SELECT EXTRACT(YEAR FROM
// d) FROM t" the inner FROM is at depth 1, so the result is "t". When a sub-query follows that
// FROM, no name can be read and the result is empty.
std::optional<std::string> table_after_from(std::string_view statement) {
    const std::vector<AnalysisToken> tokens = analysis_tokens(statement);
    std::int64_t depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (is_symbol(tokens[i], U'(')) {
            ++depth;
        } else if (is_symbol(tokens[i], U')')) {
            --depth;
        } else if (depth == 0 && token_is_keyword(tokens[i], "FROM")) {
            auto name = qualified_name_at(tokens, i + 1);
            if (!name) {
                return std::nullopt;
            }
            return std::move(name->name);
        }
    }
    return std::nullopt;
}

}  // namespace ql::engine::sql
