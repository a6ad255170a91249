// The documents tab in a real window under Xvfb, state by state (edits waiting after a failed
// write, a write running, a projection, a page loading, an empty collection, a narrow
// panel): each is shot into the build folder (documents-*.png) and none reaches past the
// panel's right edge.
#include "xvfb_support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace ql_test;

TEST(DocumentsSheet, EveryStateIsShotAndFitsThePanel) {
    std::string pattern = (fs::temp_directory_path() / "ql-gui-documents-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    Child xvfb;
    const auto display = start_xvfb(xvfb, root / "xvfb.log");
    ASSERT_TRUE(display) << read_file(root / "xvfb.log");
    Child sheet;
    ASSERT_TRUE(sheet.spawn({QL_DOCUMENTS_SHEET, QL_SCREENSHOT_DIR},
                            display_env(":" + std::to_string(*display), root, QL_LSAN_SUPPRESSIONS),
                            root / "sheet.log"));
    const auto status = sheet.wait_exit(std::chrono::seconds(120));
    const std::string output = read_file(root / "sheet.log");
    xvfb.terminate();
    fs::remove_all(root);
    ASSERT_TRUE(status.has_value()) << output;
    EXPECT_EQ(*status, 0) << output;

    const std::regex content(R"(content (\w+) (\d+) of (\d+))");
    std::vector<std::string> shot;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), content); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        EXPECT_LE(std::stoi((*it)[2].str()), std::stoi((*it)[3].str())) << name;
        EXPECT_TRUE(fs::exists(fs::path(QL_SCREENSHOT_DIR) / ("documents-" + name + ".png"))) << name;
        shot.push_back(name);
    }
    EXPECT_EQ(shot, (std::vector<std::string>{"pending", "submitting", "projection", "loading", "empty", "narrow"}))
        << output;
}

}  // namespace
