/*
 * Writes quoted identifiers and reads dotted names back into plain parts. Writing goes through
 * `append_doubled`, which keeps a closing character inside a name from ending it early. Reading
 * goes through `split_qualified_name`, which calls `read_part` once per part and steps over the
 * dot between calls; the normalised and the unqualified name are both built from its result.
 */
#include "engine/sql/quoting.hpp"

#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

// `text` with every `c` written twice.
void append_doubled(std::string& out, std::string_view text, char c) {
    for (char ch : text) {
        out.push_back(ch);
        if (ch == c) {
            out.push_back(c);
        }
    }
}

// Advances by the decoded size, so that multi-byte white space such as U+3000 is skipped whole.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const auto decoded = scan::decode_at(text, pos);
        if (!scan::is_white_space(decoded.ch)) {
            break;
        }
        pos += decoded.size;
    }
    return pos;
}

// Reads the part that starts at `pos` into `value`; returns where the part ends (at the
// '.' that follows it, or the end of the text).
std::size_t read_part(std::string_view text, std::size_t pos, std::string& value) {
    pos = skip_white_space(text, pos);
    if (pos == text.size()) {
        return pos;
    }
    const char first = text[pos];
    if (first == '"' || first == '`' || first == '[') {
        const char close = first == '[' ? ']' : first;
        ++pos;
        while (pos < text.size()) {
            if (text[pos] != close) {
                // A dot between quotes is content, which is why "a.b".c has two parts and not
                // three.
                value.push_back(text[pos++]);
            } else if (pos + 1 < text.size() && text[pos + 1] == close) {
                value.push_back(close);
                pos += 2;
            } else {
                // Whatever follows the closing character, up to the next '.', is ignored.
                const std::size_t dot = text.find('.', pos + 1);
                return dot == std::string_view::npos ? text.size() : dot;
            }
        }
        // No closing character was found: the part keeps all it has read and ends with the text.
        return pos;
    }
    std::size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) {
        dot = text.size();
    }
    // Leading white space is already skipped, so only the end needs trimming: "public . users"
    // gives "public".
    value = scan::trim_white_space_end(text.substr(pos, dot - pos));
    return dot;
}

}  // namespace

IdentifierQuotes identifier_quotes(DbType type) noexcept {
    switch (type) {
        case DbType::MySQL:
            return {'`', '`'};
        case DbType::SQLServer:
        case DbType::Azure:
            return {'[', ']'};
        case DbType::Postgres:
        case DbType::SQLite:
        case DbType::MongoDB:
        case DbType::Redis:
            break;
    }
    return {'"', '"'};
}

std::string quote_identifier(std::string_view name, char open, char close) {
    std::string out;
    // Room for the name and its two quotes; doubled characters may still make it grow.
    out.reserve(name.size() + 2);
    out.push_back(open);
    append_doubled(out, name, close);
    out.push_back(close);
    return out;
}

std::string quote_identifier(std::string_view name, DbType type) {
    const auto quotes = identifier_quotes(type);
    return quote_identifier(name, quotes.open, quotes.close);
}

// Keeps just the last two parts while it walks. For db.dbo.users, `before` and `last` go through
// ("", "db"), ("db", "dbo") and ("dbo", "users"), so "db" drops out.
QualifiedName split_qualified_name(std::string_view text) {
    text = scan::trim_white_space(text);
    std::optional<std::string> before;
    std::string last;
    std::size_t pos = 0;
    while (true) {
        std::string part;
        pos = read_part(text, pos, part);
        before = std::move(last);
        last = std::move(part);
        if (pos >= text.size()) {
            break;
        }
        // After a final dot, as in "s.", this reaches the end of the text; the next `read_part`
        // then returns an empty part, which makes the name empty and "s" the schema.
        ++pos;  // the '.'
    }
    QualifiedName out;
    out.name = std::move(last);
    // `before` holds an empty text both for "no earlier part" and for an empty one.
    if (before && !before->empty()) {
        out.schema = std::move(before);
    }
    return out;
}

// The parts are joined without quotes, so a dot inside one is no longer told apart from the
// separator: "a.b".c becomes a.b.c.
std::string normalize_qualified_name(std::string_view text) {
    auto parts = split_qualified_name(text);
    if (!parts.schema) {
        return std::move(parts.name);
    }
    std::string out = std::move(*parts.schema);
    out.push_back('.');
    out += parts.name;
    return out;
}

std::string unqualified_name(std::string_view text) {
    return std::move(split_qualified_name(text).name);
}

// The schema is an identifier and the table a string argument, so each doubles its own quote: o'k
// becomes 'o''k'.
std::string sqlite_pragma_query(const std::optional<std::string>& schema, std::string_view pragma,
                                std::string_view table) {
    std::string out = "PRAGMA ";
    if (schema) {
        out += quote_identifier(*schema, '"', '"');
        out.push_back('.');
    }
    out += pragma;
    out += "('";
    append_doubled(out, table, '\'');
    out += "')";
    return out;
}

}  // namespace ql::engine::sql
