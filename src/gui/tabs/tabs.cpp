/*
 * Changes the tab list through the references a TabList carries, so passing it by value still
 * updates the caller's vector, active index and next id. The console helpers count in bytes:
 * replace_console_range snaps both ends with floor_char_boundary before it edits the text, then
 * flags the caret for the editor.
 */
#include "gui/tabs/tabs.hpp"

#include <algorithm>

namespace ql::gui::tabs {

TabId add_tab(TabList list, std::string connection, std::string title, TabKind kind) {
    Tab tab;
    tab.id = list.next_id++;
    tab.connection = std::move(connection);
    tab.title = std::move(title);
    tab.kind = std::move(kind);
    list.tabs.push_back(std::move(tab));
    list.active = list.tabs.size() - 1;
    return list.tabs.back().id;
}

std::optional<Tab> remove_tab(TabList list, std::size_t index) {
    if (index >= list.tabs.size()) {
        return std::nullopt;
    }
    Tab removed = std::move(list.tabs[index]);
    list.tabs.erase(list.tabs.begin() + static_cast<std::ptrdiff_t>(index));
    // The tabs behind the removed one slide down: with 2 active, removing 0 makes it 1, still the
    // same tab.
    if (index < list.active) {
        --list.active;
    }
    list.active = std::min(list.active, list.tabs.empty() ? std::size_t{0} : list.tabs.size() - 1);
    return removed;
}

ConsoleState new_console_state(std::string text, std::size_t cursor) {
    ConsoleState console;
    // The clamp needs the text's size, so it comes before the move.
    console.cursor = std::min(cursor, text.size());
    console.text = std::move(text);
    return console;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t byte) {
    byte = std::min(byte, text.size());
    // Bytes 10xxxxxx continue a character: in "a€b", byte 3 steps back to 1. The text's end is
    // already a boundary and is not read.
    while (byte > 0 && byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0U) == 0x80U) {
        --byte;
    }
    return byte;
}

void replace_console_range(ConsoleState& console, std::string_view inserted) {
    auto [start, end] = console.selection.value_or(std::pair{console.cursor, console.cursor});
    start = floor_char_boundary(console.text, start);
    end = floor_char_boundary(console.text, end);
    if (end < start) {
        std::swap(start, end);
    }
    console.text.replace(start, end - start, inserted);
    console.cursor = start + inserted.size();
    console.selection.reset();
    console.modified = true;
    console.cursor_pending = true;
}

std::size_t char_to_byte_index(std::string_view text, std::size_t index) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            if (chars == index) {
                return i;
            }
            ++chars;
        }
    }
    return text.size();
}

std::optional<std::string> row_busy_label(const ConsoleState& console, const ResultBlock& block, bool running) {
    if (console.submitting_block == block.id) {
        return "Envoi en cours…";
    }
    // While one block loads, the others show no label, even during a run.
    if (console.loading_block) {
        return console.loading_block == block.id ? std::optional<std::string>("Chargement…") : std::nullopt;
    }
    if (running && !block.pinned) {
        return "Chargement…";
    }
    return std::nullopt;
}

}  // namespace ql::gui::tabs
