#include "gui/widgets/file_chooser.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace ql::gui::widgets {
namespace {

namespace fs = std::filesystem;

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

std::vector<std::string> names(const ChooserModel& m) {
    std::vector<std::string> out;
    for (const ChooserEntry& e : m.entries()) out.push_back(e.folder ? e.name + "/" : e.name);
    return out;
}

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
    EXPECT_EQ(folder.accept(), (FileResult{t.root}));
    folder.activate(1, false);
    EXPECT_EQ(folder.accept(), (FileResult{t.root / "b"}));
}

TEST(FileChooser, SaveRefusesLinksFoldersAndPathsInTheName) {
    TempFolder t;
    FileRequest r = request(FileDialogKind::Save, t.root);
    r.proposed_name = "export.csv";
    ChooserModel m(r);
    EXPECT_EQ(m.accept(), (FileResult{fs::canonical(t.root) / "export.csv"}));
    for (const char* bad : {"link.csv", "b", "", "..", "../escape.csv", "a/b.csv"}) {
        m.save_name() = bad;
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
    for (int i = 0; i < 4 && !answer; ++i) ui.frame(build);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_FALSE(dialogs.waiting());
    EXPECT_GE(frames, 4);
}

}  // namespace
}  // namespace ql::gui::widgets
