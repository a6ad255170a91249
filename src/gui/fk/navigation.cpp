/*
 * Turns a foreign key and a loaded row into a request with bound values, and keeps the trail of
 * preview steps that such requests open. A plan function picks the row and the key, a request
 * function collects the key values, and `fk_request` writes the table and the filter; the caller
 * gets a plan to carry out. A step given to `add_preview_step` waits as Loading until
 * `apply_fk_rows` settles it by job id. `apply_preview_navigation` then moves `current` along the
 * steps or clears the preview.
 */
#include "gui/fk/navigation.hpp"

#include "base/marks.hpp"
#include "engine/ops/rows.hpp"

#include <algorithm>

namespace ql::gui::fk {

namespace {

// The key values of `source_columns` in `row`, or nothing when one is missing or NULL.
std::optional<std::vector<std::string>> key_values(std::span<const std::string> source_columns,
                                                   std::span<const std::string> target_columns,
                                                   std::span<const engine::records::Column> columns,
                                                   std::span<const std::string_view> row) {
    // Cells are found by column name, not by position: key columns (cid, region) against a row
    // id=1, CID=42, region=eu give the values 42, eu.
    return engine::sql::foreign_key_values(source_columns, target_columns,
                                           [&](std::string_view name) { return find_name_ci(columns, row, name); });
}

}  // namespace

std::string table_select_text(std::span<const SchemaTables> schemas, engine::sql::IdentifierQuotes quotes,
                              std::string_view source_table, std::string_view target_table) {
    for (const auto& schema : schemas) {
        // Testing the whole schema name as a prefix, rather than cutting at a dot, lets schema
        // `a.b` match in `a.b.c`. The size test comes first because it keeps the index of the
        // expected dot within the text: for `shop.Customers` and schema `shop` that index is 4,
        // and the name is what follows.
        if (target_table.size() > schema.schema.size() && target_table.starts_with(schema.schema) &&
            target_table[schema.schema.size()] == '.') {
            const std::string_view name = target_table.substr(schema.schema.size() + 1);
            if (std::find(schema.tables.begin(), schema.tables.end(), name) != schema.tables.end()) {
                return engine::ops::quote_qualified_name(schema.schema, name, quotes.open, quotes.close);
            }
        }
    }
    // No listed table matched, so the text is split instead. The target's own schema wins, then
    // the source table's: `customers` followed from `dbo.orders` becomes `dbo` and `customers`.
    // With neither, the bare name is quoted.
    const engine::sql::QualifiedName target = engine::sql::split_qualified_name(target_table);
    std::optional<std::string> schema = target.schema;
    if (!schema) schema = engine::sql::split_qualified_name(source_table).schema;
    if (!schema) return engine::sql::quote_identifier(target.name, quotes.open, quotes.close);
    return engine::ops::quote_qualified_name(*schema, target.name, quotes.open, quotes.close);
}

FkRequest fk_request(DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
                     std::string_view target_table, std::span<const std::string> target_columns,
                     std::span<const std::string> values) {
    FkRequest request;
    request.table = table_select_text(schemas, engine::sql::identifier_quotes(engine), source_table, target_table);
    request.label = engine::sql::normalize_qualified_name(target_table);
    // Columns and values pair up by position. The bound text and its parameters must stay
    // together, as the placeholders count on the order of `params`: id = 42 on Postgres gives
    // `"id" = $1` with 42 beside it, while the shown text reads `"id" = '42'`.
    engine::sql::BoundStatement bound = engine::sql::column_value_predicates_bound(target_columns, values, engine);
    request.filter = std::move(bound.sql);
    request.params = std::move(bound.params);
    request.shown_filter = engine::sql::column_value_predicates(target_columns, values, engine);
    return request;
}

std::expected<FkRequest, std::string> referenced_row_request(DbType engine,
                                                             std::span<const SchemaTables> schemas,
                                                             std::string_view source_table,
                                                             const ForeignKey& key,
                                                             std::span<const engine::records::Column> columns,
                                                             std::span<const std::string_view> row) {
    // Values are read under the source table's column names, then compared with the referenced
    // columns at the same positions.
    const auto values = key_values(key.columns, key.referenced_columns, columns, row);
    if (!values) return std::unexpected(std::string("Clé NULL : aucune ligne liée"));
    return fk_request(engine, schemas, source_table, key.referenced_table, key.referenced_columns, *values);
}

std::expected<FkRequest, std::string> referencing_rows_request(
    DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
    const ReferencingKey& key, std::span<const engine::records::Column> columns,
    std::span<const std::string_view> row) {
    // The opposite direction: this row is the referenced side, so its `referenced_columns` are
    // read and compared with the other table's `columns`. A row with id=1, pointed at by `cid`,
    // gives a filter on cid = 1.
    const auto values = key_values(key.referenced_columns, key.columns, columns, row);
    if (!values) return std::unexpected(std::string("Clé NULL : aucun enregistrement lié"));
    return fk_request(engine, schemas, source_table, key.referencing_table, key.columns, *values);
}

engine::sql::BoundStatement fk_page_statement(const FkRequest& request, DbType engine) {
    engine::sql::TablePageRequest page;
    page.table = request.table;
    page.filter = request.filter;
    page.page = 0;
    // `apply_fk_rows` sets `several` from this count; with a page of one row it could not become
    // true.
    page.page_size = 2;
    return {engine::sql::page_query(page, engine), request.params};
}

// Gives the status line of a step; a loaded step with a single row has none. The lambda spells out
// its return type because its branches return different types. The last branch takes whatever
// state is left, so a new state without a `message` would fail to compile there.
std::optional<std::string> fk_preview_status(const FkStep& s) {
    return std::visit(
        [](const auto& state) -> std::optional<std::string> {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, step::Loading>) {
                return "Chargement…";
            } else if constexpr (std::is_same_v<T, step::Orphan>) {
                return "Aucune ligne liée (clé orpheline)";
            } else if constexpr (std::is_same_v<T, step::Loaded>) {
                if (state.several) return "Plusieurs lignes correspondent : la première est affichée";
                return std::nullopt;
            } else {
                return state.message;
            }
        },
        s.state);
}

void add_preview_step(std::optional<FkPreview>& preview, const PreviewOrigin& origin, const std::string& connection,
                      const std::string& origin_label, FkStep step) {
    // All three conditions are needed to extend the trail. A step from a cell, or for another
    // connection, replaces the whole preview.
    if (std::holds_alternative<PreviewItself>(origin) && preview && preview->connection == connection) {
        // With three steps and `current` 0, min(3, 1) keeps only the first, and the new step lands
        // at index 1. The minimum also stops `resize` from adding empty steps should `current` lie
        // past the end. The preview's origin and label stay those of its first step.
        preview->steps.resize(std::min(preview->steps.size(), preview->current + 1));
        preview->steps.push_back(std::move(step));
        preview->current = preview->steps.size() - 1;
        return;
    }
    // Built aside and assigned last, so arguments that refer into the old preview are still valid
    // while they are copied.
    FkPreview fresh;
    fresh.origin = origin;
    fresh.connection = connection;
    fresh.origin_label = origin_label;
    fresh.steps.push_back(std::move(step));
    preview = std::move(fresh);
}

void apply_fk_rows(std::optional<FkPreview>& preview, const std::string& connection, std::uint64_t job_id,
                   std::expected<engine::records::QueryResult, std::string> result) {
    if (!preview || preview->connection != connection) return;
    for (FkStep& s : preview->steps) {
        // Only a waiting step takes an answer, so a settled one is not overwritten. If the step
        // was cut from the trail meanwhile, the loop ends without a match and the answer is lost.
        if (s.job_id != job_id || !std::holds_alternative<step::Loading>(s.state)) continue;
        if (!result) {
            s.state = step::Failed{std::move(result.error())};
        } else if (result->rows.empty()) {
            s.state = step::Orphan{};
        } else {
            // Counted before the move: the braces below initialise the result first, and its rows
            // would already be gone.
            const bool several = result->rows.size() > 1;
            s.state = step::Loaded{std::move(*result), several};
        }
        return;
    }
}

namespace {

FollowPlan plan_reference(DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
                          const engine::db::TableStructure& structure,
                          std::span<const engine::records::Column> columns,
                          std::span<const std::string_view> row, FollowWhich which,
                          std::optional<std::size_t> key, bool open_in_tab, const PreviewOrigin& origin,
                          const std::string& origin_label) {
    if (!key) return follow::Nothing{};
    // This branch yields a tab whatever `open_in_tab` says, and leaves `origin` unused.
    if (which == FollowWhich::Referencing) {
        if (*key >= structure.referenced_by.size()) return follow::Nothing{};
        auto request = referencing_rows_request(engine, schemas, source_table, structure.referenced_by[*key], columns, row);
        if (!request) return follow::Info{std::move(request.error())};
        return follow::OpenTab{std::move(*request)};
    }
    if (*key >= structure.foreign_keys.size()) return follow::Nothing{};
    auto request = referenced_row_request(engine, schemas, source_table, structure.foreign_keys[*key], columns, row);
    // Checked before the choice between tab and preview, so a NULL key opens neither.
    if (!request) return follow::Info{std::move(request.error())};
    if (open_in_tab) return follow::OpenTab{std::move(*request)};
    return follow::Preview{std::move(*request), origin, origin_label};
}

}  // namespace

FollowPlan plan_cell_reference(DbType engine, std::span<const SchemaTables> schemas, std::string_view table,
                               const engine::db::TableStructure& structure,
                               const engine::records::QueryResult& result, std::uint8_t kind, std::size_t row,
                               FollowWhich which, bool open_in_tab, std::size_t index, std::uint64_t tab_id) {
    if (kind != 0 || row >= result.rows.size()) return follow::Nothing{};
    const auto cells = result.rows[row];
    // These views serve only during this call; the request copies the key values into its own
    // strings.
    const std::vector<std::string_view> values(cells.begin(), cells.end());
    // `index` is already a key number for a referencing key, but a column number for a foreign
    // key, where it is translated: column 1, `CID`, may lead to key 0. A column without a key
    // leaves `key` empty, which plans nothing.
    std::optional<std::size_t> key = index;
    if (which == FollowWhich::ForeignKey) {
        if (index >= result.columns.size()) return follow::Nothing{};
        const auto found = find_fk_column(structure.foreign_keys, result.columns[index].name);
        key = found ? std::optional<std::size_t>(found->first) : std::nullopt;
    }
    // Only a preview plan carries this origin, and only the foreign-key path makes one, so `index`
    // is a column wherever the origin is used.
    const ValueCellKey origin{0, row, index, tab_id, 0};
    return plan_reference(engine, schemas, table, structure, result.columns, values, which, key, open_in_tab, origin,
                          engine::sql::unqualified_name(table));
}

// Here `index` is a key number in both directions, unlike in `plan_cell_reference`. The step's
// first row supplies the values, the same row that the preview displays. The step's quoted table
// name serves only to lend its schema to a target that has none.
FollowPlan plan_step_reference(DbType engine, std::span<const SchemaTables> schemas, const FkStep& step,
                               const engine::db::TableStructure& structure, FollowWhich which, bool open_in_tab,
                               std::size_t index) {
    const auto* loaded = std::get_if<step::Loaded>(&step.state);
    if (loaded == nullptr || loaded->result.rows.empty()) return follow::Nothing{};
    const auto cells = loaded->result.rows[0];
    const std::vector<std::string_view> values(cells.begin(), cells.end());
    return plan_reference(engine, schemas, step.request.table, structure, loaded->result.columns, values, which, index,
                          open_in_tab, PreviewItself{}, {});
}

bool apply_preview_navigation(std::optional<FkPreview>& preview, const PreviewCommand& command) {
    // With no preview, the commands meant for the caller are reported as handled too.
    if (!preview) return true;
    if (std::holds_alternative<preview_command::Previous>(command)) {
        if (preview->current > 0) {
            --preview->current;
        } else {
            // Going back from the first step leaves the preview altogether.
            preview.reset();
        }
    } else if (std::holds_alternative<preview_command::Next>(command)) {
        // Comparing `current + 1` avoids `size() - 1`, which would wrap on an empty list. Next on
        // the last step changes nothing, as does GoTo with an index out of range; both still count
        // as handled.
        if (preview->current + 1 < preview->steps.size()) ++preview->current;
    } else if (const auto* go = std::get_if<preview_command::GoTo>(&command)) {
        if (go->step < preview->steps.size()) preview->current = go->step;
    } else if (std::holds_alternative<preview_command::Close>(command)) {
        preview.reset();
    } else {
        return false;
    }
    return true;
}

}  // namespace ql::gui::fk
