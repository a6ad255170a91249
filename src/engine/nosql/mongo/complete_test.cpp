/*
 * Checks which completion candidates come back for a MongoDB statement with the caret at a given
 * place, where the word under the caret starts, and what the underlying scan reports. The tests
 * share one in-memory source and a set of expected label lists, and most go through
 * complete_nosql, so scan, context choice and prefix filter are exercised together. Lists are
 * compared as whole vectors, so a reordered, extra or repeated candidate fails a test just as a
 * lost one does. Carets and word starts are byte offsets, which matters for the non-ASCII texts.
 */
#include "engine/nosql/mongo/complete.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::engine::nosql::mongo {
namespace {

// A source with the database "app" (collections users, logs.2024, logs.old, my-things)
// whose users fields are loaded unless `loaded` is false.
MongoCompletionSource source(bool loaded = true) {
    MongoCompletionSource s;
    s.current_database = "app";
    s.databases = {{"admin", {}}, {"app", {"users", "logs.2024", "logs.old", "my-things"}}};
    // The lookup has three answers: nullopt means the fields are not loaded, an empty list means
    // they are known and there are none, and a filled list gives them. Only `users` in `app` gets
    // fields.
    s.columns_of = [loaded](const sql::TableRef& ref) -> std::optional<std::vector<sql::CompletionColumn>> {
        if (!loaded || ref.schema != "app") {
            return std::nullopt;
        }
        if (ref.name != "users") {
            return std::vector<sql::CompletionColumn>{};
        }
        // The `true` on `_id` surfaces later as the "PK" in its detail text, and the dotted
        // `address.city` is there to force a quoted insertion.
        return std::vector<sql::CompletionColumn>{{"_id", "objectId", {}, true},
                                                  {"name", "string", {}, false},
                                                  {"address.city", "string", {}, false}};
    };
    return s;
}

// Puts the caret at the end of the text and keeps only the labels; insert texts, details, kinds
// and pending tables need a direct call to complete_nosql.
std::vector<std::string> labels(std::string_view text, const MongoCompletionSource& s = source()) {
    std::vector<std::string> out;
    // Looping over `.items` of the returned temporary is sound because binding to a member extends
    // the life of the whole outcome until the loop ends.
    for (const sql::CompletionItem& item :
         complete_nosql(config::DbType::MongoDB, text, text.size(), s).items) {
        out.push_back(item.label);
    }
    return out;
}

using Labels = std::vector<std::string>;
// The three fields of `users` come first, then the six operators allowed at the top of a filter.
const Labels QUERY = {"_id", "name", "address.city", "$and", "$or", "$nor", "$expr", "$text", "$comment"};
// Order counts for filtered results too: typing `$g` must give `$gt` before `$gte`, as they stand
// here.
const Labels FIELD_OPS = {"$eq",        "$ne",   "$gt",     "$gte",  "$lt",    "$lte",
                          "$in",        "$nin",  "$exists", "$type", "$regex", "$options",
                          "$elemMatch", "$size", "$all",    "$not",  "$mod"};
const Labels UPDATE_OPS = {"$set",  "$unset",    "$inc",  "$mul",     "$min", "$max",         "$rename",
                           "$push", "$addToSet", "$pull", "$pullAll", "$pop", "$currentDate", "$setOnInsert"};
// `$set` and `$unset` are also update operators, so the enclosing call, not the name, decides
// which list applies.
const Labels STAGES = {"$match",  "$project",     "$group",     "$sort", "$limit", "$skip",
                       "$unwind", "$lookup",      "$addFields", "$set",  "$unset", "$count",
                       "$facet",  "$replaceRoot", "$sample",    "$out",  "$merge"};
const Labels COLLECTION_METHODS = {
    "find",       "findOne",   "aggregate",  "countDocuments", "estimatedDocumentCount",
    "distinct",   "insertOne", "insertMany", "updateOne",      "updateMany",
    "replaceOne", "deleteOne", "deleteMany", "createIndex",    "dropIndex",
    "getIndexes", "drop"};
const Labels CURSOR_METHODS = {"sort", "limit", "skip", "projection", "count", "toArray", "pretty"};

TEST(CompleteNosql, CandidatesByPlace) {
    struct Case {
        std::string text;
        Labels expected;
    };
    // Near-identical texts pin down how nesting decides. `$or: [{` starts a new filter while `$or:
    // {` offers nothing, since the operator takes an array. `$elemMatch: {` goes back to fields
    // plus operators, but `$not: {` stays with the operators for one field. In `find({}, {` the
    // second argument is a projection, so it gets fields without operators. `findOne()` and
    // `count()` return no cursor, so nothing follows their dot.
    const std::vector<Case> cases = {
        {"", {"db", "use", "show"}},
        {"use ", {"admin", "app"}},
        {"show ", {"dbs", "collections"}},
        {"db.",
         {"users", "logs.2024", "logs.old", "my-things", "getCollection", "createCollection", "dropDatabase",
          "getCollectionNames", "runCommand", "adminCommand"}},
        {"db.us", {"users"}},
        {"db.users.", COLLECTION_METHODS},
        // Sub-collections first ("2024" is no identifier), then the methods.
        {"db.logs.",
         [] {
             // For `db.logs.` the typed prefix is cut from `logs.old`, leaving `old` ahead of the
             // methods.
             Labels l{"old"};
             l.insert(l.end(), COLLECTION_METHODS.begin(), COLLECTION_METHODS.end());
             return l;
         }()},
        {"db.users.find({}).", CURSOR_METHODS},
        {"db.users.find({}).sort({a: 1}).", CURSOR_METHODS},
        {"db.getCollection('users').find().", CURSOR_METHODS},
        {"db['users'].", COLLECTION_METHODS},
        {"db.users.findOne().", {}},
        {"db.users.count().", {}},
        {"db.users.find({", QUERY},
        {"db.users.find({ name: 1, ", QUERY},
        {"db.users.find({name: {", FIELD_OPS},
        {"db.users.find({name: {$g", {"$gt", "$gte"}},
        {"db.users.find({$or: [{", QUERY},
        {"db.users.find({$or: {", {}},
        {"db.users.find({name: ", {}},
        {"db.users.find({name: {$elemMatch: {", QUERY},
        {"db.users.find({name: {$not: {", FIELD_OPS},
        {"db.users.find({}, {", {"_id", "name", "address.city"}},
        {"db.users.updateOne({}, {", UPDATE_OPS},
        {"db.users.updateOne({}, {$set: {", {"_id", "name", "address.city"}},
        {"db.users.aggregate([{", STAGES},
        {"db.users.aggregate([{$match: {", QUERY},
        {"db.users.aggregate([{$group: {", {}},
        {"db.users.aggregate([{$project: {", {"_id", "name", "address.city"}},
        {"db.users.insertMany([{", {"_id", "name", "address.city"}},
        {"db.users.distinct('name', {", QUERY},
        // Inside strings and comments there is nothing to offer.
        {"db.users.find({'na", {}},
        {"db.users.find({ /* na", {}},
        // A finished statement does not carry over to a new line.
        {"db.users.find()\nd", {"db"}},
        {"db.users.find(); ", {"db", "use", "show"}},
        // A statement still open on an earlier line does.
        {"db.users.find({\n  na", {"name"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(labels(c.text), c.expected) << c.text;
    }
    // With no databases, the opening words must still appear. The extra parentheses keep the
    // commas in the braces from being read as macro arguments.
    EXPECT_TRUE(labels("", MongoCompletionSource{}) == (Labels{"db", "use", "show"}));
}

TEST(CompleteNosql, InsertedTextsDetailsAndKinds) {
    const auto outcome = complete_nosql(config::DbType::MongoDB, "db.", 3, source());
    // Stops the test here if the list is short, because the indexing below would run out of
    // bounds.
    ASSERT_GE(outcome.items.size(), 5U);
    EXPECT_EQ(outcome.items[0],
              (sql::CompletionItem{"users", "collection", "users", sql::CompletionKind::Table}));
    // The label stays the plain name while the inserted text must be valid in the shell: `2024`
    // starts with a digit and `my-things` would parse as a subtraction, so both go through
    // getCollection. `logs.old` has two valid identifiers and stays as it is.
    EXPECT_EQ(outcome.items[1].insert_text, "getCollection(\"logs.2024\")");
    EXPECT_EQ(outcome.items[2].insert_text, "logs.old");
    EXPECT_EQ(outcome.items[3].insert_text, "getCollection(\"my-things\")");
    EXPECT_EQ(outcome.items[4], (sql::CompletionItem{"getCollection", "collection par son nom",
                                                     "getCollection", sql::CompletionKind::Keyword}));

    const auto fields = complete_nosql(config::DbType::MongoDB, "db.users.find({", 15, source());
    ASSERT_GE(fields.items.size(), 4U);
    EXPECT_EQ(fields.items[0],
              (sql::CompletionItem{"_id", "PK objectId", "_id", sql::CompletionKind::Column}));
    // A dotted path is no bare object key, so it is inserted with quotes. Index 3 is then the
    // first operator, `$and`.
    EXPECT_EQ(fields.items[2].insert_text, "\"address.city\"");
    EXPECT_EQ(fields.items[3].detail, "opérateur");

    const auto use = complete_nosql(config::DbType::MongoDB, "use a", 5, source());
    // Both `admin` and `app` start with `a`, and they keep the order of the source.
    ASSERT_EQ(use.items.size(), 2U);
    EXPECT_EQ(use.items[0], (sql::CompletionItem{"admin", "base", "admin", sql::CompletionKind::Schema}));
}

TEST(CompleteNosql, MissingFieldsAreReportedOnce) {
    const auto outcome = complete_nosql(config::DbType::MongoDB, "db.users.find({", 15, source(false));
    EXPECT_EQ(outcome.items.size(), 6U);  // the operators only
    // The text names only the collection, so the schema `app` comes from current_database.
    // Comparing the whole vector also rejects a second entry for the same table.
    EXPECT_EQ(outcome.pending, (std::vector<sql::TableRef>{{"users", "app", std::nullopt}}));
    // Other engines get nothing; the Redis half has no candidates yet.
    EXPECT_TRUE(complete_nosql(config::DbType::Postgres, "db.", 3, source()).items.empty());
    EXPECT_TRUE(complete_nosql(config::DbType::Redis, "GE", 2, source()).items.empty());
}

TEST(CompletionWordStart, MongoAndRedisWords) {
    struct Case {
        config::DbType engine;
        std::string text;
        std::size_t cursor;
        std::size_t start;
    };
    // In the first case `$` belongs to the word, so it starts at 15, right after `{`. In `x$$a`
    // only the `$` next to the letter joins it, giving 2. The é takes two bytes, so caret 7 falls
    // between them and the word still starts at 3. In the last case the two-byte no-break space at
    // 3 and 4 separates words, so `k` starts at 5.
    const std::vector<Case> cases = {
        {config::DbType::MongoDB, "db.users.find({$gt", 18, 15},
        {config::DbType::MongoDB, "db.caf\xc3\xa9", 8, 3},
        {config::DbType::MongoDB, "db.caf\xc3\xa9", 7, 3},  // inside the é: counts from its start
        {config::DbType::MongoDB, "x$$a", 4, 2},
        {config::DbType::Redis, "GET caf\xc3\xa9", 9, 4},
        {config::DbType::Redis, "GET caf\xc3\xa9", 8, 4},
        {config::DbType::Redis, "GET ", 4, 4},
        {config::DbType::Redis, "GET", 3, 0},
        {config::DbType::Redis, "GET\xc2\xa0k", 6, 5},
    };
    for (const Case& c : cases) {
        // The caret is printed as well because some texts appear twice with different carets.
        EXPECT_EQ(nosql_word_start(c.engine, c.text, c.cursor), c.start) << c.text << " @" << c.cursor;
    }
}

TEST(MongoCompletionContext, FramesAndTokens) {
    const CompletionContext ctx = mongo_completion_context("db.getCollection('a').find({x: [1, {y: ");
    // The open brackets are the `find` call, the object at `x`, the array and the object at `y`.
    // The getCollection call is already closed, so it is no frame.
    ASSERT_EQ(ctx.frames.size(), 4U);
    EXPECT_EQ(ctx.frames[0].kind, ScanFrame::Kind::Call);
    EXPECT_EQ(ctx.frames[0].name, "find");
    EXPECT_EQ(ctx.frames[1].key, "x");
    EXPECT_EQ(ctx.frames[2].kind, ScanFrame::Kind::Array);
    // After `y:` the caret stands at a value, so the key is kept but no new one is expected.
    EXPECT_FALSE(ctx.frames[3].expects_key);
    EXPECT_EQ(ctx.frames[3].key, "y");
    // `find` is absent here because its bracket is still open and its name lives in the first
    // frame. The closed call becomes one token that keeps its string argument, which is how the
    // collection name stays available.
    ASSERT_EQ(ctx.tokens.size(), 4U);  // db . getCollection('a') .
    EXPECT_EQ(ctx.tokens[2].kind, ScanToken::Kind::Call);
    EXPECT_EQ(ctx.tokens[2].first_string, "a");
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
