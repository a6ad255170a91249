// Grid edits of documents: pending changes become operations addressed by _id, edited cell
// texts become BSON values of the right type, and the operations are applied one by one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/nosql/mongo/bson_value.hpp"
#include "engine/nosql/mongo/client.hpp"
#include "engine/nosql/mongo/flatten.hpp"
#include "engine/records/result.hpp"
#include "engine/records/row_changes.hpp"

namespace ql::engine::nosql::mongo {

namespace edit {
struct SetField {
    std::string field;
    BsonValue id;
    BsonValue value;
    bool operator==(const SetField&) const = default;
};
struct UnsetField {
    std::string field;
    BsonValue id;
    bool operator==(const UnsetField&) const = default;
};
struct ReplaceDocument {
    BsonDoc document;
    BsonValue id;
    bool operator==(const ReplaceDocument&) const = default;
};
struct InsertDocument {
    BsonDoc document;
    bool operator==(const InsertDocument&) const = default;
};
struct DeleteDocument {
    BsonValue id;
    bool operator==(const DeleteDocument&) const = default;
};
}  // namespace edit

using DocumentEdit =
    std::variant<edit::SetField, edit::UnsetField, edit::ReplaceDocument, edit::InsertDocument, edit::DeleteDocument>;

// A row whose document has no _id cannot be addressed: {_id: null} could reach another
// document.
inline constexpr std::string_view NO_ID_TEXT = "document sans _id : ligne en lecture seule";

// The operations of the pending changes of a grid built from `documents` (row i shows
// document i): every update first, then inserts, then deletes; or the first problem.
[[nodiscard]] std::expected<std::vector<DocumentEdit>, std::string> build_mongo_edits(
    const records::QueryResult& grid, const std::vector<BsonDoc>& documents,
    const records::RowChanges& changes);

// The document a row (as last shown) stands for.
[[nodiscard]] std::expected<const BsonDoc*, std::string> check_duplicate_ids(
    const records::QueryResult& grid, const std::vector<BsonDoc>& documents, std::size_t id_column,
    const std::vector<std::string>& cells);

// A value, nothing for "remove the field", or an error text.
[[nodiscard]] std::expected<std::optional<BsonValue>, std::string> cell_text_to_bson(const bson_value_t* stored,
                                                                                   std::string_view text);

// Applies the edits in order, each on its own; stops at the first failure and says how many
// were applied. Takes no stop token: once started, the writes run to their reported end.
// `applied`, when given, receives the count on failure too: the first that many edits stay
// written.
[[nodiscard]] std::expected<std::size_t, std::string> mongo_apply_edits(const MongoClient& client,
                                                                      const CollectionTarget& target,
                                                                      const std::vector<DocumentEdit>& edits,
                                                                      std::size_t* applied = nullptr);

// The edits still to send after a write that stopped part way: each edit of `written`
// (already on the server) takes out one equal edit of `edits`, so a retry neither inserts a
// document twice nor deletes one that is gone.
[[nodiscard]] std::vector<DocumentEdit> edits_not_yet_written(std::vector<DocumentEdit> edits,
                                                              const std::vector<DocumentEdit>& written);
// After a write of `sent` that stopped with its first `applied` edits done: those join
// `written`.
void keep_written_edits(std::vector<DocumentEdit>& written, std::vector<DocumentEdit> sent, std::size_t applied);

}  // namespace ql::engine::nosql::mongo
