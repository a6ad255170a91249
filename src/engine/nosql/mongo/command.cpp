/*
 * Parses one mongo shell statement into a typed ShellCommand; nothing here talks to a server. A
 * single cursor is passed by reference down the chain: parse_statement chooses by the first word,
 * parse_db finds the collection or database method, and parse_collection_method reads the first
 * call and those chained to it. Each call is first read into a ShellMethodCall, then its name
 * selects the argument checks and the command to build. The first failure stops the parse and
 * travels up as a message with a position.
 */
#include "engine/nosql/mongo/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

namespace ql::engine::nosql::mongo {

namespace {

using Err = ShellSyntaxError;
template <typename T>
using Result = std::expected<T, Err>;
using Keys = std::span<const std::string_view>;

// Accepted option keys for aggregate. A key missing from the list is reported as an error rather
// than dropped, so supporting another option starts here.
constexpr std::string_view AGGREGATE_OPTIONS[] = {
    "allowDiskUse", "maxTimeMS",   "batchSize", "collation",
    "hint",         "comment",     "let",       "bypassDocumentValidation",
    "readConcern",  "writeConcern"};
// The same kind of list for createIndex.
constexpr std::string_view INDEX_OPTIONS[] = {
    "name", "unique", "sparse", "expireAfterSeconds", "partialFilterExpression", "hidden"};

// Returns the error to the caller, or declares var holding the moved-out value. It expands to
// several statements, so it needs a braced block around it, and each name can be used once per
// scope.
#define QL_TRY(var, expr)                                        \
    auto var##_result = (expr);                                  \
    if (!var##_result) {                                         \
        return std::unexpected(std::move(var##_result.error())); \
    }                                                            \
    auto var = std::move(*var##_result)

// For steps whose value is not needed. The result lives inside the if, so the macro can be
// repeated in one scope.
#define QL_CHECK(expr)                                           \
    if (auto check_result = (expr); !check_result) {             \
        return std::unexpected(std::move(check_result.error())); \
    }

// The position must already include cur.base. The cursor's own error() is given bare cursor
// positions instead, so the two must not be mixed.
Err err_at(std::string message, std::size_t position) {
    return {std::move(message), position};
}

// Points the error at the first surplus argument. The French plural starts at two: "au plus 1
// argument attendu", "au plus 2 arguments attendus".
Result<void> max_args(const ShellMethodCall& call, std::size_t n) {
    if (call.args.size() > n) {
        const char* plural = n >= 2 ? "s" : "";
        return std::unexpected(
            err_at(fmt::format("{} : au plus {} argument{} attendu{}", call.label, n, plural, plural),
                   call.args[n].position));
    }
    return {};
}

// The argument converted to BSON, or nothing when absent.
Result<std::optional<BsonValue>> bson_arg(const ShellMethodCall& call, std::size_t index) {
    if (index >= call.args.size()) {
        return std::optional<BsonValue>{};
    }
    QL_TRY(value, ext_json_to_bson(call.args[index].value));
    return std::optional<BsonValue>{std::move(value)};
}

// An absent argument is an empty optional, not an error; one that is present but not a document,
// an array included, is an error at its own position.
Result<std::optional<BsonDoc>> optional_document_arg(const ShellMethodCall& call, std::size_t index,
                                                     std::string_view label) {
    QL_TRY(value, bson_arg(call, index));
    if (!value) {
        return std::optional<BsonDoc>{};
    }
    if (value->type() != BSON_TYPE_DOCUMENT) {
        return std::unexpected(
            err_at(fmt::format("{} : {} attendu (document)", call.label, label), call.args[index].position));
    }
    return std::optional<BsonDoc>{value->as_doc()};
}

Result<BsonDoc> document_arg(const ShellMethodCall& call, std::size_t index, std::string_view label) {
    QL_TRY(doc, optional_document_arg(call, index, label));
    if (!doc) {
        // There is no argument to point at, so the error takes the position of the call.
        return std::unexpected(err_at(fmt::format("{} : {} attendu", call.label, label), call.position));
    }
    return std::move(*doc);
}

// Makes find() and find({}) the same command.
Result<BsonDoc> filter_or_empty(const ShellMethodCall& call, std::size_t index) {
    QL_TRY(doc, optional_document_arg(call, index, "filtre"));
    return doc ? std::move(*doc) : BsonDoc{};
}

Result<std::vector<BsonDoc>> document_list_arg(const ShellMethodCall& call, std::size_t index,
                                               std::string_view label) {
    QL_TRY(value, bson_arg(call, index));
    if (!value) {
        return std::unexpected(err_at(fmt::format("{} : {} attendu", call.label, label), call.position));
    }
    const std::size_t at = call.args[index].position;
    if (value->type() != BSON_TYPE_ARRAY) {
        return std::unexpected(err_at(fmt::format("{} : {} attendu (tableau)", call.label, label), at));
    }
    std::vector<BsonDoc> out;
    // Kept in a named variable because the iterator reads its bytes throughout the loop.
    const BsonDoc array = value->as_doc();
    bson_iter_t iter;
    if (bson_iter_init(&iter, &array.get())) {
        while (bson_iter_next(&iter)) {
            // One element of another type refuses the whole list; the error points at the array,
            // not at the element. An empty array gives an empty list.
            if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) {
                return std::unexpected(
                    err_at(fmt::format("{} : {} : documents attendus", call.label, label), at));
            }
            // The iterator's value borrows the array's bytes, so it is copied before becoming a
            // document.
            out.push_back(BsonValue(*bson_iter_value(&iter)).as_doc());
        }
    }
    return out;
}

// Reads the first argument straight from the parsed shell value, without a BSON conversion. An
// empty string is accepted.
Result<std::string> string_arg(const ShellMethodCall& call, std::string_view label) {
    if (call.args.empty()) {
        return std::unexpected(err_at(fmt::format("{} : {} attendu", call.label, label), call.position));
    }
    const auto* s = std::get_if<std::string>(&call.args[0].value.v);
    if (s == nullptr) {
        return std::unexpected(
            err_at(fmt::format("{} : {} attendu (chaîne)", call.label, label), call.args[0].position));
    }
    return *s;
}

// An absent argument and one that is no integer share the same message and differ only in the
// position reported.
Result<std::int64_t> integer_arg(const ShellMethodCall& call) {
    const std::optional<std::int64_t> n = call.args.empty() ? std::nullopt : bson_as_i64(call.args[0].value);
    if (!n) {
        return std::unexpected(err_at(fmt::format("{} : entier attendu", call.label),
                                      call.args.empty() ? call.position : call.args[0].position));
    }
    return *n;
}

Result<std::optional<BsonDoc>> options_arg(const ShellMethodCall& call, std::size_t index, Keys allowed) {
    QL_TRY(doc, optional_document_arg(call, index, "options"));
    if (doc) {
        bson_iter_t iter;
        if (bson_iter_init(&iter, &doc->get())) {
            while (bson_iter_next(&iter)) {
                const std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
                // Keys must match exactly, case included. The values are not examined here.
                if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                    return std::unexpected(
                        err_at(fmt::format("{} : option non prise en charge : {}", call.label, key),
                               call.args[index].position));
                }
            }
        }
    }
    return doc;
}

Result<bool> upsert_option(const ShellMethodCall& call) {
    constexpr std::string_view allowed[] = {"upsert"};
    // The options are the third argument in both updateOne/updateMany and replaceOne, hence the
    // fixed index 2.
    QL_TRY(doc, options_arg(call, 2, allowed));
    if (!doc) {
        return false;
    }
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &doc->get(), "upsert")) {
        return false;
    }
    // Only a real boolean will do: {upsert: 1} is refused rather than read as true.
    if (!BSON_ITER_HOLDS_BOOL(&iter)) {
        return std::unexpected(
            err_at(fmt::format("{} : upsert : booléen attendu", call.label), call.args[2].position));
    }
    return bson_iter_bool(&iter);
}

Result<ShellMethodCall> parse_method_args(ShellCursor& cur, std::string label) {
    ShellMethodCall call;
    call.label = std::move(label);
    // Taken before the arguments are read, so errors about a missing argument point at the start
    // of the argument list and not past its end.
    call.position = cur.base + cur.pos;
    QL_TRY(args, parse_call_args(cur));
    call.args = std::move(args);
    return call;
}

// Each branch checks the argument count before converting anything, so a surplus argument is
// reported ahead of a wrong type. name_at serves only the unknown-method error at the end.
Result<ShellCommand> collection_method(const std::string& collection, std::string_view name,
                                       const ShellMethodCall& call, std::size_t name_at) {
    using namespace shell;
    if (name == "find" || name == "findOne") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(filter, filter_or_empty(call, 0));
        QL_TRY(projection, optional_document_arg(call, 1, "projection"));
        // Sort, skip and limit start out empty; apply_chained fills them in from the calls that
        // follow. The last field tells findOne from find.
        return ShellCommand{Find{collection, std::move(filter), std::move(projection), std::nullopt,
                                 std::nullopt, std::nullopt, name == "findOne"}};
    }
    if (name == "count" || name == "countDocuments") {
        QL_CHECK(max_args(call, 1));
        QL_TRY(filter, filter_or_empty(call, 0));
        return ShellCommand{CountDocuments{collection, std::move(filter)}};
    }
    if (name == "estimatedDocumentCount") {
        QL_CHECK(max_args(call, 0));
        return ShellCommand{EstimatedDocumentCount{collection}};
    }
    if (name == "distinct") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(field, string_arg(call, "champ"));
        QL_TRY(filter, filter_or_empty(call, 1));
        return ShellCommand{Distinct{collection, std::move(field), std::move(filter)}};
    }
    if (name == "aggregate") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(pipeline, document_list_arg(call, 0, "pipeline"));
        QL_TRY(options, options_arg(call, 1, AGGREGATE_OPTIONS));
        return ShellCommand{Aggregate{collection, std::move(pipeline), std::move(options)}};
    }
    if (name == "insertOne") {
        QL_CHECK(max_args(call, 1));
        QL_TRY(document, document_arg(call, 0, "document"));
        return ShellCommand{InsertOne{collection, std::move(document)}};
    }
    if (name == "insertMany") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(documents, document_list_arg(call, 0, "documents"));
        constexpr std::string_view allowed[] = {"ordered"};
        QL_TRY(options, options_arg(call, 1, allowed));
        return ShellCommand{InsertMany{collection, std::move(documents), std::move(options)}};
    }
    if (name == "updateOne" || name == "updateMany") {
        QL_CHECK(max_args(call, 3));
        // Unlike find, the filter is required here, so updating every document takes an explicit
        // {}.
        QL_TRY(filter, document_arg(call, 0, "filtre"));
        // Read as a plain value first, because an update may be either a document or an array of
        // pipeline stages.
        QL_TRY(update_value, bson_arg(call, 1));
        if (!update_value) {
            return std::unexpected(
                err_at(fmt::format("{} : mise à jour attendue", call.label), call.position));
        }
        UpdateSpec update;
        if (update_value->type() == BSON_TYPE_DOCUMENT) {
            update = update_value->as_doc();
        } else if (update_value->type() == BSON_TYPE_ARRAY) {
            // Reads the same argument again through the list helper, which also checks that every
            // stage is a document.
            QL_TRY(pipeline, document_list_arg(call, 1, "pipeline"));
            update = std::move(pipeline);
        } else {
            return std::unexpected(
                err_at(fmt::format("{} : mise à jour attendue (document ou pipeline)", call.label),
                       call.args[1].position));
        }
        QL_TRY(upsert, upsert_option(call));
        return ShellCommand{
            Update{collection, std::move(filter), std::move(update), name == "updateMany", upsert}};
    }
    if (name == "replaceOne") {
        QL_CHECK(max_args(call, 3));
        QL_TRY(filter, document_arg(call, 0, "filtre"));
        QL_TRY(replacement, document_arg(call, 1, "document"));
        QL_TRY(upsert, upsert_option(call));
        return ShellCommand{ReplaceOne{collection, std::move(filter), std::move(replacement), upsert}};
    }
    if (name == "deleteOne" || name == "deleteMany") {
        QL_CHECK(max_args(call, 1));
        // Required as well: deleteMany() is an error, and emptying the collection takes
        // deleteMany({}).
        QL_TRY(filter, document_arg(call, 0, "filtre"));
        return ShellCommand{Delete{collection, std::move(filter), name == "deleteMany"}};
    }
    if (name == "createIndex") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(keys, document_arg(call, 0, "clés"));
        QL_TRY(options, options_arg(call, 1, INDEX_OPTIONS));
        return ShellCommand{CreateIndex{collection, std::move(keys), std::move(options)}};
    }
    if (name == "dropIndex") {
        QL_CHECK(max_args(call, 1));
        QL_TRY(index, bson_arg(call, 0));
        // A string is taken as the index name, a document as its keys. The value is passed on
        // whole, so whoever runs the command must look at its type.
        if (!index || (index->type() != BSON_TYPE_UTF8 && index->type() != BSON_TYPE_DOCUMENT)) {
            return std::unexpected(
                err_at("dropIndex : nom ou clés attendus", index ? call.args[0].position : call.position));
        }
        return ShellCommand{DropIndex{collection, std::move(*index)}};
    }
    if (name == "getIndexes") {
        QL_CHECK(max_args(call, 0));
        return ShellCommand{GetIndexes{collection}};
    }
    if (name == "drop") {
        QL_CHECK(max_args(call, 0));
        return ShellCommand{Drop{collection}};
    }
    return std::unexpected(
        err_at(fmt::format("Méthode non prise en charge : {}() (utiliser db.runCommand)", name), name_at));
}

// Changes the command in place with one chained call. Since it looks at what the command is now,
// the order of the calls matters.
Result<void> apply_chained(ShellCommand& command, std::string_view name, const ShellMethodCall& call,
                           std::size_t name_at) {
    using namespace shell;
    auto* find = std::get_if<Find>(&command.v);
    const bool cursor = find != nullptr && !find->find_one;
    const bool needs_cursor =
        name == "sort" || name == "projection" || name == "skip" || name == "limit" || name == "count";
    // Accepted after any command and without effect on it; only the absence of arguments is
    // checked.
    if (name == "pretty" || name == "toArray") {
        return max_args(call, 0);
    }
    // The modifiers need a find that is not findOne. After .count() the command is no longer a
    // find, so .count().limit(1) is refused too.
    if (!needs_cursor || !cursor) {
        return std::unexpected(err_at(fmt::format("Méthode non prise en charge ici : .{}()", name), name_at));
    }
    if (name == "count") {
        QL_CHECK(max_args(call, 0));
        // The new command is complete before the assignment destroys the Find it was moved from;
        // find dangles afterwards, hence the immediate return. Only the collection and filter
        // carry over, not a sort, skip or limit set earlier.
        command.v = CountDocuments{std::move(find->collection), std::move(find->filter)};
        return {};
    }
    QL_CHECK(max_args(call, 1));
    if (name == "sort" || name == "projection") {
        // A later call replaces an earlier one, and a chained projection also replaces the one
        // given as find's second argument.
        QL_TRY(doc, document_arg(call, 0, name == "sort" ? "tri" : "projection"));
        (name == "sort" ? find->sort : find->projection) = std::move(doc);
        return {};
    }
    QL_TRY(n, integer_arg(call));
    if (name == "skip") {
        // Must precede the cast: -1 converted to unsigned would become 18446744073709551615.
        if (n < 0) {
            return std::unexpected(err_at("skip : entier positif attendu", call.position));
        }
        find->skip = static_cast<std::uint64_t>(n);
    } else {
        // Stays signed, so a negative limit is passed on as given.
        find->limit = n;
    }
    return {};
}

// Expects the cursor in front of the dot that follows the collection. In .find({}).sort({a:
// 1}).limit(5) the first call builds the Find, then two rounds of the loop set its sort and its
// limit of 5.
Result<ShellCommand> parse_collection_method(ShellCursor& cur, const std::string& collection) {
    QL_CHECK(expect_char(cur, '.'));
    QL_CHECK(skip_blanks_and_comments(cur));
    const std::size_t name_at = cur.base + cur.pos;
    const auto name = parse_identifier(cur);
    if (!name) {
        return std::unexpected(cur.error("Méthode attendue", cur.pos));
    }
    QL_TRY(call, parse_method_args(cur, std::string(*name)));
    QL_TRY(command, collection_method(collection, *name, call, name_at));
    while (true) {
        // Remembered so that a dot with no method name after it is reported where the previous
        // call ended.
        const std::size_t call_end = cur.pos;
        QL_TRY(dot, eat_char(cur, '.'));
        if (!dot) {
            break;
        }
        QL_CHECK(skip_blanks_and_comments(cur));
        const std::size_t chained_at = cur.base + cur.pos;
        const auto chained = parse_identifier(cur);
        if (!chained) {
            return std::unexpected(cur.error("Méthode attendue après « . »", call_end));
        }
        QL_TRY(chained_call, parse_method_args(cur, std::string(*chained)));
        QL_CHECK(apply_chained(command, *chained, chained_call, chained_at));
    }
    return command;
}

// The call's arguments are already read when this runs; the cursor is needed only by
// getCollection, whose real command follows it.
Result<ShellCommand> parse_db_method(ShellCursor& cur, std::string_view name, const ShellMethodCall& call,
                                     std::size_t name_at) {
    using namespace shell;
    if (name == "runCommand" || name == "adminCommand") {
        QL_CHECK(max_args(call, 1));
        QL_TRY(command, document_arg(call, 0, "commande"));
        return ShellCommand{RunCommand{std::move(command), name == "adminCommand"}};
    }
    if (name == "dropDatabase") {
        QL_CHECK(max_args(call, 0));
        return ShellCommand{DropDatabase{}};
    }
    if (name == "getCollectionNames") {
        QL_CHECK(max_args(call, 0));
        return ShellCommand{GetCollectionNames{}};
    }
    if (name == "createCollection") {
        QL_CHECK(max_args(call, 2));
        QL_TRY(collection, string_arg(call, "nom de collection"));
        // Only the type is checked here; no list restricts the keys, unlike the options of
        // aggregate or createIndex.
        QL_TRY(options, optional_document_arg(call, 1, "options"));
        return ShellCommand{CreateCollection{std::move(collection), std::move(options)}};
    }
    if (name == "getCollection") {
        QL_CHECK(max_args(call, 1));
        QL_TRY(collection, string_arg(call, "nom de collection"));
        // A collection alone is no command, so a method call has to follow, exactly as after
        // db.name.
        return parse_collection_method(cur, collection);
    }
    return std::unexpected(
        err_at(fmt::format("Méthode non prise en charge : db.{}() (utiliser db.runCommand)", name), name_at));
}

// Handles three forms: db["name"].method(), db.method() and db.name.method(). The bracket form
// takes any string as the name, including ones that are not identifiers.
Result<ShellCommand> parse_db(ShellCursor& cur) {
    QL_CHECK(skip_blanks_and_comments(cur));
    if (cur.peek() == '[' && !cur.at_end()) {
        ++cur.pos;
        QL_CHECK(skip_blanks_and_comments(cur));
        if (cur.peek() != '"' && cur.peek() != '\'') {
            return std::unexpected(cur.error("Nom de collection attendu (chaîne)", cur.pos));
        }
        QL_TRY(name, parse_string_literal(cur));
        QL_CHECK(expect_char(cur, ']'));
        return parse_collection_method(cur, name);
    }
    if (cur.peek() != '.' || cur.at_end()) {
        return std::unexpected(cur.error("« . » attendu après « db »", cur.pos));
    }
    ++cur.pos;
    QL_CHECK(skip_blanks_and_comments(cur));
    const std::size_t word_at = cur.base + cur.pos;
    const auto word = parse_identifier(cur);
    if (!word) {
        return std::unexpected(cur.error("Nom de collection ou méthode attendu après « db. »", cur.pos));
    }
    const std::size_t after_word = cur.pos;
    QL_CHECK(skip_blanks_and_comments(cur));
    // The parenthesis alone decides: in db.drop.find() the word "drop" is a collection, while
    // db.drop() is looked up as a database method.
    if (cur.peek() == '(' && !cur.at_end()) {
        QL_TRY(call, parse_method_args(cur, fmt::format("db.{}", *word)));
        return parse_db_method(cur, *word, call, word_at);
    }
    // Undoes the look-ahead for the parenthesis before the rest of the name is read.
    cur.pos = after_word;
    std::string name(*word);
    // Collection names may contain dots, so parts are added until one is followed by a
    // parenthesis. In db.app.logs.find() the name grows from "app" to "app.logs"; "find" is the
    // method, and the cursor returns to its dot for parse_collection_method.
    while (true) {
        QL_CHECK(skip_blanks_and_comments(cur));
        if (cur.at_end() || cur.peek() != '.') {
            break;
        }
        const std::size_t dot_at = cur.pos;
        ++cur.pos;
        QL_CHECK(skip_blanks_and_comments(cur));
        const auto part = parse_identifier(cur);
        if (!part) {
            // Going back to the dot lets parse_collection_method report the missing method name.
            cur.pos = dot_at;
            break;
        }
        QL_CHECK(skip_blanks_and_comments(cur));
        if (!cur.at_end() && cur.peek() == '(') {
            cur.pos = dot_at;
            break;
        }
        name += '.';
        name += *part;
    }
    return parse_collection_method(cur, name);
}

Result<ShellCommand> parse_statement(ShellCursor& cur) {
    QL_CHECK(skip_blanks_and_comments(cur));
    // Without cur.base, because it is handed to the cursor's error().
    const std::size_t word_at = cur.pos;
    const auto word = parse_identifier(cur);
    if (!word) {
        return std::unexpected(cur.error("Commande attendue : use, show ou db…", cur.pos));
    }
    if (*word == "show") {
        QL_CHECK(skip_blanks_and_comments(cur));
        const std::size_t what_at = cur.pos;
        const auto what = parse_identifier(cur);
        if (what && (*what == "dbs" || *what == "databases")) {
            return ShellCommand{shell::ShowDbs{}};
        }
        if (what && (*what == "collections" || *what == "tables")) {
            return ShellCommand{shell::ShowCollections{}};
        }
        return std::unexpected(cur.error("« show dbs » ou « show collections » attendu", what_at));
    }
    if (*word == "use") {
        QL_CHECK(skip_blanks_and_comments(cur));
        std::string name;
        if (cur.peek() == '"' || cur.peek() == '\'') {
            QL_TRY(quoted, parse_string_literal(cur));
            name = std::move(quoted);
        } else {
            // An unquoted name runs to the next blank or semicolon, so "use my-db;" gives "my-db"
            // and leaves the semicolon unread.
            const std::size_t from = cur.pos;
            while (!cur.at_end() &&
                   std::string_view(" \t\n\r\f;").find(cur.peek()) == std::string_view::npos) {
                ++cur.pos;
            }
            name = cur.text.substr(from, cur.pos - from);
        }
        // Catches a bare "use" as well as an empty quoted name.
        if (name.empty()) {
            return std::unexpected(cur.error("Nom de base attendu après « use »", cur.pos));
        }
        return ShellCommand{shell::Use{std::move(name)}};
    }
    if (*word == "db") {
        return parse_db(cur);
    }
    return std::unexpected(
        cur.error(fmt::format("Commande inconnue : {} (attendu : use, show ou db…)", *word), word_at));
}

}  // namespace

// base is added to positions inside the statement, so that errors can refer to the longer text it
// was cut from.
std::expected<ShellCommand, ShellSyntaxError> parse_shell_command(std::string_view statement,
                                                                  std::size_t base) {
    ShellCursor cur{statement, 0, base};
    QL_TRY(command, parse_statement(cur));
    QL_CHECK(skip_blanks_and_comments(cur));
    // The whole statement must be consumed: "show dbs extra" is an error, not a command with its
    // tail ignored.
    if (!cur.at_end()) {
        return std::unexpected(cur.error("Texte inattendu après la commande", cur.pos));
    }
    return command;
}

// Reports the first stage, in pipeline order, that has a top-level $out or $merge key. The views
// point to string literals, so they stay valid after the pipeline is gone.
std::optional<std::string_view> pipeline_output_stage(const std::vector<BsonDoc>& pipeline) {
    for (const BsonDoc& stage : pipeline) {
        if (stage.has_key("$out")) {
            return "$out";
        }
        if (stage.has_key("$merge")) {
            return "$merge";
        }
    }
    return std::nullopt;
}

}  // namespace ql::engine::nosql::mongo
