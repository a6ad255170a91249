// Following foreign keys: the request that selects the referenced (or referencing) rows,
// built with bound parameters so that no value read from the database becomes SQL text,
// and the step-by-step preview of referenced rows shown in the value panel.
#pragma once

#include "engine/config/config.hpp"
#include "engine/records/result.hpp"
#include "engine/db/structure.hpp"
#include "engine/sql/builders.hpp"
#include "engine/sql/quoting.hpp"
#include "gui/fk/targets.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ql::gui::fk {

using engine::config::DbType;

// The schemas of an open connection with their tables, as the explorer holds them.
struct SchemaTables {
    std::string schema;
    std::vector<std::string> tables;
};

struct FkRequest {
    std::string table;   // quoted, qualified reference for the connection
    std::string label;   // "schema.table" unquoted
    std::string filter;  // WHERE text with placeholders for `params`
    std::vector<std::optional<std::string>> params;
    // The same predicates with the values written as literals: shown, never run.
    std::string shown_filter;
    bool operator==(const FkRequest&) const = default;
};

// The target table as a quoted reference: its schema, or the source table's, matched
// against the connection's schemas (catalogue names may hold dots and quotes), else each
// part quoted.
[[nodiscard]] std::string table_select_text(std::span<const SchemaTables> schemas, engine::sql::IdentifierQuotes quotes,
                                            std::string_view source_table, std::string_view target_table);

// The rows of `target_table` whose `target_columns` hold `values`.
[[nodiscard]] FkRequest fk_request(DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
                                   std::string_view target_table, std::span<const std::string> target_columns,
                                   std::span<const std::string> values);

// The referenced row of a key, from one row of the source table (its columns and cells);
// the info text "Clé NULL : aucune ligne liée" when a key value is missing or NULL.
[[nodiscard]] std::expected<FkRequest, std::string> referenced_row_request(
    DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
    const ForeignKey& key, std::span<const engine::records::Column> columns,
    std::span<const std::string_view> row);
// The rows of another table pointing at this row ("Clé NULL : aucun enregistrement lié").
[[nodiscard]] std::expected<FkRequest, std::string> referencing_rows_request(
    DbType engine, std::span<const SchemaTables> schemas, std::string_view source_table,
    const ReferencingKey& key, std::span<const engine::records::Column> columns,
    std::span<const std::string_view> row);

// The first two rows of a request (two tell whether several rows match).
[[nodiscard]] engine::sql::BoundStatement fk_page_statement(const FkRequest& request, DbType engine);

namespace step {
struct Loading {};
struct Orphan {};
struct Loaded {
    engine::records::QueryResult result;
    bool several = false;
};
struct Failed {
    std::string message;
};
}  // namespace step
using FkStepState = std::variant<step::Loading, step::Orphan, step::Loaded, step::Failed>;

struct FkStep {
    FkStepState state = step::Loading{};
    std::uint64_t job_id = 0;
    FkRequest request;
};

// A preview started from inside a preview is tied to no cell.
struct PreviewItself {
    bool operator==(const PreviewItself&) const = default;
};
using PreviewOrigin = std::variant<ValueCellKey, PreviewItself>;

struct FkPreview {
    PreviewOrigin origin;
    std::string connection;
    std::string origin_label;
    std::vector<FkStep> steps;
    std::size_t current = 0;
};

[[nodiscard]] std::optional<std::string> fk_preview_status(const FkStep& step);

// Adds a loading step: after the current one when following from the preview itself on
// the same connection (later steps are dropped), else as a new preview.
void add_preview_step(std::optional<FkPreview>& preview, const PreviewOrigin& origin, const std::string& connection,
                      const std::string& origin_label, FkStep step);
// The rows of a step's query; an answer that matches no loading step is dropped.
void apply_fk_rows(std::optional<FkPreview>& preview, const std::string& connection, std::uint64_t job_id,
                   std::expected<engine::records::QueryResult, std::string> result);

namespace preview_command {
struct Previous {};
struct Next {};
struct GoTo {
    std::size_t step = 0;
};
struct Close {};
struct OpenStepInTab {};
struct FollowKey {
    std::size_t key = 0;
    bool open_in_tab = false;
};
struct OpenReferencing {
    std::size_t key = 0;
};
}  // namespace preview_command
using PreviewCommand = std::variant<preview_command::Previous, preview_command::Next, preview_command::GoTo,
                                    preview_command::Close, preview_command::OpenStepInTab,
                                    preview_command::FollowKey, preview_command::OpenReferencing>;

// What following a reference asks of the application (the decisions of following a cell's
// key, or a preview step's key, before any tab opens or query starts).
namespace follow {
struct Nothing {};
struct Info {
    std::string text;  // the information status, e.g. "Clé NULL : aucune ligne liée"
};
struct OpenTab {
    FkRequest request;  // a filtered table-data tab
};
struct Preview {
    FkRequest request;  // a preview step (its query: `fk_page_statement`)
    PreviewOrigin origin;
    std::string origin_label;
};
}  // namespace follow
using FollowPlan = std::variant<follow::Nothing, follow::Info, follow::OpenTab, follow::Preview>;

enum class FollowWhich : std::uint8_t { ForeignKey, Referencing };

// From a cell of a table-data tab (`table` as the tab holds it, its loaded `structure`):
// the foreign key of the cell's column (`index` = column), or the referencing key `index`.
// Only a result row counts; its own loaded cells are used, never pending edits.
[[nodiscard]] FollowPlan plan_cell_reference(DbType engine, std::span<const SchemaTables> schemas,
                                             std::string_view table,
                                             const engine::db::TableStructure& structure,
                                             const engine::records::QueryResult& result, std::uint8_t kind,
                                             std::size_t row, FollowWhich which, bool open_in_tab,
                                             std::size_t index, std::uint64_t tab_id);
// From the loaded row of the current preview step: its table's foreign key `index`
// (a new step, or a tab with `open_in_tab`), or its referencing key `index` (a tab).
[[nodiscard]] FollowPlan plan_step_reference(DbType engine, std::span<const SchemaTables> schemas,
                                             const FkStep& step, const engine::db::TableStructure& structure,
                                             FollowWhich which, bool open_in_tab, std::size_t index);

// Applies the commands that only move within the preview (Previous, Next, GoTo, Close);
// false for the others, which open tabs or start queries and belong to the caller.
bool apply_preview_navigation(std::optional<FkPreview>& preview, const PreviewCommand& command);

}  // namespace ql::gui::fk
