/*
 * Checks the chooser in two ways: four tests drive ChooserModel directly on a small folder tree,
 * and two run InWindowDialogs through headless frames with key presses and clicks. Each test makes
 * its own TempFolder, which is removed when the test ends. Entries are addressed by row, so the
 * numbers in the calls depend on the sorted listing of that tree: under the CSV filter 0 is A, 1
 * is b, 2 is link.csv, 3 is x.csv and 4 is Y.CSV.
 */
#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>
#include <unistd.h>

namespace ql::gui::widgets {
namespace {

namespace fs = std::filesystem;

// The process id and a counter keep the folders of parallel runs and of successive tests apart.
// The names cover mixed case, a hidden file, an extension outside the filter, and a link whose own
// name passes the CSV filter while its target is a .txt file.
struct TempFolder {
    TempFolder() {
        root = fs::temp_directory_path() / ("ql_chooser_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        fs::create_directories(root / "b");
        fs::create_directories(root / "A");
        for (const char* f : {"x.csv", "Y.CSV", "z.txt", ".hidden.csv"}) std::ofstream(root / f) << "1";
        std::ofstream(root / "b" / "inner.csv") << "2";
        fs::create_symlink(root / "z.txt", root / "link.csv");
    }
    ~TempFolder() { fs::remove_all(root); }
    fs::path root;
    static inline int counter = 0;
};

// The slash marks folders, so one comparison checks kind and order together.
std::vector<std::string> names(const ChooserModel& m) {
    std::vector<std::string> out;
    for (const ChooserEntry& e : m.entries()) out.push_back(e.folder ? e.name + "/" : e.name);
    return out;
}

// The first filter is the one in force at the start; the second has no extensions and lets every
// file type through.
FileRequest request(FileDialogKind kind, const fs::path& folder) {
    FileRequest r;
    r.kind = kind;
    r.folder = folder;
    r.filters = {{"CSV", {"csv"}}, {"Tous les fichiers", {}}};
    return r;
}

TEST(FileChooser, FoldersFirstThenFilteredFilesWithoutHiddenOnes) {
    TempFolder t;
    ChooserModel m(request(FileDialogKind::Open, t.root));
    // Byte order would put "Y.CSV" (0x59) before "x.csv" (0x78); ignoring case puts x first.
    EXPECT_EQ(names(m), (std::vector<std::string>{"A/", "b/", "link.csv", "x.csv", "Y.CSV"}));
    m.set_filter(1);
    EXPECT_EQ(names(m), (std::vector<std::string>{"A/", "b/", "link.csv", "x.csv", "Y.CSV", "z.txt"}));
    m.activate(1, false);  // a folder opens
    EXPECT_EQ(m.folder(), t.root / "b");
    EXPECT_EQ(names(m), (std::vector<std::string>{"inner.csv"}));
    m.up();
    EXPECT_EQ(m.folder(), t.root);
}

TEST(FileChooser, OpenOneOrSeveralAndFolder) {
    TempFolder t;
    ChooserModel one(request(FileDialogKind::Open, t.root));
    EXPECT_FALSE(one.accept());
    EXPECT_FALSE(one.error().empty());
    one.activate(3, true);
    one.activate(4, true);  // without OpenMany the last choice wins
    EXPECT_EQ(one.accept(), (FileResult{t.root / "Y.CSV"}));

    ChooserModel many(request(FileDialogKind::OpenMany, t.root));
    many.activate(3, true);
    many.activate(4, true);
    many.activate(2, true);
    many.activate(2, true);  // a second click takes it out again
    EXPECT_EQ(many.accept(), (FileResult{t.root / "x.csv", t.root / "Y.CSV"}));

    ChooserModel folder(request(FileDialogKind::Folder, t.root));
    EXPECT_EQ(names(folder), (std::vector<std::string>{"A/", "b/"}));
    // No row has been chosen: the folder shown is itself the answer.
    EXPECT_EQ(folder.accept(), (FileResult{t.root}));
    folder.activate(1, false);
    EXPECT_EQ(folder.accept(), (FileResult{t.root / "b"}));
}

TEST(FileChooser, SaveRefusesLinksFoldersAndPathsInTheName) {
    TempFolder t;
    FileRequest r = request(FileDialogKind::Save, t.root);
    r.proposed_name = "export.csv";
    ChooserModel m(r);
    // accept builds on the canonical folder when saving, so the expected path does too; they
    // differ where the temporary folder is reached through a link.
    EXPECT_EQ(m.accept(), (FileResult{fs::canonical(t.root) / "export.csv"}));
    for (const char* bad : {"link.csv", "b", "", "..", "../escape.csv", "a/b.csv"}) {
        m.save_name() = bad;
        // accept clears the old message first, so the one checked below belongs to this name. In
        // order: a link, a folder, an empty name, the parent, and two names holding a slash.
        EXPECT_FALSE(m.accept()) << bad;
        EXPECT_FALSE(m.error().empty()) << bad;
    }
    // Saving over an existing plain file is the user's choice.
    m.save_name() = "x.csv";
    EXPECT_EQ(m.accept(), (FileResult{fs::canonical(t.root) / "x.csv"}));
}

TEST(FileChooser, InWindowDialogWaitsWhileFramesGoOnAndEscapeCancels) {
    TempFolder t;
    HeadlessUi ui;
    InWindowDialogs dialogs;
    std::optional<FileResult> answer;
    dialogs.request(request(FileDialogKind::Open, t.root), [&](FileResult r) { answer = std::move(r); });
    // A second request while one is open is answered at once, as cancelled.
    std::optional<FileResult> second;
    dialogs.request(request(FileDialogKind::Open, t.root), [&](FileResult r) { second = std::move(r); });
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    int frames = 0;
    const auto build = [&](Ui& u) {
        ++frames;
        dialogs.draw(u);
    };
    for (int i = 0; i < 3; ++i) ui.frame(build);
    EXPECT_TRUE(dialogs.waiting());
    EXPECT_FALSE(answer);
    ui.tap(Key::Escape);
    // The loop stops at the first answer and gives up after four frames, so a dialog that ignores
    // Escape fails the test instead of hanging it.
    for (int i = 0; i < 4 && !answer; ++i) ui.frame(build);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_FALSE(dialogs.waiting());
    EXPECT_GE(frames, 4);
}


// Folder mode: a click chooses a folder, a double click (or Enter in the path field) goes
// into it; files are chosen from the path field too, and a file given as the start opens
// its folder.
TEST(FileChooser, FoldersAreEnteredByDoubleClickOrTypedPathAndAFileStartsInItsFolder) {
    TempFolder t;
    ChooserModel folder(request(FileDialogKind::Folder, t.root));
    EXPECT_EQ(folder.title(), "Choisir un dossier");
    EXPECT_EQ(folder.typed_path(), t.root.string());
    folder.activate(1, false);
    EXPECT_EQ(folder.folder(), t.root) << "a click chooses, it does not enter";
    folder.enter(1);
    EXPECT_EQ(folder.folder(), t.root / "b");
    EXPECT_EQ(folder.typed_path(), (t.root / "b").string());
    // Entering cleared the choice, so this is the folder shown, not a row of it.
    EXPECT_EQ(folder.accept(), (FileResult{t.root / "b"}));

    // `ok` is the result expected from go_typed and also whether the message stays empty;
    // `accepted` without a value leaves accept unchecked.
    struct Case {
        FileDialogKind kind;
        std::string typed;
        bool ok;
        fs::path folder;
        std::optional<FileResult> accepted;
        const char* what;
    };
    const fs::path canonical = fs::canonical(t.root);
    const Case cases[] = {
        {FileDialogKind::Open, (t.root / "A").string(), true, t.root / "A", std::nullopt, "a folder"},
        {FileDialogKind::Open, "b", true, t.root / "b", std::nullopt, "relative to the folder shown"},
        {FileDialogKind::Open, (t.root / "x.csv").string(), true, t.root, FileResult{t.root / "x.csv"}, "a file is chosen"},
        {FileDialogKind::Save, (t.root / "new.csv").string(), true, t.root, FileResult{canonical / "new.csv"},
         "a new name to save under"},
        {FileDialogKind::Open, (t.root / "nothing.csv").string(), false, t.root, std::nullopt, "no such file"},
        {FileDialogKind::Folder, (t.root / "x.csv").string(), false, t.root, std::nullopt, "a file where a folder is chosen"},
        {FileDialogKind::Open, (t.root / "no" / "where").string(), false, t.root, std::nullopt, "no such folder"},
    };
    for (const Case& c : cases) {
        ChooserModel m(request(c.kind, t.root));
        m.typed_path() = c.typed;
        EXPECT_EQ(m.go_typed(), c.ok) << c.what;
        // After a refusal the folder must still be the one the model started in.
        EXPECT_EQ(m.folder(), c.folder) << c.what;
        EXPECT_EQ(m.error().empty(), c.ok) << c.what;
        if (c.accepted) {
            EXPECT_EQ(m.accept(), c.accepted) << c.what;
        }
    }

    ChooserModel from_file(request(FileDialogKind::Save, t.root / "b" / "inner.csv"));
    EXPECT_EQ(from_file.folder(), t.root / "b");
    EXPECT_TRUE(from_file.error().empty());
    // Neither the file nor its parent exists, so cutting the path to its parent does not help and
    // go refuses it.
    ChooserModel gone(request(FileDialogKind::Open, t.root / "gone" / "file.csv"));
    EXPECT_FALSE(gone.folder().empty()) << "a start that no longer exists falls back to the home folder";
}

// The window's chooser: a double click on a folder enters it in folder mode as well, and
// the next request without a folder opens where the last choice was made.
TEST(FileChooser, InWindowDoubleClickEntersAFolderAndTheNextRequestStartsInTheLastFolder) {
    TempFolder t;
    HeadlessUi ui;
    InWindowDialogs dialogs;
    std::optional<FileResult> answer;
    dialogs.request(request(FileDialogKind::Folder, t.root), [&](FileResult r) { answer = std::move(r); });
    const auto build = [&](Ui& u) { dialogs.draw(u); };
    ui.settle(build);
    // Finds the list by the name ImGui gives a child window, which contains the parent's name, a
    // slash and its own. Windows of earlier frames stay in the context, hence the test for Active.
    // Empty rectangles mean it was not found, which the width check catches.
    const auto windows = [] {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (std::string_view(w->Name).find("/entries") != std::string_view::npos && w->Active) {
                return std::pair(w->Rect(), w->ParentWindow->Rect());
            }
        }
        return std::pair(ImRect(), ImRect());
    };
    const auto [list, dialog] = windows();
    ASSERT_GT(list.GetWidth(), 0.0F);
    // The rows: A/ then b/, one line each from the list's top padding.
    const ImGuiStyle& style = ImGui::GetStyle();
    // One and a half rows below the padding is the middle of the second row: with padding 8 and
    // rows of 20 that is 38, inside 28 to 48.
    const ImVec2 second(list.Min.x + 30.0F, list.Min.y + style.WindowPadding.y + ImGui::GetTextLineHeightWithSpacing() * 1.5F);
    // Two clicks on one spot, with a single frame between them, are to count as a double click.
    ui.click(second);
    ui.frame(build);
    ui.click(second);
    ui.settle(build);
    ASSERT_TRUE(dialogs.waiting());
    EXPECT_EQ(dialogs.shown()->folder(), t.root / "b");
    // "Choisir", the rightmost button of the bottom row.
    ui.click(ImVec2(dialog.Max.x - style.WindowPadding.x - 15.0F, dialog.Max.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
    ui.settle(build);
    ASSERT_TRUE(answer.has_value());
    // This result alone would also fit a b chosen from the parent folder; last_folder, checked
    // next, would then be t.root.
    EXPECT_EQ(*answer, (FileResult{t.root / "b"}));
    EXPECT_EQ(dialogs.last_folder(), t.root / "b") << "the double click entered the folder, not only chose it";

    FileRequest next = request(FileDialogKind::Open, {});
    dialogs.request(next, [](FileResult) {});
    ui.settle(build);
    ASSERT_NE(dialogs.shown(), nullptr);
    EXPECT_EQ(dialogs.shown()->folder(), t.root / "b");
    EXPECT_EQ(dialogs.shown()->title(), "Ouvrir un fichier");
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_EQ(dialogs.last_folder(), t.root / "b") << "a cancelled choice leaves the last folder";
}

}  // namespace
}  // namespace ql::gui::widgets
