// The explorer's context menus as lists of entries (text, action, colour, state, hover
// text), so what each offers is plain data; drawing walks the list.
#pragma once

#include "gui/explorer/actions.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ql::gui::explorer {

struct MenuEntry {
    enum class Kind : std::uint8_t { Item, Separator, Check, MoveSubmenu };
    Kind kind = Kind::Item;
    std::string text;  // icon, a space, the label
    std::optional<ExplorerAction> action;
    bool red = false;
    bool enabled = true;
    bool checked = false;  // Check: its state (the action carries the flipped one)
    std::string hover;
};

[[nodiscard]] std::vector<MenuEntry> folder_menu(const std::string& path);
[[nodiscard]] std::vector<MenuEntry> connection_menu(const ConnectionConfig& connection, bool open, bool connecting,
                                                     bool show_hidden);
[[nodiscard]] std::vector<MenuEntry> database_menu(const std::string& connection, const std::string& schema,
                                                   int group, bool hidden);
[[nodiscard]] std::vector<MenuEntry> table_menu(const std::string& connection, const std::string& schema,
                                                const std::string& table, const std::string& qualified);
[[nodiscard]] std::vector<MenuEntry> collection_menu(const std::string& connection, const std::string& database,
                                                     const std::string& collection);
[[nodiscard]] std::vector<MenuEntry> key_menu(const std::string& connection, std::uint8_t db, const std::string& raw,
                                              const std::string& display, std::optional<std::int64_t> ttl);
// The "Déplacer vers…" submenu of a connection.
[[nodiscard]] std::vector<MenuEntry> folder_picker(const std::string& connection, const std::string& current,
                                                   const std::vector<std::string>& all_folder_paths);

}  // namespace ql::gui::explorer
