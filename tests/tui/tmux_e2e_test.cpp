// The real program in tmux on a private server: frames, keys, the mouse, resizing, and
// the terminal's modes after every way the program can end.
#include <gtest/gtest.h>

#include "peers/cloud_peer.hpp"
#include "peers/release_site.hpp"
#include "server_env.hpp"
#include "support.hpp"
#include "tmux_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace ql::tui::tmux;

TEST(TuiInTmux, StartNavigateResizeQuit) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{200, 60}}) {
        TmuxSession tmux(w, h);
        ASSERT_TRUE(tmux.wait_text("Disconnected | Press ? for help")) << tmux.capture();
        EXPECT_EQ(tmux.flags(), kRunning);
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        tmux.save("tui-" + size);
        auto screen = tmux.capture();
        EXPECT_NE(screen.find("▼ team/ (1)"), std::string::npos);
        EXPECT_NE(screen.find("beta (SQLite)"), std::string::npos);
        EXPECT_NE(screen.find("Tables (not conn"), std::string::npos);

        // Keys: Tab moves the focus to the tables panel, whose hints show.
        tmux.keys("Tab");
        EXPECT_TRUE(tmux.wait_text(" / Filter ")) << tmux.capture();
        // A pasted "q" is text, never the quit key.
        tmux.bytes("\x1b[200~q\x1b[201~");
        // The mouse: a click in the editor focuses it; typed text lands there.
        tmux.bytes("\x1b[<0;" + std::to_string(w / 2) + ";6M\x1b[<0;" + std::to_string(w / 2) + ";6m");
        EXPECT_TRUE(tmux.wait_text(" F5/Ctrl+G Execute ")) << tmux.capture();
        // A paste goes into the focused editor as text.
        tmux.bytes("\x1b[200~select 42\x1b[201~");
        EXPECT_TRUE(tmux.wait_text("select 42")) << tmux.capture();
        tmux.save("tui-" + size + "-editor");

        // Resize: the next frame fills the new size.
        const int nw = w + 10;
        run(tmux.tmux() + " resize-window -t ql -x " + std::to_string(nw) + " -y " + std::to_string(h + 4));
        EXPECT_TRUE(tmux.wait_for([&](const std::string& s) {
            // Redrawn at the new size: the status line sits on the new second-last row.
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t nl = s.find('\n'); nl != std::string::npos; nl = s.find('\n', start)) {
                lines.push_back(s.substr(start, nl - start));
                start = nl + 1;
            }
            return static_cast<int>(lines.size()) == h + 4 &&
                   lines[static_cast<std::size_t>(h + 2)].starts_with(" v0.23.0 | Disconnected") &&
                   lines[1].ends_with("┐");
        })) << tmux.capture();
        tmux.save("tui-" + size + "-resized");

        tmux.keys("C-q");
        ASSERT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
        EXPECT_EQ(tmux.flags(), kRestored);
        EXPECT_EQ(tmux.capture().find("Connections"), std::string::npos);  // the normal screen is back
    }
}

// tmux passes Ctrl+Tab and Ctrl+digits on once the program asks for extended keys.
TEST(TuiInTmux, ExtendedKeysSwitchConsoleTabs) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    const std::string queries =
        "active_tab = 0\n\n[[tabs]]\nname = \"Query 1\"\nquery = \"select 1\"\ncursor_position = 0\n"
        "is_modified = false\n\n[[tabs]]\nname = \"Query 2\"\nquery = \"select 2\"\ncursor_position = 0\n"
        "is_modified = false\n";
    TmuxSession tmux(80, 24, "tui -na", queries);
    ASSERT_TRUE(tmux.wait_text("select 1")) << tmux.capture();
    tmux.bytes("\x1b[<0;40;6M\x1b[<0;40;6m");  // focus the editor
    ASSERT_TRUE(tmux.wait_text(" F5/Ctrl+G Execute ")) << tmux.capture();
    tmux.keys("C-Tab");
    EXPECT_TRUE(tmux.wait_text("select 2")) << tmux.capture();
    tmux.keys("C-1");
    EXPECT_TRUE(tmux.wait_text("select 1")) << tmux.capture();
    tmux.keys("C-S-Tab");
    EXPECT_TRUE(tmux.wait_text("select 2")) << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
}

TEST(TuiInTmux, StartStatusForDebugAndForAConfigurationThatDidNotLoad) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    {
        TmuxSession tmux(100, 24, "tui -d -na");
        EXPECT_TRUE(tmux.wait_text("Debug mode enabled - queries will be shown in editor")) << tmux.capture();
        tmux.keys("q");
        EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    }
    const std::string broken = "[[connections]\nname = \"prod\"\n";
    TmuxSession tmux(120, 24, "tui -na", "", broken);
    EXPECT_TRUE(tmux.wait_text("config.toml could not be read")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("Connections (none)")) << tmux.capture();
    tmux.keys("q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    EXPECT_EQ(tmux.config_file(), broken);  // left as it was
}

// An Azure SQL browser sign-in, as over SSH where no browser opens here: the terminal
// shows the whole address it handed to the browser; the browser's answer ends the
// attempt with its reason, and Esc gives up a second attempt.
TEST(TuiInTmux, BrowserSignInShowsItsAddressUntilItEnds) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    const fs::path bin = ql::test::fresh_dir("sign-in-browser");
    // The "browser" only keeps the address it was asked to open.
    ql::test::write_stub(bin, "xdg-open", "printf '%s' \"$1\" > " + (bin / "opened").string() + "\n");
    // Nothing listens on port 1: the server names no authority, the sign-in goes to the
    // organizations endpoint without any server being reached.
    const std::string config =
        "[[connections]]\nname = \"az\"\ndb_type = \"Azure\"\nhost = \"127.0.0.1\"\nport = 1\n"
        "database = \"master\"\nazure_auth_method = \"InteractiveBrowser\"\n";
    TmuxSession tmux(100, 30, "tui -na", "", config, "PATH=" + bin.string() + ":$PATH");
    ASSERT_TRUE(tmux.wait_text("az (Azure SQL)")) << tmux.capture();
    const auto joined = [&] {
        std::string all = tmux.capture();
        std::erase(all, '\n');
        return all;
    };
    const auto shown_address = [&] {
        std::string opened;
        if (!tmux.wait_for([&](const std::string&) {
                opened = ql::test::read_text(bin / "opened");
                return !opened.empty() && joined().find(opened) != std::string::npos;
            })) {
            ADD_FAILURE() << "address opened: " << opened << "\n" << tmux.capture();
        }
        fs::remove(bin / "opened");
        return opened;
    };

    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Connexion Azure AD à az : ouvre ce lien dans un navigateur (Échap")) << tmux.capture();
    const std::string address = shown_address();
    ASSERT_TRUE(address.starts_with("https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize?"))
        << address;
    tmux.save("tui-sign-in-address");
    // The browser comes back with a refusal: the attempt fails with it, the address goes.
    const auto param = [&](const std::string& name) {
        const auto at = address.find("&" + name + "=");
        const auto start = at + name.size() + 2;
        return at == std::string::npos ? std::string() : address.substr(start, address.find('&', start) - start);
    };
    const std::string redirect = param("redirect_uri");  // http%3A%2F%2Flocalhost%3A<port>
    const int port = std::stoi(redirect.substr(redirect.rfind("%3A") + 3));
    ql::test::raw_http(port, "GET /?error=access_denied&error_description=nope&state=" + param("state") +
                                 " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(tmux.wait_text("Connection failed: ")) << tmux.capture();
    EXPECT_NE(joined().find("Connexion annulée dans le navigateur"), std::string::npos) << tmux.capture();
    EXPECT_EQ(joined().find("login.microsoftonline.com"), std::string::npos) << tmux.capture();

    // A second attempt, given up with Esc.
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("ouvre ce lien dans un navigateur")) << tmux.capture();
    EXPECT_TRUE(shown_address().starts_with("https://login.microsoftonline.com/"));
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.wait_text("Connexion annulée")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for([&](const std::string&) {
        return joined().find("login.microsoftonline.com") == std::string::npos;
    })) << tmux.capture();
    tmux.quit();
    fs::remove_all(bin);
}

// Against the test PostgreSQL: connect from the tree, run a script, reload and filter
// the tables, open one, filter the result, edit, delete (seeing the key) and add rows,
// run the statement at the cursor, and cancel a long query with Esc.
TEST(TuiInTmux, PostgresConnectRunEditAndCancel) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    const std::string table = "tmux_t" + std::to_string(::getpid());
    const std::string config = "[[connections]]\nname = \"pg\"\ndb_type = \"Postgres\"\nhost = \"" + parts->host +
                               "\"\nport = " + std::to_string(parts->port) + "\nusername = \"" + parts->user +
                               "\"\npassword = \"" + parts->password + "\"\ndatabase = \"" + parts->path + "\"\n";
    TmuxSession tmux(160, 40, "tui -na", "", config);
    ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.save("tui-pg-connected");

    // A two-statement script with F5.
    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");  // focus the editor
    ASSERT_TRUE(tmux.wait_text(" F5/Ctrl+G Execute ")) << tmux.capture();
    tmux.keys("-l " + quote("CREATE TABLE " + table + " (id serial PRIMARY KEY, name text DEFAULT 'dflt'); INSERT INTO " +
                            table + " (name) VALUES ('apple'), ('pear');"));
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Query executed: ")) << tmux.capture();

    // Reload, filter the tables, open ours.
    tmux.keys("C-r");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.select_table(table);
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("SELECT * FROM \"public\".\"" + table + "\" LIMIT 100;")) << tmux.capture();
    tmux.save("tui-pg-tables-filtered");
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Results (2 rows")) << tmux.capture();

    // Filter the result, edit the row it shows.
    tmux.keys("/");
    tmux.keys("-l pear");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("[filtered: 1 of 2]")) << tmux.capture();
    tmux.save("tui-pg-results-filtered");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Edit Row ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("-l s");
    tmux.save("tui-pg-edit-row");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Row updated (1 row(s) affected)")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("pears")) << tmux.capture();

    // Delete it: the question names its key; Enter does not delete, "y" does.
    tmux.keys("d");
    ASSERT_TRUE(tmux.wait_text("id = 2")) << tmux.capture();
    tmux.save("tui-pg-delete-row");
    tmux.keys("Enter");
    tmux.keys("y");
    ASSERT_TRUE(tmux.wait_text("Row deleted (1 row(s) affected)")) << tmux.capture();
    tmux.keys("Escape");  // clears the results filter
    ASSERT_TRUE(tmux.wait_for([](const std::string& screen) { return screen.find("🔍 pear") == std::string::npos; }))
        << tmux.capture();

    // Add a row; the id is left to the server.
    tmux.keys("a");
    ASSERT_TRUE(tmux.wait_text(" Add Row ")) << tmux.capture();
    tmux.keys("-l kiwi");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Row inserted (1 row(s) affected). Press F5 to refresh.")) << tmux.capture();

    // Completion offers the columns of the table the statement reads.
    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    tmux.keys("C-a");
    tmux.keys("-l " + quote("SELECT na FROM " + table));
    tmux.keys("Home");
    for (int i = 0; i < 9; ++i) {
        tmux.keys("Right");
    }
    tmux.keys("C-Space");
    ASSERT_TRUE(tmux.wait_text(" Completions ")) << tmux.capture();
    // First keywords; the list is refreshed once the columns have loaded in the background.
    ASSERT_TRUE(tmux.wait_text("│ name ")) << tmux.capture();
    tmux.save("tui-pg-completion");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("SELECT name FROM " + table)) << tmux.capture();

    // The statement at the cursor: the second of two.
    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    tmux.keys("C-a");
    tmux.keys("-l " + quote("SELECT 1; SELECT name FROM " + table + " ORDER BY id"));
    tmux.keys("C-e");
    ASSERT_TRUE(tmux.wait_text("Query executed: 2 rows in ")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("kiwi")) << tmux.capture();
    tmux.save("tui-pg-at-cursor");

    // Esc cancels a long query on the server.
    tmux.run_in_console("SELECT pg_sleep(30)");
    ASSERT_TRUE(tmux.wait_text("Executing query...")) << tmux.capture();
    const auto started = std::chrono::steady_clock::now();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.wait_text("Query cancelled")) << tmux.capture();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    tmux.save("tui-pg-cancelled");

    tmux.keys("C-a");
    tmux.keys("-l " + quote("DROP TABLE " + table));
    tmux.keys("F5");
    EXPECT_TRUE(tmux.wait_text("Query executed: 0 rows")) << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=")) << tmux.capture();
}

// Against the test MariaDB: a connection made from a URL in the form (its password
// masked), then a column's type changed in the structure
// dialog while its default stays.
TEST(TuiInTmux, MariaDbConnectionFromUrlAndColumnChange) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MYSQL_URL");
    auto parts = ql::test::split_url(url);
    ASSERT_TRUE(parts) << parts.error();
    const std::string table = "tmux_s" + std::to_string(::getpid());
    const auto lite = fs::temp_directory_path() / (table + ".db");
    std::ofstream(lite.string()).close();
    TmuxSession tmux(160, 44, "tui -na", "",
                     "[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \"" + lite.string() + "\"\n");
    ASSERT_TRUE(tmux.wait_text("Disconnected")) << tmux.capture();
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("-l " + quote(url));
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Champs remplis depuis l'URL")) << tmux.capture();
    tmux.keys("BTab");
    tmux.keys("End");
    for (int i = 0; i < 20; ++i) {
        tmux.keys("BSpace");
    }
    tmux.keys("-l maria");
    ASSERT_TRUE(tmux.wait_text("Name: maria")) << tmux.capture();
    tmux.save("tui-maria-form");
    const auto form = tmux.capture();
    if (!parts->password.empty()) {
        EXPECT_EQ(form.find(parts->password), std::string::npos) << form;
    }
    // The test server's URL turns TLS off: the form says the password goes in clear.
    EXPECT_NE(form.find("⚠ SSL désactivé : le mot de passe part en clair"), std::string::npos) << form;
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Added connection: maria")) << tmux.capture();
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();

    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    ASSERT_TRUE(tmux.wait_text(" F5/Ctrl+G Execute ")) << tmux.capture();
    tmux.keys("-l " + quote("CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, qty INT NOT NULL DEFAULT 5)"));
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Query executed: ")) << tmux.capture();
    tmux.keys("C-r");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.select_table(table);
    tmux.keys("s");
    ASSERT_TRUE(tmux.wait_text(" Schema Modification ")) << tmux.capture();
    tmux.keys("m");
    ASSERT_TRUE(tmux.wait_text(" Select Column to Modify ")) << tmux.capture();
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Default Value: 5")) << tmux.capture();
    for (int i = 0; i < 10; ++i) {
        tmux.keys("BSpace");
    }
    tmux.keys("-l bigint");
    tmux.save("tui-maria-modify");
    tmux.keys("Enter");
    // The columns are read again after the change; a click made while they are read acts on
    // nothing, so the editor is clicked once that is over.
    ASSERT_TRUE(tmux.wait_for([](const std::string& screen) {
        return screen.find("Column 'qty' modified successfully") != std::string::npos &&
               screen.find("Cancel query") == std::string::npos;
    })) << tmux.capture();

    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    tmux.keys("C-a");
    tmux.keys("-l " + quote("SELECT COLUMN_TYPE, COLUMN_DEFAULT FROM information_schema.COLUMNS WHERE TABLE_NAME = '" +
                            table + "' AND COLUMN_NAME = 'qty'"));
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    const auto screen = tmux.capture();
    EXPECT_NE(screen.find("bigint"), std::string::npos) << screen;
    tmux.save("tui-maria-kept-default");
    tmux.run_in_console("DROP TABLE " + table);
    EXPECT_TRUE(tmux.wait_text("Query executed: 0 rows")) << tmux.capture();

    // SQLite: every statement of a script runs.
    tmux.bytes("\x1b[<0;10;3M\x1b[<0;10;3m");  // the first connection row
    tmux.keys("Up");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_connected("lite")) << tmux.capture();
    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    tmux.keys("C-a");
    tmux.keys("-l " + quote("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (40); INSERT INTO n VALUES (2); "
                            "SELECT sum(v) AS total FROM n;"));
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("42")) << tmux.capture();
    tmux.save("tui-sqlite-script");
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=")) << tmux.capture();
    fs::remove(lite);
    const std::string saved = tmux.config_file();
    EXPECT_NE(saved.find("name = \"maria\""), std::string::npos) << saved << tmux.capture();
}

// Debug mode on SQLite: deleting a row and dropping a column write their SQL into the
// console; the database keeps both.
TEST(TuiInTmux, DebugModeShowsTheSqlWithoutRunningIt) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    const auto lite = fs::temp_directory_path() / ("tmux-debug-" + std::to_string(::getpid()) + ".db");
    std::ofstream(lite.string()).close();
    TmuxSession tmux(140, 40, "tui -d -na", "",
                     "[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \"" + lite.string() + "\"\n");
    ASSERT_TRUE(tmux.wait_text("lite (SQLite)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.bytes("\x1b[<0;90;6M\x1b[<0;90;6m");
    tmux.keys("-l " + quote("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('keep');"));
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("Query executed: ")) << tmux.capture();
    tmux.run_in_console("SELECT id, v FROM t", 90);
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    tmux.keys("d");
    ASSERT_TRUE(tmux.wait_text("id = 1")) << tmux.capture();
    tmux.keys("y");
    ASSERT_TRUE(tmux.wait_text("Debug: DELETE query copied to editor (not executed)")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("DELETE FROM")) << tmux.capture();
    tmux.save("tui-debug-delete");
    // The row is still there.
    tmux.run_in_console("SELECT count(*) AS n FROM t", 90);
    ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_for([](const std::string& screen) { return screen.find("│1 ") != std::string::npos; }))
        << tmux.capture();
    tmux.keys("C-q");
    EXPECT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
    fs::remove(lite);
}

TEST(TuiInTmux, SignalsAndCrashesGiveTheTerminalBack) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    struct Case {
        const char* signal;
        const char* exit;
    };
    const Case cases[] = {{"TERM", "EXIT=143"}, {"SEGV", "EXIT=139"}, {"HUP", "EXIT=129"}, {"ABRT", "EXIT=134"}};
    for (const auto& c : cases) {
        TmuxSession tmux(80, 24);
        ASSERT_TRUE(tmux.wait_text("Press ? for help")) << tmux.capture();
        ASSERT_EQ(tmux.flags(), kRunning);
        const auto pid = tmux.program_pid();
        ASSERT_FALSE(pid.empty());
        run(std::string("kill -") + c.signal + " " + pid);
        ASSERT_TRUE(tmux.wait_text("EXIT=")) << c.signal << "\n" << tmux.capture();
        // A sanitizer build reports a segmentation fault itself and exits with a status.
        if (std::string(c.signal) != "SEGV" || tmux.capture().find("EXIT=1\n") == std::string::npos) {
            EXPECT_NE(tmux.capture().find(c.exit), std::string::npos) << c.signal << "\n" << tmux.capture();
        }
        EXPECT_EQ(tmux.flags(), kRestored) << c.signal;
    }
}

}  // namespace

// After the full-screen interface is gone, a newer release is reported on the normal
// screen, unless the configuration skips that version; a successful check is remembered.
TEST(TuiInTmux, NewerReleaseIsReportedAfterQuit) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    ql::testing::ReleaseSite site;
    site.set("/latest.json",
             ql::testing::Route::ok(R"({"version": "v9.9.9", "page_url": "https://x/page", "notes": "n", "assets": [)"
                                    R"({"name": "quietLighthouse-linux-x64", "url": "https://x/e", "sha256": "ee"}]})"));
    const std::string env =
        "QUIETLIGHTHOUSE_UPDATE_URL=" + site.url("/latest.json") + " QUIETLIGHTHOUSE_UPDATE_CA_FILE=" + site.ca_file();
    const std::string notice =
        "quietLighthouse v9.9.9 is available (current v0.23.0). Run `quietLighthouse update` to install it.";
    const std::string connections = "[[connections]]\nname = \"alpha\"\ndb_type = \"SQLite\"\ndatabase = \"/tmp/none.db\"\n";
    for (const bool skipped : {false, true}) {
        const std::string config = (skipped ? std::string("skipped_version = \"9.9.9\"\n\n") : std::string()) + connections;
        TmuxSession tmux(200, 24, "tui -na", "", config, env);  // wide enough for the notice on one line
        ASSERT_TRUE(tmux.wait_text("Disconnected")) << tmux.capture();
        tmux.keys("C-q");
        ASSERT_TRUE(tmux.wait_text("EXIT=0")) << tmux.capture();
        const auto screen = tmux.capture();
        EXPECT_EQ(screen.find(notice) != std::string::npos, !skipped) << screen;
        if (!skipped) {
            EXPECT_LT(screen.find(notice), screen.find("EXIT=0"));
        }
        EXPECT_TRUE(fs::exists(tmux.config_dir() / "last_update_check"));
    }
}


// The title screen at start, a key that skips it and still acts, the panels sweeping in
// and breathing borders; -na shows no title and stills the borders.
TEST(TuiInTmux, SplashSweepsAndNoAnimations) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    {
        TmuxSession tmux(100, 32, "tui");
        ASSERT_TRUE(tmux.wait_text("v0.23.0")) << tmux.capture();
        EXPECT_EQ(tmux.capture().find("Disconnected"), std::string::npos);
        // The name is revealed letter by letter; a loaded machine draws it late.
        EXPECT_TRUE(tmux.wait_text("quietLighthouse")) << tmux.capture();
        tmux.save("tui-splash");
        ASSERT_TRUE(tmux.wait_text("Disconnected | Press ? for help")) << tmux.capture();
        tmux.save("tui-sweep");
        // Animations on: the focused border keeps changing colour, however late a loaded
        // machine draws the next change.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto a = tmux.capture(true);
        EXPECT_TRUE(tmux.wait_for([&](const std::string&) { return tmux.capture(true) != a; })) << a;
        tmux.save("tui-pulse");
        tmux.quit();
    }
    {
        // The key that skips the title still acts: "n" opens the connection form.
        TmuxSession tmux(100, 32, "tui");
        ASSERT_TRUE(tmux.wait_text("quietLighthouse")) << tmux.capture();
        tmux.keys("n");
        EXPECT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
        EXPECT_TRUE(tmux.close_dialog(" New Connection ")) << tmux.capture();
        tmux.quit();
    }
    {
        // -na: no title at all, the panels come first.
        TmuxSession tmux(100, 32, "tui -na");
        bool title_seen = false;
        ASSERT_TRUE(tmux.wait_for([&](const std::string& screen) {
            title_seen = title_seen || screen.find("quietLighthouse") != std::string::npos;
            return screen.find("Disconnected | Press ? for help") != std::string::npos;
        })) << tmux.capture();
        EXPECT_FALSE(title_seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto a = tmux.capture(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(a, tmux.capture(true));  // -na: nothing moves
        tmux.quit();
    }
}

// Two PostgreSQL tables exported with path completion, one imported back, one emptied
// after the explicit question.
TEST(TuiInTmux, PostgresExportImportAndEmpty) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    // Listed first, so the checklist's first rows are its tables.
    const std::string schema = "aaa_aaa_tmux";
    const fs::path out = fs::temp_directory_path() / ("ql-tmux-" + std::to_string(::getpid()));
    fs::remove_all(out);
    TmuxSession tmux(160, 40, "tui -na", "", connection_toml("pg", "Postgres", url, ql::test::split_url(url)->path));
    ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.run_in_console("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                        "; CREATE TABLE " + schema + ".a (id int PRIMARY KEY, name text); INSERT INTO " + schema +
                        ".a VALUES (1, 'one'), (2, 'two'), (3, 'three'); CREATE TABLE " + schema +
                        ".b AS SELECT 1 AS n;");
    ASSERT_TRUE(tmux.wait_text("Query executed: ")) << tmux.capture();
    tmux.keys("C-r");
    ASSERT_TRUE(tmux.wait_text("Loaded ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("Tab");
    ASSERT_TRUE(tmux.wait_text(" / Filter ")) << tmux.capture();

    // Batch export: tick both tables, type the folder with completion.
    tmux.keys("E");
    ASSERT_TRUE(tmux.wait_text("Batch Export (0 selected)")) << tmux.capture();
    tmux.keys("Space");
    tmux.keys("Down");
    tmux.keys("Space");
    ASSERT_TRUE(tmux.wait_text("Batch Export (2 selected)")) << tmux.capture();
    EXPECT_TRUE(tmux.wait_text("[x] " + schema + ".b")) << tmux.capture();
    tmux.keys("BTab");
    tmux.keys("BSpace");
    tmux.keys("-l /tm");
    tmux.keys("Tab");
    ASSERT_TRUE(tmux.wait_text("│/tmp/")) << tmux.capture();
    tmux.save("tui-batch-export-completion");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Directory: /tmp/")) << tmux.capture();
    tmux.keys("-l " + quote(out.filename().string() + "/csv"));
    tmux.save("tui-batch-export");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Batch export complete: 2 tables exported to " + (out / "csv").string()))
        << tmux.capture();
    const fs::path file_a = out / "csv" / (schema + ".a.csv");
    EXPECT_TRUE(fs::exists(file_a));

    // Import one back: the file through completion, the table typed; the real key updates.
    tmux.keys("F7");
    ASSERT_TRUE(tmux.wait_text("Import CSV (Enter to import, Esc to cancel)")) << tmux.capture();
    tmux.keys("-l " + quote((out / "csv" / (schema + ".a")).string()));
    tmux.keys("Tab");
    ASSERT_TRUE(tmux.wait_text("Tab: cycle | Enter: accept")) << tmux.capture();
    tmux.save("tui-import-completion");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(".a.csv")) << tmux.capture();
    tmux.keys("Down");
    tmux.keys("-l " + quote(schema + ".a"));
    tmux.save("tui-import");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Import complete: 3 rows (3 updated, 0 inserted) into " + schema + ".a"))
        << tmux.capture();

    // Empty table a: the question shows the rows; Enter does nothing, "y" empties.
    tmux.keys("/");
    tmux.keys("-l a");
    tmux.keys("Enter");
    tmux.keys("Enter");  // expands the first schema, ours
    tmux.keys("Down");
    tmux.keys("t");
    ASSERT_TRUE(tmux.wait_text("1 table, 3 row(s) will be deleted")) << tmux.capture();
    tmux.save("tui-truncate");
    tmux.keys("Enter");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(tmux.capture().find("1 table, 3 row(s) will be deleted"), std::string::npos);
    tmux.keys("y");
    ASSERT_TRUE(tmux.wait_text("Truncated \"" + schema + "\".\"a\": 3 row(s) deleted")) << tmux.capture();
    tmux.run_in_console("DROP SCHEMA " + schema + " CASCADE;");
    ASSERT_TRUE(tmux.wait_text("Query executed: ")) << tmux.capture();
    tmux.quit();
    fs::remove_all(out);
}

// A Redis database of 6,000 keys: the capped listing, a hash field edited, a key added,
// FLUSHDB after its question.
TEST(TuiInTmux, RedisBrowseEditAddAndFlush) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_REDIS_URL");
    // It empties db12, which other Redis tests use too: one at a time.
    const ql::test::FixtureLock lock("redis-db12");
    TmuxSession tmux(160, 44, "tui -na", "", connection_toml("cache", "Redis", url, "12"));
    ASSERT_TRUE(tmux.wait_text("cache (Redis)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("base(s) : Entrée sur une base pour lire ses clés")) << tmux.capture();
    std::string seed = "FLUSHDB\nMSET";
    for (int i = 0; i < 6000; ++i) {
        seed += " k:" + std::to_string(i) + " v";
    }
    seed += "\nHSET h:1 name Ann age 7";
    std::ofstream(tmux.config_dir() / "seed.txt") << seed;
    // The seed goes in as one paste: 6,000 keys in one MSET.
    run(tmux.tmux() + " load-buffer " + quote((tmux.config_dir() / "seed.txt").string()));
    tmux.bytes("\x1b[<0;100;6M\x1b[<0;100;6m");
    tmux.keys("C-a");
    run(tmux.tmux() + " paste-buffer -p -t ql");
    tmux.keys("F5");
    ASSERT_TRUE(tmux.wait_text("1 commande(s) destructive(s) : exécuter ?")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_text("3 commande(s) exécutée(s)")) << tmux.capture();

    // db12 is the thirteenth row of the tables panel.
    tmux.keys("Tab");
    tmux.keys("Tab");
    for (int i = 0; i < 12; ++i) {
        tmux.keys("Down");
    }
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" dans db12 pour * (limite de 5000 atteinte)")) << tmux.capture();
    tmux.save("tui-redis-keys");
    tmux.keys("/");
    ASSERT_TRUE(tmux.wait_text("Clés de db12 (motif SCAN)")) << tmux.capture();
    tmux.keys("BSpace");
    tmux.keys("-l h:*");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("1 clé(s) dans db12 pour h:*")) << tmux.capture();
    tmux.keys("Down");
    tmux.keys("Enter");  // unfolds h:
    ASSERT_TRUE(tmux.wait_text("[H] 1")) << tmux.capture();
    tmux.keys("Down");
    tmux.keys("Enter");  // HGETALL h:1
    ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s) : 2 ligne(s)")) << tmux.capture();
    tmux.save("tui-redis-hash");

    // Edit the first field's value.
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Modifier dans db12 h:1 sur cache ")) << tmux.capture();
    tmux.keys("Tab");
    for (int i = 0; i < 3; ++i) {
        tmux.keys("BSpace");
    }
    tmux.keys("-l Zed");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("1 modification(s) appliquée(s) à h:1 — F5 pour recharger")) << tmux.capture();
    ASSERT_TRUE(tmux.wait_text("Zed")) << tmux.capture();

    // A new key through the form.
    tmux.keys("BTab");
    tmux.keys("BTab");
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text("Nouvelle clé dans db12")) << tmux.capture();
    tmux.keys("-l new:key");
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.keys("-l hello");
    tmux.save("tui-redis-new-key");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Clé new:key créée dans db12")) << tmux.capture();

    // FLUSHDB on the database row: Enter answers no, "o" empties it.
    tmux.keys("Up");
    tmux.keys("Up");
    tmux.keys("t");
    ASSERT_TRUE(tmux.wait_text("Vider la base db12 (FLUSHDB) ?")) << tmux.capture();
    tmux.save("tui-redis-flushdb");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Annulé")) << tmux.capture();
    tmux.keys("t");
    ASSERT_TRUE(tmux.wait_text("Vider la base db12 (FLUSHDB) ?")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_text("Base db12 vidée")) << tmux.capture();
    tmux.quit();
}

// MongoDB commands, a document edited, an index created and dropped, a collection
// exported and imported.
TEST(TuiInTmux, MongoCommandsEditIndexAndTransfer) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    const std::string db = "ql_tmux_" + std::to_string(::getpid());
    const std::string coll = "tmuxcoll" + std::to_string(::getpid());
    const fs::path out = fs::temp_directory_path() / ("ql-tmux-mongo-" + std::to_string(::getpid()));
    fs::remove_all(out);
    TmuxSession tmux(160, 44, "tui -na", "",
                     connection_toml("docs", "MongoDB", url, ql::test::split_url(url)->path, "auth_source = \"admin\"\n"));
    ASSERT_TRUE(tmux.wait_text("docs (MongoDB)")) << tmux.capture();
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();
    tmux.run_in_console("use " + db + "; db." + coll + ".insertMany([{n: 1, s: \"a\"}, {n: 2, s: \"b\"}]); db." + coll +
                        ".find({n: {$gt: 0}}).sort({n: 1})");
    ASSERT_TRUE(tmux.wait_text("3 commande(s) exécutée(s) : 2 ligne(s)")) << tmux.capture();
    tmux.save("tui-mongo-console");
    tmux.keys("C-r");
    ASSERT_TRUE(tmux.wait_text(" collection(s)")) << tmux.capture();

    // Open the collection from the browser, through the name filter.
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.keys("/");
    tmux.keys("-l " + coll);
    tmux.keys("Enter");
    tmux.keys("Down");   // onto the only database left
    tmux.keys("Enter");  // unfolds it
    tmux.keys("Down");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("db.getCollection(\"" + coll + "\").find({}).limit(100)")) << tmux.capture();
    ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s) : 2 ligne(s)")) << tmux.capture();

    // Edit the first document's "s".
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text(" Modifier dans " + db + "." + coll + " sur docs ")) << tmux.capture();
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.keys("BSpace");
    tmux.keys("BSpace");
    tmux.keys("BSpace");
    tmux.keys("-l " + quote("\"edited\""));
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("1 modification(s) appliquée(s) à " + db + "." + coll)) << tmux.capture();
    tmux.save("tui-mongo-edited");

    // An index: created from the form, then dropped after its question.
    tmux.keys("BTab");
    tmux.keys("BTab");
    tmux.keys("s");
    ASSERT_TRUE(tmux.wait_text("Index de " + db + "." + coll)) << tmux.capture();
    // Keys typed while the indexes are read go nowhere: the list's own hints say it is done.
    ASSERT_TRUE(tmux.wait_text("n Nouvel index")) << tmux.capture();
    tmux.keys("n");
    ASSERT_TRUE(tmux.wait_text("Nouvel index sur")) << tmux.capture();
    tmux.keys("-l " + quote("{n: 1}"));
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("Index n_1 créé sur " + db + "." + coll)) << tmux.capture();
    ASSERT_TRUE(tmux.wait_text("n_1  {n: 1}")) << tmux.capture();
    tmux.save("tui-mongo-indexes");
    tmux.keys("Down");
    tmux.keys("d");
    ASSERT_TRUE(tmux.wait_text("Supprimer l'index n_1")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_for([](const std::string& screen) {
        return screen.find("Index n_1 supprimé") != std::string::npos &&
               screen.find("n Nouvel index") != std::string::npos;
    })) << tmux.capture();
    tmux.keys("Escape");
    // Esc alone, never with the next key in one burst (that would read as Alt+key).
    ASSERT_TRUE(tmux.wait_for([](const std::string& screen) { return screen.find("Index de") == std::string::npos; }))
        << tmux.capture();

    // Export the collection to a folder and import it back.
    tmux.keys("E");
    ASSERT_TRUE(tmux.wait_text(" Exporter ")) << tmux.capture();
    tmux.keys("BTab");
    tmux.keys("BTab");
    tmux.keys("BSpace");
    tmux.keys("-l " + quote(out.string()));
    tmux.save("tui-mongo-export");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("2 document(s) exporté(s) de 1 collection(s) vers " + out.string())) << tmux.capture();
    tmux.run_in_console("db.getCollection(\"" + coll + "\").deleteMany({})");
    ASSERT_TRUE(tmux.wait_text("1 commande(s) destructive(s) : exécuter ?")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s)")) << tmux.capture();
    tmux.keys("BTab");
    tmux.keys("BTab");
    tmux.keys("I");
    ASSERT_TRUE(tmux.wait_text(" Importer ")) << tmux.capture();
    tmux.keys("BTab");
    tmux.keys("BTab");
    tmux.keys("BSpace");
    tmux.keys("-l " + quote(out.string()));
    // Enter reads the folder and marks the collection whose file is there; the tick is the
    // one the dialog opened with on the selected collection.
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("[x] " + db + "." + coll + " ✓")) << tmux.capture();
    tmux.save("tui-mongo-import");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_text("2 document(s) importé(s)")) << tmux.capture();
    tmux.run_in_console("db.dropDatabase()");
    ASSERT_TRUE(tmux.wait_text("1 commande(s) destructive(s) : exécuter ?")) << tmux.capture();
    tmux.keys("o");
    ASSERT_TRUE(tmux.wait_text("1 commande(s) exécutée(s)")) << tmux.capture();
    tmux.quit();
    fs::remove_all(out);
}

namespace {

using namespace ql::tui::tmux;

// What a newcomer meets, at 80x24 and at 160x45, saved under the build folder to look at:
// the first start, the help, the connection form with its message line, the deletion
// question with the row's key and its answers, and a long value in the row editor.
TEST(TuiInTmux, DialogsFitAt80x24And160x45) {
    if (!has_tmux()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_PG_URL");
    const std::string table = "fit_" + std::to_string(::getpid());
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{160, 45}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        {
            // The title screen where it fits whole (27 rows), none where it would be cut;
            // the key that ends it still acts.
            TmuxSession tmux(w, h, "tui", "", std::string("connections = []\n"));
            bool title_seen = false;
            ASSERT_TRUE(tmux.wait_for([&](const std::string& screen) {
                title_seen = title_seen || screen.find("quietLighthouse") != std::string::npos;
                return title_seen || screen.find("Press ? for help") != std::string::npos;
            })) << tmux.capture();
            EXPECT_EQ(title_seen, h >= 27) << tmux.capture();
            tmux.save("tui-splash-" + size);
            tmux.keys("n");
            EXPECT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
            EXPECT_TRUE(tmux.close_dialog(" New Connection ")) << tmux.capture();
            tmux.quit();
        }
        {
            TmuxSession tmux(w, h, "tui -na", "", std::string("connections = []\n"));
            ASSERT_TRUE(tmux.wait_text("Press n to add")) << tmux.capture();
            EXPECT_TRUE(tmux.wait_text("Disconnected | Press ? for help")) << tmux.capture();
            tmux.save("tui-first-start-" + size);
            tmux.keys("?");
            ASSERT_TRUE(tmux.wait_text("q=quit")) << tmux.capture();
            tmux.save("tui-help-" + size);
            tmux.keys("n");
            ASSERT_TRUE(tmux.wait_text(" New Connection ")) << tmux.capture();
            for (int i = 0; i < 3; ++i) {
                tmux.keys("Down");  // to the engine
            }
            for (int i = 0; i < 6; ++i) {
                tmux.keys("Right");  // PostgreSQL to Redis
            }
            for (int i = 0; i < 5; ++i) {
                tmux.keys("Down");  // host, port, user, password, database
            }
            ASSERT_TRUE(tmux.wait_text("Base (0-15)")) << tmux.capture();
            tmux.keys("-l 99");
            tmux.keys("Enter");
            ASSERT_TRUE(tmux.wait_text("La base Redis doit être un nombre de 0 à 15")) << tmux.capture();
            tmux.save("tui-form-message-" + size);
            EXPECT_TRUE(tmux.close_dialog(" New Connection ")) << tmux.capture();
            tmux.quit();
        }
        TmuxSession tmux(w, h, "tui -na", "", connection_toml("pg", "Postgres", url, ql::test::split_url(url)->path));
        ASSERT_TRUE(tmux.wait_text("pg (PostgreSQL)")) << tmux.capture();
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_connected("pg")) << tmux.capture();
        tmux.run_in_console("CREATE TABLE " + table + " (id int PRIMARY KEY, note text); INSERT INTO " + table +
                                " VALUES (1, repeat('x', 300) || 'END');",
                            w / 2);
        ASSERT_TRUE(tmux.wait_text("Query executed")) << tmux.capture();
        tmux.run_in_console("SELECT * FROM " + table, w / 2);
        ASSERT_TRUE(tmux.wait_text("Results (1 rows")) << tmux.capture();
        tmux.save("tui-result-cut-" + size);
        tmux.keys("d");
        ASSERT_TRUE(tmux.wait_text("id = 1")) << tmux.capture();
        EXPECT_TRUE(tmux.wait_text(" n/Esc ")) << tmux.capture();
        tmux.save("tui-delete-question-" + size);
        tmux.keys("n");
        tmux.keys("Enter");
        ASSERT_TRUE(tmux.wait_text("Edit Row in")) << tmux.capture();
        tmux.keys("Tab");
        tmux.keys("End");
        EXPECT_TRUE(tmux.wait_text("xEND")) << tmux.capture();
        tmux.save("tui-row-editor-long-" + size);
        tmux.keys("Escape");
        tmux.run_in_console("DROP TABLE " + table, w / 2);
        ASSERT_TRUE(tmux.wait_text("Query executed: 0 rows")) << tmux.capture();
        tmux.quit();
    }
}

}  // namespace
