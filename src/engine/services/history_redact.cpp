/*
 * Gives back a copy of a statement with its passwords masked, for whichever engine it was written.
 * The entry point picks one of three scanners: Redis and MongoDB have their own, and any other
 * engine goes through the SQL one. Each scanner splits the text into tokens, collects the byte
 * spans of the secrets it recognises, then copies the text around those spans, so the rest stays
 * byte for byte. Spans are offsets into the whole statement and must be in ascending order when
 * the copy is made. Nothing is kept between calls.
 */
#include "engine/services/history_redact.hpp"

#include "engine/sql/lexer.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ql::engine::services {

namespace {

// The casts matter: tolower is undefined for negative char values, which bytes above 0x7F have
// where char is signed. Folding goes byte by byte, which is enough for the ASCII keywords compared
// here.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A half-open byte range [start, end) of the full statement, not of a line or token.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// Spans must be sorted, must not overlap and must lie inside the text: span.start - at is unsigned
// and would wrap otherwise. The SQL and Redis scanners meet this by collecting from left to right.
std::string replace_spans(std::string_view text, const std::vector<Span>& spans, std::string_view with) {
    std::string out;
    std::size_t at = 0;
    for (const auto& span : spans) {
        out.append(text.substr(at, span.start - at));
        out.append(with);
        at = span.end;
    }
    out.append(text.substr(at));
    return out;
}

// A small state machine over the lexer's tokens: a keyword arms it, and a string that arrives
// while it is armed is a secret. In "SET PASSWORD FOR u = PASSWORD('x')" the first PASSWORD arms,
// FOR disarms, the second arms again, "(" leaves that alone, and 'x' is recorded.
std::string redact_sql(std::string_view text) {
    using sql::TokenKind;
    const auto tokens = sql::sql_tokenize(text);
    std::vector<Span> secrets;
    bool armed = false;       // a secret string may come next
    bool identified = false;  // IDENTIFIED was the last word
    for (const auto& token : tokens) {
        const auto word = text.substr(token.start, token.end - token.start);
        switch (token.kind) {
            // This continue goes on with the for loop, so it also skips the IDENTIFIED check
            // below; blanks and comments between keyword and string change neither flag.
            case TokenKind::Whitespace:
            case TokenKind::Comment:
                continue;
            case TokenKind::String:
                if (armed) {
                    secrets.push_back({token.start, token.end});
                }
                armed = false;
                break;
            case TokenKind::Operator:
            case TokenKind::Punctuation:
                // PASSWORD = '…' and PASSWORD('…') keep the secret next.
                if (word != "=" && word != "(") {
                    armed = false;
                }
                break;
            default:
                // Any other word disarms, so in "SELECT password FROM users WHERE name = 'x'" FROM
                // ends what the column name started. BY arms only after IDENTIFIED, which leaves
                // ORDER BY 'y' alone.
                if (iequals(word, "PASSWORD")) {
                    armed = true;
                } else if (identified && iequals(word, "BY")) {
                    armed = true;
                } else {
                    armed = false;
                }
                break;
        }
        // IDENTIFIED [WITH plugin] BY '…': the BY may come a few words later.
        if (iequals(word, "IDENTIFIED")) {
            identified = true;
        } else if (token.kind == TokenKind::String || word == ";") {
            // A string or a semicolon ends the IDENTIFIED clause, so a BY in a later statement
            // does not arm.
            identified = false;
        }
    }
    if (secrets.empty()) {
        return std::string(text);
    }
    // The lexer's string spans include the quotes, so the replacement brings its own.
    return replace_spans(text, secrets, "'***'");
}

// The arguments of one Redis command line with their byte spans; quotes are kept inside
// the span so that the whole quoted secret is replaced.
std::vector<std::pair<std::string, Span>> redis_args(std::string_view line, std::size_t offset) {
    std::vector<std::pair<std::string, Span>> args;
    std::size_t i = 0;
    while (i < line.size()) {
        // Carriage return counts as a blank, so lines ending in CR LF do not get it attached to
        // their last argument.
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        const std::size_t start = i;
        std::string value;
        if (line[i] == '"' || line[i] == '\'') {
            const char quote = line[i++];
            while (i < line.size() && line[i] != quote) {
                // Only double quotes know backslash escapes. The backslash is dropped and the next
                // byte taken as it is, so an escaped quote does not end the argument; the value
                // serves for comparing keywords, while the span drives the replacement.
                if (line[i] == '\\' && quote == '"' && i + 1 < line.size()) {
                    ++i;
                }
                value += line[i++];
            }
            // Steps over the closing quote; when it is absent, the clamp keeps the span inside the
            // line.
            i = std::min(i + 1, line.size());
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                value += line[i++];
            }
        }
        args.push_back({std::move(value), Span{offset + start, offset + i}});
    }
    return args;
}

// Appends the secrets of one command line, in line order. The command and its keywords are matched
// without regard to case, and a line with too few arguments adds nothing.
void redis_line_secrets(std::string_view line, std::size_t offset, std::vector<Span>& secrets) {
    const auto args = redis_args(line, offset);
    if (args.empty()) {
        return;
    }
    const auto& command = args[0].first;
    if (iequals(command, "AUTH")) {
        // AUTH password, or AUTH user password.
        if (args.size() >= 2) {
            secrets.push_back(args.back().second);
        }
    } else if (iequals(command, "HELLO")) {
        // The user name follows AUTH and the password follows that. In "HELLO 3 AUTH admin pw"
        // AUTH is argument 2 and pw is argument 4; the bound i + 2 keeps that index valid.
        for (std::size_t i = 1; i + 2 < args.size(); ++i) {
            if (iequals(args[i].first, "AUTH")) {
                secrets.push_back(args[i + 2].second);
                break;
            }
        }
    } else if (iequals(command, "ACL") && args.size() >= 3 && iequals(args[1].first, "SETUSER")) {
        // Argument 2 is the user name, so rules start at 3. The whole rule is replaced, prefix
        // included: ">p1" becomes "***".
        for (std::size_t i = 3; i < args.size(); ++i) {
            const auto& rule = args[i].first;
            if (!rule.empty() && (rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!')) {
                secrets.push_back(args[i].second);
            }
        }
    } else if (iequals(command, "CONFIG") && args.size() >= 2 && iequals(args[1].first, "SET")) {
        // Steps over name and value pairs, so a value that happens to spell "requirepass" is not
        // taken for a name. A last name without a value is skipped.
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
            if (iequals(args[i].first, "requirepass") || iequals(args[i].first, "masterauth")) {
                secrets.push_back(args[i + 1].second);
            }
        }
    }
}

// Each line is a command of its own. In "GET k\nAUTH x" the second line starts at offset 6, and
// passing that offset on gives x the span 11 to 12 of the full text.
std::string redact_redis(std::string_view text) {
    std::vector<Span> secrets;
    std::size_t start = 0;
    // With start equal to the size, substr still gives an empty line, which adds nothing; start
    // then becomes size + 1 and the loop ends. Empty text takes the same path.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        redis_line_secrets(text.substr(start, end - start), start, secrets);
        start = end + 1;
    }
    if (secrets.empty()) {
        return std::string(text);
    }
    return replace_spans(text, secrets, REDACTED_SECRET);
}

// One token of the MongoDB shell's JavaScript, as far as finding secrets needs.
struct JsToken {
    enum class Kind { Name, String, Punct } kind = Kind::Punct;
    std::string_view text;  // for a string: with its quotes
    Span span;
};

// Comments and white space yield no token, so a call written inside a comment is not redacted.
// Numbers come out as Name, and other characters as single-byte Punct tokens. The tokens view the
// caller's text, which must outlive them.
std::vector<JsToken> js_tokens(std::string_view text) {
    std::vector<JsToken> tokens;
    const auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const std::size_t start = i;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size());
        } else if (text.substr(i, 2) == "/*") {
            const auto end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else if (c == '"' || c == '\'' || c == '`') {
            ++i;
            while (i < text.size() && text[i] != c) {
                // A backslash takes the next byte with it, so \" does not close the string. At the
                // end of the text this can step one past it, which the min below brings back.
                i += text[i] == '\\' ? 2 : 1;
            }
            i = std::min(i + 1, text.size());
            tokens.push_back({JsToken::Kind::String, text.substr(start, i - start), {start, i}});
        } else if (name_char(c)) {
            while (i < text.size() && name_char(text[i])) {
                ++i;
            }
            tokens.push_back({JsToken::Kind::Name, text.substr(start, i - start), {start, i}});
        } else {
            ++i;
            tokens.push_back({JsToken::Kind::Punct, text.substr(start, 1), {start, i}});
        }
    }
    return tokens;
}

// Lets pwd, "pwd" and 'pwd' compare alike. A lone quote at the end of the text is a one-byte
// string and is returned as it is.
std::string_view unquoted(const JsToken& token) {
    return token.kind == JsToken::Kind::String && token.text.size() >= 2 ? token.text.substr(1, token.text.size() - 2)
                                                                          : token.text;
}

// MongoDB: the value of every `pwd` field (createUser, updateUser, auth with a document, the
// same commands through runCommand) and the password argument of changeUserPassword(user,
// password) and auth(user, password).
std::string redact_mongo(std::string_view text) {
    const auto tokens = js_tokens(text);
    std::vector<Span> secrets;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const JsToken& token = tokens[i];
        // Only a string literal after the colon is taken, so passwordPrompt() or {$exists: true}
        // stays readable. The string "pwd" used as a value has no colon after it and does not
        // match.
        if (token.kind != JsToken::Kind::Punct && unquoted(token) == "pwd" && i + 2 < tokens.size() &&
            tokens[i + 1].text == ":" && tokens[i + 2].kind == JsToken::Kind::String) {
            secrets.push_back(tokens[i + 2].span);
            continue;
        }
        if (token.kind != JsToken::Kind::Name || (token.text != "changeUserPassword" && token.text != "auth") ||
            i + 1 >= tokens.size() || tokens[i + 1].text != "(") {
            continue;
        }
        // The second argument: after the first comma at the call's own depth.
        int depth = 0;
        // In auth(f("a", "b"), "c") the inner comma is met at depth 1 and passed over; the next
        // one, at depth 0, leads to "c". With a single argument the call's own ")" takes depth to
        // -1 and ends the search.
        for (std::size_t j = i + 2; j < tokens.size(); ++j) {
            const std::string_view t = tokens[j].text;
            if (tokens[j].kind != JsToken::Kind::Punct) {
                continue;
            }
            if (t == "(" || t == "[" || t == "{") {
                ++depth;
            } else if (t == ")" || t == "]" || t == "}") {
                if (--depth < 0) {
                    break;
                }
            } else if (t == "," && depth == 0) {
                if (j + 1 < tokens.size() && tokens[j + 1].kind == JsToken::Kind::String) {
                    secrets.push_back(tokens[j + 1].span);
                }
                break;
            }
        }
    }
    if (secrets.empty()) {
        return std::string(text);
    }
    // The call branch looks ahead, so the spans may be out of order: in auth(f({pwd: "a"}), "b")
    // the span of "b" is recorded before that of "a".
    std::ranges::sort(secrets, {}, &Span::start);
    std::string out;
    std::size_t at = 0;
    for (const auto& span : secrets) {
        // Skips a span that begins inside one already replaced, since the subtraction below needs
        // span.start >= at.
        if (span.start < at) {
            continue;
        }
        // Reuses the literal's own quote character, so a template string stays in backticks. This
        // varies by span, which is why replace_spans does not serve here.
        const char quote = text[span.start];
        out.append(text.substr(at, span.start - at));
        out += quote;
        out.append(REDACTED_SECRET);
        out += quote;
        at = span.end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

// The engine decides how the text is read, so it must be the one the statement was written for:
// "AUTH x" loses its password as Redis but passes through the SQL scanner unchanged.
std::string redact_history_secrets(std::string_view statement, config::DbType engine) {
    switch (engine) {
        case config::DbType::Redis:
            return redact_redis(statement);
        case config::DbType::MongoDB:
            return redact_mongo(statement);
        default:
            break;
    }
    return redact_sql(statement);
}

}  // namespace ql::engine::services
