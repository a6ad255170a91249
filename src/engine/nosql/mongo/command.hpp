// One MongoDB console statement parsed into the operation the engine runs: use, show,
// the database methods and the collection methods with the cursor chain after find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/split.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo {

namespace shell {

struct Use {
    std::string database;
    bool operator==(const Use&) const = default;
};
struct ShowDbs {
    bool operator==(const ShowDbs&) const = default;
};
struct ShowCollections {
    bool operator==(const ShowCollections&) const = default;
};
struct Find {
    std::string collection;
    BsonDoc filter;
    std::optional<BsonDoc> projection;
    std::optional<BsonDoc> sort;
    std::optional<std::uint64_t> skip;
    std::optional<std::int64_t> limit;
    bool find_one = false;
    bool operator==(const Find&) const = default;
};
struct Aggregate {
    std::string collection;
    std::vector<BsonDoc> pipeline;
    std::optional<BsonDoc> options;
    bool operator==(const Aggregate&) const = default;
};
struct CountDocuments {
    std::string collection;
    BsonDoc filter;
    bool operator==(const CountDocuments&) const = default;
};
struct EstimatedDocumentCount {
    std::string collection;
    bool operator==(const EstimatedDocumentCount&) const = default;
};
struct Distinct {
    std::string collection;
    std::string field;
    BsonDoc filter;
    bool operator==(const Distinct&) const = default;
};
struct InsertOne {
    std::string collection;
    BsonDoc document;
    bool operator==(const InsertOne&) const = default;
};
struct InsertMany {
    std::string collection;
    std::vector<BsonDoc> documents;
    std::optional<BsonDoc> options;
    bool operator==(const InsertMany&) const = default;
};
// An update document, or a pipeline of stage documents.
using UpdateSpec = std::variant<BsonDoc, std::vector<BsonDoc>>;
struct Update {
    std::string collection;
    BsonDoc filter;
    UpdateSpec update;
    bool many = false;
    bool upsert = false;
    bool operator==(const Update&) const = default;
};
struct ReplaceOne {
    std::string collection;
    BsonDoc filter;
    BsonDoc replacement;
    bool upsert = false;
    bool operator==(const ReplaceOne&) const = default;
};
struct Delete {
    std::string collection;
    BsonDoc filter;
    bool many = false;
    bool operator==(const Delete&) const = default;
};
struct CreateIndex {
    std::string collection;
    BsonDoc keys;
    std::optional<BsonDoc> options;
    bool operator==(const CreateIndex&) const = default;
};
struct DropIndex {
    std::string collection;
    BsonValue index;  // a string (index name) or a document (key pattern)
    bool operator==(const DropIndex&) const = default;
};
struct GetIndexes {
    std::string collection;
    bool operator==(const GetIndexes&) const = default;
};
struct CreateCollection {
    std::string name;
    std::optional<BsonDoc> options;
    bool operator==(const CreateCollection&) const = default;
};
struct Drop {
    std::string collection;
    bool operator==(const Drop&) const = default;
};
struct DropDatabase {
    bool operator==(const DropDatabase&) const = default;
};
struct GetCollectionNames {
    bool operator==(const GetCollectionNames&) const = default;
};
struct RunCommand {
    BsonDoc command;
    bool admin = false;
    bool operator==(const RunCommand&) const = default;
};

}  // namespace shell

// The alternatives' order is the command's tag.
struct ShellCommand {
    std::variant<shell::Use, shell::ShowDbs, shell::ShowCollections, shell::Find, shell::Aggregate,
                 shell::CountDocuments, shell::EstimatedDocumentCount, shell::Distinct, shell::InsertOne,
                 shell::InsertMany, shell::Update, shell::ReplaceOne, shell::Delete, shell::CreateIndex,
                 shell::DropIndex, shell::GetIndexes, shell::CreateCollection, shell::Drop,
                 shell::DropDatabase, shell::GetCollectionNames, shell::RunCommand>
        v;

    bool operator==(const ShellCommand&) const = default;
};

// One parsed call: its label for messages, its arguments, and where its "(" is looked for.
struct ShellMethodCall {
    std::string label;
    std::vector<ShellArg> args;
    std::size_t position = 0;
};

// Parses one statement; `base` is the statement's offset in its script and is added to
// every position an error reports.
[[nodiscard]] std::expected<ShellCommand, ShellSyntaxError> parse_shell_command(std::string_view statement,
                                                                                std::size_t base);

// "$out" or "$merge" when a stage writes (stages in order, "$out" first within one).
[[nodiscard]] std::optional<std::string_view> pipeline_output_stage(const std::vector<BsonDoc>& pipeline);

}  // namespace ql::engine::nosql::mongo
