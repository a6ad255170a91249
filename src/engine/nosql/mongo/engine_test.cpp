// The MongoDB engine's pure pieces: error texts from hand-built driver errors, warnings,
// index names and options, document grids, find options and the trusted roots file.
#include <gtest/gtest.h>

#include "engine/nosql/mongo/testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "base/marks.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/exec.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo {
namespace {

using testing::doc;

// Builds the error the driver would fill in. The message field has a fixed size, so a long text is
// cut to fit and stays terminated.
bson_error_t driver_error(std::uint32_t domain, std::uint32_t code, std::string_view message) {
    bson_error_t error{};
    error.domain = domain;
    error.code = code;
    bson_strncpy(error.message, std::string(message).c_str(), sizeof error.message);
    return error;
}

// The first three cases share domain and code, so the message text alone separates an unreachable
// server, a TLS failure and a refused login. For server errors the reply takes part: some code
// names select a sentence of their own, while CommandNotFound is added in brackets. The duplicate
// key case carries its code inside `writeErrors`.
TEST(MongoErrorText, EachDriverErrorKindReadsAsOneFrenchSentence) {
    struct Case {
        std::uint32_t domain;
        std::uint32_t code;
        const char* message;
        const char* reply;
        const char* expected;
    };
    const Case cases[] = {
        {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "No suitable servers: connection refused",
         nullptr, "MongoDB : serveur injoignable : No suitable servers: connection refused"},
        {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "peer said UNKNOWNISSUER", nullptr,
         "MongoDB : échec de la négociation TLS : peer said UNKNOWNISSUER"},
        {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "Authentication failed.", nullptr,
         "MongoDB : authentification refusée : Authentication failed."},
        {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "bad", nullptr, "MongoDB : authentification refusée (bad)"},
        {MONGOC_ERROR_SERVER, 13, "not allowed", "{codeName: 'Unauthorized'}", "MongoDB : droits insuffisants : not allowed"},
        {MONGOC_ERROR_SERVER, 18, "no", "{codeName: 'AuthenticationFailed'}", "MongoDB : authentification refusée : no"},
        {MONGOC_ERROR_SERVER, 59, "no such command", "{codeName: 'CommandNotFound'}",
         "MongoDB : no such command (CommandNotFound)"},
        {MONGOC_ERROR_SERVER, 11000, "E11000 dup", "{writeErrors: [{code: 11000}]}", "MongoDB : clé en double : E11000 dup"},
        {MONGOC_ERROR_SERVER, 121, "validation", "{writeErrors: [{code: 121}]}", "MongoDB : validation"},
        {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "no SRV", nullptr,
         "MongoDB : résolution DNS impossible (mongodb+srv) : no SRV"},
        {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "reset", nullptr, "MongoDB : erreur réseau : reset"},
        {MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "bad opt", nullptr,
         "MongoDB : paramètre invalide : bad opt"},
        {MONGOC_ERROR_WRITE_CONCERN, 64, "waiting", nullptr, "MongoDB : waiting"},
    };
    for (const Case& c : cases) {
        const bson_error_t error = driver_error(c.domain, c.code, c.message);
        // Cases without a reply use the one-argument form, so both ways of calling are covered.
        if (c.reply != nullptr) {
            const BsonDoc reply = doc(c.reply);
            EXPECT_EQ(mongo_error_message(error, &reply.get()), c.expected);
        } else {
            EXPECT_EQ(mongo_error_message(error), c.expected);
        }
    }
}

TEST(MongoErrorText, SecretsAreScrubbedAsTypedAndEncoded) {
    // One password appears twice, as `p%40ss` inside the URI and as `p@ss` in the prose. Both must
    // vanish, since a driver message may quote the encoded form.
    EXPECT_EQ(scrub_secret("uri mongodb://u:p%40ss@h and p@ss", "p@ss"), "uri mongodb://u:****@h and ****");
    EXPECT_EQ(scrub_secret("nothing", ""), "nothing");
}

// Pairs show where the line runs: an empty filter on `deleteMany` warns and a real filter does
// not, while `deleteOne` stays quiet even with an empty one. Likewise `dropIndex` warns for '*'
// but not for a named index.
TEST(MongoWarnings, DestructiveStatementsOnly) {
    struct Case {
        const char* statement;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"db.c.deleteMany({})", "Supprime tous les documents de la collection c"},
        {"db.c.deleteMany({a: 1})", std::nullopt},
        {"db.c.deleteOne({})", std::nullopt},
        {"db.c.updateMany({}, {$set: {a: 1}})", "Modifie tous les documents de la collection c"},
        {"db.c.dropIndex('*')", "Supprime tous les index de la collection c"},
        {"db.c.dropIndex('a_1')", std::nullopt},
        {"db.c.drop()", "Supprime la collection c et ses index"},
        {"db.dropDatabase()", "Supprime la base courante"},
        {"db.runCommand({dropDatabase: 1})", "Commande destructive : dropDatabase"},
        {"db.runCommand({ping: 1, drop: 'x'})", std::nullopt},
        {"db.c.aggregate([{$match: {}}, {$merge: 'o'}, {$out: 'p'}])",
         "L'étape $merge de l'agrégation sur c écrit dans une collection                  (la remplace ou la "
         "modifie)"},
    };
    for (const Case& c : cases) {
        auto command = parse_shell_command(c.statement, 0);
        // Stops here on a parse failure, because the next line dereferences the command.
        ASSERT_TRUE(command) << c.statement;
        EXPECT_EQ(mongo_operation_warning(*command), c.warning) << c.statement;
    }
}

// Covers the generated name, the refused inputs, the reading of an existing index and the expiry
// option.
TEST(MongoIndexes, DescriptionNamesAndOptions) {
    auto named = index_description(doc("{a: 1, b: -1}"), std::nullopt);
    ASSERT_TRUE(named);
    // The name joins each field and its direction with underscores, so a ascending and b
    // descending give `a_1_b_-1`.
    EXPECT_EQ(*named, doc("{key: {a: 1, b: -1}, name: 'a_1_b_-1'}"));
    // A name made of blanks counts as missing and is generated. In the result the name stands
    // before the other options, whatever its place in the input.
    auto blank = index_description(doc("{a: 1}"), doc("{unique: true, name: '  '}"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, doc("{key: {a: 1}, name: 'a_1', unique: true}"));
    EXPECT_EQ(index_description(doc("{t: 'text', d: 1.5, l: NumberLong(-1)}"), std::nullopt)->has_key("name"), true);
    bson_iter_t it;
    // The iterator below reads inside this document, so it is held in a local and not left as a
    // temporary.
    const BsonDoc mixed = *index_description(doc("{t: 'text', d: 1.5, l: NumberLong(-1)}"), std::nullopt);
    ASSERT_TRUE(bson_iter_init_find(&it, &mixed.get(), "name"));
    // Text kinds are used as they are, 1.5 keeps its fraction, and the long shows as plain -1
    // without its type.
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "t_text_d_1.5_l_-1");
    EXPECT_EQ(index_description(doc("{}"), std::nullopt).error(), "MongoDB : clés de l'index attendues");
    // `unique` is accepted, so the error must name the option that is not.
    EXPECT_EQ(index_description(doc("{a: 1}"), doc("{unique: true, background: true}")).error(),
              "MongoDB : option d'index non prise en charge : background");

    // Mixes loosely typed values: 3600.9 loses its fraction and gives 3600, the number 1 counts as
    // true, and the string 'yes' does not.
    const IndexInfo info = index_info_from(doc("{name: 'x', key: {a: 1}, expireAfterSeconds: 3600.9, unique: 1, sparse: 'yes'}").get());
    EXPECT_EQ(info.expire_after_seconds, 3600);
    EXPECT_TRUE(info.unique);
    EXPECT_FALSE(info.sparse);
    // A text where a number belongs gives no expiry at all, not zero.
    EXPECT_FALSE(index_info_from(doc("{expireAfterSeconds: 'x'}").get()).expire_after_seconds);

    BsonDoc options = doc("{unique: true}");
    // Set twice to show that the second call replaces the first. Appending would leave two
    // `expireAfterSeconds` fields. The number is stored as a long and the other option survives.
    set_ttl_index_option(options, 10);
    set_ttl_index_option(options, 20);
    EXPECT_EQ(options, doc("{unique: true, expireAfterSeconds: NumberLong(20)}"));
}

// The two documents differ in field order, types and missing fields, so each column property has a
// case that sets it.
TEST(MongoGrid, UnionOfFieldsIdFirstWithTypesAndMarks) {
    EXPECT_EQ(build_document_grid({}), records::QueryResult{});
    const std::vector<BsonDoc> documents = {doc("{_id: 1, a: 'x', n: null, e: {k: 1}}"),
                                            doc("{b: true, _id: 2, a: 5, n: NumberLong('9007199254740993')}")};
    const records::QueryResult grid = build_document_grid(documents);
    std::vector<std::tuple<std::string, std::string, bool, bool>> columns;
    for (const auto& c : grid.columns) {
        columns.emplace_back(c.name, c.type_name, c.nullable, c.is_primary_key);
    }
    using C = std::tuple<std::string, std::string, bool, bool>;
    // The tuple holds name, type, nullable and primary key. `_id` leads even though the second
    // document puts it after b; the rest follow in order of first appearance. Column a saw two
    // types and lists both. Column n saw a null, which makes it nullable but is not listed beside
    // long. Columns e and b are nullable because one document lacks them.
    EXPECT_EQ(columns, (std::vector<C>{C{"_id", "int", false, true}, C{"a", "string|int", false, false},
                                       C{"n", "long", true, false}, C{"e", "object", true, false},
                                       C{"b", "bool", true, false}}));
    // A stored null and a missing field have different marks. `cell_text_to_bson` relies on this
    // when it chooses between writing null and removing the field.
    EXPECT_EQ(grid.rows, (records::RowStore{{"1", "x", base::NULL_MARK, "{k: 1}", base::ABSENT_MARK},
                                            {"2", "5", "9007199254740993", base::ABSENT_MARK, "true"}}));
    EXPECT_EQ(grid.primary_key, std::vector<std::string>{"_id"});
    // Without `_id` there is no key, so nothing can address a row.
    EXPECT_TRUE(build_document_grid({doc("{a: 1}")}).primary_key.empty());
    // With nothing but nulls seen, "null" is the only type left to show.
    EXPECT_EQ(build_document_grid({doc("{a: null}")}).columns[0].type_name, "null");
}

// Parents come before their children. `address.geo.extra` lies at the third level and is listed,
// but its x is not. The array `tags` is listed without entering its elements.
TEST(MongoGrid, SampledPathsStopAtTheThirdLevel) {
    FlatColumns flat;
    collect_document_paths(flat, doc("{address: {city: 'P', geo: {lat: 1, lng: 2, extra: {x: 1}}}, tags: [{a: 1}]}").get(),
                           "", 1);
    EXPECT_EQ(flat.order, (std::vector<std::string>{"address", "address.city", "address.geo", "address.geo.lat",
                                                    "address.geo.lng", "address.geo.extra", "tags"}));
}

// Each case gives the limit in the statement, the find-one flag and the grid's row limit, then the
// limit sent to the server and the cap on rows kept.
TEST(MongoFind, LimitAndCapPlan) {
    struct Case {
        std::optional<std::int64_t> limit;
        bool find_one;
        std::uint64_t row_limit;
        std::int64_t server_limit;
        std::uint64_t cap;
    };
    // A limit of 5 is sent as it is. One of 5000 exceeds the cap and is replaced by 1001, one more
    // than the 1000 rows kept. Zero behaves like no limit, and -3 is sent as 3. A row limit of 0
    // is raised to a cap of 1, so 2 are requested. The find-one flag wins over a limit of 7.
    for (const Case& c : {Case{5, false, 1000, 5, 1000}, Case{5000, false, 1000, 1001, 1000},
                          Case{0, false, 1000, 1001, 1000}, Case{-3, false, 1000, 3, 1000},
                          Case{std::nullopt, false, 0, 2, 1}, Case{7, true, 1000, 1, 1}}) {
        shell::Find find;
        find.limit = c.limit;
        find.find_one = c.find_one;
        const FindPlan plan = find_plan(find, c.row_limit);
        EXPECT_EQ(plan.limit, c.server_limit);
        EXPECT_EQ(plan.cap, c.cap);
    }
}

// Checks the shape of the aggregate command first, then the result texts and the parsing of filter
// arguments.
TEST(MongoCommands, AggregateCommandAndMessages) {
    const BsonDoc command =
        mongo_aggregate_command("c", {doc("{$match: {}}")}, doc("{batchSize: 10, allowDiskUse: true}"));
    // `batchSize` moves into the `cursor` document, while other options stay at the top level. The
    // server requires `cursor`, so it is present even when no options are given.
    EXPECT_EQ(command, doc("{aggregate: 'c', pipeline: [{$match: {}}], allowDiskUse: true, cursor: {batchSize: 10}}"));
    EXPECT_EQ(mongo_aggregate_command("c", {}, std::nullopt), doc("{aggregate: 'c', pipeline: [], cursor: {}}"));
    const records::QueryResult updated = update_result_grid(2, 1, std::nullopt);
    // Each count has its own plural: two matched take an s, one modified does not.
    EXPECT_EQ(updated.rows[0][0], "2 correspondants, 1 modifié");
    // The affected rows are the modified ones, 1 here, not the 2 that matched.
    EXPECT_EQ(updated.rows_affected, 1U);
    const records::QueryResult upserted = update_result_grid(0, 0, BsonValue::from_int32(9));
    EXPECT_EQ(upserted.rows[0][0], "0 correspondant, 0 modifié, inséré _id 9");
    // An upsert modifies nothing yet adds a document, so it still counts as one affected row.
    EXPECT_EQ(upserted.rows_affected, 1U);
    EXPECT_EQ(upserted.columns[0], (records::Column{"résultat", "string", true, false}));
    // A blank filter means no condition and gives an empty document.
    EXPECT_EQ(parse_filter_argument("Filtre", "  ").value(), BsonDoc{});
    // An array parses as a shell value but is no filter, and the error starts with the argument's
    // label.
    EXPECT_TRUE(parse_filter_argument("Filtre", "[1]").error().starts_with("Filtre : "));
    EXPECT_EQ(require_current_database("").error(), NO_DATABASE_TEXT);
}

// Runs against real files: the roots are written once, reused by a second call, and refused when
// no certificates can be found.
TEST(MongoRoots, WrittenOnceAsPemWithPrivateMode) {
    // The process id keeps test runs at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ql-roots-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The variables set below point to this bundle and to a folder that is never created, so the
    // result does not depend on certificates installed on the machine.
    const std::string ca = std::string(QL_SOURCE_DIR) + "/tests/data/roots-test.pem";
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (folder / "none").c_str(), 1);
    const auto first = write_mongo_roots_pem_in(folder);
    ASSERT_TRUE(first);
    std::ifstream in(*first);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
    // The end of one certificate must be followed at once by the start of the next, which also
    // shows that more than one was written.
    EXPECT_NE(text.find("\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The time is taken before the second call. An equal path alone would not show whether the
    // file was written again.
    const auto written = std::filesystem::last_write_time(*first);
    const auto second = write_mongo_roots_pem_in(folder);
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::filesystem::last_write_time(*first), written);

    ::setenv("SSL_CERT_FILE", (folder / "missing.pem").c_str(), 1);
    // Uses a different folder, because the file already written in the first one could hide the
    // missing source.
    EXPECT_FALSE(write_mongo_roots_pem_in(folder / "other"));
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // Removes the folder and everything the test wrote into it.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
