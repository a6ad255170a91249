// Owning C++ handles over libbson's document and value records, so parsed commands and
// values can be copied, compared and destroyed like any other value.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ql::engine::nosql::mongo {

// A BSON document on the heap (a bson_t must not be moved once it has grown).
class BsonDoc {
public:
    BsonDoc();
    // Copies the document's bytes.
    explicit BsonDoc(const bson_t& doc);
    BsonDoc(const BsonDoc& other);
    BsonDoc(BsonDoc&& other) noexcept;
    BsonDoc& operator=(const BsonDoc& other);
    BsonDoc& operator=(BsonDoc&& other) noexcept;
    ~BsonDoc();

    [[nodiscard]] const bson_t& get() const noexcept { return *doc_; }
    [[nodiscard]] bson_t* raw() noexcept { return doc_; }
    [[nodiscard]] bool empty() const noexcept { return bson_count_keys(doc_) == 0; }
    [[nodiscard]] bool has_key(std::string_view key) const;

    bool operator==(const BsonDoc& other) const;

private:
    bson_t* doc_;
};

// One BSON value of any type, owning its bytes.
class BsonValue {
public:
    BsonValue() noexcept;
    // Deep copy of a value that may borrow another document's bytes.
    explicit BsonValue(const bson_value_t& value);
    BsonValue(const BsonValue& other);
    BsonValue(BsonValue&& other) noexcept;
    BsonValue& operator=(const BsonValue& other);
    BsonValue& operator=(BsonValue&& other) noexcept;
    ~BsonValue();

    [[nodiscard]] const bson_value_t& get() const noexcept { return value_; }
    [[nodiscard]] bson_type_t type() const noexcept { return value_.value_type; }
    // The document or array this value holds, as a document (empty for other types).
    [[nodiscard]] BsonDoc as_doc() const;

    static BsonValue from_doc(const BsonDoc& doc, bool array = false);
    static BsonValue from_utf8(std::string_view text);
    static BsonValue from_int32(std::int32_t v);
    static BsonValue from_int64(std::int64_t v);
    static BsonValue from_double(double v);
    static BsonValue from_bool(bool v);
    static BsonValue null();

    bool operator==(const BsonValue& other) const;

private:
    bson_value_t value_;
};

// Appends a value under `key`; false when libbson refuses (a key holding NUL, size limit).
[[nodiscard]] bool append_value(bson_t* doc, std::string_view key, const bson_value_t& value);

}  // namespace ql::engine::nosql::mongo
