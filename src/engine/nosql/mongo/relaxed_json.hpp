// Documents as the relaxed Extended JSON of the transfer files, written here rather than by
// libbson so that what is exported reads back as it was: 64-bit integers keep their type
// ({"$numberLong": …}, which relaxed readers accept), dates outside 1970–9999 take the
// canonical {"$date": {"$numberLong": …}} form, and a string that is not UTF-8 (which JSON
// cannot hold unchanged) is refused with its field instead of being written empty.
#pragma once

#include <bson/bson.h>

#include <expected>
#include <string>

namespace ql::engine::nosql::mongo {

// The field path ("a.b.3") of the first string or key that is not UTF-8.
struct NotUtf8 {
    std::string path;
};

// Appends the compact JSON of the document (one line, no blanks).
[[nodiscard]] std::expected<void, NotUtf8> append_document_json(std::string& out, const bson_t& document);
[[nodiscard]] std::expected<void, NotUtf8> append_value_json(std::string& out, const bson_value_t& value);

// "chaîne non UTF-8 dans le champ « {} » …": why a document cannot be written as JSON.
[[nodiscard]] std::string not_utf8_message(const NotUtf8& bad);

}  // namespace ql::engine::nosql::mongo
