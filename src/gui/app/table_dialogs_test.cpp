/*
 * Drives the table, index, document and NoSQL dialogs through the real application object, with
 * storage that touches no disk and a spawner that counts jobs without running them. A test opens a
 * connection, opens a dialog, answers it through the same outcome and settle steps as the
 * application, then checks the dialog, the status text and the number of jobs started. Since no
 * job ever answers, the tests build the worker's events by hand and apply them, which also lets
 * them send late or failed answers on purpose.
 */
#include "gui/app/nosql_dialogs.hpp"
#include "engine/nosql/mongo/value.hpp"
#include "gui/app/table_dialogs.hpp"
#include "gui/app/explorer_data.hpp"

#include <gtest/gtest.h>

namespace ql::gui::app {
namespace {

using engine::config::DbType;

// Every load gives default values and every save succeeds, so the tests neither depend on the
// user's files nor change them.
class NoFiles : public Storage {
public:
    std::expected<AppConfig, std::string> load_config() override { return AppConfig{}; }
    std::expected<void, std::string> save_config(const AppConfig&) override { return {}; }
    std::expected<QueryTabsState, std::string> load_consoles() override { return QueryTabsState{}; }
    std::expected<void, std::string> save_consoles(const QueryTabsState&) override { return {}; }
    std::expected<History, std::string> load_history() override { return History{}; }
    std::expected<void, std::string> save_history(const History&) override { return {}; }
};

// Keeps jobs without running them: these tests look at what is started, not at servers.
class HeldSpawner : public worker::Spawner {
public:
    struct Held : worker::Task {
        void abort() override {}
        // A held job looks as if it were still running for the rest of the test, which the tests
        // of busy dialogs and repeated submits can count on.
        [[nodiscard]] bool finished() const override { return false; }
    };
    worker::TaskPtr spawn(std::function<void(std::stop_token)>) override {
        ++spawned;
        return std::make_shared<Held>();
    }
    int spawned = 0;
};

// The storage and the spawner are declared before the application that is built from them, so they
// exist first and outlive it.
struct TableDialogs : ::testing::Test {
    NoFiles files;
    HeldSpawner spawner;
    App app{files, spawner, nullptr};

    // Puts the connection in place without connecting. A second call with the same name replaces
    // the whole entry, its loaded details and transaction mode included, and leaves it without an
    // engine until give_handle.
    void open(const std::string& name, DbType type, std::vector<engine::ops::TableGroup> tables = {}) {
        OpenConnection c;
        c.config.name = name;
        c.config.db_type = type;
        c.tables = std::move(tables);
        app.connections[name] = std::move(c);
    }
    // Any live handle will do: the held jobs never reach it.
    void give_handle(const std::string& name) {
        // The handle is an in-memory SQLite database even for a connection declared as MongoDB or
        // PostgreSQL; only the configured type, left as it is, decides which dialogs open.
        engine::config::ConnectionConfig sqlite;
        sqlite.db_type = DbType::SQLite;
        sqlite.database = ":memory:";
        auto handle = engine::db::connect(std::nullopt, sqlite, {}, runtime);
        ASSERT_TRUE(handle) << handle.error().text;
        app.connections[name].engine = std::make_shared<engine::db::DbConnection>(std::move(*handle));
    }
    base::Runtime runtime;
    // What the dialog layer does with one answer of the open dialog.
    void answer(const ModalAction& action) {
        // The dialog is moved out before it is settled, so that an outcome can put a new one in
        // its place. One that stays open is moved back, so pointers into it taken before this call
        // must be fetched again. A dialog must be open on entry.
        Modal taken = std::move(*app.modal);
        app.modal.reset();
        const auto outcome = dialog_outcome(taken, action, false);
        app.settle_modal(std::move(taken), outcome);
    }
};

TEST_F(TableDialogs, TransferDialogOpensOnlyForOpenSqlConnections) {
    open_transfer_dialog(app, "closed", dialogs::TransferMode::Export, std::nullopt);
    EXPECT_FALSE(app.modal);
    for (const auto type : {DbType::Redis, DbType::MongoDB}) {
        open("nosql", type);
        // Empty is the mode that MongoDB shares with Redis here; for Export and Import it has a
        // dialog of its own, tested further down.
        open_transfer_dialog(app, "nosql", dialogs::TransferMode::Empty, std::nullopt);
        EXPECT_FALSE(app.modal);
        EXPECT_EQ(app.status_text,
                  "Export / import SQL indisponible pour MongoDB et Redis : utilisez Exporter… / Importer…");
        app.status_text.clear();
        // The confirmation refuses these engines by itself too, since it can be opened without
        // passing through the transfer dialog.
        open_truncate_dialog(app, "nosql", {"k"});
        EXPECT_FALSE(app.modal);
        EXPECT_FALSE(app.status_text.empty());
    }
    open("pg", DbType::Postgres, {engine::ops::TableGroup{"public", {"orders"}}});
    // The target pair ticks its table in advance, so the dialog opens ready to start on it.
    open_transfer_dialog(app, "pg", dialogs::TransferMode::Import, std::pair{"public", "orders"});
    ASSERT_TRUE(app.modal);
    EXPECT_TRUE(std::get<dialogs::SqlTransferDialog>(*app.modal).tables.at(0).ticked);
}

TEST_F(TableDialogs, ConfirmedEmptyingAsksAgainWithNamesQuotedForTheEngine) {
    // The table name holds a double quote: PostgreSQL must double it inside its double quotes,
    // while MySQL keeps it single inside backticks.
    for (const auto& [type, quoted] : {std::pair{DbType::Postgres, "\"public\".\"or\"\"ders\""},
                                       std::pair{DbType::MySQL, "`public`.`or\"ders`"}}) {
        open("c", type, {engine::ops::TableGroup{"public", {"or\"ders", "x"}}});
        // Manual mode must reach the confirmation, which shows it as manual_transaction.
        app.connections["c"].tx_mode = TxMode::Manual;
        open_transfer_dialog(app, "c", dialogs::TransferMode::Empty, std::pair{"public", "or\"ders"});
        answer(modal_action::StartSqlTransfer{});
        ASSERT_TRUE(app.modal);
        const auto& truncate = std::get<dialogs::TruncateDialog>(*app.modal);
        EXPECT_EQ(truncate.tables, std::vector<std::string>{quoted});
        EXPECT_TRUE(truncate.manual_transaction);
        // Answering the first dialog only leads to the second; nothing may start before Confirm.
        EXPECT_EQ(spawner.spawned, 0);
        answer(modal_action::Confirm{});
        EXPECT_FALSE(app.modal);
        EXPECT_EQ(spawner.spawned, 1);
        ASSERT_EQ(app.progress.size(), 1U);
        EXPECT_EQ(app.progress[0].label, "tables");
        // The application and the spawner live through both passes, so their counts go back to
        // zero for the second engine.
        app.progress.clear();
        spawner.spawned = 0;
    }
}

TEST_F(TableDialogs, UnfinishedOrCancelledTransfersStartNothing) {
    open("pg", DbType::Postgres, {engine::ops::TableGroup{"public", {"a"}}});
    open_transfer_dialog(app, "pg", dialogs::TransferMode::Export, std::pair{"public", "a"});
    // Without a folder there is no request, so the dialog closes and no job starts.
    answer(modal_action::StartSqlTransfer{});  // no folder
    EXPECT_FALSE(app.modal);
    open_transfer_dialog(app, "pg", dialogs::TransferMode::Export, std::pair{"public", "a"});
    // The choice is complete this time, so it is the cancel alone that prevents the export.
    std::get<dialogs::SqlTransferDialog>(*app.modal).folder = "/tmp";
    answer(modal_action::Cancel{});
    EXPECT_EQ(spawner.spawned, 0);
    // This connection was never opened. The dialog does not object; the refusal comes when the
    // confirmed emptying looks for its engine.
    app.modal = dialogs::TruncateDialog{"gone", {"\"t\""}, false};
    answer(modal_action::Confirm{});
    EXPECT_EQ(spawner.spawned, 0);
    EXPECT_EQ(app.status_text, "gone n'est pas connectée");
}

TEST_F(TableDialogs, StructureDialogOpensLoadsAndFollowsItsForm) {
    open("mongo", DbType::MongoDB);
    // Refused before anything is loaded: no dialog opens and only the status speaks.
    open_structure_dialog(app, "mongo", "db.c", "db.c");
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(app.status_text, "Structure indisponible pour MongoDB");

    open("pg", DbType::Postgres,
         {engine::ops::TableGroup{"public", {"orders"}}, engine::ops::TableGroup{"crm", {"users"}}});
    give_handle("pg");
    open_structure_dialog(app, "pg", "\"public\".\"orders\"", "public.orders");
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(spawner.spawned, 1);  // the structure load
    auto& pending = app.connections["pg"].details_loading;
    ASSERT_TRUE(pending.contains("\"public\".\"orders\""));
    // The id is copied because the entry is erased once the awaited answer applies, and the
    // answers below are built from it.
    const auto job = pending["\"public\".\"orders\""];
    auto* dialog = &std::get<dialogs::StructureDialog>(*app.modal);
    EXPECT_EQ(structure_view(app, *dialog, true).load, dialogs::StructureView::Load::Loading);

    // A late answer of an older load is dropped; the awaited one fills the cache.
    worker::TableStructure stale{"pg", "\"public\".\"orders\"", job + 100, std::unexpected("old"), {}};
    apply_table_structure(app, stale);
    EXPECT_EQ(structure_view(app, *dialog, true).load, dialogs::StructureView::Load::Loading);
    worker::TableStructure loaded{"pg", "\"public\".\"orders\"", job, engine::db::TableStructure{}, {}};
    loaded.result->columns = {engine::records::Column{"id", "int", false, true}};
    apply_table_structure(app, loaded);
    EXPECT_EQ(structure_view(app, *dialog, true).load, dialogs::StructureView::Load::Loaded);

    // An invalid form is not sent; a valid one makes the dialog busy until its answer.
    dialog->form = dialogs::structure_form::RenameColumn{"id", "id"};
    answer(modal_action::StructureAction{dialogs::kStructureApply});
    // The answer moved the dialog out and back, so the pointer is fetched again before use.
    dialog = &std::get<dialogs::StructureDialog>(*app.modal);
    EXPECT_FALSE(dialog->busy);
    dialog->form = dialogs::structure_form::RenameColumn{"id", "key"};
    answer(modal_action::StructureAction{dialogs::kStructureApply});
    dialog = &std::get<dialogs::StructureDialog>(*app.modal);
    EXPECT_TRUE(dialog->busy);
    // One job for the structure load and one for the rename; the invalid attempt added none.
    EXPECT_EQ(spawner.spawned, 2);
    worker::SchemaChanged refused{"pg", "\"public\".\"orders\"", std::unexpected("colonne verrouillée")};
    // The event edits the open dialog in place, so this pointer stays good here, unlike after an
    // answer.
    apply_schema_changed(app, refused);
    EXPECT_FALSE(dialog->busy);
    EXPECT_EQ(dialog->error, "colonne verrouillée");
    // The form survives a refusal so that the user can correct it and try again.
    EXPECT_TRUE(dialog->form);
    EXPECT_EQ(app.status_text, "orders : modification de structure impossible : colonne verrouillée");
    worker::SchemaChanged applied{"pg", "\"public\".\"orders\"", std::string("ALTER TABLE …")};
    apply_schema_changed(app, applied);
    EXPECT_FALSE(dialog->form);
    EXPECT_FALSE(dialog->error);
    EXPECT_EQ(app.status_text, "Structure de orders modifiée");
    EXPECT_EQ(structure_view(app, *dialog, true).load, dialogs::StructureView::Load::Loading);  // reloading
    // The third job is the reload: success erased the stored structure, which is why the view is
    // back to loading.
    EXPECT_EQ(spawner.spawned, 3);

    // Cancel the form, then follow a link to a table that lives in another schema.
    dialog->form = dialogs::structure_form::DropColumn{"id"};
    dialog->error = "x";
    answer(modal_action::StructureAction{dialogs::kStructureCancelForm});
    dialog = &std::get<dialogs::StructureDialog>(*app.modal);
    EXPECT_FALSE(dialog->form);
    EXPECT_FALSE(dialog->error);
    // The link names no schema. The shown table's schema, public, has only orders, so the search
    // goes on and finds users in crm.
    dialog->open_request = "users";
    answer(modal_action::StructureAction{dialogs::kStructureOpen});
    dialog = &std::get<dialogs::StructureDialog>(*app.modal);
    EXPECT_EQ(dialog->table, "\"crm\".\"users\"");
    EXPECT_EQ(dialog->title, "crm.users");
    answer(modal_action::Cancel{});
    EXPECT_FALSE(app.modal);
}

TEST_F(TableDialogs, NosqlFormsKeepTheirTextOnARefusalAndStartTheWriteOnSuccess) {
    open("m", DbType::MongoDB);
    give_handle("m");

    // The name is checked before any job starts: system.x is refused, and the dialog stays open
    // with the typed text and the reason.
    app.modal = dialogs::name_input_modal("m", dialogs::name_input::NewCollection{"shop"}, "system.x");
    answer(modal_action::Submit{});
    ASSERT_TRUE(app.modal);
    const auto& refused = std::get<dialogs::NameInputDialog>(*app.modal);
    EXPECT_EQ(refused.error, "Les noms « system.* » sont réservés");
    EXPECT_EQ(refused.text, "system.x");
    EXPECT_EQ(spawner.spawned, 0);
    // The same dialog is corrected and submitted again, as a user would do after the refusal.
    std::get<dialogs::NameInputDialog>(*app.modal).text = "orders";
    answer(modal_action::Submit{});
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(spawner.spawned, 1);
    EXPECT_EQ(app.status_text, "Opération en cours…");

    // An answer a confirmation does not expect closes it and runs nothing; a confirmed request
    // on a closed connection is dropped.
    app.modal = dialogs::confirm_delete_redis_key("gone", 0, "k");
    answer(modal_action::Submit{});
    EXPECT_FALSE(app.modal);
    app.modal = dialogs::confirm_delete_redis_key("gone", 0, "k");
    answer(modal_action::Confirm{});
    EXPECT_EQ(app.status_text, "gone n'est pas connectée");
    // Still the one job of the collection created above: neither the unexpected answer nor the
    // closed connection added another.
    EXPECT_EQ(spawner.spawned, 1);

    // The write's answer goes through the application's own event path: a refusal is only a
    // status, a success lists the connection's collections again.
    app.apply_event(worker::NosqlOpDone{"m", worker::refresh::Tree{}, true, "refusé"});
    EXPECT_EQ(app.status_text, "refusé");
    EXPECT_EQ(app.status_kind, StatusKind::Error);
    EXPECT_EQ(spawner.spawned, 1);
    app.apply_event(worker::NosqlOpDone{"m", worker::refresh::Tree{}, false, "Collection shop.orders créée"});
    EXPECT_EQ(app.status_kind, StatusKind::Success);
    // The second job is the new listing; the refused write just before it had left the count at
    // one.
    EXPECT_EQ(spawner.spawned, 2) << "the tree was not read again";
}

TEST_F(TableDialogs, IndexDialogAsksBeforeDroppingAndReloadsAfterAWrite) {
    // Unlike the other dialogs, this one opens even without a connection and shows the reason
    // where the list would be.
    open_index_dialog(app, "gone", "shop", "users");
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(std::get<dialogs::index_list::Failed>(std::get<dialogs::MongoIndexDialog>(*app.modal).indexes).message,
              "gone n'est pas connectée");

    open("m", DbType::MongoDB);
    give_handle("m");
    open_index_dialog(app, "m", "shop", "users");
    auto* d = &std::get<dialogs::MongoIndexDialog>(*app.modal);
    ASSERT_TRUE(d->list_job);
    // Copied before any answer arrives, to build one late and one awaited list from it.
    const auto job = *d->list_job;
    EXPECT_EQ(spawner.spawned, 1);
    worker::IndexList stale{"m", "shop", "users", job + 7, std::vector<engine::nosql::mongo::IndexInfo>{}};
    // A different job id must leave the list loading, although connection, database and collection
    // all match.
    apply_index_list(app, stale);
    EXPECT_TRUE(std::holds_alternative<dialogs::index_list::Loading>(d->indexes));
    worker::IndexList listed{"m", "shop", "users", job, std::vector<engine::nosql::mongo::IndexInfo>(2)};
    apply_index_list(app, listed);
    EXPECT_EQ(std::get<dialogs::index_list::Loaded>(d->indexes).indexes.size(), 2U);

    using dialogs::IndexAction;
    using Code = dialogs::IndexActionCode;
    answer(modal_action::Index{IndexAction{Code::AskDropIndex, "a_1"}});
    // A second question replaces the first: one index at most awaits confirmation, here b_1.
    // KeepIndex then withdraws it without starting a job.
    answer(modal_action::Index{IndexAction{Code::AskDropIndex, "b_1"}});
    d = &std::get<dialogs::MongoIndexDialog>(*app.modal);
    EXPECT_EQ(d->pending_drop, "b_1");
    answer(modal_action::Index{IndexAction{Code::KeepIndex, {}}});
    d = &std::get<dialogs::MongoIndexDialog>(*app.modal);
    EXPECT_FALSE(d->pending_drop);
    // The missing keys are caught in the dialog, so the job count stays at one, the initial
    // listing.
    answer(modal_action::Index{IndexAction{Code::CreateIndex, {}}});  // no keys
    d = &std::get<dialogs::MongoIndexDialog>(*app.modal);
    EXPECT_EQ(d->error, "Clés obligatoires, par exemple { email: 1 }");
    EXPECT_EQ(spawner.spawned, 1);
    d->keys = "{ email: 1 }";
    answer(modal_action::Index{IndexAction{Code::CreateIndex, {}}});
    d = &std::get<dialogs::MongoIndexDialog>(*app.modal);
    EXPECT_TRUE(d->busy);
    EXPECT_FALSE(d->error);
    EXPECT_EQ(spawner.spawned, 2);

    // A failed write keeps the form; a successful one empties it and reloads the list. The
    // answers go through the application's own event path, as the worker's do.
    app.apply_event(worker::NosqlOpDone{"m", worker::refresh::Indexes{"shop", "users"}, true, "refusé"});
    EXPECT_FALSE(d->busy);
    EXPECT_EQ(d->keys, "{ email: 1 }");
    // Set by hand to stand for a second attempt under way, because the failed answer has just
    // cleared it.
    d->busy = true;
    app.apply_event(worker::NosqlOpDone{"m", worker::refresh::Indexes{"shop", "users"}, false, "Index ok"});
    EXPECT_FALSE(d->busy);
    EXPECT_TRUE(d->keys.empty());
    EXPECT_TRUE(std::holds_alternative<dialogs::index_list::Loading>(d->indexes));
    // The listing, the write and the reload after success; the refused write caused no reload.
    EXPECT_EQ(spawner.spawned, 3);
    answer(modal_action::Cancel{});
    EXPECT_FALSE(app.modal);
}

TEST_F(TableDialogs, MongoTransferOpensItsOwnDialogAndStartsOneJob) {
    open("m", DbType::MongoDB, {engine::ops::TableGroup{"shop", {"orders"}}});
    give_handle("m");
    // Export on MongoDB leads to the NoSQL dialog, where Empty on the same type would only set an
    // error status.
    open_transfer_dialog(app, "m", dialogs::TransferMode::Export, std::pair{"shop", "orders"});
    ASSERT_TRUE(std::holds_alternative<dialogs::NosqlTransferDialog>(*app.modal));
    // As with the SQL dialog, submitting without a folder closes it, so it has to be opened again
    // for the next step.
    answer(modal_action::Submit{});  // no folder yet: nothing starts
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(spawner.spawned, 0);
    open_transfer_dialog(app, "m", dialogs::TransferMode::Export, std::pair{"shop", "orders"});
    std::get<dialogs::NosqlTransferDialog>(*app.modal).folder = "/tmp/x";
    answer(modal_action::Submit{});
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(spawner.spawned, 1);
    ASSERT_EQ(app.progress.size(), 1U);
    // The SQL transfers count tables; this one counts documents.
    EXPECT_EQ(app.progress[0].label, "documents");
}

TEST_F(TableDialogs, DocumentEditorSubmitsThroughItsTabOnlyWhenItCan) {
    auto document = engine::nosql::mongo::parse_shell_document("{ _id: 1, a: 2 }");
    ASSERT_TRUE(document);
    open("m", DbType::MongoDB);
    give_handle("m");
    // No tab has the id 99, which stands for a documents tab closed while its editor was open. The
    // editor must stay open so that the text is not lost.
    app.modal = dialogs::edit_document_modal("m", "shop", "users", 99, *document);
    answer(modal_action::Submit{});
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(app.status_text, "L'onglet des documents a été fermé");

    // Only a documents tab takes the write: its submit slot is the one that never aborts.
    const auto console = app.add_console("m", "users", "");
    app.modal = dialogs::edit_document_modal("m", "shop", "users", console, *document);
    answer(modal_action::Submit{});
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(app.status_text, "L'onglet des documents a été fermé");
    EXPECT_EQ(spawner.spawned, 0);

    const auto tab = app.open_documents_tab("m", "shop", "users");
    app.modal = dialogs::edit_document_modal("m", "shop", "users", tab, *document);
    // The edited document has _id 1. Changing it to 2 would address another document, so the
    // submit is refused with a message inside the editor.
    std::get<dialogs::DocumentEditorDialog>(*app.modal).text = "{ _id: 2 }";
    answer(modal_action::Submit{});
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(std::get<dialogs::DocumentEditorDialog>(*app.modal).error,
              "_id ne peut pas changer : dupliquez le document pour en créer un autre");
    // Leaving _id out is accepted, unlike changing it, and the write starts.
    std::get<dialogs::DocumentEditorDialog>(*app.modal).text = "{ a: 3 }";
    answer(modal_action::Submit{});
    EXPECT_FALSE(app.modal);
    EXPECT_EQ(spawner.spawned, 1);
    // The tab itself shows that its write is under way, since the editor has closed.
    EXPECT_EQ(app.find_tab(tab)->summary, "Envoi…");
    // The first write never finishes under the held spawner, so a second one through the same tab
    // is refused. Its dialog stays open and the job count remains at one.
    app.modal = dialogs::new_document_modal("m", "shop", "users", tab);
    answer(modal_action::Submit{});
    ASSERT_TRUE(app.modal);
    EXPECT_EQ(app.status_text, "Un envoi est déjà en cours");
    EXPECT_EQ(spawner.spawned, 1);
}

}  // namespace
}  // namespace ql::gui::app
