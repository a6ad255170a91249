/*
 * Runs path completion against a real temporary folder tree and compares whole candidate lists,
 * order included. The fixture builds the tree before each of its tests and removes it afterwards;
 * its complete() helper starts from a fresh PathCompletion and returns the candidates. One test
 * uses absolute texts, another changes the working folder to cover relative ones. Taking a
 * candidate needs no files, so that test fills the list by hand.
 */
#include "engine/services/path_completion.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ql::engine::services {
namespace {

namespace stdfs = std::filesystem;

using Strings = std::vector<std::string>;

// A folder holding export.csv, Exports/, .exrc, notes.txt, a name that is not UTF-8, and
// sub/ with one file and one folder.
class PathCompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "ql-paths-XXXXXX").string();
        // mkdtemp overwrites the X's in the buffer with the name it chose, so the pattern is the
        // real path only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* file : {"export.csv", ".exrc", "notes.txt", "ex\xff.csv", "sub/data.csv"}) {
            // Creating the parent of "sub/data.csv" is what makes sub/; for the other names the
            // parent is dir_ itself and nothing changes.
            stdfs::create_directories((dir_ / file).parent_path());
            std::ofstream(dir_ / file) << "x";
        }
        stdfs::create_directory(dir_ / "Exports");
        stdfs::create_directory(dir_ / "sub" / "inner");
        root_ = dir_.string() + "/";
    }
    void TearDown() override {
        // The error_code overload reports failure through its argument, so cleanup does not throw
        // out of TearDown.
        std::error_code ignored;
        stdfs::remove_all(dir_, ignored);
    }

    Strings complete(const std::string& typed, bool folders_only = false) const {
        PathCompletion completion;
        completion.folders_only = folders_only;
        // A stale non-zero selection shows that complete_path_input resets it, even when the list
        // ends up empty.
        completion.selected = 3;
        complete_path_input(completion, typed);
        EXPECT_EQ(completion.selected, 0U);
        return completion.candidates;
    }

    stdfs::path dir_;
    std::string root_;
};

TEST_F(PathCompletionTest, CandidatesForTypedTexts) {
    const std::string& r = root_;
    struct Case {
        std::string typed;
        bool folders_only;
        Strings expected;
    };
    const Case cases[] = {
        {r + "ex", false, {r + "Exports/", r + "export.csv"}},
        {r + "EXP", false, {r + "Exports/", r + "export.csv"}},
        {r + ".e", false, {r + ".exrc"}},
        {r, false, {r + "Exports/", r + "export.csv", r + "notes.txt", r + "sub/"}},
        {r + "sub/", false, {r + "sub/data.csv", r + "sub/inner/"}},
        {r + "sub//d", false, {r + "sub//data.csv"}},
        {r + "ex", true, {r + "Exports/"}},
        {r, true, {r + "Exports/", r + "sub/"}},
        {r + "zzz", false, {}},
        {r + "missing/", false, {}},
        {r + "missing/ex", false, {}},
    };
    // The typed text is printed on failure because the cases share one expectation. With "ex" the
    // match ignores case, yet the results keep the spelling on disk.
    for (const Case& c : cases) {
        EXPECT_EQ(complete(c.typed, c.folders_only), c.expected) << c.typed;
    }
}

TEST_F(PathCompletionTest, RelativeTextsReadTheCurrentFolder) {
    const stdfs::path previous = stdfs::current_path();
    // The working folder belongs to the whole process, so it is restored before the expectations
    // run and before TearDown deletes the folder.
    stdfs::current_path(dir_);
    const Strings empty = complete("");
    const Strings prefixed = complete("no");
    const Strings nested = complete("sub/in");
    stdfs::current_path(previous);

    EXPECT_EQ(empty, (Strings{"Exports/", "export.csv", "notes.txt", "sub/"}));
    EXPECT_EQ(prefixed, (Strings{"notes.txt"}));
    EXPECT_EQ(nested, (Strings{"sub/inner/"}));
}

TEST(PathCompletionTake, OnlyFromAShownNonEmptyList) {
    PathCompletion completion;
    completion.candidates = {"a/", "b.csv"};
    completion.selected = 1;
    // Not visible yet: nothing is taken and both candidates stay.
    EXPECT_EQ(take_selected_path_candidate(completion), std::nullopt);
    EXPECT_EQ(completion.candidates.size(), 2U);

    completion.visible = true;
    EXPECT_EQ(take_selected_path_candidate(completion), "b.csv");
    EXPECT_TRUE(completion.candidates.empty());
    EXPECT_FALSE(completion.visible);

    // Showing the emptied list again covers the other refusal, visible but without candidates.
    completion.visible = true;
    EXPECT_EQ(take_selected_path_candidate(completion), std::nullopt);
}

}  // namespace
}  // namespace ql::engine::services
