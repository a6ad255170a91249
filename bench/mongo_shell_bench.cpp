// The MongoDB shell language on what users run: splitting and parsing a 10 MB script of
// mixed statements beside libbson's own Extended JSON reader on the same documents
// written as canonical Extended JSON, and completion at the end of a 200 KB console.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/complete.hpp"
#include "engine/nosql/mongo/split.hpp"

namespace {

namespace mongo = ql::engine::nosql::mongo;

// A lower bound: statements are added whole until the size is reached, so the script ends slightly
// above it.
constexpr std::size_t SCRIPT_BYTES = 10 * 1024 * 1024;
constexpr std::size_t CONSOLE_BYTES = 200 * 1024;
// Names run from coll0 to coll499; the completion benchmarks below pick theirs from this range.
constexpr int COLLECTIONS = 500;
constexpr int FIELDS_PER_COLLECTION = 10;  // 5,000 known fields

// Five shapes take turns by i % 5, so all five are equally frequent, and i also varies the values
// inside. The output depends on i alone, which gives each benchmark the same script. Doubled
// braces are fmt's escape for a single one.
std::string statement(int i) {
    switch (i % 5) {
        case 0:
            // An ObjectId needs 24 hex digits: 19 are fixed and {:05x} adds five, with the modulo
            // keeping i within them. For i = 10 the tail is 0000a. The semicolon inside "b; c"
            // must not end the statement, and the NumberLong starts at 2^53 + 1, which a double
            // cannot hold exactly.
            return fmt::format(
                "db.users.insertOne({{_id: ObjectId(\"5f1a2b3c4d5e6f70819{:05x}\"), name: 'user {}', "
                "age: {}, score: {}.25, active: true, tags: [\"a\", \"b; c\", 'd'], "
                "created: ISODate(\"2024-03-01T10:{:02}:00Z\"), big: NumberLong(\"{}\"), "
                "address: {{city: \"Lyon\", zip: \"69001\", geo: [4.83, 45.76]}}}})\n",
                i % 0xFFFFF, i, i % 90, i, i % 60, 9007199254740993LL + i);
        case 1:
            // A call chain over three lines with a regex literal and a trailing line comment: the
            // splitter has to keep the chain together although no semicolon marks its end.
            return fmt::format(
                "db.users.find({{age: {{$gte: {}, $lt: 65}}, name: /^user {}/i, \"address.city\": {{$in: "
                "[\"Lyon\", \"Paris\"]}}}}, {{_id: 0, name: 1}})\n  .sort({{age: -1}})\n  .limit(20) // "
                "page\n",
                i % 50, i % 10);
        case 2:
            // The one shape that ends with a semicolon. For i = 2 it compares the total with 2 and
            // uses new Date(1709287200002).
            return fmt::format(
                "db.orders.updateMany({{status: 'open', total: {{$gt: {}}}}}, {{$set: {{status: 'late', "
                "checked: new Date({})}}, $inc: {{reminders: 1}}}}, {{upsert: false}});\n",
                i, 1709287200000LL + i);
        case 3:
            return fmt::format(
                "db.orders.aggregate([{{$match: {{total: {{$gte: {}}}}}}}, {{$group: {{_id: \"$customer\", "
                "sum: {{$sum: \"$total\"}}, n: {{$sum: 1}}}}}}, {{$sort: {{sum: -1}}}}, {{$limit: 10}}])\n",
                i % 1000);
        default:
            // Opens with a block comment and passes two documents, so one statement later yields
            // two JSON texts.
            return fmt::format(
                "/* batch {} */ db.events.insertMany([{{kind: 'click', at: Timestamp({}, 1), "
                "id: UUID(\"01234567-89ab-cdef-0123-456789abcdef\"), w: NumberDecimal(\"{}.10\")}}, "
                "{{kind: 'view', data: BinData(0, \"AQIDBAUGBwg=\"), ratio: 0.{}}}])\n",
                i, 1700000000 + i, i, i % 1000);
    }
}

std::string big_script() {
    std::string text;
    for (int i = 0; text.size() < SCRIPT_BYTES; ++i) {
        text += statement(i);
    }
    return text;
}

void BM_SplitAndParseScript(benchmark::State& state) {
    const std::string script = big_script();
    std::size_t parsed = 0;
    std::size_t ranges = 0;
    for (auto _ : state) {
        // Reset in each round, so the counters describe one pass over the script and not the sum
        // of all rounds.
        parsed = 0;
        ranges = 0;
        for (const auto& [start, end] : mongo::split_shell_statements(script)) {
            // The range is half open, so its length is end - start. The view borrows from `script`
            // without a copy, and `start` tells the parser where the piece lies in the whole text.
            const auto command =
                mongo::parse_shell_command(std::string_view(script).substr(start, end - start), start);
            // A statement that does not parse is left out of this count but still adds to the
            // ranges, so a gap between the two counters shows how many were refused.
            parsed += command.has_value() ? 1 : 0;
            ++ranges;
            benchmark::DoNotOptimize(command);
        }
    }
    state.counters["statements"] = static_cast<double>(ranges);
    state.counters["parsed"] = static_cast<double>(parsed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_SplitAndParseScript)->Unit(benchmark::kMillisecond);

// Splitting alone on the same script; the difference to the benchmark above is the cost of
// parsing.
void BM_SplitScript(benchmark::State& state) {
    const std::string script = big_script();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mongo::split_shell_statements(script));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_SplitScript)->Unit(benchmark::kMillisecond);

// Every document argument of the script, as one canonical Extended JSON text each.
std::vector<std::string> script_documents_as_json() {
    std::vector<std::string> out;
    const std::string script = big_script();
    // libbson allocates the text and the caller owns it, so it is copied into the vector and
    // released with bson_free.
    auto add = [&out](const bson_t& doc) {
        std::size_t len = 0;
        char* json = bson_as_canonical_extended_json(&doc, &len);
        out.emplace_back(json, len);
        bson_free(json);
    };
    for (const auto& [start, end] : mongo::split_shell_statements(script)) {
        const auto command =
            mongo::parse_shell_command(std::string_view(script).substr(start, end - start), start);
        // Refused statements give no documents, so the libbson side reads only what our parser
        // accepted.
        if (!command) {
            continue;
        }
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                // The branches are chosen at compile time for each command type. A type without a
                // branch adds nothing.
                if constexpr (std::is_same_v<T, mongo::shell::InsertOne>) {
                    add(c.document.get());
                } else if constexpr (std::is_same_v<T, mongo::shell::InsertMany>) {
                    for (const auto& d : c.documents) {
                        add(d.get());
                    }
                } else if constexpr (std::is_same_v<T, mongo::shell::Find>) {
                    // A find always has a filter, while projection and sort are optional. The
                    // generated finds give all three, hence three texts each.
                    add(c.filter.get());
                    if (c.projection) {
                        add(c.projection->get());
                    }
                    if (c.sort) {
                        add(c.sort->get());
                    }
                } else if constexpr (std::is_same_v<T, mongo::shell::Update>) {
                    add(c.filter.get());
                    // std::get throws if the update is held as another alternative; the script's
                    // updateMany passes a plain document, so this one fits.
                    add(std::get<mongo::BsonDoc>(c.update).get());
                } else if constexpr (std::is_same_v<T, mongo::shell::Aggregate>) {
                    // Each pipeline stage is a document of its own: the generated aggregate has
                    // four.
                    for (const auto& d : c.pipeline) {
                        add(d.get());
                    }
                }
            },
            command->v);
    }
    return out;
}

void BM_LibbsonFromCanonicalJson(benchmark::State& state) {
    // The conversion is done before the loop, so only libbson's reading of finished JSON is timed.
    const std::vector<std::string> docs = script_documents_as_json();
    std::size_t bytes = 0;
    for (const std::string& d : docs) {
        // The rate is based on the JSON text, whose size differs from the script's. Compare the
        // times per round with the shell parser, not only the bytes per second.
        bytes += d.size();
    }
    for (auto _ : state) {
        for (const std::string& d : docs) {
            bson_error_t error;
            bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(d.data()),
                                             static_cast<ssize_t>(d.size()), &error);
            benchmark::DoNotOptimize(doc);
            // Building and freeing the document are both part of the round, so memory use does not
            // grow with the rounds.
            bson_destroy(doc);
        }
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibbsonFromCanonicalJson)->Unit(benchmark::kMillisecond);

// A long console text with the schema knowledge that completion asks for. The source's callback
// keeps a pointer to this object, so a Console must stay where it was built: a copy or move would
// leave the callback looking at the old one.
struct Console {
    std::string text;
    std::unordered_map<std::string, std::vector<ql::engine::sql::CompletionColumn>> fields;
    mongo::MongoCompletionSource source;

    Console() {
        for (int i = 0; text.size() < CONSOLE_BYTES; ++i) {
            text += statement(i);
        }
        mongo::KnownDatabase db{"app", {}};
        for (int c = 0; c < COLLECTIONS; ++c) {
            const std::string name = fmt::format("coll{}", c);
            db.collections.push_back(name);
            auto& list = fields[name];
            for (int f = 0; f < FIELDS_PER_COLLECTION; ++f) {
                // Each collection gets field0 to field9, and only the first one has the flag set.
                list.push_back({fmt::format("field{}", f), "string", std::nullopt, f == 0});
            }
        }
        source.current_database = "app";
        source.databases = {{"admin", {}}, db};
        // Looks the fields up by collection name alone. An unknown name gives no answer at all,
        // which is distinct from a known collection with an empty list. The returned list is a
        // copy, and making it is part of the measured time.
        source.columns_of = [this](const ql::engine::sql::TableRef& ref)
            -> std::optional<std::vector<ql::engine::sql::CompletionColumn>> {
            const auto it = fields.find(ref.name);
            if (it == fields.end()) {
                return std::nullopt;
            }
            return it->second;
        };
    }
};

// Puts an unfinished statement behind the console text and completes at its very end, so the whole
// text lies before the cursor.
void run_completion(benchmark::State& state, std::string_view tail) {
    Console console;
    const std::string text = console.text + std::string(tail);
    std::size_t items = 0;
    for (auto _ : state) {
        const auto outcome =
            mongo::complete_nosql(ql::engine::config::DbType::MongoDB, text, text.size(), console.source);
        // Each round gives the same result, so keeping the last count is enough for the counter; a
        // zero there would show that the case measured nothing useful.
        items = outcome.items.size();
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["items"] = static_cast<double>(items);
}

// Nothing is typed after the dot, so no prefix narrows the 500 known collections.
void BM_CompleteCollections(benchmark::State& state) {
    run_completion(state, "db.");
}
BENCHMARK(BM_CompleteCollections)->Unit(benchmark::kMicrosecond);

void BM_CompleteFilterFields(benchmark::State& state) {
    // Inside the filter after a comma, where the next field name is due. coll250 is a known
    // collection, so its ten fields can be found.
    run_completion(state, "db.coll250.find({age: {$gte: 18}, ");
}
BENCHMARK(BM_CompleteFilterFields)->Unit(benchmark::kMicrosecond);

void BM_CompleteNestedPipeline(benchmark::State& state) {
    // The cursor sits behind six open brackets: the call, the pipeline, the stage, $match's value,
    // the $or list and its second object. coll499 is the last collection made.
    run_completion(state, "db.coll499.aggregate([{$match: {$or: [{field1: 'x'}, {");
}
BENCHMARK(BM_CompleteNestedPipeline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
