// MongoDB document paths against the driver alone, on the test server:
// - export of 1,000,000 documents to JSON Lines (streamed) next to a bare cursor loop that
//   writes libbson's relaxed Extended JSON, with the peak memory growth of ours;
// - import of 100,000 JSON Lines documents in the import's batches next to a bare
//   insert_many loop with the same batch size;
// - the grid of a 500-document page with 200 distinct dotted fields (no server).
// The run leaves nothing behind: its files and its database go once the benchmarks ran.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "engine/db/connector.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/transfer.hpp"

namespace {

using namespace ql::engine;
namespace fs = std::filesystem;

constexpr int EXPORT_DOCUMENTS = 1'000'000;
constexpr int IMPORT_DOCUMENTS = 100'000;
// Shared by the seeding and the bare import, and also the fixed capacity of a DocBatch.
constexpr std::size_t BATCH = 1000;

// What the server benchmarks share. A non-empty `error` means that it cannot be used. The runtime
// is declared first, so it outlives the connection opened on it.
struct Server {
    ql::base::Runtime runtime;
    std::optional<db::DbConnection> connection;
    std::string error;
    fs::path folder;
};

// Null while there is no connection. The pointer leads into the connection's payload, so it is
// valid only as long as that connection is held.
const nosql::mongo::MongoClient* client_of(Server& server) {
    return server.connection ? &std::get<db::DbConnection::Mongo>(server.connection->payload()).client : nullptr;
}

// The id makes each document unique, and the remainders keep the other values in small ranges: i =
// 61 gives age 21, score 61.5, City 61 and zip 00061. Seeding and import file both use it, so
// exports and imports handle the same document shape.
std::string document_json(int i) {
    return fmt::format(R"({{"_id": {}, "name": "user {}", "email": "u{}@example.org", "age": {}, "score": {}.5, )"
                       R"("address": {{"city": "City {}", "zip": "{:05}"}}, "tags": ["a", "b"]}})",
                       i, i, i, 20 + i % 60, i % 100, i % 500, i % 100000);
}

// Up to BATCH documents parsed from JSON, sent by one insert_many. (bson_t is over-aligned,
// which keeps its pointer out of a vector's template argument.)
class DocBatch {
public:
    DocBatch() : items_(std::make_unique<const void*[]>(BATCH)) {}
    // The batch owns its documents through raw pointers, and a copy would destroy them twice.
    DocBatch(const DocBatch&) = delete;
    DocBatch& operator=(const DocBatch&) = delete;
    ~DocBatch() { clear(); }

    void add(std::string_view json, bson_error_t& error) {
        // There is no bounds check: a caller may add at most BATCH documents before the next
        // insert, which sets the size back to zero.
        items_[size_++] = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                             static_cast<ssize_t>(json.size()), &error);
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    bool insert(mongoc_collection_t* collection, const bson_t* options, bson_error_t& error) {
        // The slots are stored as untyped pointers and cast back to the type that the driver's
        // array parameter needs. The driver only reads the documents; they still belong to the
        // batch.
        const bool ok = mongoc_collection_insert_many(collection, reinterpret_cast<const bson_t**>(items_.get()), size_,
                                                      options, nullptr, &error);
        // Runs whether or not the insert worked, so the batch is empty again and can be refilled.
        clear();
        return ok;
    }

private:
    void clear() {
        for (std::size_t i = 0; i < size_; ++i) {
            // bson_destroy takes a non-const pointer, while the slots are const to suit the insert
            // call.
            bson_destroy(static_cast<bson_t*>(const_cast<void*>(items_[i])));
        }
        size_ = 0;
    }
    std::unique_ptr<const void*[]> items_;
    std::size_t size_ = 0;
};

// Seeds `name` with `count` documents once per process.
bool seed(Server& server, const char* name, int count) {
    const auto* client = client_of(server);
    // The lease holds a client for this function. The collection handle is made from that client,
    // so it is destroyed before the lease ends.
    auto lease = client->lease();
    mongoc_collection_t* collection = mongoc_client_get_collection(lease.get(), "ql_bench", name);
    bson_error_t error{};
    // The result is not looked at: a collection that does not exist yet is a normal case on a
    // first run.
    mongoc_collection_drop_with_opts(collection, nullptr, &error);
    bool ok = true;
    for (int start = 0; start < count && ok; start += static_cast<int>(BATCH)) {
        DocBatch docs;
        // The minimum cuts the last batch short when count is no multiple of BATCH: 2,500
        // documents would go as 1,000, 1,000 and 500.
        for (int i = start; i < std::min(count, start + static_cast<int>(BATCH)); ++i) {
            docs.add(document_json(i), error);
        }
        ok = docs.insert(collection, nullptr, error);
    }
    mongoc_collection_destroy(collection);
    if (!ok) {
        // Once this is set, ready_server skips each benchmark that asks for the server, so none
        // runs on partly seeded data.
        server.error = error.message;
    }
    return ok;
}

// Where the exports and the import file go; removed once the benchmarks ran.
fs::path work_folder() {
    // The process id keeps parallel runs apart and stays the same within one run, so clean_up can
    // work out the path again even when no server was set up.
    return fs::temp_directory_path() / fmt::format("ql-mongo-bench-{}", ::getpid());
}

// The one connection and seeded collection of the run, made on first use.
std::unique_ptr<Server>& server_slot() {
    // Holding a pointer lets clean_up destroy the server at a chosen moment instead of at static
    // destruction.
    static std::unique_ptr<Server> held;
    return held;
}

// The slot is filled before anything can fail, so a failed attempt is remembered too: later calls
// return the same error without connecting again.
Server& server() {
    auto& held = server_slot();
    if (held) {
        return *held;
    }
    held = std::make_unique<Server>();
    const char* url = std::getenv("QL_TEST_MONGO_URL");
    if (url == nullptr) {
        held->error = "QL_TEST_MONGO_URL is not set";
        return *held;
    }
    config::ConnectionConfig config;
    config.db_type = config::DbType::MongoDB;
    config.uri = url;
    auto connection = db::connect(std::nullopt, config, {}, held->runtime);
    if (!connection) {
        held->error = connection.error().text;
        return *held;
    }
    // Must come before the seeding, which reaches the client through this member.
    held->connection.emplace(std::move(*connection));
    held->folder = work_folder();
    fs::create_directories(held->folder);
    (void)seed(*held, "export_src", EXPORT_DOCUMENTS);
    return *held;
}

// The benchmark's database goes from the server, its files from the temporary folder.
void clean_up() {
    std::error_code ignored;
    // The overload with an error code does not throw, so a problem with the files cannot stop the
    // database from being dropped.
    fs::remove_all(work_folder(), ignored);
    auto& held = server_slot();
    if (held && held->connection) {
        // The block ends the lease before the reset below destroys the connection that its client
        // comes from.
        auto lease = client_of(*held)->lease();
        mongoc_database_t* database = mongoc_client_get_database(lease.get(), "ql_bench");
        bson_error_t error{};
        (void)mongoc_database_drop(database, &error);
        mongoc_database_destroy(database);
    }
    held.reset();
}

// The seeded server, or nothing when the benchmark was skipped for want of one.
Server* ready_server(benchmark::State& state) {
    // The first caller pays for connecting and seeding a million documents. The benchmarks call
    // this before their timed loop, so none of it is counted.
    Server& s = server();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return nullptr;
    }
    return &s;
}

// Finds the line that starts with the field name and reads the number behind it: "VmRSS:   1234
// kB" gives 1234, since strtol skips the blanks and stops at the unit. A missing field gives 0.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return 0;
}

void BM_ExportJsonLines_Ours(benchmark::State& state) {
    Server* ready = ready_server(state);
    if (ready == nullptr) {
        return;
    }
    Server& s = *ready;
    double growth_mb = 0;
    for (auto _ : state) {
        // Resets the peak so the growth is this export's alone.
        std::ofstream("/proc/self/clear_refs") << "5";
        // Taken after the reset and before the export, as the base that the peak is compared with.
        const long before = status_kb("VmRSS:");
        auto done = nosql::mongo::mongo_export_collection(
            *client_of(s), nosql::mongo::collection_target_new("ql_bench", "export_src"), "",
            nosql::mongo::TransferFormat::JsonLines, s.folder);
        // Peak minus starting size, from kB to MB: 153,600 - 102,400 gives 50. Each round
        // overwrites the value, so the counter shows the last one.
        growth_mb = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
        // The second member of the result is the number of documents written, which has to match
        // the seeded count.
        if (!done || done->second != EXPORT_DOCUMENTS) {
            state.SkipWithError(done ? "wrong count" : done.error().c_str());
            return;
        }
    }
    state.counters["peak_growth_MB"] = growth_mb;
    state.counters["docs"] = EXPORT_DOCUMENTS;
}

void BM_ExportJsonLines_BareDriver(benchmark::State& state) {
    Server* ready = ready_server(state);
    if (ready == nullptr) {
        return;
    }
    Server& s = *ready;
    for (auto _ : state) {
        auto lease = client_of(s)->lease();
        mongoc_collection_t* collection = mongoc_client_get_collection(lease.get(), "ql_bench", "export_src");
        // An empty filter, which matches each document. It lives on the stack and is never
        // appended to.
        bson_t filter = BSON_INITIALIZER;
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, &filter, nullptr, nullptr);
        FILE* out = std::fopen((s.folder / "bare.jsonl").c_str(), "wb");
        const bson_t* doc = nullptr;
        long count = 0;
        // The cursor owns `doc`, and the pointer is good only until the next call, so the text is
        // made and written within the same pass.
        while (mongoc_cursor_next(cursor, &doc)) {
            std::size_t length = 0;
            char* text = bson_as_relaxed_extended_json(doc, &length);
            // Written by length, as libbson reports it, without another scan for the end of the
            // text.
            std::fwrite(text, 1, length, out);
            std::fputc('\n', out);
            bson_free(text);
            ++count;
        }
        // Closing flushes the last buffered bytes, so it belongs inside the round.
        std::fclose(out);
        mongoc_cursor_destroy(cursor);
        mongoc_collection_destroy(collection);
        benchmark::DoNotOptimize(count);
    }
    state.counters["docs"] = EXPORT_DOCUMENTS;
}

// Written by the first import benchmark and reused by the second, so both read the same bytes. The
// folder's name holds the process id, and clean_up removes it after the run.
fs::path import_file(Server& s) {
    const fs::path path = s.folder / "import.jsonl";
    if (!fs::exists(path)) {
        std::ofstream out(path);
        for (int i = 0; i < IMPORT_DOCUMENTS; ++i) {
            out << document_json(i) << '\n';
        }
    }
    return path;
}

// Drops the collection outside the timing.
void fresh(benchmark::State& state, Server& s, const char* name) {
    // Without the drop the second round would meet the _id values of the first one and fail on
    // duplicates.
    state.PauseTiming();
    auto lease = client_of(s)->lease();
    mongoc_collection_t* collection = mongoc_client_get_collection(lease.get(), "ql_bench", name);
    bson_error_t error{};
    mongoc_collection_drop_with_opts(collection, nullptr, &error);
    mongoc_collection_destroy(collection);
    state.ResumeTiming();
}

// Times `import_once` (into a collection emptied before each round) on the import file.
template <typename Import>
void time_import(benchmark::State& state, const char* collection, Import import_once) {
    Server* ready = ready_server(state);
    if (ready == nullptr) {
        return;
    }
    Server& s = *ready;
    // The file is made before the loop, so writing it is not timed.
    const fs::path path = import_file(s);
    for (auto _ : state) {
        fresh(state, s, collection);
        // The callback returns nothing on success and the reason on failure, so a value here ends
        // the benchmark.
        if (auto failed = import_once(s, path)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    // The library multiplies the count by the rounds and divides by the time: three rounds in two
    // seconds give 3 * 100,000 / 2 = 150,000 documents per second.
    state.counters["docs_per_s"] = benchmark::Counter(IMPORT_DOCUMENTS, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ImportJsonLines_Ours(benchmark::State& state) {
    time_import(state, "import_ours", [](Server& s, const fs::path& path) -> std::optional<std::string> {
        // The collection name has to match the one given to time_import above, or the emptied
        // collection would not be the one filled.
        auto report = nosql::mongo::mongo_import_file(
            *client_of(s), nosql::mongo::collection_target_new("ql_bench", "import_ours"), path, {});
        if (!report) {
            return report.error();
        }
        if (report->inserted != IMPORT_DOCUMENTS) {
            return std::string("wrong count");
        }
        return std::nullopt;
    });
}

void BM_ImportJsonLines_BareInsertMany(benchmark::State& state) {
    time_import(state, "import_bare", [](Server& s, const fs::path& path) -> std::optional<std::string> {
        // The same work a bare program does: read the lines, parse them, insert in batches.
        std::ifstream in(path);
        std::string line;
        auto lease = client_of(s)->lease();
        mongoc_collection_t* collection = mongoc_client_get_collection(lease.get(), "ql_bench", "import_bare");
        // Unordered inserts let the server go on after a failing document instead of stopping the
        // batch there. The options are reused for each batch and freed once at the end.
        bson_t* options = BCON_NEW("ordered", BCON_BOOL(false));
        DocBatch docs;
        bson_error_t error{};
        while (std::getline(in, line)) {
            docs.add(line, error);
            // Sending at exactly BATCH keeps within the batch's capacity. The 100,000 lines make
            // 100 full batches.
            if (docs.size() == BATCH) {
                docs.insert(collection, options, error);
            }
        }
        // Sends what is left when the line count is no multiple of BATCH; with the present
        // constants nothing is.
        if (docs.size() > 0) {
            docs.insert(collection, options, error);
        }
        bson_destroy(options);
        mongoc_collection_destroy(collection);
        return std::nullopt;
    });
}

// Needs neither the server nor the seeding, so it also runs when no URL is set.
void BM_GridOf500DocumentsWith200DottedFields(benchmark::State& state) {
    std::vector<nosql::mongo::BsonDoc> documents;
    for (int d = 0; d < 500; ++d) {
        nosql::mongo::BsonDoc doc;
        BSON_APPEND_INT32(doc.raw(), "_id", d);
        for (int f = 0; f < 200; ++f) {
            // The dots are part of a flat key, not nested documents. Twenty fields share a
            // section: f = 45 gives section2.field45, and the sections run from 0 to 9.
            const std::string key = fmt::format("section{}.field{}", f / 20, f);
            // Every third field is an integer and the others are text, so the grid has to format
            // both kinds: 67 integer and 133 text fields per document, besides _id.
            if (f % 3 == 0) {
                BSON_APPEND_INT32(doc.raw(), key.c_str(), d * f);
            } else {
                const std::string text = fmt::format("value {} {}", d, f);
                BSON_APPEND_UTF8(doc.raw(), key.c_str(), text.c_str());
            }
        }
        documents.push_back(std::move(doc));
    }
    for (auto _ : state) {
        auto grid = nosql::mongo::build_document_grid(documents);
        benchmark::DoNotOptimize(grid);
    }
}

// Fixed rounds keep the million-document exports from being repeated until the library finds the
// timing stable.
BENCHMARK(BM_ExportJsonLines_BareDriver)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExportJsonLines_Ours)->Unit(benchmark::kMillisecond)->Iterations(2);
// Wall time, because most of an import may be spent waiting for the server.
BENCHMARK(BM_ImportJsonLines_BareInsertMany)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImportJsonLines_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GridOf500DocumentsWith200DottedFields)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Called here and not left to static destruction, so the connection and its runtime are closed
    // in order while the program is still fully alive. It comes after the last benchmark, since it
    // drops the data they all share.
    clean_up();
    return 0;
}
