/*
 * Turns the fields of the index form into a create request, and listed indexes into the texts
 * their rows show. `index_create_request` checks the form and stops at the first refusal, whose
 * message goes back to the caller; nothing here changes the dialog or talks to the server. The
 * text helpers and the rule for the drop bin only read what they are given, so the view can call
 * them while it draws.
 */
#include "gui/dialogs/mongo_index/mongo_index.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/scan_chars.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ql::gui::dialogs {

// Gives a view, not a copy: the field it was taken from must outlive the result and stay unchanged
// meanwhile.
std::string_view index_form::trimmed(std::string_view text) { return engine::sql::scan::trim_white_space(text); }

namespace {

namespace mongo = engine::nosql::mongo;
namespace nw = worker::nosql_write;
using index_form::trimmed;

constexpr std::string_view KEYS_REQUIRED = "Clés obligatoires, par exemple { email: 1 }";

}  // namespace

MongoIndexDialog new_index_dialog(std::string connection, std::string db, std::string collection) {
    MongoIndexDialog dialog;
    dialog.connection = std::move(connection);
    dialog.db = std::move(db);
    dialog.collection = std::move(collection);
    return dialog;
}

// The fields are checked in the order keys, partial filter, TTL, and the first bad one decides the
// message. The dialog is const and its texts are parsed, not moved out, so a refused form keeps
// what was typed.
std::expected<worker::NosqlWriteRequest, std::string> index_create_request(const MongoIndexDialog& d) {
    if (trimmed(d.keys).empty()) {
        return std::unexpected(std::string(KEYS_REQUIRED));
    }
    auto keys = mongo::parse_shell_document(d.keys);
    if (!keys) {
        return std::unexpected(fmt::format("Clés : {}", keys.error().message));
    }
    // "{}" is neither blank nor a parse error, so it needs its own test to get the same message as
    // an empty field.
    if (keys->empty()) {
        return std::unexpected(std::string(KEYS_REQUIRED));
    }
    // Parsed before the options are built, so a bad filter is reported ahead of a bad TTL, but
    // appended last, after the TTL.
    std::optional<mongo::BsonDoc> filter;
    if (!trimmed(d.partial_filter).empty()) {
        auto parsed = mongo::parse_shell_document(d.partial_filter);
        if (!parsed) {
            return std::unexpected(fmt::format("Filtre partiel : {}", parsed.error().message));
        }
        filter = std::move(*parsed);
    }
    mongo::BsonDoc options;
    // A blank name is left out of the options altogether. The length is passed because a view need
    // not end with a null; the -1 lets libbson measure the literal key itself.
    if (const auto name = trimmed(d.name); !name.empty()) {
        bson_append_utf8(options.raw(), "name", -1, name.data(), static_cast<int>(name.size()));
    }
    // Only ticked flags are written: an unticked one is absent, not false.
    for (const auto& [flag, key] : {std::pair{d.unique, "unique"}, {d.sparse, "sparse"}, {d.hidden, "hidden"}}) {
        if (flag) {
            bson_append_bool(options.raw(), key, -1, true);
        }
    }
    if (const auto ttl = trimmed(d.ttl); !ttl.empty()) {
        std::int64_t seconds = -1;
        // `from_chars` stops at the first character that is no digit, so the end must be checked
        // too: "3j" reads 3 and stops before the j, which refuses it. "-1" is read whole and
        // refused by the sign, a number too big for 64 bits by the error code, and 0 passes.
        const auto [end, error] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), seconds);
        if (error != std::errc{} || end != ttl.data() + ttl.size() || seconds < 0) {
            return std::unexpected(std::string("TTL : un nombre de secondes (0 ou plus)"));
        }
        mongo::set_ttl_index_option(options, seconds);
    }
    if (filter) {
        bson_append_document(options.raw(), "partialFilterExpression", -1, &filter->get());
    }
    return nw::CreateIndex{d.db, d.collection, std::move(*keys), std::move(options)};
}

std::string index_keys_text(const mongo::BsonDoc& keys) {
    std::string out;
    bson_iter_t it;
    // A document that cannot be iterated gives an empty text.
    if (!bson_iter_init(&it, &keys.get())) {
        return out;
    }
    while (bson_iter_next(&it)) {
        const bson_value_t* value = bson_iter_value(&it);
        std::string shown;
        // Numbers skip the shell printer so that a 64-bit 2 reads "2" and not as a typed value;
        // types without a case of their own go through it in its compact form.
        switch (value->value_type) {
        case BSON_TYPE_DOUBLE: shown = fmt::format("{}", value->value.v_double); break;
        case BSON_TYPE_INT32: shown = fmt::format("{}", value->value.v_int32); break;
        case BSON_TYPE_INT64: shown = fmt::format("{}", value->value.v_int64); break;
        case BSON_TYPE_UTF8:
            shown = fmt::format("\"{}\"", std::string_view(value->value.v_utf8.str, value->value.v_utf8.len));
            break;
        default: shown = mongo::format_shell_value(*value, mongo::ShellPrintMode::Compact); break;
        }
        out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", bson_iter_key(&it), shown);
    }
    return out;
}

std::string index_options_text(const mongo::IndexInfo& index) {
    std::vector<std::string> tags;
    if (index.unique) {
        tags.emplace_back("unique");
    }
    if (index.sparse) {
        tags.emplace_back("sparse");
    }
    // Tests that a delay is present, not its value, so a delay of 0 is shown as "TTL 0 s".
    if (index.expire_after_seconds) {
        tags.push_back(fmt::format("TTL {} s", *index.expire_after_seconds));
    }
    if (index.partial_filter_expression) {
        tags.emplace_back("partiel");
    }
    if (index.hidden) {
        tags.emplace_back("caché");
    }
    std::string out;
    for (const auto& t : tags) {
        out += out.empty() ? t : " · " + t;
    }
    return out;
}

IndexDropButton index_drop_button(const MongoIndexDialog& d, const mongo::IndexInfo& index) {
    // Comes before the busy test, so the hover gives the lasting reason even while a job runs. The
    // whole name must match: "_id_1" is an ordinary index.
    if (index.name == "_id_") {
        return IndexDropButton{false, "L'index _id_ ne se supprime pas"};
    }
    return IndexDropButton{!d.busy, "Supprimer l'index"};
}

}  // namespace ql::gui::dialogs
