/*
 * Drives the state of the document and key transfers without drawing anything. Each test builds a
 * dialog, changes its fields as the view would, and compares the reason given by validation with
 * the request made from that same state. The paths are plain names that the tests do not create,
 * so the checks turn on names, ticks and targets. The French messages are compared word for word,
 * so a reworded message has to be changed here as well.
 */
#include "gui/dialogs/transfer/transfer_nosql.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

using engine::ops::TableGroup;
using Pair = std::pair<std::string, std::string>;
namespace nt = nosql_transfer;

TEST(NosqlTransfer, SplitBaseCollection) {
    // Only the first dot outside quotes splits, so "a.b.c" keeps "b.c" as the collection, while
    // the backquotes hold the dot of "a.x" inside the base. An empty half on either side gives
    // none.
    const struct {
        const char* text;
        std::optional<Pair> split;
    } cases[] = {
        {"  a.b ", Pair{"a", "b"}}, {"a.b.c", Pair{"a", "b.c"}}, {".b", std::nullopt}, {"a.", std::nullopt},
        {"ab", std::nullopt},       {"", std::nullopt},          {"`a.x`.b", Pair{"a.x", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_base_collection(c.text), c.split) << c.text;
    }
}

TEST(NosqlTransfer, MongoExportTicksTheTargetAndFiltersOnlyOneCollection) {
    auto d = new_nosql_transfer_dialog("m", TransferMode::Export,
                                       {TableGroup{"shop", {"orders", "users"}}, TableGroup{"crm", {"orders"}}},
                                       Pair{"crm", "orders"});
    EXPECT_EQ(ticked_collections(d), std::vector<Pair>{Pair("crm", "orders")});
    EXPECT_EQ(std::get<nosql_kind::Mongo>(d.kind).database, "crm");
    EXPECT_EQ(validate_nosql_transfer(d), "Choisissez un dossier.");
    d.folder = "/tmp/out";
    d.filter = " { a: 1 } ";
    auto request = nosql_transfer_request(d);
    ASSERT_TRUE(request);
    EXPECT_EQ(std::get<nt::MongoExport>(*request).filter, "{ a: 1 }");
    // With shop.orders ticked beside crm.orders there are two collections, so the request drops
    // the filter although the dialog still holds its text.
    std::get<nosql_kind::Mongo>(d.kind).collections[0].ticked = true;
    EXPECT_TRUE(std::get<nt::MongoExport>(*nosql_transfer_request(d)).filter.empty());
    for (auto& c : std::get<nosql_kind::Mongo>(d.kind).collections) {
        c.ticked = false;
    }
    EXPECT_EQ(validate_nosql_transfer(d), "Cochez au moins une collection.");
}

TEST(NosqlTransfer, MongoImportFilesGetTheirTargets) {
    auto d = new_nosql_transfer_dialog("m", TransferMode::Import, {TableGroup{"a", {}}, TableGroup{"b", {}}},
                                       std::nullopt);
    EXPECT_EQ(validate_nosql_transfer(d), "Choisissez au moins un fichier.");
    add_import_files(d, {"/x/shop.orders.json", "/x/orders.csv", "/x/shop.orders.json", "/x/notes.txt"});
    auto& files = std::get<nosql_kind::Mongo>(d.kind).files;
    // The unknown .txt is kept in the list too.
    ASSERT_EQ(files.size(), 3U);  // the same file once
    EXPECT_EQ(files[0].target, "shop.orders");
    EXPECT_TRUE(files[0].ticked);
    EXPECT_TRUE(files[1].target.empty());  // no database to put it in
    EXPECT_FALSE(files[1].ticked);
    EXPECT_TRUE(import_needs_csv_options(d));  // a CSV file, even unticked
    // An unknown format blocks the start only while its file is ticked.
    files[2].ticked = true;
    EXPECT_EQ(validate_nosql_transfer(d), "notes.txt : format inconnu (json, jsonl, csv)");
    files[2].ticked = false;
    files[1].ticked = true;
    EXPECT_EQ(validate_nosql_transfer(d), "orders.csv : collection « base.collection » attendue");
    files[1].target = "shop.orders2";
    const auto request = nosql_transfer_request(d);
    ASSERT_TRUE(request);
    // The first two files are ticked and notes.txt is not, hence two items.
    EXPECT_EQ(std::get<nt::MongoImport>(*request).files.size(), 2U);

    auto fixed = new_nosql_transfer_dialog("m", TransferMode::Import, {}, Pair{"shop", "users"});
    add_import_files(fixed, {"/x/anything.json"});
    // A fixed import target applies even where the file name gives no base.
    EXPECT_EQ(std::get<nosql_kind::Mongo>(fixed.kind).files.at(0).target, "shop.users");
}

TEST(NosqlTransfer, RedisFileSetsTheFormatAndAnEmptyPatternExportsEverything) {
    auto d = new_redis_transfer_dialog("r", TransferMode::Export, 3);
    EXPECT_EQ(validate_nosql_transfer(d), "Choisissez un fichier.");
    std::get<nosql_kind::Redis>(d.kind).pattern = "  ";
    choose_redis_file(d, "/x/keys.jsonl");
    EXPECT_EQ(d.format, TransferFormat::JsonLines);
    const auto request = nosql_transfer_request(d);
    ASSERT_TRUE(request);
    // A pattern of blanks counts as empty and becomes "*".
    EXPECT_EQ(std::get<nt::RedisExport>(*request).pattern, "*");
    EXPECT_EQ(std::get<nt::RedisExport>(*request).format, TransferFormat::JsonLines);

    auto import = new_redis_transfer_dialog("r", TransferMode::Import, 3);
    // An extension that names no format is refused at validation, not when the file is chosen.
    choose_redis_file(import, "/x/keys.txt");
    EXPECT_EQ(validate_nosql_transfer(import), "Format inconnu (json, csv)");
    choose_redis_file(import, "/x/keys.ndjson");
    EXPECT_EQ(validate_nosql_transfer(import), std::nullopt);
}

}  // namespace
}  // namespace ql::gui::dialogs
