/*
 * Ranks tables against typed text. Query and name are lower-cased into code points, then matched
 * as prefix, substring or scattered letters; the score's range tells the kind of match, so sorting
 * by score sorts by kind first. Results are positions in the caller's vector and hold only while
 * that vector keeps its order.
 */
#include "gui/dialogs/table_search/table_search.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace ql::gui::dialogs {

namespace {

// Code points, each lower-cased in full (one may give several).
std::u32string lowered(std::string_view text) {
    const icu::UnicodeString lower =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size()))).toLower(icu::Locale::getRoot());
    std::u32string out;
    for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(lower.char32At(i)));
    }
    return out;
}

}  // namespace

std::optional<std::uint32_t> table_match_score(std::string_view query, std::string_view candidate) {
    const std::u32string q = lowered(query);
    if (q.empty()) {
        return 0;
    }
    const std::u32string c = lowered(candidate);
    if (c.size() >= q.size()) {
        if (c.starts_with(q)) {
            return static_cast<std::uint32_t>(std::min<std::size_t>(c.size() - q.size(), 9999));
        }
        if (const auto at = c.find(q); at != std::u32string::npos) {
            // Stays under the scattered band whatever the lengths: at most 10000 + 99 * 100 + 99 =
            // 19999. Position outweighs extra length.
            return static_cast<std::uint32_t>(10000 + std::min<std::size_t>(at, 99) * 100 +
                                              std::min<std::size_t>(c.size() - q.size(), 99));
        }
    }
    std::size_t pos = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    // Each letter takes the leftmost place still free, which need not give the tightest span: "ac"
    // in "a_abc" runs from 0 to 4 and counts 3 gaps, not 1.
    for (const char32_t ch : q) {
        const auto at = c.find(ch, pos);
        if (at == std::u32string::npos) {
            return std::nullopt;
        }
        if (!first) {
            first = at;
        }
        last = at;
        pos = at + 1;
    }
    const std::size_t gaps = (last + 1 - *first) - q.size();
    return static_cast<std::uint32_t>(20000 + std::min<std::size_t>(gaps, 9999));
}

std::vector<std::size_t> search_tables(std::string_view query, const std::vector<TableSearchEntry>& tables) {
    std::vector<std::pair<std::uint32_t, std::size_t>> scored;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        auto score = table_match_score(query, tables[i].table);
        if (!score) {
            // The qualified name is tried only once the bare one fails. Bare scores end at 29999,
            // so the 100000 added below puts these matches after all of those.
            score = table_match_score(query, fmt::format("{}.{}", tables[i].schema, tables[i].table));
            if (!score) {
                continue;
            }
            *score += 100000;
        }
        scored.emplace_back(*score, i);
    }
    // Equal scores fall back to the byte order of the table name; equal names keep their input
    // order, hence the stable sort.
    std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return tables[a.second].table < tables[b.second].table;
    });
    std::vector<std::size_t> out;
    out.reserve(scored.size());
    for (const auto& [score, index] : scored) {
        out.push_back(index);
    }
    return out;
}

TableSearchPopup open_table_search(std::vector<TableSearchEntry> tables) {
    TableSearchPopup popup;
    popup.tables = std::move(tables);
    // The parameter has been moved from by now, so the search must read the popup's own vector,
    // which the indices refer to.
    popup.matches = search_tables("", popup.tables);
    return popup;
}

}  // namespace ql::gui::dialogs
