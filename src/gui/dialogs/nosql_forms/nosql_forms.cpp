/*
 * Fills the NoSQL write dialogs and turns what they hold into worker requests. The builders
 * prepare a dialog's state; `name_input_request` and `new_key_request` later check that state and
 * give either a request or the French message to show. Neither sends anything or changes the
 * dialog. Redis keys are raw bytes throughout: `display_bytes` makes them readable for the user,
 * and `parse_bytes_input` turns typed text back into bytes.
 */
#include "gui/dialogs/nosql_forms/nosql_forms.hpp"

#include "engine/nosql/redis/bytes_text.hpp"
#include "engine/sql/scan_chars.hpp"
#include "engine/nosql/redis/transfer.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ql::gui::dialogs {

namespace {

namespace redis = engine::nosql::redis;
namespace nw = worker::nosql_write;
using Kind = redis::RedisType::Kind;

// Returns a copy, so the result does not depend on the text it came from.
std::string trimmed(std::string_view text) { return std::string(engine::sql::scan::trim_white_space(text)); }

}  // namespace

ConfirmDialog confirm_modal(std::string connection, std::string title, std::string message, std::string confirm_label,
                            NosqlWriteRequest request) {
    return ConfirmDialog{std::move(connection), std::move(title), std::move(message), std::move(confirm_label),
                         std::move(request)};
}

ConfirmDialog confirm_delete_redis_key(std::string connection, std::uint8_t db, std::string key) {
    // The message has to be made before the key is moved into the request below. It shows the
    // readable form, while the request keeps the exact bytes.
    std::string message = fmt::format("La clé {} de db{} sera supprimée.", redis::display_bytes(key), db);
    return confirm_modal(std::move(connection), "Supprimer la clé", std::move(message), "Supprimer",
                         nw::KeyOps{db, std::move(key), {redis::edit::Delete{}}});
}

NameInputDialog name_input_modal(std::string connection, NameInputKind kind, std::string text) {
    return NameInputDialog{std::move(connection), std::move(text), std::nullopt, std::move(kind)};
}

NameInputDialog open_rename_key_dialog(std::string connection, std::uint8_t db, std::string key) {
    // Made in a statement of its own: the order in which arguments are evaluated is not fixed, so
    // in the call below the key could already have been moved away.
    std::string shown = redis::display_bytes(key);
    return name_input_modal(std::move(connection), name_input::RenameKey{db, std::move(key)}, std::move(shown));
}

NewRedisKeyDialog new_key_dialog_state(std::string connection, std::uint8_t db) {
    NewRedisKeyDialog dialog;
    dialog.connection = std::move(connection);
    dialog.db = db;
    return dialog;
}

// Three outcomes: a number of seconds, an empty optional for a key that never expires, or a
// message. A caller must test the outer result first, as an empty optional inside it is a success.
std::expected<std::optional<std::int64_t>, std::string> parse_ttl_input(std::string_view text) {
    const std::string t = trimmed(text);
    if (t.empty()) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    // The whole text must be a number above zero: "3s" stops before the s, "99999999999999999999"
    // overflows, and "0" and "-5" are read but refused by the last test. Unlike the TTL of a
    // MongoDB index, 0 is not accepted.
    if (error != std::errc{} || end != t.data() + t.size() || seconds <= 0) {
        return std::unexpected(std::string("Expiration : un nombre de secondes positif, ou vide (persistante)"));
    }
    return seconds;
}

std::expected<NosqlWriteRequest, std::string> name_input_request(const NameInputDialog& dialog) {
    // The kind chooses the rules at compile time and also carries the target, a database or a key;
    // the last branch serves the key expiry.
    return std::visit(
        [&](const auto& k) -> std::expected<NosqlWriteRequest, std::string> {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, name_input::NewCollection>) {
                // The trimmed name is both what is checked and what is sent, so spaces cannot hide
                // a "system." prefix.
                const std::string name = trimmed(dialog.text);
                if (name.empty()) {
                    return std::unexpected(std::string("Le nom est obligatoire"));
                }
                // A null byte shares the message of the dollar sign.
                if (name.find('$') != std::string::npos || name.find('\0') != std::string::npos) {
                    return std::unexpected(std::string("Le nom ne peut pas contenir « $ »"));
                }
                // The case counts and so does the dot: "System.users" passes.
                if (name.starts_with("system.")) {
                    return std::unexpected(std::string("Les noms « system.* » sont réservés"));
                }
                return nw::CreateCollection{k.database, name};
            } else if constexpr (std::is_same_v<T, name_input::RenameKey>) {
                // A trailing space is part of a key name: the text is taken as typed.
                if (dialog.text.empty()) {
                    return std::unexpected(std::string("Le nom est obligatoire"));
                }
                auto bytes = redis::parse_bytes_input(dialog.text);
                if (!bytes) {
                    return std::unexpected(bytes.error());
                }
                // Compares bytes, not the typed text. The dialog opens on the readable form, so
                // submitting it untouched parses back to the same key and is stopped here.
                if (*bytes == k.key) {
                    return std::unexpected(std::string("Même nom que la clé"));
                }
                return nw::KeyOps{k.db, k.key, {redis::edit::Rename{std::move(*bytes)}}};
            } else {
                auto ttl = parse_ttl_input(dialog.text);
                if (!ttl) {
                    return std::unexpected(ttl.error());
                }
                // An empty field gives an empty optional, which asks for the key to be made
                // persistent.
                return nw::KeyOps{k.db, k.key, {redis::edit::Expire{*ttl}}};
            }
        },
        dialog.kind);
}

// Checks name, value and then TTL, and returns the first refusal. The name is not trimmed, since
// spaces are valid in a key: "  " is accepted.
std::expected<NosqlWriteRequest, std::string> new_key_request(const NewRedisKeyDialog& dialog) {
    if (dialog.name.empty()) {
        return std::unexpected(std::string("Le nom est obligatoire"));
    }
    auto key = redis::parse_bytes_input(dialog.name);
    if (!key) {
        return std::unexpected(key.error());
    }
    redis::RedisValue value;
    // A string is taken as typed bytes with their escapes; the other types are written as JSON.
    if (dialog.key_type.kind == Kind::String) {
        auto bytes = redis::parse_bytes_input(dialog.value);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        value = redis::StringValue{std::move(*bytes)};
    } else {
        redis::JsonValue json;
        // The JSON parser throws on bad syntax, and an exception must not leave a function that
        // reports errors through its result.
        try {
            json = redis::JsonValue::parse(dialog.value);
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("Valeur : JSON invalide ({})", e.what()));
        }
        // Well-formed JSON can still have the wrong shape for the type, such as "[1, 2]" for a
        // hash.
        auto converted = redis::redis_value_from_json(dialog.key_type, json);
        if (!converted) {
            return std::unexpected(converted.error());
        }
        value = std::move(*converted);
    }
    auto ttl = parse_ttl_input(dialog.ttl);
    if (!ttl) {
        return std::unexpected(ttl.error());
    }
    // `*ttl` is still an optional: empty means no expiry.
    return nw::CreateKey{dialog.db, std::move(*key), std::move(value), *ttl};
}

// The samples are real values printed by the JSON writer, not hand-written texts, so a list gives
// ["a","b"]. String and Other return at once, as they have no sample to print.
std::string new_key_value_hint(const redis::RedisType& type) {
    redis::RedisValue sample;
    switch (type.kind) {
    case Kind::String: return "texte (\\xHH pour un octet)";
    case Kind::List: sample = redis::ListValue{{"a", "b"}}; break;
    case Kind::Set: sample = redis::SetValue{{"a", "b"}}; break;
    case Kind::ZSet: sample = redis::ZSetValue{{{"a", 1.0}, {"b", 2.0}}}; break;
    case Kind::Hash: sample = redis::HashValue{{{"champ", "valeur"}}}; break;
    case Kind::Stream: sample = redis::StreamValue{{{"*", {{"champ", "valeur"}}}}}; break;
    case Kind::Other: return "JSON";
    }
    try {
        return redis::redis_value_to_json(sample).dump();
    } catch (const std::exception&) {
        // A hint is not worth an error: if the sample cannot be printed, a plain word stands in.
        return "JSON";
    }
}

}  // namespace ql::gui::dialogs
