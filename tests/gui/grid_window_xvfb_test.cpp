// The result grid inside the real window under Xvfb, driven by xdotool over a SQLite file:
// a console result selected in the grid with the value panel open, then a table-data tab
// opened from the explorer's menu, a cell edited by a double click, a foreign key followed
// into the panel's preview and into a filtered tab, and the edit submitted.
// Screenshots go to the build folder (grid-window-*.png).
#include "xvfb_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace {

using namespace ql_test;

struct Window {
    fs::path root;
    Child xvfb;
    std::unique_ptr<Child> program;
    std::string display;

    ~Window() {
        if (program) program->terminate();
        xvfb.terminate();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        Child tool;
        if (!tool.spawn(std::move(args), {"DISPLAY=" + display}, root / "xdotool.log")) return -1;
        return tool.wait_exit(std::chrono::seconds(60)).value_or(-1);
    }
    static void pause(double seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    }
    // A click, then a small move: what a click opens shows on the next frame.
    void click(int x, int y, int button = 1) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
        pause(0.3);
        xdotool({"mousemove", std::to_string(x + 1), std::to_string(y + 1)});
        pause(0.6);
    }
    void shot(const std::string& name) {
        Child import;
        const std::string path = std::string(QL_SCREENSHOT_DIR) + "/" + name;
        ASSERT_TRUE(import.spawn({"/usr/bin/import", "-window", "root", "-crop", "1280x800+0+0", path},
                                 {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, root / "import.log"));
        ASSERT_EQ(import.wait_exit(std::chrono::seconds(20)), 0) << read_file(root / "import.log");
    }
    // The colour of one pixel of a fresh screenshot, as "#RRGGBB".
    std::string pixel(int x, int y) {
        shot("grid-window-probe.png");
        Child convert;
        const auto out = root / "pixel.txt";
        EXPECT_TRUE(convert.spawn({"/usr/bin/convert", std::string(QL_SCREENSHOT_DIR) + "/grid-window-probe.png", "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"},
                                  {"PATH=/usr/bin:/bin"}, out));
        convert.wait_exit(std::chrono::seconds(20));
        const std::string text = read_file(out);
        const auto hash = text.find('#', text.find('\n'));  // past the header line
        return hash == std::string::npos ? text : text.substr(hash, 7);
    }
    void start_program() {
        std::vector<std::string> env = display_env(display, root / "home", QL_LSAN_SUPPRESSIONS);
        env.push_back("QUIETLIGHTHOUSE_CONFIG_DIR=" + (root / "config").string());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
        env.push_back("GALLIUM_DRIVER=softpipe");
        program = std::make_unique<Child>();
        ASSERT_TRUE(program->spawn({QL_BINARY}, env, root / "program.log"));
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (xdotool({"search", "--onlyvisible", "--name", "quietLighthouse"}) != 0) {
            ASSERT_FALSE(program->poll_exit().has_value()) << read_file(root / "program.log");
            ASSERT_LT(Clock::now(), deadline) << "no window";
            pause(0.1);
        }
        pause(2.0);
    }
    std::string sql(const char* text) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((root / "lite.db").c_str(), &db), SQLITE_OK);
        std::string out;
        char* error = nullptr;
        sqlite3_exec(
            db, text,
            [](void* o, int n, char** cells, char**) {
                for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += std::string(cells[i] ? cells[i] : "NULL") + ";";
                return 0;
            },
            &out, &error);
        if (error != nullptr) {
            out = error;
            sqlite3_free(error);
        }
        sqlite3_close(db);
        return out;
    }
    // Polls until `done` holds, for slow frames under a loaded machine.
    template <typename Done>
    bool wait_for(Done done, double seconds = 30.0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done()) {
            if (Clock::now() > deadline) return false;
            pause(0.3);
        }
        return true;
    }
};

TEST(GridWindow, ConsoleResultAndTableDataEditFollowAKeyAndSubmit) {
    Window w;
    std::string pattern = (fs::temp_directory_path() / "ql-grid-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    w.root = pattern;
    fs::create_directories(w.root / "home");
    fs::create_directories(w.root / "config");
    fs::permissions(w.root / "config", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(w.sql("create table customers (id integer primary key, name text);"
                    "insert into customers values (7, 'Ann'), (8, 'Bob');"
                    "create table orders (id integer primary key, customer_id integer references customers(id), doc text);"
                    "insert into orders values (1, 7, '{\"a\":1,\"tags\":[\"x\",\"y\"]}'), (2, NULL, 'plain'),"
                    " (3, 8, '{\"a\":3}');"),
              "");
    {
        std::ofstream out(w.root / "config" / "config.toml");
        out << "theme = \"dark\"\n\n[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \""
            << (w.root / "lite.db").string() << "\"\n";
    }
    fs::permissions(w.root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    w.start_program();

    // Connect: a console opens; a short query, run with Ctrl+Enter.
    w.click(58, 84);
    w.pause(3.0);
    w.click(700, 200);
    w.xdotool({"type", "--delay", "60", "SELECT * FROM orders"});
    w.pause(1.0);
    w.xdotool({"key", "ctrl+Return"});
    w.pause(3.0);
    // The value panel on, the JSON cell of the first row under the cursor.
    w.click(1229, 778);
    const auto row_one_selected = [&] {
        w.click(700, 417);
        return w.pixel(900, 417) == "#59387B";
    };
    EXPECT_TRUE(w.wait_for(row_one_selected, 40.0)) << "the cursor row of the console's grid";
    w.pause(1.0);
    w.shot("grid-window-1-console.png");

    // The orders table from the explorer's menu, a double click on the doc cell of row 3.
    w.click(120, 165, 3);
    w.pause(1.0);
    w.click(208, 180);
    w.pause(4.0);
    w.xdotool({"mousemove", "650", "188", "click", "--repeat", "2", "--delay", "120", "1"});
    w.pause(3.0);
    w.xdotool({"type", "--delay", "80", "edited"});
    w.pause(3.0);
    w.xdotool({"key", "Return"});
    w.pause(3.0);
    w.shot("grid-window-2-edited.png");

    // The link icon of row 1: the referenced customer in the panel's preview, then in a tab.
    w.click(465, 146);
    w.pause(3.0);
    w.shot("grid-window-3-preview.png");
    EXPECT_EQ(w.pixel(1100, 42), "#BA87EF") << "the current step of the preview's breadcrumb";
    w.click(1160, 64);
    w.pause(3.0);
    w.shot("grid-window-4-filtered-tab.png");

    // Back to orders; Submit from the grid's status bar.
    w.click(455, 17);
    w.pause(2.0);
    w.click(690, 741);
    EXPECT_TRUE(w.wait_for([&] { return w.sql("select doc from orders where id = 3") == "edited;"; }))
        << w.sql("select * from orders");
    w.pause(2.0);
    w.shot("grid-window-5-submitted.png");
    EXPECT_EQ(w.sql("select id, customer_id, doc from orders order by id"),
              "1;7;{\"a\":1,\"tags\":[\"x\",\"y\"]};2;NULL;plain;3;8;edited;");
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace
