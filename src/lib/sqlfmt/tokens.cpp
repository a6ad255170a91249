#include "lib/sqlfmt/tokens.hpp"

namespace ql::sqlfmt {
namespace {

bool is_ascii_alnum(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}
bool is_ascii_letter(unsigned char b) noexcept {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}
bool is_digit(unsigned char b) noexcept {
    return b >= '0' && b <= '9';
}

unsigned char byte_at(std::string_view text, std::size_t pos) noexcept {
    return pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0;
}

// Bytes of the White_Space character starting at `pos`, or 0. Only the fixed list of
// Unicode White_Space characters counts, so no character database is needed.
std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept {
    unsigned char b = byte_at(text, pos);
    if (b == ' ' || (b >= '\t' && b <= '\r')) {
        return 1;
    }
    unsigned char b1 = byte_at(text, pos + 1);
    unsigned char b2 = byte_at(text, pos + 2);
    if (b == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) {
        return 2;
    }
    if ((b == 0xE1 && b1 == 0x9A && b2 == 0x80) || (b == 0xE3 && b1 == 0x80 && b2 == 0x80)) {
        return 3;
    }
    if (b == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80) {
        return 3;
    }
    if (b == 0xE2 && b1 == 0x81 && b2 == 0x9F) {
        return 3;
    }
    return 0;
}

// Non-ASCII bytes (letters of any script, or stray bytes of broken UTF-8) belong to
// words: the printer never splits them.
bool is_operator_char(unsigned char b) noexcept;

bool continues_word(std::string_view text, std::size_t pos) noexcept {
    unsigned char b = byte_at(text, pos);
    if (pos >= text.size()) {
        return false;
    }
    if (b >= 0x80) {
        return white_space_length(text, pos) == 0;
    }
    if (b == '@' || b == '#') {
        // Before an operator character it starts an operator (tags@>x, data#>>'{a}'),
        // which spacing must not cut in two.
        unsigned char next = byte_at(text, pos + 1);
        return !(is_operator_char(next) || next == '#');
    }
    return is_ascii_alnum(b) || b == '_' || b == '$';
}

bool is_operator_char(unsigned char b) noexcept {
    switch (b) {
        case '=':
        case '<':
        case '>':
        case '!':
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
        case '|':
        case '&':
        case '^':
        case '~':
        case ':':
        case '?':
        case '@':
            return true;
        default:
            return false;
    }
}

bool starts_comment(std::string_view text, std::size_t pos) noexcept {
    unsigned char b = byte_at(text, pos);
    unsigned char next = byte_at(text, pos + 1);
    return (b == '-' && next == '-') || (b == '/' && next == '*');
}

// End (exclusive) of a quoted run opened at `open` by `quote` and closed by `close`; a
// doubled closing character stays inside. With `backslash_escapes` a backslash also
// takes the next byte with it. Unterminated runs end at the end of the text.
std::size_t quoted_end(std::string_view text, std::size_t open, char close, bool backslash_escapes) noexcept {
    std::size_t pos = open + 1;
    while (pos < text.size()) {
        char c = text[pos];
        if (backslash_escapes && c == '\\') {
            pos += 2;
            continue;
        }
        if (c == close) {
            if (pos + 1 < text.size() && text[pos + 1] == close) {
                pos += 2;
                continue;
            }
            return pos + 1;
        }
        ++pos;
    }
    return text.size();
}

class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : text_(text) {}

    Tokenized run() {
        bool space = false;
        bool line_start = true;
        while (pos_ < text_.size()) {
            if (std::size_t ws = white_space_length(text_, pos_); ws > 0) {
                if (text_[pos_] == '\n' || text_[pos_] == '\r') {
                    line_start = true;
                }
                space = true;
                pos_ += ws;
                continue;
            }
            std::size_t first = result_.tokens.size();
            bool glue = glue_next_;
            glue_next_ = false;
            scan_token(line_start);
            result_.tokens[first].space_before = space;
            result_.tokens[first].glued = glue && !space;
            result_.tokens[first].line_start = line_start;
            space = false;
            line_start = false;
        }
        return std::move(result_);
    }

private:
    void push(TokenKind kind, std::size_t end) {
        result_.tokens.push_back(Token{kind, text_.substr(pos_, end - pos_), false, false});
        pos_ = end;
    }

    // A quote or double quote at `open`: where it ends, noting when a reading with
    // backslash escapes would end it elsewhere.
    std::size_t checked_quote_end(std::size_t open) {
        char quote = text_[open];
        std::size_t plain = quoted_end(text_, open, quote, false);
        if (quoted_end(text_, open, quote, true) != plain) {
            result_.ambiguous = true;
        }
        return plain;
    }

    void scan_token(bool line_start) {
        unsigned char b = byte_at(text_, pos_);
        unsigned char next = byte_at(text_, pos_ + 1);
        if (b == '-' && next == '-') {
            push(TokenKind::LineComment, line_end(pos_));
        } else if (b == '#') {
            // A comment to MySQL, a name or an operator elsewhere: kept with the rest of
            // its line as written, so every reading survives.
            push(TokenKind::LineComment, line_end(pos_));
        } else if (b == '/' && next == '*') {
            std::size_t close = text_.find("*/", pos_ + 2);
            if (close == std::string_view::npos) {
                push(TokenKind::BlockComment, text_.size());
            } else {
                if (text_.substr(pos_ + 2, close - pos_ - 2).find("/*") != std::string_view::npos) {
                    result_.ambiguous = true;  // nested comments in some dialects
                }
                push(TokenKind::BlockComment, close + 2);
            }
        } else if (b == '\'') {
            push(TokenKind::Literal, checked_quote_end(pos_));
        } else if (b == '"') {
            push(TokenKind::QuotedName, checked_quote_end(pos_));
        } else if (b == '`') {
            push(TokenKind::QuotedName, quoted_end(text_, pos_, '`', false));
        } else if (b == '[') {
            push(TokenKind::QuotedName, quoted_end(text_, pos_, ']', false));
        } else if (b == '$' && dollar_tag_length() > 0) {
            scan_dollar_literal();
        } else if (is_digit(b) || (b == '.' && is_digit(next))) {
            scan_number();
        } else if (is_ascii_letter(b) || b == '_' || (b >= 0x80) || (b == '$' && is_digit(next)) ||
                   (b == '@' && continues_word(text_, pos_ + 1)) || starts_bind_name(pos_)) {
            scan_word(line_start);
        } else if (is_operator_char(b)) {
            scan_operators();
        } else {
            TokenKind kind = TokenKind::Other;
            switch (b) {
                case '(':
                    kind = TokenKind::Open;
                    break;
                case ')':
                    kind = TokenKind::Close;
                    break;
                case ',':
                    kind = TokenKind::Comma;
                    break;
                case '.':
                    kind = TokenKind::Dot;
                    break;
                case ';':
                    kind = TokenKind::Semicolon;
                    break;
                default:
                    break;
            }
            push(kind, pos_ + 1);
        }
    }

    // :name is a bound parameter (=:id must not become =: id); ::name is a cast.
    bool starts_bind_name(std::size_t pos) const {
        unsigned char next = byte_at(text_, pos + 1);
        return byte_at(text_, pos) == ':' && (pos == 0 || text_[pos - 1] != ':') &&
               (is_ascii_letter(next) || next == '_' || next >= 0x80) &&
               white_space_length(text_, pos + 1) == 0;
    }

    std::size_t line_end(std::size_t from) const {
        std::size_t nl = text_.find('\n', from);
        return nl == std::string_view::npos ? text_.size() : nl;
    }

    // Length of the $tag$ opening at pos_ (0 when none): $$ or $name$.
    std::size_t dollar_tag_length() const {
        std::size_t pos = pos_ + 1;
        if (byte_at(text_, pos) == '$') {
            return 2;
        }
        // Letters of any script count ($fonctionné$), as for the server.
        const auto letter = [&](std::size_t at) {
            unsigned char b = byte_at(text_, at);
            return is_ascii_letter(b) || b == '_' || (b >= 0x80 && white_space_length(text_, at) == 0);
        };
        if (!letter(pos)) {
            return 0;
        }
        while (pos < text_.size() && (letter(pos) || is_digit(byte_at(text_, pos)))) {
            ++pos;
        }
        return byte_at(text_, pos) == '$' ? pos + 1 - pos_ : 0;
    }

    void scan_dollar_literal() {
        std::size_t tag_length = dollar_tag_length();
        std::string_view tag = text_.substr(pos_, tag_length);
        std::size_t close = text_.find(tag, pos_ + tag_length);
        push(TokenKind::Literal, close == std::string_view::npos ? text_.size() : close + tag_length);
    }

    void scan_number() {
        std::size_t start = pos_;
        bool hex = text_.size() > start + 1 && text_[start] == '0' &&
                   (text_[start + 1] == 'x' || text_[start + 1] == 'X');
        std::size_t pos = start + 1;
        while (pos < text_.size()) {
            unsigned char c = byte_at(text_, pos);
            bool exponent_sign = (c == '+' || c == '-') && !hex &&
                                 (text_[pos - 1] == 'e' || text_[pos - 1] == 'E') &&
                                 is_digit(byte_at(text_, pos + 1));
            if (is_ascii_alnum(c) || c == '_' || c == '.' || exponent_sign) {
                ++pos;
            } else {
                break;
            }
        }
        push(TokenKind::Number, pos);
    }

    void scan_word(bool line_start) {
        std::size_t pos = pos_ + 1;
        while (continues_word(text_, pos)) {
            ++pos;
        }
        std::string_view word = text_.substr(pos_, pos - pos_);
        // A prefix glued to its literal (N'x', E'x', _utf8'x', U&'x') stays one piece:
        // a space there would change what the literal means.
        if (byte_at(text_, pos) == '\'') {
            push(TokenKind::Literal, checked_quote_end(pos));
            return;
        }
        if (equals_word(word, "U") && byte_at(text_, pos) == '&') {
            unsigned char quote = byte_at(text_, pos + 1);
            if (quote == '\'' || quote == '"') {
                push(quote == '\'' ? TokenKind::Literal : TokenKind::QuotedName, checked_quote_end(pos + 1));
                return;
            }
        }
        if (line_start && equals_word(word, "GO")) {
            if (std::size_t end = batch_separator_end(pos); end != 0) {
                push(TokenKind::BatchSeparator, end);
                return;
            }
        }
        push(TokenKind::Word, pos);
    }

    // A GO that stands alone on its line (optionally with a repeat count and a trailing
    // line comment) separates T-SQL batches; returns the end of "GO [count]", else 0.
    std::size_t batch_separator_end(std::size_t pos) const {
        auto skip_blanks = [&](std::size_t p) {
            while (p < text_.size() && text_[p] != '\n' && white_space_length(text_, p) > 0) {
                p += white_space_length(text_, p);
            }
            return p;
        };
        std::size_t p = skip_blanks(pos);
        std::size_t end = pos;
        if (byte_at(text_, p) == '+' && is_digit(byte_at(text_, p + 1))) {
            ++p;
        }
        if (is_digit(byte_at(text_, p))) {
            while (is_digit(byte_at(text_, p))) {
                ++p;
            }
            end = p;
            p = skip_blanks(p);
        }
        bool rest_ok =
            p >= text_.size() || text_[p] == '\n' || (text_[p] == '-' && byte_at(text_, p + 1) == '-');
        return rest_ok ? end : 0;
    }

    void scan_operators() {
        std::size_t pos = pos_;
        while (pos < text_.size() && is_operator_char(byte_at(text_, pos)) && !starts_comment(text_, pos) &&
               !starts_bind_name(pos)) {
            if (text_[pos] == '@' && continues_word(text_, pos + 1)) {
                if (pos == pos_) {
                    break;
                }
                // x<@y: the <@ operator to one server, < and @y to another. The @ stays
                // with the operator and what follows stays glued to it, so both read on.
                ++pos;
                glue_next_ = true;
                break;
            }
            ++pos;
        }
        std::string_view run = text_.substr(pos_, pos - pos_);
        // A run ending in + or - is several operators (=- is = then -) unless it holds a
        // character that makes it one user-defined operator.
        std::size_t keep = run.size();
        if (run.find_first_of("~!@#%^&|`?") == std::string_view::npos) {
            while (keep > 1 && (run[keep - 1] == '+' || run[keep - 1] == '-')) {
                --keep;
            }
        }
        push(TokenKind::Operator, pos_ + keep);
        while (pos_ < pos) {
            push(TokenKind::Operator, pos_ + 1);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool glue_next_ = false;  // the next token follows without a space it must keep
    Tokenized result_;
};

}  // namespace

bool equals_word(std::string_view word, std::string_view upper) noexcept {
    if (word.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - ('a' - 'A'));
        }
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

Tokenized tokenize(std::string_view text) {
    return Tokenizer(text).run();
}

}  // namespace ql::sqlfmt
