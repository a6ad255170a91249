/*
 * Tests the NoSQL forms at two levels. Most tests fill a dialog's state by hand and look at the
 * request or the message it gives, and the status texts are checked from such requests. The last
 * test draws the dialogs in a headless interface and sends keys, to see which dialog answers to
 * Enter.
 */
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"

#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

namespace nw = worker::nosql_write;
namespace redis = engine::nosql::redis;
using Kind = redis::RedisType::Kind;

// `value()` would throw on a refusal, so the first three lines also check that blank and padded
// texts are accepted.
TEST(NosqlForms, TtlInput) {
    const std::string refused = "Expiration : un nombre de secondes positif, ou vide (persistante)";
    EXPECT_EQ(parse_ttl_input("").value(), std::nullopt);
    EXPECT_EQ(parse_ttl_input("   ").value(), std::nullopt);
    EXPECT_EQ(parse_ttl_input(" 30 ").value(), 30);
    // Zero, a negative, a word, a number with a unit and one too big for 64 bits: all must give
    // the same message.
    for (const char* bad : {"0", "-5", "abc", "3s", "99999999999999999999"}) {
        EXPECT_EQ(parse_ttl_input(bad).error(), refused) << bad;
    }
}

TEST(NosqlForms, NameInputRulesPerKind) {
    // Takes the typed text through the same path as a submitted dialog, so the lines below differ
    // by the text alone.
    auto collection = [](std::string text) {
        return name_input_request(name_input_modal("m", name_input::NewCollection{"shop"}, std::move(text)));
    };
    EXPECT_EQ(collection("   ").error(), "Le nom est obligatoire");
    EXPECT_EQ(collection("a$b").error(), "Le nom ne peut pas contenir « $ »");
    // The length is given because the literal would otherwise end at its null byte and reach the
    // check as a harmless "a".
    EXPECT_EQ(collection(std::string("a\0b", 3)).error(), "Le nom ne peut pas contenir « $ »");
    // The leading spaces must not get the reserved prefix past the check.
    EXPECT_EQ(collection("  system.users ").error(), "Les noms « system.* » sont réservés");
    const auto created = collection("  a.b ");
    ASSERT_TRUE(created);
    EXPECT_EQ(std::get<nw::CreateCollection>(*created).collection, "a.b");
    // The reserved prefix is compared with its case, so this name is allowed.
    EXPECT_TRUE(collection("System.users"));

    auto rename = open_rename_key_dialog("r", 2, std::string("k\x01", 2));
    EXPECT_EQ(rename.text, "\"k\\x01\"");  // the key's readable form
    // The untouched text, quotes and escape included, parses back to the key's own bytes and is
    // refused as the same name.
    EXPECT_EQ(name_input_request(rename).error(), "Même nom que la clé");
    // The trailing space has to survive into the request: key names are not trimmed, unlike
    // collection names.
    rename.text = "k ";
    auto renamed = name_input_request(rename);
    ASSERT_TRUE(renamed);
    const auto& ops = std::get<nw::KeyOps>(*renamed);
    EXPECT_EQ(ops.db, 2);
    EXPECT_EQ(std::get<redis::edit::Rename>(ops.ops.at(0)).new_key, "k ");
    rename.text = "";
    EXPECT_EQ(name_input_request(rename).error(), "Le nom est obligatoire");

    // A blank expiry is a valid answer and must arrive as an empty optional, not as 0 seconds.
    auto ttl = name_input_modal("r", name_input::KeyTtl{0, "k"}, " ");
    EXPECT_EQ(std::get<redis::edit::Expire>(std::get<nw::KeyOps>(*name_input_request(ttl)).ops.at(0)).seconds,
              std::nullopt);
    ttl.text = "-1";
    EXPECT_FALSE(name_input_request(ttl));
}

// One dialog is changed step by step, so a field keeps its value until it is set again: the name
// of two spaces serves to the end.
TEST(NosqlForms, NewKeyRules) {
    auto d = new_key_dialog_state("r", 3);
    EXPECT_EQ(d.key_type.kind, Kind::String);
    EXPECT_EQ(new_key_request(d).error(), "Le nom est obligatoire");
    d.name = "  ";  // spaces are a name
    d.value = "\"a\\x00b\"";  // escapes inside a quoted token
    auto created = new_key_request(d);
    ASSERT_TRUE(created);
    const auto& key = std::get<nw::CreateKey>(*created);
    EXPECT_EQ(key.key, "  ");
    // The typed \x00 must become one real null byte, hence the explicit length of 3.
    EXPECT_EQ(std::get<redis::StringValue>(key.value).bytes, std::string("a\0b", 3));
    EXPECT_EQ(key.ttl, std::nullopt);

    // From here the value is read as JSON. "{" fails in the parser, while "[1, 2]" parses and is
    // refused for its shape.
    d.key_type = redis::RedisType{Kind::Hash, {}};
    d.value = "{";
    EXPECT_EQ(new_key_request(d).error().rfind("Valeur : JSON invalide (", 0), 0U);
    d.value = "[1, 2]";
    EXPECT_FALSE(new_key_request(d));
    d.value = R"({"champ": "valeur"})";
    // With name and value now valid, the TTL is the only thing left to refuse.
    d.ttl = "0";
    EXPECT_EQ(new_key_request(d).error(), "Expiration : un nombre de secondes positif, ou vide (persistante)");
    d.ttl = "60";
    auto hash = new_key_request(d);
    ASSERT_TRUE(hash);
    EXPECT_EQ(std::get<nw::CreateKey>(*hash).ttl, 60);
    EXPECT_EQ(new_key_value_hint(redis::RedisType{Kind::List, {}}), R"(["a","b"])");
    EXPECT_EQ(new_key_value_hint(redis::RedisType{Kind::String, {}}), "texte (\\xHH pour un octet)");
}

TEST(NosqlForms, ConfirmationsAndStatusTextsShowKeysReadable) {
    // The key starts with a quote character, so its readable form is quoted and the quote inside
    // escaped; shown bare, it could be taken for the start of a quoted form.
    const auto confirm = confirm_delete_redis_key("r", 1, "\"odd");
    EXPECT_EQ(confirm.message, "La clé \"\\\"odd\" de db1 sera supprimée.");
    EXPECT_EQ(worker::nosql_write_success_text(confirm.request), "Clé \"\\\"odd\" supprimée");
    // Two operations at once get the general wording; the single expiry below gets a text that
    // says what was done.
    const NosqlWriteRequest two = nw::KeyOps{0, "k", {redis::edit::Delete{}, redis::edit::Expire{5}}};
    EXPECT_EQ(worker::nosql_write_success_text(two), "Clé k modifiée");
    EXPECT_EQ(worker::nosql_write_success_text(nw::KeyOps{0, "k", {redis::edit::Expire{5}}}),
              "Clé k : expire dans 5 s");
    EXPECT_EQ(worker::nosql_write_success_text(nw::FlushDb{4}), "Base db4 vidée");
}

TEST(NosqlForms, EnterSubmitsTheFormsButNeverConfirmsADestructiveRequest) {
    widgets::HeadlessUi ui;
    FrameResult last;
    // Draws up to four frames and stops at the first one that gives an answer, since a key may
    // need more than one frame to take effect. If none answers, the result of the last frame is
    // returned, which is `none()`.
    auto run = [&](auto draw) {
        for (int i = 0; i < 4; ++i) {
            ui.frame([&](widgets::Ui& u) { last = draw_in_layer(u, draw); });
            if (!last.none()) {
                break;
            }
        }
        return last;
    };
    auto confirm = confirm_delete_redis_key("r", 0, "k");
    auto draw_confirm = [&](ModalContext& c) { return show_confirm(c, confirm); };
    // The dialog has to be on screen before a key is sent to it.
    run(draw_confirm);
    ui.tap(widgets::Key::Enter);
    // Enter must leave the confirmation open, so a destructive request is not confirmed by a stray
    // key; Escape still cancels it.
    EXPECT_TRUE(run(draw_confirm).none());
    ui.tap(widgets::Key::Escape);
    EXPECT_TRUE(run(draw_confirm).cancel());

    auto name = name_input_modal("m", name_input::NewCollection{"shop"}, "");
    auto draw_name = [&](ModalContext& c) { return show_name_input(c, name); };
    // Drawn once so that the field can take the focus; the typing that follows is sent without any
    // click.
    run(draw_name);
    ui.type("orders");
    run(draw_name);
    EXPECT_EQ(name.text, "orders");  // the empty field took the focus by itself
    ui.tap(widgets::Key::Enter);
    // Here Enter counts as a press on the button with id 1, the one that submits the form.
    EXPECT_TRUE(run(draw_name).pressed(1));
}

}  // namespace
}  // namespace ql::gui::dialogs
