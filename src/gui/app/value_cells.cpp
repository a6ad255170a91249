/*
 * Translates between a cursor position and the data behind it, for a panel that keeps keys instead
 * of pointers. A key holds the row kind, row, column, tab id and a grid number, and is looked up
 * afresh each time, so one that has gone stale gives nothing. The grid number depends on the tab:
 * a console uses its result block's id, a table page 0, a documents tab 0 for documents and 1 for
 * the aggregation, a keys tab 2 for the value and 3 for the key list. active_value_cell writes
 * these numbers while shown_document and find_value_target read them back, so the three must
 * change together. value_panel_context gathers one frame's input from them, and
 * apply_value_panel_output carries out what the panel answers.
 */
#include "gui/app/value_cells.hpp"

#include "engine/ops/rows.hpp"
#include "gui/app/foreign_keys.hpp"

namespace ql::gui::app {

namespace {

// The key is filled by position and its row, column, tab and grid number follow one another, so
// the order here must match the struct's.
std::optional<fk::ValueCellKey> key_of(const grid::GridState& grid, TabId tab, std::uint64_t number) {
    if (grid.cursor.none()) {
        return std::nullopt;
    }
    return fk::ValueCellKey{static_cast<std::uint8_t>(grid.cursor.kind), grid.cursor.row, grid.cursor.col, tab, number};
}

// A read-only row list's cursor cell; its rows are all result rows.
std::optional<fk::ValueCellKey> key_of(const tabs::ResultGridState& list, TabId tab, std::uint64_t number) {
    if (!list.cursor_row || !list.cursor_column) {
        return std::nullopt;
    }
    return fk::ValueCellKey{static_cast<std::uint8_t>(grid::RowKind::Row), *list.cursor_row, *list.cursor_column, tab,
                            number};
}

// The index can point past the results: with none, 0 < 0 is false and the answer is null.
tabs::ResultBlock* shown_block(tabs::ConsoleState& console) {
    return console.selected_result < console.results.size() ? &console.results[console.selected_result] : nullptr;
}

}  // namespace

// Row i of either grid is document i of its result, so the key's row indexes the documents
// directly. Inserted rows have no document yet and grids 2 and 3 belong to keys tabs; both are
// refused before the lookup.
std::optional<std::string> shown_document(App& app, const fk::ValueCellKey& key) {
    Tab* tab = app.find_tab(key.tab_id);
    const auto* docs = tab != nullptr ? tab->documents() : nullptr;
    if (docs == nullptr || static_cast<grid::RowKind>(key.kind) != grid::RowKind::Row || key.grid > 1) {
        return std::nullopt;
    }
    const auto& shown = key.grid == 0 ? docs->documents : docs->aggregation;
    if (!shown || key.row >= shown->documents.size()) {
        return std::nullopt;
    }
    std::string text = tabs::document_to_shell_text(shown->documents[key.row]);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<fk::ValueCellKey> active_value_cell(App& app) {
    Tab* tab = app.active_tab();
    if (tab == nullptr) {
        return std::nullopt;
    }
    // A console without a shown block ends the search here, since its tab has no other grid to
    // try.
    if (auto* console = tab->console()) {
        if (const auto* block = shown_block(*console)) {
            return key_of(block->grid, tab->id, block->id);
        }
        return std::nullopt;
    }
    if (const auto data = app.data_tabs.find(tab->id); data != app.data_tabs.end() && data->second.loaded) {
        return key_of(data->second.grid, tab->id, 0);
    }
    if (const auto* docs = tab->documents()) {
        return docs->mode == tabs::DocumentsMode::Aggregation ? key_of(docs->aggregation_grid, tab->id, 1)
                                                               : key_of(docs->documents_grid, tab->id, 0);
    }
    if (const auto* keys = tab->keys()) {
        // The value grid's cursor wins; the key list's cell is used only when the value grid has
        // none.
        if (auto value = key_of(keys->value_grid_state, tab->id, 2)) {
            return value;
        }
        return key_of(keys->keys_grid_state, tab->id, 3);
    }
    return std::nullopt;
}

// The returned target points into the tab's own state and result, so it must not be kept past a
// change to them; the generation travels along with the pointers. Being editable is worked out
// here for each lookup, because a running load, run or submit takes it away for a while.
std::optional<value_panel::ValueTarget> find_value_target(App& app, const fk::ValueCellKey& key) {
    Tab* tab = app.find_tab(key.tab_id);
    if (tab == nullptr) {
        return std::nullopt;
    }
    grid::GridState* state = nullptr;
    const grid::QueryResult* result = nullptr;
    std::uint64_t generation = 0;
    bool editable = false;
    if (auto* console = tab->console()) {
        // Found by id and not by position, so a key never slides onto another block when the list
        // of results changes.
        const auto block = std::ranges::find(console->results, key.grid, &tabs::ResultBlock::id);
        if (block == console->results.end()) {
            return std::nullopt;
        }
        state = &block->grid;
        result = &block->result;
        generation = block->generation;
        editable = block->editable && !row_busy_label(*console, *block, tab->slots[worker::Slot::Run].has_value());
    } else if (auto* docs = tab->documents(); docs != nullptr && key.grid <= 1) {
        if (key.grid == 0 && docs->documents) {
            state = &docs->documents_grid;
            result = &docs->documents->grid;
            generation = docs->documents_generation;
            editable = tabs::documents_grid_editable(*docs, tab->slots[worker::Slot::Load].has_value(),
                                                     tab->slots[worker::Slot::Submit].has_value());
        } else if (key.grid == 1 && docs->aggregation) {
            // The aggregation's result is read, never written.
            state = &docs->aggregation_grid;
            result = &docs->aggregation->grid;
            generation = docs->aggregation_generation;
        } else {
            return std::nullopt;
        }
    } else if (auto* keys = tab->keys(); keys != nullptr && key.grid == 2 && keys->value) {
        state = &keys->value_grid_state;
        result = &keys->value_grid;
        generation = keys->value_generation;
        const bool writable = app.connections.contains(tab->connection) && !tab->slots[worker::Slot::Submit];
        editable = tabs::value_grid_editable(*keys, writable, tab->slots[worker::Slot::Value].has_value());
    } else if (keys != nullptr && key.grid == 3) {
        // The key list is read, never written: keys change through their own dialogs.
        result = &keys->keys_grid;
        generation = keys->keys_generation;
    } else if (auto data = app.data_tabs.find(tab->id); data != app.data_tabs.end() && data->second.loaded && key.grid == 0) {
        // The branch condition has checked `loaded`, which makes the dereference below valid.
        tabs::TableDataState& page = data->second;
        state = &page.grid;
        result = &*page.loaded;
        generation = page.generation;
        editable = !page.loading && !tab->slots[worker::Slot::Submit] && engine::ops::result_is_editable(*result);
    } else {
        return std::nullopt;
    }
    const auto kind = static_cast<grid::RowKind>(key.kind);
    // The kind decides what the row number counts: result rows for Row, rows waiting to be
    // inserted otherwise. The key list has no state, so an inserted-row key there meets a count of
    // 0 and is refused.
    const std::size_t rows = kind == grid::RowKind::Row ? result->rows.size()
                             : state != nullptr         ? state->pending.inserted.size()
                                                        : 0;
    // Rows and columns may have gone since the key was made: with 2 rows left, row 2 is refused.
    // The column check also covers the address taken in the return below.
    if (kind == grid::RowKind::None || key.row >= rows || key.col >= result->columns.size()) {
        return std::nullopt;
    }
    // A row marked for deletion is shown as it was and never edited: an edit would be lost
    // with the row, or bring it back half changed.
    if (kind == grid::RowKind::Row && state != nullptr && state->pending.deleted.contains(key.row)) {
        editable = false;
    }
    return value_panel::ValueTarget{key, state, result, generation, &result->columns[key.col], editable};
}

value_panel::PanelContext value_panel_context(App& app) {
    value_panel::PanelContext context;
    context.current = active_value_cell(app);
    // The function refers to `app`, so the context must not outlive it.
    context.find_target = [&app](const fk::ValueCellKey& key) { return find_value_target(app, key); };
    if (context.current) {
        context.document = shown_document(app, *context.current);
        const Tab* tab = app.find_tab(context.current->tab_id);
        const auto data = app.data_tabs.find(context.current->tab_id);
        // A foreign key target needs a loaded table page and its cached structure; with either
        // missing the cell is shown without one.
        if (tab != nullptr && data != app.data_tabs.end() && data->second.loaded) {
            if (const auto* structure = cached_structure(app, tab->connection, data->second.table)) {
                context.fk_target = value_panel::value_fk_target(structure->foreign_keys, data->second.grid,
                                                                 *data->second.loaded, *context.current);
            }
        }
    }
    // The preview is looked up apart from the cursor cell, so it keeps its structure even when no
    // cell is current. The index test guards the access to `steps`.
    if (const auto& preview = app.value_panel.fk_preview;
        preview && preview->current < preview->steps.size()) {
        context.preview_structure =
            cached_structure(app, preview->connection, preview->steps[preview->current].request.table);
    }
    return context;
}

// The three parts do not exclude one another: one output may carry an error, a reference to follow
// and a preview command, and they are applied in that order.
void apply_value_panel_output(App& app, const value_panel::PanelOutput& output) {
    if (output.status_error) {
        app.set_status(*output.status_error, StatusKind::Error);
    }
    if (output.follow && output.follow->cell.kind == 0) {
        follow_cell_reference(app, output.follow->cell.tab_id, output.follow->cell.row, fk::FollowWhich::ForeignKey,
                              output.follow->open_in_tab, output.follow->cell.col);
    }
    if (output.preview_command) {
        apply_preview_command(app, *output.preview_command);
    }
}

}  // namespace ql::gui::app
