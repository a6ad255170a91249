// The history popup's state and its search: the matching runs, newest first, each with a
// one-line summary, recomputed only when the search text or the history changed.
#pragma once

#include "engine/services/history.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui::dialogs {

struct HistoryRow {
    std::size_t index = 0;  // into the history, oldest first
    std::string summary;
};

struct HistoryFilterCache {
    std::vector<HistoryRow> rows;
    std::optional<std::string> search;
    std::uint64_t revision = 0;
};

struct HistoryPopup {
    std::optional<std::size_t> selected;
    std::string search;
    HistoryFilterCache filter_cache;
    std::size_t cursor = 0;
    bool focus_search = true;
};

// The one-line form of a statement: leading comments skipped, white space runs joined by
// one space, cut at 240 characters with "…".
[[nodiscard]] std::string history_summary_text(std::string_view sql);
[[nodiscard]] const std::vector<HistoryRow>& history_filtered(HistoryFilterCache& cache,
                                                              const engine::services::History& history,
                                                              std::uint64_t revision, const std::string& search);
// "à l'instant", "il y a {} min", "il y a {} h", "il y a {} j".
[[nodiscard]] std::string history_age(std::uint64_t now, std::uint64_t at);
// "%d/%m/%Y %H:%M:%S" in local time; empty when the time cannot be shown.
[[nodiscard]] std::string history_date(std::uint64_t at);

}  // namespace ql::gui::dialogs
