/*
 * Builds the completion candidates for a caret in SQL text. complete_sql analyses the text, finds
 * the query level around the caret and the tables it reads, and then tries the cases in a fixed
 * order: a dotted name, the column list after INTO, a USING list, and last the clause. The helpers
 * write to one CandidateSink, which carries the typed prefix, the opened quote and the schema, and
 * collects the items. A table whose columns are not loaded yet goes to the pending list instead,
 * so an outcome can be incomplete until they arrive.
 */
#include "engine/sql/completion.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/sql/keywords.hpp"
#include "engine/sql/reserved_words.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::sql {

namespace {

using scan::equals_ascii_ci;

// The cast matters where char is signed: a byte above 0x7F would be negative there and pass as
// ASCII. Empty text counts as ASCII.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

[[nodiscard]] std::string lower_full(std::string_view text) {
    return base::unicode_lower(text);
}

// Makes the keys for comparing column names between tables. Only A to Z change, so UTF-8 bytes
// pass through untouched and accented names that differ in case stay different keys.
[[nodiscard]] std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

[[nodiscard]] bool is_reserved(std::string_view name) noexcept {
    return std::any_of(COMPLETION_RESERVED_WORDS.begin(), COMPLETION_RESERVED_WORDS.end(),
                       [&](std::string_view w) { return equals_ascii_ci(w, name); });
}

// A missing value never matches, not even an empty string.
[[nodiscard]] bool optional_equals_ci(const std::optional<std::string>& a, std::string_view b) noexcept {
    return a && equals_ascii_ci(*a, b);
}

// Joins the parts that exist in a fixed order with single spaces: a key column of type int that
// points to users.id reads "PK FK → users.id int". A column with none of them gets an empty
// detail.
[[nodiscard]] std::string column_detail(const CompletionColumn& column) {
    std::string detail;
    const auto add = [&](std::string_view part) {
        if (!detail.empty()) {
            detail += ' ';
        }
        detail += part;
    };
    if (column.is_primary_key) {
        add("PK");
    }
    if (column.fk_target) {
        add(fmt::format("FK → {}", *column.fk_target));
    }
    if (!column.type_name.empty()) {
        add(column.type_name);
    }
    return detail;
}

// Columns of the level's tables: a name that two loaded tables share is qualified with
// the table's alias (or name) so the candidate says which one it reads.
void push_level_columns(CandidateSink& sink, std::span<const TableRef> refs) {
    // Holds pointers into refs, which must stay alive and unmoved until the candidates are built.
    std::vector<std::pair<const TableRef*, std::vector<CompletionColumn>>> loaded;
    // The loop goes on after a table without columns, so one pass puts all missing tables of the
    // level on the pending list.
    for (const TableRef& ref : refs) {
        if (auto columns = columns_or_pending(sink, ref)) {
            loaded.emplace_back(&ref, std::move(*columns));
        }
    }
    // Counts how many tables have a name, not how many columns do. The set is fresh for each
    // table, so a table with both "Id" and "id" counts once. With a single loaded table nothing
    // can clash and the count is skipped.
    std::unordered_map<std::string, std::size_t> tables_with_name;
    if (loaded.size() > 1) {
        for (const auto& [ref, columns] : loaded) {
            std::unordered_set<std::string> seen;
            for (const CompletionColumn& column : columns) {
                std::string key = ascii_lower(column.name);
                if (seen.insert(key).second) {
                    ++tables_with_name[std::move(key)];
                }
            }
        }
    }
    for (const auto& [ref, columns] : loaded) {
        const std::string_view qualifier =
            ref->alias ? std::string_view(*ref->alias) : std::string_view(ref->name);
        for (const CompletionColumn& column : columns) {
            // With users(id, name) and orders(id), id has count 2 and is offered as users.id and
            // orders.id, while name stays plain. A table joined to itself is loaded twice, so its
            // columns are qualified by alias. A table that is still pending is not counted, so a
            // name may be plain now and qualified once it has loaded.
            const bool shared = loaded.size() > 1 && tables_with_name[ascii_lower(column.name)] >= 2;
            push_column_candidate(sink, column,
                                  shared ? std::optional<std::string_view>(qualifier) : std::nullopt);
        }
    }
}

// The fallback where no table tells which columns exist: the names are offered as columns, with no
// detail.
void push_known_names(CandidateSink& sink) {
    for (const std::string& name : sink.schema.known_names) {
        if (matches_prefix(name, sink.prefix)) {
            sink.outcome.items.push_back(
                CompletionItem{.label = name,
                               .detail = {},
                               .insert_text = quote_identifier_if_needed(
                                   name, sink.typed_quote, sink.schema.open_quote, sink.schema.close_quote,
                                   sink.schema.engine),
                               .kind = CompletionKind::Column});
        }
    }
}

// The tables read by one query level (the whole statement without `subquery`).
std::vector<TableRef> level_refs(const StatementView& view, std::optional<std::size_t> subquery,
                                 std::size_t caret, std::span<const SplitTableName> tables) {
    // References go through drop_cte_refs before they are resolved, so one that it removes is
    // never matched against a listed table of the same name.
    const std::vector<QueryElement> elements = level_elements(view, subquery, caret);
    const std::vector<ParsedTableRef> parsed = drop_cte_refs(view, collect_table_refs(view, elements));
    return resolve_refs(parsed, tables);
}

// A dotted word: the columns of the alias or table before the dot, searched from the
// caret's level outwards, else of a listed table, else the tables of that schema.
void complete_qualified(CandidateSink& sink, const CaretAnalysis& at, const QualifierChain& chain,
                        ClauseContext context, std::optional<std::size_t> subquery,
                        std::span<const TableRef> current_refs, std::span<const SplitTableName> tables) {
    // The part next to the dot. The caller must pass a chain with at least one part, since back()
    // on an empty vector is undefined.
    const std::string& target = chain.parts.back();
    // Where a table is expected, the part before the dot is taken as a schema: "FROM dbo." lists
    // the tables of dbo and never columns.
    if (context == ClauseContext::TableName || context == ClauseContext::AfterTable) {
        push_table_candidates(sink, tables, target);
        return;
    }
    // In "dbo.users." the target is users and the schema is dbo. Parts further left are ignored.
    const std::optional<std::string_view> schema_part =
        chain.parts.size() >= 2 ? std::optional<std::string_view>(chain.parts[chain.parts.size() - 2])
                                : std::nullopt;
    // Aliases are tried on all tables before names, so in "FROM a b, b c" the target b means table
    // a. An alias has no schema, so that pass is skipped when one was typed. The result points
    // into the given span and must not outlive it.
    const auto find_in = [&](std::span<const TableRef> refs) -> const TableRef* {
        if (!schema_part) {
            for (const TableRef& ref : refs) {
                if (optional_equals_ci(ref.alias, target)) {
                    return &ref;
                }
            }
        }
        for (const TableRef& ref : refs) {
            if (equals_ascii_ci(ref.name, target) &&
                (!schema_part || optional_equals_ci(ref.schema, *schema_part))) {
                return &ref;
            }
        }
        return nullptr;
    };
    if (const TableRef* hit = find_in(current_refs)) {
        push_ref_columns(sink, *hit);
        return;
    }
    // Outer levels: every enclosing subquery beyond the current one, then the statement.
    std::vector<std::optional<std::size_t>> outer;
    // With no subquery around the caret there is no current level to pass first.
    bool past_current = !subquery;
    for (const std::size_t p : enclosing_parens(at.view, at.caret)) {
        // Parentheses of calls and lists open no query level; only those followed by SELECT or
        // WITH do.
        if (!(token_is_word(at.view, p + 1, "SELECT") || token_is_word(at.view, p + 1, "WITH"))) {
            continue;
        }
        if (past_current) {
            outer.emplace_back(p);
        }
        // Updated after the test above, so the current subquery, already searched, is not added
        // again. This needs the parentheses from the innermost outwards. The dereference is
        // reached only when a subquery exists, because past_current starts true otherwise.
        past_current = past_current || p == *subquery;
    }
    // The whole statement is the outermost level and comes last. Without a subquery, current_refs
    // already stands for it.
    if (subquery) {
        outer.emplace_back(std::nullopt);
    }
    // Levels are resolved one at a time and the first hit ends the search, so an inner table hides
    // an outer one with the same name or alias.
    for (const std::optional<std::size_t>& level : outer) {
        const std::vector<TableRef> refs = level_refs(at.view, level, at.caret, tables);
        if (const TableRef* hit = find_in(refs)) {
            push_ref_columns(sink, *hit);
            return;
        }
    }
    // Lets a listed table offer its columns even when the query does not read it, for example
    // before its FROM is written. If several schemas have the name and none was typed, the first
    // in the list wins.
    for (const SplitTableName& table : tables) {
        if (equals_ascii_ci(table.parts.name, target) &&
            (!schema_part || optional_equals_ci(table.parts.schema, *schema_part))) {
            push_ref_columns(sink,
                             TableRef{.name = table.parts.name, .schema = table.parts.schema, .alias = {}});
            return;
        }
    }
    // Last resort: the target is taken as a schema. Nothing is added when no listed table belongs
    // to it.
    push_table_candidates(sink, tables, target);
}

// The shared columns a JOIN ... USING ( can name: those of the joined table that another
// table before it also has.
void complete_using(CandidateSink& sink, const StatementView& view, std::optional<std::size_t> subquery,
                    std::size_t caret, std::size_t using_index, std::span<const SplitTableName> tables) {
    std::vector<QueryElement> elements = level_elements(view, subquery, caret);
    // Drops USING and what follows, so that the last reference left is the table being joined. In
    // "FROM a JOIN b USING (" the references are a and b, and b is the joined one.
    std::erase_if(elements, [&](const QueryElement& e) { return e.index >= using_index; });
    const std::vector<TableRef> refs =
        resolve_refs(drop_cte_refs(view, collect_table_refs(view, elements)), tables);
    if (refs.empty()) {
        return;
    }
    const std::optional<std::vector<CompletionColumn>> joined = columns_or_pending(sink, refs.back());
    std::unordered_set<std::string> others;
    // The other tables are asked even if the joined one is still missing, so all missing tables
    // become pending in one pass. The check for the joined table therefore comes after this loop.
    for (std::size_t i = 0; i + 1 < refs.size(); ++i) {
        if (const auto columns = columns_or_pending(sink, refs[i])) {
            for (const CompletionColumn& column : *columns) {
                others.insert(ascii_lower(column.name));
            }
        }
    }
    if (!joined) {
        return;
    }
    for (const CompletionColumn& column : *joined) {
        // With no earlier table to compare with, all columns of the single table are offered. An
        // earlier table that has not loaded adds no names, so fewer columns show until it has.
        if (refs.size() == 1 || others.contains(ascii_lower(column.name))) {
            push_column_candidate(sink, column);
        }
    }
}

// INSERT INTO t ( ... : the token before `paren` ends a name that INTO introduces.
std::optional<std::size_t> into_table_start(const StatementView& view, std::size_t paren) {
    // The test for zero must come first, because the index is unsigned and paren - 1 would wrap
    // around.
    if (paren == 0 || !token_is_name(view, paren - 1)) {
        return std::nullopt;
    }
    std::size_t start = paren - 1;
    // Steps back over a dot and a name together. With the tokens INSERT, INTO, dbo, dot, t and the
    // parenthesis at 5, start goes from 4 to 2, and INTO at 1 confirms it. The bound of 2 keeps
    // both look-backs inside the tokens.
    while (start >= 2 && token_is_char(view, start - 1, '.') && token_is_name(view, start - 2)) {
        start -= 2;
    }
    if (start == 0 || !token_is_word(view, start - 1, "INTO")) {
        return std::nullopt;
    }
    return start;
}

}  // namespace

// An empty prefix matches everything, so a caret with no word typed gets the full list. Two ASCII
// texts are compared in place; if either has other characters, both are lowered by Unicode rules,
// since ASCII folding would miss accented capitals.
bool matches_prefix(std::string_view candidate, std::string_view prefix) {
    if (prefix.empty()) {
        return true;
    }
    if (is_ascii(candidate) && is_ascii(prefix)) {
        return candidate.size() >= prefix.size() &&
               equals_ascii_ci(candidate.substr(0, prefix.size()), prefix);
    }
    return lower_full(candidate).starts_with(lower_full(prefix));
}

std::string quote_identifier_if_needed(std::string_view name, std::optional<char> typed_quote,
                                       char open_quote, char close_quote, std::optional<config::DbType> engine) {
    // Once a quote has been opened, the name is quoted in that style even if it could stand plain.
    // Only the bracket has a different closing character.
    if (typed_quote) {
        return quote_identifier(name, *typed_quote, *typed_quote == '[' ? ']' : *typed_quote);
    }
    // A name may stay bare only if it starts with a letter or underscore, goes on with letters,
    // digits or underscores, all ASCII, and is no keyword. The test for an empty name also guards
    // front(). For example, userId is quoted when the schema uses double quotes, but its capital
    // is no reason to quote with brackets.
    const auto plain = [&] {
        if (name.empty()) {
            return false;
        }
        const auto first = static_cast<unsigned char>(name.front());
        if (!(scan::is_ascii_letter(first) || first == '_')) {
            return false;
        }
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            if (!(scan::is_ascii_letter(b) || scan::is_ascii_digit(b) || b == '_')) {
                return false;
            }
            // Double-quoting engines fold unquoted names to lower case.
            if (open_quote == '"' && b >= 'A' && b <= 'Z') {
                return false;
            }
        }
        // The engine's own reserved words are checked only when the engine is known; the two
        // general lists apply to all.
        return !is_sql_keyword(name) && !is_reserved(name) && !(engine && is_reserved_word(*engine, name));
    };
    if (plain()) {
        return std::string(name);
    }
    return quote_identifier(name, open_quote, close_quote);
}

std::vector<SplitTableName> split_table_names(std::span<const std::string> table_names) {
    std::vector<SplitTableName> tables;
    tables.reserve(table_names.size());
    for (const std::string& entry : table_names) {
        tables.push_back(SplitTableName{.entry = entry, .parts = split_qualified_name(entry)});
    }
    return tables;
}

void push_column_candidate(CandidateSink& sink, const CompletionColumn& column,
                           std::optional<std::string_view> qualifier) {
    // The prefix is compared with the bare column name, so typing the start of a table's name does
    // not bring up its qualified columns.
    if (!matches_prefix(column.name, sink.prefix)) {
        return;
    }
    const CompletionSchema& schema = sink.schema;
    std::string quoted =
        quote_identifier_if_needed(column.name, sink.typed_quote, schema.open_quote, schema.close_quote,
                                   schema.engine);
    CompletionItem item{.label = column.name,
                        .detail = column_detail(column),
                        .insert_text = std::move(quoted),
                        .kind = CompletionKind::Column};
    if (qualifier) {
        // The qualifier ignores the opened quote, which belongs to the word at the caret, and
        // follows the schema's quotes. The label shows the column as it is named, while the
        // inserted text has it quoted: t.Order Id against t."Order Id".
        const std::string q =
            quote_identifier_if_needed(*qualifier, std::nullopt, schema.open_quote, schema.close_quote,
                                       schema.engine);
        item.label = fmt::format("{}.{}", q, column.name);
        item.insert_text = fmt::format("{}.{}", q, item.insert_text);
    }
    sink.outcome.items.push_back(std::move(item));
}

// An absent result means the columns are not known yet and the table has been queued; an empty
// vector means there is nothing to offer or wait for. Callers must keep the two apart.
std::optional<std::vector<CompletionColumn>> columns_or_pending(CandidateSink& sink, const TableRef& table) {
    std::optional<std::vector<CompletionColumn>> columns;
    if (sink.schema.columns_of) {
        columns = sink.schema.columns_of(table);
    } else {
        columns.emplace();  // nobody can load them: nothing to wait for
    }
    if (!columns) {
        std::vector<TableRef>& pending = sink.outcome.pending;
        // A statement can name a table twice, so an equal reference is queued only once.
        if (std::find(pending.begin(), pending.end(), table) == pending.end()) {
            pending.push_back(table);
        }
    }
    return columns;
}

void push_ref_columns(CandidateSink& sink, const TableRef& table) {
    if (const auto columns = columns_or_pending(sink, table)) {
        for (const CompletionColumn& column : *columns) {
            push_column_candidate(sink, column);
        }
    }
}

void push_table_candidates(CandidateSink& sink, std::span<const SplitTableName> tables,
                           std::optional<std::string_view> schema) {
    const char open = sink.schema.open_quote;
    const char close = sink.schema.close_quote;
    const auto quoted = [&](std::string_view name) {
        return quote_identifier_if_needed(name, sink.typed_quote, open, close, sink.schema.engine);
    };
    std::vector<CompletionItem>& items = sink.outcome.items;
    // The schema and its dot are already typed here, so only the table name is inserted, though
    // the label still shows the full entry.
    if (schema) {
        for (const SplitTableName& table : tables) {
            if (optional_equals_ci(table.parts.schema, *schema) &&
                matches_prefix(table.parts.name, sink.prefix)) {
                items.push_back(CompletionItem{.label = std::string(table.entry),
                                               .detail = "table",
                                               .insert_text = quoted(table.parts.name),
                                               .kind = CompletionKind::Table});
            }
        }
        return;
    }
    for (const SplitTableName& table : tables) {
        // Either form may match: for dbo.users both "db" and "us" bring it up.
        if (!(matches_prefix(table.entry, sink.prefix) || matches_prefix(table.parts.name, sink.prefix))) {
            continue;
        }
        // Each part is quoted separately, which keeps the dot outside the quotes.
        std::string insert = table.parts.schema
                                 ? fmt::format("{}.{}", quoted(*table.parts.schema), quoted(table.parts.name))
                                 : quoted(table.parts.name);
        items.push_back(CompletionItem{.label = std::string(table.entry),
                                       .detail = "table",
                                       .insert_text = std::move(insert),
                                       .kind = CompletionKind::Table});
    }
    // Offers each schema once, after all tables, in the order they first appear. The set holds
    // views of the strings in tables, which outlive it. It compares exactly, so dbo and DBO would
    // be two candidates.
    std::unordered_set<std::string_view> seen;
    for (const SplitTableName& table : tables) {
        if (!table.parts.schema || !seen.insert(*table.parts.schema).second) {
            continue;
        }
        if (matches_prefix(*table.parts.schema, sink.prefix)) {
            items.push_back(CompletionItem{.label = *table.parts.schema,
                                           .detail = "schema",
                                           .insert_text = quoted(*table.parts.schema),
                                           .kind = CompletionKind::Schema});
        }
    }
}

void push_keyword_candidates(CandidateSink& sink, std::span<const std::string_view> words) {
    // Inside an opened quote the word is an identifier, so keywords do not fit.
    if (sink.typed_quote) {
        return;
    }
    for (const std::string_view word : words) {
        if (matches_prefix(word, sink.prefix)) {
            sink.outcome.items.push_back(CompletionItem{.label = std::string(word),
                                                        .detail = "keyword",
                                                        .insert_text = std::string(word),
                                                        .kind = CompletionKind::Keyword});
        }
    }
}

TableRef resolve_ref(const ParsedTableRef& ref, std::span<const SplitTableName> tables) {
    // A quoted reference must match the listed spelling exactly; an unquoted one ignores ASCII
    // case.
    const auto same = [&](std::string_view a, std::string_view b) {
        return ref.quoted ? a == b : equals_ascii_ci(a, b);
    };
    const SplitTableName* match = nullptr;
    std::size_t count = 0;
    for (const SplitTableName& table : tables) {
        if (!same(table.parts.name, ref.name)) {
            continue;
        }
        // A schema in the reference must match the listed one. A reference without a schema
        // accepts a table from any.
        if (ref.schema && !(table.parts.schema && same(*table.parts.schema, *ref.schema))) {
            continue;
        }
        match = &table;
        // A second match already makes the name ambiguous, so the rest of the list need not be
        // read.
        if (++count > 1) {
            break;
        }
    }
    // With no match or several, the reference is kept as written instead of picking one. If
    // a.users and b.users are listed, plain users stays without a schema, while a.users is found.
    if (count != 1) {
        return TableRef{.name = ref.name, .schema = ref.schema, .alias = ref.alias};
    }
    // A single match takes over the listed spelling and schema: with dbo.users listed, an unquoted
    // "USERS u" becomes users in dbo with alias u.
    return TableRef{.name = match->parts.name,
                    .schema = match->parts.schema ? match->parts.schema : ref.schema,
                    .alias = ref.alias};
}

TableRef resolve_ref(const ParsedTableRef& ref, std::span<const std::string> table_names) {
    // Splits the whole list on every call. For several references, split once and use
    // resolve_refs.
    return resolve_ref(ref, split_table_names(table_names));
}

std::vector<TableRef> resolve_refs(std::span<const ParsedTableRef> refs,
                                   std::span<const SplitTableName> tables) {
    std::vector<TableRef> resolved;
    resolved.reserve(refs.size());
    // Keeps the order and gives one result per reference; complete_using relies on this to find
    // the joined table at the end.
    for (const ParsedTableRef& ref : refs) {
        resolved.push_back(resolve_ref(ref, tables));
    }
    return resolved;
}

CompletionOutcome complete_sql(std::string_view text, std::size_t caret, const CompletionSchema& schema) {
    std::optional<CaretAnalysis> analysis = analyse_caret(text, caret);
    if (!analysis) {
        return {};
    }
    const CaretAnalysis& at = *analysis;
    const StatementView& view = at.view;
    CandidateSink sink{.schema = schema, .prefix = at.word.text, .typed_quote = at.word.quote, .outcome = {}};

    const QualifierChain chain = qualifier_chain(view, at.word_start);
    // Split once here and passed on, because every level that is searched resolves its references
    // against the same list.
    const std::vector<SplitTableName> tables = split_table_names(schema.table_names);
    const std::optional<std::size_t> subquery = enclosing_subquery(view, at.caret);
    const std::vector<TableRef> refs = level_refs(view, subquery, at.caret, tables);
    // The clause is judged at the first token of the dotted name, not at the caret, and the scan
    // starts just inside the subquery's parenthesis, or at token 0 for the whole statement.
    const ClauseContext context = clause_context(view, chain.first, subquery ? *subquery + 1 : 0);

    if (!chain.parts.empty()) {
        complete_qualified(sink, at, chain, context, subquery, refs, tables);
        // The outcome is a member of a local object, which a return does not move by itself;
        // without std::move the items would be copied.
        return std::move(sink.outcome);
    }
    const std::vector<std::size_t> parens = enclosing_parens(view, at.caret);
    if (!parens.empty()) {
        // Only the innermost parenthesis counts, so a call nested inside an INSERT column list is
        // not taken for the list itself.
        const std::size_t p = parens.front();
        if (const std::optional<std::size_t> start = into_table_start(view, p)) {
            if (const std::optional<ParsedName> name = parse_table_name(view, *start)) {
                push_ref_columns(sink, resolve_ref(name->ref, tables));
            }
            // Returns even when the name could not be parsed: in this position neither keywords
            // nor other names are offered.
            return std::move(sink.outcome);
        }
        // Passes the index of USING itself, so that complete_using can cut the statement off
        // there. The test for zero protects p - 1.
        if (p > 0 && token_is_word(view, p - 1, "USING")) {
            complete_using(sink, view, subquery, at.caret, p - 1, tables);
            return std::move(sink.outcome);
        }
    }
    // Cases that break go on to the keywords, which therefore come after the names; a table
    // position returns early and offers none.
    switch (context) {
        case ClauseContext::TableName:
            push_table_candidates(sink, tables, std::nullopt);
            return std::move(sink.outcome);
        case ClauseContext::ColumnName:
            // Once the level reads a table, only its columns are offered, even if they are all
            // still pending; the known names serve only when there is no table.
            if (!refs.empty()) {
                push_level_columns(sink, refs);
            } else {
                push_known_names(sink);
            }
            break;
        case ClauseContext::AfterTable:
        // After a table or where no columns fit, the known names appear only while the level has
        // no table; otherwise just the keywords remain.
        case ClauseContext::NoColumns:
            if (refs.empty()) {
                push_known_names(sink);
            }
            break;
        case ClauseContext::Anywhere:
            push_known_names(sink);
            break;
    }
    push_keyword_candidates(sink, SQL_KEYWORD_WORDS);
    return std::move(sink.outcome);
}

}  // namespace ql::engine::sql
