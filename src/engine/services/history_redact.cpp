#include "engine/services/history_redact.hpp"

#include "engine/sql/lexer.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ql::engine::services {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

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

std::string redact_sql(std::string_view text) {
    using sql::TokenKind;
    const auto tokens = sql::sql_tokenize(text);
    std::vector<Span> secrets;
    bool armed = false;       // a secret string may come next
    bool identified = false;  // IDENTIFIED was the last word
    for (const auto& token : tokens) {
        const auto word = text.substr(token.start, token.end - token.start);
        switch (token.kind) {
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
            identified = false;
        }
    }
    if (secrets.empty()) {
        return std::string(text);
    }
    return replace_spans(text, secrets, "'***'");
}

// The arguments of one Redis command line with their byte spans; quotes are kept inside
// the span so that the whole quoted secret is replaced.
std::vector<std::pair<std::string, Span>> redis_args(std::string_view line, std::size_t offset) {
    std::vector<std::pair<std::string, Span>> args;
    std::size_t i = 0;
    while (i < line.size()) {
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
                if (line[i] == '\\' && quote == '"' && i + 1 < line.size()) {
                    ++i;
                }
                value += line[i++];
            }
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
        for (std::size_t i = 1; i + 2 < args.size(); ++i) {
            if (iequals(args[i].first, "AUTH")) {
                secrets.push_back(args[i + 2].second);
                break;
            }
        }
    } else if (iequals(command, "ACL") && args.size() >= 3 && iequals(args[1].first, "SETUSER")) {
        for (std::size_t i = 3; i < args.size(); ++i) {
            const auto& rule = args[i].first;
            if (!rule.empty() && (rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!')) {
                secrets.push_back(args[i].second);
            }
        }
    } else if (iequals(command, "CONFIG") && args.size() >= 2 && iequals(args[1].first, "SET")) {
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
            if (iequals(args[i].first, "requirepass") || iequals(args[i].first, "masterauth")) {
                secrets.push_back(args[i + 1].second);
            }
        }
    }
}

std::string redact_redis(std::string_view text) {
    std::vector<Span> secrets;
    std::size_t start = 0;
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

}  // namespace

std::string redact_history_secrets(std::string_view statement, config::DbType engine) {
    switch (engine) {
        case config::DbType::Redis:
            return redact_redis(statement);
        case config::DbType::MongoDB:
            return std::string(statement);
        default:
            break;
    }
    return redact_sql(statement);
}

}  // namespace ql::engine::services
