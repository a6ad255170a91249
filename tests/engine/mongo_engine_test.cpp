// The MongoDB engine against the test server: connecting (fields, URI, TLS, refusals),
// console scripts statement by statement, the explorer's listing, sampled columns and
// indexes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/runtime.hpp"
#include "engine/db/columns.hpp"
#include "engine/db/connector.hpp"
#include "engine/db/indexes.hpp"
#include "engine/db/mongo_connect.hpp"
#include "engine/nosql/mongo/transfer.hpp"
#include "engine/nosql/nosql.hpp"
#include "engine/nosql/mongo/edits.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/ops/schema.hpp"
#include "server_env.hpp"
#include "support.hpp"

namespace ql::engine {
namespace {

using config::ConnectionConfig;
using config::DbType;

ConnectionConfig fields_config(const std::string& url) {
    auto parts = test::split_url(url);
    EXPECT_TRUE(parts) << parts.error();
    ConnectionConfig config;
    config.name = "mongo-test";
    config.db_type = DbType::MongoDB;
    config.host = parts->host;
    config.port = static_cast<std::uint16_t>(parts->port);
    config.username = parts->user;
    config.password = parts->password;
    config.database = parts->path;
    config.auth_source = "admin";
    return config;
}

std::string cell(const records::QueryResult& grid, std::size_t row = 0, std::size_t column = 0) {
    return row < grid.rows.size() ? std::string(grid.rows[row][column]) : "<no row>";
}

class MongoEngine : public ::testing::Test {
protected:
    void SetUp() override {
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
        url_ = url;
        auto opened = db::connect(std::nullopt, fields_config(url_), {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_.emplace(std::move(*opened));
        database_ = fmt::format("ql_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        scope_ = database_;
        run("db.dropDatabase()");
    }
    void TearDown() override {
        if (connection_) {
            scope_ = database_;
            run("db.dropDatabase()");
        }
    }

    std::vector<nosql::NosqlStatementResult> run(std::string_view script, std::uint64_t limit = 1000,
                                                 std::optional<nosql::ByteRange> selection = std::nullopt) {
        return nosql::run_nosql_script(nosql::NosqlScriptRequest{selection, *connection_, script, scope_, limit});
    }
    // The outcome of a one-statement script: its grid's first cell, or "error: …".
    std::string one(std::string_view script, std::uint64_t limit = 1000) {
        auto results = run(script, limit);
        if (results.empty()) {
            return "<nothing ran>";
        }
        const auto& last = results.back().outcome;
        return last ? cell(*last) : "error: " + last.error();
    }

    base::Runtime runtime_;
    std::string url_;
    std::optional<db::DbConnection> connection_;
    std::string database_;
    std::string scope_;
};

TEST_F(MongoEngine, WritesAnswerCountedMessages) {
    EXPECT_EQ(one("db.c.insertMany([{_id: 1, a: 1}, {_id: 2, a: 1}, {_id: 3, a: 2}])"), "3 insérés");
    EXPECT_EQ(one("db.d.insertMany([{x: 1}])"), "1 inséré");
    EXPECT_EQ(one("db.c.insertOne({_id: 'k'})"), "1 inséré, _id \"k\"");
    EXPECT_EQ(one("db.c.updateMany({a: 1}, {$set: {a: 5, b: 1}})"), "2 correspondants, 2 modifiés");
    EXPECT_EQ(one("db.c.updateOne({_id: 3}, {$set: {a: 2}})"), "1 correspondant, 0 modifié");
    EXPECT_EQ(one("db.c.updateOne({_id: 9}, {$set: {a: 1}}, {upsert: true})"),
              "0 correspondant, 0 modifié, inséré _id 9");
    EXPECT_EQ(one("db.c.countDocuments({a: 5})"), "2");
    EXPECT_EQ(one("db.c.deleteMany({a: 5})"), "2 supprimés");
    EXPECT_TRUE(one("db.c.insertOne({_id: 3})").starts_with("error: MongoDB : clé en double : "));
    EXPECT_EQ(one("db.c.insertMany([])"), "error: insertMany : aucun document");
}

TEST_F(MongoEngine, FindShowsDocumentsUnderTheRowCapWithAnEditTarget) {
    ASSERT_EQ(one("db.c.insertMany([{_id: 1, a: 'x'}, {_id: 2, b: true}, {_id: 3, a: null}])"), "3 insérés");
    struct Case {
        const char* script;
        std::uint64_t limit;
        std::size_t rows;
        bool truncated;
    };
    for (const Case& c : {Case{"db.c.find()", 1000, 3, false}, Case{"db.c.find()", 2, 2, true},
                          Case{"db.c.find().limit(-2)", 1000, 2, false}, Case{"db.c.find().limit(0)", 0, 1, true},
                          Case{"db.c.findOne()", 1000, 1, false}}) {
        auto results = run(c.script, c.limit);
        ASSERT_EQ(results.size(), 1U);
        ASSERT_TRUE(results[0].outcome) << c.script << ": " << results[0].outcome.error();
        EXPECT_EQ(results[0].outcome->rows.size(), c.rows) << c.script;
        EXPECT_EQ(results[0].outcome->truncated, c.truncated) << c.script;
    }
    auto all = run("db.c.find().sort({_id: 1})");
    const auto& grid = *all[0].outcome;
    ASSERT_EQ(grid.columns.size(), 3U);
    EXPECT_EQ(grid.columns[1].name, "a");
    EXPECT_EQ(grid.columns[1].type_name, "string");
    EXPECT_EQ(cell(grid, 1, 1), base::ABSENT_MARK);
    EXPECT_EQ(cell(grid, 2, 1), base::NULL_MARK);
    EXPECT_EQ(cell(grid, 1, 2), "true");
    ASSERT_TRUE(all[0].edit_target);
    const auto& target = std::get<nosql::mongo::DocumentsTarget>(*all[0].edit_target);
    EXPECT_EQ(target.database, database_);
    EXPECT_EQ(target.documents.size(), 3U);
    EXPECT_FALSE(all[0].note);

    // Aggregation cursors continue over getMore batches and stop at the row cap.
    ASSERT_EQ(one("db.many.insertMany([{v: 1}, {v: 2}, {v: 3}, {v: 4}, {v: 5}])"), "5 insérés");
    const struct {
        std::uint64_t limit;
        std::size_t rows;
        bool truncated;
    } caps[] = {{1000, 5, false}, {3, 3, true}, {5, 5, false}};
    for (const auto& c : caps) {
        auto aggregated = run("db.many.aggregate([{$sort: {v: 1}}], {batchSize: 2})", c.limit);
        ASSERT_TRUE(aggregated[0].outcome) << aggregated[0].outcome.error();
        EXPECT_EQ(aggregated[0].outcome->rows.size(), c.rows);
        EXPECT_EQ(aggregated[0].outcome->truncated, c.truncated);
        EXPECT_FALSE(aggregated[0].edit_target);
    }
    auto distinct = run("db.many.distinct('v')", 2);
    ASSERT_TRUE(distinct[0].outcome) << distinct[0].outcome.error();
    EXPECT_EQ(distinct[0].outcome->rows.size(), 2U);
    EXPECT_TRUE(distinct[0].outcome->truncated);

    auto masked = run("db.c.find({}, {a: 1})");
    EXPECT_EQ(masked[0].note, std::string(nosql::PROJECTION_NOTE));
    EXPECT_FALSE(masked[0].edit_target);
    auto open = run("db.c.find({}, {})");
    EXPECT_FALSE(open[0].note);
    EXPECT_TRUE(open[0].edit_target);
}

TEST_F(MongoEngine, ScriptsRunTheChosenStatementsAndStopAtTheFirstError) {
    const std::string script = "db.c.insertOne({_id: 1});\ndb.c.insertOne({_id: 2});\ndb.c.insertOne({_id: 3});";
    const std::size_t second = script.find("db.c.insertOne({_id: 2})");
    auto caret = run(script, 1000, nosql::ByteRange{second + 3, second + 3});
    ASSERT_EQ(caret.size(), 1U);
    EXPECT_EQ(caret[0].text, "db.c.insertOne({_id: 2})");
    EXPECT_EQ(one("db.c.countDocuments({})"), "1");

    auto failing = run("db.c.find({a: }); db.c.insertOne({_id: 7})");
    ASSERT_EQ(failing.size(), 1U);
    ASSERT_FALSE(failing[0].outcome);
    EXPECT_TRUE(failing[0].outcome.error().ends_with("(position 14)")) << failing[0].outcome.error();
    EXPECT_EQ(one("db.c.countDocuments({_id: 7})"), "0");

    scope_.clear();
    auto used = run(fmt::format("use {}\ndb.c.countDocuments({{}})", database_));
    ASSERT_EQ(used.size(), 2U);
    EXPECT_EQ(cell(*used[0].outcome), "base courante : " + database_);
    EXPECT_EQ(cell(*used[1].outcome), "1");
    EXPECT_EQ(scope_, database_);

    scope_.clear();
    EXPECT_EQ(one("show collections"), "error: Aucune base sélectionnée : utiliser « use <base> »");
    EXPECT_NE(one("show dbs"), "<no row>");
    auto pinged = run("db.runCommand({ping: 1})");
    ASSERT_TRUE(pinged[0].outcome) << pinged[0].outcome.error();
    EXPECT_EQ(pinged[0].outcome->columns[0].name, "ok");
}

TEST_F(MongoEngine, IndexesAreCreatedListedAndDropped) {
    ASSERT_EQ(one("db.people.insertOne({_id: 1, email: 'a@b'})"), "1 inséré, _id 1");
    EXPECT_EQ(one("db.people.createIndex({email: -1}, {unique: true})"), "index créé : email_-1");
    auto background = nosql::mongo::parse_shell_document("{background: true}");
    ASSERT_TRUE(background);
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    const auto people = nosql::mongo::collection_target_new(database_, "people");
    EXPECT_EQ(nosql::mongo::mongo_create_index(client, people, *nosql::mongo::parse_shell_document("{a: 1}"),
                                               *background)
                  .error(),
              "MongoDB : option d'index non prise en charge : background");
    EXPECT_EQ(nosql::mongo::mongo_create_index(client, people, *nosql::mongo::parse_shell_document("{a: 1}"),
                                               *nosql::mongo::parse_shell_document("{name: '  by a '}"))
                  .value(),
              "by a");
    EXPECT_TRUE(nosql::mongo::mongo_drop_index(client, people, "by a"));
    auto indexes = db::fetch_indexes(*connection_, database_ + ".people", {});
    ASSERT_TRUE(indexes) << indexes.error().text;
    ASSERT_EQ(indexes->size(), 2U);
    EXPECT_EQ((*indexes)[0], (db::TableIndex{"_id_", {"_id: 1"}, true, true}));
    EXPECT_EQ((*indexes)[1], (db::TableIndex{"email_-1", {"email: -1"}, true, false}));
    EXPECT_EQ(one("db.people.dropIndex('email_-1')"), "index supprimé");
    auto missing = db::fetch_indexes(*connection_, database_ + ".nothing", {});
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_TRUE(missing->empty());
}

TEST_F(MongoEngine, ListingAndSampledColumns) {
    ASSERT_EQ(one("db.beta.insertOne({_id: 1, address: {city: 'P', geo: {lat: 1.5, extra: {x: 1}}}})"),
              "1 inséré, _id 1");
    ASSERT_EQ(one("db.Alpha.insertOne({_id: 2, n: 'x'})"), "1 inséré, _id 2");
    ASSERT_EQ(one("db.Alpha.insertOne({_id: 3})"), "1 inséré, _id 3");
    auto groups = ops::list_tables(*connection_, {});
    ASSERT_TRUE(groups) << groups.error();
    const auto mine = std::ranges::find(*groups, database_, &ops::TableGroup::name);
    ASSERT_NE(mine, groups->end());
    EXPECT_EQ(mine->tables, (std::vector<std::string>{"Alpha", "beta"}));

    auto columns = db::fetch_columns(*connection_, database_ + ".beta", {});
    ASSERT_TRUE(columns) << columns.error().text;
    std::vector<std::string> names;
    for (const auto& column : *columns) {
        names.push_back(column.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "address", "address.city", "address.geo", "address.geo.lat",
                                               "address.geo.extra"}));
    EXPECT_EQ(columns->back().type_name, "object");
    auto alpha = db::fetch_columns(*connection_, database_ + ".Alpha", {});
    ASSERT_TRUE(alpha) << alpha.error().text;
    ASSERT_EQ(alpha->size(), 2U);
    EXPECT_TRUE((*alpha)[1].nullable);
    EXPECT_FALSE((*alpha)[0].nullable);
    EXPECT_FALSE(db::fetch_columns(*connection_, "beta", {}));
}

TEST_F(MongoEngine, EditsApplyOneByOneAndReportWhereTheyStopped) {
    ASSERT_EQ(one("db.c.insertMany([{_id: 1, n: 1}, {_id: 2, n: 2}, {_id: 3, n: 3}])"), "3 insérés");
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    const auto target = nosql::mongo::collection_target_new(database_, "c");
    using namespace nosql::mongo;
    const std::vector<DocumentEdit> edits = {
        edit::SetField{"n", BsonValue::from_int32(1), BsonValue::from_utf8("one")},
        edit::UnsetField{"n", BsonValue::from_int32(9)},
        edit::DeleteDocument{BsonValue::from_int32(3)},
    };
    auto applied = mongo_apply_edits(client, target, edits);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "1 modification appliquée, échec : document introuvable (_id 9)");
    EXPECT_EQ(one("db.c.find({_id: 1})"), "1");
    auto rows = run("db.c.find({_id: 1})");
    EXPECT_EQ(cell(*rows[0].outcome, 0, 1), "one");
    EXPECT_EQ(one("db.c.countDocuments({})"), "3");

    auto done = mongo_apply_edits(client, target,
                                  {edit::InsertDocument{*parse_shell_document("{_id: 4}")},
                                   edit::ReplaceDocument{*parse_shell_document("{_id: 2, m: 1}"), BsonValue::from_int32(2)},
                                   edit::DeleteDocument{BsonValue::from_int32(3)}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, 3U);
    EXPECT_EQ(one("db.c.countDocuments({m: 1})"), "1");
    auto duplicate = mongo_apply_edits(client, target, {edit::InsertDocument{*parse_shell_document("{_id: 4}")}});
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().starts_with("0 modification appliquée, échec : MongoDB : clé en double : "))
        << duplicate.error();
}

TEST_F(MongoEngine, ExportAndImportRoundTrip) {
    const auto folder = std::filesystem::temp_directory_path() / ("ql-mongo-transfer-" + database_);
    std::filesystem::create_directories(folder);
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    ASSERT_EQ(one("db.src.insertMany([{_id: 1, s: '', a: {b: 2.5}}, {_id: 2, n: null, big: NumberLong('9007199254740993')}])"),
              "2 insérés");
    using nosql::mongo::TransferFormat;
    for (const TransferFormat format : {TransferFormat::JsonLines, TransferFormat::Json, TransferFormat::Csv}) {
        auto exported = nosql::mongo::mongo_export_collection(
            client, nosql::mongo::collection_target_new(database_, "src"), "{_id: {$gte: 1}}", format,
            folder);
        ASSERT_TRUE(exported) << exported.error();
        EXPECT_EQ(exported->second, 2U);
        const std::string into = fmt::format("into_{}", nosql::mongo::transfer_extension(format));
        auto imported = nosql::mongo::mongo_import_file(
            client, nosql::mongo::collection_target_new(database_, into), exported->first, {});
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(imported->inserted, 2U);
        EXPECT_TRUE(imported->errors.empty());
        auto rows = run(fmt::format("db.{}.find().sort({{_id: 1}})", into));
        ASSERT_TRUE(rows[0].outcome) << rows[0].outcome.error();
        const auto& grid = *rows[0].outcome;
        std::vector<std::string> names;
        for (const auto& column : grid.columns) {
            names.push_back(column.name);
        }
        if (format == TransferFormat::Csv) {
            // An empty string comes back; a null comes back absent; nested fields rebuild.
            EXPECT_EQ(names, (std::vector<std::string>{"_id", "s", "a", "big"}));
            EXPECT_EQ(cell(grid, 0, 1), "");
            EXPECT_EQ(cell(grid, 0, 2), "{b: 2.5}");
            EXPECT_EQ(cell(grid, 1, 3), "9007199254740993");
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{"_id", "s", "a", "n", "big"})) << into;
            EXPECT_EQ(cell(grid, 1, 3), base::NULL_MARK);
            EXPECT_EQ(cell(grid, 1, 4), "9007199254740993");
        }
    }
    EXPECT_EQ(
        nosql::mongo::mongo_export_collection(client, nosql::mongo::collection_target_new(database_, "src"),
                                              "{a: ", TransferFormat::Json, folder)
            .error()
            .substr(0, 9),
        "Filtre : ");
    std::filesystem::remove_all(folder);
}

// What the server stores comes back the same through the JSON formats (CSV keeps such
// values as text by design): dates far from 1970–9999, a NumberDecimal of a huge double,
// 64-bit integers beyond 2^53.
TEST_F(MongoEngine, ExportedFilesReadBackWhatWasStored) {
    const auto folder = std::filesystem::temp_directory_path() / ("ql-mongo-dates-" + database_);
    std::filesystem::create_directories(folder);
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    ASSERT_EQ(one("db.src.insertMany([{_id: 1, d: new Date(253402300800000)}, {_id: 2, d: new Date(-62198755200000)},"
                  " {_id: 3, d: new Date(253402300799999), n: NumberDecimal(1e300)},"
                  " {_id: 4, d: new Date(-1), big: NumberLong('-9007199254740993')}])"),
              "4 insérés");
    const auto shown = [&](const std::string& collection) {
        auto rows = run(fmt::format("db.{}.find().sort({{_id: 1}})", collection));
        std::vector<std::string> out;
        if (!rows[0].outcome) {
            out.push_back(rows[0].outcome.error());
            return out;
        }
        const auto& target = std::get<nosql::mongo::DocumentsTarget>(*rows[0].edit_target);
        for (const auto& d : target.documents) {
            out.push_back(nosql::mongo::format_shell_value(nosql::mongo::BsonValue::from_doc(d).get(),
                                                           nosql::mongo::ShellPrintMode::Compact));
        }
        return out;
    };
    const auto stored = shown("src");
    ASSERT_EQ(stored.size(), 4U);
    EXPECT_EQ(stored[0], "{_id: 1, d: new Date(253402300800000)}");
    EXPECT_EQ(stored[2], "{_id: 3, d: ISODate(\"9999-12-31T23:59:59.999Z\"), n: NumberDecimal(\"1.000000000000000000000000000000000E+300\")}");
    using nosql::mongo::TransferFormat;
    for (const TransferFormat format : {TransferFormat::JsonLines, TransferFormat::Json}) {
        auto exported = nosql::mongo::mongo_export_collection(
            client, nosql::mongo::collection_target_new(database_, "src"), "", format, folder);
        ASSERT_TRUE(exported) << exported.error();
        const std::string into = fmt::format("into_{}", nosql::mongo::transfer_extension(format));
        auto imported = nosql::mongo::mongo_import_file(
            client, nosql::mongo::collection_target_new(database_, into), exported->first, {});
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_TRUE(imported->errors.empty()) << imported->errors.front();
        EXPECT_EQ(imported->inserted, 4U);
        EXPECT_EQ(shown(into), stored) << into;
    }
    std::filesystem::remove_all(folder);
}

// Import files that hold what no record may: every such record is reported on its own, in
// a few words, and the others are imported.
TEST_F(MongoEngine, ImportReportsRecordsThatAreNotOneDocument) {
    const auto folder = std::filesystem::temp_directory_path() / ("ql-mongo-bad-" + database_);
    std::filesystem::create_directories(folder);
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* file;
        std::string text;
        std::vector<std::string> error_starts;
        std::size_t inserted;
    };
    const Case cases[] = {
        {"deep.json", "[{\"_id\": 1}, {\"a\": " + deep + "}, {\"_id\": 2}]",
         {"élément 2 : JSON étendu invalide : "}, 2},
        {"deep.jsonl", "{\"_id\": 1}\n{\"a\": " + deep + "}\n{\"_id\": 2}\n", {"ligne 2 : JSON étendu invalide : "}, 2},
        {"two.jsonl", "{\"_id\": 1}{\"_id\": 2}\n{\"a\": 1}, {\"b\": 2}\n{\"_id\": 3}\n",
         {"ligne 1 : JSON invalide : ", "ligne 2 : JSON invalide : "}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = folder / c.file;
        {
            std::ofstream(path) << c.text;
        }
        const std::string into = std::string("c_") + std::to_string(&c - cases);
        auto report = nosql::mongo::mongo_import_file(
            client, nosql::mongo::collection_target_new(database_, into), path, {});
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->inserted, c.inserted);
        ASSERT_EQ(report->errors.size(), c.error_starts.size());
        for (std::size_t i = 0; i < c.error_starts.size(); ++i) {
            EXPECT_TRUE(report->errors[i].starts_with(c.error_starts[i])) << report->errors[i].substr(0, 300);
            EXPECT_LT(report->errors[i].size(), 400U);
        }
        EXPECT_EQ(one(fmt::format("db.{}.countDocuments({{}})", into)), std::to_string(c.inserted));
    }
    std::filesystem::remove_all(folder);
}

TEST_F(MongoEngine, ImportReplaceKeepsDocumentsWithoutIdApartAndReportsDuplicates) {
    const auto& client = std::get<db::DbConnection::Mongo>(connection_->payload()).client;
    const auto target = nosql::mongo::collection_target_new(database_, "c");
    ASSERT_EQ(one("db.c.insertOne({_id: 1, v: 'old'})"), "1 inséré, _id 1");
    auto parsed = nosql::mongo::parse_mongo_import("{\"a\": 1}\n{\"a\": 2}\n{\"_id\": 1, \"v\": \"new\"}\n",
                                                   nosql::mongo::TransferFormat::JsonLines, false, false);
    ASSERT_TRUE(parsed);
    const auto replaced = nosql::mongo::mongo_import_documents(client, target, parsed->documents, true);
    EXPECT_TRUE(replaced.errors.empty()) << replaced.errors[0];
    EXPECT_EQ(replaced.inserted, 2U);
    EXPECT_EQ(replaced.replaced, 1U);
    EXPECT_EQ(one("db.c.countDocuments({})"), "3");
    EXPECT_EQ(one("db.c.countDocuments({v: 'new'})"), "1");

    auto again = nosql::mongo::parse_mongo_import("{\"_id\": 5}\n{\"_id\": 1}\n{\"_id\": 6}\n",
                                                  nosql::mongo::TransferFormat::JsonLines, false, false);
    const auto inserted = nosql::mongo::mongo_import_documents(client, target, again->documents, false);
    EXPECT_EQ(inserted.inserted, 2U);
    ASSERT_EQ(inserted.errors.size(), 1U);
    EXPECT_TRUE(inserted.errors[0].starts_with("document 2 (_id 1) : ")) << inserted.errors[0];
}

class MongoConnect : public ::testing::Test {
protected:
    base::Runtime runtime_;
};

TEST_F(MongoConnect, OpensFromFieldsUriAndTls) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    QL_REQUIRE_SERVER_ENV(tls_url, "QL_TEST_MONGO_URL_TLS");
    QL_REQUIRE_SERVER_ENV(ca, "QL_TEST_MONGO_CA");

    ConnectionConfig by_uri;
    by_uri.db_type = DbType::MongoDB;
    // The configured password replaces the one written in the URI.
    by_uri.uri = "  " + std::string(url).replace(std::string(url).find(":testpass@"), 10, ":wrong@") + "  ";
    by_uri.password = "testpass";
    auto opened = db::connect(std::nullopt, by_uri, {}, runtime_);
    ASSERT_TRUE(opened) << opened.error().text;
    const auto& mongo = std::get<db::DbConnection::Mongo>(opened->payload());
    EXPECT_EQ(mongo.default_database, "testdb");

    ConnectionConfig tls = fields_config(tls_url);
    tls.ssl_mode = config::SslMode::VerifyFull;
    tls.ssl_ca = std::string(ca);
    auto secured = db::connect(std::nullopt, tls, {}, runtime_);
    ASSERT_TRUE(secured) << secured.error().text;

    // TLS against a foreign authority: refused as a failed handshake. The driver waits out the
    // whole selection time-out and then reports the last handshake's error; a short one can
    // expire on a loaded machine before any handshake was tried, and the text then only says
    // that no server was found.
    ConnectionConfig foreign_ca;
    foreign_ca.db_type = DbType::MongoDB;
    foreign_ca.uri = fmt::format("mongodb://testuser:testpass@127.0.0.1:{}/?authSource=admin&tls=true&"
                                 "serverSelectionTimeoutMS=10000",
                                 test::env_value("QL_TEST_MONGO_TLS_PORT").value_or("1"));
    foreign_ca.ssl_ca = test::foreign_ca_file;
    auto foreign = db::connect(std::nullopt, foreign_ca, {}, runtime_);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().text.starts_with("MongoDB : échec de la négociation TLS : ")) << foreign.error().text;
}

TEST_F(MongoConnect, RefusalsNeverShowThePassword) {
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    ConnectionConfig wrong = fields_config(url);
    wrong.password = "Not-The@Pass word";
    auto refused = db::connect(std::nullopt, wrong, {}, runtime_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("MongoDB : authentification refusée")) << refused.error().text;
    EXPECT_EQ(refused.error().text.find("Not-The"), std::string::npos);
    EXPECT_EQ(refused.error().text.find("Not%2DThe"), std::string::npos);

    ConnectionConfig nowhere = fields_config(url);
    nowhere.uri = "mongodb://u:Sec%40ret@127.0.0.1:1/?serverSelectionTimeoutMS=300";
    auto unreachable = db::connect(std::nullopt, nowhere, {}, runtime_);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().text.starts_with("MongoDB : serveur injoignable : ")) << unreachable.error().text;
    EXPECT_EQ(unreachable.error().text.find("Sec"), std::string::npos);

    auto manual = db::connect(db::ConnectCounter{}, fields_config(url), {}, runtime_);
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().text, "Mode transaction manuel indisponible pour MongoDB");
}

}  // namespace
}  // namespace ql::engine
