/*
 * Runs console statements through parse_shell_command and compares the outcome with exact text, so
 * wording, canonical form and error offsets are all pinned. The helper turns either result into
 * one string: a successful command goes through format_shell_command, a failure becomes its
 * message and position. A table of statements covers the grammar this way, while separate tests
 * look at the parsed structs directly for what the text cannot show. The last test feeds parsed
 * aggregate pipelines to pipeline_output_stage to check which writing stage is reported.
 */
#include "engine/nosql/mongo/command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/nosql/mongo/print.hpp"

namespace ql::engine::nosql::mongo {
namespace {

// The command's canonical text, or the error as "message @position".
std::string parsed(std::string_view text, std::size_t base = 0) {
    // The base is passed on untouched, so the position printed after "@" is already an offset in
    // the whole script and not in the statement alone.
    auto command = parse_shell_command(text, base);
    if (!command) {
        return command.error().message + " @" + std::to_string(command.error().position);
    }
    // Comparing printed text means a failing case can come from the parser or from the printer.
    // Two spellings with the same meaning must give the same string here.
    return format_shell_command(*command);
}

// Each case is a statement and the exact string that parsed() must give for it, with base 0, so
// positions are plain offsets in the statement.
TEST(ParseShellCommand, StatementsAndTheirErrors) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Positions follow the kind of error. A missing argument points at the "(", as in
    // db.t.updateOne({}) at 14; an argument of the wrong type points at that argument, as in
    // limit('x') at 22; a surplus argument points at the first one too many, as in find({}, {},
    // {}) at 18. The negative skip is reported at its "(", 20. The canonical text puts sort, skip
    // and limit in that order whatever the input order, and leaves out pretty(), a false upsert
    // and an empty distinct filter.
    const std::vector<Case> cases = {
        {"show databases", "show dbs"},
        {"show tables", "show collections"},
        {"show users", "« show dbs » ou « show collections » attendu @5"},
        {"show", "« show dbs » ou « show collections » attendu @4"},
        {"use my-db", "use my-db"},
        {"use ''", "Nom de base attendu après « use » @6"},
        {"use a b", "Texte inattendu après la commande @6"},
        {"", "Commande attendue : use, show ou db… @0"},
        {"select 1", "Commande inconnue : select (attendu : use, show ou db…) @0"},
        {"db", "« . » attendu après « db » @2"},
        {"db.users.find()", "db.users.find({})"},
        {"db.users.find({a: 1}).limit(-2).skip(3).sort({b: -1})",
         "db.users.find({a: 1}).sort({b: -1}).skip(3).limit(-2)"},
        {"db.users.find().skip(-1)", "skip : entier positif attendu @20"},
        {"db.users.find().limit('x')", "limit : entier attendu @22"},
        {"db.users.findOne().sort({a: 1})", "Méthode non prise en charge ici : .sort() @19"},
        {"db.users.find().pretty()", "db.users.find({})"},
        {"db.users.insertOne({a: 1}).pretty()", "db.users.insertOne({a: 1})"},
        {"db.users.find({a: 1}).count()", "db.users.countDocuments({a: 1})"},
        {"db.users.find().count().limit(1)", "Méthode non prise en charge ici : .limit() @24"},
        {"db.users.find().", "Méthode attendue après « . » @15"},
        {"db.a.b.find()", "db.a.b.find({})"},
        {"db.getCollection('a.b').find()", "db.a.b.find({})"},
        {"db['a-b'].find()", "db.getCollection(\"a-b\").find({})"},
        {"db[1]", "Nom de collection attendu (chaîne) @3"},
        {"db['users'].find", "« ( » attendu @16"},
        // Without parentheses the last word is read as part of a dotted collection name.
        {"db.users.find", "« . » attendu @13"},
        {"db.users", "« . » attendu @8"},
        {"db.users.", "Méthode attendue @9"},
        {"db.", "Nom de collection ou méthode attendu après « db. » @3"},
        {"db.t.updateOne({a: 1}, [{$set: {b: 2}}])", "db.t.updateOne({a: 1}, [{$set: {b: 2}}])"},
        {"db.t.updateMany({}, {$set: {b: 2}}, {upsert: true})",
         "db.t.updateMany({}, {$set: {b: 2}}, {upsert: true})"},
        {"db.t.updateOne({}, 'x')", "updateOne : mise à jour attendue (document ou pipeline) @19"},
        {"db.t.updateOne({})", "updateOne : mise à jour attendue @14"},
        {"db.t.updateOne({}, {}, {multi: true})", "updateOne : option non prise en charge : multi @23"},
        {"db.t.updateOne({}, {}, {upsert: 1})", "updateOne : upsert : booléen attendu @23"},
        {"db.t.replaceOne({a: 1}, {a: 2}, {upsert: false})", "db.t.replaceOne({a: 1}, {a: 2})"},
        {"db.t.find({}, {}, {})", "find : au plus 2 arguments attendus @18"},
        {"db.t.drop(1)", "drop : au plus 0 argument attendu @10"},
        {"db.t.insertMany([{a: 1}, 2])", "insertMany : documents : documents attendus @16"},
        {"db.t.insertMany({a: 1})", "insertMany : documents attendu (tableau) @16"},
        {"db.t.insertMany([{a: 1}], {ordered: false})", "db.t.insertMany([{a: 1}], {ordered: false})"},
        {"db.t.insertOne()", "insertOne : document attendu @14"},
        {"db.t.insertOne(5)", "insertOne : document attendu (document) @15"},
        {"db.t.dropIndex(5)", "dropIndex : nom ou clés attendus @15"},
        {"db.t.dropIndex()", "dropIndex : nom ou clés attendus @14"},
        {"db.t.dropIndex('a_1')", "db.t.dropIndex(\"a_1\")"},
        {"db.t.distinct('a', {})", "db.t.distinct(\"a\")"},
        {"db.t.distinct(1)", "distinct : champ attendu (chaîne) @14"},
        {"db.t.count()", "db.t.countDocuments({})"},
        {"db.t.estimatedDocumentCount()", "db.t.estimatedDocumentCount()"},
        {"db.t.aggregate([{$match: {}}], {allowDiskUse: true})",
         "db.t.aggregate([{$match: {}}], {allowDiskUse: true})"},
        {"db.t.aggregate([], {explain: true})", "aggregate : option non prise en charge : explain @19"},
        {"db.t.createIndex({a: 1}, {unique: true})", "db.t.createIndex({a: 1}, {unique: true})"},
        {"db.t.getIndexes()", "db.t.getIndexes()"},
        {"db.t.mapReduce()", "Méthode non prise en charge : mapReduce() (utiliser db.runCommand) @5"},
        {"db.t.mapReduce(", "Parenthèse non fermée : « ) » attendu @14"},
        {"db.eval('x')", "Méthode non prise en charge : db.eval() (utiliser db.runCommand) @3"},
        {"db.runCommand({ping: 1})", "db.runCommand({ping: 1})"},
        {"db.adminCommand({listDatabases: 1})", "db.adminCommand({listDatabases: 1})"},
        {"db.runCommand()", "db.runCommand : commande attendu @13"},
        {"db.createCollection('logs', {capped: true, size: 1024})",
         "db.createCollection(\"logs\", {capped: true, size: 1024})"},
        {"db.dropDatabase()", "db.dropDatabase()"},
        {"db.getCollectionNames()", "db.getCollectionNames()"},
        {"db.runCommand ( {ping: 1} ) ;", "Texte inattendu après la commande @28"},
    };
    // The statement is streamed into the failure message because the loop shares one assertion
    // line and would not otherwise tell which case broke.
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
    }
    // Positions count in the whole script.
    EXPECT_EQ(parsed("db.t.find({a: })", 100), "Valeur attendue @114");
    // The name after "new" starts at offset 18 of the statement, so base 100 gives 118. The
    // ObjectId case below points at the constructor name, offset 14, and not at its bad argument.
    EXPECT_EQ(parsed("db.t.find({a: new Foo()})", 100), "Constructeur inconnu : Foo @118");
    EXPECT_EQ(parsed("db.t.find({a: ObjectId(1)})", 100), "ObjectId : une chaîne hexadécimale attendue @114");
}

// Checks the typed fields behind the text, above all which optionals are filled and which stay
// empty.
TEST(ParseShellCommand, ParsedFields) {
    const auto find = parse_shell_command("db.users.find({a: 1}, {b: 1}).skip(10).limit(5)", 0);
    ASSERT_TRUE(find);
    const auto& f = std::get<shell::Find>(find->v);
    EXPECT_EQ(f.collection, "users");
    EXPECT_FALSE(f.filter.empty());
    ASSERT_TRUE(f.projection);
    EXPECT_EQ(f.skip, 10U);
    EXPECT_EQ(f.limit, 5);
    // No sort call was written, so the optional must stay empty; an empty document here would be a
    // different value.
    EXPECT_FALSE(f.sort);
    EXPECT_FALSE(f.find_one);

    const auto update = parse_shell_command("db.t.updateOne({}, [{$set: {a: 1}}])", 0);
    ASSERT_TRUE(update);
    EXPECT_TRUE(std::holds_alternative<std::vector<BsonDoc>>(std::get<shell::Update>(update->v).update));
    // Update is the eleventh alternative of the variant, so its index is 10. The index serves as
    // the command's tag, and inserting or reordering alternatives before it makes this line fail.
    EXPECT_EQ(update->v.index(), 10U);
}

TEST(PipelineOutputStage, FirstWritingStage) {
    // Wraps the stage list in an aggregate call so that the pipeline comes from the real parser.
    // value() throws if the statement does not parse, which fails the test, and the pipeline is
    // copied out before the local command is destroyed.
    auto pipeline = [](std::string_view text) {
        const auto command = parse_shell_command(fmt::format("db.t.aggregate({})", text), 0);
        return std::get<shell::Aggregate>(command.value().v).pipeline;
    };
    EXPECT_EQ(pipeline_output_stage(pipeline("[{$match: {}}, {$merge: 'x'}]")), "$merge");
    // Both writing stages sit in one document with $merge written first, yet $out is expected:
    // within a stage the fixed preference wins over key order.
    EXPECT_EQ(pipeline_output_stage(pipeline("[{$merge: 'x', $out: 'y'}]")), "$out");
    EXPECT_EQ(pipeline_output_stage(pipeline("[{$match: {}}]")), std::nullopt);
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
