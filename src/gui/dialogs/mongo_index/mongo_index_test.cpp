/*
 * Checks the index form and the list texts without drawing anything. Dialogs come from
 * `new_index_dialog`, get their fields set by hand as the view would fill them, and go through
 * `index_create_request`; the resulting BSON is then read back with libbson iterators. The list
 * helpers are given hand-made index descriptions and their texts compared whole.
 */
#include "gui/dialogs/mongo_index/mongo_index.hpp"

#include "engine/nosql/mongo/value.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

namespace mongo = engine::nosql::mongo;

// Field names in the order the document stores them. Order is the point: it is part of the meaning
// of a compound index key, and a comparison by lookup would miss a swap.
std::vector<std::string> keys_of(const mongo::BsonDoc& doc) {
    std::vector<std::string> out;
    bson_iter_t it;
    if (bson_iter_init(&it, &doc.get())) {
        while (bson_iter_next(&it)) {
            out.emplace_back(bson_iter_key(&it));
        }
    }
    return out;
}

// Each case has one bad field, the ones before it being valid, so the message shows which check
// refused it. Blank keys and "{}" must give the same text.
TEST(MongoIndexForm, RefusalsComeInOrder) {
    const std::string keys_required = "Clés obligatoires, par exemple { email: 1 }";
    const struct {
        std::string keys, filter, ttl, expected_prefix;
    } cases[] = {
        {"", "", "", keys_required},
        {"   ", "", "", keys_required},
        {"{}", "", "", keys_required},
        {"{ email: ", "", "", "Clés : "},
        {"{ email: 1 }", "{ actif: ", "", "Filtre partiel : "},
        {"{ email: 1 }", "", "-1", "TTL : un nombre de secondes (0 ou plus)"},
        {"{ email: 1 }", "", "3j", "TTL : un nombre de secondes (0 ou plus)"},
    };
    for (const auto& c : cases) {
        auto d = new_index_dialog("m", "shop", "users");
        d.keys = c.keys;
        d.partial_filter = c.filter;
        d.ttl = c.ttl;
        const auto request = index_create_request(d);
        ASSERT_FALSE(request) << c.keys;
        // `rfind` with position 0 can only match at the start, so this is a "starts with" test.
        // The parse errors are compared by prefix because the parser's own message follows it.
        EXPECT_EQ(request.error().rfind(c.expected_prefix, 0), 0U) << request.error();
    }
}

// The options must come out as name, flags, TTL, filter, whatever the order in which the fields
// were set here. `sparse` stays unticked and must be missing from the list, not present as false.
TEST(MongoIndexForm, OptionsInTheirOrderAndTtlZeroAccepted) {
    auto d = new_index_dialog("m", "shop", "users");
    d.keys = "{ email: 1, created: -1 }";
    d.name = "  by_email ";
    d.hidden = d.unique = true;
    // 0 is a valid delay for an index, and the spaces around it must not make the number
    // unreadable.
    d.ttl = " 0 ";
    d.partial_filter = "{ actif: true }";
    auto request = index_create_request(d);
    ASSERT_TRUE(request) << request.error();
    const auto& create = std::get<worker::nosql_write::CreateIndex>(*request);
    EXPECT_EQ(keys_of(create.keys), (std::vector<std::string>{"email", "created"}));
    EXPECT_EQ(keys_of(create.options),
              (std::vector<std::string>{"name", "unique", "hidden", "expireAfterSeconds", "partialFilterExpression"}));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &create.options.get(), "name"));
    // The spaces typed around the name are gone.
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "by_email");
    ASSERT_TRUE(bson_iter_init_find(&it, &create.options.get(), "expireAfterSeconds"));
    // The type is checked along with the value: the delay has to be stored as a 64-bit integer,
    // even for a small number.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
    EXPECT_EQ(bson_iter_int64(&it), 0);
}

TEST(MongoIndexForm, ListTexts) {
    // Covers the three number types and a text: NumberLong(2) must lose its wrapper, 1.5 keeps its
    // decimals and the text gets its quotes.
    auto keys = mongo::parse_shell_document(R"({ email: 1, body: "text", n: NumberLong(2), w: 1.5 })");
    ASSERT_TRUE(keys);
    EXPECT_EQ(index_keys_text(*keys), "email: 1, body: \"text\", n: 2, w: 1.5");
    mongo::IndexInfo index;
    index.unique = index.hidden = true;
    index.expire_after_seconds = 30;
    // An empty filter document is enough for the "partiel" tag, since only its presence counts.
    index.partial_filter_expression = mongo::BsonDoc{};
    EXPECT_EQ(index_options_text(index), "unique · TTL 30 s · partiel · caché");
}

// MongoDB refuses to drop "_id_": its bin is never offered, and its hover says why; the
// others wait while a create or drop runs.
TEST(MongoIndexForm, TheIdIndexBinIsDisabledAndSaysWhy) {
    // "_id_" is tried idle and busy and keeps the same hover, while "email_1" changes only its
    // enabled state. "_id_1" guards against a test by prefix.
    const struct {
        const char* name;
        bool busy;
        bool enabled;
        std::string_view hover;
    } cases[] = {
        {"_id_", false, false, "L'index _id_ ne se supprime pas"},
        {"_id_", true, false, "L'index _id_ ne se supprime pas"},
        {"email_1", false, true, "Supprimer l'index"},
        {"email_1", true, false, "Supprimer l'index"},
        {"_id_1", false, true, "Supprimer l'index"},
    };
    for (const auto& c : cases) {
        auto d = new_index_dialog("m", "shop", "users");
        d.busy = c.busy;
        mongo::IndexInfo index;
        index.name = c.name;
        const auto bin = index_drop_button(d, index);
        EXPECT_EQ(bin.enabled, c.enabled) << c.name << " busy " << c.busy;
        EXPECT_EQ(bin.hover, c.hover) << c.name;
    }
}

}  // namespace
}  // namespace ql::gui::dialogs
