// The query history of the window front end: the in-memory list of runs (newest last,
// at most 500), its file "history.json", and the search of the history dialog.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config/persisted.hpp"

namespace ql::engine::services {

using config::HistoryEntry;

inline constexpr std::size_t HISTORY_LIMIT = 500;

// Oldest first. A deque so that dropping the oldest of a full list stays O(1).
struct History {
    std::deque<HistoryEntry> entries;
    std::filesystem::path path;
};

// "history.json" in the configuration folder; without one, a file in a private per-user
// folder (0700, ours) under TMPDIR or "/tmp". Fails when that folder exists but is not a
// real folder owned by us and closed to others: another user could read or plant it.
[[nodiscard]] std::expected<std::filesystem::path, std::string> history_path();

// The history saved at `path`, run through add_history_entry one by one. No file gives an
// empty history; a file that is not a regular file or is too large (a FIFO there would
// block the reader forever), or cannot be read or parsed, gives the error.
[[nodiscard]] std::expected<History, std::string> read_history(std::filesystem::path path);

// The same with every failure giving an empty history, silently; the next save replaces it.
[[nodiscard]] History load_history(std::filesystem::path path);

// Normalises line ends, merges a repeat of the newest entry, and keeps the newest 500.
void add_history_entry(History& history, HistoryEntry entry);

// The list as the file holds it: a pretty-printed JSON array, no final line feed.
[[nodiscard]] std::string history_to_json(const History& history);

// Replaces the file atomically (mode 0600); the system's error on failure. Takes only the
// history, so a background writer can save a copy while the window goes on.
[[nodiscard]] std::expected<void, std::string> save_history(const History& history);

// True when every (lower-cased) word occurs in the entry's lower-cased sql, a line feed
// and its connection name.
[[nodiscard]] bool history_entry_matches(const HistoryEntry& entry, const std::vector<std::string>& words);

// Positions of the matching entries, newest first, computed as the caller walks them.
// The history must outlive the returned view.
[[nodiscard]] inline auto history_search_matches(const History& history, std::vector<std::string> words) {
    return std::views::iota(std::size_t{0}, history.entries.size()) | std::views::reverse |
           std::views::filter([&history, words = std::move(words)](std::size_t i) {
               return history_entry_matches(history.entries[i], words);
           });
}

}  // namespace ql::engine::services
