// The explorer in the real window under Xvfb, driven by xdotool: folders of connections to
// every test server, dragging a connection and a folder, renaming and deleting a folder,
// a restart that finds the organisation kept, then connecting everything, filtering,
// double-clicking a table, opening its structure rows and a console from a menu.
// Screenshots go to the build folder (explorer-xvfb-*.png).
#include "xvfb_support.hpp"

#include "../integration/server_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <memory>

namespace {

using namespace ql_test;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct Scenario : ProgramWindow {
    Scenario() { shot_dir = QL_SCREENSHOT_DIR; }

    void drag(int x0, int y0, int x1, int y1, const std::string& shot_while_held = {}) {
        xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "sleep", "0.2", "mousedown", "1"});
        for (int i = 1; i <= 5; ++i) {
            xdotool({"sleep", "0.15", "mousemove", std::to_string(x0 + (x1 - x0) * i / 5),
                     std::to_string(y0 + (y1 - y0) * i / 5)});
        }
        quiet();
        if (!shot_while_held.empty()) {
            shot(shot_while_held);
        }
        xdotool({"mouseup", "1"});
        quiet();
    }
    void shot(const std::string& name) { ASSERT_TRUE(ProgramWindow::shot(name)) << read_file(root / "import.log"); }
    void start_program() {
        std::string why;
        ASSERT_TRUE(ProgramWindow::start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    }
    std::string config() const { return read_file(root / "config" / "config.toml"); }
    // The configuration once `done` holds for it (the window saves it after each change).
    std::string config_when(const std::function<bool(const std::string&)>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        std::string text = config();
        while (!done(text) && Clock::now() < deadline) {
            pause(0.1);
            text = config();
        }
        return text;
    }
};

void write_config(const fs::path& folder, const fs::path& sqlite_file) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream out(folder / "config.toml");
    out << "theme = \"dark\"\nfolders = [\"Clients\", \"Clients/Europe\", \"Interne\"]\n"
        << "\n[[connections]]\nname = \"pg\"\ndb_type = \"Postgres\"\nhost = \"" << env_or("QL_TEST_PG_HOST", "")
        << "\"\nport = " << env_or("QL_TEST_PG_PORT", "5432") << "\nusername = \"" << env_or("QL_TEST_PG_USER", "")
        << "\"\npassword = \"" << env_or("QL_TEST_PG_PASSWORD", "") << "\"\ndatabase = \""
        << env_or("QL_TEST_PG_DB", "") << "\"\nssl_mode = \"Disable\"\nfolder = \"Clients/Europe\"\n"
        << "color = [229, 92, 108]\n"
        << "\n[[connections]]\nname = \"maria\"\ndb_type = \"MySQL\"\nhost = \"" << env_or("QL_TEST_MYSQL_HOST", "")
        << "\"\nport = " << env_or("QL_TEST_MYSQL_PORT", "3306") << "\nusername = \""
        << env_or("QL_TEST_MYSQL_USER", "") << "\"\npassword = \"" << env_or("QL_TEST_MYSQL_PASSWORD", "")
        << "\"\ndatabase = \"" << env_or("QL_TEST_MYSQL_DB", "")
        << "\"\nssl_mode = \"Disable\"\nflavor = \"MariaDb\"\nfolder = \"Clients\"\n"
        << "\n[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \"" << sqlite_file.string()
        << "\"\nfolder = \"Interne\"\n"
        << "\n[[connections]]\nname = \"mongo\"\ndb_type = \"MongoDB\"\nuri = \"" << env_or("QL_TEST_MONGO_URL", "")
        << "\"\ndatabase = \"" << env_or("QL_TEST_MONGO_DB", "") << "\"\nfolder = \"Interne\"\n"
        << "\n[[connections]]\nname = \"redis\"\ndb_type = \"Redis\"\nhost = \"" << env_or("QL_TEST_REDIS_HOST", "")
        << "\"\nport = " << env_or("QL_TEST_REDIS_PORT", "6379") << "\npassword = \""
        << env_or("QL_TEST_REDIS_PASSWORD", "") << "\"\ndatabase = \"0\"\n";
    out.close();
    fs::permissions(folder / "config.toml", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void make_sqlite(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "create table notes (id integer primary key, body text not null);"
                           "create table ql_xvfb_notes (id integer primary key, body text not null);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

bool has(const std::string& text, std::initializer_list<std::string_view> parts) {
    for (auto part : parts) {
        if (text.find(part) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// The folder line of a connection's table in config.toml, or "" when it has none.
std::string folder_of(const std::string& config, const std::string& name) {
    const auto at = config.find("name = \"" + name + "\"");
    if (at == std::string::npos) {
        return "?";
    }
    const auto end = config.find("[[connections]]", at);
    const std::string block = config.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const auto line = block.find("folder = \"");
    if (line == std::string::npos) {
        return "";
    }
    const auto start = line + 10;
    return block.substr(start, block.find('"', start) - start);
}

// Rows are 27 pixels apart from y = 84; names start after the arrow (and dot) of their depth.
TEST(ExplorerWindow, OrganiseConnectionsRestartThenBrowseEveryServer) {
    QL_REQUIRE_SERVER_ENV(pg, "QL_TEST_PG_HOST");
    QL_REQUIRE_SERVER_ENV(my, "QL_TEST_MYSQL_HOST");
    QL_REQUIRE_SERVER_ENV(redis, "QL_TEST_REDIS_HOST");
    QL_REQUIRE_SERVER_ENV(mongo, "QL_TEST_MONGO_URL");
    Scenario s;
    std::string pattern = (fs::temp_directory_path() / "ql-explorer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    s.root = pattern;
    fs::create_directories(s.root / "home");
    make_sqlite(s.root / "lite.db");
    write_config(s.root / "config", s.root / "lite.db");
    const auto number = start_xvfb(s.xvfb, s.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(s.root / "xvfb.log");
    s.display = ":" + std::to_string(*number);
    s.start_program();
    // Clients (84) > Europe (110) > pg (137); maria (165); Interne (191) > lite, mongo; redis (273).
    s.shot("explorer-xvfb-1-start.png");

    // The root connection redis into Interne (no root zone for it), folder Europe into Interne.
    s.drag(64, 273, 72, 191);
    EXPECT_EQ(folder_of(s.config_when([](const std::string& c) { return folder_of(c, "redis") == "Interne"; }), "redis"),
              "Interne");
    s.drag(100, 110, 72, 191, "explorer-xvfb-2-dragging-folder.png");
    const std::string moved =
        s.config_when([](const std::string& c) { return folder_of(c, "pg") == "Interne/Europe"; });
    EXPECT_EQ(folder_of(moved, "pg"), "Interne/Europe") << moved;
    // Clients (84) > maria; Interne (137) > Europe (165) > pg; lite, mongo, redis.

    // Rename Clients from its menu, then delete Interne/Europe (pg moves up into Interne).
    s.click(72, 84, 3);
    s.click(140, 141);
    // The dialog takes its field's focus a frame or two after it opens; keys sent before
    // that are lost on a loaded machine.
    s.key("ctrl+a");
    EXPECT_TRUE(s.type("Partenaires", "120"));
    s.key("Return");
    EXPECT_EQ(folder_of(s.config_when([](const std::string& c) { return folder_of(c, "maria") == "Partenaires"; }),
                        "maria"),
              "Partenaires");
    s.quiet();
    // Interne (84) > Europe (110) > pg; lite; mongo; redis; Partenaires (245) > maria.
    s.click(100, 110, 3);
    s.click(161, 200);
    s.xdotool({"mousemove", "600", "300"});
    s.quiet();
    s.shot("explorer-xvfb-3-organised.png");
    const std::string organised =
        s.config_when([](const std::string& c) { return c.find("Europe") == std::string::npos; });
    EXPECT_FALSE(has(organised, {"Clients"})) << organised;
    EXPECT_FALSE(has(organised, {"Europe"})) << organised;
    EXPECT_EQ(folder_of(organised, "maria"), "Partenaires");
    for (const char* name : {"pg", "lite", "mongo", "redis"}) {
        EXPECT_EQ(folder_of(organised, name), "Interne") << name;
    }

    // A restart finds the same organisation.
    s.program->terminate();
    s.start_program();
    s.shot("explorer-xvfb-4-restarted.png");
    EXPECT_EQ(s.config(), organised);

    // Interne (84) > lite (110), mongo (137), pg (165), redis (191); Partenaires (218) > maria (245).
    // Connected from the bottom up, so the rows above stay in place.
    for (int y : {245, 191, 165, 137, 110}) {
        s.click(88, y);
    }
    s.quiet();
    s.shot("explorer-xvfb-5-connected.png");

    // The filter keeps the one matching table: Interne > lite > main > ql_xvfb_notes (165).
    s.click(140, 45);
    EXPECT_TRUE(s.type("XVFB", "120"));
    s.shot("explorer-xvfb-6-filtered.png");
    s.xdotool({"mousemove", "166", "165", "click", "--repeat", "2", "--delay", "80", "1"});
    s.quiet();
    // Its arrow, then the Keys section and the Columns section (from the bottom up).
    s.click(89, 165);
    s.click(110, 218);
    s.click(110, 191);
    s.xdotool({"mousemove", "600", "300"});
    s.quiet();
    s.shot("explorer-xvfb-7-table-opened.png");

    // A console for lite from its menu.
    s.click(88, 110, 3);
    s.click(165, 125);
    s.xdotool({"mousemove", "600", "300"});
    s.quiet();
    s.shot("explorer-xvfb-8-console.png");
    EXPECT_FALSE(s.program->poll_exit().has_value()) << read_file(s.root / "program.log");
}


// A SQLite table opened by a double click: a cell edited, a row deleted, both sent in one
// submit; then manual mode, an edit rolled back. Screenshots data-xvfb-*.png.
TEST(ExplorerWindow, TableDataTabEditsSubmitsAndRollsBack) {
    Scenario s;
    std::string pattern = (fs::temp_directory_path() / "ql-data-tab-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    s.root = pattern;
    fs::create_directories(s.root / "home");
    make_sqlite(s.root / "lite.db");
    const auto sql = [&](const char* text) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((s.root / "lite.db").c_str(), &db), SQLITE_OK);
        std::string out;
        EXPECT_EQ(sqlite3_exec(
                      db, text,
                      [](void* o, int n, char** cells, char**) {
                          for (int i = 0; i < n; ++i) {
                              *static_cast<std::string*>(o) += std::string(cells[i] ? cells[i] : "NULL") + ";";
                          }
                          return 0;
                      },
                      &out, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        return out;
    };
    // What the table holds once it says `expected`, or after 10 s: a loaded machine
    // takes its time to submit.
    const auto sql_when = [&](const char* text, const std::string& expected) {
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        std::string out = sql(text);
        while (out != expected && Clock::now() < deadline) {
            s.pause(0.1);
            out = sql(text);
        }
        return out;
    };
    sql("insert into ql_xvfb_notes values (1, 'un'), (2, 'deux'), (3, 'trois')");
    write_config(s.root / "config", s.root / "lite.db");
    const auto number = start_xvfb(s.xvfb, s.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(s.root / "xvfb.log");
    s.display = ":" + std::to_string(*number);
    s.start_program();

    // Connect lite, keep its one table by the filter and open it: Interne > lite > main > ql_xvfb_notes (165).
    s.click(88, 218);
    s.click(140, 45);
    EXPECT_TRUE(s.type("XVFB", "120"));
    // A double click is told by when its presses came, so one is enough however slow
    // the frames are. The tab's title (accent purple in the tab strip) says it is open;
    // a loaded machine may take seconds to get through the typing and the clicks.
    s.xdotool({"mousemove", "166", "165", "click", "--repeat", "2", "--delay", "80", "1"});
    const auto tab_shown = [&] {
        s.shot("data-xvfb-probe.png");
        Child convert;
        const auto pixel = s.root / "pixel.txt";
        EXPECT_TRUE(convert.spawn({"/usr/bin/convert", std::string(QL_SCREENSHOT_DIR) + "/data-xvfb-probe.png",
                                   "-crop", "1x1+500+9", "txt:-"},
                                  {"PATH=/usr/bin:/bin"}, pixel));
        convert.wait_exit(std::chrono::seconds(20));
        return read_file(pixel).find("#59387B") != std::string::npos;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    bool shown = false;
    while (!(shown = tab_shown()) && Clock::now() < deadline) {
        s.pause(0.5);
    }
    ASSERT_TRUE(shown) << "no data tab in front";
    // Under a loaded machine the first page takes its time, and the grid only takes edits
    // once it is there.
    s.quiet();
    s.shot("data-xvfb-1-opened.png");

    // A cell of the grid edited: selected, F2, the text typed over it, Enter. Rows sit at
    // y = 146, 167 and 188; the body column starts at x = 455.
    const auto edit_cell = [&](int y, const char* text) {
        s.key("Escape");
        s.click(480, y);
        s.key("F2");
        // The cell's editor opens and takes the keys a frame or two later.
        EXPECT_TRUE(s.type(text, "100"));
        s.key("Return");
    };
    // The body of the first row edited; the third row deleted with Ctrl+Delete; Submit.
    edit_cell(146, "changed");
    s.click(480, 188);
    s.key("ctrl+Delete");
    s.shot("data-xvfb-2-edited.png");
    s.click(714, 63);
    s.shot("data-xvfb-3-submitted.png");
    EXPECT_EQ(sql_when("select id, body from ql_xvfb_notes order by id", "1;changed;2;deux;"), "1;changed;2;deux;");

    // Manual mode from the toggle, an edit submitted inside the transaction, then Rollback.
    s.click(800, 63);
    s.click(790, 107);
    edit_cell(167, "pending");
    s.click(714, 63);
    s.shot("data-xvfb-4-manual-pending.png");
    EXPECT_EQ(sql("select body from ql_xvfb_notes where id = 2"), "deux;") << "not committed yet";
    s.click(1025, 63);
    s.shot("data-xvfb-5-rolled-back.png");
    EXPECT_EQ(sql_when("select id, body from ql_xvfb_notes order by id", "1;changed;2;deux;"), "1;changed;2;deux;");

    EXPECT_FALSE(s.program->poll_exit().has_value()) << read_file(s.root / "program.log");
}

}  // namespace
