// The saved console tabs of both front ends: the file "queries.toml" in the configuration
// folder and the small tab-list operations they share.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "engine/config/persisted.hpp"

namespace ql::engine::services {

using config::QueryTab;
using config::QueryTabsState;

// "queries.toml" in the configuration folder, or the folder's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> query_tabs_path();

// The saved state; a missing file gives one default tab. Every tab loads unmodified, an
// empty list gets the default tab, and an active tab or caret the file places out of
// range (or inside a character) is brought back to the nearest valid place.
[[nodiscard]] std::expected<QueryTabsState, std::string> load_query_tabs();

// Replaces the file atomically (mode 0600); the error on failure.
[[nodiscard]] std::expected<void, std::string> save_query_tabs(const QueryTabsState& state);

// The state as the file holds it: `active_tab`, then one [[tabs]] table per tab.
[[nodiscard]] std::string query_tabs_to_toml(const QueryTabsState& state);

// "Query 1", empty, caret 0, unmodified, unbound.
[[nodiscard]] QueryTab default_query_tab();

// Appends "Query {count}" and makes it active.
void new_query_tab(QueryTabsState& state);

// Removes the active tab unless it is the only one; false when nothing was closed.
[[nodiscard]] bool close_active_tab(QueryTabsState& state);

}  // namespace ql::engine::services
