// The NoSQL write dialogs: the confirmation that holds a destructive request until the
// user confirms it, the one-field name input (new collection, key rename, key expiry) and
// the new Redis key form, with the rules that turn their fields into a request.
#pragma once

#include "engine/nosql/redis/scan.hpp"
#include "gui/worker/nosql_write.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace ql::gui::dialogs {

using worker::NosqlWriteRequest;

struct ConfirmDialog {
    std::string connection;
    std::string title;
    std::string message;  // what will be lost
    std::string confirm_label;
    NosqlWriteRequest request;
};

namespace name_input {
struct NewCollection {
    std::string database;
};
struct RenameKey {
    std::uint8_t db = 0;
    std::string key;  // bytes
};
struct KeyTtl {
    std::uint8_t db = 0;
    std::string key;  // bytes
};
}  // namespace name_input
using NameInputKind = std::variant<name_input::NewCollection, name_input::RenameKey, name_input::KeyTtl>;

struct NameInputDialog {
    std::string connection;
    std::string text;
    std::optional<std::string> error;
    NameInputKind kind;
};

struct NewRedisKeyDialog {
    std::string connection;
    std::string name;
    std::string value;
    std::string ttl;
    std::optional<std::string> error;
    engine::nosql::redis::RedisType key_type;
    std::uint8_t db = 0;
};

[[nodiscard]] ConfirmDialog confirm_modal(std::string connection, std::string title, std::string message,
                                          std::string confirm_label, NosqlWriteRequest request);
[[nodiscard]] ConfirmDialog confirm_delete_redis_key(std::string connection, std::uint8_t db, std::string key);
[[nodiscard]] NameInputDialog name_input_modal(std::string connection, NameInputKind kind, std::string text);
// The rename dialog starts from the key's readable form.
[[nodiscard]] NameInputDialog open_rename_key_dialog(std::string connection, std::uint8_t db, std::string key);
[[nodiscard]] NewRedisKeyDialog new_key_dialog_state(std::string connection, std::uint8_t db);

// Empty (after trimming): persistent; else a positive number of seconds.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> parse_ttl_input(std::string_view text);

// The request a submit starts, or the message the dialog shows instead.
[[nodiscard]] std::expected<NosqlWriteRequest, std::string> name_input_request(const NameInputDialog& dialog);
[[nodiscard]] std::expected<NosqlWriteRequest, std::string> new_key_request(const NewRedisKeyDialog& dialog);
// The sample value the "Valeur" field shows for a type.
[[nodiscard]] std::string new_key_value_hint(const engine::nosql::redis::RedisType& type);

}  // namespace ql::gui::dialogs
