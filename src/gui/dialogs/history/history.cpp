/*
 * Turns stored runs into what the history list shows: a short summary line, an age and a local
 * date, plus the cached list of rows matching a search. Filtering splits the search into
 * lower-cased words, asks the history service for matching indices and summarises each match. The
 * text loops here walk UTF-8 one character at a time, so limits count characters and no cut falls
 * inside one.
 */
#include "gui/dialogs/history/history.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace ql::gui::dialogs {

namespace {

// Bounds the input scanned, at eight times the output limit, which leaves room for leading
// comments and long white space runs.
constexpr std::size_t SUMMARY_INPUT_CHARS = 1920;
constexpr std::size_t SUMMARY_CHARS = 240;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_leading_comments(std::string_view text) {
    for (;;) {
        while (!text.empty() && ascii_space(text.front())) {
            text.remove_prefix(1);
        }
        if (text.size() < 2) {
            return text;
        }
        if (text.starts_with("--")) {
            const auto eol = text.find('\n');
            text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        } else if (text.starts_with("/*")) {
            const auto end = text.find("*/", 2);
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
        } else {
            return text;
        }
    }
}

// The words of `text` split at Unicode white space.
std::vector<std::string> unicode_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t len = base::decode_utf8(text, pos, cp, truncated);
        // A decode length of zero still advances one byte, otherwise the loop would never end.
        const std::size_t step = len == 0 ? 1 : len;
        if (u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0) {
            if (!current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.append(text.substr(pos, step));
        }
        pos += step;
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

}  // namespace

std::string history_summary_text(std::string_view sql) {
    // Cut on a character boundary before anything else, so a huge statement costs little.
    std::size_t cut = 0;
    std::size_t chars = 0;
    while (cut < sql.size() && chars < SUMMARY_INPUT_CHARS) {
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t len = base::decode_utf8(sql, cut, cp, truncated);
        cut += len == 0 ? 1 : len;
        ++chars;
    }
    const std::string_view head = sql.substr(0, cut);
    std::string_view body = skip_leading_comments(head);
    // Also true for an empty body, so a statement made only of comments, or whose opening comment
    // outlasts the scanned part, is summarised by the comment text instead of a blank row.
    if (std::all_of(body.begin(), body.end(), ascii_space)) {
        body = head;
    }
    std::string out;
    std::size_t out_chars = 0;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < body.size()) {
        if (ascii_space(body[pos])) {
            // White space is only remembered here and written before the next visible character,
            // which drops it at both ends.
            pending_space = !out.empty();
            ++pos;
            continue;
        }
        if (pending_space) {
            if (out_chars == SUMMARY_CHARS) {
                return out + "…";
            }
            out.push_back(' ');
            ++out_chars;
            pending_space = false;
        }
        // Reached only with another visible character in hand, so a text of exactly 240 characters
        // gets no ellipsis.
        if (out_chars == SUMMARY_CHARS) {
            return out + "…";
        }
        char32_t cp = 0;
        bool truncated = false;
        const std::size_t len = base::decode_utf8(body, pos, cp, truncated);
        const std::size_t step = len == 0 ? 1 : len;
        out.append(body.substr(pos, step));
        ++out_chars;
        pos += step;
    }
    return out;
}

// The key is the search text and revision, not the history itself: a changed history needs a new
// revision to be noticed. The returned reference points into the cache, and the next recomputation
// overwrites its rows.
const std::vector<HistoryRow>& history_filtered(HistoryFilterCache& cache, const engine::services::History& history,
                                                std::uint64_t revision, const std::string& search) {
    if (cache.search && *cache.search == search && cache.revision == revision) {
        return cache.rows;
    }
    std::vector<std::string> words = unicode_words(search);
    for (auto& word : words) {
        word = base::unicode_lower(word);
    }
    cache.rows.clear();
    for (const std::size_t index : engine::services::history_search_matches(history, std::move(words))) {
        cache.rows.push_back(HistoryRow{index, history_summary_text(history.entries[index].sql)});
    }
    cache.search = search;
    cache.revision = revision;
    return cache.rows;
}

// A time ahead of the clock counts as zero seconds. Divisions round down: 3599 s gives 59 min,
// 86399 s gives 23 h and 90000 s gives 1 j.
std::string history_age(std::uint64_t now, std::uint64_t at) {
    const std::uint64_t s = at > now ? 0 : now - at;
    if (s <= 59) {
        return "à l'instant";
    }
    if (s <= 3599) {
        return fmt::format("il y a {} min", s / 60);
    }
    if (s <= 86399) {
        return fmt::format("il y a {} h", s / 3600);
    }
    return fmt::format("il y a {} j", s / 86400);
}

std::string history_date(std::uint64_t at) {
    // Larger values would not fit the signed conversion below.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        return {};
    }
    const auto t = static_cast<std::time_t>(at);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return {};
    }
    char buffer[64];
    const auto n = std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M:%S", &local);
    return std::string(buffer, n);
}

}  // namespace ql::gui::dialogs
