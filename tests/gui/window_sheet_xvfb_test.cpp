// The whole window under Xvfb at 1400×900, 1280×800 with the value panel and 900×600, dark
// and light, over SQLite connections whose names, tables and data are CJK and emoji: each
// phase (a table's data, a console whose query failed with a long error, a console running,
// a dialog) is shot into the build folder (window-*.png), and no panel's content passes its
// right edge: long texts are cut to their room and toolbars continue on another line.
#include "xvfb_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

namespace {

using namespace ql_test;

bool make_database(const fs::path& file, const std::vector<std::string>& statements) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = true;
    for (const auto& sql : statements) {
        ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

struct Size {
    int width;
    int height;
    bool panel;
};

TEST(WindowSheet, EveryPhaseAtEverySizeAndThemeIsShotAndFitsTheWindow) {
    std::string pattern = (fs::temp_directory_path() / "ql-gui-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    ASSERT_TRUE(make_database(root / "lite.db",
                              {"create table 表格 (id integer primary key, 名前 text, note text)",
                               "insert into 表格 values (1, '😀 東京 𠮷野家', 'données « œuvre » — café')",
                               "insert into 表格 values (2, '帳簿', 'plain')",
                               "create table 帳簿 (id integer primary key)"}));
    ASSERT_TRUE(make_database(root / "other.db", {"create table 表格 (id integer primary key)"}));
    // Each run starts from the same saved state: no consoles kept from the run before.
    int runs = 0;
    const auto fresh_config = [&] {
        const fs::path config = root / ("config-" + std::to_string(++runs));
        fs::create_directories(config);
        fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(config / "config.toml")
            << "theme = \"dark\"\n\n[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \""
            << (root / "lite.db").string() << "\"\n\n[[connections]]\nname = \"本番\"\ndb_type = \"SQLite\"\ndatabase = \""
            << (root / "other.db").string() << "\"\n";
        fs::permissions(config / "config.toml", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        return config;
    };

    Child xvfb;
    const auto display = start_xvfb(xvfb, root / "xvfb.log");
    ASSERT_TRUE(display) << read_file(root / "xvfb.log");
    const Size sizes[] = {{1400, 900, false}, {1280, 800, true}, {900, 600, false}};
    for (const Size& size : sizes) {
        for (const char* theme : {"dark", "light"}) {
            const std::string what = std::to_string(size.width) + "x" + std::to_string(size.height) +
                                     (size.panel ? " panel " : " ") + theme;
            auto env = display_env(":" + std::to_string(*display), root / "home", QL_LSAN_SUPPRESSIONS);
            env.push_back("QUIETLIGHTHOUSE_CONFIG_DIR=" + fresh_config().string());
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
            std::vector<std::string> args{QL_WINDOW_SHEET, QL_SCREENSHOT_DIR, std::to_string(size.width),
                                          std::to_string(size.height), theme};
            if (size.panel) {
                args.emplace_back("panel");
            }
            Child sheet;
            ASSERT_TRUE(sheet.spawn(args, env, root / "sheet.log")) << what;
            const auto status = sheet.wait_exit(std::chrono::seconds(240));
            const std::string output = read_file(root / "sheet.log");
            ASSERT_TRUE(status.has_value()) << what << "\n" << output;
            EXPECT_EQ(*status, 0) << what << "\n" << output;
            std::vector<std::string> shot;
            const std::regex shot_line(R"(shot (\w+))");
            for (auto it = std::sregex_iterator(output.begin(), output.end(), shot_line); it != std::sregex_iterator(); ++it) {
                shot.push_back((*it)[1].str());
            }
            EXPECT_EQ(shot, (std::vector<std::string>{"data", "console", "running", "form"})) << what << "\n" << output;
            // The panels' windows only: a dialog's table of fields counts its cell padding
            // past the dialog's edge (two points, where nothing is drawn); what a dialog cuts is
            // looked at on its picture.
            const std::regex panel_overflow(R"(overflow (data|console|running) )");
            EXPECT_FALSE(std::regex_search(output, panel_overflow)) << what << "\n" << output;
        }
    }
    xvfb.terminate();
    fs::remove_all(root);
}

}  // namespace
