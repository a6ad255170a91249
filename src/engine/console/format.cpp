#include "engine/console/format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/split.hpp"
#include "engine/sql/lexer.hpp"
#include "engine/sql/scan_chars.hpp"
#include "engine/sql/statements.hpp"
#include "lib/sqlfmt/sqlfmt.hpp"

namespace ql::engine::console {
namespace {

// Moves an offset back to the start of the UTF-8 character it falls in, so a
// replacement never cuts a character.
std::size_t char_start(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    for (int back = 0;
         back < 3 && pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
         ++back) {
        --pos;
    }
    return pos;
}

// End of a quoted run opened at `open`; a doubled quote stays inside, and with
// `backslash` a backslash takes the next byte with it. Unterminated: the text's end.
std::size_t quoted_end(std::string_view text, std::size_t open, char close, bool backslash) {
    std::size_t pos = open + 1;
    while (pos < text.size()) {
        char c = text[pos];
        if (backslash && c == '\\') {
            pos += 2;
        } else if (c == close) {
            if (pos + 1 < text.size() && text[pos + 1] == close) {
                pos += 2;
            } else {
                return pos + 1;
            }
        } else {
            ++pos;
        }
    }
    return text.size();
}

// A prefixed literal (N'...', X'...', U&'...') starts at `pos`: returns where its quote
// opens, or 0.
std::size_t prefixed_literal_quote(std::string_view text, std::size_t pos) {
    char c = text[pos];
    std::size_t quote = 0;
    if (std::string_view("BENXbenx").find(c) != std::string_view::npos && pos + 1 < text.size() &&
        text[pos + 1] == '\'') {
        quote = pos + 1;
    } else if ((c == 'U' || c == 'u') && pos + 2 < text.size() && text[pos + 1] == '&' &&
               text[pos + 2] == '\'') {
        quote = pos + 2;
    }
    if (quote == 0 || pos == 0) {
        return quote;
    }
    char32_t before = sql::scan::decode_before(text, pos).ch;
    bool glued = (before < 0x80 && (sql::scan::is_ascii_letter(static_cast<unsigned char>(before)) ||
                                    sql::scan::is_ascii_digit(static_cast<unsigned char>(before)) ||
                                    before == '#' || before == '$' || before == '@' || before == '_')) ||
                 (before >= 0x80 && sql::scan::is_alphanumeric(before));
    return glued ? 0 : quote;
}

std::string placeholder(std::string_view stem, std::size_t index) {
    return fmt::format("{}{}{}", stem, index, LITERAL_PLACEHOLDER.substr(LITERAL_PLACEHOLDER.find('}') + 1));
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

struct ProtectedText {
    std::string text;
    std::vector<std::string> literals;
    std::string stem;  // the placeholders' common start
};

// How the console's server reads quotes; without a dialect every reading counts.
struct Reading {
    bool known = false;               // a dialect was given
    bool dollar_quotes = true;        // $tag$ … $tag$ bodies
    bool backslash_strings = false;   // '…' (and MySQL's "…") take backslash escapes
    bool double_quote_strings = false;  // MySQL: "…" is a string
    bool hash_comments = false;
};

Reading reading_for(const std::optional<sql::SqlDialect>& dialect) {
    Reading r;
    if (!dialect) {
        return r;
    }
    r.known = true;
    r.backslash_strings = dialect->backslash_strings;
    switch (dialect->type) {
        case config::DbType::Postgres:
        case config::DbType::MongoDB:
        case config::DbType::Redis:
            break;
        case config::DbType::MySQL:
            r.dollar_quotes = false;
            r.double_quote_strings = true;
            r.hash_comments = true;
            break;
        case config::DbType::SQLite:
        case config::DbType::SQLServer:
        case config::DbType::Azure:
            r.dollar_quotes = false;
            r.backslash_strings = false;
            break;
    }
    return r;
}

// A dollar sign glued to a word ($1 after a name, x$y) opens no body.
bool dollar_may_open(std::string_view text, std::size_t pos) {
    if (pos == 0) {
        return true;
    }
    const char32_t prev = sql::scan::decode_before(text, pos).ch;
    return !(sql::scan::is_alphanumeric(prev) || prev == U'$' || prev == U'_');
}

// Replaces every literal (strings, prefixed literals, dollar-quoted bodies) and every
// quoted name by a placeholder, leaving comments and bracketed chunks as they are. The
// pretty-printer and the keyword pass then cannot touch a byte inside them. Nothing when
// the text has a quote that dialects end in different places and no dialect says which.
std::optional<ProtectedText> protect_literals(std::string_view text, std::string_view stem, const Reading& r) {
    ProtectedText result;
    result.stem = std::string(stem);
    bool ambiguous = false;
    // The end of a quoted run; without a dialect, whether a backslash escapes decides it
    // for some servers only, and then no reading is safe to format.
    const auto quote_end = [&](std::size_t open, char close, bool backslash) {
        const std::size_t end = quoted_end(text, open, close, backslash);
        if (!r.known && !backslash && quoted_end(text, open, close, true) != end) {
            ambiguous = true;
        }
        return end;
    };
    const auto protect = [&](std::size_t from, std::size_t end) {
        result.text += placeholder(stem, result.literals.size());
        result.literals.emplace_back(text.substr(from, end - from));
        return end;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        std::size_t end = pos + 1;
        if (c == '\'') {
            pos = protect(pos, quote_end(pos, '\'', r.backslash_strings));
            continue;
        }
        if (c == '"') {
            pos = protect(pos, quote_end(pos, '"', r.double_quote_strings && r.backslash_strings));
            continue;
        }
        if (c == '`') {
            pos = protect(pos, quoted_end(text, pos, '`', false));
            continue;
        }
        if (c == '$' && r.dollar_quotes && dollar_may_open(text, pos)) {
            if (const auto tag = sql::dollar_quote_tag(text.substr(pos))) {
                const std::size_t close = text.find(*tag, pos + tag->size());
                pos = protect(pos, close == std::string_view::npos ? text.size() : close + tag->size());
                continue;
            }
        }
        if (std::size_t quote = prefixed_literal_quote(text, pos); quote != 0) {
            // E'…' always takes backslash escapes; the other prefixes as the server's strings do.
            const bool escape = c == 'E' || c == 'e';
            pos = protect(pos, std::min(quote_end(quote, '\'', escape || r.backslash_strings), text.size()));
            continue;
        }
        if (c == '-' && pos + 1 < text.size() && text[pos + 1] == '-') {
            end = text.find('\n', pos);
        } else if (c == '#' && r.hash_comments) {
            end = text.find('\n', pos);
        } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
            std::size_t close = text.find("*/", pos + 2);
            end = close == std::string_view::npos ? text.size() : close + 2;
        } else if (c == '[') {
            end = quoted_end(text, pos, ']', false);
        }
        end = std::min(end, text.size());
        result.text += text.substr(pos, end - pos);
        pos = end;
    }
    if (ambiguous) {
        return std::nullopt;
    }
    return result;
}

// Protects with the standard placeholders, or, when the text itself already holds one
// of them, with a variant that it does not hold, so restoring cannot replace the
// user's own text.
std::optional<ProtectedText> protect_literals(std::string_view text, const Reading& reading) {
    for (std::size_t variant = 0; variant < 16; ++variant) {
        std::string stem = variant == 0
                               ? std::string(LITERAL_PLACEHOLDER.substr(0, LITERAL_PLACEHOLDER.find('{')))
                               : fmt::format("__qh_literal_{}_", variant);
        auto result = protect_literals(text, stem, reading);
        if (!result) {
            return std::nullopt;
        }
        // Each placeholder holds the stem once: any further occurrence is the user's.
        if (count_occurrences(result->text, stem) == result->literals.size()) {
            return result;
        }
    }
    return std::nullopt;  // placeholders cannot be told from the text: leave it as it is
}

// Every placeholder back to its literal, in one pass: a literal that happens to contain
// placeholder-like text is not rewritten again.
std::string restore_literals(std::string_view text, const ProtectedText& protection) {
    if (protection.literals.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t found = text.find(protection.stem, pos);
        if (found == std::string_view::npos) {
            break;
        }
        std::size_t digits = found + protection.stem.size();
        std::size_t after = digits;
        std::size_t index = 0;
        while (after < text.size() && sql::scan::is_ascii_digit(static_cast<unsigned char>(text[after])) &&
               after - digits < 10) {
            index = index * 10 + static_cast<std::size_t>(text[after] - '0');
            ++after;
        }
        std::string expected = placeholder(protection.stem, index);
        if (after > digits && index < protection.literals.size() &&
            text.substr(found).starts_with(expected)) {
            out += text.substr(pos, found - pos);
            out += protection.literals[index];
            pos = found + expected.size();
        } else {
            out += text.substr(pos, found + 1 - pos);
            pos = found + 1;
        }
    }
    out += text.substr(pos);
    return out;
}

// Keywords upper-cased, and function names that are called; nothing after a dot
// (t.select) or inside a bracketed or backquoted name ([order]) changes.
std::string recase_keywords(std::string_view text) {
    std::vector<sql::SqlTextToken> tokens = sql::sql_tokens(text);
    std::string out;
    out.reserve(text.size());
    bool after_dot = false;
    char name_close = '\0';  // the closing character of an open quoted name, or NUL
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const sql::SqlTextToken& token = tokens[i];
        bool rewrite = false;
        if (!after_dot && name_close == '\0') {
            if (token.kind == sql::TokenKind::Keyword) {
                rewrite = true;
            } else if (token.kind == sql::TokenKind::Function) {
                auto next = std::find_if(
                    tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end(),
                    [](const sql::SqlTextToken& t) { return t.kind != sql::TokenKind::Whitespace; });
                rewrite =
                    next != tokens.end() && next->kind == sql::TokenKind::Punctuation && next->text == "(";
            }
        }
        out += rewrite ? sql::scan::upper_full(token.text) : token.text;
        if (token.kind == sql::TokenKind::Whitespace) {
            continue;
        }
        bool single = token.kind == sql::TokenKind::Punctuation && token.text.size() == 1;
        if (name_close == '\0') {
            if (single && token.text[0] == '[') {
                name_close = ']';
            } else if (single && token.text[0] == '`') {
                name_close = '`';
            }
        } else if (single && token.text[0] == name_close) {
            name_close = '\0';
        }
        after_dot = single && token.text[0] == '.';
    }
    return out;
}

std::optional<std::string> format_sql(std::string_view range, const std::optional<sql::SqlDialect>& dialect) {
    std::string_view trimmed = sql::scan::trim_white_space(range);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const auto protected_text = protect_literals(trimmed, reading_for(dialect));
    if (!protected_text) {
        return std::nullopt;
    }
    const ProtectedText& protection = *protected_text;
    sqlfmt::FormatOptions options;
    options.indent_width = 2;
    options.lines_between_queries = 2;
    std::string result =
        restore_literals(recase_keywords(sqlfmt::format(protection.text, options)), protection);
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> format_mongo(std::string_view range) {
    std::string result;
    std::size_t count = 0;
    for (auto [start, end] : nosql::mongo::split_shell_statements(range)) {
        start = std::min(start, range.size());
        end = std::clamp(end, start, range.size());
        auto command = nosql::mongo::parse_shell_command(range.substr(start, end - start), start);
        if (!command) {
            return std::nullopt;  // one statement that does not parse leaves the console as it is
        }
        if (count++ > 0) {
            result += '\n';
        }
        result += nosql::mongo::format_shell_command(*command);
    }
    if (count == 0) {
        return std::nullopt;
    }
    result += '\n';
    return result;
}

}  // namespace

ConsoleFormatOutcome format_console_text(ConsoleText& console, std::optional<config::DbType> engine) {
    return format_console_text(console, engine, std::nullopt);
}

ConsoleFormatOutcome format_console_text(ConsoleText& console, std::optional<config::DbType> engine,
                                         const std::optional<sql::SqlDialect>& sql_dialect) {
    ConsoleFormatOutcome outcome{false, console.cursor};
    if (engine && *engine != config::DbType::MongoDB) {
        return outcome;
    }
    std::size_t start = 0;
    std::size_t end = console.text.size();
    if (console.selection) {
        start = char_start(console.text, console.selection->start);
        end = char_start(console.text, console.selection->end);
        if (start > end) {
            std::swap(start, end);
        }
    }
    std::string_view range = std::string_view(console.text).substr(start, end - start);
    std::optional<std::string> result = engine ? format_mongo(range) : format_sql(range, sql_dialect);
    if (!result) {
        return outcome;
    }
    console.text.replace(start, end - start, *result);
    console.cursor = start + result->size();
    console.selection.reset();
    console.modified = true;
    return ConsoleFormatOutcome{true, console.cursor};
}

}  // namespace ql::engine::console
