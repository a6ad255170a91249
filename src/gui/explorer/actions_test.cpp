/*
 * Drives the explorer's actions through a harness that stands in for storage and for the starting
 * of jobs, and checks the resulting state: configuration, number of saves, tabs, open dialog,
 * status and waiting requests. Jobs are counted as they are handed over, and the file chooser and
 * the forgetting of a sign-in are replaced by fakes whose completion the test triggers itself. The
 * last tests leave the actions aside and compare the menus and the structure rows, which are built
 * from plain values.
 */
#include "gui/explorer/actions.hpp"

#include "gui/explorer/menus.hpp"
#include "gui/explorer/structure.hpp"
#include "gui/explorer/testing.hpp"
#include "gui/widgets/icons.hpp"

#include <gtest/gtest.h>

namespace ql::gui::explorer {
namespace {

namespace cfg = engine::config;
using testing::ExplorerHarness;

TEST(ExplorerFolderActions, DeleteRenameAndDropKeepOpenStatesAndSaveOnlyOnSuccess) {
    ExplorerHarness h;
    h.storage.config.folders = {"A", "A/B", "A/B/D"};
    h.storage.config.connections = {testing::connection("c", "A/B")};
    h.reload();
    // False means closed. The mark is stored under an id made from the path, so it survives the
    // next steps only if it is moved each time the path changes.
    h.state.flags.set(folder_node_id("A/B/D"), false);

    // Deleting A/B: D becomes A/D and stays closed; the connection moves up to A.
    h.apply(action::DeleteFolder{"A/B"});
    // Only the deleted level disappears: A/B is gone and A/B/D has moved up by one part to A/D.
    EXPECT_EQ(h.app->config.folders, (std::vector<std::string>{"A", "A/D"}));
    EXPECT_EQ(h.app->config.connections[0].folder, "A");
    EXPECT_EQ(h.state.flags.get(folder_node_id("A/D")), false);
    // Removing the folder, lifting its content and moving the marks add up to a single save.
    EXPECT_EQ(h.saves(), 1U);

    // A refused move saves nothing and says why.
    h.apply(action::DropIntoFolder{"A/D", {ExplorerDragPayload::Kind::Folder, "A"}});
    // The drop would make the path A/D/A, which lies inside the folder being moved, so the
    // configuration refuses it.
    EXPECT_EQ(h.app->status_text, "Un dossier ne peut pas être déplacé dans lui-même");
    EXPECT_EQ(h.app->status_kind, app::StatusKind::Error);
    EXPECT_EQ(h.saves(), 1U);

    // A/D onto the root zone: D at the root, with its open state.
    h.apply(action::DropIntoFolder{"", {ExplorerDragPayload::Kind::Folder, "A/D"}});
    // The empty target stands for the root, so A/D keeps only its last part and becomes D.
    EXPECT_TRUE(cfg::folder_exists(h.app->config, "D"));
    EXPECT_FALSE(cfg::folder_exists(h.app->config, "A/D"));
    EXPECT_EQ(h.state.flags.get(folder_node_id("D")), false);
    EXPECT_EQ(h.saves(), 2U);

    // A connection dropped into a folder, then moved back to the root from its menu.
    h.apply(action::DropIntoFolder{"D", {ExplorerDragPayload::Kind::Connection, "c"}});
    EXPECT_EQ(h.app->config.connections[0].folder, "D");
    h.apply(action::MoveConnection{"c", ""});
    // The menu sends an empty string for the root; it must be stored as no value, which differs
    // from an empty folder name.
    EXPECT_EQ(h.app->config.connections[0].folder, std::nullopt);
    h.apply(action::MoveConnection{"nobody", "D"});
    EXPECT_EQ(h.app->status_text, "La connexion « nobody » n'existe pas");
    // Two of the four saves come from the folder steps above and two from moving the connection
    // into D and back. The refused drop and the unknown connection add none.
    EXPECT_EQ(h.saves(), 4U);
    // Equality with the stored copy shows that the last save wrote everything held in memory.
    EXPECT_EQ(h.storage.config, h.app->config);
}

// The explorer's folder commands open the window's folder dialog; confirming it changes
// the configuration, or keeps the dialog open with the reason, and a renamed folder keeps
// its subfolders' open and closed marks.
TEST(ExplorerFolderActions, TheFolderDialogCreatesRenamesAndMovesOrKeepsItsError) {
    ExplorerHarness h;
    h.storage.config.folders = {"A", "A/S"};
    h.storage.config.connections = {testing::connection("c")};
    h.reload();
    h.state.flags.set(folder_node_id("A/S"), false);
    // Confirms the open folder dialog with `name`; whether it closed.
    const auto confirm = [&](const std::string& name) {
        // The pointer leads into the application's modal, so it is used only until the dialog is
        // moved out below.
        auto* dialog = h.app->modal ? std::get_if<app::FolderDialog>(&*h.app->modal) : nullptr;
        EXPECT_NE(dialog, nullptr);
        if (dialog == nullptr) {
            return false;
        }
        dialog->name = name;
        // The dialog is taken out and the slot cleared before the outcome is worked out. If a
        // dialog is there afterwards, settle_modal has put it back, and that is how the return
        // value tells refused from accepted.
        app::Modal taken = std::move(*h.app->modal);
        h.app->modal.reset();
        const auto outcome = app::dialog_outcome(taken, app::modal_action::ConfirmFolder{}, false);
        h.app->settle_modal(std::move(taken), outcome);
        return !h.app->modal.has_value();
    };

    h.apply(action::NewFolder{"A"});
    ASSERT_TRUE(h.app->modal);
    EXPECT_EQ(std::get<app::FolderDialog>(*h.app->modal).kind, dialogs::FolderDialogKind::Create);
    EXPECT_EQ(std::get<app::FolderDialog>(*h.app->modal).context, "A");
    // Two spaces count as an empty name. The dialog stays open with its reason, and the next call
    // confirms that same dialog.
    EXPECT_FALSE(confirm("  "));
    EXPECT_EQ(std::get<app::FolderDialog>(*h.app->modal).error, "Le nom du dossier est vide");
    EXPECT_TRUE(confirm(" X "));
    // The spaces around X are trimmed, and the context A supplies the parent, which gives A/X.
    EXPECT_TRUE(cfg::folder_exists(h.app->config, "A/X"));

    h.apply(action::RenameFolder{"A"});
    EXPECT_EQ(std::get<app::FolderDialog>(*h.app->modal).name, "A");
    EXPECT_TRUE(confirm("Z"));
    // Confirming only queues the rename in the application; the explorer's marks move when this is
    // called. The mark of A/S then has to be found under Z/S.
    carry_folder_renames(*h.app, h.state);
    EXPECT_EQ(h.state.flags.get(folder_node_id("Z/S")), false);
    // An emptied list shows that a later frame will not apply the same rename again.
    EXPECT_TRUE(h.app->folder_renames.empty());
    // The folder created in the earlier step was A/X, so this also checks that subfolders follow
    // the renamed parent.
    EXPECT_TRUE(cfg::folder_exists(h.app->config, "Z/X"));

    h.apply(action::MoveToNewFolder{"c"});
    EXPECT_EQ(std::get<app::FolderDialog>(*h.app->modal).kind, dialogs::FolderDialogKind::CreateAndMove);
    // A name containing a slash is read as a path: both Projets and Projets/Actifs have to exist
    // afterwards, and the connection goes into the deeper one.
    EXPECT_TRUE(confirm("Projets/Actifs"));
    EXPECT_TRUE(cfg::folder_exists(h.app->config, "Projets"));
    EXPECT_EQ(h.app->config.connections[0].folder, "Projets/Actifs");
    EXPECT_EQ(h.storage.config, h.app->config);
}

TEST(ExplorerActions, HidingASchemaUpdatesTheOpenCopyAndSaves) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("pg")};
    h.reload();
    // Indexing the map creates the open connection, and its settings are a separate copy. Without
    // this entry the test could only see the saved side change.
    h.app->connections["pg"].config = h.app->config.connections[0];
    h.apply(action::SetSchemaHidden{"pg", "sales", true});
    EXPECT_EQ(h.app->config.connections[0].hidden_schemas, (std::vector<std::string>{"sales"}));
    EXPECT_EQ(h.app->connections["pg"].config.hidden_schemas, (std::vector<std::string>{"sales"}));
    h.apply(action::SetSchemaHidden{"nobody", "x", true});  // changes nothing, still saves
    // One save comes from hiding sales and one from the unknown connection, which takes the same
    // path to the end.
    EXPECT_EQ(h.saves(), 2U);
    h.apply(action::SetSchemaHidden{"pg", "sales", false});
    // Showing the schema again must reach the open copy too, not just the saved list.
    EXPECT_TRUE(h.app->connections["pg"].config.hidden_schemas.empty());
}

// Mend: the success message of "Forget sign-in" waited for nothing; it now comes when the
// background work has ended.
TEST(ExplorerActions, ForgettingASignInIsReportedWhenTheBackgroundWorkEnds) {
    ExplorerHarness h;
    auto azure = testing::connection("az");
    azure.db_type = cfg::DbType::Azure;
    azure.azure_auth_method = cfg::AzureAuthMethod::InteractiveBrowser;
    h.storage.config.connections = {azure, testing::connection("other")};
    h.reload();
    // Holds the completion callback outside the fake, so that the test chooses the moment the work
    // ends.
    std::function<void()> finish;
    std::vector<std::string> others;
    h.state.forget_sign_in = [&](const ConnectionConfig& c, std::vector<ConnectionConfig> rest, std::function<void()> done) {
        EXPECT_EQ(c.name, "az");
        for (const auto& r : rest) {
            others.push_back(r.name);
        }
        finish = std::move(done);
    };
    h.apply(action::ForgetSignIn{"az"});
    drain_forgotten_sign_ins(*h.app, h.state);
    // The callback has not run yet, so the drain finds nothing and the initial status is still in
    // place.
    EXPECT_EQ(h.app->status_text, "Prêt");
    // The connection being forgotten must not be in the list of the others.
    EXPECT_EQ(others, (std::vector<std::string>{"other"}));
    ASSERT_TRUE(finish);
    // Joining guarantees that the name has been sent before the next drain; without it the check
    // below would depend on timing.
    std::thread(finish).join();  // the work ends on its own thread
    drain_forgotten_sign_ins(*h.app, h.state);
    EXPECT_EQ(h.app->status_text, "Connexion Azure AD de az oubliée");

    h.apply(action::ForgetSignIn{"nobody"});  // no such connection: nothing starts
    // Had the work started for the unknown name, both saved connections would have counted as
    // others and the list would have grown from 1 to 3.
    EXPECT_EQ(others.size(), 1U);
}

// Mend: the CSV import waited for the file chooser by blocking the window; it now asks
// the asynchronous chooser and starts the import when the answer comes.
TEST(ExplorerActions, CsvImportAsksTheChooserWithoutWaitingAndChecksTheConnectionFirst) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("pg"), testing::connection("rd")};
    h.reload();
    testing::FakeFileDialogs files;
    // Only the file chooser is supplied. The clipboard stays null, which is enough as long as no
    // text is copied.
    const ExplorerEnv env{nullptr, &files};

    // The connection pg is saved but not open at this point, and that alone has to stop the
    // import.
    h.apply(action::ImportCsv{"pg", "\"public\".\"t\""}, env);
    EXPECT_EQ(h.app->status_text, "pg n'est pas connectée");
    // The fake's callback is set when the chooser is asked, so an empty one proves that no file
    // was requested.
    EXPECT_FALSE(files.done);

    // Indexing opens rd, so this import passes the first check and is stopped by the kind of
    // database instead.
    h.app->connections["rd"].config.db_type = cfg::DbType::Redis;
    h.apply(action::ImportCsv{"rd", "x"}, env);
    EXPECT_EQ(h.app->status_text,
              "Export / import SQL indisponible pour MongoDB et Redis : utilisez Exporter… / Importer…");
    EXPECT_FALSE(files.done);

    h.app->connections["pg"].config.db_type = cfg::DbType::Postgres;
    h.apply(action::ImportCsv{"pg", "\"public\".\"t\""}, env);
    ASSERT_TRUE(files.done);  // asked, and returned at once
    EXPECT_EQ(files.asked.filters.at(0).name, "CSV");
    EXPECT_EQ(files.asked.filters.at(0).extensions, (std::vector<std::string>{"csv"}));
    // Asking for a file must start neither a job nor a progress entry; both wait for an answer.
    EXPECT_EQ(h.spawner.bodies.size(), 0U);
    EXPECT_TRUE(h.app->progress.empty());

    // The same callback is called twice, first with no path and then with one, which covers the
    // cancelled and the accepted answer with a single request.
    files.done({});  // cancelled: nothing happens
    EXPECT_EQ(h.spawner.bodies.size(), 0U);
    files.done({"/tmp/rows.csv"});
    // The spawner has been given one job, and the single progress entry below belongs to it.
    EXPECT_EQ(h.spawner.bodies.size(), 1U);
    ASSERT_EQ(h.app->progress.size(), 1U);
    EXPECT_EQ(h.app->progress[0].label, "lignes");
    EXPECT_EQ(h.app->progress[0].total, 0U);
}

TEST(ExplorerActions, FlagsConsolesLoadsAndRequestsForOtherDialogs) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("pg")};
    h.reload();
    h.app->connections["pg"].config = h.app->config.connections[0];

    h.apply(action::SetNodeFlag{42, true});
    EXPECT_EQ(h.state.flags.get(42), true);

    h.apply(action::NewConsole{"pg", "SELECT 3\n"});
    ASSERT_EQ(h.app->tabs.size(), 1U);
    ASSERT_NE(h.app->tabs[0].console(), nullptr);
    EXPECT_EQ(h.app->tabs[0].console()->text, "SELECT 3\n");

    // A load for a table, then its data tab, in this order.
    h.apply(action::LoadTableDetails{"pg", "\"public\".\"t\""});
    EXPECT_TRUE(h.app->connections["pg"].details_loading.contains("\"public\".\"t\""));
    h.apply(action::LoadTableDetails{"pg", "\"public\".\"t\""});  // already loading
    // The table is already marked as loading, so the repeated request adds no second job.
    EXPECT_EQ(h.spawner.bodies.size(), 1U);
    // The data tab opens at once and asks for its first page and its count.
    h.apply(action::OpenTable{"pg", "\"public\".\"t\"", "t"});
    // The data tab opens directly and does not go through the list of requests kept for dialogs.
    EXPECT_TRUE(h.state.requests.empty());
    ASSERT_EQ(h.app->tabs.size(), 2U);
    EXPECT_EQ(h.app->tabs[1].title, "t");
    EXPECT_TRUE(h.app->data_tabs.contains(h.app->tabs[1].id));
    // One job for the structure plus two for the data tab, its first page and its count, make 3.
    EXPECT_EQ(h.spawner.bodies.size(), 3U);

    h.apply(action::LoadKeys{"gone", 0});  // closed meanwhile: ignored
    EXPECT_EQ(h.spawner.bodies.size(), 3U);

    widgets::FakeClipboard clipboard;
    // This environment has a clipboard and no file chooser, the reverse of the import test.
    h.apply(action::CopyText{"\"sales\".\"orders\""}, ExplorerEnv{&clipboard, nullptr});
    EXPECT_EQ(clipboard.text, "\"sales\".\"orders\"");
}

// A key's double click or "Ouvrir" selects that key in its database's tab;
// "Agrégation…" shows a collection's pipeline, a double click its find.
TEST(ExplorerActions, KeysAndDocumentsOpenOnWhatWasAskedFor) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("rd"), testing::connection("mg")};
    h.reload();
    h.apply(action::OpenKeys{"rd", 3, std::string("user:1")});
    // The tab opens although rd was only saved and is not in the map of open connections.
    ASSERT_EQ(h.app->tabs.size(), 1U);
    ASSERT_NE(h.app->tabs[0].keys(), nullptr);
    EXPECT_EQ(h.app->tabs[0].keys()->selected_key, "user:1");
    // The truncated tree's row opens the same tab without changing the selection.
    h.apply(action::OpenKeys{"rd", 3, std::nullopt});
    // Connection and database number identify the tab, so the same pair finds it again, and a
    // request without a key leaves the earlier selection alone.
    EXPECT_EQ(h.app->tabs.size(), 1U);
    EXPECT_EQ(h.app->tabs[0].keys()->selected_key, "user:1");

    h.apply(action::OpenDocuments{"mg", "shop", "orders", true});
    ASSERT_EQ(h.app->tabs.size(), 2U);
    ASSERT_NE(h.app->tabs[1].documents(), nullptr);
    EXPECT_EQ(h.app->tabs[1].documents()->mode, tabs::DocumentsMode::Aggregation);
    // The second request reuses the tab and has to switch its mode back, so the mode is set on
    // every request and not only when the tab is created.
    h.apply(action::OpenDocuments{"mg", "shop", "orders", false});
    EXPECT_EQ(h.app->tabs.size(), 2U);
    EXPECT_EQ(h.app->tabs[1].documents()->mode, tabs::DocumentsMode::Documents);
}

// The connection form opens in the folder it was asked from, and only for a connection
// that exists; the dialogs of other parts of the window get a request carrying all they
// need, and nothing is written before them.
TEST(ExplorerActions, DialogActionsOpenTheirDialogOrLeaveARequestWithWhatItNeeds) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("pg")};
    h.reload();
    h.apply(action::NewConnection{"A/B"});
    ASSERT_TRUE(h.app->modal);
    ASSERT_TRUE(std::holds_alternative<app::ConnectionForm>(*h.app->modal));
    EXPECT_EQ(std::get<app::ConnectionForm>(*h.app->modal).folder, "A/B");
    // A form without a saved name creates a connection; the next step opens it for an existing
    // one, where the name is filled in.
    EXPECT_FALSE(std::get<app::ConnectionForm>(*h.app->modal).saved_name);
    // The form for a new connection is still open here, so this also shows that a second request
    // replaces it.
    h.apply(action::EditConnection{"pg"});
    ASSERT_TRUE(std::holds_alternative<app::ConnectionForm>(*h.app->modal));
    EXPECT_EQ(std::get<app::ConnectionForm>(*h.app->modal).saved_name, "pg");
    // Cleared so that the check after the two unknown names can tell whether either of them opened
    // something.
    h.app->modal.reset();
    h.apply(action::EditConnection{"gone"});
    h.apply(action::ForgetSignIn{"gone"});
    EXPECT_FALSE(h.app->modal);
    h.apply(action::DeleteConnection{"pg"});
    ASSERT_TRUE(h.app->modal);
    EXPECT_EQ(std::get<dialogs::DeleteConnectionDialog>(*h.app->modal).name, "pg");
    EXPECT_EQ(h.app->config.connections.size(), 1U);  // deleted only once confirmed

    // The two expiry requests differ in having a value and having none, and both must arrive
    // unchanged. TruncateTable belongs here because its request carries no confirmation.
    const std::vector<ExplorerAction> requests = {
        action::NewCollection{"mg", "shop"},
        action::OpenIndexes{"mg", "shop", "orders"},
        action::CollectionTransfer{1, "mg", "shop", "orders"},
        action::NewKey{"rd", 2},
        action::RenameKey{"rd", 2, "user:1"},
        action::SetKeyTtl{"rd", 2, "user:1", 120},
        action::SetKeyTtl{"rd", 2, "user:2", std::nullopt},
        action::KeyTransfer{"rd", 2, 0},
        action::TruncateTable{"pg", "\"public\".\"orders\""},
    };
    // Starts from an empty list, so that request i below is the one left by action i.
    h.state.requests.clear();
    for (const auto& a : requests) {
        h.apply(a);
    }
    ASSERT_EQ(h.state.requests.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The whole variant is compared, type and fields, so a lost database number or key would
        // show.
        EXPECT_EQ(h.state.requests[i].action, requests[i]) << i;
        EXPECT_FALSE(h.state.requests[i].confirm) << i;
    }
    EXPECT_TRUE(h.spawner.bodies.empty());
}

TEST(ExplorerActions, OpeningAKeyShowsThatKeyInTheDatabasesKeysTab) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("r")};
    h.reload();
    // The whole database, then one key of it, then another: one tab, the key selected.
    h.apply(action::OpenKeys{"r", 3, std::nullopt});
    ASSERT_EQ(h.app->tabs.size(), 1U);
    ASSERT_NE(h.app->tabs[0].keys(), nullptr);
    // Opening the database as a whole selects no key, which is different from selecting an empty
    // one.
    EXPECT_FALSE(h.app->tabs[0].keys()->selected_key.has_value());
    h.apply(action::OpenKeys{"r", 3, std::string("app:queue")});
    h.apply(action::OpenKeys{"r", 3, std::string("app:tags")});
    ASSERT_EQ(h.app->tabs.size(), 1U);
    // The later key replaces the earlier selection in the one tab, and no second tab appears.
    EXPECT_EQ(h.app->tabs[0].keys()->selected_key, std::optional<std::string>("app:tags"));
    // Another database has a tab of its own.
    h.apply(action::OpenKeys{"r", 4, std::string("app:queue")});
    // The database number is part of what identifies a tab: db 4 on the same connection gets a
    // second one, while db 3 keeps its own.
    ASSERT_EQ(h.app->tabs.size(), 2U);
    EXPECT_EQ(h.app->tabs[1].keys()->selected_key, std::optional<std::string>("app:queue"));
}

TEST(ExplorerActions, DestructiveOperationsOnlyAskForConfirmation) {
    ExplorerHarness h;
    h.storage.config.connections = {testing::connection("mg"), testing::connection("rd")};
    h.reload();
    struct Case {
        ExplorerAction action;
        Confirmation expected;
    };
    // Titles, messages and buttons are compared in full, so a changed wording in confirmation_for
    // has to be changed here as well. The database number appears in the text, 3 as db3.
    const std::vector<Case> cases = {
        {action::DropDatabase{"mg", "shop"},
         {"Supprimer la base", "La base shop et toutes ses collections seront supprimées.", "Supprimer"}},
        {action::ClearCollection{"mg", "shop", "orders"},
         {"Vider la collection", "Tous les documents de shop.orders seront supprimés (les index restent).", "Vider"}},
        {action::DropCollection{"mg", "shop", "orders"},
         {"Supprimer la collection", "La collection shop.orders, ses documents et ses index seront supprimés.",
          "Supprimer"}},
        {action::FlushDb{"rd", 3}, {"Vider la base", "Toutes les clés de db3 seront supprimées (FLUSHDB).", "Vider"}},
        {action::DeleteKey{"rd", 0, "user:1"}, {"Supprimer la clé", "La clé user:1 de db0 sera supprimée.", "Supprimer"}},
    };
    for (const auto& c : cases) {
        h.apply(c.action);
        ASSERT_FALSE(h.state.requests.empty());
        // Requests pile up over the loop, so the newest one, at the back, belongs to the current
        // case.
        EXPECT_EQ(h.state.requests.back().confirm, c.expected);
    }
    EXPECT_EQ(h.spawner.bodies.size(), 0U);  // nothing runs before the confirmation
    // Opening a table destroys nothing, so it has no confirmation to show.
    EXPECT_EQ(confirmation_for(action::OpenTable{"pg", "t", "t"}), std::nullopt);
}

// Finds the entry whose text ends with `label`.
const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, std::string_view label);
// A copy, for menus built in place.
MenuEntry entry(const std::vector<MenuEntry>& menu, std::string_view label) {
    // The pointer leads into the menu's own storage, which is gone at the end of the statement
    // when the menu was built as an argument. The entry is therefore copied before returning.
    const MenuEntry* e = find_entry(menu, label);
    EXPECT_NE(e, nullptr) << label;
    // A missing label fails the test by name, and the default entry lets the caller's comparison
    // go on without a null pointer.
    return e != nullptr ? *e : MenuEntry{};
}

const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, std::string_view label) {
    for (const auto& e : menu) {
        // Entries can begin with an icon, so only the end is compared. The first match wins, and
        // "Supprimer" does not match "Supprimer la base…".
        if (e.text.ends_with(label)) {
            return &e;
        }
    }
    return nullptr;
}

std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) {
        if (e.kind == MenuEntry::Kind::Separator) {
            out.emplace_back("-");
        } else {
            // Icons lie in the private range from U+E000 to U+EFFF, whose UTF-8 form begins with
            // byte EE; U+E224 is EE 88 A4. For an entry starting that way everything up to the
            // first space is dropped. Check entries and entries without a space are kept whole.
            const auto space = e.text.find(' ');
            out.push_back(e.kind == MenuEntry::Kind::Check || space == std::string::npos || e.text[0] != '\xEE'
                              ? e.text
                              : e.text.substr(space + 1));
        }
    }
    return out;
}

TEST(ExplorerMenus, ConnectionMenuFollowsItsState) {
    auto pg = testing::connection("pg");
    using L = std::vector<std::string>;
    // The first flag says whether the connection is open and the second whether it is connecting.
    // With both false the menu offers connecting and no console.
    EXPECT_EQ(labels(connection_menu(pg, false, false, false)),
              (L{"Se connecter", "-", "Modifier", "Déplacer vers…", "Supprimer"}));
    EXPECT_TRUE(entry(connection_menu(pg, false, false, false), "Supprimer").enabled);

    const auto connecting = connection_menu(pg, false, true, false);
    // While the connection is being made its entries stay visible but disabled, and the hover text
    // explains why deleting is not possible yet.
    EXPECT_FALSE(find_entry(connecting, "Se connecter")->enabled);
    EXPECT_FALSE(find_entry(connecting, "Supprimer")->enabled);
    EXPECT_EQ(find_entry(connecting, "Supprimer")->hover, "Déconnectez d'abord");

    const auto open = connection_menu(pg, true, false, false);
    EXPECT_EQ(labels(open), (L{"Nouvelle console", "Rafraîchir", "Déconnecter", "-", "Modifier", "Déplacer vers…",
                               "Supprimer", "-", "Export par lot…", "Import par lot…", "Vidage par lot…"}));
    // Mode 2 is the emptying of tables, and the missing table makes it concern the connection as a
    // whole.
    EXPECT_EQ(find_entry(open, "Vidage par lot…")->action, ExplorerAction(action::OpenTransfer{2, "pg", std::nullopt}));

    auto mongo = testing::connection("mg");
    mongo.db_type = cfg::DbType::MongoDB;
    // The batch emptying entry is left out for MongoDB, so the import is the last one.
    EXPECT_EQ(labels(connection_menu(mongo, true, false, false)).back(), "Import par lot…");
    auto redis = testing::connection("rd");
    redis.db_type = cfg::DbType::Redis;
    EXPECT_EQ(labels(connection_menu(redis, true, false, false)).back(), "-");

    // The Azure sign-in item only for the browser sign-in of Azure SQL.
    auto azure = testing::connection("az");
    azure.db_type = cfg::DbType::Azure;
    // Tries the four listed methods and expects the entry for exactly one of them.
    for (auto method : {cfg::AzureAuthMethod::Credentials, cfg::AzureAuthMethod::Interactive,
                        cfg::AzureAuthMethod::ManagedIdentity, cfg::AzureAuthMethod::InteractiveBrowser}) {
        azure.azure_auth_method = method;
        EXPECT_EQ(find_entry(connection_menu(azure, false, false, false), "Oublier la connexion Azure AD") != nullptr,
                  method == cfg::AzureAuthMethod::InteractiveBrowser);
    }
    // The same sign-in method on a connection that is not Azure must not bring up the entry: both
    // the kind of database and the method count.
    pg.azure_auth_method = cfg::AzureAuthMethod::InteractiveBrowser;
    EXPECT_EQ(find_entry(connection_menu(pg, false, false, false), "Oublier la connexion Azure AD"), nullptr);

    pg.hidden_schemas = {"a", "b"};
    const auto hidden = connection_menu(pg, false, false, false);
    // The number in the label is the length of the hidden list, here a and b.
    const auto* box = find_entry(hidden, "Afficher les schémas masqués (2)");
    ASSERT_NE(box, nullptr);
    // The hidden schemas are not shown at this point, so choosing the entry sends true, the
    // opposite of the current state.
    EXPECT_EQ(box->action, ExplorerAction(action::SetNodeFlag{show_hidden_node_id("pg"), true}));
}

TEST(ExplorerMenus, DatabaseTableCollectionKeyAndFolderMenus) {
    // The third argument is the engine group: 0 for SQL, 1 for MongoDB, 2 for Redis. The menu is
    // kept in a variable because the entry found below points into it.
    const auto sql_menu = database_menu("pg", "public", 0, false);
    const auto* hide = find_entry(sql_menu, "Masquer le schéma");
    ASSERT_NE(hide, nullptr);
    EXPECT_TRUE(hide->text.starts_with(widgets::icons::utf8(0xE224)));
    const auto mongo_menu = database_menu("mg", "shop", 1, true);
    const auto* show = find_entry(mongo_menu, "Réafficher la base");
    ASSERT_NE(show, nullptr);
    EXPECT_TRUE(show->text.starts_with(widgets::icons::utf8(0xE220)));
    // A hidden database gets the reverse command, so the action carries false.
    EXPECT_EQ(show->action, ExplorerAction(action::SetSchemaHidden{"mg", "shop", false}));
    EXPECT_EQ(labels(database_menu("pg", "public", 0, false)).size(), 1U);
    // "odd" does not have the form db followed by a number, so no database can be selected from it
    // and only hiding is left.
    EXPECT_EQ(labels(database_menu("rd", "odd", 2, false)), (std::vector<std::string>{"Masquer la base"}));

    // The number is read out of the name: db3 gives a console that begins with SELECT 3.
    EXPECT_EQ(entry(database_menu("rd", "db3", 2, false), "Nouvelle console").action,
              ExplorerAction(action::NewConsole{"rd", "SELECT 3\n"}));
    EXPECT_EQ(entry(database_menu("mg", "shop", 1, false), "Nouvelle console").action,
              ExplorerAction(action::NewConsole{"mg", "use shop\n"}));
    EXPECT_TRUE(entry(database_menu("mg", "shop", 1, false), "Supprimer la base…").red);

    EXPECT_EQ(entry(table_menu("pg", "sales", "orders", "\"sales\".\"orders\""), "Copier le nom").action,
              ExplorerAction(action::CopyText{"\"sales\".\"orders\""}));
    // From a table's own menu the transfer names its schema and table as a pair, unlike the batch
    // entries of the connection menu.
    EXPECT_EQ(entry(table_menu("pg", "sales", "orders", "\"sales\".\"orders\""), "Exporter…").action,
              ExplorerAction(action::OpenTransfer{0, "pg", std::pair<std::string, std::string>{"sales", "orders"}}));
    EXPECT_EQ(entry(collection_menu("mg", "app", "users"), "Copier le nom").action,
              ExplorerAction(action::CopyText{"app.users"}));
    EXPECT_EQ(entry(collection_menu("mg", "app", "users"), "Nouvelle console").action,
              ExplorerAction(action::NewConsole{"mg", "use app\ndb.getCollection(\"users\").find({})"}));
    // The key's current lifetime, 120, goes along with the action, so the dialog can start from
    // it.
    EXPECT_EQ(entry(key_menu("rd", 0, "k", "k", 120), "Expiration…").action,
              ExplorerAction(action::SetKeyTtl{"rd", 0, "k", 120}));

    const auto folder = folder_menu("A/B");
    // Deleting a folder is not marked red, because its content moves up a level instead of being
    // lost.
    EXPECT_FALSE(find_entry(folder, "Supprimer")->red);
    EXPECT_EQ(find_entry(folder, "Supprimer")->hover, "Son contenu remonte d'un niveau");
    EXPECT_EQ(find_entry(folder, "Nouvelle connexion ici")->action, ExplorerAction(action::NewConnection{"A/B"}));

    // The move submenu: the root is disabled at the root, the connection's own folder always.
    const std::vector<std::string> all = {"A", "A/B"};
    // Row 0 is the root, followed by the folders in the given order, so A/B is row 2. The last row
    // creates a new folder.
    const auto at_root = folder_picker("c", "", all);
    EXPECT_FALSE(at_root[0].enabled);
    const auto in_b = folder_picker("c", "A/B", all);
    EXPECT_TRUE(in_b[0].enabled);
    EXPECT_FALSE(in_b[2].enabled);
    // The row shows only the last part of the path, indented by four spaces for its one level of
    // depth; the hover text below gives the full path.
    EXPECT_EQ(in_b[2].text, "    " + widgets::icons::utf8(0xE24A) + " B");
    EXPECT_EQ(in_b[2].hover, "A › B");
    EXPECT_EQ(in_b.back().action, ExplorerAction(action::MoveToNewFolder{"c"}));
}

TEST(ExplorerStructureRows, ColumnsKeysAndIndexes) {
    engine::db::TableStructure t;
    // After the name and the type come whether null is allowed and whether the column is in the
    // primary key. The three columns cover a key, a nullable column and a plain required one.
    t.columns = {{"id", "integer", false, true}, {"a", "text", true, false}, {"b", "int", false, false}};
    t.foreign_keys = {{"fk_ab", {"id", "a"}, "public.other", {"x", "y"}}};
    t.indexes = {{"ix", {"a", "b"}, true, false}, {"iy", {"b"}, false, false}};
    const auto id = describe_structure_row(t, ExplorerSection::Columns, 0, false);
    EXPECT_TRUE(id->primary_key);
    // Columns of a composite key are paired by position: id comes first, so the tooltip points to
    // x, the first referenced column, and says that the key has more than one.
    EXPECT_EQ(id->fk_tooltip, "Clé étrangère → public.other.x (clé composée)");
    EXPECT_EQ(id->badge, "NOT NULL");
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Columns, 1, false)->badge, std::nullopt);
    // Three columns occupy rows 0 to 2, so row 3 has no description and gives no value.
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Columns, 3, false), std::nullopt);
    // The primary key takes row 0 when there is one, which shifts the foreign keys by one. With
    // one of each, rows 0 and 1 exist and row 2 does not.
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Keys, 0, false)->name, "PK (id)");
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Keys, 1, false)->name,
              "fk_ab (id, a) " + widgets::icons::utf8(0xE06C) + " public.other(x, y)");
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Keys, 2, false), std::nullopt);
    const auto ix = describe_structure_row(t, ExplorerSection::Indexes, 0, false);
    EXPECT_EQ(ix->detail, "(a, b)");
    EXPECT_EQ(ix->badge, "UNIQUE");
    EXPECT_EQ(describe_structure_row(t, ExplorerSection::Indexes, 1, false)->badge, std::nullopt);

    // Without a primary key the first key row is the first foreign key.
    t.columns[0].is_primary_key = false;
    // No column is marked as primary key any more, so the shift disappears and the foreign key
    // moves from row 1 to row 0.
    EXPECT_TRUE(describe_structure_row(t, ExplorerSection::Keys, 0, false)->name.starts_with("fk_ab"));

    // Sampled fields: "partiel" for a field missing in part of the sample, never on _id.
    engine::db::TableStructure m;
    // The last argument of the calls below marks the fields as sampled, which turns the badge
    // round: a field that may be null is flagged, and name, which may not, gets no NOT NULL. The
    // _id field is nullable here on purpose, to show that it is exempt.
    m.columns = {{"_id", "objectId", true, true}, {"age", "int", true, false}, {"name", "string", false, false}};
    EXPECT_EQ(describe_structure_row(m, ExplorerSection::Columns, 0, true)->badge, std::nullopt);
    const auto age = describe_structure_row(m, ExplorerSection::Columns, 1, true);
    EXPECT_EQ(age->badge, "partiel");
    EXPECT_EQ(age->badge_tooltip, "Absent ou null dans une partie de l'échantillon");
    EXPECT_EQ(describe_structure_row(m, ExplorerSection::Columns, 2, true)->badge, std::nullopt);
}

}  // namespace
}  // namespace ql::gui::explorer
