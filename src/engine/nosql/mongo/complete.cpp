/*
 * Computes completion candidates for the console from the text before the cursor. The word being
 * typed becomes the prefix, and the rest of the current statement is scanned once into finished
 * top-level tokens and a stack of brackets still open. With no open bracket the tokens decide
 * between start words, databases, collections and methods; otherwise the innermost call and the
 * path of keys below it decide between field names and operators. Both routes write through one
 * Collector, which filters by prefix, drops duplicates and records collections whose fields are
 * not yet known as pending. Redis and other engines get an empty outcome.
 */
#include "engine/nosql/mongo/complete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/split.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::mongo {

namespace {

using sql::CompletionItem;
using sql::CompletionKind;
using Words = std::span<const std::pair<std::string_view, std::string_view>>;

// In these word tables the first string is both the label and the inserted text, and the second is
// the detail displayed beside it.
constexpr std::pair<std::string_view, std::string_view> START_WORDS[] = {
    {"db", "base courante"}, {"use", "changer de base"}, {"show", "dbs / collections"}};
constexpr std::pair<std::string_view, std::string_view> SHOW_WORDS[] = {{"dbs", "bases"},
                                                                        {"collections", "collections"}};
constexpr std::pair<std::string_view, std::string_view> DB_METHODS[] = {
    {"getCollection", "collection par son nom"}, {"createCollection", "créer une collection"},
    {"dropDatabase", "supprimer la base"},       {"getCollectionNames", "liste des collections"},
    {"runCommand", "commande serveur"},          {"adminCommand", "commande d'administration"}};
// Offered after a find call, optionally followed by sort, limit, skip or projection; token_rules
// holds that list of chainable calls separately, so a new chainable method must be added there
// too.
constexpr std::pair<std::string_view, std::string_view> CURSOR_METHODS[] = {
    {"sort", "tri"},
    {"limit", "nombre maximal"},
    {"skip", "documents ignorés"},
    {"projection", "champs retournés"},
    {"count", "nombre de documents"},
    {"toArray", "tableau"},
    {"pretty", "affichage"}};
constexpr std::pair<std::string_view, std::string_view> COLLECTION_METHODS[] = {
    {"find", "documents"},
    {"findOne", "un document"},
    {"aggregate", "pipeline d'agrégation"},
    {"countDocuments", "nombre de documents"},
    {"estimatedDocumentCount", "nombre estimé"},
    {"distinct", "valeurs distinctes"},
    {"insertOne", "insérer un document"},
    {"insertMany", "insérer des documents"},
    {"updateOne", "modifier un document"},
    {"updateMany", "modifier des documents"},
    {"replaceOne", "remplacer un document"},
    {"deleteOne", "supprimer un document"},
    {"deleteMany", "supprimer des documents"},
    {"createIndex", "créer un index"},
    {"dropIndex", "supprimer un index"},
    {"getIndexes", "liste des index"},
    {"drop", "supprimer la collection"}};
// Operators that stand where a field name could stand in a filter. Those in the next table go
// inside a field's value, as in {a: {$gt: 1}}.
constexpr std::string_view QUERY_OPERATORS[] = {"$and", "$or", "$nor", "$expr", "$text", "$comment"};
constexpr std::string_view FIELD_OPERATORS[] = {
    "$eq",   "$ne",    "$gt",      "$gte",       "$lt",   "$lte", "$in",  "$nin", "$exists",
    "$type", "$regex", "$options", "$elemMatch", "$size", "$all", "$not", "$mod"};
constexpr std::string_view UPDATE_OPERATORS[] = {
    "$set",  "$unset",    "$inc",  "$mul",     "$min", "$max",         "$rename",
    "$push", "$addToSet", "$pull", "$pullAll", "$pop", "$currentDate", "$setOnInsert"};
constexpr std::string_view STAGES[] = {"$match",  "$project",     "$group",     "$sort", "$limit", "$skip",
                                       "$unwind", "$lookup",      "$addFields", "$set",  "$unset", "$count",
                                       "$facet",  "$replaceRoot", "$sample",    "$out",  "$merge"};

using TK = ScanToken::Kind;
using FK = ScanFrame::Kind;

// The dollar counts as a letter, so "$set" scans as one identifier and can become an object key.
// Bytes outside ASCII are not accepted and end up as separate Other tokens.
bool is_ident_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool is_ident_char(char c) noexcept {
    return is_ident_start(c) || (c >= '0' && c <= '9');
}

// State of one completion request. The source is held by reference and must outlive the collector.
struct Collector {
    const MongoCompletionSource& source;
    std::string prefix;  // "$" and the word with the dollar flag
    bool dollar = false;
    sql::CompletionOutcome outcome;
    std::unordered_set<std::string> labels;

    // The first candidate with a given label wins, so the order of the add calls decides. After
    // "db.", a collection named like a database method hides that method, because collections are
    // added first.
    void add(std::string label, std::string insert, std::string detail, CompletionKind kind) {
        if (!sql::matches_prefix(label, prefix) || labels.contains(label)) {
            return;
        }
        // The label is copied into the set before the next line moves it away; swapping the two
        // would record an emptied string.
        labels.insert(label);
        outcome.items.push_back({std::move(label), std::move(detail), std::move(insert), kind});
    }

    // These words have no leading dollar, so nothing is offered once the user has typed one.
    void add_words(Words words) {
        if (dollar) {
            return;
        }
        for (const auto& [word, detail] : words) {
            add(std::string(word), std::string(word), std::string(detail), CompletionKind::Keyword);
        }
    }

    // There is no dollar test here: the labels carry their own "$", and the prefix includes it
    // too, so the match in add is enough.
    void add_operators(std::span<const std::string_view> words, std::string_view detail) {
        for (const std::string_view word : words) {
            add(std::string(word), std::string(word), std::string(detail), CompletionKind::Keyword);
        }
    }

    // Returns a pointer into the source's list, or null when the current database is not among the
    // known ones.
    const KnownDatabase* current_database() const {
        for (const KnownDatabase& db : source.databases) {
            if (db.name == source.current_database) {
                return &db;
            }
        }
        return nullptr;
    }

    // Without a name prefix, complete collection names are offered. With one, such as "app.", the
    // user has already typed part of a dotted name and just the remainder is offered, so
    // "app.logs" gives "logs".
    void add_collections(std::optional<std::string_view> name_prefix) {
        if (dollar) {
            return;
        }
        const KnownDatabase* db = current_database();
        if (db == nullptr) {
            return;
        }
        for (const std::string& name : db->collections) {
            if (!name_prefix) {
                bool plain = true;
                std::size_t from = 0;
                // Checks each dot-separated piece by itself, since db.app.logs is valid shell text
                // when both "app" and "logs" are plain identifiers. One bad piece makes the whole
                // name need getCollection.
                while (plain) {
                    const std::size_t dot = name.find('.', from);
                    plain = is_plain_identifier(std::string_view(name).substr(
                        from, dot == std::string::npos ? std::string::npos : dot - from));
                    // Leaving here matters: adding 1 to npos wraps to 0, and the loop would start
                    // over on the same name for ever.
                    if (dot == std::string::npos) {
                        break;
                    }
                    from = dot + 1;
                }
                add(name, plain ? name : fmt::format("getCollection({})", quote_shell_string(name)),
                    "collection", CompletionKind::Table);
                continue;
            }
            if (!std::string_view(name).starts_with(*name_prefix)) {
                continue;
            }
            std::string rest = name.substr(name_prefix->size());
            std::string flat = rest;
            // Dots become underscores in a copy, so one identifier check covers the whole
            // remainder. A remainder that fails is skipped, because getCollection cannot be
            // inserted after a prefix that is already typed.
            std::replace(flat.begin(), flat.end(), '.', '_');
            if (is_plain_identifier(flat)) {
                add(rest, rest, "collection", CompletionKind::Table);
            }
        }
    }

    // Field names come from the column lookup for the collection in the current database. Without
    // a known collection or a current database there is nothing to look up.
    void add_fields(const std::optional<std::string>& collection) {
        if (dollar || !collection || source.current_database.empty()) {
            return;
        }
        const sql::TableRef ref{*collection, source.current_database, std::nullopt};
        std::optional<std::vector<sql::CompletionColumn>> columns;
        // The lookup may be unset. The columns then stay empty, which is handled the same way as a
        // lookup that has no answer yet.
        if (source.columns_of) {
            columns = source.columns_of(ref);
        }
        if (!columns) {
            // The collection is listed once as pending even if several rules ask for its fields,
            // so the caller can see what to load. A known but empty column list is different: it
            // adds neither items nor a pending entry.
            if (std::find(outcome.pending.begin(), outcome.pending.end(), ref) == outcome.pending.end()) {
                outcome.pending.push_back(ref);
            }
            return;
        }
        for (const sql::CompletionColumn& column : *columns) {
            add(column.name, is_plain_identifier(column.name) ? column.name : quote_shell_string(column.name),
                column.is_primary_key ? fmt::format("PK {}", column.type_name) : column.type_name,
                CompletionKind::Column);
        }
    }
};

struct Collection {
    std::string name;
    std::size_t end = 0;  // index of the token after it
};

// Recognises db.a.b, db.getCollection("a.b") and db["a.b"] at the start of the tokens. For db . a
// . b the name is "a.b" and end is 5. Other shapes, including a getCollection call with no string
// in its first argument, give no collection.
std::optional<Collection> collection_from_tokens(std::span<const ScanToken> tokens) {
    if (tokens.size() < 2 || tokens[0].kind != TK::Ident || tokens[0].text != "db") {
        return std::nullopt;
    }
    if (tokens[1].kind == TK::Dot && tokens.size() >= 3) {
        if (tokens[2].kind == TK::Ident) {
            Collection out{tokens[2].text, 3};
            // Takes a dot and an identifier together, so it stops before a finished call. In
            // db.users.find() the name stays "users" and end is 3, on the dot before the call.
            while (out.end + 1 < tokens.size() && tokens[out.end].kind == TK::Dot &&
                   tokens[out.end + 1].kind == TK::Ident) {
                out.name += '.';
                out.name += tokens[out.end + 1].text;
                out.end += 2;
            }
            return out;
        }
        if (tokens[2].kind == TK::Call && tokens[2].text == "getCollection" && tokens[2].first_string) {
            return Collection{*tokens[2].first_string, 3};
        }
        return std::nullopt;
    }
    if (tokens[1].kind == TK::Array && tokens[1].first_string) {
        return Collection{*tokens[1].first_string, 2};
    }
    return std::nullopt;
}

// The result is a view into the given vector, which must stay alive and unchanged while the view
// is used.
std::span<const ScanToken> without_final_dot(const std::vector<ScanToken>& tokens) {
    std::span<const ScanToken> all(tokens);
    if (!all.empty() && all.back().kind == TK::Dot) {
        return all.first(all.size() - 1);
    }
    return all;
}

// Chooses candidates when no bracket is open. The tokens do not contain the word being typed, so
// an empty list means the statement is just starting. The tests run from the most specific shape
// to the general one, and each match returns.
void token_rules(Collector& out, const std::vector<ScanToken>& tokens) {
    if (tokens.empty()) {
        out.add_words(START_WORDS);
        return;
    }
    if (tokens.size() == 1 && tokens[0].kind == TK::Ident && tokens[0].text == "use") {
        if (!out.dollar) {
            for (const KnownDatabase& db : out.source.databases) {
                out.add(db.name, db.name, "base", CompletionKind::Schema);
            }
        }
        return;
    }
    if (tokens.size() == 1 && tokens[0].kind == TK::Ident && tokens[0].text == "show") {
        out.add_words(SHOW_WORDS);
        return;
    }
    if (tokens.size() == 2 && tokens[0].kind == TK::Ident && tokens[0].text == "db" &&
        tokens[1].kind == TK::Dot) {
        out.add_collections(std::nullopt);
        out.add_words(DB_METHODS);
        return;
    }
    // Beyond the fixed shapes above, something can be completed just after a dot.
    if (tokens.back().kind != TK::Dot) {
        return;
    }
    const std::span<const ScanToken> head = without_final_dot(tokens);
    const auto collection = collection_from_tokens(head);
    if (!collection) {
        return;
    }
    // The collection name reaches the end of the tokens, so what follows may be a method or
    // another piece of a dotted collection name.
    if (collection->end == head.size()) {
        // A name can be extended by dots only when it was written with dots. After
        // getCollection("app") or ["app"] the third token is not an identifier, and the name is
        // taken as complete.
        if (tokens.size() >= 4 && tokens[2].kind == TK::Ident) {
            out.add_collections(collection->name + ".");
        }
        out.add_words(COLLECTION_METHODS);
        return;
    }
    // For "db.t.find({})." the head is db . t . find, the name ends at index 3, and skipping the
    // dot puts i at 4, on the find call.
    std::size_t i = collection->end;
    while (i < head.size() && head[i].kind == TK::Dot) {
        ++i;
    }
    if (i >= head.size() || head[i].kind != TK::Call || head[i].text != "find") {
        return;
    }
    // The rest of the chain must consist of calls that still return a cursor. After count, toArray
    // or pretty no cursor method is offered.
    for (std::size_t k = i + 1; k < head.size(); ++k) {
        const ScanToken& t = head[k];
        const bool option = t.kind == TK::Call && (t.text == "sort" || t.text == "limit" ||
                                                   t.text == "skip" || t.text == "projection");
        if (t.kind != TK::Dot && !option) {
            return;
        }
    }
    out.add_words(CURSOR_METHODS);
}

// One step of the path from the call's argument to the innermost document.
struct PathStep {
    // True when the step goes through an array element; the key is then empty. False means a step
    // through an object under the given key.
    bool position = false;
    std::string key;
};

// Query is a place for field names and logical operators, Field is the inside of a field's value,
// and Neither gets no candidates.
enum class FilterLevel : std::uint8_t { Query, Field, Neither };

// Walks the path as a small state machine. For {$or: [{a: { the steps are $or, an array position
// and a: the first sets the mark, the second clears it, and the third moves to Field, so
// comparison operators are offered.
FilterLevel filter_path_context(std::span<const PathStep> path) {
    FilterLevel level = FilterLevel::Query;
    // Set after $and, $or or $nor, meaning that the next step has to be an array element.
    bool mark = false;
    for (const PathStep& step : path) {
        if (level == FilterLevel::Query && mark) {
            if (!step.position) {
                return FilterLevel::Neither;
            }
            mark = false;
        } else if (level == FilterLevel::Query) {
            if (step.position) {
                return FilterLevel::Neither;
            }
            if (step.key == "$and" || step.key == "$or" || step.key == "$nor") {
                mark = true;
            } else if (step.key.starts_with('$')) {
                return FilterLevel::Neither;
            } else {
                level = FilterLevel::Field;
            }
        } else {
            if (step.position) {
                return FilterLevel::Neither;
            }
            // $elemMatch opens a nested query, while $not keeps the same level, as in {a: {$not:
            // {. Under another operator, such as $in, no filter context remains.
            if (step.key == "$elemMatch") {
                level = FilterLevel::Query;
            } else if (step.key != "$not") {
                return FilterLevel::Neither;
            }
        }
    }
    // A mark still set at the end means the logical operator is followed directly by an object, as
    // in {$or: {, where the array is absent.
    return mark ? FilterLevel::Neither : level;
}

void filter_candidates(Collector& out, std::span<const PathStep> path,
                       const std::optional<std::string>& collection) {
    switch (filter_path_context(path)) {
        case FilterLevel::Query:
            out.add_fields(collection);
            out.add_operators(QUERY_OPERATORS, "opérateur");
            break;
        case FilterLevel::Field:
            out.add_operators(FIELD_OPERATORS, "opérateur");
            break;
        case FilterLevel::Neither:
            break;
    }
}

enum class DocKind : std::uint8_t { None, Filter, Update, Pipeline, Plain };

// Tells what kind of document belongs in an argument, counted from 0. For distinct the filter is
// the second argument, because the first is the field name. Combinations not listed, such as the
// options of updateOne, give None and so no candidates.
DocKind document_kind(std::string_view name, std::size_t arg) {
    auto among = [name](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (arg == 0) {
        if (among({"find", "findOne", "count", "countDocuments", "deleteOne", "deleteMany", "updateOne",
                   "updateMany", "replaceOne"})) {
            return DocKind::Filter;
        }
        if (name == "aggregate") {
            return DocKind::Pipeline;
        }
        if (among({"sort", "projection", "insertOne", "insertMany", "createIndex"})) {
            return DocKind::Plain;
        }
    } else if (arg == 1) {
        if (name == "distinct") {
            return DocKind::Filter;
        }
        if (among({"updateOne", "updateMany"})) {
            return DocKind::Update;
        }
        if (among({"find", "findOne", "replaceOne"})) {
            return DocKind::Plain;
        }
    }
    return DocKind::None;
}

// Chooses candidates inside open brackets. It finds the innermost open call, builds the key path
// from its argument down to the innermost object, and lets the document kind interpret that path.
void frame_rules(Collector& out, const CompletionContext& context) {
    const std::vector<ScanFrame>& frames = context.frames;
    std::size_t call = frames.size();
    for (std::size_t k = frames.size(); k-- > 0;) {
        if (frames[k].kind == FK::Call) {
            call = k;
            break;
        }
    }
    if (call == frames.size()) {
        return;
    }
    const ScanFrame& inner = frames.back();
    // Candidates exist only where a key can start: after "{" or after a comma in an object. After
    // a colon, or directly in an array or a call, the function leaves.
    if (call == frames.size() - 1 || inner.kind != FK::Object || !inner.expects_key) {
        return;
    }
    std::optional<std::string> collection;
    // The top-level tokens describe the collection only if this call is the outermost frame. Its
    // own name was already removed from them by the scanner, leaving "db.users." for
    // db.users.find({.
    if (call == 0) {
        if (auto found = collection_from_tokens(without_final_dot(context.tokens))) {
            collection = std::move(found->name);
        }
    }
    std::vector<PathStep> path;
    // The innermost object is left out, since its key is the one being typed. In find({a: { the
    // path is the single step a.
    for (std::size_t k = call + 1; k + 1 < frames.size(); ++k) {
        if (frames[k].kind == FK::Object) {
            path.push_back({false, frames[k].key.value_or("")});
        } else {
            path.push_back({true, {}});
        }
    }
    switch (document_kind(frames[call].name, frames[call].arg_index)) {
        case DocKind::Filter:
            filter_candidates(out, path, collection);
            break;
        case DocKind::Update:
            // At the top of the update document the operators are offered; one level down, as in
            // {$set: {, the field names are. Deeper levels and the array form get nothing.
            if (path.empty()) {
                out.add_operators(UPDATE_OPERATORS, "mise à jour");
            } else if (path.size() == 1 && !path[0].position && path[0].key.starts_with('$')) {
                out.add_fields(collection);
            }
            break;
        case DocKind::Pipeline:
            // In [{ the path is one array position, so a stage name is expected. In [{$match: {
            // the second step is the stage, and the steps after it are read as a filter path of
            // their own.
            if (path.size() == 1 && path[0].position) {
                out.add_operators(STAGES, "étape");
            } else if (path.size() >= 2 && path[0].position && !path[1].position) {
                const std::string& stage = path[1].key;
                const std::span<const PathStep> rest = std::span<const PathStep>(path).subspan(2);
                if (stage == "$match") {
                    filter_candidates(out, rest, collection);
                } else if ((stage == "$set" || stage == "$sort" || stage == "$project" ||
                            stage == "$addFields") &&
                           rest.empty()) {
                    out.add_fields(collection);
                }
            }
            break;
        case DocKind::Plain:
            // Accepts a document given directly, as for insertOne, or one inside an array, as for
            // insertMany.
            if (path.empty() || (path.size() == 1 && path[0].position)) {
                out.add_fields(collection);
            }
            break;
        case DocKind::None:
            break;
    }
}

// Whether the text ends inside a string or a comment.
bool ends_inside_literal(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (text[j] == '\\') {
                    // Skips the escaped character so that an escaped quote does not close the
                    // string. This may step past the end, in which case the string counts as still
                    // open.
                    j += 2;
                    continue;
                }
                // A line break ends a string just as its quote does, matching the scanner below.
                // An unclosed quote on an earlier line therefore does not silence completion on
                // the next one.
                if (text[j] == c || text[j] == '\n') {
                    closed = true;
                    break;
                }
                ++j;
            }
            if (!closed) {
                return true;
            }
            i = j + 1;
        } else if (const auto comment = comment_at(text, i)) {
            if (!comment->closed) {
                return true;
            }
            i = comment->end;
        } else {
            ++i;
        }
    }
    return false;
}

// Clamps the offset to the text and moves it back while it points at a UTF-8 continuation byte,
// one of the form 10xxxxxx. Offset 1 inside a two-byte "é" becomes 0.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
        --at;
    }
    return at;
}

sql::CompletionOutcome complete_mongo(std::string_view text, std::size_t cursor,
                                      const MongoCompletionSource& source) {
    cursor = char_boundary(text, cursor);
    const std::size_t word = mongo_word_start(text, cursor);
    Collector out{source, {}, false, {}, {}};
    // The comparison with the cursor guards the read: with an empty word, the index may equal the
    // text's length.
    if (word < cursor && text[word] == '$') {
        out.dollar = true;
    }
    out.prefix = std::string(text.substr(word, cursor - word));

    const std::string_view before = text.substr(0, word);
    const auto ranges = split_shell_statements(before);
    std::string_view context_text;
    if (!ranges.empty()) {
        const auto [start, end] = ranges.back();
        // An open bracket means the last statement is still being written, so everything after its
        // start is kept, even across line breaks.
        if (!mongo_completion_context(before.substr(start, end - start)).frames.empty()) {
            context_text = before.substr(start);
        } else if (before.substr(end).find_first_of(";\n") == std::string_view::npos) {
            context_text = before.substr(start);
        }
    }
    if (ends_inside_literal(context_text)) {
        return {};
    }
    const CompletionContext context = mongo_completion_context(context_text);
    if (context.frames.empty()) {
        token_rules(out, context.tokens);
    } else {
        frame_rules(out, context);
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(out.outcome);
}

}  // namespace

// Scans in one pass and accepts unfinished text: brackets left open remain in frames, innermost
// last, and tokens hold just what stands outside every bracket. A finished group becomes a single
// token, so db.t.find({a: 1}) gives db . t . and one Call token named find.
CompletionContext mongo_completion_context(std::string_view text) {
    CompletionContext ctx;
    auto& frames = ctx.frames;
    auto& tokens = ctx.tokens;
    // The previous identifier, string, dot or other token at any depth.
    std::optional<ScanToken> prev;
    auto push = [&](ScanToken token) {
        if (frames.empty()) {
            tokens.push_back(token);
        }
        prev = std::move(token);
    };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
            continue;
        }
        if (const auto comment = comment_at(text, i)) {
            i = comment->end;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < n && text[j] != c && text[j] != '\n') {
                // An escape advances by two and can pass the end, hence the clamp below. The value
                // keeps the raw text between the quotes, with escapes not decoded.
                j += text[j] == '\\' ? 2 : 1;
            }
            j = std::min(j, n);
            std::string value(text.substr(i + 1, j - i - 1));
            if (!frames.empty()) {
                ScanFrame& inner = frames.back();
                // Remembers the first string directly inside an array, or in a call's first
                // argument. It is passed to the token when the bracket closes, which is how
                // db["a-b"] and getCollection("a.b") yield their collection name.
                if ((inner.kind == FK::Array || (inner.kind == FK::Call && inner.arg_index == 0)) &&
                    !inner.first_string) {
                    inner.first_string = value;
                }
            }
            push({TK::String, std::move(value), std::nullopt});
            i = j < n ? j + 1 : n;
            continue;
        }
        if (is_ident_start(c)) {
            std::size_t j = i + 1;
            while (j < n && is_ident_char(text[j])) {
                ++j;
            }
            push({TK::Ident, std::string(text.substr(i, j - i)), std::nullopt});
            i = j;
            continue;
        }
        ++i;
        switch (c) {
            case '.':
                push({TK::Dot, {}, std::nullopt});
                break;
            case '(': {
                ScanFrame frame;
                frame.kind = FK::Call;
                if (prev && prev->kind == TK::Ident) {
                    frame.name = prev->text;
                    // The name moves from the token list into the frame and returns as a Call
                    // token on closing. The depth test protects outer tokens: in db[foo( the last
                    // top-level token is db and must stay.
                    if (frames.empty() && !tokens.empty() && tokens.back().kind == TK::Ident) {
                        tokens.pop_back();
                    }
                }
                frames.push_back(std::move(frame));
                prev.reset();
                break;
            }
            case '{': {
                ScanFrame frame;
                frame.kind = FK::Object;
                frame.expects_key = true;
                frames.push_back(std::move(frame));
                prev.reset();
                break;
            }
            case '[': {
                ScanFrame frame;
                frame.kind = FK::Array;
                frames.push_back(std::move(frame));
                prev.reset();
                break;
            }
            case ')':
            case ']':
            case '}': {
                // A closing bracket with nothing open is kept as an ordinary token. Otherwise it
                // closes the innermost frame, whatever that frame's kind.
                if (frames.empty()) {
                    push({TK::Other, std::string(1, c), std::nullopt});
                    break;
                }
                ScanFrame closed = std::move(frames.back());
                frames.pop_back();
                prev.reset();
                // Groups closed at a deeper level leave no token; only the outermost one is
                // recorded for token_rules.
                if (frames.empty()) {
                    if (closed.kind == FK::Call) {
                        tokens.push_back({TK::Call, std::move(closed.name), std::move(closed.first_string)});
                    } else if (closed.kind == FK::Array) {
                        tokens.push_back({TK::Array, {}, std::move(closed.first_string)});
                    } else {
                        tokens.push_back({TK::Other, "}", std::nullopt});
                    }
                }
                break;
            }
            case ',':
                // A comma moves a call to its next argument and makes an object expect a new key,
                // forgetting the old one. In an array it changes no frame state.
                if (!frames.empty() && frames.back().kind == FK::Call) {
                    ++frames.back().arg_index;
                } else if (!frames.empty() && frames.back().kind == FK::Object) {
                    frames.back().expects_key = true;
                    frames.back().key.reset();
                } else if (frames.empty()) {
                    tokens.push_back({TK::Other, ",", std::nullopt});
                }
                prev.reset();
                break;
            case ':':
                if (!frames.empty() && frames.back().kind == FK::Object) {
                    ScanFrame& object = frames.back();
                    object.expects_key = false;
                    // An identifier or a string just before the colon is the key, so {a: and {"a":
                    // are equal. After other tokens the object has no key.
                    if (prev && (prev->kind == TK::Ident || prev->kind == TK::String)) {
                        object.key = prev->text;
                    } else {
                        object.key.reset();
                    }
                } else if (frames.empty()) {
                    tokens.push_back({TK::Other, ":", std::nullopt});
                }
                prev.reset();
                break;
            case ';':
                // At top level a semicolon starts a new statement, so earlier tokens are dropped.
                // Inside brackets it is just another token and the frames stay.
                if (frames.empty()) {
                    tokens.clear();
                    prev.reset();
                } else {
                    push({TK::Other, ";", std::nullopt});
                }
                break;
            default:
                push({TK::Other, std::string(1, c), std::nullopt});
                break;
        }
    }
    return ctx;
}

namespace {

// The start of the run of characters that `in_word` accepts and that ends at the cursor.
template <typename InWord>
std::size_t run_start(std::string_view text, std::size_t cursor, InWord in_word) {
    // Starts on a character boundary and then steps back by whole decoded characters, so the
    // result never falls inside a multi-byte one.
    std::size_t start = char_boundary(text, cursor);
    while (start > 0) {
        const sql::scan::DecodedChar ch = sql::scan::decode_before(text, start);
        if (!in_word(ch.ch)) {
            break;
        }
        start -= ch.size;
    }
    return start;
}

}  // namespace

std::size_t mongo_word_start(std::string_view text, std::size_t cursor) {
    std::size_t start =
        run_start(text, cursor, [](char32_t c) { return c == '_' || sql::scan::is_alphanumeric(c); });
    // A single dollar before the word is pulled in, so for "$gt" the word starts at the dollar and
    // the prefix can match operator labels.
    if (start > 0 && text[start - 1] == '$') {
        --start;
    }
    return start;
}

// Redis words run back to the nearest white space, so a key such as user:1 is one word. Under the
// other rule, used for the remaining engines, the colon would split it.
std::size_t nosql_word_start(config::DbType engine, std::string_view text, std::size_t cursor) {
    if (engine != config::DbType::Redis) {
        return mongo_word_start(text, cursor);
    }
    return run_start(text, cursor, [](char32_t c) { return !sql::scan::is_white_space(c); });
}

sql::CompletionOutcome complete_nosql(config::DbType engine, std::string_view text, std::size_t cursor,
                                      const MongoCompletionSource& source) {
    switch (engine) {
        case config::DbType::MongoDB:
            return complete_mongo(text, cursor, source);
        case config::DbType::Redis:
            // Redis console completion is not built yet: no candidates.
            return {};
        default:
            return {};
    }
}

}  // namespace ql::engine::nosql::mongo
