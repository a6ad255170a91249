/*
 * Holds the state transitions and text building behind a MongoDB documents tab, with no drawing
 * and no database calls. Toolbar changes go through apply_documents_change, which updates the
 * applied find settings and answers what must be reloaded; the results come back later through the
 * apply_* functions, which replace the page, the count or the aggregation. Inputs being typed are
 * kept apart from the applied filter, sort and projection, and it is the applied ones that decide
 * editability and the header sort. Unsent grid edits must be settled before a reload, because a
 * new page resets the grid that holds them.
 */
#include "gui/tabs/documents.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/scan_chars.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <array>
#include <memory>

namespace ql::gui::tabs {

namespace mongo = engine::nosql::mongo;
using engine::sql::scan::trim_white_space;

namespace {

bool is_blank(std::string_view text) {
    return trim_white_space(text).empty();
}

std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

DocumentsState new_documents_state(std::string database, std::string collection) {
    DocumentsState state;
    state.database = std::move(database);
    state.collection = std::move(collection);
    // A blank text always starts a new array, so the fallback value is not reached here and the
    // tab opens with one empty $match stage.
    state.pipeline = append_to_json_array("", "{ $match: {} }").value_or("");
    return state;
}

// Changes the state only; the caller runs the load and the count that the answer asks for. A count
// is requested only where the filter may have changed or the user asked for a refresh, because
// paging and sorting leave the number of matching documents the same.
DocumentsReload apply_documents_change(DocumentsState& state, const DocumentsChange& change) {
    return std::visit(
        [&](const auto& c) -> DocumentsReload {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, documents_change::GoToPage>) {
                state.page = c.page;
                // Page numbers start at 0, so page 2 with 500 documents a page skips 1000.
                state.skip = c.page * state.page_size;
                return {true, false};
            } else if constexpr (std::is_same_v<T, documents_change::Refresh>) {
                return {true, true};
            } else if constexpr (std::is_same_v<T, documents_change::ApplyFind>) {
                // The order matches the numbering of FindError::input, so the loop index can be
                // stored as the input at fault.
                const std::string_view inputs[] = {state.filter_input, state.sort_input, state.projection_input};
                // All three inputs are checked before any applied field is written. A bad sort
                // therefore leaves the previous filter, page and skip in force, and the first bad
                // input is the one reported.
                for (std::size_t i = 0; i < 3; ++i) {
                    const auto trimmed = trim_white_space(inputs[i]);
                    // A blank input is valid and means that part of the find is not used, so it is
                    // not handed to the parser.
                    if (trimmed.empty()) {
                        continue;
                    }
                    if (auto parsed = mongo::parse_shell_document(trimmed); !parsed) {
                        state.find_error =
                            FindError{i, fmt::format("{} (position {})", parsed.error().message, parsed.error().position)};
                        return {false, false};
                    }
                }
                state.find_error.reset();
                state.filter = std::string(trim_white_space(state.filter_input));
                state.sort = std::string(trim_white_space(state.sort_input));
                state.projection = std::string(trim_white_space(state.projection_input));
                // The old offset may lie past the end of the new result, so a new find starts
                // again at the first page.
                state.page = 0;
                state.skip = 0;
                return {true, true};
            } else {
                // The input is overwritten too, so the text shown agrees with the sort in force
                // and a later ApplyFind does not bring the old sort back. Filter and projection
                // text typed but not applied stays pending.
                state.sort_input = c.sort;
                state.sort = c.sort;
                state.page = 0;
                state.skip = 0;
                return {true, false};
            }
        },
        change);
}

void commit_documents_cell_edit(DocumentsState& state) {
    if (state.documents) {
        grid::commit_cell_edit(state.documents_grid, state.documents->grid);
    } else {
        // Without a page there is no grid to compare the typed text with, so the edit is dropped.
        grid::cancel_cell_edit(state.documents_grid);
    }
}

std::optional<DocumentsReload> apply_documents_change_or_confirm(DocumentsState& state, DocumentsChange change) {
    // Must come before the pending check: text still in the open cell would otherwise not count as
    // a change and would be lost by the reload.
    commit_documents_cell_edit(state);
    if (state.documents_grid.has_pending_changes()) {
        // Nothing in the find state has moved yet, so dropping the held change leaves the tab as
        // it was. A later change replaces one already held.
        state.pending_change = std::move(change);
        return std::nullopt;
    }
    return apply_documents_change(state, change);
}

// Turns grid changes into database edits in steps: commit the open cell, gather changes by row,
// map them to documents, then filter out those already written. The first step that fails ends the
// chain with its reason, so a partial list is never returned.
std::expected<std::vector<mongo::DocumentEdit>, std::string> documents_submit_edits(DocumentsState& state) {
    commit_documents_cell_edit(state);
    if (!state.documents) {
        return std::unexpected(std::string("aucune page chargée"));
    }
    auto changes = grid::build_row_changes(state.documents_grid.pending, state.documents->grid);
    if (!changes) {
        return std::unexpected(std::move(changes.error()));
    }
    auto edits = mongo::build_mongo_edits(state.documents->grid, state.documents->documents, *changes);
    if (!edits) {
        return edits;
    }
    // After a partial failure the grid still shows every edit as pending. Without this filter a
    // retry would send again the ones the server already took.
    return mongo::edits_not_yet_written(std::move(*edits), state.written_edits);
}

void apply_documents_submit(DocumentsState& state, const std::expected<std::uint64_t, std::string>& result,
                            std::uint64_t applied) {
    // The list is emptied on both outcomes, so edits of a finished write cannot be taken for those
    // of the next one.
    auto sent = std::exchange(state.sent_edits, {});
    if (result) {
        grid::discard_pending_changes(state.documents_grid);
        state.submit_error.reset();
        state.written_edits.clear();
        return;
    }
    // Written edits add up over several failed attempts. If 5 edits were sent and 2 were applied,
    // the first 2 are remembered here and a retry leaves them out.
    mongo::keep_written_edits(state.written_edits, std::move(sent), applied);
    state.submit_error = fmt::format("Modification interrompue : {}", result.error());
    // Whatever was waiting for this write, a held change or closing the tab, is called off; going
    // ahead would throw away the edits that failed.
    state.pending_change.reset();
    state.close_after_submit = false;
}

void apply_documents_page(DocumentsState& state, std::expected<worker::DocumentsGrid, std::string> result) {
    // A failed load keeps the previous page and its pending edits on screen and only sets the
    // error.
    if (!result) {
        state.load_error = std::move(result.error());
        return;
    }
    state.load_error.reset();
    state.column_names.clear();
    // The names are copied before the result is moved into the state, as its columns may no longer
    // be read after that.
    for (const auto& column : result->grid.columns) {
        state.column_names.push_back(column.name);
    }
    state.documents = std::move(*result);
    state.documents_generation = grid::next_result_generation();
    // Cursor, selection and pending edits refer to rows of the old page by index, so they would
    // point at other documents in the new one.
    grid::reset_grid_state(state.documents_grid);
    state.submit_error.reset();  // its edits went with the old page
    state.written_edits.clear();
}

void apply_aggregate_result(DocumentsState& state, std::expected<worker::DocumentsGrid, std::string> result) {
    if (!result) {
        state.pipeline_error = std::move(result.error());
        return;
    }
    state.pipeline_error.reset();
    state.aggregation = std::move(*result);
    state.aggregation_generation = grid::next_result_generation();
    grid::reset_grid_state(state.aggregation_grid);
}

void apply_documents_count(DocumentsState& state, std::expected<std::uint64_t, std::string> result) {
    if (result) {
        state.row_count = *result;
        state.count_error.reset();
    } else {
        // The old count is cleared on failure, so it is not shown next to an error as if it were
        // current.
        state.row_count.reset();
        state.count_error = std::move(result.error());
    }
}

// Compares with the applied sort, not with the input text. For age, the doubled braces in the
// format give "{age: 1}"; an applied "{ age : 1 }" matches it once whitespace is stripped, so the
// answer is "{age: -1}". Any other applied sort, descending included, gives ascending.
documents_change::SortBy header_sort(const DocumentsState& state, std::string_view column) {
    const std::string name = js_name_or_quoted(column);
    std::string ascending = fmt::format("{{{}: 1}}", name);
    if (strip_whitespace(state.sort) == strip_whitespace(ascending)) {
        return {fmt::format("{{{}: -1}}", name)};
    }
    return {std::move(ascending)};
}

bool has_projection(std::string_view text) {
    if (is_blank(text)) {
        return false;
    }
    auto parsed = mongo::parse_shell_document(text);
    // A text that does not parse counts as a projection, which keeps the page read-only when it is
    // unclear what is hidden. An empty {} hides nothing.
    return !parsed || !parsed->empty();
}

// Edits are addressed by _id, so the page needs it either as its primary key or as a visible
// column.
bool can_edit_documents(const DocumentsState& state) {
    if (has_projection(state.projection) || !state.documents) {
        return false;
    }
    const auto& grid = state.documents->grid;
    if (std::ranges::find(grid.primary_key, "_id") != grid.primary_key.end()) {
        return true;
    }
    return std::ranges::any_of(grid.columns, [](const auto& c) { return c.name == "_id"; });
}

bool documents_grid_editable(const DocumentsState& state, bool loading, bool submitting) {
    return can_edit_documents(state) && !loading && !submitting;
}

std::optional<std::string_view> documents_busy_notice(const DocumentsState& state, bool loading, bool submitting) {
    // A page that is read-only anyway gets no notice, since the job takes nothing away from the
    // user.
    if (!(loading || submitting) || !can_edit_documents(state)) {
        return std::nullopt;
    }
    return submitting ? "Envoi en cours…" : "Chargement…";
}

// Rebuilds both texts a header click could give for each column and compares them with the applied
// sort. A sort on two fields, such as {a: 1, b: 1}, equals none of them and shows no caret. The
// bool is true for ascending.
std::optional<std::pair<std::size_t, bool>> documents_sort_indicator(const DocumentsState& state) {
    if (is_blank(state.sort)) {
        return std::nullopt;
    }
    const std::string applied = strip_whitespace(state.sort);
    for (std::size_t i = 0; i < state.column_names.size(); ++i) {
        const std::string name = js_name_or_quoted(state.column_names[i]);
        if (applied == strip_whitespace(fmt::format("{{{}: 1}}", name))) {
            return std::pair{i, true};
        }
        if (applied == strip_whitespace(fmt::format("{{{}: -1}}", name))) {
            return std::pair{i, false};
        }
    }
    return std::nullopt;
}

bool documents_page_full(const DocumentsState& state) {
    if (!state.documents) {
        return false;
    }
    // Takes the larger of the two sizes, so the page counts as full if either the rows or the
    // documents reach the limit. With a page size of 500, 500 means there may be more and 499
    // means the end.
    return std::max<std::uint64_t>(state.documents->grid.rows.size(), state.documents->documents.size()) >=
           state.page_size;
}

std::string js_name_or_quoted(std::string_view name) {
    const auto head = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    };
    const auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
    // Only ASCII names stay bare. The empty check comes first because front() and begin() + 1 need
    // at least one character.
    if (!name.empty() && head(name.front()) && std::all_of(name.begin() + 1, name.end(), tail)) {
        return std::string(name);
    }
    return json_string(name);
}

std::string mongo_get_collection_text(std::string_view collection) {
    return fmt::format("db.getCollection({})", json_string(collection));
}

std::string mongo_find_text(std::string_view collection, std::string_view filter, std::string_view sort,
                            std::string_view projection) {
    std::string text = mongo_get_collection_text(collection);
    const auto f = trim_white_space(filter);
    // The projection is the second argument of find, so a blank filter must still be written as {}
    // to hold the first place.
    const std::string_view filter_text = f.empty() ? std::string_view("{}") : f;
    if (const auto p = trim_white_space(projection); !p.empty()) {
        text += fmt::format(".find({}, {})", filter_text, p);
    } else {
        text += fmt::format(".find({})", filter_text);
    }
    if (const auto s = trim_white_space(sort); !s.empty()) {
        text += fmt::format(".sort({})", s);
    }
    return text;
}

std::string mongo_aggregate_text(std::string_view collection, std::string_view pipeline) {
    const auto p = trim_white_space(pipeline);
    return fmt::format("{}.aggregate({})", mongo_get_collection_text(collection), p.empty() ? "[]" : p);
}

// Works by decoded character, so a whitespace character of several bytes, such as a no-break
// space, is removed whole. Blanks inside quoted strings go too, which makes the result fit for
// comparing texts but not for sending them.
std::string strip_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = engine::sql::scan::decode_at(text, i);
        if (!engine::sql::scan::is_white_space(decoded.ch)) {
            out.append(text.substr(i, decoded.size));
        }
        i += decoded.size;
    }
    return out;
}

std::string document_to_pretty_json(const mongo::BsonDoc& document) {
    std::size_t length = 0;
    char* raw = bson_as_relaxed_extended_json(&document.get(), &length);
    if (raw == nullptr) {
        return {};
    }
    // The string was allocated by libbson and must be released with bson_free, also on the early
    // return below.
    const std::unique_ptr<char, decltype(&bson_free)> text(raw, &bson_free);
    // The ordered variant keeps the fields in document order, where plain nlohmann::json would
    // sort them by name. Exceptions are turned off, so a failure shows up as a discarded value and
    // gives an empty text.
    const auto parsed = nlohmann::ordered_json::parse(std::string_view(text.get(), length), nullptr, false);
    if (parsed.is_discarded()) {
        return {};
    }
    return parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string document_to_shell_text(const mongo::BsonDoc& document) {
    const mongo::BsonValue value = mongo::BsonValue::from_doc(document);
    std::string text = mongo::format_shell_value(value.get(), mongo::ShellPrintMode::Indented);
    if (is_blank(text)) {
        return document_to_pretty_json(document);
    }
    return text;
}

mongo::BsonDoc document_without_id(const mongo::BsonDoc& document) {
    mongo::BsonDoc copy;
    // This variant appends to a bson_t that is already initialised, hence the default-built copy.
    // The null pointer ends the list of excluded names. Only the top-level _id is left out.
    bson_copy_to_excluding_noinit(&document.get(), copy.raw(), "_id", nullptr);
    return copy;
}

// Looks only at the outer brackets and never parses the items, so the user's own layout is kept.
// For "  [ ]  " the end is trimmed, the closing bracket cut, and the head becomes "  [" with
// nothing after it, so no comma is added; "[a]" leaves "[a" and gets one.
std::expected<std::string, std::string> append_to_json_array(std::string_view text, std::string_view item) {
    const auto t = engine::sql::scan::trim_white_space_end(text);
    if (t.ends_with(']') && engine::sql::scan::trim_white_space_start(t).starts_with('[')) {
        const auto head = engine::sql::scan::trim_white_space_end(t.substr(0, t.size() - 1));
        const auto open = head.find('[');
        const bool has_items = !is_blank(head.substr(open + 1));
        return fmt::format("{}{}\n  {}\n]", head, has_items ? "," : "", item);
    }
    if (!is_blank(text)) {
        return std::unexpected(
            std::string("Étape non ajoutée : le pipeline n'est pas un tableau [ … ] (votre texte est conservé)"));
    }
    return fmt::format("[\n  {}\n]", item);
}

namespace {

constexpr std::array<StageTemplate, 9> STAGE_TEMPLATES{{
    {"$match", "{ $match: {} }"},
    {"$project", "{ $project: { _id: 1 } }"},
    {"$group", "{ $group: { _id: \"$champ\", total: { $sum: 1 } } }"},
    {"$sort", "{ $sort: { _id: 1 } }"},
    {"$limit", "{ $limit: 100 }"},
    {"$unwind", "{ $unwind: \"$champ\" }"},
    {"$lookup", "{ $lookup: { from: \"autre\", localField: \"champ\", foreignField: \"_id\", as: \"lies\" } }"},
    {"$addFields", "{ $addFields: { nouveau: \"$champ\" } }"},
    {"$count", "{ $count: \"total\" }"},
}};

}  // namespace

std::span<const StageTemplate> stage_templates() {
    // The span views an array with static storage, so callers may keep it.
    return STAGE_TEMPLATES;
}

std::optional<std::size_t> selected_document_row(const DocumentsState& state) {
    const auto& cursor = state.documents_grid.cursor;
    // Rows and documents are checked separately because they are two containers and the index is
    // used on both. A cursor on an inserted row has no loaded document behind it.
    if (!state.documents || cursor.kind != grid::RowKind::Row || cursor.row >= state.documents->grid.rows.size() ||
        cursor.row >= state.documents->documents.size()) {
        return std::nullopt;
    }
    return cursor.row;
}

// The pointer leads into the page or aggregation held by the state, so it must not be kept once a
// new result has been applied.
const mongo::BsonDoc* selected_document(const DocumentsState& state) {
    if (state.mode == DocumentsMode::Aggregation) {
        const auto& cursor = state.aggregation_grid.cursor;
        if (!state.aggregation || cursor.kind != grid::RowKind::Row || cursor.row >= state.aggregation->documents.size()) {
            return nullptr;
        }
        return &state.aggregation->documents[cursor.row];
    }
    const auto row = selected_document_row(state);
    return row ? &state.documents->documents[*row] : nullptr;
}

void mark_selected_document_deleted(DocumentsState& state) {
    const auto row = selected_document_row(state);
    // Marks, never restores: a second press leaves the row deleted.
    if (row && !state.documents_grid.pending.deleted.contains(*row)) {
        commit_documents_cell_edit(state);
        grid::delete_grid_row(state.documents_grid, {grid::RowKind::Row, *row});
    }
}

std::expected<mongo::BsonDoc, std::string> document_for_editor(const DocumentsState& state, bool duplicate) {
    // Checked before the selection, so the read-only reason wins even when no row is chosen. The
    // applied projection counts, not the one being typed.
    if (has_projection(state.projection)) {
        return std::unexpected(std::string(
            "Lecture seule : la projection masque des champs (modifier ces lignes les effacerait)"));
    }
    const auto* document = selected_document(state);
    if (document == nullptr) {
        return std::unexpected(std::string("Aucun document sélectionné"));
    }
    // A duplicate drops its _id, as inserting it with the original's would clash with the unique
    // index on that field.
    return duplicate ? document_without_id(*document) : *document;
}

void add_pipeline_stage(DocumentsState& state, std::string_view item) {
    auto grown = append_to_json_array(state.pipeline, item);
    if (!grown) {
        state.pipeline_error = std::move(grown.error());
        return;
    }
    state.pipeline = std::move(*grown);
    state.pipeline_error.reset();
}

}  // namespace ql::gui::tabs
