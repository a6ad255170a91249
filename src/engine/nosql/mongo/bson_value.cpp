/*
 * Implements the copy, move, comparison and conversion rules of the two owning BSON handles. A
 * document is always a heap pointer that is never null, and a value is a record whose payload may
 * sit on the heap. Borrowed bytes are only wrapped for the length of a call and deep-copied before
 * it returns. Comparing two values goes through documents: both are appended under one key and the
 * bytes compared.
 */
#include "engine/nosql/mongo/bson_value.hpp"

#include <cstring>
#include <utility>

namespace ql::engine::nosql::mongo {

namespace {

// Keys are length-counted here; libbson's appenders take an int length.
int key_length(std::string_view key) {
    return static_cast<int>(key.size());
}

}  // namespace

bool append_value(bson_t* doc, std::string_view key, const bson_value_t& value) {
    if (key.find('\0') != std::string_view::npos) {
        return false;  // BSON keys end at NUL; the key would be cut short
    }
    // The explicit length means the key needs no terminating NUL, so a slice of a longer text
    // works.
    return bson_append_value(doc, key.data(), key_length(key), &value);
}

BsonDoc::BsonDoc() : doc_(bson_new()) {}

BsonDoc::BsonDoc(const bson_t& doc) : doc_(bson_copy(&doc)) {}

BsonDoc::BsonDoc(const BsonDoc& other) : doc_(bson_copy(other.doc_)) {}

// The source receives a fresh empty document, so it stays usable and its destructor still has
// something valid to free.
BsonDoc::BsonDoc(BsonDoc&& other) noexcept : doc_(std::exchange(other.doc_, bson_new())) {}

BsonDoc& BsonDoc::operator=(const BsonDoc& other) {
    if (this != &other) {
        // The copy is taken before the old document is freed.
        bson_t* copy = bson_copy(other.doc_);
        bson_destroy(doc_);
        doc_ = copy;
    }
    return *this;
}

BsonDoc& BsonDoc::operator=(BsonDoc&& other) noexcept {
    // The old document moves into the source and is freed when the source is destroyed.
    std::swap(doc_, other.doc_);
    return *this;
}

BsonDoc::~BsonDoc() {
    bson_destroy(doc_);
}

// Looks at top-level keys only and compares whole keys, case included. A document that cannot be
// iterated counts as having no keys.
bool BsonDoc::has_key(std::string_view key) const {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, doc_)) {
        return false;
    }
    while (bson_iter_next(&iter)) {
        if (std::string_view(bson_iter_key(&iter), bson_iter_key_len(&iter)) == key) {
            return true;
        }
    }
    return false;
}

// Compares encoded bytes, so field order and number types matter: {a: 1, b: 2} differs from {b: 2,
// a: 1}, and an int32 1 differs from a double 1.0. Checking the length first keeps memcmp inside
// both buffers.
bool BsonDoc::operator==(const BsonDoc& other) const {
    return doc_->len == other.doc_->len &&
           std::memcmp(bson_get_data(doc_), bson_get_data(other.doc_), doc_->len) == 0;
}

BsonValue::BsonValue() noexcept : value_{} {
    value_.value_type = BSON_TYPE_NULL;
}

BsonValue::BsonValue(const bson_value_t& value) : value_{} {
    bson_value_copy(&value, &value_);
}

BsonValue::BsonValue(const BsonValue& other) : value_{} {
    bson_value_copy(&other.value_, &value_);
}

BsonValue::BsonValue(BsonValue&& other) noexcept : value_(other.value_) {
    // Resetting the source to null leaves one owner for the payload, which would otherwise be
    // freed twice.
    other.value_ = {};
    other.value_.value_type = BSON_TYPE_NULL;
}

BsonValue& BsonValue::operator=(const BsonValue& other) {
    if (this != &other) {
        bson_value_t copy{};
        bson_value_copy(&other.value_, &copy);
        bson_value_destroy(&value_);
        value_ = copy;
    }
    return *this;
}

BsonValue& BsonValue::operator=(BsonValue&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
}

BsonValue::~BsonValue() {
    bson_value_destroy(&value_);
}

// An array comes back as a document keyed "0", "1" and so on. An empty result is ambiguous, so
// test type() first when the difference matters.
BsonDoc BsonValue::as_doc() const {
    if (value_.value_type != BSON_TYPE_DOCUMENT && value_.value_type != BSON_TYPE_ARRAY) {
        return {};
    }
    bson_t view;
    if (!bson_init_static(&view, value_.value.v_doc.data, value_.value.v_doc.data_len)) {
        return {};
    }
    // The view only borrows this value's bytes; the returned document owns a copy.
    return BsonDoc(view);
}

// With array set, the keys should already be "0", "1" and so on, since they are neither checked
// nor renumbered.
BsonValue BsonValue::from_doc(const BsonDoc& doc, bool array) {
    bson_value_t v{};
    v.value_type = array ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
    // The cast only satisfies the non-const field; the constructor below copies the bytes without
    // writing to them.
    v.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(&doc.get()));
    v.value.v_doc.data_len = doc.get().len;
    return BsonValue(v);
}

BsonValue BsonValue::from_utf8(std::string_view text) {
    bson_value_t v{};
    v.value_type = BSON_TYPE_UTF8;
    v.value.v_utf8.str = const_cast<char*>(text.data());
    // The length is passed along, so the text may contain NUL and need not end with one.
    v.value.v_utf8.len = static_cast<uint32_t>(text.size());
    return BsonValue(v);
}

// Numbers and booleans live inside the record itself, so these factories fill it in place with no
// heap payload.
BsonValue BsonValue::from_int32(std::int32_t n) {
    BsonValue out;
    out.value_.value_type = BSON_TYPE_INT32;
    out.value_.value.v_int32 = n;
    return out;
}

BsonValue BsonValue::from_int64(std::int64_t n) {
    BsonValue out;
    out.value_.value_type = BSON_TYPE_INT64;
    out.value_.value.v_int64 = n;
    return out;
}

BsonValue BsonValue::from_double(double d) {
    BsonValue out;
    out.value_.value_type = BSON_TYPE_DOUBLE;
    out.value_.value.v_double = d;
    return out;
}

BsonValue BsonValue::from_bool(bool b) {
    BsonValue out;
    out.value_.value_type = BSON_TYPE_BOOL;
    out.value_.value.v_bool = b;
    return out;
}

BsonValue BsonValue::null() {
    return {};
}

// Type and content must both match, and doubles compare by bits, so 0.0 and -0.0 differ. A value
// that cannot be appended equals nothing, itself included.
bool BsonValue::operator==(const BsonValue& other) const {
    BsonDoc a;
    BsonDoc b;
    if (!append_value(a.raw(), "v", value_) || !append_value(b.raw(), "v", other.value_)) {
        return false;
    }
    return a == b;
}

}  // namespace ql::engine::nosql::mongo
