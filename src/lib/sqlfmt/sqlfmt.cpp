#include "lib/sqlfmt/sqlfmt.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "lib/sqlfmt/tokens.hpp"

namespace ql::sqlfmt {
namespace {

bool is_word(const Token* token, std::string_view upper) {
    return token != nullptr && token->kind == TokenKind::Word && equals_word(token->text, upper);
}

bool word_in(const Token* token, std::initializer_list<std::string_view> uppers) {
    return std::any_of(uppers.begin(), uppers.end(),
                       [&](std::string_view upper) { return is_word(token, upper); });
}

bool is_comment(const Token& token) {
    return token.kind == TokenKind::LineComment || token.kind == TokenKind::BlockComment;
}

// Words after which an operator is a prefix (SELECT -1, WHERE -x > 0, t.*).
bool expects_operand(const Token* token) {
    return word_in(token, {"SELECT", "WHERE",  "AND",    "OR",       "NOT",  "WHEN",    "THEN",  "ELSE",
                           "CASE",   "RETURN", "IS",     "IN",       "LIKE", "BETWEEN", "ON",    "SET",
                           "BY",     "HAVING", "AS",     "DISTINCT", "ALL",  "TOP",     "LIMIT", "OFFSET",
                           "VALUES", "FROM",   "EXISTS", "ANY",      "SOME", "DEFAULT"});
}

// Builds the text; line breaks are requested and only written when the next token
// comes, so several requests in a row collapse into one.
class Output {
public:
    explicit Output(std::size_t indent_width) : indent_width_(indent_width) {}

    // Asks for `lines` line breaks before the next token, at `level`; the last request
    // sets the level, the largest sets the number of breaks.
    void break_line(std::size_t level, std::size_t lines = 1) {
        pending_lines_ = std::max(pending_lines_, lines);
        pending_level_ = level;
    }
    // The gap between statements; after a batch separator it is never cancelled, so
    // nothing joins the separator's line.
    void statement_gap(std::size_t lines, bool forced) {
        break_line(0, lines);
        pending_forced_ = pending_forced_ || forced;
    }
    // A line comment must end its line whatever comes next; an earlier request keeps
    // its level.
    void end_commented_line() {
        if (pending_lines_ == 0) {
            pending_level_ = line_level_;
        }
        pending_lines_ = std::max<std::size_t>(pending_lines_, 1);
        pending_forced_ = true;
    }
    // Drops a break that only the layout asked for (a terminator stays on its line);
    // those that end a comment or separate statements stay.
    void cancel_layout_break() {
        if (!pending_forced_) {
            pending_lines_ = 0;
        }
    }

    void put(std::string_view token, bool space) {
        if (pending_lines_ > 0 && !text_.empty()) {
            text_.append(pending_lines_, '\n');
            text_.append(pending_level_ * indent_width_, ' ');
            line_level_ = pending_level_;
        } else if (space && !text_.empty()) {
            text_ += ' ';
        }
        pending_lines_ = 0;
        pending_forced_ = false;
        text_ += token;
    }
    // Adds to the current line, leaving any requested break for the token after.
    void append_to_line(std::string_view token) {
        if (!text_.empty()) {
            text_ += ' ';
        }
        text_ += token;
    }

    [[nodiscard]] bool empty() const { return text_.empty(); }
    // The next token will be the first of its line.
    [[nodiscard]] bool at_line_start() const { return text_.empty() || pending_lines_ > 0; }
    [[nodiscard]] std::size_t line_level() const { return line_level_; }
    [[nodiscard]] std::size_t next_level() const { return pending_lines_ > 0 ? pending_level_ : line_level_; }
    [[nodiscard]] std::string take() { return std::move(text_); }

private:
    std::size_t indent_width_;
    std::string text_;
    std::size_t line_level_ = 0;
    std::size_t pending_lines_ = 0;
    std::size_t pending_level_ = 0;
    bool pending_forced_ = false;
};

// One nesting context: the statement itself, a sub-query in parentheses (both laid out
// clause by clause) or any other parenthesis (kept on one line).
struct Frame {
    bool block = true;
    bool layout = true;
    std::size_t base = 0;    // level of the clause keywords
    std::size_t opener = 0;  // level of the line holding the opening parenthesis
    bool in_clause = false;
    bool at_start = true;  // nothing of the frame printed yet
    bool between = false;  // the next AND belongs to BETWEEN
    std::size_t case_depth = 0;

    [[nodiscard]] std::size_t content() const { return in_clause ? base + 1 : base; }
};

class Printer {
public:
    Printer(const std::vector<Token>& tokens, const FormatOptions& options)
        : tokens_(tokens),
          // A batch separator needs a line of its own, so statements never share one.
          gap_lines_(std::max<std::size_t>(options.lines_between_queries, 1)),
          out_(options.indent_width) {
        reset_statement();
    }

    std::string run() {
        for (i_ = 0; i_ < tokens_.size(); ++i_) {
            const Token& token = tokens_[i_];
            switch (token.kind) {
                case TokenKind::LineComment:
                case TokenKind::BlockComment:
                    comment(token);
                    break;
                case TokenKind::BatchSeparator:
                    if (!out_.empty()) {
                        out_.statement_gap(gap_lines_, after_separator_);
                    }
                    out_.put(token.text, false);
                    last_ = &token;
                    glue_next_ = false;
                    end_statement(true);
                    break;
                case TokenKind::Semicolon:
                    out_.cancel_layout_break();
                    if (after_terminator_ && !out_.empty()) {
                        out_.statement_gap(gap_lines_, after_separator_);
                    }
                    out_.put(token.text, false);
                    last_ = &token;
                    glue_next_ = false;
                    end_statement(false);
                    break;
                default:
                    significant(token);
                    break;
            }
        }
        return out_.take();
    }

private:
    void reset_statement() {
        frames_.assign(1, Frame{});
        frames_[0].layout = false;
        statement_started_ = false;
        prev_sig_ = nullptr;
    }
    void end_statement(bool by_separator) {
        reset_statement();
        after_terminator_ = true;
        after_separator_ = by_separator;
    }
    void open_statement_gap() {
        if (after_terminator_) {
            if (!out_.empty()) {
                out_.statement_gap(gap_lines_, after_separator_);
            }
            after_terminator_ = false;
            after_separator_ = false;
        }
    }

    void comment(const Token& token) {
        bool own_line = (token.line_start || out_.empty()) && !glue_next_;
        glue_next_ = false;
        if (own_line) {
            if (after_terminator_) {
                open_statement_gap();
            } else {
                out_.break_line(out_.next_level());
            }
            out_.put(token.text, true);
        } else {
            out_.append_to_line(token.text);
        }
        if (token.kind == TokenKind::LineComment) {
            out_.end_commented_line();
        } else if (i_ + 1 < tokens_.size() && tokens_[i_ + 1].line_start) {
            out_.break_line(out_.next_level());
        }
        last_ = &token;
    }

    void significant(const Token& token) {
        open_statement_gap();
        if (!statement_started_) {
            statement_started_ = true;
            frames_[0].layout = token.kind == TokenKind::Open ||
                                word_in(&token, {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "VALUES"});
        }
        switch (token.kind) {
            case TokenKind::Word:
                word(token);
                break;
            case TokenKind::Open:
                open(token);
                break;
            case TokenKind::Close:
                close(token);
                break;
            case TokenKind::Comma: {
                emit(token);
                const Frame& frame = frames_.back();
                if (laid_out(frame)) {
                    out_.break_line(frame.content());
                }
                break;
            }
            default:
                emit(token);
                break;
        }
    }

    static bool laid_out(const Frame& frame) { return frame.block && frame.layout && frame.case_depth == 0; }

    void word(const Token& token) {
        Frame& frame = frames_.back();
        // CREATE VIEW v AS SELECT ..., EXPLAIN SELECT ...: the query part is laid out.
        if (!frame.layout && frames_.size() == 1 && word_in(&token, {"SELECT", "WITH", "VALUES"}) &&
            word_in(prev_sig_, {"AS", "EXPLAIN", "ANALYZE", "VERBOSE"})) {
            frame.layout = true;
            frame.at_start = true;
        }
        // Part of a dotted name (t.select, from.x): a name, whatever its spelling.
        const Token* next = token_at(i_ + 1);
        if ((prev_sig_ != nullptr && prev_sig_->kind == TokenKind::Dot) ||
            (next != nullptr && next->kind == TokenKind::Dot)) {
            emit(token);
            return;
        }
        if (laid_out(frame)) {
            if (std::size_t n = clause_length(frame); n > 0) {
                out_.break_line(frame.base);
                emit_words(n);
                frame.in_clause = true;
                frame.between = false;
                out_.break_line(frame.base + 1);
                return;
            }
            if (std::size_t n = set_operator_length(); n > 0) {
                out_.break_line(frame.base);
                emit_words(n);
                frame.in_clause = false;
                out_.break_line(frame.base);
                return;
            }
            if (std::size_t n = join_length(); n > 0) {
                out_.break_line(frame.content());
                emit_words(n);
                return;
            }
            if (word_in(&token, {"AND", "OR"})) {
                if (frame.between && is_word(&token, "AND")) {
                    frame.between = false;
                } else {
                    out_.break_line(frame.content());
                }
            }
        }
        if (is_word(&token, "BETWEEN")) {
            frame.between = true;
        } else if (is_word(&token, "CASE")) {
            ++frame.case_depth;
        } else if (is_word(&token, "END") && frame.case_depth > 0) {
            --frame.case_depth;
        }
        emit(token);
    }

    void open(const Token& token) {
        const Token* next = next_significant(i_ + 1);
        bool sub_query = word_in(next, {"SELECT", "WITH", "VALUES"});
        emit(token);
        Frame frame;
        frame.block = sub_query;
        if (sub_query) {
            frame.opener = out_.line_level();
            frame.base = frame.opener + 1;
            out_.break_line(frame.base);
        }
        frames_.push_back(frame);
    }

    void close(const Token& token) {
        if (frames_.size() > 1) {
            Frame frame = frames_.back();
            frames_.pop_back();
            if (frame.block) {
                out_.break_line(frame.opener);
            }
        }
        emit(token);
    }

    void emit(const Token& token) {
        bool space = needs_space(token);
        if (token.kind == TokenKind::Operator) {
            last_op_binary_ = is_binary(token);
        }
        // A name GO alone on a line would read as a batch separator: it never starts a
        // line the layout breaks, and where a comment forces that, what follows it stays
        // on its line.
        bool plain_go = is_word(&token, "GO");
        if (plain_go || glue_next_) {
            out_.cancel_layout_break();
        }
        // Glue lasts over a repeat count too: "go 5" alone would also be a separator.
        bool count =
            token.kind == TokenKind::Number || (token.kind == TokenKind::Operator && token.text == "+");
        glue_next_ = (plain_go && out_.at_line_start()) || (glue_next_ && count);
        out_.put(token.text, space);
        frames_.back().at_start = false;
        last_ = &token;
        prev_sig_ = &token;
    }

    // Emits n consecutive words (one clause keyword such as ORDER BY).
    void emit_words(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            emit(tokens_[i_ + k]);
        }
        i_ += n - 1;
    }

    const Token* token_at(std::size_t index) const {
        return index < tokens_.size() ? &tokens_[index] : nullptr;
    }

    const Token* next_significant(std::size_t from) const {
        for (std::size_t k = from; k < tokens_.size(); ++k) {
            if (!is_comment(tokens_[k])) {
                return &tokens_[k];
            }
        }
        return nullptr;
    }

    std::size_t clause_length(const Frame& frame) const {
        const Token* token = token_at(i_);
        const Token* next = token_at(i_ + 1);
        if (is_word(token, "SELECT")) {
            return is_word(next, "DISTINCT") ? 2 : 1;
        }
        if (is_word(token, "FROM")) {
            return is_word(prev_sig_, "DISTINCT") ? 0 : 1;  // IS DISTINCT FROM
        }
        if (is_word(token, "VALUES")) {
            return is_word(prev_sig_, "DEFAULT") ? 0 : 1;
        }
        if (word_in(token, {"WHERE", "HAVING", "LIMIT", "OFFSET", "FETCH", "RETURNING", "SET"})) {
            return 1;
        }
        if (word_in(token, {"GROUP", "ORDER"})) {
            return is_word(next, "BY") ? 2 : 0;
        }
        if (!frame.at_start) {
            return 0;  // WITH (NOLOCK), FOR UPDATE, ... are not clauses
        }
        if (is_word(token, "WITH")) {
            return is_word(next, "RECURSIVE") ? 2 : 1;
        }
        if (is_word(token, "INSERT")) {
            return is_word(next, "INTO") ? 2 : 1;
        }
        if (is_word(token, "DELETE")) {
            return is_word(next, "FROM") ? 2 : 1;
        }
        return is_word(token, "UPDATE") ? 1 : 0;
    }

    std::size_t set_operator_length() const {
        const Token* token = token_at(i_);
        if (!word_in(token, {"UNION", "INTERSECT", "EXCEPT", "MINUS"})) {
            return 0;
        }
        return word_in(token_at(i_ + 1), {"ALL", "DISTINCT"}) ? 2 : 1;
    }

    std::size_t join_length() const {
        std::size_t k = 0;
        while (k < 3 &&
               word_in(token_at(i_ + k), {"NATURAL", "LEFT", "RIGHT", "FULL", "INNER", "OUTER", "CROSS"})) {
            ++k;
        }
        if (is_word(token_at(i_ + k), "JOIN") || (k > 0 && is_word(token_at(i_ + k), "APPLY"))) {
            return k + 1;
        }
        return k == 0 && is_word(token_at(i_), "STRAIGHT_JOIN") ? 1 : 0;
    }

    // An operator after an operand is binary (spaced on both sides); after another
    // operator, an opening parenthesis, a comma or a keyword it is a prefix.
    bool is_binary(const Token& op) const {
        if (op.text == "::" || prev_sig_ == nullptr) {
            return false;
        }
        switch (prev_sig_->kind) {
            case TokenKind::Number:
            case TokenKind::Literal:
            case TokenKind::QuotedName:
            case TokenKind::Close:
                return true;
            case TokenKind::Word:
                return !expects_operand(prev_sig_);
            default:
                return false;
        }
    }

    // Spacing between the previous token and this one on the same line. White space is
    // only removed where no two tokens can run together, and only added where a space
    // cannot change what a token means.
    bool needs_space(const Token& token) const {
        if (last_ == nullptr || token.glued) {
            return false;
        }
        // A word ending in @ or # glued to an operator would read as another operator.
        if (last_->kind == TokenKind::Word && (last_->text.back() == '@' || last_->text.back() == '#') &&
            std::string_view("=<>!+-*/%|&^~:?@#").find(token.text.front()) != std::string_view::npos) {
            return true;
        }
        // Likewise an operator and an @name written apart: together they read as one operator.
        if (last_->kind == TokenKind::Operator && token.kind == TokenKind::Word && token.text.front() == '@') {
            return true;
        }
        TokenKind kind = token.kind;
        TokenKind prev = last_->kind;
        if (kind == TokenKind::Comma || kind == TokenKind::Semicolon || kind == TokenKind::Close) {
            return false;
        }
        if (is_comment(*last_)) {
            return true;
        }
        if (prev == TokenKind::Open) {
            return false;
        }
        if (prev == TokenKind::Dot) {
            return kind == TokenKind::Number && token.space_before;
        }
        if (kind == TokenKind::Dot) {
            return prev == TokenKind::Number && token.space_before;
        }
        if (prev == TokenKind::Operator && kind == TokenKind::Operator) {
            // Two operators written apart stay apart: together they would read as one.
            bool joins_comment = (last_->text.back() == '-' && token.text.front() == '-') ||
                                 (last_->text.back() == '/' && token.text.front() == '*');
            return token.space_before || joins_comment || last_op_binary_ || is_binary(token);
        }
        // Casts hug their operand and type: x::int.
        if (token.text == "::" && kind == TokenKind::Operator) {
            return false;
        }
        if (prev == TokenKind::Operator && last_->text == "::" &&
            ((kind == TokenKind::Word && token.text.front() != ':') || kind == TokenKind::QuotedName)) {
            return false;
        }
        if (prev == TokenKind::Comma) {
            return true;
        }
        if (prev == TokenKind::Operator) {
            return last_op_binary_ || token.space_before;
        }
        if (kind == TokenKind::Operator) {
            return is_binary(token) || token.space_before;
        }
        if (kind == TokenKind::Open) {
            return token.space_before;
        }
        if (prev == TokenKind::Close) {
            return kind == TokenKind::QuotedName && token.text.front() == '[' ? token.space_before : true;
        }
        return token.space_before;
    }

    const std::vector<Token>& tokens_;
    std::size_t gap_lines_;
    Output out_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    const Token* last_ = nullptr;      // previous token written, comments included
    const Token* prev_sig_ = nullptr;  // previous token of the statement, comments excluded
    bool last_op_binary_ = false;
    bool glue_next_ = false;  // keep the next token on the current line
    bool statement_started_ = false;
    bool after_terminator_ = false;
    bool after_separator_ = false;
};

}  // namespace

std::string format(std::string_view text, const FormatOptions& options) {
    Tokenized tokenized = tokenize(text);
    if (tokenized.ambiguous) {
        return std::string(text);
    }
    return Printer(tokenized.tokens, options).run();
}

}  // namespace ql::sqlfmt
