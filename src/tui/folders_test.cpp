/*
 * Sends keys through route_event to the connections panel and the folder prompt, then checks the
 * state, the status line and, in one case, the file on disk. Each test begins with a Folder, so
 * that saves land in a temporary configuration directory while it lives. It then builds a state
 * with one connection named db and feeds it keys through press and type.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/config/folders.hpp"
#include "tui/event_loop.hpp"
#include "tui/actions/folders.hpp"

namespace ql::tui {
namespace {

namespace cfg = engine::config;
namespace fs = std::filesystem;
using term::Key;
using term::KeyEvent;

class Folder {
    std::string previous_config_dir_;

public:
    Folder() : dir_(fs::temp_directory_path() / ("ql-tui-folders-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        // Copied into a string before setenv runs, because a pointer from getenv may not survive a
        // change to the environment.
        previous_config_dir_ = std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") ? std::getenv("QUIETLIGHTHOUSE_CONFIG_DIR") : "";
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", dir_.c_str(), 1);
    }
    ~Folder() {
        ::setenv("QUIETLIGHTHOUSE_CONFIG_DIR", previous_config_dir_.c_str(), 1);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

// Each key gets a fresh LoopState, so whatever must last from one key to the next has to live in
// the AppState.
void press(AppState& state, const KeyEvent& k) {
    LoopState loop;
    route_event(state, loop, term::Event{k}, Clock::now());
}
void type(AppState& state, std::u32string_view text) {
    for (const char32_t c : text) {
        press(state, KeyEvent{Key::Char, c, 0, 0});
    }
}

// A non-empty folder goes both on the connection and into the folder list; an empty one leaves db
// at the root with no folders. The focus is set so that letters such as f, m, e and d reach the
// connections panel.
AppState with_connection(std::string folder) {
    cfg::AppConfig config;
    config.connections.push_back(cfg::ConnectionConfig{});
    config.connections.back().name = "db";
    if (!folder.empty()) {
        config.connections.back().folder = folder;
        config.folders.push_back(folder);
    }
    AppState state = new_app_state(std::move(config), false, true, cfg::QueryTabsState{});
    state.focus = Focus::Connections;
    return state;
}

TEST(FolderPrompt, NewFolderUnderTheCurrentOneIsCreatedShownAndSaved) {
    Folder dir;
    AppState state = with_connection("Prod");
    state.selected_folder = "Prod";
    // Folded beforehand, so that the check below proves that creating Prod/eu unfolds its parent.
    state.collapsed_folders.insert("Prod");
    press(state, KeyEvent{Key::Char, U'f', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::FolderPrompt);
    EXPECT_EQ(state.folder_prompt->input, "Prod/");
    // The trailing space is deliberate: the folder must still come out as "Prod/eu".
    type(state, U"eu ");
    press(state, KeyEvent{Key::Enter});
    EXPECT_EQ(state.status, "Created folder: Prod/eu");
    EXPECT_EQ(state.selected_folder, "Prod/eu");
    EXPECT_FALSE(state.collapsed_folders.contains("Prod"));
    EXPECT_EQ(state.modal, TuiModal::None);
    std::ifstream in(dir.dir_ / "config.toml");
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(saved.find("Prod/eu"), std::string::npos) << saved;
}

TEST(FolderPrompt, MovesAConnectionAndAFailedMoveLeavesNoFolderBehind) {
    Folder dir;
    AppState state = with_connection("");
    press(state, KeyEvent{Key::Char, U'm', 0, 0});
    ASSERT_EQ(state.modal, TuiModal::FolderPrompt);
    type(state, U"team/a");
    press(state, KeyEvent{Key::Enter});
    EXPECT_EQ(state.status, "Moved db to team/a");
    EXPECT_EQ(state.config.connections[0].folder, "team/a");
    press(state, KeyEvent{Key::Char, U'm', 0, 0});
    press(state, KeyEvent{Key::Home});
    // Six deletes from the start empty "team/a", which has six characters; a lone "/" then stands
    // for the root.
    for (int i = 0; i < 6; ++i) {
        press(state, KeyEvent{Key::Delete});
    }
    type(state, U"/");
    press(state, KeyEvent{Key::Enter});
    EXPECT_EQ(state.status, "Moved db to the root");

    // A connection that is gone: the move fails and the folder made for it goes too.
    const auto folders_before = cfg::all_folders(state.config);
    // Opened directly, since the m key can only offer a connection that is in the list.
    open_folder_prompt(state, folder_prompt::MoveConnection{"gone"}, "fresh");
    press(state, KeyEvent{Key::Enter});
    EXPECT_EQ(state.modal, TuiModal::FolderPrompt);
    EXPECT_FALSE(cfg::folder_exists(state.config, "fresh"));
    EXPECT_EQ(cfg::all_folders(state.config), folders_before);
}

TEST(FolderPrompt, RenameKeepsFoldedSubfoldersAndDeleteReportsAFailedSave) {
    Folder dir;
    AppState state = with_connection("Old/x");
    // Shares the letters "Old" but is not below that folder, so renaming Old must leave it alone.
    state.config.folders.push_back("OldStuff");
    state.collapsed_folders = {"Old", "Old/x", "OldStuff"};
    state.selected_folder = "Old";
    press(state, KeyEvent{Key::Char, U'e', 0, 0});
    press(state, KeyEvent{Key::Home});
    // The name goes from "Old" to "Team/Old", then three backspaces at the end leave "Team/", and
    // "New" completes "Team/New".
    type(state, U"Team/");
    press(state, KeyEvent{Key::End});
    for (int i = 0; i < 3; ++i) {
        press(state, KeyEvent{Key::Backspace});
    }
    type(state, U"New");
    press(state, KeyEvent{Key::Enter});
    EXPECT_EQ(state.status, "Renamed folder Old to Team/New");
    EXPECT_EQ(state.collapsed_folders, (std::set<std::string>{"Team/New", "Team/New/x", "OldStuff"}));
    EXPECT_EQ(state.selected_folder, "Team/New");

    // The configuration cannot be written: the deletion says so.
    fs::remove_all(dir.dir_);
    // With a regular file at this path, config.toml cannot be created below it, whatever rights
    // the user running the test has.
    std::ofstream(dir.dir_.string()) << "a file where the folder was";
    state.selected_folder = "OldStuff";
    press(state, KeyEvent{Key::Char, U'd', 0, 0});
    EXPECT_TRUE(state.status.starts_with("Deleted folder: OldStuff — Failed to save the configuration: "))
        << state.status;
    fs::remove(dir.dir_);
    fs::create_directories(dir.dir_);
}

}  // namespace
}  // namespace ql::tui
