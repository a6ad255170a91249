// Document files without a server: export texts, import reading of the three formats,
// batches and write error reports.
#include "engine/nosql/mongo_transfer.hpp"

#include <gtest/gtest.h>

#include "engine/nosql/mongo/testing.hpp"

#include "engine/nosql/mongo/print.hpp"
#include "engine/nosql/mongo/value.hpp"

namespace ql::engine::nosql {
namespace {

using mongo::testing::doc;

// Prints a document through the value printer by wrapping its bytes in a bson_value_t. Nothing is
// copied: the value borrows the buffer of d, so it must not be destroyed here or outlive d.
std::string shell(const BsonDoc& d) {
    bson_value_t value{};
    value.value_type = BSON_TYPE_DOCUMENT;
    // v_doc.data is a non-const pointer, hence the cast; the bytes are only read for printing.
    value.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&d.get()));
    value.value.v_doc.data_len = d.get().len;
    return mongo::format_shell_value(value, mongo::ShellPrintMode::Compact);
}

// Letter case in the extension does not matter, and a bare "jsonl" has no extension, so it gives
// no format.
TEST(MongoTransfer, FormatsFromNames) {
    EXPECT_EQ(transfer_format_from_path("data.NDJSON"), TransferFormat::JsonLines);
    EXPECT_EQ(transfer_format_from_path("a/b.json"), TransferFormat::Json);
    EXPECT_EQ(transfer_format_from_path("x.CsV"), TransferFormat::Csv);
    EXPECT_EQ(transfer_format_from_path("data.txt"), std::nullopt);
    EXPECT_EQ(transfer_format_from_path("jsonl"), std::nullopt);
}

TEST(MongoTransfer, ExportTexts) {
    EXPECT_EQ(write_mongo_export({}, TransferFormat::Json), "[]\n");
    EXPECT_EQ(write_mongo_export({}, TransferFormat::JsonLines), "");
    // With no documents there are no columns, yet the header's line ending is still written.
    EXPECT_EQ(write_mongo_export({}, TransferFormat::Csv), "\n");
    const std::vector<BsonDoc> two = {doc("{a: 1}"), doc("{b: 'x'}")};
    EXPECT_EQ(write_mongo_export(two, TransferFormat::Json), "[\n  {\"a\":1},\n  {\"b\":\"x\"}\n]\n");
    EXPECT_EQ(write_mongo_export(two, TransferFormat::JsonLines), "{\"a\":1}\n{\"b\":\"x\"}\n");
    // Blanks inside strings stay; escaped quotes do not end a string.
    EXPECT_EQ(document_to_json_line(doc("{'a b': 'c \\\" d', e: [1, 2]}").get()), "{\"a b\":\"c \\\" d\",\"e\":[1,2]}");

    // Two documents with no field in common, so the header must be the union of both and each row
    // has gaps.
    const std::vector<BsonDoc> shapes = {
        doc("{n: 1, _id: ObjectId('0123456789abcdef01234567'), a: {b: 1, c: 'x'}, e: {}, s: '', z: null}"),
        doc("{o: ObjectId('0123456789abcdef01234567'), d: ISODate('2024-01-02T03:04:05Z'), f: 1.5, l: [1]}")};
    // _id moves to the front although it comes second in its document; other columns follow in
    // order of first appearance. Nested fields become dotted columns, but the empty document stays
    // one cell, {}. An empty string is written as a quoted "" to set it apart from null and
    // missing fields, which are both blank. An ObjectId is bare hexadecimal under _id and Extended
    // JSON elsewhere.
    EXPECT_EQ(write_mongo_export(shapes, TransferFormat::Csv),
              "_id,n,a.b,a.c,e,s,z,o,d,f,l\n"
              "0123456789abcdef01234567,1,1,x,{},\"\",,,,,\n"
              ",,,,,,,\"{\"\"$oid\"\":\"\"0123456789abcdef01234567\"\"}\",2024-01-02T03:04:05.000Z,1.5,[1]\n");
}

// Cell types are guessed from the text, and a cell that does not fit a form exactly stays a string
// instead of being an error.
TEST(MongoTransfer, CsvCellsImportByTheirLooks) {
    const std::string csv =
        "_id,t,a.b,a.c,j,d\n"
        "0123456789ABCDEF01234567,007,true,null,\"{\"\"k\"\": 1}\",2024-01-02T03:04:05Z\n"
        "x,7,TRUE,3000000000,\"[1,2]\",2024-01-02\n"
        "y,1.50,1.,.5,-2e3,\"\"\n"
        "z,99999999999999999999,,\"[1], \"\"w\"\": [2]\",,\n";
    auto plain = parse_mongo_import(csv, TransferFormat::Csv, false, true);
    ASSERT_TRUE(plain) << plain.error();
    // The message is evaluated only when the check fails, so errors[0] is not read from an empty
    // list.
    EXPECT_TRUE(plain->errors.empty()) << plain->errors[0];
    std::vector<std::string> shown;
    for (const auto& d : plain->documents) {
        shown.push_back(shell(d));
    }
    // "007" keeps its zeros as text, and 99999999999999999999 stays text because it exceeds 64
    // bits. "1." and ".5" are strings here although the shell syntax reads them as numbers. The
    // last a.c cell starts and ends with brackets but is not one JSON value. Blank cells add no
    // field, while a quoted "" gives an empty string.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "{_id: ObjectId(\"0123456789abcdef01234567\"), t: \"007\", a: {b: true, c: null}, j: {k: 1}, "
                         "d: ISODate(\"2024-01-02T03:04:05.000Z\")}",
                         "{_id: \"x\", t: 7, a: {b: \"TRUE\", c: NumberLong(3000000000)}, j: [1, 2], "
                         "d: ISODate(\"2024-01-02T00:00:00.000Z\")}",
                         "{_id: \"y\", t: 1.5, a: {b: \"1.\", c: \".5\"}, j: -2000.0, d: \"\"}",
                         "{_id: \"z\", t: \"99999999999999999999\", a: {c: \"[1], \\\"w\\\": [2]\"}}"}));

    // With this pair of flags 7 stays the string "7", but a hexadecimal _id still becomes an
    // ObjectId.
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

    // The leading byte order mark is skipped. Elements are numbered from 1, and the two bad ones,
    // 2 and 3, do not stop element 4 from being read.
    auto array = parse_mongo_import("\xEF\xBB\xBF[{\"a\": 1}, 5, {\"a\": {\"$numberLong\": \"x\"}}, {\"d\": {\"$date\": \"2024-01-01T00:00:00Z\"}}]",
                                    TransferFormat::Json, false, false);
    ASSERT_TRUE(array);
    ASSERT_EQ(array->errors.size(), 2U);
    EXPECT_EQ(array->errors[0], "élément 2 : document attendu");
    EXPECT_TRUE(array->errors[1].starts_with("élément 3 : JSON étendu invalide : ")) << array->errors[1];
    EXPECT_EQ(array->documents.size(), 2U);
    // A top-level object counts as a file of one document, and its keys keep their order instead
    // of being sorted.
    auto single = parse_mongo_import("{\"z\": 1, \"a\": 2}", TransferFormat::Json, false, false);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->documents.size(), 1U);
    EXPECT_EQ(shell(single->documents[0]), "{z: 1, a: 2}");
    auto broken = parse_mongo_import("[{\"a\": 1}", TransferFormat::Json, false, false);
    // A truncated array fails as a whole, without the documents already complete, unlike a bad
    // element in a well-formed one.
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Fichier JSON invalide")) << broken.error();

    auto lines = parse_mongo_import("{\"a\": 1}\r\n\n  \n{oops\n[1]\n{\"n\": {\"$numberLong\": \"5\"}}", TransferFormat::JsonLines,
                                    false, false);
    ASSERT_TRUE(lines);
    // Asserted before the list is indexed, so a shorter list fails here instead of being read out
    // of bounds.
    ASSERT_EQ(lines->errors.size(), 2U);
    EXPECT_TRUE(lines->errors[0].starts_with("ligne 4 : JSON invalide : ")) << lines->errors[0];
    EXPECT_EQ(lines->errors[1], "ligne 5 : document attendu");
    ASSERT_EQ(lines->documents.size(), 2U);
    EXPECT_EQ(shell(lines->documents[1]), "{n: NumberLong(5)}");
}

// A batch closes on a document count or on size, whichever is reached first.
TEST(MongoTransfer, BatchesAndWriteErrors) {
    std::vector<BsonDoc> many(2500, doc("{a: 1}"));
    std::vector<std::size_t> sizes;
    for (const auto& batch : batch_documents(std::move(many))) {
        sizes.push_back(batch.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    const std::string big(5'000'000, 'x');
    BsonDoc large;
    bson_append_utf8(large.raw(), "s", 1, big.data(), static_cast<int>(big.size()));
    sizes.clear();
    // One large document and the small one fit together, but a second large one would bring the
    // batch to about 10 MB, so it starts a new batch, and so does the last. Input order is kept.
    for (const auto& batch : batch_documents({large, doc("{a: 1}"), large, large})) {
        sizes.push_back(batch.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
    EXPECT_TRUE(batch_documents({}).empty());

    const BsonDoc reply = doc("{n: 1, writeErrors: [{index: 1, code: 11000, errmsg: 'dup'}, {index: 7}, 3]}");
    std::vector<std::string> errors;
    // The server's index is relative to its batch, so 1000 already sent plus index 1, counted from
    // 1, gives document 1002. Index 7 lies beyond the two documents passed and has no errmsg, so
    // it gets its number, 1008, without an _id and with a default text. The entry 3 is not a
    // document and is skipped.
    describe_write_errors(reply.get(), {doc("{_id: 1}"), doc("{_id: 'k'}")}, 1000, errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"document 1002 (_id \"k\") : dup", "document 1008 : erreur d'écriture"}));

    struct Case {
        const char* document;
        std::uint64_t expected;
    };
    // Values outside the unsigned range are clamped instead of wrapping: -2.5 gives 0 and 1e30 the
    // maximum. Fractions are cut, and a text or missing field reads as 0.
    for (const Case& c : {Case{"{n: -2.5}", 0}, Case{"{n: 3.9}", 3}, Case{"{n: 1e30}", UINT64_MAX},
                          Case{"{n: NumberLong(7)}", 7}, Case{"{n: 'x'}", 0}, Case{"{}", 0}}) {
        EXPECT_EQ(bson_u64_field(doc(c.document).get(), "n"), c.expected) << c.document;
    }
    EXPECT_TRUE(looks_like_integer("0"));
    EXPECT_TRUE(looks_like_integer("-12"));
    // Refusing a leading zero agrees with the CSV case above, where 007 stays text.
    EXPECT_FALSE(looks_like_integer("007"));
    EXPECT_FALSE(looks_like_integer("-"));
}

}  // namespace
}  // namespace ql::engine::nosql
