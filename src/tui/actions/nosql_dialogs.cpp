/*
 * Opens and submits the forms for a new Redis key, a key pattern and a new MongoDB index, and
 * keeps the list of indexes up to date. A form holds its fields by position, so the code that
 * opens it and the code that submits it must agree on their order. submit_nosql_form picks the
 * handler from the form's kind; input that does not parse leaves the form open with the reason in
 * the status. In debug mode the commands go to the console and nothing is written. The index list
 * lives beside the form, so closing an index form can return to it.
 */
#include "tui/actions/nosql_dialogs.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/nosql/mongo/flatten.hpp"
#include "engine/nosql/mongo/indexes.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/nosql/redis/connection.hpp"
#include "engine/nosql/redis/transfer.hpp"
#include "engine/nosql/mongo/command.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/redis/cli.hpp"
#include "tui/actions/nosql.hpp"
#include "tui/state/console_scope.hpp"
#include "tui/actions/console.hpp"
#include "tui/state/text_edit.hpp"

namespace ql::tui {

namespace cfg = engine::config;
namespace nosql = engine::nosql;
namespace mongo = engine::nosql::mongo;
namespace redis = engine::nosql::redis;

namespace {

// A string gives its bare text without JSON quotes; other values give compact JSON, so "a" becomes
// a, 42 stays 42 and [1, 2] becomes [1,2].
std::string json_value_text(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<mongo::BsonDoc, std::string> shell_document(std::string_view text) {
    auto parsed = mongo::parse_shell_document(text);
    if (!parsed) {
        return std::unexpected(fmt::format("{} (position {})", parsed.error().message, parsed.error().position));
    }
    return std::move(*parsed);
}

// The whole text must be the number: "12s" fails because parsing stops before its end, and a value
// too large for 64 bits fails through the error code. A leading plus sign is refused as well.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t minimum) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < minimum) {
        return std::nullopt;
    }
    return value;
}

FormField field(std::string label, std::string value, std::string placeholder, std::vector<std::string> choices = {}) {
    // FormField takes the value before the label, the reverse of this function's parameters.
    return FormField{std::move(value), std::move(label), std::move(placeholder), std::move(choices)};
}

// The value text of a new key, read by its type.
std::expected<redis::RedisValue, std::string> key_value(std::string_view type, const std::string& text) {
    // Taken exactly as typed, neither trimmed nor read as JSON, so spaces and quotes are part of
    // the value.
    if (type == "string") {
        return redis::RedisValue{redis::StringValue{text}};
    }
    const bool array = type == "list" || type == "set";
    // The type is checked before the text, so an unknown one is reported as such and not as
    // invalid JSON.
    if (!array && type != "zset" && type != "hash" && type != "stream") {
        return std::unexpected(fmt::format("Type inconnu : {}", type));
    }
    nlohmann::json json;
    // The parser throws on bad text; the exception ends here and becomes an ordinary error for the
    // status line.
    try {
        json = nlohmann::json::parse(trimmed_text(text));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Valeur JSON invalide : {}", e.what()));
    }
    const std::string empty = "Une clé vide n'existe pas pour Redis : donner au moins un élément";
    if (array) {
        if (!json.is_array()) {
            return std::unexpected(std::string("Un tableau JSON est attendu : [\"a\", \"b\"]"));
        }
        std::vector<std::string> items;
        // Elements that are not strings are kept as their JSON text: ["a", 1] gives the items a
        // and 1.
        for (const auto& item : json) {
            items.push_back(json_value_text(item));
        }
        if (items.empty()) {
            return std::unexpected(empty);
        }
        return type == "list" ? redis::RedisValue{redis::ListValue{std::move(items)}}
                              : redis::RedisValue{redis::SetValue{std::move(items)}};
    }
    if (!json.is_object()) {
        return std::unexpected(std::string("Un objet JSON est attendu : {\"champ\": \"valeur\"}"));
    }
    if (json.empty()) {
        return std::unexpected(empty);
    }
    if (type == "zset") {
        redis::ZSetValue zset;
        // Each property is a member and its number the score: {"alice": 10} stores alice with
        // score 10. A score written as a string is refused.
        for (const auto& [member, score] : json.items()) {
            if (!score.is_number()) {
                return std::unexpected(fmt::format("Score invalide pour {}", member));
            }
            zset.members.emplace_back(member, score.get<double>());
        }
        return redis::RedisValue{std::move(zset)};
    }
    redis::BytePairs pairs;
    // The JSON object is sorted by name, so the pairs come out in that order and not as typed,
    // which a stream entry keeps.
    for (const auto& [name, value] : json.items()) {
        pairs.emplace_back(name, json_value_text(value));
    }
    if (type == "hash") {
        return redis::RedisValue{redis::HashValue{std::move(pairs)}};
    }
    // One entry is made from all the pairs; the id "*" asks Redis to assign the real one.
    return redis::RedisValue{redis::StreamValue{{{"*", std::move(pairs)}}}};
}

constexpr std::string_view kDebugStatus = "Debug : commandes copiées dans l'éditeur (non exécutées)";

std::string score_text(double score) {
    return fmt::format("{}", score);
}

// The console lines that would create the key, every word quoted for the console.
std::string new_key_commands(std::uint8_t db, const std::string& key, const redis::RedisValue& value,
                             std::optional<std::int64_t> ttl) {
    // SELECT comes first, so the text creates the key in the form's database whatever the current
    // one is.
    std::vector<std::vector<std::string>> commands{{"SELECT", std::to_string(db)}};
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            std::vector<std::string> words;
            if constexpr (std::is_same_v<T, redis::StringValue>) {
                words = {"SET", key, v.bytes};
            } else if constexpr (std::is_same_v<T, redis::ListValue>) {
                words = {"RPUSH", key};
                words.insert(words.end(), v.items.begin(), v.items.end());
            } else if constexpr (std::is_same_v<T, redis::SetValue>) {
                words = {"SADD", key};
                words.insert(words.end(), v.members.begin(), v.members.end());
            } else if constexpr (std::is_same_v<T, redis::ZSetValue>) {
                words = {"ZADD", key};
                for (const auto& [member, score] : v.members) {
                    // ZADD expects the score before the member, the reverse of how the pairs are
                    // stored.
                    words.push_back(score_text(score));
                    words.push_back(member);
                }
            } else if constexpr (std::is_same_v<T, redis::HashValue>) {
                words = {"HSET", key};
                for (const auto& [field, text] : v.fields) {
                    words.push_back(field);
                    words.push_back(text);
                }
            } else {
                // Streams end up here. words is filled anew for each entry and pushed once after
                // the loop, which fits key_value because it builds exactly one entry.
                for (const auto& [id, fields] : v.entries) {
                    words = {"XADD", key, id};
                    for (const auto& [field, text] : fields) {
                        words.push_back(field);
                        words.push_back(text);
                    }
                }
            }
            commands.push_back(std::move(words));
        },
        value);
    // Has to follow the command that creates the key, since EXPIRE does nothing on a missing one.
    // A string a under user:42 with 60 seconds in database 0 gives SELECT, SET and EXPIRE, in that
    // order.
    if (ttl) {
        commands.push_back({"EXPIRE", key, std::to_string(*ttl)});
    }
    std::string text;
    for (const auto& words : commands) {
        std::string line;
        for (const auto& word : words) {
            append_separated(line, " ", redis::quote_cli_arg(word));
        }
        append_separated(text, "\n", line);
    }
    return text;
}

// Checks the name, the value and the expiry before anything is sent, so a mistake in one of them
// writes nothing and the form stays as it was.
void submit_new_key(AppState& state, std::uint8_t db) {
    // Refers into the form: 0 is the name, 1 the type, 2 the value and 3 the expiry. What is
    // needed once the form is closed is copied out first.
    const auto& fields = state.nosql.form->fields;
    const std::string key = trimmed_text(fields[0].value);
    if (key.empty()) {
        set_status_message(state, "Nom de clé requis");
        return;
    }
    auto value = key_value(fields[1].value, fields[2].value);
    if (!value) {
        set_status_message(state, value.error());
        return;
    }
    const std::string ttl_text = trimmed_text(fields[3].value);
    std::optional<std::int64_t> ttl;
    if (!ttl_text.empty()) {
        // The minimum is 1 because Redis deletes a key whose expiry is set to 0 or less.
        ttl = whole_number(ttl_text, 1);
        if (!ttl) {
            set_status_message(state, fmt::format("TTL invalide : {} (secondes)", ttl_text));
            return;
        }
    }
    if (state.debug) {
        // Debug mode shows the commands; nothing is written.
        const std::string text = new_key_commands(db, key, *value, ttl);
        close_modal(state);
        show_generated_query(state, text);
        set_status_message(state, kDebugStatus);
        return;
    }
    // The connection can be read without a check because submit_nosql_form returns early when
    // there is none.
    auto handle = nosql::as_redis_connection(*state.connection);
    // Off the loop: keys typed meanwhile act on nothing, and Esc stops it.
    auto written = handle ? engine_work(state,
                                        [&, shared = *handle](std::stop_token stop) {
                                            return redis::redis_write_key(shared, db, key, *value, ttl, std::move(stop));
                                        })
                          : std::expected<void, std::string>(std::unexpected(handle.error()));
    if (!written) {
        set_status_message(state, fmt::format("Création de {} : {}", key, written.error()));
        return;
    }
    close_modal(state);
    const std::string created = fmt::format("Clé {} créée dans db{}", key, db);
    for (std::size_t i = 0; i < state.schemas.size(); ++i) {
        // A name that does not parse gives none, which equals no database number, so other schemas
        // are passed over.
        if (redis::parse_db_index(state.schemas[i].name) == db) {
            const auto found = state.nosql.redis_browsers.find(db);
            // Lists again with the pattern in use, so the new key appears only if it matches. The
            // conditional yields a copy of the pattern, which matters because list_redis_keys
            // erases the browser that holds it.
            list_redis_keys(state, found == state.nosql.redis_browsers.end() ? "*" : found->second.pattern, i);
            break;
        }
    }
    // list_redis_keys writes its own status, so the creation message is set after it to be the one
    // that remains.
    set_status_message(state, created);
}

void submit_create_index(AppState& state, const form_kind::CreateIndex& target) {
    // The order is keys, name, unique, sparse, expiry, partial filter, as new_index_form lists
    // them. Options left empty or at no are not added, so the server's defaults apply.
    const auto& fields = state.nosql.form->fields;
    const std::string keys_text = trimmed_text(fields[0].value);
    if (keys_text.empty()) {
        set_status_message(state, "Clés de l'index requises, par exemple {champ: 1}");
        return;
    }
    auto keys = shell_document(keys_text);
    if (!keys) {
        set_status_message(state, keys.error());
        return;
    }
    mongo::BsonDoc options;
    if (const std::string name = trimmed_text(fields[1].value); !name.empty()) {
        // The number after the option name is its length, 4 for "name" and 6 for "unique" and
        // "sparse"; a wrong one would cut or overrun the name.
        bson_append_utf8(options.raw(), "name", 4, name.data(), static_cast<int>(name.size()));
    }
    if (parse_yes_no(fields[2].value)) {
        bson_append_bool(options.raw(), "unique", 6, true);
    }
    if (parse_yes_no(fields[3].value)) {
        bson_append_bool(options.raw(), "sparse", 6, true);
    }
    if (const std::string ttl = trimmed_text(fields[4].value); !ttl.empty()) {
        // Zero is allowed here, unlike for a key: MongoDB then expires a document at the very time
        // its indexed date gives.
        const auto seconds = whole_number(ttl, 0);
        if (!seconds) {
            set_status_message(state, fmt::format("TTL invalide : {} (secondes)", ttl));
            return;
        }
        mongo::set_ttl_index_option(options, *seconds);
    }
    if (const std::string partial = trimmed_text(fields[5].value); !partial.empty()) {
        auto filter = shell_document(partial);
        if (!filter) {
            set_status_message(state, filter.error());
            return;
        }
        // The -1 lets libbson measure the name itself. The filter is copied into the options, so
        // it may go away at the end of this block.
        bson_append_document(options.raw(), "partialFilterExpression", -1, &filter->get());
    }
    if (state.debug) {
        // Keys and options are moved out here, which is possible only because this branch returns
        // before the creation below needs them.
        const std::string text = mongo::format_shell_command(mongo::ShellCommand{
            mongo::shell::CreateIndex{target.collection, std::move(*keys), std::move(options)}});
        const std::string database = target.database;
        // Closing the form goes back to the index list when there is one, so the modal is closed
        // as well to leave the console in view.
        close_nosql_form(state);
        close_modal(state);
        show_generated_query(state, text);
        set_console_scope(state, database);
        set_status_message(state, kDebugStatus);
        return;
    }
    auto created = mongo_work(state, [&](const mongo::MongoClient& client) {
        return mongo::mongo_create_index(client, mongo::collection_target_new(target.database, target.collection),
                                         *keys, options);
    });
    if (!created) {
        set_status_message(state, fmt::format("Création de l'index : {}", created.error()));
        return;
    }
    close_nosql_form(state);
    set_status_message(state, fmt::format("Index {} créé sur {}.{}", *created, target.database, target.collection));
    // Reloaded from the server, so the list shows the index as it was really created, with its
    // generated name if none was given.
    load_mongo_indexes(state);
}

}  // namespace

bool parse_yes_no(std::string_view text) {
    std::string t = trimmed_text(text);
    // The character is taken as unsigned because tolower is undefined for negative values, which
    // bytes of accented letters can be.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Anything else counts as no, the empty text included, so a mistyped answer leaves the option
    // off.
    return t == "1" || t == "o" || t == "y" || t == "true" || t == "oui" || t == "yes";
}

// Refreshes the open list in place and does nothing without a connection or a list, so it may be
// called after an index was dropped from elsewhere.
void load_mongo_indexes(AppState& state) {
    if (!state.connection || !state.nosql.index_list) {
        return;
    }
    // The names are copied into the call, so the work does not read the list while it runs.
    auto infos = mongo_work(state, [target = mongo::collection_target_new(state.nosql.index_list->database,
                                                                          state.nosql.index_list->collection)](
                                       const mongo::MongoClient& client) {
        return mongo::mongo_index_infos(client, target);
    });
    // Checked again because the state was handed to mongo_work in between, and the list is about
    // to be dereferenced.
    if (!state.nosql.index_list) {
        return;
    }
    auto& list = *state.nosql.index_list;
    if (!infos) {
        list.indexes.clear();
        list.error = infos.error();
        return;
    }
    list.indexes = std::move(*infos);
    // Keeps the selection within the new list: 4 becomes 2 when three indexes remain. The empty
    // case is separate because size() - 1 would wrap around.
    list.selected = list.indexes.empty() ? 0 : std::min(list.selected, list.indexes.size() - 1);
    list.error.reset();
}

void open_index_list(AppState& state) {
    const auto kind = state.connection ? std::optional(state.connection->db_type())
                                       : (state.active_connection ? std::optional(state.active_connection->db_type)
                                                                  : std::nullopt);
    if (kind == cfg::DbType::Redis) {
        set_status_message(state, fmt::format("Pas de schéma ni d'index pour {}", "Redis"));
        return;
    }
    const auto target = selected_collection(state);
    if (!target) {
        set_status_message(state, "Sélectionner une collection (pas une base)");
        return;
    }
    // The list must exist before it is loaded, since load_mongo_indexes takes the database and
    // collection from it.
    state.nosql.index_list = IndexListState{target->first, target->second, {}, std::nullopt, 0};
    state.modal = TuiModal::IndexList;
    load_mongo_indexes(state);
}

NoSqlFormState new_index_form(const std::string& database, const std::string& collection) {
    // Only builds the form; the caller shows it. The field order is the one submit_create_index
    // reads, and "non" is the starting choice for both flags.
    return NoSqlFormState{fmt::format("Nouvel index sur {}.{}", database, collection),
                          {field("Clés", "", "{champ: 1}"), field("Nom", "", "automatique"),
                           field("Unique", "non", "", {"non", "oui"}), field("Sparse", "non", "", {"non", "oui"}),
                           field("TTL (s)", "", "aucun"), field("Filtre partiel", "", "{champ: {$exists: true}}")},
                          form_kind::CreateIndex{database, collection},
                          0,
                          0};
}

void open_new_key_form(AppState& state) {
    const auto db = state.selected_table.first < state.schemas.size()
                        ? redis::parse_db_index(state.schemas[state.selected_table.first].name)
                        : std::nullopt;
    if (!db) {
        set_status_message(state, "Sélectionner une base (db0…)");
        return;
    }
    // The type choices are the names key_value accepts, so a new type has to be added in both
    // places.
    state.nosql.form = NoSqlFormState{
        fmt::format("Nouvelle clé dans db{}", *db),
        {field("Clé", "", "user:42"),
         field("Type", "string", "", {"string", "list", "set", "zset", "hash", "stream"}),
         field("Valeur", "", "texte ; JSON pour les autres types"), field("TTL (s)", "", "persistante")},
        form_kind::NewKey{*db},
        0,
        0};
    state.modal = TuiModal::NoSqlForm;
}

void open_key_pattern_prompt(AppState& state) {
    const std::size_t schema = state.selected_table.first;
    const auto db = schema < state.schemas.size() ? redis::parse_db_index(state.schemas[schema].name) : std::nullopt;
    if (!db) {
        return;
    }
    const auto found = state.nosql.redis_browsers.find(*db);
    const std::string pattern = found == state.nosql.redis_browsers.end() ? "*" : found->second.pattern;
    // Keeps the schema's index rather than the database number, because list_redis_keys takes the
    // former. The last number is the length of the pattern already filled in; forms with an empty
    // first field pass 0.
    state.nosql.form = NoSqlFormState{fmt::format("Clés de db{} (motif SCAN)", *db),
                                      {field("Motif", pattern, "*")},
                                      form_kind::KeyPattern{schema},
                                      0,
                                      pattern.size()};
    state.modal = TuiModal::NoSqlForm;
}

void close_nosql_form(AppState& state) {
    // Worked out before the reset, since it depends on the kind of the form about to disappear.
    // Only an index form returns to the list, and only while that list exists.
    const bool back_to_list =
        state.nosql.form && std::holds_alternative<form_kind::CreateIndex>(state.nosql.form->kind) &&
        state.nosql.index_list;
    state.nosql.form.reset();
    if (back_to_list) {
        state.modal = TuiModal::IndexList;
    } else {
        close_modal(state);
    }
}

void drop_mongo_index(AppState& state, const std::string& database, const std::string& collection,
                      const std::string& name) {
    // Replaces the question with the list it came from before any work, so every way out below
    // leaves the right modal behind.
    state.modal = state.nosql.index_list ? TuiModal::IndexList : TuiModal::None;
    if (!state.connection) {
        return;
    }
    if (state.debug) {
        close_modal(state);
        show_generated_query(state, mongo::format_shell_command(mongo::ShellCommand{
                                        mongo::shell::DropIndex{collection, mongo::BsonValue::from_utf8(name)}}));
        set_console_scope(state, database);
        set_status_message(state, kDebugStatus);
        return;
    }
    auto dropped = mongo_work(state, [&](const mongo::MongoClient& client) {
        return mongo::mongo_drop_index(client, mongo::collection_target_new(database, collection), name);
    });
    set_status_message(state, dropped ? fmt::format("Index {} supprimé", name)
                                      : fmt::format("Suppression de l'index {} : {}", name, dropped.error()));
    // Runs after a failure too, so the list shows what the server really holds. It leaves the
    // status alone, so the message above remains.
    load_mongo_indexes(state);
}

void submit_nosql_form(AppState& state) {
    if (!state.nosql.form) {
        return;
    }
    // Without a connection nothing can be submitted, so the form is closed; the handlers below
    // count on the connection being there.
    if (!state.connection) {
        close_nosql_form(state);
        return;
    }
    // Copied because the handlers close the form while they still use the database, collection or
    // schema held in it.
    const NoSqlFormKind kind = state.nosql.form->kind;
    if (const auto* pattern = std::get_if<form_kind::KeyPattern>(&kind)) {
        // The text is copied before the modal closes, as it belongs to the form.
        const std::string text = state.nosql.form->fields[0].value;
        close_modal(state);
        list_redis_keys(state, text, pattern->schema);
    } else if (const auto* key = std::get_if<form_kind::NewKey>(&kind)) {
        submit_new_key(state, key->db);
    } else {
        // std::get throws for any kind other than CreateIndex, so a new form kind needs its own
        // branch before this one.
        submit_create_index(state, std::get<form_kind::CreateIndex>(kind));
    }
}

}  // namespace ql::tui
