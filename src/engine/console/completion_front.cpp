/*
 * Fills the completion popup's state for one request, from the text, the caret and the kind of
 * input being edited. The mode picks one of three completers: the NoSQL one, the SQL one or the
 * small filter one defined here. Their outcomes then pass through the same final steps, which cap
 * the list, reset the selection and record the tables still pending.
 */
#include "engine/console/completion_front.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ql::engine::console {

namespace {

// Forwards to the provider unchanged; the provider outlives the request.
sql::ColumnLookup provider_lookup(const sql::SchemaProvider& provider) {
    return [&provider](const sql::TableRef& table) { return provider.columns(table); };
}

// Offers the columns of the filter's one table first, then the words that fit the clause. Without
// a word at the caret the outcome is empty, which closes the popup.
sql::CompletionOutcome complete_filter(std::string_view text, std::size_t caret,
                                       const sql::CompletionSchema& schema, const FilterInput& mode) {
    const std::size_t at = sql::clamp_to_char_boundary(text, caret);
    const std::optional<sql::CaretWord> word = sql::word_at_caret(text, at);
    if (!word) {
        return {};
    }
    sql::CandidateSink sink{
        .schema = schema, .prefix = word->text, .typed_quote = word->quote, .outcome = {}};
    sql::push_ref_columns(sink, mode.table);
    if (mode.clause == FilterClause::Where) {
        sql::push_keyword_candidates(sink, WHERE_FILTER_WORDS);
    } else {
        sql::push_keyword_candidates(sink, ORDER_FILTER_WORDS);
    }
    // The outcome is a member of the sink, so a plain return would copy it.
    return std::move(sink.outcome);
}

}  // namespace

void complete_filter_input(CompletionState& state, std::string_view text, std::size_t caret,
                           const sql::SchemaProvider& provider, const CompletionMode& mode) {
    sql::CompletionOutcome outcome;
    std::uint8_t language = COMPLETION_LANGUAGE_SQL;
    if (const auto* nosql = std::get_if<NosqlConsole>(&mode)) {
        // The completer sees the prefix and the typed text as one string, so the caret must move
        // by the prefix length. With a 10-byte prefix and 4 bytes of text, caret 3 becomes 13, and
        // caret 99 is cut to 4 and becomes 14, the end of the joined string.
        const std::string joined = fmt::format("{}{}", nosql->prefix, text);
        const ql::engine::nosql::mongo::MongoCompletionSource source{
            .current_database = nosql->current_database,
            .databases = nosql->databases,
            .columns_of = provider_lookup(provider),
            .redis_keys = nosql->known_names};
        // Clamped first so a caret far past the text cannot wrap around when shifted.
        const std::size_t shifted = std::min(caret, text.size()) + nosql->prefix.size();
        outcome = ql::engine::nosql::mongo::complete_nosql(nosql->engine, joined, shifted, source);
        language =
            nosql->engine == config::DbType::Redis ? COMPLETION_LANGUAGE_REDIS : COMPLETION_LANGUAGE_MONGO;
    } else {
        // The table list is asked first, then the quotes, and dropped after the request.
        std::vector<std::string> table_names = provider.table_names();
        const sql::IdentifierQuotes quotes = provider.quotes();
        const auto* console = std::get_if<SqlConsole>(&mode);
        const sql::CompletionSchema schema{
            .open_quote = quotes.open,
            .close_quote = quotes.close,
            .table_names = std::move(table_names),
            .columns_of = provider_lookup(provider),
            .known_names = console ? console->known_names : std::vector<std::string>{},
            .engine = provider.engine()};
        if (console) {
            outcome = sql::complete_sql(text, caret, schema);
        } else {
            // std::get throws if the mode holds another alternative, so a new kind of input needs
            // its own branch before this one.
            outcome = complete_filter(text, caret, schema, std::get<FilterInput>(mode));
        }
    }

    state.language = language;
    if (outcome.items.size() > MAX_COMPLETION_ITEMS) {
        outcome.items.resize(MAX_COMPLETION_ITEMS);
    }
    state.items = std::move(outcome.items);
    state.selected = 0;
    // The anchor is the caret as passed in, relative to the typed text and without the prefix
    // shift.
    state.anchor = caret;
    state.open = !state.items.empty();
    // The requested list grows across calls without duplicates, while pending is replaced each
    // time. This loop must run before pending is moved out of the outcome.
    for (const sql::TableRef& table : outcome.pending) {
        if (std::find(state.requested.begin(), state.requested.end(), table) == state.requested.end()) {
            state.requested.push_back(table);
        }
    }
    state.pending = std::move(outcome.pending);
}

}  // namespace ql::engine::console
