/*
 * Runs parsed MongoDB shell commands through the C driver and turns each success into a table,
 * each failure into error text. mongo_execute_command visits the command variant with a Runner,
 * which leases one client for the call, copies the current database name and lets overload
 * resolution pick the handler. Handlers that need a current database call check() before they
 * contact the server, then shape the reply with the shared grid helpers. The caller's scope string
 * is what carries over between commands: `use` rewrites it and the next Runner reads it. Find and
 * distinct look one item past the row cap, so a shortened result can be flagged as truncated.
 * mongo_operation_warning runs nothing; it only inspects a command and describes its destructive
 * effect.
 */
#include "engine/nosql/mongo/exec.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/builders.hpp"

namespace ql::engine::nosql::mongo {

namespace {

using Reply = DriverReply;

// French agreement: 0 and 1 take no "s", so 0 gives "0 inséré" and 2 gives "2 insérés".
const char* plural(std::uint64_t count) {
    return count > 1 ? "s" : "";
}

// Reads a counter from a driver reply. A missing or non-numeric field counts as 0, and so does a
// negative number, which would otherwise become a huge value once cast to unsigned.
std::uint64_t reply_count(const bson_t& reply, const char* key) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
        const std::int64_t n = bson_iter_as_int64(&it);
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Builds a grid with a single text column and one row per entry. An empty list still yields the
// column, so the result has a header and no rows.
records::QueryResult one_column_grid(std::string_view column, const std::vector<std::string>& texts) {
    records::QueryResult grid;
    grid.columns.push_back(records::Column{std::string(column), "string", true, false});
    for (const std::string& text : texts) {
        grid.rows.append_row({std::string_view(text)});
    }
    return grid;
}

void append_utf8(bson_t* doc, const char* key, std::string_view text) {
    // The -1 lets libbson measure the NUL-terminated key, while the text goes in with its explicit
    // length because a string_view need not end in NUL.
    bson_append_utf8(doc, key, -1, text.data(), static_cast<int>(text.size()));
}

// Documents without an _id get a fresh ObjectId first, so the inserted id is known.
BsonDoc with_id(const BsonDoc& document, BsonValue* id) {
    bson_iter_t it;
    // An existing _id of any type is kept and the document is returned unchanged. The id is
    // reported only when the caller passed somewhere to put it; insertMany passes null.
    if (bson_iter_init_find(&it, &document.get(), "_id")) {
        if (id != nullptr) {
            *id = BsonValue(*bson_iter_value(&it));
        }
        return document;
    }
    // The _id is written before the other fields are appended, so it comes first: {a: 1} becomes
    // {_id: ObjectId(...), a: 1}. Generating it here means the id can be shown without reading it
    // back from the server.
    BsonDoc out;
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(out.raw(), "_id", &oid);
    bson_concat(out.raw(), &document.get());
    if (id != nullptr) {
        bson_value_t value{};
        value.value_type = BSON_TYPE_OID;
        bson_oid_copy(&oid, &value.value.v_oid);
        *id = BsonValue(value);
    }
    return out;
}

// BSON stores an array as a document whose keys are the decimal indexes in order, so two stages
// become {"0": first, "1": second}. An empty pipeline gives an empty array. Aggregations and
// pipeline-style updates share this form.
BsonDoc pipeline_array(const std::vector<BsonDoc>& stages) {
    BsonDoc array;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const std::string key = std::to_string(i);
        BSON_APPEND_DOCUMENT(array.raw(), key.c_str(), &stages[i].get());
    }
    return array;
}

// Visitor for a single command: one overload per command type, all returning the same Result so
// that std::visit accepts them. The driver client stays leased until the Runner is destroyed, and
// the handles opened from it are local to the handlers, so they are gone before the lease ends.
class Runner {
public:
    // The database name is copied from the scope while the reference is kept for writing. The cap
    // is raised to at least 1, so a row limit of 0 still lets one row through.
    Runner(const MongoClient& client, std::string& scope, std::uint64_t row_limit)
        : lease_(client.lease()), client_(client), scope_(scope), database_(scope), cap_(std::max<std::uint64_t>(row_limit, 1)) {}

    using Result = std::expected<MongoOutcome, std::string>;

    Result operator()(const shell::Use& use) {
        // Only the caller's string changes; database_ keeps the old name. That is enough because
        // each command gets a new Runner. Nothing is sent to the server, so a name that does not
        // exist yet is accepted.
        scope_ = use.database;
        return grid(message_grid(fmt::format("base courante : {}", use.database), 0));
    }

    Result operator()(const shell::ShowDbs&) {
        // Sent to admin, where listDatabases has to run, so no current database is needed and
        // check() is skipped.
        bson_t* command = BCON_NEW("listDatabases", BCON_INT32(1), "authorizedDatabases", BCON_BOOL(true));
        Reply reply;
        bson_error_t error{};
        const bool ok = mongoc_client_command_simple(lease_.get(), "admin", command, nullptr, &reply.doc, &error);
        // The command is freed before the result is tested, so the error path cannot leak it. The
        // reply is a separate object and can still be read for the message.
        bson_destroy(command);
        if (!ok) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        std::vector<BsonDoc> documents;
        bson_iter_t it;
        bson_iter_t child;
        // A reply with no "databases" array gives an empty grid rather than an error, and elements
        // that are not documents are skipped.
        if (bson_iter_init_find(&it, &reply.doc, "databases") && BSON_ITER_HOLDS_ARRAY(&it) &&
            bson_iter_recurse(&it, &child)) {
            while (bson_iter_next(&child)) {
                if (BSON_ITER_HOLDS_DOCUMENT(&child)) {
                    documents.push_back(BsonValue(*bson_iter_value(&child)).as_doc());
                }
            }
        }
        return grid(build_document_grid(documents));
    }

    Result operator()(const shell::ShowCollections&) { return list_collections(); }
    Result operator()(const shell::GetCollectionNames&) { return list_collections(); }

    Result operator()(const shell::Find& find) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        // The plan holds two numbers: the limit sent to the server and the cap applied while
        // reading. They differ when the server is asked for one extra document to detect
        // truncation.
        const FindPlan plan = find_plan(find, cap_);
        BsonDoc options;
        BSON_APPEND_INT64(options.raw(), "limit", plan.limit);
        if (find.skip) {
            BSON_APPEND_INT64(options.raw(), "skip", static_cast<std::int64_t>(*find.skip));
        }
        if (find.projection) {
            BSON_APPEND_DOCUMENT(options.raw(), "projection", &find.projection->get());
        }
        if (find.sort) {
            BSON_APPEND_DOCUMENT(options.raw(), "sort", &find.sort->get());
        }
        // Declared before the cursor so that it is destroyed after it, locals being released in
        // reverse order.
        const CollectionPtr collection = open(find.collection);
        const CursorPtr cursor(
            mongoc_collection_find_with_opts(collection.get(), &find.filter.get(), &options.get(), nullptr));
        auto drained = mongo_collect_cursor(cursor.get(), plan.cap);
        if (!drained) {
            return std::unexpected(std::move(drained.error()));
        }
        MongoOutcome outcome;
        // The grid has to be built first, since the same documents are moved into the target a few
        // lines below.
        outcome.grid = build_document_grid(drained->first);
        // findOne asks for a single document by definition, so its result is never marked as cut
        // short.
        outcome.grid.truncated = find.find_one ? false : drained->second;
        // The target ties the rows to their collection and documents. It is set only when no
        // projection applies, because a projection can drop or reshape fields and the rows would
        // no longer be the full stored documents. An empty projection {} selects everything and
        // counts as none.
        if (!find.projection || find.projection->empty()) {
            outcome.target = DocumentsTarget{database_, find.collection, std::move(drained->first)};
        }
        return outcome;
    }

    Result operator()(const shell::Aggregate& aggregate) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const BsonDoc command = mongo_aggregate_command(aggregate.collection, aggregate.pipeline, aggregate.options);
        bool more = false;
        // Goes through a cursor command rather than a simple one, because an aggregation reply
        // delivers its documents in batches. The cap bounds how many are returned and `more` feeds
        // the truncated flag.
        auto documents = run_cursor_command(lease_.get(), database_, command.get(), cap_, &more);
        if (!documents) {
            return std::unexpected(mongo_error_message(documents.error()));
        }
        records::QueryResult result = build_document_grid(*documents);
        result.truncated = more;
        return grid(std::move(result));
    }

    Result operator()(const shell::CountDocuments& count) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const CollectionPtr collection = open(count.collection);
        Reply reply;
        bson_error_t error{};
        const std::int64_t n = mongoc_collection_count_documents(collection.get(), &count.filter.get(), nullptr,
                                                                 nullptr, &reply.doc, &error);
        // The driver signals failure with a negative count, so this test must come before the cast
        // to unsigned, which would turn -1 into a huge number.
        if (n < 0) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        return grid(one_column_grid("nombre", {count_cell_text(static_cast<std::uint64_t>(n))}));
    }

    Result operator()(const shell::EstimatedDocumentCount& count) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const CollectionPtr collection = open(count.collection);
        Reply reply;
        bson_error_t error{};
        // Takes no filter, unlike countDocuments, because the server answers from collection
        // metadata. The result is therefore fast but approximate. Failure is again a negative
        // value.
        const std::int64_t n =
            mongoc_collection_estimated_document_count(collection.get(), nullptr, nullptr, &reply.doc, &error);
        if (n < 0) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        return grid(one_column_grid("nombre", {count_cell_text(static_cast<std::uint64_t>(n))}));
    }

    Result operator()(const shell::Distinct& distinct) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        BsonDoc command;
        // The command name must be the first key, since the server reads the first field to know
        // which command it was given.
        append_utf8(command.raw(), "distinct", distinct.collection);
        append_utf8(command.raw(), "key", distinct.field);
        BSON_APPEND_DOCUMENT(command.raw(), "query", &distinct.filter.get());
        Reply reply;
        bson_error_t error{};
        if (!mongoc_client_read_command_with_opts(lease_.get(), database_.c_str(), &command.get(), nullptr, nullptr,
                                                  &reply.doc, &error)) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        std::vector<std::string> values;
        bool more = false;
        bson_iter_t it;
        bson_iter_t child;
        if (bson_iter_init_find(&it, &reply.doc, "values") && BSON_ITER_HOLDS_ARRAY(&it) &&
            bson_iter_recurse(&it, &child)) {
            while (bson_iter_next(&child)) {
                // distinct returns all its values in one reply, so the cap is applied here and not
                // by the server. The test comes before the push: with a cap of 2 and three values,
                // two are kept and the third sets `more`; with exactly two values the flag stays
                // false.
                if (values.size() >= cap_) {
                    more = true;
                    break;
                }
                values.push_back(bson_cell_text(*bson_iter_value(&child)));
            }
        }
        records::QueryResult result = one_column_grid("valeur", values);
        result.truncated = more;
        return grid(std::move(result));
    }

    Result operator()(const shell::InsertOne& insert) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        BsonValue id;
        // The id is captured before sending, whether it came from the user or was generated, and
        // is printed in the success message.
        const BsonDoc document = with_id(insert.document, &id);
        const CollectionPtr collection = open(insert.collection);
        Reply reply;
        bson_error_t error{};
        if (!mongoc_collection_insert_one(collection.get(), &document.get(), nullptr, &reply.doc, &error)) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        return grid(message_grid(fmt::format("1 inséré, _id {}", format_shell_value(id.get(), ShellPrintMode::Compact)), 1));
    }

    Result operator()(const shell::InsertMany& insert) {
        // Tested before the database, so an empty list gets this message even when no database is
        // selected. The driver is never called with zero documents.
        if (insert.documents.empty()) {
            return std::unexpected(std::string("insertMany : aucun document"));
        }
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        std::vector<BsonDoc> documents;
        documents.reserve(insert.documents.size());
        for (const BsonDoc& doc : insert.documents) {
            documents.push_back(with_id(doc, nullptr));
        }
        // bson_t is over-aligned, which keeps its pointer out of a vector's template argument.
        const auto pointers = std::make_unique<const bson_t*[]>(documents.size());
        // The driver wants an array of pointers. These point into `documents`, which must not
        // grow, shrink or go out of scope until the insert call returns.
        for (std::size_t i = 0; i < documents.size(); ++i) {
            pointers[i] = &documents[i].get();
        }
        // Ordered insertion, which stops at the first failure, is the default. Only an explicit
        // boolean false turns it off: {ordered: false} does, while {ordered: 0} is not a boolean
        // and leaves it on.
        bool ordered = true;
        bson_iter_t it;
        if (insert.options && bson_iter_init_find(&it, &insert.options->get(), "ordered") && BSON_ITER_HOLDS_BOOL(&it) &&
            !bson_iter_bool(&it)) {
            ordered = false;
        }
        bson_t* options = BCON_NEW("ordered", BCON_BOOL(ordered));
        const CollectionPtr collection = open(insert.collection);
        Reply reply;
        bson_error_t error{};
        const bool ok = mongoc_collection_insert_many(collection.get(), pointers.get(), documents.size(), options,
                                                      &reply.doc, &error);
        bson_destroy(options);
        if (!ok) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        // The number comes from the server reply and not from the size of the list, so the message
        // reports what was actually inserted.
        const std::uint64_t n = reply_count(reply.doc, "insertedCount");
        return grid(message_grid(fmt::format("{} inséré{}", n, plural(n)), n));
    }

    Result operator()(const shell::Update& update) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        // The update is either one document of operators, used as is, or a list of pipeline
        // stages, packed into a BSON array. Both end up as one BsonDoc, so the driver calls below
        // need not distinguish them.
        const BsonDoc change = std::visit(
            [](const auto& held) -> BsonDoc {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, BsonDoc>) {
                    return held;
                } else {
                    return pipeline_array(held);
                }
            },
            update.update);
        bson_t* options = BCON_NEW("upsert", BCON_BOOL(update.upsert));
        const CollectionPtr collection = open(update.collection);
        Reply reply;
        bson_error_t error{};
        const bool ok = update.many ? mongoc_collection_update_many(collection.get(), &update.filter.get(),
                                                                    &change.get(), options, &reply.doc, &error)
                                    : mongoc_collection_update_one(collection.get(), &update.filter.get(), &change.get(),
                                                                   options, &reply.doc, &error);
        // Released on both outcomes, before update_reply turns the status and the reply into a
        // Result.
        bson_destroy(options);
        return update_reply(ok, error, reply.doc);
    }

    Result operator()(const shell::ReplaceOne& replace) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        bson_t* options = BCON_NEW("upsert", BCON_BOOL(replace.upsert));
        const CollectionPtr collection = open(replace.collection);
        Reply reply;
        bson_error_t error{};
        // The reply has the same counters and upserted id as an update, hence the shared
        // update_reply.
        const bool ok = mongoc_collection_replace_one(collection.get(), &replace.filter.get(),
                                                      &replace.replacement.get(), options, &reply.doc, &error);
        bson_destroy(options);
        return update_reply(ok, error, reply.doc);
    }

    Result operator()(const shell::Delete& remove) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const CollectionPtr collection = open(remove.collection);
        Reply reply;
        bson_error_t error{};
        // The two driver calls take the same arguments; `many` alone decides whether one match or
        // every match is removed. An empty filter matches the whole collection, a case
        // mongo_operation_warning covers when `many` is set.
        const bool ok = remove.many ? mongoc_collection_delete_many(collection.get(), &remove.filter.get(), nullptr,
                                                                    &reply.doc, &error)
                                    : mongoc_collection_delete_one(collection.get(), &remove.filter.get(), nullptr,
                                                                   &reply.doc, &error);
        if (!ok) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        const std::uint64_t n = reply_count(reply.doc, "deletedCount");
        return grid(message_grid(fmt::format("{} supprimé{}", n, plural(n)), n));
    }

    Result operator()(const shell::CreateIndex& create) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        // On success this holds the index name, which the message shows; that matters when the
        // user's options gave none. The affected count stays 0 since no document changes.
        auto name = mongo_create_index(client_, collection_target_new(database_, create.collection), create.keys,
                                       create.options);
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        return grid(message_grid(fmt::format("index créé : {}", *name), 0));
    }

    Result operator()(const shell::DropIndex& drop) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        BsonDoc command;
        // "dropIndexes" has to be the first key. The index value is appended with its own BSON
        // type, so a name, a key document or "*" for all indexes goes through the same path.
        append_utf8(command.raw(), "dropIndexes", drop.collection);
        (void)append_value(command.raw(), "index", drop.index.get());
        if (auto done = command_on(database_, command.get()); !done) {
            return std::unexpected(std::move(done.error()));
        }
        return grid(message_grid("index supprimé", 0));
    }

    Result operator()(const shell::GetIndexes& get) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        auto listed = mongo_list_indexes(client_, collection_target_new(database_, get.collection));
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        return grid(build_document_grid(*listed));
    }

    Result operator()(const shell::CreateCollection& create) {
        // Options are merged at the top level after the name, as the create command expects:
        // {capped: true, size: 4096} on "logs" gives {create: "logs", capped: true, size: 4096}.
        // Building this before check() has no effect on the server, as nothing is sent until
        // command_on.
        BsonDoc command;
        append_utf8(command.raw(), "create", create.name);
        if (create.options) {
            bson_concat(command.raw(), &create.options->get());
        }
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        if (auto done = command_on(database_, command.get()); !done) {
            return std::unexpected(std::move(done.error()));
        }
        return grid(message_grid(fmt::format("collection créée : {}", create.name), 0));
    }

    Result operator()(const shell::Drop& drop) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        const CollectionPtr collection = open(drop.collection);
        bson_error_t error{};
        if (!mongoc_collection_drop_with_opts(collection.get(), nullptr, &error)) {
            return std::unexpected(mongo_error_message(error));
        }
        return grid(message_grid(fmt::format("collection supprimée : {}", drop.collection), 0));
    }

    Result operator()(const shell::DropDatabase&) {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        // This handle is a raw pointer and must be destroyed by hand, which happens before the
        // result is tested. The error is a local struct, so it remains readable afterwards.
        mongoc_database_t* database = mongoc_client_get_database(lease_.get(), database_.c_str());
        bson_error_t error{};
        const bool ok = mongoc_database_drop_with_opts(database, nullptr, &error);
        mongoc_database_destroy(database);
        if (!ok) {
            return std::unexpected(mongo_error_message(error));
        }
        // The scope is left as it was, so following commands still address the same database name.
        return grid(message_grid(fmt::format("base supprimée : {}", database_), 0));
    }

    Result operator()(const shell::RunCommand& run) {
        // The || binds tighter than the ?:, so admin is used when it was requested or when no
        // database is selected. That fallback is why this handler does not call check().
        const std::string on = run.admin || database_.empty() ? std::string("admin") : database_;
        Reply reply;
        bson_error_t error{};
        if (!mongoc_client_command_simple(lease_.get(), on.c_str(), &run.command.get(), nullptr, &reply.doc, &error)) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        // The raw reply becomes the only document of the grid, including status fields such as
        // "ok".
        return grid(build_document_grid({BsonDoc(reply.doc)}));
    }

private:
    // Wraps a grid with no document target, for results whose rows are not full stored documents.
    static Result grid(records::QueryResult result) { return MongoOutcome{std::move(result), std::nullopt}; }

    // Guards the handlers that use database_: with an empty name they return the standard text
    // instead of calling the driver.
    [[nodiscard]] std::expected<void, std::string> check() const {
        if (database_.empty()) {
            return std::unexpected(std::string(NO_DATABASE_TEXT));
        }
        return {};
    }

    // Gives an owning handle tied to the leased client. Callers must have passed check() first,
    // since database_ goes straight into the lookup.
    CollectionPtr open(const std::string& name) const {
        return CollectionPtr(mongoc_client_get_collection(lease_.get(), database_.c_str(), name.c_str()));
    }

    // For commands where only success or failure matters: the reply is used for the error message
    // and otherwise dropped.
    std::expected<void, std::string> command_on(const std::string& database, const bson_t& command) const {
        Reply reply;
        bson_error_t error{};
        if (!mongoc_client_command_simple(lease_.get(), database.c_str(), &command, nullptr, &reply.doc, &error)) {
            return std::unexpected(mongo_error_message(error, &reply.doc));
        }
        return {};
    }

    Result list_collections() {
        if (auto checked = check(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        auto names = mongo_collection_names(client_, database_);
        if (!names) {
            return std::unexpected(std::move(names.error()));
        }
        // Sorted here so that the list does not depend on the order in which the server returns
        // the names.
        sql::sort_names(*names);
        return grid(one_column_grid("collection", *names));
    }

    // Common ending for updates and replacements. "upsertedId" is present only when an upsert
    // found no match and inserted a document, so its absence leaves the optional empty.
    static Result update_reply(bool ok, const bson_error_t& error, const bson_t& reply) {
        if (!ok) {
            return std::unexpected(mongo_error_message(error, &reply));
        }
        std::optional<BsonValue> upserted;
        bson_iter_t it;
        if (bson_iter_init_find(&it, &reply, "upsertedId")) {
            upserted = BsonValue(*bson_iter_value(&it));
        }
        return grid(update_result_grid(reply_count(reply, "matchedCount"), reply_count(reply, "modifiedCount"),
                                       upserted));
    }

    MongoClient::Lease lease_;
    const MongoClient& client_;
    // Reference to the caller's string, which must outlive the Runner. Only `use` writes to it.
    std::string& scope_;
    // Copy taken at construction. It stays fixed for the whole command and supplies the
    // NUL-terminated name the driver needs.
    std::string database_;
    std::uint64_t cap_;
};

}  // namespace

// Same rule and same text as Runner::check(), for code that holds a scope but no Runner. Success
// returns an owned copy, so the result does not depend on the lifetime of the view.
std::expected<std::string, std::string> require_current_database(std::string_view scope) {
    if (scope.empty()) {
        return std::unexpected(std::string(NO_DATABASE_TEXT));
    }
    return std::string(scope);
}

std::string mongo_error_context(std::string_view context, std::string_view message) {
    return fmt::format("{} : {}", context, message);
}

// Parses a document typed by the user. The label goes in front of the parser's message, as in
// "label : message", so the user can tell which input was rejected.
std::expected<BsonDoc, std::string> parse_filter_argument(std::string_view label, std::string_view text) {
    auto parsed = parse_shell_document(text);
    if (!parsed) {
        return std::unexpected(mongo_error_context(label, parsed.error().message));
    }
    return std::move(*parsed);
}

// Reports an action as a one-row grid, so that commands without data return the same shape as
// queries. The count is stored separately from the text and is 0 for actions that touch no
// documents.
records::QueryResult message_grid(std::string_view message, std::uint64_t rows_affected) {
    records::QueryResult grid = one_column_grid("résultat", {std::string(message)});
    grid.rows_affected = rows_affected;
    return grid;
}

records::QueryResult text_column_grid(std::string_view column, const std::vector<std::string>& texts) {
    return one_column_grid(column, texts);
}

std::string count_cell_text(std::uint64_t count) {
    return std::to_string(count);
}

// Drains a cursor up to `cap` documents and tells whether another one existed. The cursor stays
// owned by the caller. On a driver error the documents already read are discarded and only the
// message is returned.
std::expected<std::pair<std::vector<BsonDoc>, bool>, std::string> mongo_collect_cursor(mongoc_cursor_t* cursor,
                                                                                      std::uint64_t cap) {
    std::vector<BsonDoc> out;
    bool more = false;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
        // Checked after a successful fetch and before storing, so the flag is set only when an
        // extra document really arrived. With a cap of 100, the 101st document sets it and is not
        // kept.
        if (out.size() >= cap) {
            more = true;
            break;
        }
        // The document belongs to the cursor and is valid only until the next fetch, so it is
        // stored as a BsonDoc instead of keeping the pointer.
        out.emplace_back(*doc);
    }
    bson_error_t error{};
    const bson_t* reply = nullptr;
    // mongoc_cursor_next returns false both at the end and on failure. Without this test a broken
    // read would pass for a complete result.
    if (mongoc_cursor_error_document(cursor, &error, &reply)) {
        return std::unexpected(mongo_error_message(error, reply));
    }
    return std::pair{std::move(out), more};
}

// Builds the raw aggregate command. Options become top-level fields except batchSize, which the
// protocol places inside "cursor". For example {batchSize: 50, allowDiskUse: true} gives
// {aggregate: ..., pipeline: [...], allowDiskUse: true, cursor: {batchSize: 50}}.
BsonDoc mongo_aggregate_command(std::string_view collection, const std::vector<BsonDoc>& pipeline,
                                const std::optional<BsonDoc>& options) {
    BsonDoc command;
    append_utf8(command.raw(), "aggregate", collection);
    const BsonDoc stages = pipeline_array(pipeline);
    BSON_APPEND_ARRAY(command.raw(), "pipeline", &stages.get());
    BsonDoc cursor;
    bson_iter_t it;
    if (options && bson_iter_init(&it, &options->get())) {
        while (bson_iter_next(&it)) {
            if (std::string_view(bson_iter_key(&it)) == "batchSize") {
                (void)append_value(cursor.raw(), "batchSize", *bson_iter_value(&it));
            } else {
                (void)append_value(command.raw(), bson_iter_key(&it), *bson_iter_value(&it));
            }
        }
    }
    // Appended last because appending copies the bytes, so the sub-document must already hold its
    // batchSize. It is sent even when empty, since the server requires a cursor field.
    BSON_APPEND_DOCUMENT(command.raw(), "cursor", &cursor.get());
    return command;
}

records::QueryResult update_result_grid(std::uint64_t matched, std::uint64_t modified,
                                        const std::optional<BsonValue>& upserted_id) {
    std::string message =
        fmt::format("{} correspondant{}, {} modifié{}", matched, plural(matched), modified, plural(modified));
    std::uint64_t affected = modified;
    // An upserted document is neither matched nor modified, so it is added to the affected count:
    // 0 matched and 0 modified with an id reports 1 row. Without an id, 3 matched and 2 modified
    // reports 2.
    if (upserted_id) {
        message += fmt::format(", inséré _id {}", format_shell_value(upserted_id->get(), ShellPrintMode::Compact));
        affected = modified + 1;
    }
    return message_grid(message, affected);
}

// Chooses the server limit and the reading cap. With a cap of 100: limit 20 gives {20, 100}; limit
// 500, limit 0 or no limit gives {101, 100}, where the extra document reveals truncation. A limit
// that fits the cap needs no extra one, because stopping there is what the user asked for.
FindPlan find_plan(const shell::Find& find, std::uint64_t row_cap) {
    const std::uint64_t cap = std::max<std::uint64_t>(row_cap, 1);
    if (find.find_one) {
        return {1, 1};
    }
    if (find.limit && *find.limit != 0) {
        // A negative limit counts by its absolute value, so -5 asks for 5. Subtracting in unsigned
        // arithmetic also handles the smallest int64, whose negation would overflow as a signed
        // number.
        const std::uint64_t wanted = *find.limit < 0 ? 0 - static_cast<std::uint64_t>(*find.limit)
                                                     : static_cast<std::uint64_t>(*find.limit);
        if (wanted <= cap) {
            return {static_cast<std::int64_t>(wanted), cap};
        }
    }
    return {static_cast<std::int64_t>(cap + 1), cap};
}

std::expected<MongoOutcome, std::string> mongo_execute_command(const ShellCommand& command, const MongoClient& client,
                                                             std::string& scope, std::uint64_t row_limit) {
    // Named rather than temporary so that it holds the lease for the whole visit; the lease ends
    // on return. `scope` may have changed by then if the command was a `use`.
    Runner runner(client, scope, row_limit);
    return std::visit(runner, command.v);
}

// Returns the text of a warning, or nothing when no rule matches. It looks only at the command,
// without a client, so it can be called before execution.
std::optional<std::string> mongo_operation_warning(const ShellCommand& command) {
    return std::visit(
        [](const auto& held) -> std::optional<std::string> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, shell::Aggregate>) {
                // Ordinary aggregations only read. The warning appears when the pipeline has a
                // stage that writes its output to a collection, and names that stage.
                if (const auto stage = pipeline_output_stage(held.pipeline)) {
                    return fmt::format(
                        "L'étape {} de l'agrégation sur {} écrit dans une collection                  (la remplace ou la modifie)",
                        *stage, held.collection);
                }
            } else if constexpr (std::is_same_v<T, shell::Update>) {
                // Both conditions are needed: with an empty filter, a single-document update still
                // touches at most one document.
                if (held.many && held.filter.empty()) {
                    return fmt::format("Modifie tous les documents de la collection {}", held.collection);
                }
            } else if constexpr (std::is_same_v<T, shell::Delete>) {
                if (held.many && held.filter.empty()) {
                    return fmt::format("Supprime tous les documents de la collection {}", held.collection);
                }
            } else if constexpr (std::is_same_v<T, shell::DropIndex>) {
                const bson_value_t& index = held.index.get();
                // The type is tested first because the union's string member is meaningful only
                // for UTF-8 values. An index given by name or by key document produces no warning.
                if (index.value_type == BSON_TYPE_UTF8 &&
                    std::string_view(index.value.v_utf8.str, index.value.v_utf8.len) == "*") {
                    return fmt::format("Supprime tous les index de la collection {}", held.collection);
                }
            } else if constexpr (std::is_same_v<T, shell::Drop>) {
                return fmt::format("Supprime la collection {} et ses index", held.collection);
            } else if constexpr (std::is_same_v<T, shell::DropDatabase>) {
                return std::string("Supprime la base courante");
            } else if constexpr (std::is_same_v<T, shell::RunCommand>) {
                bson_iter_t it;
                // Only the first key is examined, because it names the command; a later field
                // called "drop" is just an argument. The comparison is exact and case-sensitive,
                // and an empty command gives no warning.
                if (bson_iter_init(&it, &held.command.get()) && bson_iter_next(&it)) {
                    const std::string_view key = bson_iter_key(&it);
                    for (const std::string_view name :
                         {"drop", "dropDatabase", "dropIndexes", "shutdown", "renameCollection"}) {
                        if (key == name) {
                            return fmt::format("Commande destructive : {}", key);
                        }
                    }
                }
            }
            return std::nullopt;
        },
        command.v);
}

}  // namespace ql::engine::nosql::mongo
