/*
 * Turns BSON documents and single values into compact JSON text, appended piece by piece to a
 * string the caller owns. A writer built for one call walks a document with an iterator and hands
 * each element to a switch on its BSON type, which calls the document walk again for nested
 * documents and arrays. The writer keeps the dotted path of the field it is in, so the first key
 * or text that is not UTF-8 stops the walk and is reported by its place. After such a failure the
 * output string still holds the text appended so far, which is not complete JSON.
 */
#include "engine/nosql/mongo/relaxed_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "engine/nosql/mongo/print.hpp"

namespace ql::engine::nosql::mongo {

namespace {

// The last millisecond of 9999-12-31: the ISO form is read back only up to there.
constexpr std::int64_t LAST_ISO_MILLIS = 253402300799999;

// Refers to the caller's string, so it must not outlive it. One instance serves one walk: after an
// error `path_` is left on the failing field and would be wrong as the start of another.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // Writes one level and recurses through value(). `array` picks the brackets and drops the
    // keys, so elements "0" and "1" come out as [x,y]. The index keys still go into `path_`: a bad
    // text in the fourth element of a.b is reported as "a.b.3".
    std::expected<void, NotUtf8> document(const bson_t& doc, bool array) {
        bson_iter_t it;
        // Data on which no iterator can start is written as an empty container, which keeps the
        // surrounding JSON well formed.
        if (!bson_iter_init(&it, &doc)) {
            out_ += array ? "[]" : "{}";
            return {};
        }
        out_ += array ? '[' : '{';
        bool first = true;
        while (bson_iter_next(&it)) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
            // The length is noted before the key is added, and resize() below goes back to it.
            // Cutting at the last dot instead would go wrong for a key that contains a dot itself,
            // such as "x.y".
            const std::size_t path_size = path_.size();
            if (!path_.empty()) {
                path_ += '.';
            }
            path_ += key;
            // The key is already in `path_` here, so the error names the key at fault. An array's
            // keys are not written, hence not checked.
            if (!array && !string(key)) {
                return std::unexpected(NotUtf8{path_});
            }
            if (!array) {
                out_ += ':';
            }
            if (auto written = value(*bson_iter_value(&it)); !written) {
                return written;
            }
            path_.resize(path_size);
        }
        out_ += array ? ']' : '}';
        return {};
    }

    // Called by document() for its elements and by append_value_json() for a lone value. In the
    // second case `path_` starts empty, so a bad text directly in that value is reported with an
    // empty path, which document_csv_cells() expects.
    std::expected<void, NotUtf8> value(const bson_value_t& v) {
        switch (v.value_type) {
            case BSON_TYPE_DOUBLE:
                number(v.value.v_double);
                return {};
            case BSON_TYPE_UTF8:
                if (!string(std::string_view(v.value.v_utf8.str, v.value.v_utf8.len))) {
                    return std::unexpected(NotUtf8{path_});
                }
                return {};
            case BSON_TYPE_DOCUMENT:
            case BSON_TYPE_ARRAY: {
                // A view over the bytes held by `v`: nothing is allocated, so there is nothing to
                // destroy.
                bson_t inner;
                if (!bson_init_static(&inner, v.value.v_doc.data, v.value.v_doc.data_len)) {
                    out_ += v.value_type == BSON_TYPE_ARRAY ? "[]" : "{}";
                    return {};
                }
                return document(inner, v.value_type == BSON_TYPE_ARRAY);
            }
            case BSON_TYPE_BINARY:
                // Doubled braces are fmt's way to write one brace. The subtype takes two
                // hexadecimal digits, so 0 gives "00" and 128 gives "80".
                out_ += fmt::format(R"({{"$binary":{{"base64":"{}","subType":"{:02x}"}}}})",
                                    base64_text(v.value.v_binary.data, v.value.v_binary.data_len),
                                    static_cast<unsigned>(v.value.v_binary.subtype));
                return {};
            case BSON_TYPE_UNDEFINED:
                out_ += R"({"$undefined":true})";
                return {};
            case BSON_TYPE_OID:
                out_ += R"({"$oid":")";
                oid(v.value.v_oid);
                out_ += "\"}";
                return {};
            case BSON_TYPE_BOOL:
                out_ += v.value.v_bool ? "true" : "false";
                return {};
            case BSON_TYPE_DATE_TIME: {
                const std::int64_t millis = v.value.v_datetime;
                // The range is tested before any formatting. One millisecond before 1970 gives
                // {"$date":{"$numberLong":"-1"}}, and a date that format_iso_date() declines takes
                // the same form.
                const auto iso = millis >= 0 && millis <= LAST_ISO_MILLIS ? format_iso_date(millis) : std::nullopt;
                if (iso) {
                    out_ += fmt::format(R"({{"$date":"{}"}})", *iso);
                } else {
                    out_ += fmt::format(R"({{"$date":{{"$numberLong":"{}"}}}})", millis);
                }
                return {};
            }
            case BSON_TYPE_NULL:
                out_ += "null";
                return {};
            case BSON_TYPE_REGEX:
                out_ += R"({"$regularExpression":{"pattern":)";
                // Both parts are C strings without a length. A null pointer is written as an empty
                // text, so the two members are present in every regular expression.
                if (!string(v.value.v_regex.regex != nullptr ? v.value.v_regex.regex : "")) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += R"(,"options":)";
                if (!string(v.value.v_regex.options != nullptr ? v.value.v_regex.options : "")) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += "}}";
                return {};
            case BSON_TYPE_DBPOINTER:
                out_ += R"({"$dbPointer":{"$ref":)";
                if (!string(std::string_view(v.value.v_dbpointer.collection, v.value.v_dbpointer.collection_len))) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += R"(,"$id":{"$oid":")";
                oid(v.value.v_dbpointer.oid);
                out_ += "\"}}}";
                return {};
            case BSON_TYPE_CODE:
                out_ += R"({"$code":)";
                if (!string(std::string_view(v.value.v_code.code, v.value.v_code.code_len))) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += '}';
                return {};
            case BSON_TYPE_SYMBOL:
                out_ += R"({"$symbol":)";
                if (!string(std::string_view(v.value.v_symbol.symbol, v.value.v_symbol.len))) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += '}';
                return {};
            case BSON_TYPE_CODEWSCOPE: {
                out_ += R"({"$code":)";
                if (!string(std::string_view(v.value.v_codewscope.code, v.value.v_codewscope.code_len))) {
                    return std::unexpected(NotUtf8{path_});
                }
                out_ += R"(,"$scope":)";
                bson_t scope;
                // The scope is walked with the path of the code field, so a bad text in its
                // variable x is reported as "f.x" for a field f, with no segment for "$scope".
                if (bson_init_static(&scope, v.value.v_codewscope.scope_data, v.value.v_codewscope.scope_len)) {
                    if (auto written = document(scope, false); !written) {
                        return written;
                    }
                } else {
                    out_ += "{}";
                }
                out_ += '}';
                return {};
            }
            case BSON_TYPE_INT32:
                // The one integer type written as a bare number: it fits 32 bits, so a reader
                // gives it the same type back.
                out_ += fmt::format("{}", v.value.v_int32);
                return {};
            case BSON_TYPE_TIMESTAMP:
                out_ += fmt::format(R"({{"$timestamp":{{"t":{},"i":{}}}}})", v.value.v_timestamp.timestamp,
                                    v.value.v_timestamp.increment);
                return {};
            case BSON_TYPE_INT64:
                // Typed: a plain number would read back as a 32-bit integer when it fits one.
                out_ += fmt::format(R"({{"$numberLong":"{}"}})", v.value.v_int64);
                return {};
            case BSON_TYPE_DECIMAL128: {
                // BSON_DECIMAL128_STRING is the buffer size libbson requires for this call.
                char text[BSON_DECIMAL128_STRING];
                bson_decimal128_to_string(&v.value.v_decimal128, text);
                out_ += fmt::format(R"({{"$numberDecimal":"{}"}})", text);
                return {};
            }
            case BSON_TYPE_MAXKEY:
                out_ += R"({"$maxKey":1})";
                return {};
            case BSON_TYPE_MINKEY:
                out_ += R"({"$minKey":1})";
                return {};
            default:
                // document() has already written the key and its colon, so a type without a case
                // still needs a value here.
                out_ += "null";
                return {};
        }
    }

private:
    // A finite double as the shortest text that reads back to it, always looking like a
    // double ("1.0", not "1"); the others in their typed form.
    void number(double d) {
        // NaN and the infinities have no JSON number form. They must leave before to_chars(),
        // whose "nan" or "inf" would be invalid JSON.
        if (std::isnan(d)) {
            out_ += R"({"$numberDouble":"NaN"})";
            return;
        }
        if (std::isinf(d)) {
            out_ += d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})";
            return;
        }
        // The longest shortest form of a double has 24 characters, as in -2.2250738585072014e-308,
        // so 32 are enough and the error code of to_chars() is not read.
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
        const std::string_view text(buf, static_cast<std::size_t>(end - buf));
        out_ += text;
        // 100 is printed as "100" and becomes "100.0", and "-0" becomes "-0.0". "0.5" and "1e+22"
        // already look like doubles and stay as they are.
        if (text.find_first_of(".e") == std::string_view::npos) {
            out_ += ".0";
        }
    }

    void oid(const bson_oid_t& id) {
        // 24 hexadecimal digits and the closing zero byte.
        char hex[25];
        bson_oid_to_string(&id, hex);
        out_ += hex;
    }

    // A JSON string; false (nothing written) when the bytes are not UTF-8.
    bool string(std::string_view text) {
        if (!base::is_valid_utf8(text)) {
            return false;
        }
        out_ += '"';
        // Start of the run not copied yet. For a"b the quote at 1 first flushes "a", then sets
        // `plain` to 2, and the append after the loop adds "b".
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, a byte from 0x80 up would be negative and pass for a control
            // character. As unsigned it stays in the run, so UTF-8 sequences are copied unescaped.
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            out_.append(text.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default: out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c)); break;
            }
        }
        out_.append(text.substr(plain));
        out_ += '"';
        return true;
    }

    std::string& out_;
    // Keys from the top down to the current field, joined by dots.
    std::string path_;
};

}  // namespace

std::expected<void, NotUtf8> append_document_json(std::string& out, const bson_t& document) {
    return Writer(out).document(document, false);
}

// A document or an array works as well: a bad text in the second element of a lone array has the
// path "1".
std::expected<void, NotUtf8> append_value_json(std::string& out, const bson_value_t& value) {
    return Writer(out).value(value);
}

std::string not_utf8_message(const NotUtf8& bad) {
    // The path may contain the very key that is not UTF-8, so it is converted before it goes into
    // a message.
    return fmt::format("chaîne non UTF-8 dans le champ « {} » : JSON ne peut pas l'écrire sans la changer",
                       base::utf8_lossy(bad.path));
}

}  // namespace ql::engine::nosql::mongo
