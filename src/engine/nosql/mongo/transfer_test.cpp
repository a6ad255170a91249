// Document files without a server: export texts, import reading of the three formats,
// batches and write error reports.
#include "engine/nosql/mongo/transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nosql/mongo/testing.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql::mongo {
namespace {

using mongo::testing::doc;

// Wraps the document in a bson_value_t that borrows d's bytes, so the value is good only while d
// lives. The const_cast serves the C struct's non-const pointer; nothing is written through it
// here. The compact shell text makes types visible: a 64-bit integer prints as NumberLong(5), a
// 32-bit one as 5, so comparing texts also compares types.
std::string shell(const BsonDoc& d) {
    bson_value_t value{};
    value.value_type = BSON_TYPE_DOCUMENT;
    value.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&d.get()));
    value.value.v_doc.data_len = d.get().len;
    return mongo::format_shell_value(value, mongo::ShellPrintMode::Compact);
}

// The extension is matched without regard to case, and it must be a real extension: "jsonl" has no
// dot, so as a path it has no extension and gives nothing.
TEST(MongoTransfer, FormatsFromNames) {
    EXPECT_EQ(transfer_format_from_path("data.NDJSON"), TransferFormat::JsonLines);
    EXPECT_EQ(transfer_format_from_path("a/b.json"), TransferFormat::Json);
    EXPECT_EQ(transfer_format_from_path("x.CsV"), TransferFormat::Csv);
    EXPECT_EQ(transfer_format_from_path("data.txt"), std::nullopt);
    EXPECT_EQ(transfer_format_from_path("jsonl"), std::nullopt);
}

TEST(MongoTransfer, ExportTexts) {
    // With no documents, JSON still has to be a valid array, JSON Lines is an empty text, and CSV
    // keeps its header line, which has no columns.
    EXPECT_EQ(write_mongo_export({}, TransferFormat::Json), "[]\n");
    EXPECT_EQ(write_mongo_export({}, TransferFormat::JsonLines), "");
    EXPECT_EQ(write_mongo_export({}, TransferFormat::Csv), "\n");
    const std::vector<BsonDoc> two = {doc("{a: 1}"), doc("{b: 'x'}")};
    EXPECT_EQ(write_mongo_export(two, TransferFormat::Json), "[\n  {\"a\":1},\n  {\"b\":\"x\"}\n]\n");
    EXPECT_EQ(write_mongo_export(two, TransferFormat::JsonLines), "{\"a\":1}\n{\"b\":\"x\"}\n");
    // Blanks inside strings stay; escaped quotes do not end a string.
    EXPECT_EQ(document_to_json_line(doc("{'a b': 'c \\\" d', e: [1, 2]}").get()), "{\"a b\":\"c \\\" d\",\"e\":[1,2]}");

    // The two documents share no field, so the CSV header must be the union of both: _id comes
    // first although the first document holds it second, and the other columns follow in the order
    // they are first met.
    const std::vector<BsonDoc> shapes = {
        doc("{n: 1, _id: ObjectId('0123456789abcdef01234567'), a: {b: 1, c: 'x'}, e: {}, s: '', z: null}"),
        doc("{o: ObjectId('0123456789abcdef01234567'), d: ISODate('2024-01-02T03:04:05Z'), f: 1.5, l: [1]}")};
    // The nested a splits into a.b and a.c, while the empty document e stays one cell, {}. An
    // empty string is written as a quoted "" so that it differs from the blank cell of a null or
    // absent field. An ObjectId is bare hexadecimal under _id but Extended JSON under o.
    EXPECT_EQ(write_mongo_export(shapes, TransferFormat::Csv),
              "_id,n,a.b,a.c,e,s,z,o,d,f,l\n"
              "0123456789abcdef01234567,1,1,x,{},\"\",,,,,\n"
              ",,,,,,,\"{\"\"$oid\"\":\"\"0123456789abcdef01234567\"\"}\",2024-01-02T03:04:05.000Z,1.5,[1]\n");
}

TEST(MongoTransfer, CsvCellsImportByTheirLooks) {
    const std::string csv =
        "_id,t,a.b,a.c,j,d\n"
        "0123456789ABCDEF01234567,007,true,null,\"{\"\"k\"\": 1}\",2024-01-02T03:04:05Z\n"
        "x,7,TRUE,3000000000,\"[1,2]\",2024-01-02\n"
        "y,1.50,1.,.5,-2e3,\"\"\n"
        "z,99999999999999999999,,\"[1], \"\"w\"\": [2]\",,\n";
    // Cells are typed with dates on. 007 stays text because a number would lose its zeros, TRUE
    // because only the lower case form is a boolean, and 3000000000 passes 32 bits and becomes a
    // NumberLong. The blank cells of the last row leave their fields out, whereas the quoted "" of
    // the row before gives an empty string.
    auto plain = parse_mongo_import(csv, TransferFormat::Csv, false, true);
    ASSERT_TRUE(plain) << plain.error();
    // The streamed message is evaluated only when the check fails, so errors[0] is not touched on
    // an empty list.
    EXPECT_TRUE(plain->errors.empty()) << plain->errors[0];
    std::vector<std::string> shown;
    for (const auto& d : plain->documents) {
        shown.push_back(shell(d));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "{_id: ObjectId(\"0123456789abcdef01234567\"), t: \"007\", a: {b: true, c: null}, j: {k: 1}, "
                         "d: ISODate(\"2024-01-02T03:04:05.000Z\")}",
                         "{_id: \"x\", t: 7, a: {b: \"TRUE\", c: NumberLong(3000000000)}, j: [1, 2], "
                         "d: ISODate(\"2024-01-02T00:00:00.000Z\")}",
                         "{_id: \"y\", t: 1.5, a: {b: \"1.\", c: \".5\"}, j: -2000.0, d: \"\"}",
                         "{_id: \"z\", t: \"99999999999999999999\", a: {c: \"[1], \\\"w\\\": [2]\"}}"}));

    // With keep_text set, 7 stays the string "7", yet a 24-digit _id still becomes an ObjectId, so
    // documents keep their identity.
    auto kept = parse_mongo_import("_id,n,e\n0123456789abcdef01234567,7,\"\"\n", TransferFormat::Csv, true, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(shell(kept->documents[0]), "{_id: ObjectId(\"0123456789abcdef01234567\"), n: \"7\", e: \"\"}");
}

TEST(MongoTransfer, RecordErrorsKeepTheRest) {
    auto conflict = parse_mongo_import("a,a.b,c\n1,2,3\n1,,3\n", TransferFormat::Csv, false, false);
    ASSERT_TRUE(conflict) << conflict.error();
    EXPECT_EQ(conflict->errors, (std::vector<std::string>{"ligne 2 : conflit de chemins sur la colonne « a.b »"}));
    EXPECT_EQ(conflict->documents.size(), 1U);
    // The CSV reader itself refuses a ragged file, before any document.
    EXPECT_FALSE(parse_mongo_import("a,b\n1\n", TransferFormat::Csv, false, false));

    // The text opens with a UTF-8 byte order mark, which must be skipped. Elements are counted
    // from 1: the second is not a document, the third has a $numberLong that is not a number, and
    // the first and fourth are still read.
    auto array = parse_mongo_import("\xEF\xBB\xBF[{\"a\": 1}, 5, {\"a\": {\"$numberLong\": \"x\"}}, {\"d\": {\"$date\": \"2024-01-01T00:00:00Z\"}}]",
                                    TransferFormat::Json, false, false);
    ASSERT_TRUE(array);
    ASSERT_EQ(array->errors.size(), 2U);
    EXPECT_EQ(array->errors[0], "élément 2 : document attendu");
    EXPECT_TRUE(array->errors[1].starts_with("élément 3 : JSON étendu invalide : ")) << array->errors[1];
    EXPECT_EQ(array->documents.size(), 2U);
    // A file holding one bare document instead of an array gives one document, with z still before
    // a.
    auto single = parse_mongo_import("{\"z\": 1, \"a\": 2}", TransferFormat::Json, false, false);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->documents.size(), 1U);
    EXPECT_EQ(shell(single->documents[0]), "{z: 1, a: 2}");
    // An array that is not closed fails the whole file, unlike a bad element, which costs only
    // itself.
    auto broken = parse_mongo_import("[{\"a\": 1}", TransferFormat::Json, false, false);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Fichier JSON invalide")) << broken.error();

    auto lines = parse_mongo_import("{\"a\": 1}\r\n\n  \n{oops\n[1]\n{\"n\": {\"$numberLong\": \"5\"}}", TransferFormat::JsonLines,
                                    false, false);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->errors.size(), 2U);
    EXPECT_TRUE(lines->errors[0].starts_with("ligne 4 : JSON invalide : ")) << lines->errors[0];
    EXPECT_EQ(lines->errors[1], "ligne 5 : document attendu");
    ASSERT_EQ(lines->documents.size(), 2U);
    EXPECT_EQ(shell(lines->documents[1]), "{n: NumberLong(5)}");
}

// Our own export reads back to the same types and fields, where libbson's relaxed form
// narrowed small 64-bit integers to 32 bits. (The test server narrows them itself, so this
// is checked here, on the documents.)
TEST(MongoTransfer, ExportReadsBackWithItsTypes) {
    // The values sit where JSON text tends to lose type or precision: small 64-bit integers, a
    // whole double, a negative zero, NaN, and dates on both sides of the range that ISO text
    // covers. The date named last is one millisecond before y10000.
    BsonDoc typed;
    BSON_APPEND_INT64(typed.raw(), "small", 5);
    BSON_APPEND_INT64(typed.raw(), "negative", -7);
    BSON_APPEND_INT32(typed.raw(), "int", 5);
    BSON_APPEND_DOUBLE(typed.raw(), "whole", 3.0);
    BSON_APPEND_DOUBLE(typed.raw(), "tenth", 0.1);
    BSON_APPEND_DOUBLE(typed.raw(), "zero", -0.0);
    BSON_APPEND_DOUBLE(typed.raw(), "nan", std::nan(""));
    BSON_APPEND_DATE_TIME(typed.raw(), "y10000", 253402300800000);
    BSON_APPEND_DATE_TIME(typed.raw(), "before1970", -1);
    BSON_APPEND_DATE_TIME(typed.raw(), "last", 253402300799999);
    const std::uint8_t bytes[] = {0, 255, 7};
    BSON_APPEND_BINARY(typed.raw(), "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
    BSON_APPEND_TIMESTAMP(typed.raw(), "ts", 1, 2);
    BSON_APPEND_REGEX(typed.raw(), "re", "a/\"b", "i");
    BSON_APPEND_CODE(typed.raw(), "code", "f()");
    BSON_APPEND_UTF8(typed.raw(), "text", "é\"\\\n\x01\x7f");
    BSON_APPEND_MINKEY(typed.raw(), "min");
    // Between the array's begin and end calls, inner is the open part of typed, so typed itself
    // must not be appended to until the array is closed.
    bson_t inner;
    BSON_APPEND_ARRAY_BEGIN(typed.raw(), "list", &inner);
    BSON_APPEND_INT64(&inner, "0", 1);
    bson_append_array_end(typed.raw(), &inner);
    const std::vector<BsonDoc> documents = {typed, doc("{n: 1}")};
    for (const auto format : {TransferFormat::Json, TransferFormat::JsonLines}) {
        auto text = write_mongo_export(documents, format);
        ASSERT_TRUE(text) << text.error();
        auto back = parse_mongo_import(*text, format, false, false);
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(back->errors.empty()) << back->errors.front();
        ASSERT_EQ(back->documents.size(), 2U);
        // bson_equal compares the encoded bytes, so integer width, the sign of zero and field
        // order all have to survive the round trip.
        EXPECT_TRUE(bson_equal(&back->documents[0].get(), &typed.get())) << shell(back->documents[0]);
    }
    const std::string line = document_to_json_line(typed.get()).value();
    // The text shows how types are kept: a 64-bit integer is wrapped in $numberLong while a 32-bit
    // one is bare, 3.0 keeps its decimal part so that it reads back as a double, and dates before
    // 1970 or after year 9999 are written as milliseconds.
    EXPECT_TRUE(line.starts_with(R"({"small":{"$numberLong":"5"},"negative":{"$numberLong":"-7"},"int":5,"whole":3.0,)"
                                 R"("tenth":0.1,"zero":-0.0,"nan":{"$numberDouble":"NaN"},)"
                                 R"("y10000":{"$date":{"$numberLong":"253402300800000"}},)"
                                 R"("before1970":{"$date":{"$numberLong":"-1"}},"last":{"$date":"9999-12-31T23:59:59.999Z"},)"))
        << line;
}

// A string that is not UTF-8 cannot be written as JSON unchanged: the export names its
// document and field rather than writing an empty record (CSV keeps top-level text as it is).
// The test server cannot store such a string, so this is checked on the documents.
TEST(MongoTransfer, StringsThatAreNotUtf8FailTheirDocument) {
    BsonDoc bad;
    BSON_APPEND_INT32(bad.raw(), "_id", 7);
    bson_t inner;
    BSON_APPEND_DOCUMENT_BEGIN(bad.raw(), "a", &inner);
    // The byte 0xFF occurs nowhere in UTF-8. The length is passed explicitly, so the two bytes go
    // in as they are.
    bson_append_utf8(&inner, "b", 1, "x\xff", 2);
    bson_append_document_end(bad.raw(), &inner);
    const std::vector<BsonDoc> documents = {doc("{_id: 1}"), bad};
    const std::string why = "document 2 (_id 7) : chaîne non UTF-8 dans le champ « a.b » : JSON ne peut pas l'écrire "
                            "sans la changer";
    // Document 1 is sound, yet no text comes back at all: one document that cannot be written
    // fails the export in both JSON forms.
    for (const auto format : {TransferFormat::Json, TransferFormat::JsonLines}) {
        auto text = write_mongo_export(documents, format);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), why);
    }
    EXPECT_FALSE(document_to_json_line(bad.get()));
    BsonDoc top;
    bson_append_utf8(top.raw(), "s", 1, "x\xff", 2);
    auto csv = write_mongo_export({top}, TransferFormat::Csv);
    ASSERT_TRUE(csv) << csv.error();
    EXPECT_EQ(*csv, "s\nx\xff\n");
    // A list is written into its CSV cell as JSON, so the UTF-8 rule applies again even in CSV.
    // Here the lead byte 0xC3 has no byte after it. The document has no _id, so the message leaves
    // that part out.
    BsonDoc nested;
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(nested.raw(), "l", &list);
    bson_append_utf8(&list, "0", 1, "\xc3", 1);
    bson_append_array_end(nested.raw(), &list);
    auto nested_csv = write_mongo_export({nested}, TransferFormat::Csv);
    ASSERT_FALSE(nested_csv);
    EXPECT_EQ(nested_csv.error(),
              "document 1 : chaîne non UTF-8 dans le champ « l.0 » : JSON ne peut pas l'écrire sans la changer");
}

// A JSON array's documents keep repeated field names, as JSON Lines does; and a JSON Lines
// line holds exactly one document. (The test server cannot hold repeated names.)
TEST(MongoTransfer, RecordsAreReadAsWritten) {
    auto array = parse_mongo_import(R"([{"dup": 1, "dup": 2}, {"a": {"x": 1, "x": [3]}}])", TransferFormat::Json, false,
                                    false);
    ASSERT_TRUE(array) << array.error();
    ASSERT_EQ(array->documents.size(), 2U);
    EXPECT_EQ(document_to_json_line(array->documents[0].get()).value(), R"({"dup":1,"dup":2})");
    EXPECT_EQ(document_to_json_line(array->documents[1].get()).value(), R"({"a":{"x":1,"x":[3]}})");
    auto lines = parse_mongo_import("{\"_id\":1}{\"_id\":2}\n{\"a\":1}, {\"b\":2}\n{\"a\":1} \n[1]\n{\"c\": \"}{\"}\n",
                                    TransferFormat::JsonLines, false, false);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->errors.size(), 3U);
    EXPECT_TRUE(lines->errors[0].starts_with("ligne 1 : JSON invalide : ")) << lines->errors[0];
    EXPECT_TRUE(lines->errors[1].starts_with("ligne 2 : JSON invalide : ")) << lines->errors[1];
    EXPECT_EQ(lines->errors[2], "ligne 4 : document attendu");
    ASSERT_EQ(lines->documents.size(), 2U);
    EXPECT_EQ(shell(lines->documents[0]), "{a: 1}");
    EXPECT_EQ(shell(lines->documents[1]), "{c: \"}{\"}");
    // Elements split at the array's own commas only, strings and nested values whole.
    auto tricky = parse_mongo_import(R"( [ {"s": "a,]}\"["}, {"n": [1, {"m": "]"}]} ] )", TransferFormat::Json, false,
                                     false);
    ASSERT_TRUE(tricky) << tricky.error();
    ASSERT_EQ(tricky->documents.size(), 2U);
    EXPECT_EQ(shell(tricky->documents[0]), R"({s: "a,]}\"["})");
    EXPECT_EQ(shell(tricky->documents[1]), R"({n: [1, {m: "]"}]})");
    auto empty = parse_mongo_import(" [ ] ", TransferFormat::Json, false, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->documents.empty() && empty->errors.empty());
}

// Far deeper than any document: each such record fails alone with a short message.
TEST(MongoTransfer, DeepRecordsFailAloneAndShortly) {
    // The nesting is 100000 levels, so finding where such an element ends must not use up the
    // stack. The size limits below check that the deep text is not copied into the messages.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto array = parse_mongo_import("[" + deep + ", {\"a\": " + deep + "}, {\"ok\": 1}]", TransferFormat::Json, false,
                                    false);
    ASSERT_TRUE(array) << array.error();
    ASSERT_EQ(array->errors.size(), 2U);
    EXPECT_EQ(array->errors[0], "élément 1 : document attendu");
    EXPECT_TRUE(array->errors[1].starts_with("élément 2 : JSON étendu invalide : ")) << array->errors[1];
    EXPECT_LT(array->errors[1].size(), 300U);
    ASSERT_EQ(array->documents.size(), 1U);
    // The closing bracket of the outer array is left out, so this is a broken file rather than a
    // broken element.
    auto whole = parse_mongo_import("[" + deep, TransferFormat::Json, false, false);
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().starts_with("Fichier JSON invalide : ")) << whole.error().substr(0, 200);
    EXPECT_LT(whole.error().size(), 400U);
    auto csv = parse_mongo_import("a\n\"[" + deep + "]\"\n", TransferFormat::Csv, false, false);
    ASSERT_TRUE(csv) << csv.error();
    ASSERT_EQ(csv->documents.size(), 1U);  // not Extended JSON: the cell stays text
}

TEST(MongoTransfer, BatchesAndWriteErrors) {
    // 2500 small documents stay far below the size limit, so only the limit of 1000 per batch cuts
    // them.
    std::vector<BsonDoc> many(2500, doc("{a: 1}"));
    std::vector<std::size_t> sizes;
    for (const auto& batch : batch_documents(std::move(many))) {
        sizes.push_back(batch.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    // One such document and a tiny one fit in 8 MiB (8388608 bytes), but two of them need about 10
    // million. Four documents therefore make batches of 2, 1 and 1, in their order.
    const std::string big(5'000'000, 'x');
    BsonDoc large;
    bson_append_utf8(large.raw(), "s", 1, big.data(), static_cast<int>(big.size()));
    sizes.clear();
    for (const auto& batch : batch_documents({large, doc("{a: 1}"), large, large})) {
        sizes.push_back(batch.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_TRUE(batch_documents({}).empty());

    // The batch starts at offset 1000, so index 1 is document 1000 + 1 + 1 = 1002. Index 7 lies
    // outside the batch of two, so its _id is unknown, and without an errmsg a default text is
    // used. The entry 3 is not a document and is skipped.
    const BsonDoc reply = doc("{n: 1, writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}, {index: 7}, 3]}");
    std::vector<std::string> errors;
    describe_write_errors(reply.get(), {doc("{_id: 1}"), doc("{_id: 'k'}")}, 1000, errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"document 1002 (_id \"k\") : dup", "document 1008 : erreur d'écriture"}));

    struct Case {
        const char* document;
        std::uint64_t expected;
    };
    // The result is clamped to the unsigned range: -2.5 gives 0, 3.9 loses its fraction, 1e30
    // gives the largest value, and a string or an absent field counts as 0.
    for (const Case& c : {Case{"{n: -2.5}", 0}, Case{"{n: 3.9}", 3}, Case{"{n: 1e30}", UINT64_MAX},
                          Case{"{n: NumberLong(7)}", 7}, Case{"{n: 'x'}", 0}, Case{"{}", 0}}) {
        EXPECT_EQ(bson_u64_field(doc(c.document).get(), "n"), c.expected) << c.document;
    }
    EXPECT_TRUE(looks_like_integer("0"));
    EXPECT_TRUE(looks_like_integer("-12"));
    EXPECT_FALSE(looks_like_integer("007"));
    EXPECT_FALSE(looks_like_integer("-"));
}

}  // namespace
}  // namespace ql::engine::nosql::mongo
