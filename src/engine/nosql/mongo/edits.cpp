/*
 * Turns grid changes into per-document operations and runs them against a collection. Each changed
 * or deleted row is first matched by its displayed texts to one source document, whose `_id` then
 * addresses the write. Edited texts are converted with the stored value as the guide to the wanted
 * type. Building touches no server and yields nothing but an error when one change is refused,
 * while applying has no rollback. A caller can therefore record the prefix that was written and
 * subtract it from the list before a retry.
 */
#include "engine/nosql/mongo/edits.hpp"

#include <algorithm>
#include <iterator>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/marks.hpp"
#include "base/text.hpp"
#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "engine/sql/scan_chars.hpp"

namespace ql::engine::nosql::mongo {

namespace {

// Used when the whole grid lacks an `_id` column. `NO_ID_TEXT` covers the other case, where the
// column exists but this row's document has no such field.
constexpr std::string_view NO_ID_COLUMN = "pas de colonne _id : modification impossible";

// An ObjectId is 12 bytes, written as 24 hex digits. Callers use this as the gate in front of
// `oid_value`.
bool is_hex24(std::string_view text) {
    return text.size() == 24 && std::ranges::all_of(text, [](char c) { return base::hex_digit_value(c) >= 0; });
}

// The text must already have passed `is_hex24`, since nothing is checked here. The view is copied
// into a string because the driver wants a terminated C string, and a trimmed view may stop in the
// middle of a longer text.
BsonValue oid_value(std::string_view hex) {
    bson_value_t value{};
    value.value_type = BSON_TYPE_OID;
    bson_oid_init_from_string(&value.value.v_oid, std::string(hex).c_str());
    return BsonValue(value);
}

// Reads a whole decimal integer or nothing. A number that overflows `Int`, or is followed by other
// characters, is refused rather than cut: "12.5" stops at the dot, so `end` is not the end of the
// text.
template <typename Int>
std::optional<Int> read_integer(std::string_view text) {
    // `from_chars` takes a minus but no plus, so the plus is dropped here. Without the second test
    // "+-5" would then pass as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    Int out{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A lone "+" has become empty by now and is refused here.
    if (text.empty() || text == "-" || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return out;
}

// The text read as the stored value's own kind, when it reads so.
std::optional<BsonValue> read_as_kind(const bson_value_t& stored, std::string_view text) {
    // Numbers, booleans, ids and dates ignore outer blanks. The string case below uses the
    // untrimmed `text`, because blanks are part of a string.
    const std::string_view trimmed = sql::scan::trim_white_space(text);
    switch (stored.value_type) {
        case BSON_TYPE_DOUBLE: {
            // The three special doubles are accepted in exactly these spellings.
            if (trimmed == "Infinity") {
                return BsonValue::from_double(std::numeric_limits<double>::infinity());
            }
            if (trimmed == "-Infinity") {
                return BsonValue::from_double(-std::numeric_limits<double>::infinity());
            }
            if (trimmed == "NaN") {
                return BsonValue::from_double(std::numeric_limits<double>::quiet_NaN());
            }
            double d = 0;
            const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), d);
            // `from_chars` also reads forms such as "inf" or "nan". The finite test turns those
            // away, which leaves them to the shell parser in `cell_text_to_bson`.
            if (!trimmed.empty() && error == std::errc() && end == trimmed.data() + trimmed.size() &&
                std::isfinite(d)) {
                return BsonValue::from_double(d);
            }
            return std::nullopt;
        }
        case BSON_TYPE_UTF8:
            // A string field accepts whatever was typed, so 12 entered over a string stays the
            // string "12" and never becomes a number.
            return BsonValue::from_utf8(text);
        case BSON_TYPE_BOOL:
            if (trimmed == "true" || trimmed == "false") {
                return BsonValue::from_bool(trimmed == "true");
            }
            return std::nullopt;
        case BSON_TYPE_INT32:
            // A number too large for 32 bits gives nothing here. The caller then tries shell
            // syntax, which may pick another type.
            if (auto n = read_integer<std::int32_t>(trimmed)) {
                return BsonValue::from_int32(*n);
            }
            return std::nullopt;
        case BSON_TYPE_INT64:
            if (auto n = read_integer<std::int64_t>(trimmed)) {
                return BsonValue::from_int64(*n);
            }
            return std::nullopt;
        case BSON_TYPE_OID:
            if (is_hex24(trimmed)) {
                return oid_value(trimmed);
            }
            return std::nullopt;
        case BSON_TYPE_DATE_TIME:
            if (auto millis = parse_iso_date(trimmed)) {
                bson_value_t value{};
                value.value_type = BSON_TYPE_DATE_TIME;
                value.value.v_datetime = *millis;
                return BsonValue(value);
            }
            return std::nullopt;
        case BSON_TYPE_DECIMAL128: {
            bson_value_t value{};
            value.value_type = BSON_TYPE_DECIMAL128;
            if (!trimmed.empty() &&
                bson_decimal128_from_string_w_len(trimmed.data(), static_cast<int>(trimmed.size()),
                                                  &value.value.v_decimal128)) {
                return BsonValue(value);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// The _id of the row's document; a document without one cannot be addressed safely.
std::expected<BsonValue, std::string> document_id(const BsonDoc& document) {
    // The value is read through an iterator into `document`, so the document has to stay alive
    // during this call.
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &document.get(), "_id")) {
        return std::unexpected(std::string(NO_ID_TEXT));
    }
    return BsonValue(*bson_iter_value(&it));
}

// `document` points into the caller's vector, so it holds only while that vector is neither
// changed nor destroyed.
struct Addressed {
    const BsonDoc* document;
    BsonValue id;
};

// The document a row (as last shown) stands for, and its _id.
std::expected<Addressed, std::string> addressed_row(const records::QueryResult& grid,
                                                    const std::vector<BsonDoc>& documents,
                                                    std::size_t id_column,
                                                    const std::vector<std::string>& cells) {
    // The row must match exactly one document before its `_id` is read. Taking the id from the
    // cell text would lose its type: the number 1 and the string "1" look the same in the grid.
    auto document = check_duplicate_ids(grid, documents, id_column, cells);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    auto id = document_id(**document);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    return Addressed{*document, std::move(*id)};
}

}  // namespace

// The text is tried as a mark, then as the stored kind, then as shell syntax, and last as a plain
// string. For example, "2" over a stored double gives 2.0, while "12.5" over a stored int fails as
// an integer and becomes a double.
std::expected<std::optional<BsonValue>, std::string> cell_text_to_bson(const bson_value_t* stored,
                                                                      std::string_view text) {
    // Both marks are compared before the type is considered. Otherwise a string field would take
    // the mark as ordinary text.
    if (text == base::NULL_MARK) {
        return BsonValue::null();
    }
    if (text == base::ABSENT_MARK) {
        return std::nullopt;
    }
    if (stored != nullptr) {
        if (auto own = read_as_kind(*stored, text)) {
            return std::move(*own);
        }
    }
    auto parsed = parse_shell_value(text);
    if (parsed) {
        return std::move(*parsed);
    }
    // A field with a real type refuses unreadable text, so "twelve" over an int is an error and
    // does not silently change the field to a string. A missing or null field has no type to
    // protect and falls through to the string below.
    if (stored != nullptr && stored->value_type != BSON_TYPE_NULL) {
        return std::unexpected(
            fmt::format("valeur invalide pour un champ {} : {}", bson_type_name(*stored), parsed.error().message));
    }
    return BsonValue::from_utf8(text);
}

// Finds the source document by comparing whole rows, and reports a second match as an error. The
// id column serves the range check and the messages, not the search. Every call scans the grid, so
// the cost grows with rows times changes.
std::expected<const BsonDoc*, std::string> check_duplicate_ids(const records::QueryResult& grid,
                                                               const std::vector<BsonDoc>& documents,
                                                               std::size_t id_column,
                                                               const std::vector<std::string>& cells) {
    if (id_column >= cells.size()) {
        return std::unexpected(std::string("ligne incomplète"));
    }
    // The size is compared too, so a shorter or longer row is no match.
    const auto same = [&](const records::RowView row) {
        return row.size() == cells.size() && std::ranges::equal(row, cells);
    };
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < grid.rows.size(); ++i) {
        if (!same(grid.rows[i])) {
            continue;
        }
        // Two documents can show the same texts and still differ in type, for example `{_id: 1}`
        // and `{_id: '1'}`. Picking the first one could write to the wrong document, so the search
        // goes on after a match and refuses here.
        if (found) {
            return std::unexpected(fmt::format(
                "plusieurs documents s'affichent à l'identique (_id {}) :              modifier par la console ou "
                "l'éditeur JSON",
                cells[id_column]));
        }
        found = i;
    }
    // Row and document share one index, so a grid with more rows than documents is caught before
    // the access.
    if (!found || *found >= documents.size()) {
        return std::unexpected(fmt::format("document introuvable (_id {})", cells[id_column]));
    }
    return &documents[*found];
}

std::expected<std::vector<DocumentEdit>, std::string> build_mongo_edits(const records::QueryResult& grid,
                                                                        const std::vector<BsonDoc>& documents,
                                                                        const records::RowChanges& changes) {
    std::optional<std::size_t> id_column;
    for (std::size_t i = 0; i < grid.columns.size(); ++i) {
        if (grid.columns[i].name == "_id") {
            id_column = i;
            break;
        }
    }
    std::vector<DocumentEdit> edits;
    // Checked ahead of the loop because the loop dereferences `id_column`. Inserts do not need the
    // column, and deletes make their own check.
    if (!changes.updates.empty() && !id_column) {
        return std::unexpected(std::string(NO_ID_COLUMN));
    }
    for (const auto& [before, after] : changes.updates) {
        auto row = addressed_row(grid, documents, *id_column, before);
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        const BsonDoc* const document = row->document;
        const BsonValue* const id = &row->id;
        // The shortest of the three lengths bounds the loop, so cells without a column or a
        // counterpart are ignored.
        const std::size_t width = std::min({grid.columns.size(), before.size(), after.size()});
        for (std::size_t c = 0; c < width; ++c) {
            // Unchanged cells produce no edit. Each changed cell gives its own operation, so three
            // changed cells in a row become three separate writes.
            if (before[c] == after[c]) {
                continue;
            }
            const std::string& name = grid.columns[c].name;
            if (c == *id_column) {
                return std::unexpected(std::string("_id n'est pas modifiable"));
            }
            // In an update document MongoDB reads "x.y" as field y inside x, and a leading "$" as
            // an operator. Such a name would not reach the top-level field shown in the column.
            if (name.find('.') != std::string::npos || name.starts_with('$')) {
                return std::unexpected(fmt::format(
                    "le champ « {} » ne se modifie pas dans la grille (nom avec « . » ou « $ ») :                      "
                    "utiliser l'éditeur JSON",
                    name));
            }
            // The value comes from the document and not from the cell, as the text alone does not
            // tell its type. A field the document lacks leaves `stored` null.
            bson_iter_t it;
            const bson_value_t* stored =
                bson_iter_init_find(&it, &document->get(), name.c_str()) ? bson_iter_value(&it) : nullptr;
            auto value = cell_text_to_bson(stored, after[c]);
            if (!value) {
                return std::unexpected(fmt::format("{} : {}", name, value.error()));
            }
            if (*value) {
                // The id is copied because later cells of the same row need it again.
                edits.emplace_back(edit::SetField{name, *id, std::move(**value)});
            } else if (stored != nullptr) {
                edits.emplace_back(edit::UnsetField{name, *id});
            }
        }
    }
    for (const auto& row : changes.inserts) {
        BsonDoc document;
        const std::size_t width = std::min(grid.columns.size(), row.size());
        for (std::size_t c = 0; c < width; ++c) {
            // An unset cell leaves the field out of the new document, which differs from a cell
            // holding the null mark.
            if (!row[c]) {
                continue;
            }
            const std::string& name = grid.columns[c].name;
            const std::string_view trimmed = sql::scan::trim_white_space(*row[c]);
            std::optional<BsonValue> value;
            // A bare 24-digit hex text in the `_id` column becomes an ObjectId. There is no stored
            // value to show the type, so the general conversion would not know that an id was
            // meant.
            if (id_column && c == *id_column && is_hex24(trimmed)) {
                value = oid_value(trimmed);
            } else {
                auto converted = cell_text_to_bson(nullptr, *row[c]);
                if (!converted) {
                    return std::unexpected(fmt::format("{} : {}", name, converted.error()));
                }
                value = std::move(*converted);
            }
            // The absent mark gives no value and the field is skipped.
            if (value && !append_value(document.raw(), name, value->get())) {
                return std::unexpected(fmt::format("{} : nom de champ refusé", name));
            }
        }
        edits.emplace_back(edit::InsertDocument{std::move(document)});
    }
    for (const auto& cells : changes.deletes) {
        if (!id_column) {
            return std::unexpected(std::string(NO_ID_COLUMN));
        }
        auto row = addressed_row(grid, documents, *id_column, cells);
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        // The row is not used again, so its id can be moved, unlike in the updates above.
        edits.emplace_back(edit::DeleteDocument{std::move(row->id)});
    }
    return edits;
}

namespace {

// Matches on the typed id taken from the document, so the number 1 does not select the string "1".
BsonDoc id_filter(const BsonValue& id) {
    BsonDoc filter;
    (void)append_value(filter.raw(), "_id", id.get());
    return filter;
}

// A missing or non-numeric count reads as 0, which `apply_one` treats as no document reached.
std::int64_t reply_int(const bson_t& reply, const char* key) {
    bson_iter_t it;
    return bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}

// One edit; the error text when it failed or reached no document.
std::expected<void, std::string> apply_one(mongoc_collection_t* collection, const DocumentEdit& edit) {
    DriverReply reply;
    bson_error_t error{};
    const BsonValue* id = nullptr;
    // Updates are judged by matches and not by modifications: setting a field to the value it
    // already has matches 1 and modifies 0, and is still a success.
    const char* counted = "matchedCount";
    bool ok = std::visit(
        [&](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, edit::SetField> || std::is_same_v<T, edit::UnsetField>) {
                // `id` points into `edit`, which outlives the visit. An insert leaves it null, and
                // that switches off the count check below.
                id = &held.id;
                BsonDoc update;
                bson_t inner;
                if constexpr (std::is_same_v<T, edit::SetField>) {
                    BSON_APPEND_DOCUMENT_BEGIN(update.raw(), "$set", &inner);
                    (void)append_value(&inner, held.field, held.value.get());
                } else {
                    BSON_APPEND_DOCUMENT_BEGIN(update.raw(), "$unset", &inner);
                    // The server ignores the value given to `$unset`; only the field name counts.
                    bson_append_utf8(&inner, held.field.data(), static_cast<int>(held.field.size()), "", 0);
                }
                // The nested document must be closed before `update` is handed to the driver.
                bson_append_document_end(update.raw(), &inner);
                // The temporary filter lives until the end of the full expression, hence for the
                // whole driver call.
                return mongoc_collection_update_one(collection, &id_filter(held.id).get(), &update.get(), nullptr,
                                                    &reply.doc, &error);
            } else if constexpr (std::is_same_v<T, edit::ReplaceDocument>) {
                id = &held.id;
                return mongoc_collection_replace_one(collection, &id_filter(held.id).get(), &held.document.get(),
                                                     nullptr, &reply.doc, &error);
            } else if constexpr (std::is_same_v<T, edit::InsertDocument>) {
                return mongoc_collection_insert_one(collection, &held.document.get(), nullptr, &reply.doc, &error);
            } else {
                id = &held.id;
                counted = "deletedCount";
                return mongoc_collection_delete_one(collection, &id_filter(held.id).get(), nullptr, &reply.doc,
                                                    &error);
            }
        },
        edit);
    if (!ok) {
        return std::unexpected(mongo_error_message(error, &reply.doc));
    }
    // The driver reports success when a filter matches nothing. This test turns a document deleted
    // in the meantime into an error.
    if (id != nullptr && reply_int(reply.doc, counted) == 0) {
        return std::unexpected(
            fmt::format("document introuvable (_id {})", format_shell_value(id->get(), ShellPrintMode::Compact)));
    }
    return {};
}

}  // namespace

std::expected<std::size_t, std::string> mongo_apply_edits(const MongoClient& client, const CollectionTarget& target,
                                                        const std::vector<DocumentEdit>& edits, std::size_t* applied) {
    // The lease is declared before the collection, so the collection is released first. A
    // libmongoc collection must not outlive its client.
    const auto lease = client.lease();
    const CollectionPtr collection(
        mongoc_client_get_collection(lease.get(), target.database.c_str(), target.collection.c_str()));
    std::size_t count = 0;
    for (const DocumentEdit& edit : edits) {
        // `count` is raised only after a success, so on failure it is also the index of the failed
        // edit.
        if (auto done = apply_one(collection.get(), edit); !done) {
            if (applied != nullptr) {
                *applied = count;
            }
            // French uses the singular for 0 and 1: "1 modification appliquée", but "2
            // modifications appliquées".
            const char* s = count > 1 ? "s" : "";
            return std::unexpected(fmt::format("{} modification{} appliquée{}, échec : {}", count, s, s, done.error()));
        }
        ++count;
    }
    if (applied != nullptr) {
        *applied = count;
    }
    return count;
}

// Matching is by full equality of kind, id, field and value. With two identical inserts and one
// written, one remains to be sent. A written edit without an equal is ignored, and the rest keep
// their order.
std::vector<DocumentEdit> edits_not_yet_written(std::vector<DocumentEdit> edits,
                                                const std::vector<DocumentEdit>& written) {
    for (const DocumentEdit& done : written) {
        if (const auto same = std::ranges::find(edits, done); same != edits.end()) {
            edits.erase(same);
        }
    }
    return edits;
}

void keep_written_edits(std::vector<DocumentEdit>& written, std::vector<DocumentEdit> sent, std::size_t applied) {
    // The minimum keeps `resize` from growing the list, which would add default-made edits that
    // were never sent. With five sent and two applied, the first two are kept.
    sent.resize(std::min(applied, sent.size()));
    written.insert(written.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
}

}  // namespace ql::engine::nosql::mongo
