/*
 * Turns gestures in the keys tab and the answers of background jobs into changes of one KeysState,
 * and hands back small action values naming the work that comes next; no server call is made here.
 * A page of keys is stored in `keys`, drawn through a text grid built from it, and the highlight
 * is then put back on the selected key. Selecting a key drops the previous value and its edits and
 * asks for offset 0; the answer is applied only if that key is still selected. Edits leave as a
 * KeySaveRequest, and the save's result either drops the grid changes or keeps them for another
 * try.
 */
#include "gui/tabs/keys.hpp"

#include "base/text.hpp"
#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/nosql/redis/grids.hpp"
#include "gui/grid/state.hpp"
#include "engine/sql/scan_chars.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace ql::gui::tabs {

namespace redis = engine::nosql::redis;

namespace {

// A cell's text starts 4 points in; as much again on the right, and room for the header's
// stronger face.
constexpr float kCellPadding = 16.0F;
// The grid keeps no column narrower than this.
constexpr float kMinColumnWidth = 40.0F;

// Must run after every change to `keys`: shown_key_row finds an index in `keys` and uses it as a
// row of this grid, so the two have to match. The new generation and the zero width mark cell
// readers and the column fit as out of date.
void rebuild_keys_grid(KeysState& state) {
    state.keys_grid = redis_keys_grid(state.keys);
    state.keys_generation = grid::next_result_generation();
    state.keys_columns_fitted = 0.0F;
}

}  // namespace

KeysState new_keys_state(std::uint8_t database) {
    KeysState state;
    state.database = database;
    state.keys_grid = redis_keys_grid({});
    state.keys_generation = grid::next_result_generation();
    return state;
}

// Appends one row per key in the order given, without sorting or filtering, so a grid row number
// is also an index into `keys`. An empty list still gives the four headers.
engine::records::QueryResult redis_keys_grid(const std::vector<redis::KeyInfo>& keys) {
    engine::records::QueryResult grid;
    for (const char* name : {"clé", "type", "TTL", "taille"}) {
        grid.columns.push_back(engine::records::Column{name, "text", true, false});
    }
    for (const auto& key : keys) {
        // Display text only; saves and lookups use the bytes in KeyInfo. The row below is passed
        // as views into these four strings, so they need names that outlive the call.
        const std::string shown = redis::display_bytes(key.key);
        const std::string type = redis::redis_type_name(key.key_type);
        const std::string ttl = key.ttl ? fmt::format("{} s", *key.ttl) : std::string("persistante");
        // An unknown size gives an empty cell, which keeps it apart from a size of 0.
        const std::string size = key.size ? std::to_string(*key.size) : std::string();
        grid.rows.append_row({std::string_view(shown), std::string_view(type), std::string_view(ttl),
                              std::string_view(size)});
    }
    grid.rows_affected = keys.size();
    return grid;
}

// A cursor of 0 means both "not started" and, in an answer to SCAN, "finished". `scanned` tells
// the two apart.
bool can_load_more(const KeysState& state) {
    return state.scanned && state.cursor != 0;
}

std::string scan_footer_text(const KeysState& state) {
    return fmt::format("{} clé{}{}", state.keys.size(), state.keys.size() == 1 ? "" : "s",
                       can_load_more(state) ? " (scan non terminé)" : "");
}

// The list takes 42% of the room within limits: 400 gives 168, raised to 240; 1000 gives 420; 2000
// gives 840, cut to 560.
float keys_list_width(float available) {
    return std::clamp(0.42F * available, 240.0F, 560.0F);
}

// With 7 points a character, "string", "persistante" and "taille" need 58, 93 and 58 points, 209
// in all. A width of 420 leaves 211 for the key; a width of 240 leaves 31, raised to 40, so the
// columns then add up to more than the list.
std::array<float, 4> keys_list_columns(const engine::records::QueryResult& grid, float width,
                                       const std::function<float(std::string_view)>& text_width) {
    std::array<float, 4> widths{};
    float fixed = 0.0F;
    // Column 0 is skipped because it gets the remainder. The second bound covers a grid with fewer
    // columns, whose missing widths stay 0.
    for (std::size_t column = 1; column < widths.size() && column < grid.columns.size(); ++column) {
        float widest = text_width(grid.columns[column].name);
        for (std::size_t row = 0; row < grid.rows.size(); ++row) {
            widest = std::max(widest, text_width(grid.rows[row][column]));
        }
        widths[column] = std::max(widest + kCellPadding, kMinColumnWidth);
        fixed += widths[column];
    }
    widths[0] = std::max(width - fixed, kMinColumnWidth);
    return widths;
}

std::optional<std::size_t> shown_key_row(const KeysState& state) {
    if (!state.selected_key) {
        return std::nullopt;
    }
    // Compares exact bytes. SCAN can return a key more than once and pages are appended as they
    // come, so the first match wins.
    const auto found = std::ranges::find(state.keys, *state.selected_key, &redis::KeyInfo::key);
    if (found == state.keys.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - state.keys.begin());
}

void follow_shown_key(KeysState& state) {
    auto& cursor = state.keys_grid_state;
    cursor.cursor_row = shown_key_row(state);
    // Row and column are set or cleared together. A column already chosen is kept, otherwise the
    // first is used.
    cursor.cursor_column = cursor.cursor_row ? std::optional<std::size_t>(cursor.cursor_column.value_or(0))
                                             : std::nullopt;
}

std::span<const std::string_view> value_grid_unset_labels(const KeysState& state) {
    // Static, because the returned span only points at this array. It holds a label for column 0
    // alone.
    static constexpr std::array<std::string_view, 1> kStream{"*"};
    if (state.value && std::holds_alternative<redis::StreamValue>(state.value->value)) {
        return kStream;
    }
    return {};
}

// Typing in the field does not touch `pattern` until the next search. The old list and cursor stay
// in place until apply_keys_page replaces them.
keys_action::LoadPage start_key_search(KeysState& state) {
    const auto trimmed = engine::sql::scan::trim_white_space(state.pattern_input);
    state.pattern = trimmed.empty() ? std::string("*") : std::string(trimmed);
    return keys_action::LoadPage{false};
}

bool has_unsaved_value_edits(const KeysState& state) {
    return state.value_grid_state.has_pending_changes() || state.string_edit != state.string_text;
}

// Must test the same two conditions as has_unsaved_value_edits, or the tab could report unsaved
// edits that no action settles.
std::optional<KeysAction> keys_tab_next_action(const KeysState& state) {
    if (state.string_edit != state.string_text) {
        return keys_action::SaveString{};
    }
    if (state.value_grid_state.has_pending_changes()) {
        return keys_action::SaveValueEdits{};
    }
    return std::nullopt;
}

bool is_module_key(const KeysState& state) {
    return state.value_info && state.value_info->key_type.kind == redis::RedisType::Kind::Other;
}

bool key_value_shown(const KeysState& state) {
    return state.value_info && (state.value || is_module_key(state));
}

bool value_grid_editable(const KeysState& state, bool writable, bool value_loading) {
    using K = redis::RedisType::Kind;
    if (!writable || value_loading || !state.value || !state.value_info) {
        return false;
    }
    const K kind = state.value_info->key_type.kind;
    // Lists the accepted kinds, so strings, module types and any kind added later are refused by
    // default.
    return kind == K::List || kind == K::Set || kind == K::ZSet || kind == K::Hash || kind == K::Stream;
}

std::optional<KeySaveRequest> value_grid_save_request(KeysState& state) {
    // Comes first so that text still open in a cell editor counts among the pending changes tested
    // next.
    grid::commit_cell_edit(state.value_grid_state, state.value_grid);
    if (!state.value || !state.value_info || !state.value_grid_state.has_pending_changes()) {
        return std::nullopt;
    }
    const auto changes = grid::build_row_changes(state.value_grid_state.pending, state.value_grid);
    // A failure of either step ends up in the same `edits`, so one message covers both. The
    // pending changes are left alone here; apply_key_save drops them once the save has succeeded.
    auto edits = changes ? redis::parse_redis_edit(*state.value, *changes)
                         : std::expected<std::vector<redis::RedisEdit>, std::string>(std::unexpect, changes.error());
    if (!edits) {
        state.value_error = fmt::format("Modification impossible : {}", edits.error());
        return std::nullopt;
    }
    return key_value_target(state, std::move(*edits));
}

std::optional<KeysAction> select_key_or_confirm(KeysState& state, const std::string& key) {
    if (state.selected_key == key) {
        return std::nullopt;
    }
    // Without this, a value typed in a cell that is still open would not count as unsaved and
    // would be lost without a question.
    grid::commit_cell_edit(state.value_grid_state, state.value_grid);
    if (!has_unsaved_value_edits(state)) {
        return select_key(state, key);
    }
    state.pending_selection = key;
    return keys_action::AskDiscardChanges{};
}

// Discards pending edits without asking; select_key_or_confirm is the way in that asks first.
keys_action::LoadValue select_key(KeysState& state, const std::string& key) {
    // Copied before `pending_selection` is reset, so `key` may refer to the string held there.
    state.selected_key = key;
    state.pending_selection.reset();
    state.value.reset();
    state.value_info.reset();
    state.value_offset = 0;
    state.value_error.reset();
    state.value_grid = {};
    state.value_grid_state = {};
    state.string_text.clear();
    state.string_edit.clear();
    state.string_bytes_only = false;
    state.string_byte_form = false;
    state.string_preview = false;
    follow_shown_key(state);
    return keys_action::LoadValue{0};
}

std::optional<KeySaveRequest> key_value_target(const KeysState& state, std::vector<redis::RedisEdit> edits) {
    if (!state.selected_key) {
        return std::nullopt;
    }
    return KeySaveRequest{*state.selected_key, std::move(edits)};
}

std::expected<std::optional<std::int64_t>, std::string> parse_ttl_input(std::string_view text) {
    const auto trimmed = engine::sql::scan::trim_white_space(text);
    if (trimmed.empty()) {
        return std::optional<std::int64_t>{};
    }
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
    // All three tests are needed: "3s" parses as 3 but stops before the end,
    // "99999999999999999999" overflows, and "0" or "-5" parse fully but are not positive.
    if (error != std::errc{} || end != trimmed.data() + trimmed.size() || seconds <= 0) {
        return std::unexpected(std::string("Expiration : un nombre de secondes positif, ou vide (persistante)"));
    }
    return std::optional<std::int64_t>{seconds};
}

// A preview blocks editing whatever the encoding, since the editor then holds only part of the
// value and saving it would lose the rest.
bool string_editable(const KeysState& state) {
    return !state.string_preview && (!state.string_bytes_only || state.string_byte_form);
}

void edit_whole_string(KeysState& state) {
    const auto* text = state.value ? std::get_if<redis::StringValue>(&state.value->value) : nullptr;
    if (!state.string_preview || text == nullptr) {
        return;
    }
    state.string_text = redis::display_bytes(text->bytes);
    // Both texts get the same content, so opening the whole value does not count as an edit.
    // `string_bytes_only` is unchanged: bytes that are not UTF-8 still need the byte form.
    state.string_edit = state.string_text;
    state.string_preview = false;
}

std::expected<std::string, std::string> string_edit_bytes(const KeysState& state) {
    if (!string_editable(state)) {
        return std::unexpected(
            std::string("Valeur non UTF-8 en lecture seule : modifiez-la par la saisie des octets"));
    }
    return redis::parse_bytes_input(state.string_edit);
}

void apply_keys_page(KeysState& state, std::expected<worker::KeyList, std::string> result) {
    if (!result) {
        // Cleared on failure too, so the next answer is not appended by mistake. The list and
        // cursor stay as they were.
        state.append_next_page = false;
        state.keys_error = std::move(result.error());
        return;
    }
    // Reads the flag and clears it at once, so one request appends one page. For example, page {a}
    // with cursor 17, then the flag set and page {b} with cursor 0, gives two keys and a finished
    // scan.
    if (!std::exchange(state.append_next_page, false)) {
        state.keys.clear();
        state.keys_grid_state = {};
    }
    std::ranges::move(result->keys, std::back_inserter(state.keys));
    state.cursor = result->cursor;
    state.scanned = true;
    rebuild_keys_grid(state);
    follow_shown_key(state);
    state.keys_error.reset();
}

void apply_key_value(KeysState& state, const std::string& key, std::expected<worker::KeyValueResult, std::string> value) {
    if (state.selected_key != key) {
        return;  // another key was chosen meanwhile
    }
    if (!value) {
        state.value_error = std::move(value.error());
        return;
    }
    if (std::holds_alternative<worker::KeyGone>(*value)) {
        // The selection is kept, but without value or facts key_value_shown turns false.
        state.value.reset();
        state.value_info.reset();
        state.value_error = "Clé introuvable (supprimée ou expirée)";
        return;
    }
    auto* page = std::get_if<worker::KeyValuePage>(&*value);
    // KeyGone has already returned, so an answer that is not a page is a ModuleKey. `info` refers
    // into `value`, which must stay intact until the moves at the end.
    redis::KeyInfo& info = page != nullptr ? page->info : std::get<worker::ModuleKey>(*value).info;
    state.ttl_input = info.ttl ? std::to_string(*info.ttl) : std::string();
    state.string_bytes_only = false;
    state.string_byte_form = false;
    state.string_preview = false;
    state.string_text.clear();
    state.string_edit.clear();
    if (const auto* text = page != nullptr ? std::get_if<redis::StringValue>(&page->page.value) : nullptr) {
        // A large value is not turned into one huge text line before the user asks for it.
        state.string_preview = redis::is_large_value(text->bytes);
        state.string_text = state.string_preview ? redis::display_preview(text->bytes) : redis::display_bytes(text->bytes);
        state.string_edit = state.string_text;
        state.string_bytes_only = !base::is_valid_utf8(text->bytes);
    }
    // A module key has no value to show: an empty grid that nothing can add to.
    state.value_grid = page != nullptr ? redis::redis_value_grid(page->page.value, page->page.offset)
                                       : engine::records::QueryResult{};
    // Pending edits were recorded against the rows of the grid just replaced, so they cannot be
    // kept.
    state.value_grid_state = {};
    state.value_generation = grid::next_result_generation();
    // The key's row says what the server just said: a TTL set or cleared from the value pane
    // (or a size changed by a save) shows in the list without a new scan.
    bool row_changed = false;
    // Goes through the whole list, because the same key may be listed twice. The grid is rebuilt
    // once afterwards, and only if a row differs.
    for (auto& listed : state.keys) {
        if (listed.key == key && listed != info) {
            listed = info;
            row_changed = true;
        }
    }
    if (row_changed) {
        rebuild_keys_grid(state);
    }
    // Moved only now, after the loop has compared and copied it.
    state.value_info = std::move(info);
    if (page != nullptr) {
        state.value = std::move(page->page);
    } else {
        state.value.reset();
    }
    state.value_error.reset();
}

KeysAction apply_key_save(KeysState& state, const std::expected<std::uint64_t, std::string>& result) {
    if (result) {
        grid::discard_pending_changes(state.value_grid_state);
        // The saved text stays in the editor until the value is read again: putting the old
        // one back would have a second save meanwhile undo the first.
        state.value_error.reset();
        return keys_action::SaveSucceeded{*result};
    }
    // The pending changes are kept for another try, so a close that was waiting for this save is
    // called off.
    state.close_after_save = false;
    state.value_error = fmt::format("Modification interrompue : {}", result.error());
    return keys_action::SaveFailed{result.error()};
}

}  // namespace ql::gui::tabs
