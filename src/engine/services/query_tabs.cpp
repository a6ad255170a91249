// Reading and writing "queries.toml" and the tab-list operations.
#include "engine/services/query_tabs.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace ql::engine::services {

namespace {

// Saved consoles hold whole scripts, yet nothing near this.
constexpr std::size_t MAX_QUERY_TABS_BYTES = std::size_t{64} << 20;

namespace stdfs = std::filesystem;

// A caret inside the text and on the first byte of a character: a hand-edited or stale
// file must not put the editors' caret past the end or in the middle of a character.
std::uint64_t clamp_cursor(const std::string& text, std::uint64_t cursor) {
    std::size_t pos = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, text.size()));
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
        --pos;
    }
    return pos;
}

std::uint64_t clamp_active(const QueryTabsState& state) {
    return state.tabs.empty() ? 0 : std::min<std::uint64_t>(state.active_tab, state.tabs.size() - 1);
}

// TOML files must be UTF-8: stray bytes become U+FFFD rather than making the whole file
// unreadable.
void append_toml_string(std::string& out, std::string_view raw) {
    out += config::toml_basic_string(base::is_valid_utf8(raw) ? std::string(raw) : base::utf8_lossy(raw));
}


}  // namespace

std::expected<stdfs::path, std::string> query_tabs_path() {
    auto dir = base::config_dir();
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return *dir / "queries.toml";
}

std::expected<QueryTabsState, std::string> load_query_tabs() {
    auto path = query_tabs_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return QueryTabsState{{default_query_tab()}, 0};
        }
        return std::unexpected(std::generic_category().message(errno));
    }
    auto text = base::read_settings_file(*path, MAX_QUERY_TABS_BYTES);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto state = config::query_tabs_from_toml(*text);
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    for (QueryTab& tab : state->tabs) {
        tab.is_modified = false;
        tab.cursor_position = clamp_cursor(tab.query, tab.cursor_position);
    }
    if (state->tabs.empty()) {
        state->tabs.push_back(default_query_tab());
    }
    state->active_tab = clamp_active(*state);
    return std::move(*state);
}

std::string query_tabs_to_toml(const QueryTabsState& state) {
    // Written by hand: the TOML library orders keys alphabetically, the file keeps the
    // fields' order.
    std::string out = fmt::format("active_tab = {}\n", clamp_active(state));
    for (const QueryTab& tab : state.tabs) {
        out += "\n[[tabs]]\nname = ";
        append_toml_string(out, tab.name);
        out += "\nquery = ";
        append_toml_string(out, tab.query);
        out += fmt::format("\ncursor_position = {}\nis_modified = {}\n",
                           clamp_cursor(tab.query, tab.cursor_position), tab.is_modified);
        if (tab.connection) {
            out += "connection = ";
            append_toml_string(out, *tab.connection);
            out += '\n';
        }
        if (tab.nosql_scope) {
            out += "nosql_scope = ";
            append_toml_string(out, *tab.nosql_scope);
            out += '\n';
        }
    }
    return out;
}

std::expected<void, std::string> save_query_tabs(const QueryTabsState& state) {
    auto path = query_tabs_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    return base::write_atomic(*path, query_tabs_to_toml(state));
}

QueryTab default_query_tab() {
    return QueryTab{"Query 1", "", 0, false, std::nullopt, std::nullopt};
}

void new_query_tab(QueryTabsState& state) {
    state.tabs.push_back(
        QueryTab{fmt::format("Query {}", state.tabs.size() + 1), "", 0, false, std::nullopt, std::nullopt});
    state.active_tab = state.tabs.size() - 1;
}

bool close_active_tab(QueryTabsState& state) {
    if (state.tabs.size() < 2) {
        return false;
    }
    // An active tab already out of range closes the last one, like the front ends show it.
    const std::size_t active = static_cast<std::size_t>(clamp_active(state));
    state.tabs.erase(state.tabs.begin() + static_cast<std::ptrdiff_t>(active));
    if (state.active_tab >= state.tabs.size()) {
        state.active_tab = state.tabs.size() - 1;
    }
    return true;
}

}  // namespace ql::engine::services
