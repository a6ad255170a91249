/*
 * Parses one JSON text into an ordered_json without recursion, so deep nesting uses heap memory
 * and not call stack. Reader::run alternates between reading one value and working out what
 * follows it; open_ holds the containers not yet closed, and place attaches each value to the
 * innermost one or makes it the root. The cursor p_ is shared by all steps. A step that returns
 * false has already set error_, which run hands back. A Reader serves for one run, which moves its
 * result or error out.
 */
#include "engine/nosql/redis/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace ql::engine::nosql::redis {

namespace {

using Json = nlohmann::ordered_json;

// These four are the only blanks JSON allows; isspace would also accept vertical tab and form
// feed.
bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

class Reader {
public:
    // Only a view is kept, so the text must outlive the Reader.
    explicit Reader(std::string_view text) : t_(text) {}

    std::expected<Json, std::string> run() {
        while (true) {
            skip_blanks();
            if (!value()) {
                return std::unexpected(std::move(error_));
            }
            // After a scalar or an opened container: close what ends here, then find where
            // the next value goes.
            while (true) {
                // With nothing open the root is complete and only blanks may follow: "1 2" is
                // refused at byte 2.
                if (open_.empty()) {
                    skip_blanks();
                    if (p_ != t_.size()) {
                        return std::unexpected(fail("texte après la valeur"));
                    }
                    return std::move(root_);
                }
                skip_blanks();
                const bool array = open_.back()->is_array();
                // Right after an opening bracket, a closing one or a first item may come without a
                // comma. Clearing the flag here makes the next turn demand a comma or a close,
                // also for the parent once an empty container has closed.
                const bool fresh = std::exchange(fresh_, false);
                if (p_ < t_.size() && t_[p_] == (array ? ']' : '}')) {
                    ++p_;
                    // Going round again checks the parent, so "[[1]]" closes both arrays before
                    // another value is looked for.
                    open_.pop_back();
                    continue;
                }
                if (!fresh) {
                    if (p_ >= t_.size() || t_[p_] != ',') {
                        return std::unexpected(fail(array ? "« , » ou « ] » attendu" : "« , » ou « } » attendu"));
                    }
                    // A close is not accepted after a comma: "[1,]" goes on to value() and fails
                    // there, and an object fails on its missing member name.
                    ++p_;
                    skip_blanks();
                }
                if (!array) {
                    if (p_ >= t_.size() || t_[p_] != '"') {
                        return std::unexpected(fail("nom de membre attendu"));
                    }
                    // string() appends, and place() has moved the previous name out, so what is
                    // left here must not be relied on.
                    key_.clear();
                    if (!string(key_)) {
                        return std::unexpected(std::move(error_));
                    }
                    skip_blanks();
                    if (p_ >= t_.size() || t_[p_] != ':') {
                        return std::unexpected(fail("« : » attendu"));
                    }
                    ++p_;
                }
                break;
            }
        }
    }

private:
    // The offset reported is p_, so callers leave the cursor on the offending byte first. "[1 2]"
    // is reported at byte 3, where the 2 stands.
    std::string fail(std::string_view why) const {
        if (p_ >= t_.size()) {
            return fmt::format("{} à la fin du texte (octet {})", why, p_);
        }
        return fmt::format("{} à l'octet {} (« {} »)", why, p_, base::quoted_prefix(t_.substr(p_, 16), 12));
    }

    void skip_blanks() {
        while (p_ < t_.size() && is_blank(t_[p_])) {
            ++p_;
        }
    }

    // Returns the value's address inside the tree, which value() keeps for a container so that
    // later items are added in place.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& into = *open_.back();
        if (into.is_array()) {
            auto& items = into.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // Past the ordered map's own insertion, which searches the members already there.
        auto& members = static_cast<Json::object_t::Container&>(into.get_ref<Json::object_t&>());
        // No search also means no merging: {"a":1,"a":2} keeps both members, in the order written.
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    // One value at p_: a scalar is placed whole, a container is placed and opened. Only
    // the innermost open container ever grows, so the pointers kept stay valid.
    bool value() {
        // Reached for an empty text and for one that stops after a comma or a colon.
        if (p_ >= t_.size()) {
            error_ = fail("valeur attendue");
            return false;
        }
        switch (t_[p_]) {
            case '{':
            case '[': {
                const bool array = t_[p_] == '[';
                ++p_;
                // place() runs before the push, while open_ still ends with the parent. The
                // container goes in empty and is filled there, so no finished subtree has to be
                // moved.
                open_.push_back(place(array ? Json::array() : Json::object()));
                fresh_ = true;
                return true;
            }
            case '"': {
                std::string text;
                if (!string(text)) {
                    return false;
                }
                place(Json(std::move(text)));
                return true;
            }
            case 't':
                return literal("true", Json(true));
            case 'f':
                return literal("false", Json(false));
            case 'n':
                return literal("null", Json(nullptr));
            // A byte that starts no value, such as the bracket in "[1,]", also lands here and gets
            // the "valeur attendue" error.
            default:
                return number();
        }
    }

    bool literal(std::string_view word, Json v) {
        // A cut-off word such as "tru" compares unequal. Letters after a full word are left for
        // run() to refuse.
        if (t_.substr(p_, word.size()) != word) {
            error_ = fail("valeur inconnue");
            return false;
        }
        p_ += word.size();
        place(std::move(v));
        return true;
    }

    bool number() {
        // Kept for the conversion, which needs the whole number, and for pointing a range error at
        // its first byte.
        const std::size_t start = p_;
        if (p_ < t_.size() && t_[p_] == '-') {
            ++p_;
        }
        if (p_ >= t_.size() || !is_digit(t_[p_])) {
            error_ = fail("valeur attendue");
            return false;
        }
        // A leading zero stands alone: "01" is read as 0, and run() then refuses the 1 as trailing
        // text.
        if (t_[p_] == '0') {
            ++p_;
        } else {
            while (p_ < t_.size() && is_digit(t_[p_])) {
                ++p_;
            }
        }
        bool whole = true;
        if (p_ < t_.size() && t_[p_] == '.') {
            whole = false;
            ++p_;
            if (p_ >= t_.size() || !is_digit(t_[p_])) {
                error_ = fail("chiffre attendu après le point");
                return false;
            }
            while (p_ < t_.size() && is_digit(t_[p_])) {
                ++p_;
            }
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            whole = false;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) {
                ++p_;
            }
            if (p_ >= t_.size() || !is_digit(t_[p_])) {
                error_ = fail("chiffre attendu dans l'exposant");
                return false;
            }
            while (p_ < t_.size() && is_digit(t_[p_])) {
                ++p_;
            }
        }
        const char* first = t_.data() + start;
        const char* last = t_.data() + p_;
        // As the JSON library reads numbers: integers that fit 64 bits keep their sign's
        // type, anything else is a double.
        if (whole) {
            // So -5 is stored signed and 5 unsigned. 18446744073709551615 still fits, while one
            // more fails the conversion and falls through to the double below.
            if (*first == '-') {
                std::int64_t n = 0;
                if (const auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                    place(Json(n));
                    return true;
                }
            } else {
                std::uint64_t n = 0;
                if (const auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) {
                    place(Json(n));
                    return true;
                }
            }
        }
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        // A magnitude no double can hold, such as 1e400, is an error and does not become infinity.
        if (r.ec != std::errc() || r.ptr != last) {
            p_ = start;
            error_ = fail("nombre hors des limites");
            return false;
        }
        place(Json(d));
        return true;
    }

    // The four hexadecimal digits of a \u escape at p_.
    bool hex4(std::uint32_t& out) {
        // Checked before any digit is read. On failure p_ stays on the first digit, since it moves
        // only once all four are valid.
        if (p_ + 4 > t_.size()) {
            error_ = fail("échappement \\u incomplet");
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = base::hex_digit_value(t_[p_ + static_cast<std::size_t>(i)]);
            if (v < 0) {
                error_ = fail("échappement \\u invalide");
                return false;
            }
            out = out * 16 + static_cast<std::uint32_t>(v);
        }
        p_ += 4;
        return true;
    }

    // A string at p_ (its opening quote), decoded into `out`.
    bool string(std::string& out) {
        // Remembered so that an unclosed string is reported at its opening quote and not at the
        // end of the text.
        const std::size_t open_at = p_;
        ++p_;
        // Its room first: the decoded text is never longer than the written one.
        std::size_t end = p_;
        // A backslash skips the byte after it, so an escaped quote does not end the scan. With a
        // backslash as the last byte, end lands one past the size, hence the >= test below.
        while (end < t_.size() && t_[end] != '"') {
            end += t_[end] == '\\' ? 2 : 1;
        }
        if (end >= t_.size()) {
            p_ = open_at;
            error_ = fail("chaîne non fermée");
            return false;
        }
        out.reserve(out.size() + (end - p_));
        while (true) {
            // Plain printable ASCII in one go.
            std::size_t run = p_;
            while (run < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[run]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                    break;
                }
                ++run;
            }
            out.append(t_.substr(p_, run - p_));
            p_ = run;
            if (p_ >= t_.size()) {
                error_ = fail("chaîne non fermée");
                return false;
            }
            const auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return true;
            }
            // Raw control characters, a newline included, must be written as escapes in JSON.
            if (c < 0x20) {
                error_ = fail("caractère de contrôle dans une chaîne");
                return false;
            }
            if (c >= 0x80) {
                // The whole sequence is checked and copied at once; a length of 0 marks bytes that
                // are not well-formed UTF-8.
                const std::size_t n = base::well_formed_length(t_, p_);
                if (n == 0) {
                    error_ = fail("UTF-8 invalide dans une chaîne");
                    return false;
                }
                out.append(t_.substr(p_, n));
                p_ += n;
                continue;
            }
            // A backslash.
            ++p_;
            if (p_ >= t_.size()) {
                error_ = fail("chaîne non fermée");
                return false;
            }
            // The cursor moves past the letter, which puts hex4() on its first digit. The default
            // case steps back so the error points at the letter.
            const char e = t_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    // A low half is valid only after a high one, which the next branch consumes
                    // together with it.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        error_ = fail("moitié basse de paire UTF-16 sans moitié haute");
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (t_.substr(p_, 2) != "\\u" || (p_ += 2, !hex4(low)) || low < 0xDC00 || low > 0xDFFF) {
                            if (error_.empty()) {
                                error_ = fail("moitié haute de paire UTF-16 sans moitié basse");
                            }
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10U) + (low - 0xDC00);
                    }
                    base::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    --p_;
                    error_ = fail("échappement inconnu");
                    return false;
            }
        }
    }

    std::string_view t_;
    // Never passes t_.size(), which the substr calls rely on, as they throw beyond it.
    std::size_t p_ = 0;
    // Innermost last. The pointers lead into root_, so root_ must not be replaced or moved while
    // any remain.
    std::vector<Json*> open_;
    bool fresh_ = false;  // the innermost container was just opened
    // Holds a member's name until place() uses it. For a nested object that happens at its opening
    // brace, before an inner name is read.
    std::string key_;
    // Empty until the first failure, which the surrogate check in string() depends on.
    std::string error_;
    Json root_;
};

}  // namespace

// The result holds copies of the decoded strings, so text need only live for the call.
std::expected<nlohmann::ordered_json, std::string> read_json(std::string_view text) {
    return Reader(text).run();
}

}  // namespace ql::engine::nosql::redis
