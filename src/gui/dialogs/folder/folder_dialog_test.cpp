/*
 * Checks the folder dialog's wording and its effect on a small configuration in memory. Each case
 * opens a dialog for one kind, sets the typed name where one is needed, and compares the message
 * or the result of confirm_folder. The refusal cases matter most for later changes: they pin down
 * that a failed confirmation returns a message and does not leave a new folder behind.
 */
#include "gui/dialogs/folder/folder_dialog.hpp"

#include "engine/config/folders.hpp"

#include <gtest/gtest.h>

namespace ql::gui::dialogs {
namespace {

// The single connection, "prod", is the one the move cases refer to by name.
engine::config::AppConfig config_with(std::vector<std::string> folders) {
    engine::config::AppConfig config;
    config.folders = std::move(folders);
    engine::config::ConnectionConfig c;
    c.name = "prod";
    config.connections.push_back(c);
    return config;
}

TEST(FolderDialog, TitlesButtonsAndMessagesFollowTheKindAndPlace) {
    EXPECT_EQ(folder_dialog_button(FolderDialogKind::CreateAndMove), "Créer et déplacer");
    EXPECT_EQ(folder_dialog_title(FolderDialogKind::Rename), "Renommer le dossier");
    EXPECT_EQ(folder_dialog_message(open_folder_dialog(FolderDialogKind::Create, "Clients")),
              "Dans « Clients ». « / » crée des sous-dossiers.");
    EXPECT_EQ(folder_dialog_message(open_folder_dialog(FolderDialogKind::Create, "")),
              "« / » sépare les sous-dossiers (ex. Clients/ACME).");
    // "prod" is a connection and not a parent folder, so it does not appear in the hint.
    EXPECT_EQ(folder_dialog_message(open_folder_dialog(FolderDialogKind::CreateAndMove, "prod")),
              "« / » sépare les sous-dossiers (ex. Clients/ACME).");
    const auto rename = open_folder_dialog(FolderDialogKind::Rename, "Clients/ACME");
    EXPECT_EQ(rename.name, "ACME");
    EXPECT_EQ(folder_dialog_message(rename), "Dans « Clients ».");
    // "Top" has no parent, so the general hint is shown.
    EXPECT_EQ(folder_dialog_message(open_folder_dialog(FolderDialogKind::Rename, "Top")),
              "« / » sépare les sous-dossiers (ex. Clients/ACME).");
}

// The steps share one configuration and build on each other: the rename needs the folder made by
// the first step.
TEST(FolderDialog, CreateRenameAndMove) {
    auto config = config_with({"Clients"});
    auto create = open_folder_dialog(FolderDialogKind::Create, "Clients");
    create.name = "ACME/Prod";
    // value_or turns a refusal into a plain mismatch with the expected path.
    EXPECT_EQ(confirm_folder(config, create).value_or(""), "Clients/ACME/Prod");
    EXPECT_TRUE(engine::config::folder_exists(config, "Clients/ACME/Prod"));

    auto rename = open_folder_dialog(FolderDialogKind::Rename, "Clients/ACME");
    rename.name = "Globex";
    EXPECT_EQ(confirm_folder(config, rename).value_or(""), "Clients/Globex");
    // The subfolder follows its renamed parent.
    EXPECT_TRUE(engine::config::folder_exists(config, "Clients/Globex/Prod"));

    auto move = open_folder_dialog(FolderDialogKind::CreateAndMove, "prod");
    move.name = "Clients";  // an existing folder: the connection just moves in
    ASSERT_TRUE(confirm_folder(config, move));
    EXPECT_EQ(config.connections[0].folder, "Clients");
}

TEST(FolderDialog, RefusalsLeaveTheConfigurationAsItWas) {
    auto config = config_with({"Clients"});
    auto empty = open_folder_dialog(FolderDialogKind::Create, "");
    // A name of blanks alone counts as empty.
    empty.name = "  ";
    EXPECT_EQ(confirm_folder(config, empty).error(), "Le nom du dossier est vide");

    auto twin = open_folder_dialog(FolderDialogKind::Create, "");
    // Differs from "Clients" only in case, which is enough to be refused.
    twin.name = "clients";
    EXPECT_FALSE(confirm_folder(config, twin));

    // The connection is gone: the folder made for it must not stay behind to be saved.
    auto move = open_folder_dialog(FolderDialogKind::CreateAndMove, "gone");
    move.name = "Archive";
    // Copied before the call, as confirm_folder works on the configuration in place.
    const auto before = config.folders;
    auto result = confirm_folder(config, move);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "La connexion « gone » n'existe pas");
    EXPECT_EQ(config.folders, before);
}

}  // namespace
}  // namespace ql::gui::dialogs
