#include "engine/nosql/redis/cli.hpp"

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

constexpr std::string_view UNCLOSED = "Guillemets non fermés";

// Five bytes only: a vertical tab belongs to the word.
bool is_cli_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Two hexadecimal digits, either case, and nothing else (no sign).
bool hex_byte(std::string_view two, unsigned char& out) noexcept {
    const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), out, 16);
    return error == std::errc() && end == two.data() + two.size() && two.front() != '-' && two.front() != '+';
}

}  // namespace

std::expected<std::size_t, std::string> check_after_closing_quote(std::string_view line, std::size_t pos) {
    if (pos >= line.size() || is_cli_space(line[pos])) {
        return pos;
    }
    return std::unexpected(std::string("Un guillemet fermant doit être suivi d'un espace"));
}

std::expected<std::vector<std::string>, std::string> tokenize_cli_line(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && is_cli_space(line[i])) {
            ++i;
        }
        if (i >= n) {
            return words;
        }
        std::string word;
        bool ended = false;
        // After a closing quote at i: the word must end there.
        const auto close_quote = [&]() -> std::optional<std::string> {
            auto after = check_after_closing_quote(line, i + 1);
            if (!after) {
                return std::move(after.error());
            }
            i = *after;
            ended = true;
            return std::nullopt;
        };
        while (!ended && i < n) {
            const char c = line[i];
            if (c == '"') {
                ++i;
                while (true) {
                    if (i >= n) {
                        return std::unexpected(std::string(UNCLOSED));
                    }
                    const char d = line[i];
                    if (d == '\\') {
                        if (i + 1 >= n) {
                            return std::unexpected(std::string(UNCLOSED));
                        }
                        const char e = line[i + 1];
                        switch (e) {
                            case 'a': word += '\a'; i += 2; continue;
                            case 'b': word += '\b'; i += 2; continue;
                            case 'n': word += '\n'; i += 2; continue;
                            case 'r': word += '\r'; i += 2; continue;
                            case 't': word += '\t'; i += 2; continue;
                            case 'x':
                                if (unsigned char byte = 0; i + 3 < n && hex_byte(line.substr(i + 2, 2), byte)) {
                                    word += static_cast<char>(byte);
                                    i += 4;
                                } else {
                                    word += 'x';
                                    i += 2;
                                }
                                continue;
                            default: word += e; i += 2; continue;
                        }
                    }
                    if (d == '"') {
                        if (auto refused = close_quote()) {
                            return std::unexpected(std::move(*refused));
                        }
                        break;
                    }
                    word += d;
                    ++i;
                }
            } else if (c == '\'') {
                ++i;
                while (true) {
                    if (i >= n) {
                        return std::unexpected(std::string(UNCLOSED));
                    }
                    const char d = line[i];
                    if (d == '\\' && i + 1 < n && line[i + 1] == '\'') {
                        word += '\'';
                        i += 2;
                        continue;
                    }
                    if (d == '\'') {
                        if (auto refused = close_quote()) {
                            return std::unexpected(std::move(*refused));
                        }
                        break;
                    }
                    word += d;
                    ++i;
                }
            } else if (is_cli_space(c)) {
                ended = true;
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(std::move(word));
    }
}

std::string quote_cli_arg(std::string_view word) {
    if (word.empty() || !base::is_valid_utf8(word)) {
        return quote_bytes(word);
    }
    for (std::size_t i = 0; i < word.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8_char_at(word, i, cp);
        if (sql::scan::is_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '\'') {
            return quote_bytes(word);
        }
        i += len;
    }
    return std::string(word);
}

}  // namespace ql::engine::nosql::redis
