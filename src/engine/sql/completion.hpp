// SQL completion: what may be typed at the caret of an SQL editor (tables, schemas,
// the columns of the tables a query reads, keywords), from the editor text and what the
// front end already knows about the database. Columns not loaded yet are reported back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/completion_scan.hpp"
#include "engine/sql/quoting.hpp"

namespace ql::engine::sql {

enum class CompletionKind : std::uint8_t { Column, Table, Schema, Keyword };

struct CompletionItem {
    std::string label;        // shown in the list
    std::string detail;       // shown beside it
    std::string insert_text;  // replaces the word being typed
    CompletionKind kind = CompletionKind::Column;

    bool operator==(const CompletionItem&) const = default;
};

struct CompletionColumn {
    std::string name;
    std::string type_name;                 // may be empty
    std::optional<std::string> fk_target;  // what a foreign key on the column references
    bool is_primary_key = false;

    bool operator==(const CompletionColumn&) const = default;
};

struct TableRef {
    std::string name;
    std::optional<std::string> schema;
    std::optional<std::string> alias;

    bool operator==(const TableRef&) const = default;
};

// How the window answers completion for one editor. Answers come from what is loaded
// already: a provider never waits for the database.
class SchemaProvider {
public:
    SchemaProvider() = default;
    SchemaProvider(const SchemaProvider&) = default;
    SchemaProvider& operator=(const SchemaProvider&) = default;
    virtual ~SchemaProvider() = default;

    // The engine's identifier quotes; double quotes without a connection.
    [[nodiscard]] virtual IdentifierQuotes quotes() const = 0;
    // The connection's engine, whose reserved words are quoted; none without a connection.
    [[nodiscard]] virtual std::optional<config::DbType> engine() const { return std::nullopt; }
    // Every table the user may reference: "table" or "schema.table" (a part holding a
    // dot is written quoted).
    [[nodiscard]] virtual std::vector<std::string> table_names() const = 0;
    // The table's columns in table order; none while not loaded, empty when unknown.
    [[nodiscard]] virtual std::optional<std::vector<CompletionColumn>> columns(
        const TableRef& table) const = 0;
};

using ColumnLookup = std::function<std::optional<std::vector<CompletionColumn>>(const TableRef&)>;

// The input of one completion request.
struct CompletionSchema {
    char open_quote = '"';
    char close_quote = '"';
    std::vector<std::string> table_names;
    ColumnLookup columns_of;  // as SchemaProvider::columns
    // Offered as columns where no table of the statement is in scope (the column
    // names of the console's current results).
    std::vector<std::string> known_names;
    // Names this engine reserves are inserted quoted.
    std::optional<config::DbType> engine = std::nullopt;
};

struct CompletionOutcome {
    std::vector<CompletionItem> items;  // in the order produced, unsorted
    std::vector<TableRef> pending;      // tables whose columns were not loaded, each once

    bool operator==(const CompletionOutcome&) const = default;
};

// Names always quoted when inserted (compared ASCII case-insensitively).
inline constexpr std::array<std::string_view, 17> COMPLETION_RESERVED_WORDS = {
    "user",   "current_user", "session_user", "window",  "limit",      "offset",  "order",   "group", "table",
    "column", "check",        "default",      "primary", "references", "analyse", "analyze", "end"};

[[nodiscard]] CompletionOutcome complete_sql(std::string_view text, std::size_t caret,
                                             const CompletionSchema& schema);

// True when the prefix is empty or the candidate's Unicode lower case starts with the
// prefix's.
[[nodiscard]] bool matches_prefix(std::string_view candidate, std::string_view prefix);

// The text to insert for a name: in the typed quote when there is one, bare when it is
// a plain lower-case-safe identifier, no keyword and not reserved by `engine`, otherwise
// in the engine's quotes.
[[nodiscard]] std::string quote_identifier_if_needed(std::string_view name, std::optional<char> typed_quote,
                                                     char open_quote, char close_quote,
                                                     std::optional<config::DbType> engine = std::nullopt);

// One entry of the table list, split once per request.
struct SplitTableName {
    std::string_view entry;  // as listed
    QualifiedName parts;
};
[[nodiscard]] std::vector<SplitTableName> split_table_names(std::span<const std::string> table_names);

// The candidates of one request under way: the word typed so far and where they go.
struct CandidateSink {
    const CompletionSchema& schema;
    std::string_view prefix;  // the word's text
    std::optional<char> typed_quote;
    CompletionOutcome outcome;
};

void push_column_candidate(CandidateSink& sink, const CompletionColumn& column,
                           std::optional<std::string_view> qualifier = std::nullopt);
// The columns, or none after noting the table in `pending` (once).
[[nodiscard]] std::optional<std::vector<CompletionColumn>> columns_or_pending(CandidateSink& sink,
                                                                              const TableRef& table);
void push_ref_columns(CandidateSink& sink, const TableRef& table);
// Tables within `schema`, or without one every table and then the schemas.
void push_table_candidates(CandidateSink& sink, std::span<const SplitTableName> tables,
                           std::optional<std::string_view> schema);
void push_keyword_candidates(CandidateSink& sink, std::span<const std::string_view> words);

// The listed table a written reference names, when exactly one entry fits; otherwise
// the reference as written.
[[nodiscard]] TableRef resolve_ref(const ParsedTableRef& ref, std::span<const SplitTableName> tables);
[[nodiscard]] TableRef resolve_ref(const ParsedTableRef& ref, std::span<const std::string> table_names);
[[nodiscard]] std::vector<TableRef> resolve_refs(std::span<const ParsedTableRef> refs,
                                                 std::span<const SplitTableName> tables);

}  // namespace ql::engine::sql
