/*
 * Offers completions from the text left of the cursor, looking at the current line alone. The line
 * is cut into finished words and the prefix still being typed, and the number of finished words
 * picks the list: none gives command names, one gives database numbers or known keys depending on
 * the command, more gives nothing. Key names come from the caller, so no server is asked.
 */
#include "engine/nosql/redis/complete.hpp"

#include <algorithm>

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::redis {

namespace {

// Changes ASCII letters only; the bytes of a multi-byte UTF-8 character lie outside a-z and pass
// unchanged.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Words of the line cut at Unicode white space; `ends_in_space` when the last character is one.
std::vector<std::string_view> line_words(std::string_view line, bool& ends_in_space) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    // Starts as true so that an empty line counts as "no word begun" and leaves the prefix empty.
    ends_in_space = true;
    for (std::size_t i = 0; i < line.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_char_at(line, i, cp);
        // A byte that does not decode counts as one character that is not white space, so the loop
        // always moves forward.
        if (len == 0) {
            len = 1;
            cp = 0xFFFD;
        }
        const bool space = sql::scan::is_white_space(cp);
        if (space && start != std::string_view::npos) {
            words.push_back(line.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        ends_in_space = space;
        i += len;
    }
    if (start != std::string_view::npos) {
        words.push_back(line.substr(start));
    }
    return words;
}

}  // namespace

sql::CompletionOutcome complete_redis(std::string_view text, std::size_t cursor,
                                      const std::vector<std::string>& known_keys) {
    sql::CompletionOutcome outcome;
    cursor = std::min(cursor, text.size());
    // A cursor on a continuation byte sits inside a character.
    if (cursor < text.size() && (static_cast<unsigned char>(text[cursor]) & 0xC0) == 0x80) {
        return outcome;
    }
    const std::size_t line_start = text.substr(0, cursor).rfind('\n');
    const std::string_view line =
        text.substr(line_start == std::string_view::npos ? 0 : line_start + 1,
                    cursor - (line_start == std::string_view::npos ? 0 : line_start + 1));
    const std::string_view lead = sql::scan::trim_white_space_start(line);
    if (lead.starts_with('#') || lead.starts_with("//")) {
        return outcome;
    }
    bool ends_in_space = true;
    std::vector<std::string_view> words = line_words(line, ends_in_space);
    std::string_view prefix;
    // "GET us" gives the word GET and the prefix "us"; "GET " gives the same word and an empty
    // prefix, which matches every candidate.
    if (!ends_in_space && !words.empty()) {
        prefix = words.back();
        words.pop_back();
    }
    if (words.empty()) {
        const std::string upper = ascii_upper(prefix);
        for (const auto& command : REDIS_COMMANDS) {
            if (command.name.starts_with(upper)) {
                outcome.items.push_back({std::string(command.name), std::string(command.synopsis),
                                         std::string(command.name), sql::CompletionKind::Keyword});
            }
        }
        return outcome;
    }
    if (words.size() != 1) {
        return outcome;
    }
    const std::string command = ascii_upper(words[0]);
    if (command == "SELECT") {
        for (int n = 0; n <= 15; ++n) {
            const std::string number = std::to_string(n);
            if (number.starts_with(prefix)) {
                outcome.items.push_back({number, "base", number, sql::CompletionKind::Schema});
            }
        }
        return outcome;
    }
    const auto info = std::ranges::find(REDIS_COMMANDS, std::string_view(command), &RedisCommandInfo::name);
    if (info == REDIS_COMMANDS.end() || !info->takes_key) {
        return outcome;
    }
    // Opening quotes are not part of the key, so "us typed after a quote still matches user:1. A
    // prefix made of quotes alone matches like an empty one.
    const std::size_t quotes = prefix.find_first_not_of("\"'");
    const std::string_view typed = quotes == std::string_view::npos ? std::string_view() : prefix.substr(quotes);
    std::vector<std::string_view> keys;
    for (const auto& key : known_keys) {
        // A key already typed in full is left out, as there is nothing to add.
        if (key.starts_with(typed) && key != typed) {
            keys.push_back(key);
        }
    }
    std::ranges::sort(keys);
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto key : keys) {
        // The label shows the raw key while the inserted text is its quoted form, so that a key
        // with a space stays one word.
        outcome.items.push_back({std::string(key), "clé", quote_cli_arg(key), sql::CompletionKind::Table});
    }
    return outcome;
}

}  // namespace ql::engine::nosql::redis
