// A MongoDB documents tab as data: the find inputs and what the last find applied, the
// page, the pipeline, the loaded documents and the changes the toolbar asks for; and the
// shell texts the tab copies and builds. No drawing here.
#pragma once

#include "engine/records/result.hpp"
#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/edits.hpp"
#include "engine/console/completion_front.hpp"
#include "gui/grid/state.hpp"
#include "gui/tabs/result_grid_state.hpp"
#include "gui/worker/events.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ql::gui::tabs {

inline constexpr std::uint64_t DOCUMENTS_PAGE_SIZE = 500;

enum class DocumentsMode : std::uint8_t { Documents, Aggregation };

struct FindError {
    std::size_t input = 0;  // 0 filter, 1 sort, 2 projection
    std::string message;
};

namespace documents_change {
struct GoToPage {
    std::uint64_t page = 0;
};
struct Refresh {};
struct ApplyFind {};
struct SortBy {
    std::string sort;
};
}  // namespace documents_change
using DocumentsChange = std::variant<documents_change::GoToPage, documents_change::Refresh,
                                     documents_change::ApplyFind, documents_change::SortBy>;

struct DocumentsState {
    std::string database;
    std::string collection;
    DocumentsMode mode = DocumentsMode::Documents;
    std::optional<std::uint64_t> row_count;
    std::optional<std::string> count_error;
    std::uint64_t page = 0;
    std::uint64_t skip = 0;
    std::uint64_t page_size = DOCUMENTS_PAGE_SIZE;
    std::string filter_input;
    std::string sort_input;
    std::string projection_input;
    std::string filter;
    std::string sort;
    std::string projection;
    std::optional<FindError> find_error;
    // The completion popups of the filter, sort and projection inputs, and of the pipeline.
    std::array<engine::console::CompletionState, 3> find_completion;
    engine::console::CompletionState pipeline_completion;
    std::string pipeline;
    std::optional<std::string> pipeline_error;
    std::optional<worker::DocumentsGrid> documents;
    std::optional<worker::DocumentsGrid> aggregation;
    std::optional<std::string> load_error;
    std::vector<std::string> column_names;
    // The page's grid: cursor, selection, the cell being edited and the edits not yet
    // written; `documents_generation` numbers the page it was built over.
    grid::GridState documents_grid;
    std::uint64_t documents_generation = 0;
    // The aggregation's read-only grid: selection, copy and export.
    grid::GridState aggregation_grid;
    std::uint64_t aggregation_generation = 0;
    // The change held back while the user settles the grid's unsent edits; after a
    // successful write it is applied instead of the plain reload.
    std::optional<DocumentsChange> pending_change;
    // The last write that failed; its edits stay in the grid.
    std::optional<std::string> submit_error;
    // The edits of the write under way, and those a write that failed part way already
    // put on the server: the next write leaves the latter out.
    std::vector<engine::nosql::mongo::DocumentEdit> sent_edits;
    std::vector<engine::nosql::mongo::DocumentEdit> written_edits;
    bool close_after_submit = false;
    bool needs_load = true;
};

[[nodiscard]] DocumentsState new_documents_state(std::string database, std::string collection);

// Applies a change; true when the page must be loaded again, with `count` telling whether
// the documents must be counted again too. False (nothing to load) when a find input does
// not parse: its error then names the input.
struct DocumentsReload {
    bool load = false;
    bool count = false;
};
DocumentsReload apply_documents_change(DocumentsState& state, const DocumentsChange& change);
// The same once the grid's unsent edits are settled: the cell being edited is kept first;
// with edits waiting the change is held in `pending_change` and none is answered, so the
// user is asked to discard them (or write them) before anything is reloaded.
[[nodiscard]] std::optional<DocumentsReload> apply_documents_change_or_confirm(DocumentsState& state,
                                                                               DocumentsChange change);
// Keeps the text of the grid's cell being edited as a pending edit.
void commit_documents_cell_edit(DocumentsState& state);
// The grid's pending changes as document edits by _id, less those a write that failed part
// way already made; the reason when they cannot all be written (nothing is sent then).
[[nodiscard]] std::expected<std::vector<engine::nosql::mongo::DocumentEdit>, std::string> documents_submit_edits(
    DocumentsState& state);
// The outcome of a write of the grid's edits: on success they are gone from the grid; on
// failure they all stay, with the reason shown above the grid, and the first `applied` of
// the edits sent are remembered as written.
void apply_documents_submit(DocumentsState& state, const std::expected<std::uint64_t, std::string>& result,
                            std::uint64_t applied = 0);

// A page or an aggregation arrived (or failed).
void apply_documents_page(DocumentsState& state, std::expected<worker::DocumentsGrid, std::string> result);
void apply_aggregate_result(DocumentsState& state, std::expected<worker::DocumentsGrid, std::string> result);
void apply_documents_count(DocumentsState& state, std::expected<std::uint64_t, std::string> result);

// The sort a click on a column header asks for: ascending, or descending when the applied
// sort is already ascending on that column.
[[nodiscard]] documents_change::SortBy header_sort(const DocumentsState& state, std::string_view column);

[[nodiscard]] bool has_projection(std::string_view text);
[[nodiscard]] bool can_edit_documents(const DocumentsState& state);
// The grid takes edits: the page can be edited and neither a find nor a write of the tab runs.
[[nodiscard]] bool documents_grid_editable(const DocumentsState& state, bool loading, bool submitting);
// What the weak notice above the grid says while a job of the tab holds an editable page.
[[nodiscard]] std::optional<std::string_view> documents_busy_notice(const DocumentsState& state, bool loading,
                                                                    bool submitting);
// The sort caret of the grid: the column and its direction when the applied sort is one
// that a header click gives.
[[nodiscard]] std::optional<std::pair<std::size_t, bool>> documents_sort_indicator(const DocumentsState& state);
// The row under the grid cursor when it is a loaded row that shows a document.
[[nodiscard]] std::optional<std::size_t> selected_document_row(const DocumentsState& state);
// The toolbar's delete: the selected row is marked deleted, written at the next submit.
void mark_selected_document_deleted(DocumentsState& state);
// The next page exists: known from the count, or guessed from a full page.
[[nodiscard]] bool documents_page_full(const DocumentsState& state);

[[nodiscard]] std::string js_name_or_quoted(std::string_view name);
[[nodiscard]] std::string mongo_get_collection_text(std::string_view collection);
[[nodiscard]] std::string mongo_find_text(std::string_view collection, std::string_view filter, std::string_view sort,
                                          std::string_view projection);
[[nodiscard]] std::string mongo_aggregate_text(std::string_view collection, std::string_view pipeline);
[[nodiscard]] std::string strip_whitespace(std::string_view text);
[[nodiscard]] std::string document_to_pretty_json(const engine::nosql::mongo::BsonDoc& document);
[[nodiscard]] std::string document_to_shell_text(const engine::nosql::mongo::BsonDoc& document);
[[nodiscard]] engine::nosql::mongo::BsonDoc document_without_id(const engine::nosql::mongo::BsonDoc& document);

// The array text with one more item; a blank text starts a new array. A text that is not
// an array is the user's pipeline: it is kept, and the answer says why nothing was added.
[[nodiscard]] std::expected<std::string, std::string> append_to_json_array(std::string_view text,
                                                                           std::string_view item);

struct StageTemplate {
    std::string_view name;
    std::string_view text;
};
[[nodiscard]] std::span<const StageTemplate> stage_templates();
// The document of the grid row under the cursor, when the row shows one.
[[nodiscard]] const engine::nosql::mongo::BsonDoc* selected_document(const DocumentsState& state);
// Editing or duplicating a shown document is refused while a projection hides fields.
[[nodiscard]] std::expected<engine::nosql::mongo::BsonDoc, std::string> document_for_editor(
    const DocumentsState& state, bool duplicate);

// A stage template chosen in the menu: the pipeline grows, or it stays and the tab's
// pipeline error says why.
void add_pipeline_stage(DocumentsState& state, std::string_view item);

}  // namespace ql::gui::tabs
