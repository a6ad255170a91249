// The window's MongoDB and Redis jobs against the test servers: console runs, confirmed
// operations, documents and keys browsing and editing, transfers, and writes that an abort
// can neither cut short nor silence.
#include "gui/worker/nosql_jobs.hpp"
#include "gui/worker/nosql_write.hpp"

#include "../engine/redis_server.hpp"
#include "app_fixtures.hpp"

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/nosql/redis/redis.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>

namespace ql::gui::worker {
namespace {

namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;
using engine::config::ConnectionConfig;
using engine::config::DbType;

std::filesystem::path temp_folder(const std::string& name) {
    // The process id keeps test processes running at the same time out of each other's folders.
    // Process ids come round again, so whatever an earlier run left under this path is removed
    // first; remove_all on a path that does not exist is not an error.
    auto path = std::filesystem::temp_directory_path() / fmt::format("ql-nosql-jobs-{}-{}", name, ::getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as written, since callers compare whole files byte for byte. A
    // file that cannot be opened yields an empty string and no error, so a comparison with ""
    // alone does not prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unwraps the one event a job returns. E needs a default constructor: on the wrong alternative the
// test is marked failed with the index it got, and an empty E comes back so that the caller goes
// on without std::bad_variant_access. ASSERT_TRUE could not stand here, because it returns nothing
// from a function that must return a value.
template <typename E>
E take(WorkerEvent event) {
    EXPECT_TRUE(std::holds_alternative<E>(event)) << "event #" << event.index();
    return std::holds_alternative<E>(event) ? std::get<E>(std::move(event)) : E{};
}

// Runs the job on the calling thread and hands back its final event. A default std::stop_token has
// no stop state, so stop_requested() stays false for the whole run and no job started this way can
// be cancelled.
WorkerEvent run(const JobBody& body) {
    return body(std::stop_token{});
}

// The reporter posts its progress into the given channel, where it waits until the test drains it.
// It runs on its default clock; the batch test builds its own reporter in order to pass a fourth
// argument, the clock.
std::shared_ptr<ProgressReporter> reporter(base::Channel<WorkerEvent>& channel) {
    return std::make_shared<ProgressReporter>(channel.sender(), Waker{}, 7);
}

// ---------------------------------------------------------------- MongoDB

class MongoJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // When this skips inside SetUp, googletest leaves out the test body, so the MongoDB tests
        // need no check of their own. The Redis fixture connects from the body and therefore does
        // need one.
        QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
        const auto config = app::testing::mongo_test_config(url);
        auto opened = engine::db::connect(std::nullopt, config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_ = std::make_shared<engine::db::DbConnection>(std::move(*opened));
        // One database per test, named after it, so tests do not see each other's collections.
        // MongoDB wants database names under 64 bytes: with the 4 of "qlw_" a test name may have
        // 59 characters at most, and the longest one here has 56.
        db_ = fmt::format("qlw_{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that never reached TearDown may have left; the counts below assume an
        // empty database.
        drop();
    }
    void TearDown() override {
        // googletest calls TearDown even after SetUp was skipped or failed, and then there is no
        // connection to drop the database through.
        if (connection_) {
            drop();
        }
    }
    // The database is dropped with the same job the window uses. Its outcome is ignored on purpose
    // of the cast, so a failed drop shows up only through the counts of a later run.
    void drop() { (void)run(job_nosql_destructive(connection_, "mongo", nosql_write::DropDatabase{db_})); }

    // Runs shell statements in the test's database; every one must succeed.
    void shell(const std::string& text) {
        auto outcome = take<NosqlOutcome>(run(job_run_nosql_command(connection_, text, NosqlRunAll{}, db_, 1, 1)));
        // One result comes back for each statement. EXPECT lets the loop go on, so every failing
        // statement is listed with its text and error.
        for (const auto& result : outcome.results) {
            EXPECT_TRUE(result.outcome) << result.text << ": " << result.outcome.error();
        }
    }
    std::uint64_t count(const std::string& collection, const std::string& filter = "") {
        // Goes through the window's count job with only a filter set: the sort and projection are
        // empty, skip and limit are 0. A failed count returns 0 but is also recorded as a failure,
        // so a test that expects 0 cannot pass on an error.
        auto counted = take<RowCount>(run(job_mongo_count({{db_, collection}, filter, {}, {}, 0, 0}, connection_, 1, 2)));
        EXPECT_TRUE(counted.result) << counted.result.error();
        return counted.result.value_or(0);
    }
    DocumentsGrid find(FindRequest request) {
        auto page = take<DocumentsPage>(run(job_mongo_find(std::move(request), connection_, 3, 4)));
        // The tab and job ids must come back as they were passed, 3 and 4. They differ from each
        // other so that a swap would show.
        EXPECT_EQ(page.tab_id, 3U);
        EXPECT_EQ(page.job_id, 4U);
        EXPECT_TRUE(page.result) << page.result.error();
        return page.result ? std::move(*page.result) : DocumentsGrid{};
    }

    // Members are destroyed in reverse order, so the connection opened on this runtime goes before
    // the runtime does. Keep runtime_ declared first.
    base::Runtime runtime_{0, 8};
    Shared connection_;
    std::string db_;
};

TEST_F(MongoJobs, FindWithFilterSortProjectionAndPaging) {
    shell("db.people.insertMany([{_id: 1, name: 'ann', age: 31, city: 'Lyon'}, {_id: 2, name: 'bob', age: 25},"
          " {_id: 3, name: 'cy', age: 40, city: 'Nice'}, {_id: 4, name: 'di', age: 19}])");
    // The filter leaves ages 31, 25 and 40, and the descending sort gives cy, ann, bob. The sort
    // works on age although the projection leaves it out, and _id is a column because MongoDB
    // returns it unless it is excluded.
    auto page = find({{db_, "people"}, "{ age: { $gt: 20 } }", "{ age: -1 }", "{ name: 1 }", 0, 500});
    ASSERT_EQ(page.grid.rows.size(), 3U);
    ASSERT_EQ(page.documents.size(), 3U);
    std::vector<std::string> columns;
    for (const auto& c : page.grid.columns) {
        columns.push_back(c.name);
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"_id", "name"}));
    EXPECT_EQ(page.grid.rows[0][1], "cy");
    EXPECT_EQ(page.grid.rows[2][1], "bob");

    // Skip and limit page through the sorted documents; limit 0 reads to the end.
    EXPECT_EQ(find({{db_, "people"}, "", "{ _id: 1 }", "", 1, 2}).grid.rows[0][0], "2");
    // Skipping 1 of the 4 documents leaves 3.
    EXPECT_EQ(find({{db_, "people"}, "", "{ _id: 1 }", "", 1, 0}).grid.rows.size(), 3U);

    // An empty filter text and an empty document both count all four; only ann and cy have a city.
    EXPECT_EQ(count("people"), 4U);
    EXPECT_EQ(count("people", "{ }"), 4U);
    EXPECT_EQ(count("people", "{ city: { $exists: true } }"), 2U);
}

TEST_F(MongoJobs, BadArgumentsNameTheirFieldAndSendNothing) {
    struct Case {
        FindRequest request;
        std::string prefix;
    };
    // Each case spoils one of the three texts and leaves the other two blank, so the prefix can
    // only come from the spoiled one: an unclosed document, an array where a document is expected,
    // and a bare word.
    const Case cases[] = {
        {{{db_, "c"}, "{ a: ", "", "", 0, 10}, "Filtre : "},
        {{{db_, "c"}, "", "[1]", "", 0, 10}, "Tri : "},
        {{{db_, "c"}, "", "", "oops", 0, 10}, "Projection : "},
    };
    for (const auto& c : cases) {
        auto page = take<DocumentsPage>(run(job_mongo_find(c.request, connection_, 1, 1)));
        // The assertion has to stop the test here: calling error() on a result that holds a value
        // is undefined.
        ASSERT_FALSE(page.result);
        EXPECT_TRUE(page.result.error().starts_with(c.prefix)) << page.result.error();
    }
    // The count takes the same request type as the find and names a bad filter with the same
    // prefix.
    auto counted = take<RowCount>(run(job_mongo_count({{db_, "c"}, "{ a: ", {}, {}, 0, 0}, connection_, 1, 1)));
    ASSERT_FALSE(counted.result);
    EXPECT_TRUE(counted.result.error().starts_with("Filtre : "));
}

TEST_F(MongoJobs, AggregationShapesCapsAndRefusesWritingStages) {
    shell("db.n.insertMany([{a: 1}, {a: 1}, {a: 2}])");
    // A lone stage without the surrounding array is accepted as a pipeline of one. It matches two
    // of the three documents, well under the cap, so the grid is not marked truncated.
    auto one = take<AggregateResult>(run(job_mongo_aggregate({db_, "n"}, "{ $match: { a: 1 } }", connection_, 1, 1)));
    ASSERT_TRUE(one.result) << one.result.error();
    EXPECT_EQ(one.result->grid.rows.size(), 2U);
    EXPECT_FALSE(one.result->grid.truncated);

    struct Case {
        std::string pipeline;
        std::string error;
    };
    // All three texts parse, so what is refused is their shape or effect: a value that is no
    // array, an array with an element that is no document, and a stage that writes. The last one
    // names collection x, which is counted afterwards.
    const Case cases[] = {
        {"42", "Pipeline : tableau d'étapes attendu"},
        {"[ { $match: {} }, 5 ]", "Pipeline : chaque étape doit être un document"},
        {"[ { $match: {} }, { $merge: { into: 'x' } } ]",
         "Pipeline : l'étape $merge écrit dans une collection ; l'exécuter depuis la console              "
         "(confirmation demandée)"},
    };
    for (const auto& c : cases) {
        auto refused = take<AggregateResult>(run(job_mongo_aggregate({db_, "n"}, c.pipeline, connection_, 1, 1)));
        ASSERT_FALSE(refused.result) << c.pipeline;
        EXPECT_EQ(refused.result.error(), c.error);
    }
    // Only the prefix is compared for text that does not parse, whereas the refusals above are
    // compared whole.
    auto unparsed = take<AggregateResult>(run(job_mongo_aggregate({db_, "n"}, "[ {", connection_, 1, 1)));
    ASSERT_FALSE(unparsed.result);
    EXPECT_TRUE(unparsed.result.error().starts_with("Pipeline : "));
    EXPECT_EQ(count("x"), 0U);  // the $merge never reached the server

    // 1500 documents stop at 1000 and say so; exactly 1000 are not truncated.
    std::string many;
    // Builds "{i: 0}, {i: 1}, ..." with no comma before the first element. The doubled braces are
    // fmt's way of writing a literal one.
    for (int i = 0; i < 1500; ++i) {
        many += fmt::format("{}{{i: {}}}", i == 0 ? "" : ", ", i);
    }
    shell(fmt::format("db.big.insertMany([{}])", many));
    // Had fewer documents been inserted, the cap below would not be put to the test, so the test
    // stops here if the count is off.
    ASSERT_EQ(count("big"), 1500U);
    const std::string big = "big";
    auto capped = take<AggregateResult>(run(job_mongo_aggregate({db_, big}, "[]", connection_, 1, 1)));
    ASSERT_TRUE(capped.result) << capped.result.error();
    EXPECT_EQ(capped.result->grid.rows.size(), 1000U);
    EXPECT_TRUE(capped.result->grid.truncated);
    // This is the boundary case: the grid has as many rows as the capped one, yet nothing was left
    // out. Deriving the flag from "1000 rows were returned" alone would pass the check above and
    // fail this one.
    auto exact =
        take<AggregateResult>(run(job_mongo_aggregate({db_, big}, "[{ $limit: 1000 }]", connection_, 1, 1)));
    ASSERT_TRUE(exact.result);
    EXPECT_EQ(exact.result->grid.rows.size(), 1000U);
    EXPECT_FALSE(exact.result->grid.truncated);
}

TEST_F(MongoJobs, ConfirmedOperationsReportAndEmptyThroughTheDriver) {
    // A name made of spaces counts as no name, so the operation is refused with a message instead
    // of creating a collection called "   ".
    auto blank = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "mongo", nosql_write::CreateCollection{db_, "   "})));
    EXPECT_TRUE(blank.is_error);
    EXPECT_EQ(blank.message, "MongoDB : nom de collection attendu");

    auto created = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "mongo", nosql_write::CreateCollection{db_, "users"})));
    EXPECT_FALSE(created.is_error) << created.message;
    EXPECT_EQ(created.message, fmt::format("Collection {}.users créée", db_));
    // A new collection changes what the tree lists, so the event asks for a refresh of the tree;
    // clearing one, below, asks for a refresh of its documents instead.
    EXPECT_TRUE(std::holds_alternative<refresh::Tree>(created.refresh));

    // A collection name that shell text could not carry as written is emptied all the same.
    const std::string odd = "it's \"odd\")";
    shell(fmt::format("db.getCollection('users').insertMany([{{email: 'a@x'}}, {{email: 'b@x'}}])"));
    // Two levels of escaping meet here: C++ turns \\\" into \", and the shell then reads \" as a
    // quote, which gives exactly the name in odd. The count that follows confirms that both
    // spellings mean the same collection.
    shell(fmt::format("db.getCollection(\"it's \\\"odd\\\")\").insertOne({{v: 1}})"));
    ASSERT_EQ(count(odd), 1U);
    auto cleared = take<NosqlOpDone>(
        run(job_nosql_destructive(connection_, "mongo", nosql_write::ClearCollection{db_, odd})));
    EXPECT_FALSE(cleared.is_error) << cleared.message;
    EXPECT_EQ(cleared.message, fmt::format("Collection {}.{} vidée", db_, odd));
    EXPECT_EQ(count(odd), 0U);
    // The refresh carries the collection's name raw, not in an escaped or display form, so it can
    // be compared with the name that was passed in.
    const auto* documents = std::get_if<refresh::Documents>(&cleared.refresh);
    ASSERT_NE(documents, nullptr);
    EXPECT_EQ(documents->collection, odd);

    auto keys = mongo::parse_shell_document("{ email: 1 }");
    ASSERT_TRUE(keys);
    // The options document is empty, so no index name is given; email_1 comes from the field and
    // its direction. The drop further down relies on that name.
    auto index = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "mongo", nosql_write::CreateIndex{db_, "users", *keys, mongo::BsonDoc{}})));
    EXPECT_FALSE(index.is_error) << index.message;
    EXPECT_EQ(index.message, fmt::format("Index email_1 créé sur {}.users", db_));
    auto listed = take<IndexList>(run(job_mongo_indexes("mongo", {db_, "users"}, connection_, 9)));
    ASSERT_TRUE(listed.result) << listed.result.error();
    EXPECT_EQ(listed.job_id, 9U);
    // MongoDB's own index on _id is listed beside the new one.
    EXPECT_EQ(listed.result->size(), 2U);
    auto dropped = take<NosqlOpDone>(
        run(job_nosql_destructive(connection_, "mongo", nosql_write::DropIndex{db_, "users", "email_1"})));
    EXPECT_FALSE(dropped.is_error) << dropped.message;
    EXPECT_EQ(dropped.message, fmt::format("Index email_1 de {}.users supprimé", db_));

    auto gone = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "mongo", nosql_write::DropCollection{db_, "users"})));
    EXPECT_FALSE(gone.is_error) << gone.message;
    // Counting a collection that no longer exists gives 0 in MongoDB, not an error, so the helper
    // records no failure here.
    EXPECT_EQ(count("users"), 0U);
}

TEST_F(MongoJobs, DocumentEditsApplyByIdAndReportWhatWasApplied) {
    shell("db.d.insertMany([{_id: 1, a: 1}, {_id: 2, a: 2}])");
    using namespace mongo::edit;
    // Each edit holds the field, the _id and the new value, in that order. The first changes a of
    // document 1 to 10, the second adds a field b that document 2 did not have, and the third aims
    // at _id 99, which does not exist.
    std::vector<mongo::DocumentEdit> edits{
        SetField{"a", mongo::BsonValue::from_int32(1), mongo::BsonValue::from_int32(10)},
        SetField{"b", mongo::BsonValue::from_int32(2), mongo::BsonValue::from_utf8("new")},
        SetField{"a", mongo::BsonValue::from_int32(99), mongo::BsonValue::from_int32(0)},
    };
    auto done = take<SubmitDone>(run(job_mongo_update({db_, "d"}, edits, connection_, 5, 6)));
    // One failing edit turns the whole result into an error, even though earlier edits reached the
    // server. The caller therefore cannot take an error to mean that nothing changed.
    ASSERT_FALSE(done.result);
    EXPECT_NE(done.result.error().find("document introuvable (_id 99)"), std::string::npos) << done.result.error();
    // The two edits before the failure stay applied.
    EXPECT_EQ(count("d", "{ a: 10 }"), 1U);
    EXPECT_EQ(count("d", "{ b: 'new' }"), 1U);
    // Without the failing edit the same two are sent again. The documents already hold these
    // values, and the result is still 2: it counts the edits applied, not the documents whose
    // contents changed.
    edits.pop_back();
    auto ok = take<SubmitDone>(run(job_mongo_update({db_, "d"}, edits, connection_, 5, 6)));
    ASSERT_TRUE(ok.result) << ok.result.error();
    EXPECT_EQ(*ok.result, 2U);
}

TEST_F(MongoJobs, ConsoleScopeAndCursorOnABlankLineRunsNothing) {
    auto used = take<NosqlOutcome>(
        run(job_run_nosql_command(connection_, "use other_db\ndb.x.find()", NosqlRunAll{}, db_, 1, 2)));
    // The scope after the run is handed back in the outcome and is not remembered by the
    // connection: the next run passes db_ and gets db_ back. Only reads go to other_db, so there
    // is nothing in it for TearDown to drop.
    EXPECT_EQ(used.scope, "other_db");
    auto kept = take<NosqlOutcome>(run(job_run_nosql_command(connection_, "db.x.find()", NosqlRunAll{}, db_, 1, 2)));
    EXPECT_EQ(kept.scope, db_);

    const std::string text = "db.t.insertOne({a: 1})\n\n\ndb.t.insertOne({a: 2})";
    // The first statement takes offsets 0 to 21 and its line break is at 22, where the pair is
    // found. Adding 1 gives 23, the start of the first empty line, while the second statement
    // begins at 25.
    const std::size_t blank = text.find("\n\n") + 1;
    auto nothing =
        take<NosqlOutcome>(run(job_run_nosql_command(connection_, text, NosqlRunAtCursor{blank}, db_, 1, 2)));
    // A cursor on no statement still yields one result, which carries the error, so the console
    // has something to show.
    ASSERT_EQ(nothing.results.size(), 1U);
    EXPECT_EQ(nothing.results[0].outcome.error(), NO_STATEMENT_AT_CURSOR);
    EXPECT_EQ(count("t"), 0U);
    // The cursor may stand one past the last character, as it does after typing; it then belongs
    // to the statement that ends there. One document in all, with a equal to 2, shows that the
    // first statement did not run along with it.
    auto second =
        take<NosqlOutcome>(run(job_run_nosql_command(connection_, text, NosqlRunAtCursor{text.size()}, db_, 1, 2)));
    ASSERT_EQ(second.results.size(), 1U);
    EXPECT_EQ(count("t"), 1U);
    EXPECT_EQ(count("t", "{ a: 2 }"), 1U);
}

TEST_F(MongoJobs, ExportStreamsToNamedFilesAndImportsIntoAnotherCollection) {
    // The slash in the name would be a folder separator in a path, so the exported file is called
    // b_c while messages and progress keep b/c.
    shell("db.getCollection('b/c').insertMany([{_id: 1, v: 'x'}, {_id: 2, v: 'y'}, {_id: 3, v: 'z'}])");
    shell("db.empty.insertOne({a: 1})");
    // Inserting and then deleting leaves a collection that exists but holds nothing, which must
    // still be exported as a file of its own.
    shell("db.empty.deleteMany({})");
    const auto folder = temp_folder("mongo");
    base::Channel<WorkerEvent> channel;
    // The target folder "out" does not exist yet; the job creates it.
    auto exported = take<TransferDone>(run(job_mongo_export(
        {{db_, "b/c"}, {db_, "empty"}}, folder / "out", "", engine::nosql::mongo::TransferFormat::JsonLines,
        "mongo", connection_, reporter(channel), 11)));
    ASSERT_TRUE(exported.result);
    EXPECT_EQ(exported.label, "Export");
    // googletest evaluates the streamed part only when the check fails, so front() is not called
    // on an empty list. The same pattern recurs below.
    EXPECT_TRUE(exported.result->errors.empty()) << exported.result->errors.front();
    EXPECT_EQ(exported.result->items, 2U);
    EXPECT_EQ(exported.result->items_done, 2U);
    EXPECT_EQ(exported.result->rows, 3U);
    const auto file = folder / "out" / fmt::format("{}.b_c.jsonl", db_);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(file), "{\"_id\":1,\"v\":\"x\"}\n{\"_id\":2,\"v\":\"y\"}\n{\"_id\":3,\"v\":\"z\"}\n");
    // read_file also returns "" for a missing file, so it is the count of two directory entries
    // below that shows this file was written.
    EXPECT_EQ(read_file(folder / "out" / fmt::format("{}.empty.jsonl", db_)), "");
    // Nothing of the staging is left beside the files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "out"), std::filesystem::directory_iterator{}),
              2);
    bool final_report = false;
    // The last event that reports 3 of 3 decides, and it must carry the collection's real name
    // with the slash. Draining takes the events out of the channel.
    for (auto& event : channel.drain()) {
        if (const auto* p = std::get_if<Progress>(&event); p && p->done == 3 && p->total == 3) {
            final_report = p->label == fmt::format("{}.b/c", db_);
        }
    }
    EXPECT_TRUE(final_report);

    // A file already in the folder is the user's: it stays as it was, and the other
    // collection is still exported.
    std::filesystem::create_directories(folder / "taken");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the job looks at the folder.
    std::ofstream(folder / "taken" / file.filename()) << "mine";
    auto taken = take<TransferDone>(run(job_mongo_export({{db_, "b/c"}, {db_, "empty"}}, folder / "taken", "",
                                                         engine::nosql::mongo::TransferFormat::JsonLines,
                                                         "mongo", connection_, reporter(channel), 16)));
    ASSERT_TRUE(taken.result);
    ASSERT_EQ(taken.result->errors.size(), 1U);
    EXPECT_EQ(taken.result->errors[0], fmt::format("{0}.b/c: {0}.b_c.jsonl existe déjà", db_));
    EXPECT_EQ(taken.result->items_done, 1U);
    EXPECT_EQ(read_file(folder / "taken" / file.filename()), "mine");
    // Two entries: the user's own file and the export of the empty collection. A staging file left
    // by the refused one would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "taken"), std::filesystem::directory_iterator{}),
              2);

    // A filter keeps only what it matches.
    auto matched = take<TransferDone>(run(job_mongo_export(
        {{db_, "b/c"}}, folder / "filtered", "{ _id: { $gt: 1 } }",
        engine::nosql::mongo::TransferFormat::JsonLines, "mongo", connection_, reporter(channel), 17)));
    ASSERT_TRUE(matched.result);
    EXPECT_TRUE(matched.result->errors.empty()) << matched.result->errors.front();
    EXPECT_EQ(matched.result->rows, 2U);
    EXPECT_EQ(read_file(folder / "filtered" / file.filename()), "{\"_id\":2,\"v\":\"y\"}\n{\"_id\":3,\"v\":\"z\"}\n");

    // CSV is written row by row after a first pass over the field names, and says the same
    // as the whole-collection renderer.
    shell("db.mixed.insertMany([{_id: 1, a: 'x,y'}, {_id: 2, b: {c: 1}}, {_id: 3, a: 'z', d: [1, 2]}])");
    auto csv = take<TransferDone>(
        run(job_mongo_export({{db_, "mixed"}}, folder / "csv", "", engine::nosql::mongo::TransferFormat::Csv,
                             "mongo", connection_, reporter(channel), 15)));
    ASSERT_TRUE(csv.result->errors.empty()) << csv.result->errors.front();
    EXPECT_EQ(csv.result->rows, 3U);
    // The documents are read in _id order with no limit and rendered in one go, to be compared
    // with the streamed file. They share few fields, and one value holds a comma, one a nested
    // document and one an array, so both the header from the first pass and the quoting have to
    // agree.
    const auto all = find({{db_, "mixed"}, "", "{ _id: 1 }", "", 0, 0});
    EXPECT_EQ(
        read_file(folder / "csv" / fmt::format("{}.mixed.csv", db_)),
        engine::nosql::mongo::write_mongo_export(all.documents, engine::nosql::mongo::TransferFormat::Csv));

    // A bad filter fails each collection behind its name.
    auto filtered = take<TransferDone>(run(job_mongo_export(
        {{db_, "b/c"}, {db_, "empty"}}, folder / "bad", "{ a:", engine::nosql::mongo::TransferFormat::Json,
        "mongo", connection_, reporter(channel), 12)));
    // The filter is shared but each collection reports it separately: two collections, two errors,
    // none done.
    ASSERT_EQ(filtered.result->errors.size(), 2U);
    EXPECT_TRUE(filtered.result->errors[0].starts_with(fmt::format("{}.b/c: Filtre : ", db_)))
        << filtered.result->errors[0];
    EXPECT_EQ(filtered.result->items_done, 0U);

    // The copy has the same contents under another extension, so only the file name can be why it
    // is refused.
    std::filesystem::copy_file(file, folder / "again.txt");
    // Three items go into one collection: the first writes 3 documents, the second is refused for
    // its format, and the third repeats the first. A failed item does not stop the next, and the
    // totals are 1 item done, 3 rows and 2 errors.
    auto imported = take<TransferDone>(run(job_mongo_import(
        {{file, {db_, "copy"}}, {folder / "again.txt", {db_, "copy"}}, {file, {db_, "copy"}}},
        engine::nosql::mongo::ImportOptions{}, "mongo", connection_, reporter(channel), 13)));
    ASSERT_TRUE(imported.result);
    EXPECT_EQ(imported.label, "Import");
    ASSERT_EQ(imported.result->errors.size(), 2U);
    EXPECT_EQ(imported.result->errors[0], fmt::format("{} : format inconnu", (folder / "again.txt").string()));
    // The third item meets the same _id values again: write errors behind its summary line.
    EXPECT_TRUE(imported.result->errors[1].starts_with(fmt::format("{}.copy : 3 erreur(s), première : document 1 (_id 1)", db_)))
        << imported.result->errors[1];
    EXPECT_EQ(imported.result->items_done, 1U);
    EXPECT_EQ(imported.result->rows, 3U);
    EXPECT_EQ(count("copy"), 3U);

    // With replace the documents are written whole again.
    engine::nosql::mongo::ImportOptions replace;
    replace.replace = true;
    auto replaced = take<TransferDone>(
        run(job_mongo_import({{file, {db_, "copy"}}}, replace, "mongo", connection_, reporter(channel), 14)));
    // The same file that failed on its _id values a moment ago now passes, and the documents it
    // overwrites count as rows.
    EXPECT_TRUE(replaced.result->errors.empty());
    EXPECT_EQ(replaced.result->rows, 3U);
    std::filesystem::remove_all(folder);
}

// A large file goes in batches of 1000 documents, and the progress bar moves after each.
TEST_F(MongoJobs, ImportReportsProgressAfterEveryBatch) {
    const auto folder = temp_folder("mongo-batches");
    {
        // The inner block closes the stream, so all of the text is on disk before the job reads
        // it.
        std::ofstream out(folder / "many.jsonl");
        for (int i = 0; i < 2500; ++i) {
            out << fmt::format("{{\"_id\":{},\"n\":{}}}\n", i, i % 7);
        }
    }
    base::Channel<WorkerEvent> channel;
    // A clock that moves 100 ms a reading, so that no report is held back by the rate limit.
    auto now = std::chrono::steady_clock::now();
    // The lambda keeps a reference to now, so now must outlive the reporter's last reading; it is
    // declared first for that reason.
    auto stepping = std::make_shared<ProgressReporter>(channel.sender(), Waker{}, 7, [&now] {
        now += std::chrono::milliseconds(100);
        return now;
    });
    auto imported = take<TransferDone>(
        run(job_mongo_import({{folder / "many.jsonl", {db_, "many"}}}, engine::nosql::mongo::ImportOptions{},
                             "mongo", connection_, stepping, 18)));
    ASSERT_TRUE(imported.result);
    EXPECT_TRUE(imported.result->errors.empty()) << imported.result->errors.front();
    EXPECT_EQ(imported.result->rows, 2500U);
    std::vector<std::uint64_t> done;
    for (auto& event : channel.drain()) {
        if (const auto* p = std::get_if<Progress>(&event)) {
            // The total is known from the first report on: it is 2500 even while done is still 0.
            EXPECT_EQ(p->total, 2500U);
            EXPECT_EQ(p->label, fmt::format("{}.many", db_));
            done.push_back(p->done);
        }
    }
    // The counts are running totals: an opening 0, two full batches, and a last batch of 500 that
    // brings 2000 to 2500.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1000, 2000, 2500}));
    EXPECT_EQ(count("many"), 2500U);
    std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------- Redis

// Every Redis test owns its database number, so FLUSHDB and the key tree see only its keys.
class RedisJobs : public ::testing::Test {
protected:
    // Called from the test body because each test picks its database. A skip or a failed assertion
    // in here returns only from open(), so every caller must check connection_ before going on.
    void open(std::uint8_t db) {
        QL_REQUIRE_REDIS_CONFIG(config);
        db_ = db;
        // Taken before the connection and the first flush, and held until the fixture is
        // destroyed, which is after the flush in TearDown. The name depends on the number alone,
        // so tests that open the same database, as two do with 14, ask for the same lock.
        lock_.emplace(fmt::format("redis-db{}", db));
        auto opened = engine::db::connect(std::nullopt, *config, {}, runtime_);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_ = std::make_shared<engine::db::DbConnection>(std::move(*opened));
        flush();
    }
    void TearDown() override {
        if (connection_) {
            flush();
        }
    }
    // Empties only database db_, through the same job that the window runs. A failure is recorded,
    // since leftover keys would upset the tests that count keys.
    void flush() {
        auto done = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "redis", nosql_write::FlushDb{db_})));
        EXPECT_FALSE(done.is_error) << done.message;
    }
    // Dereferences without a check, so it may be called only once open() has set a Redis
    // connection.
    redis::RedisHandlePtr handle() { return *engine::nosql::as_redis_connection(*connection_); }
    // Sends a raw command in the test's database. Setup calls ignore the reply, so a command that
    // failed shows up in the assertions after it.
    redis::RedisReply command(std::vector<std::string> words) { return redis::run(handle(), std::move(words), db_); }
    // There are two layers: whether the read worked, and whether it found the key. A failed read
    // also answers false.
    bool exists(const std::string& key) {
        auto info = redis::redis_key_infos(handle(), db_, key);
        return info && info->has_value();
    }
    NosqlOpDone key_ops(const std::string& key, std::vector<redis::RedisEdit> edits) {
        return take<NosqlOpDone>(
            run(job_nosql_destructive(connection_, "redis", nosql_write::KeyOps{db_, key, std::move(edits)})));
    }

    base::Runtime runtime_{0, 8};
    Shared connection_;
    std::uint8_t db_ = 0;
    std::optional<test::FixtureLock> lock_;
};

TEST_F(RedisJobs, KeysPagesValuesAndAKeyThatWentAway) {
    open(9);
    if (!connection_) {
        return;  // no server: skipped
    }
    // One script call pushes all 1200 elements, saving as many round trips. The "1" says that one
    // key name follows, and elements run from item0 to item1199, so the number in each equals its
    // index.
    command({"EVAL", "for i=1,1200 do redis.call('RPUSH', KEYS[1], 'item' .. (i-1)) end", "1", "list"});
    command({"SET", "user:1", "ann"});
    command({"HSET", "user:2", "f", "v"});

    std::vector<redis::KeyInfo> all;
    std::uint64_t cursor = 0;
    // Redis walks the keys with a cursor, and a page may hold few or no keys while more remain.
    // Only a cursor of 0 means the end, so the loop tests that and not an empty page.
    do {
        auto page = take<KeysPage>(run(job_redis_keys_page("user:*", std::nullopt, connection_, cursor, 1, 2, db_)));
        ASSERT_TRUE(page.result) << page.result.error();
        std::ranges::move(page.result->keys, std::back_inserter(all));
        cursor = page.result->cursor;
    } while (cursor != 0);
    EXPECT_EQ(all.size(), 2U);
    // Of the three keys only user:2 is a hash, so the type filter has to drop both the string and
    // the list.
    auto hashes = take<KeysPage>(run(job_redis_keys_page(
        "*", redis::RedisType{redis::RedisType::Kind::Hash, {}}, connection_, 0, 1, 2, db_)));
    ASSERT_TRUE(hashes.result);
    ASSERT_EQ(hashes.result->keys.size(), 1U);
    EXPECT_EQ(hashes.result->keys[0].key, "user:2");
    auto none = take<KeysPage>(run(job_redis_keys_page("nothing:*", std::nullopt, connection_, 0, 1, 2, db_)));
    ASSERT_TRUE(none.result);
    EXPECT_TRUE(none.result->keys.empty());

    struct Case {
        std::uint64_t offset;
        std::size_t items;
        std::string first;
    };
    // A page holds up to 500 elements. Offset 500 gives item500 to item999, a full page; offset
    // 1000 leaves 1200 - 1000 = 200.
    for (const Case& c : {Case{500, 500, "item500"}, Case{1000, 200, "item1000"}}) {
        auto value = take<KeyValue>(run(job_redis_key_value("list", connection_, c.offset, 3, 4, db_)));
        ASSERT_TRUE(value.value) << value.value.error();
        const auto* page = std::get_if<KeyValuePage>(&*value.value);
        ASSERT_NE(page, nullptr);
        const auto& items = std::get<redis::ListValue>(page->page.value).items;
        ASSERT_EQ(items.size(), c.items);
        EXPECT_EQ(items.front(), c.first);
        // The info gives the size of the whole list, whatever the page holds.
        EXPECT_EQ(page->info.size, 1200U);
    }
    // A key that is not there is a successful answer of its own kind, which lets the window tell
    // it from a failed read.
    auto gone = take<KeyValue>(run(job_redis_key_value("no-such-key", connection_, 0, 3, 4, db_)));
    ASSERT_TRUE(gone.value);
    EXPECT_TRUE(std::holds_alternative<KeyGone>(*gone.value));
}

TEST_F(RedisJobs, KeyOperationsByExactBytesAndTheirMessages) {
    open(11);
    if (!connection_) {
        return;  // no server: skipped
    }
    // The bytes ff and fe are not valid UTF-8, so the key survives only if it is passed on as raw
    // bytes. The \xfe escape ends where it does because k is no hex digit; a letter from a to f
    // there would be swallowed by it.
    const std::string raw = "bad\xff\xfekey";
    auto created = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "redis", nosql_write::CreateKey{db_, raw, redis::StringValue{"v\xff"}, std::nullopt})));
    EXPECT_FALSE(created.is_error) << created.message;
    EXPECT_EQ(created.message, fmt::format("Clé {} créée", redis::display_bytes(raw)));
    // Creating a key that exists must fail and leave it alone: the value read after the rename is
    // still the first one, not "w".
    auto again = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "redis", nosql_write::CreateKey{db_, raw, redis::StringValue{"w"}, std::nullopt})));
    EXPECT_TRUE(again.is_error);

    auto expire = key_ops(raw, {redis::edit::Expire{100}});
    EXPECT_EQ(expire.message, fmt::format("Clé {} : expire dans 100 s", redis::display_bytes(raw)));
    auto info = redis::redis_key_infos(handle(), db_, raw);
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->ttl.has_value());
    // An Expire without a duration removes the expiry, and the message says so in its own words.
    auto persist = key_ops(raw, {redis::edit::Expire{std::nullopt}});
    EXPECT_EQ(persist.message, fmt::format("Clé {} rendue persistante", redis::display_bytes(raw)));
    info = redis::redis_key_infos(handle(), db_, raw);
    EXPECT_FALSE((*info)->ttl.has_value());

    const std::string renamed = "other\xff";
    auto moved = key_ops(raw, {redis::edit::Rename{renamed}});
    EXPECT_FALSE(moved.is_error) << moved.message;
    EXPECT_EQ(moved.message, fmt::format("Clé {} renommée en {}", redis::display_bytes(raw),
                                         redis::display_bytes(renamed)));
    EXPECT_FALSE(exists(raw));
    EXPECT_TRUE(exists(renamed));
    // The value's bytes came through untouched.
    auto value = take<KeyValue>(run(job_redis_key_value(renamed, connection_, 0, 1, 1, db_)));
    ASSERT_TRUE(value.value);
    EXPECT_EQ(std::get<redis::StringValue>(std::get<KeyValuePage>(*value.value).page.value).bytes, "v\xff");

    // Two edits of one key share a general message; the specific wordings above belong to a single
    // edit. They run in order, first an expiry and then its removal.
    auto two = key_ops(renamed, {redis::edit::Expire{50}, redis::edit::Expire{std::nullopt}});
    EXPECT_EQ(two.message, fmt::format("Clé {} modifiée", redis::display_bytes(renamed)));
    auto deleted = key_ops(renamed, {redis::edit::Delete{}});
    EXPECT_EQ(deleted.message, fmt::format("Clé {} supprimée", redis::display_bytes(renamed)));
    EXPECT_FALSE(exists(renamed));
    EXPECT_TRUE(std::holds_alternative<refresh::RedisDb>(deleted.refresh));

    command({"SET", "x", "1"});
    auto flushed = take<NosqlOpDone>(run(job_nosql_destructive(connection_, "redis", nosql_write::FlushDb{db_})));
    EXPECT_EQ(flushed.message, fmt::format("Base db{} vidée", db_));
    EXPECT_FALSE(exists("x"));

    // A MongoDB operation on a Redis connection is refused by the engine's kind check.
    auto wrong = take<NosqlOpDone>(
        run(job_nosql_destructive(connection_, "redis", nosql_write::DropDatabase{"x"})));
    EXPECT_TRUE(wrong.is_error);
    EXPECT_EQ(wrong.message, "Redis : connexion non MongoDB");
    auto count = take<RowCount>(run(job_mongo_count({{"a", "b"}, "", {}, {}, 0, 0}, connection_, 1, 1)));
    EXPECT_EQ(count.result.error(), "Redis : connexion non MongoDB");

}

TEST_F(RedisJobs, SavedEditsAndTheConsoleCursorOnABlankLine) {
    open(12);
    if (!connection_) {
        return;  // no server: skipped
    }
    command({"HSET", "h", "a", "1"});
    // The result counts the edits, one field set and one deleted, and the tab and job ids come
    // back as passed.
    auto saved = take<SubmitDone>(run(job_redis_save_edits(
        "h", {redis::edit::HashSet{"b", "2"}, redis::edit::HashDelete{"a"}}, connection_, 4, 8, db_)));
    ASSERT_TRUE(saved.result) << saved.result.error();
    EXPECT_EQ(*saved.result, 2U);
    EXPECT_EQ(saved.tab_id, 4U);
    EXPECT_EQ(saved.job_id, 8U);

    const std::string text = "SET s one\n\nSET s two";
    // For Redis the console's scope is the database number written as text, where MongoDB takes a
    // database name.
    const std::string scope = std::to_string(db_);
    // "SET s one" fills offsets 0 to 8 and the first line break is at 9, so 10 is the empty line
    // and the second command starts at 11.
    auto nothing = take<NosqlOutcome>(run(job_run_nosql_command(connection_, text, NosqlRunAtCursor{10}, scope, 1, 1)));
    ASSERT_EQ(nothing.results.size(), 1U);
    EXPECT_EQ(nothing.results[0].outcome.error(), NO_STATEMENT_AT_CURSOR);
    EXPECT_FALSE(exists("s"));
    // Offset 0 lies on an empty line above the only command. The cursor is not moved on to the
    // next statement.
    auto before_first =
        take<NosqlOutcome>(run(job_run_nosql_command(connection_, "\n\nSET s one", NosqlRunAtCursor{0}, scope, 1, 1)));
    EXPECT_EQ(before_first.results[0].outcome.error(), NO_STATEMENT_AT_CURSOR);
    EXPECT_FALSE(exists("s"));
    // At the end of the text the last command is chosen, and the value "two" shows that it ran.
    auto last = take<NosqlOutcome>(run(job_run_nosql_command(connection_, text, NosqlRunAtCursor{text.size()}, scope, 1, 1)));
    ASSERT_EQ(last.results.size(), 1U);
    auto value = take<KeyValue>(run(job_redis_key_value("s", connection_, 0, 1, 1, db_)));
    EXPECT_EQ(std::get<redis::StringValue>(std::get<KeyValuePage>(*value.value).page.value).bytes, "two");
}

TEST_F(RedisJobs, ExportStreamsEveryKeyAndImportGoesOnPastBadEntries) {
    open(13);
    if (!connection_) {
        return;  // no server: skipped
    }
    command({"SET", "user:1", "ann"});
    command({"RPUSH", "user:list", "a", "b"});
    command({"ZADD", "user:z", "1.5", "m"});
    command({"EXPIRE", "user:1", "1000"});
    const auto folder = temp_folder("redis");
    base::Channel<WorkerEvent> channel;
    // The file the user chose is replaced once the export is whole.
    std::ofstream(folder / "keys.json") << "old";
    for (auto format : {redis::TransferFormat::Json, redis::TransferFormat::JsonLines, redis::TransferFormat::Csv}) {
        // The extension matters later: the import job is given no format, and these files are read
        // back by their names.
        const auto path = folder / fmt::format("keys.{}", format == redis::TransferFormat::Json        ? "json"
                                                          : format == redis::TransferFormat::JsonLines ? "jsonl"
                                                                                                       : "csv");
        auto exported = take<TransferDone>(
            run(job_redis_export("user:*", path, db_, format, "redis", connection_, reporter(channel), 21)));
        ASSERT_TRUE(exported.result);
        EXPECT_TRUE(exported.result->errors.empty()) << exported.result->errors.front();
        // Rows count keys, and the whole database is the one item, so items_done is 1 however many
        // keys matched.
        EXPECT_EQ(exported.result->rows, 3U);
        EXPECT_EQ(exported.result->items_done, 1U);
        // The streamed file is what the whole-set renderer writes, record for record.
        auto parsed = redis::parse_redis_import(read_file(path), format);
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->size(), 3U);
        std::vector<redis::KeyDump> dumps;
        // Every record is a result of its own, because one malformed entry does not make the whole
        // file unreadable.
        for (auto& record : *parsed) {
            ASSERT_TRUE(record) << record.error();
            dumps.push_back(*record);
        }
        // Redis lists keys in no set order, so they are sorted before being picked by index:
        // user:1, user:list, user:z.
        std::ranges::sort(dumps, {}, &redis::KeyDump::key);
        EXPECT_EQ(dumps[0].key, "user:1");
        EXPECT_TRUE(dumps[0].ttl.has_value());
        EXPECT_EQ(std::get<redis::ListValue>(dumps[1].value).items, (std::vector<std::string>{"a", "b"}));
        if (format != redis::TransferFormat::Csv) {
            auto reread = redis::parse_redis_import(redis::render_redis_export(dumps, format), format);
            ASSERT_TRUE(reread);
            EXPECT_EQ(reread->size(), 3U);
        }
    }
    EXPECT_EQ(read_file(folder / "keys.json").substr(0, 4), "[\n  ");

    // A pattern that matches nothing is a finished export and not an error; the file is still a
    // valid, empty JSON array.
    auto empty = take<TransferDone>(run(job_redis_export("nothing:*", folder / "none.json", db_,
                                                         redis::TransferFormat::Json, "redis", connection_,
                                                         reporter(channel), 22)));
    EXPECT_EQ(empty.result->rows, 0U);
    EXPECT_EQ(empty.result->items_done, 1U);
    EXPECT_EQ(read_file(folder / "none.json"), "[]\n");
    // The folder "missing" is not created for the user: the export fails, names the full path and
    // counts no item as done.
    auto unwritable = take<TransferDone>(run(job_redis_export("user:*", folder / "missing" / "keys.json", db_,
                                                              redis::TransferFormat::Json, "redis", connection_,
                                                              reporter(channel), 27)));
    ASSERT_EQ(unwritable.result->errors.size(), 1U);
    EXPECT_EQ(unwritable.result->errors[0],
              fmt::format("db{}: Écriture de {} impossible", db_, (folder / "missing" / "keys.json").string()));
    EXPECT_EQ(unwritable.result->items_done, 0U);

    // The exported keys come back whole into an emptied database: values and expiry.
    flush();
    // Replace is off, which works only because the database was just emptied.
    auto back = take<TransferDone>(
        run(job_redis_import(folder / "keys.json", db_, false, "redis", connection_, reporter(channel), 28)));
    ASSERT_TRUE(back.result);
    EXPECT_TRUE(back.result->errors.empty()) << back.result->errors.front();
    EXPECT_EQ(back.result->rows, 3U);
    EXPECT_EQ(back.result->items_done, 1U);
    auto list = redis::redis_read_export(handle(), db_, "user:list");
    ASSERT_TRUE(list && *list);
    // The first star unwraps the read result and the second the value, which is absent when the
    // key does not exist.
    EXPECT_EQ(**list, redis::RedisValue(redis::ListValue{{"a", "b"}}));
    auto ttl = redis::redis_key_infos(handle(), db_, "user:1");
    ASSERT_TRUE(ttl && *ttl);
    EXPECT_TRUE((*ttl)->ttl.has_value());

    // Three entries, the second malformed: the first and third are written.
    {
        std::ofstream out(folder / "three.jsonl");
        // The entry for n2 has neither ttl nor value. Entries are counted from 1, so the message
        // below speaks of entry 2.
        out << "{\"key\":\"n1\",\"type\":\"string\",\"ttl\":null,\"value\":\"1\"}\n"
            << "{\"key\":\"n2\",\"type\":\"string\"}\n"
            << "{\"key\":\"n3\",\"type\":\"string\",\"ttl\":null,\"value\":\"3\"}\n";
    }
    auto imported = take<TransferDone>(
        run(job_redis_import(folder / "three.jsonl", db_, false, "redis", connection_, reporter(channel), 23)));
    ASSERT_TRUE(imported.result);
    EXPECT_EQ(imported.result->rows, 2U);
    // The file is one item and had an error, so it does not count as done although 2 of its 3 keys
    // were written.
    EXPECT_EQ(imported.result->items_done, 0U);
    ASSERT_EQ(imported.result->errors.size(), 1U);
    EXPECT_TRUE(imported.result->errors[0].starts_with(fmt::format("db{} : 1 erreur(s), première : entrée 2 : ", db_)))
        << imported.result->errors[0];
    EXPECT_TRUE(exists("n1"));
    EXPECT_TRUE(exists("n3"));

    // Without replace an existing key is refused; with it, it is written.
    auto refused = take<TransferDone>(
        run(job_redis_import(folder / "keys.jsonl", db_, false, "redis", connection_, reporter(channel), 24)));
    ASSERT_EQ(refused.result->errors.size(), 1U);
    EXPECT_NE(refused.result->errors[0].find("existe déjà"), std::string::npos) << refused.result->errors[0];
    auto replaced = take<TransferDone>(
        run(job_redis_import(folder / "keys.jsonl", db_, true, "redis", connection_, reporter(channel), 25)));
    EXPECT_TRUE(replaced.result->errors.empty());
    EXPECT_EQ(replaced.result->rows, 3U);
    // No keys.txt was ever written, yet the complaint is about the format: it is judged from the
    // name before the file is opened.
    auto unknown = take<TransferDone>(
        run(job_redis_import(folder / "keys.txt", db_, true, "redis", connection_, reporter(channel), 26)));
    ASSERT_EQ(unknown.result->errors.size(), 1U);
    EXPECT_EQ(unknown.result->errors[0], fmt::format("db{}: {} : format inconnu", db_, (folder / "keys.txt").string()));
    std::filesystem::remove_all(folder);
}

TEST_F(RedisJobs, AWriteJobRunsToItsEndAndReportsEvenWhenAborted) {
    open(14);
    if (!connection_) {
        return;  // no server: skipped
    }
    base::Channel<WorkerEvent> channel;
    RuntimeSpawner spawner(runtime_);
    // Two latches fix the order: started opens once the job is running, and release holds the job
    // until abort() has been called. The abort thus lands in the middle of the job, never before
    // it starts or after it ends.
    std::latch started(1);
    std::latch release(1);
    // Starts as true so that the false expected at the end must come from the job. It is written
    // before started counts down, which makes it visible to this thread after the wait.
    bool stop_possible = true;
    auto save = job_redis_save_edits("w", {redis::edit::SetString{"saved"}}, connection_, 1, 3, db_);
    auto task = spawn_write_job(
        spawner, channel.sender(), Waker{},
        [&](std::stop_token stop) {
            // A token for which no stop is possible means that an abort cannot reach the write.
            stop_possible = stop.stop_possible();
            started.count_down();
            release.wait();
            return save(stop);
        },
        [](std::string error) { return WorkerEvent(SubmitDone{1, 3, std::unexpected(std::move(error))}); });
    started.wait();
    task->abort();  // a later save of the same tab
    release.count_down();
    std::optional<WorkerEvent> event;
    // The result comes from another thread, so the channel is polled every 10 ms, up to 500 times,
    // which is about 5 seconds.
    for (int i = 0; i < 500 && !event; ++i) {
        event = channel.try_recv();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(event);
    auto done = take<SubmitDone>(std::move(*event));
    ASSERT_TRUE(done.result) << done.result.error();
    EXPECT_EQ(*done.result, 1U);
    EXPECT_FALSE(stop_possible);
    auto value = take<KeyValue>(run(job_redis_key_value("w", connection_, 0, 1, 1, db_)));
    EXPECT_EQ(std::get<redis::StringValue>(std::get<KeyValuePage>(*value.value).page.value).bytes, "saved");
}

// Cancelling a console run that blocks on the server (BLPOP) lets the server go: the run ends
// and no client of ours is left waiting.
TEST_F(RedisJobs, AStoppedConsoleRunLetsGoOfABlockingCommand) {
    open(14);
    if (!connection_) {
        return;  // no server: skipped
    }
    // The server's client list is read on a connection of its own: the run's may be blocked.
    QL_REQUIRE_REDIS_CONFIG(config);
    auto watcher = engine::db::connect(std::nullopt, *config, {}, runtime_);
    ASSERT_TRUE(watcher) << watcher.error().text;
    const auto watch = *engine::nosql::as_redis_connection(*watcher);
    // Nothing is ever pushed to this list, so the command has to block. The process id keeps the
    // name apart from that of another run.
    const std::string list = fmt::format("ql_blocked_{}", ::getpid());
    std::string clients;
    const auto blocked = [&] {
        const auto reply = redis::run(watch, {"CLIENT", "LIST"}, db_);
        // Keeps the latest reply for the failure message, so a timeout shows what the server
        // listed.
        clients = fmt::format("{} {}", static_cast<int>(reply.kind), reply.text);
        // Only this test's database: other tests block in theirs at the same time.
        std::istringstream lines(reply.text);
        for (std::string line; std::getline(lines, line);) {
            // Each line describes one client in fields separated by spaces. The spaces in the
            // patterns pin whole fields: without the closing one, a search for db=1 would also
            // match db=14. The watcher's own line does not match, as its command is not blpop.
            if (line.find(fmt::format(" db={} ", db_)) != std::string::npos &&
                line.find(" cmd=blpop ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const auto body = job_run_nosql_command(connection_, "BLPOP " + list + " 300", NosqlRunAll{},
                                            std::to_string(db_), 1, 1);
    std::stop_source stop;
    std::optional<WorkerEvent> event;
    // The run blocks, so it needs a thread of its own. That thread writes event, which is read
    // only after join().
    std::thread runner([&] { event = body(stop.get_token()); });
    bool seen = false;
    // The stop must come after the command has reached the server, or the test would prove nothing
    // about a blocked one. The sleeps allow about 30 seconds.
    for (int i = 0; i < 3000 && !seen; ++i) {
        seen = blocked();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "the run never reached the server: " << clients;
    // A plain ASSERT would return with the thread still joinable, and destroying such a
    // std::thread ends the whole process. So the run is stopped and joined before leaving.
    if (!seen) {
        stop.request_stop();
        runner.join();
        return;
    }
    stop.request_stop();
    // Without the stop, BLPOP would hold on for five minutes.
    bool gone = false;
    // The sleeps add up to about 120 seconds, well under the 300 that BLPOP was given, so a client
    // that vanishes in this time was let go by the stop and not by its own timeout.
    for (int i = 0; i < 12000 && !gone; ++i) {
        gone = !blocked();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "BLPOP still waits on the server";
    runner.join();
    ASSERT_TRUE(event);
}

}  // namespace
}  // namespace ql::gui::worker
