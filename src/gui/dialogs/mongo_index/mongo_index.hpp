// The index dialog of one MongoDB collection: its indexes with their options, a drop after
// an inline confirmation, and the form that creates a new index.
#pragma once

#include "engine/nosql/mongo/indexes.hpp"
#include "gui/worker/nosql_write.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ql::gui::dialogs {

namespace index_list {
struct Loading {};
struct Loaded {
    std::vector<engine::nosql::mongo::IndexInfo> indexes;
};
struct Failed {
    std::string message;
};
}  // namespace index_list
using IndexListState = std::variant<index_list::Loading, index_list::Loaded, index_list::Failed>;

struct MongoIndexDialog {
    std::optional<std::uint64_t> list_job;
    IndexListState indexes;
    std::string connection;
    std::string db;
    std::string collection;
    std::string keys;
    std::string name;
    std::string ttl;
    std::string partial_filter;
    bool unique = false;
    bool sparse = false;
    bool hidden = false;
    std::optional<std::string> error;
    std::optional<std::string> pending_drop;
    bool busy = false;
};

// What the dialog asks for in one frame.
enum class IndexActionCode : std::uint8_t { CreateIndex = 0, AskDropIndex = 1, DropIndexNow = 2, KeepIndex = 3 };
struct IndexAction {
    IndexActionCode code = IndexActionCode::CreateIndex;
    std::string name;  // the index, for the two drop actions
};

namespace index_form {
// A field as the create request reads it: without the white space around it.
[[nodiscard]] std::string_view trimmed(std::string_view text);
}  // namespace index_form

[[nodiscard]] MongoIndexDialog new_index_dialog(std::string connection, std::string db, std::string collection);
// The create request of the form, or the message the dialog shows instead.
[[nodiscard]] std::expected<worker::NosqlWriteRequest, std::string> index_create_request(const MongoIndexDialog& d);
// "field: value" pairs of a key document, numbers plain and texts quoted.
[[nodiscard]] std::string index_keys_text(const engine::nosql::mongo::BsonDoc& keys);
// "unique · sparse · TTL {} s · partiel · caché", the tags the index has.
[[nodiscard]] std::string index_options_text(const engine::nosql::mongo::IndexInfo& index);

// The bin of one listed index: MongoDB never drops "_id_", so its bin is disabled and its
// hover says why; every bin waits while a create or drop runs.
struct IndexDropButton {
    bool enabled = false;
    std::string_view hover;
};
[[nodiscard]] IndexDropButton index_drop_button(const MongoIndexDialog& d,
                                                const engine::nosql::mongo::IndexInfo& index);

}  // namespace ql::gui::dialogs
