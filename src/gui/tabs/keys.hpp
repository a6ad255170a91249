// A Redis keys tab as data: the scan (pattern, type, cursor, listed keys), the selected key
// and one page of its value, the string editor and the TTL field, and what the tab's
// actions and the jobs' answers do to it. Keys are handled by their exact bytes. No drawing.
#pragma once

#include "engine/records/result.hpp"
#include "engine/nosql/redis/edits.hpp"
#include "engine/nosql/redis/scan.hpp"
#include "engine/nosql/redis/values.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/result_grid_state.hpp"
#include "gui/worker/events.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

struct KeysState {
    std::uint8_t database = 0;
    std::string pattern_input = "*";
    std::string pattern = "*";
    std::optional<engine::nosql::redis::RedisType> type_filter;
    std::vector<engine::nosql::redis::KeyInfo> keys;
    engine::records::QueryResult keys_grid;
    // Changes whenever the key list result is rebuilt, so a reader of its cells (the value
    // panel) knows to read them again.
    std::uint64_t keys_generation = 0;
    // Its cursor row is the shown key's row (none when that key is not listed).
    ResultGridState keys_grid_state;
    // The list width the key list's columns were fitted to; 0 once the list changed.
    float keys_columns_fitted = 0.0F;
    std::uint64_t cursor = 0;
    bool scanned = false;
    bool append_next_page = false;
    bool scan_when_connected = true;
    std::optional<std::string> keys_error;
    std::optional<std::string> selected_key;
    std::optional<std::string> pending_selection;
    std::optional<engine::nosql::redis::KeyInfo> value_info;
    std::optional<engine::nosql::redis::RedisValuePage> value;
    engine::records::QueryResult value_grid;
    // The value grid is edited in place: cells, added rows and deleted rows wait here until
    // the grid's Submit.
    grid::GridState value_grid_state;
    std::uint64_t value_generation = 0;
    // The string value as text: the editor shows `string_edit`, saved as `string_text`.
    std::string string_text;
    std::string string_edit;
    // Bytes that are not UTF-8 are shown in their quoted byte form and stay read-only until
    // the user asks to edit that byte form; a plain text editor would corrupt them.
    bool string_bytes_only = false;
    bool string_byte_form = false;
    // A large string is shown as a read-only preview of its beginning until the user asks
    // for the whole value in the editor; the value read stays whole in `value`.
    bool string_preview = false;
    // The string as indented JSON below the editor, for the text it was made from.
    std::optional<std::string> string_json;
    std::optional<std::string> string_json_of;
    std::string ttl_input;
    std::uint64_t value_offset = 0;
    std::optional<std::string> value_error;
    bool close_after_save = false;
};

[[nodiscard]] KeysState new_keys_state(std::uint8_t database);

namespace keys_action {
struct LoadPage {
    bool append = false;
};
struct LoadValue {
    std::uint64_t offset = 0;
};
struct AskDiscardChanges {};
struct SaveValueEdits {};
struct SaveString {};
struct ApplyTtl {
    std::optional<std::int64_t> seconds;
};
struct RenameKey {};
struct DeleteKey {};
struct NewKey {};
struct SaveSucceeded {
    std::uint64_t count = 0;
};
struct SaveFailed {
    std::string error;
};
}  // namespace keys_action
using KeysAction = std::variant<keys_action::LoadPage, keys_action::LoadValue, keys_action::AskDiscardChanges,
                                keys_action::SaveValueEdits, keys_action::SaveString, keys_action::ApplyTtl,
                                keys_action::RenameKey, keys_action::DeleteKey, keys_action::NewKey,
                                keys_action::SaveSucceeded, keys_action::SaveFailed>;

// What a save sends: the selected key's exact bytes and its edits.
struct KeySaveRequest {
    std::string key;
    std::vector<engine::nosql::redis::RedisEdit> edits;
};

[[nodiscard]] engine::records::QueryResult redis_keys_grid(
    const std::vector<engine::nosql::redis::KeyInfo>& keys);
// "{n} clé{s}{ (scan non terminé)}" under the key list.
[[nodiscard]] std::string scan_footer_text(const KeysState& state);
[[nodiscard]] bool can_load_more(const KeysState& state);
[[nodiscard]] float keys_list_width(float available);
// The key list's column widths (key, type, TTL, size) in a list `width` points wide: type,
// TTL and size as wide as their widest text (header included, `text_width` measures one)
// plus the cell padding; the key column takes what is left, at least the grid's minimum.
[[nodiscard]] std::array<float, 4> keys_list_columns(
    const engine::records::QueryResult& grid, float width,
    const std::function<float(std::string_view)>& text_width);
// The row of the key the value view shows, none when no key is shown or it is not listed.
[[nodiscard]] std::optional<std::size_t> shown_key_row(const KeysState& state);
// Puts the key list's highlight on the shown key's row, or on none.
void follow_shown_key(KeysState& state);
// What an untouched cell of a row added to the value grid shows, by column: a stream
// entry's id is left to the server, "*".
[[nodiscard]] std::span<const std::string_view> value_grid_unset_labels(const KeysState& state);

// The search button: the applied pattern is the trimmed input, "*" when blank.
keys_action::LoadPage start_key_search(KeysState& state);

// The value grid holds pending changes, or the string editor differs from the loaded text.
[[nodiscard]] bool has_unsaved_value_edits(const KeysState& state);
// What settles the tab's unsaved edits: the string editor's text first, else the value
// grid's pending changes; none when nothing waits.
[[nodiscard]] std::optional<KeysAction> keys_tab_next_action(const KeysState& state);
// The shown key is of a module type: its facts are known and its value is never read.
[[nodiscard]] bool is_module_key(const KeysState& state);
// The value view has what it shows below the TTL row: a value page, or a module key's facts.
[[nodiscard]] bool key_value_shown(const KeysState& state);
// The value grid accepts edits: a collection value (list, set, zset, hash, stream) and its
// facts are loaded, and neither a value read nor a save runs.
[[nodiscard]] bool value_grid_editable(const KeysState& state, bool writable, bool value_loading);
// The value grid's pending changes as a save request (the open cell edit is kept first);
// none without changes. A change the key's type cannot take sets `value_error` and gives
// none, so nothing is sent.
[[nodiscard]] std::optional<KeySaveRequest> value_grid_save_request(KeysState& state);

// Selecting a key row; none when it is already selected. With pending value edits the key
// waits in `pending_selection` and the discard must be confirmed first.
[[nodiscard]] std::optional<KeysAction> select_key_or_confirm(KeysState& state, const std::string& key);
keys_action::LoadValue select_key(KeysState& state, const std::string& key);
[[nodiscard]] std::optional<KeySaveRequest> key_value_target(const KeysState& state,
                                                             std::vector<engine::nosql::redis::RedisEdit> edits);

// The TTL field: blank = persistent, else a positive whole number of seconds.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> parse_ttl_input(std::string_view text);
// The string editor's text as the bytes to save, or why it cannot be saved.
[[nodiscard]] std::expected<std::string, std::string> string_edit_bytes(const KeysState& state);
// Whether the string editor accepts typing.
[[nodiscard]] bool string_editable(const KeysState& state);
// Puts the whole previewed string in the editor.
void edit_whole_string(KeysState& state);

// The jobs' answers.
void apply_keys_page(KeysState& state, std::expected<worker::KeyList, std::string> result);
void apply_key_value(KeysState& state, const std::string& key, std::expected<worker::KeyValueResult, std::string> value);
// A save's end; the action to apply next (SaveSucceeded or SaveFailed).
[[nodiscard]] KeysAction apply_key_save(KeysState& state, const std::expected<std::uint64_t, std::string>& result);

}  // namespace ql::gui::tabs
