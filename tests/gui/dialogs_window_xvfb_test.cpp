// The table dialogs in the real window under Xvfb, driven by xdotool against the test
// PostgreSQL server, in a database made for the run so the explorer's rows sit still: a
// column added and dropped in the structure dialog, two tables exported to CSV through the
// in-window folder chooser, one of them emptied on the server and imported back.
// Each step is checked on the server or on disk; before a click the screen is polled until
// what it aims at is drawn there, and a step that still goes astray is tried again from a
// closed dialog.
// Screenshots go to the build folder (dialogs-window-*.png).
#include "xvfb_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace ql_test;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct Window : ProgramWindow {
    std::string db_url;
    Window() {
        shot_dir = QL_SCREENSHOT_DIR;
        scenario = "dialogs-window";
        fast_renderer = true;
    }

    // One statement through psql; its unaligned output.
    std::string psql(const std::string& url, const std::string& sql) {
        Child child;
        const auto out = root / "psql.out";
        EXPECT_TRUE(child.spawn({"/usr/bin/psql", url, "-Atc", sql}, {"PATH=/usr/bin:/bin"}, out));
        EXPECT_TRUE(child.wait_exit(std::chrono::seconds(30)).has_value());
        return read_file(out);
    }
    std::string sql(const std::string& text) { return psql(db_url, text); }
    void settle() {
        // A small move brings a frame: one that a dialog opened by the last input needs to
        // take its size.
        xdotool({"mousemove", "640", "720"});
        quiet();
        xdotool({"mousemove", "641", "721"});
        quiet();
    }
    // Closes whatever dialog or menu is open.
    void close_all() {
        key("Escape");
        key("Escape");
        settle();
    }
    // The table's menu in the explorer, then one of its entries.
    void menu(int row_x, int row_y, int entry_x, int entry_y) {
        click(row_x, row_y, 3);
        click(entry_x, entry_y);
        settle();
    }

    // The colour of the pixel at (x, y) of a capture of the window, as 0xRRGGBB; 0 when the
    // capture is missing.
    static std::uint32_t colour(const std::string& pixels, int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * 1280U + static_cast<std::size_t>(x)) * 3U;
        if (pixels.size() != 1280U * 800U * 3U) return 0;
        const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pixels[k])); };
        return (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    }
    // Waits until the window is quiet and the pixel at (x, y) has `rgb`: what the next click
    // aims at is drawn there.
    template <typename Wanted>
    bool shows_where(int x, int y, Wanted wanted, double seconds = 30.0) {
        return wait_for([&] { return quiet() && wanted(colour(screen(), x, y)); }, seconds);
    }
    bool shows(int x, int y, std::uint32_t rgb, double seconds = 30.0) {
        return shows_where(x, y, [rgb](std::uint32_t c) { return c == rgb; }, seconds);
    }
    // Once the window is quiet, the middle of what has `rgb` down the column at `x` below
    // the toolbars (from its first pixel of that colour to its last); nothing when none has.
    std::optional<int> middle_of(int x, std::uint32_t rgb) {
        if (!quiet()) return std::nullopt;
        const std::string pixels = screen();
        std::optional<int> first;
        int last = 0;
        for (int y = 200; y < 760; ++y) {
            if (colour(pixels, x, y) != rgb) continue;
            if (!first) first = y;
            last = y;
        }
        if (!first) return std::nullopt;
        return (*first + last) / 2;
    }
};

// The dark theme's colours of what the scenario clicks.
constexpr std::uint32_t kButton = 0x264870;
constexpr std::uint32_t kAccent = 0xB36BFF;
constexpr std::uint32_t kDanger = 0xE55C6C;
// A text field, idle or focused: a dark blue.
bool field_colour(std::uint32_t c) {
    const int r = static_cast<int>(c >> 16U);
    const int g = static_cast<int>((c >> 8U) & 0xFFU);
    const int b = static_cast<int>(c & 0xFFU);
    return b >= 60 && b < 100 && b - r >= 30 && g < 70;
}

// Rows of the explorer once connected: the connection, public, alpha, beta.
constexpr int kConnectionY = 84;
constexpr int kAlphaY = 138;

TEST(DialogsWindowUnderXvfb, StructureColumnAddedAndDroppedThenTwoTablesExportedAndOneImported) {
    const std::string admin = env_or("QL_TEST_PG_ADMIN_URL", "");
    const std::string port = env_or("QL_TEST_PG_PORT", "");
    if (admin.empty() || port.empty()) {
        GTEST_SKIP() << "QL_TEST_PG_ADMIN_URL / QL_TEST_PG_PORT not set";
    }
    const std::string user = env_or("QL_TEST_PG_USER", "testuser");
    const std::string password = env_or("QL_TEST_PG_PASSWORD", "testpass");
    const std::string host = env_or("QL_TEST_PG_HOST", "127.0.0.1");
    Window w;
    std::string pattern = (fs::temp_directory_path() / "ql-dialogs-window-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    w.root = pattern;
    fs::create_directories(w.root / "home");
    fs::create_directories(w.root / "config");
    fs::permissions(w.root / "config", fs::perms::owner_all, fs::perm_options::replace);

    const std::string db = "ql_dialogs_" + std::to_string(::getpid());
    w.psql(admin, "drop database if exists " + db + " with (force)");
    w.psql(admin, "create database " + db + " owner " + user);
    w.db_url = "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + db + "?sslmode=disable";
    w.sql("create table alpha (id int primary key, name text);"
          "insert into alpha values (1, 'a'), (2, 'b,c'), (3, null);"
          "create table beta (id int primary key, v int); insert into beta values (10, 100)");
    ASSERT_EQ(w.sql("select count(*) from alpha"), "3\n") << "the run's database";
    {
        std::ofstream out(w.root / "config" / "config.toml");
        out << "theme = \"dark\"\n\n[[connections]]\nname = \"pg\"\ndb_type = \"Postgres\"\nhost = \"" << host
            << "\"\nport = " << port << "\nusername = \"" << user << "\"\npassword = \"" << password
            << "\"\ndatabase = \"" << db << "\"\nssl_mode = \"Disable\"\n";
    }
    fs::permissions(w.root / "config" / "config.toml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    struct DropDatabase {
        Window& w;
        std::string admin, db;
        ~DropDatabase() { w.psql(admin, "drop database if exists " + db + " with (force)"); }
    } drop_database{w, admin, db};

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    w.step("start the program");
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    w.step("connect");
    // Connects; the schema and its two tables unfold in the explorer.
    ASSERT_TRUE(w.click_and_see(58, kConnectionY, Rect{0, kConnectionY + 14, 280, kAlphaY + 40})) << "nothing unfolded";
    w.settle();
    EXPECT_TRUE(w.shot("dialogs-window-1-connected.png"));

    const auto columns = [&] { return w.sql("select string_agg(column_name, ',' order by ordinal_position) "
                                            "from information_schema.columns where table_name = 'alpha'"); };
    // "Structure…" from alpha's menu, once its columns are drawn with the dialog centred
    // on them: "Ajouter une colonne" (its left end at x = 325) then at `button_y`. A dialog
    // drawn before the table's structure came keeps its top edge as the rows come, so it
    // is opened again then (the structure is known by that time). Only a spinner shows
    // while the structure loads, and the window keeps drawing it.
    const auto open_structure = [&](int button_y) {
        for (int opening = 0; opening < 2; ++opening) {
            w.close_all();
            w.menu(117, kAlphaY, 180, 216);
            std::optional<int> at;
            if (w.wait_for([&] { return (at = w.middle_of(325, kButton)).has_value(); }, 60.0) &&
                std::abs(*at - button_y) <= 2) {
                return true;
            }
        }
        return false;
    };
    // "Ajouter une colonne"; the name typed once "Nom" is there; "Appliquer".
    const auto add_column = [&] {
        if (!open_structure(484)) return false;
        w.click(398, 484);
        // "Nom": the dialog keeps its top edge as the new column's rows come.
        if (!w.shows_where(800, 564, field_colour)) return false;
        w.click(670, 564);
        EXPECT_TRUE(w.type("note", "80")) << "the name field did not show the name";
        EXPECT_TRUE(w.shot("dialogs-window-2-structure-new-column.png"));
        if (!w.shows(905, 686, kAccent)) return false;
        w.click(924, 692);  // "Appliquer"
        // What the field took is checked on the server: the column lands as "note".
        return w.wait_for([&] { return columns() == "id,name,note\n"; }, 30.0);
    };
    bool added = false;
    for (int attempt = 0; attempt < 3 && !added; ++attempt) {
        w.step("add a column", attempt);
        added = add_column();
    }
    ASSERT_TRUE(added) << columns();
    w.settle();
    EXPECT_TRUE(w.shot("dialogs-window-3-structure-added.png"));
    EXPECT_EQ(w.sql("select data_type, is_nullable from information_schema.columns "
                    "where table_name = 'alpha' and column_name = 'note'"),
              "character varying|YES\n");

    // Opened afresh, centred on its three rows: the new row's bin, then the red
    // "Supprimer". Enter alone must not drop a column.
    const auto drop_column = [&] {
        if (!open_structure(497)) return false;
        w.click(813, 404);
        w.settle();
        w.key("Return");
        EXPECT_EQ(columns(), "id,name,note\n") << "Enter dropped the column";
        // "Supprimer", below the question the dialog grew by.
        if (!w.shows(900, 593, kDanger)) return false;
        EXPECT_TRUE(w.shot("dialogs-window-4-structure-drop.png"));
        w.click(922, 599);
        return w.wait_for([&] { return columns() == "id,name\n"; }, 30.0);
    };
    bool dropped = false;
    for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
        w.step("drop the column", attempt);
        dropped = drop_column();
    }
    ASSERT_TRUE(dropped) << columns();
    EXPECT_EQ(w.sql("select id, coalesce(name, 'NULL') from alpha order by id"), "1|a\n2|b,c\n3|NULL\n");

    // "Export par lot…" from the connection's menu: both tables, the home folder picked in
    // the in-window chooser, CSV, Enter.
    const fs::path alpha_csv = w.root / "home" / "public.alpha.csv";
    const fs::path beta_csv = w.root / "home" / "public.beta.csv";
    // The in-window chooser keeps its size: its "Choisir" sits in one place.
    const auto choose_home = [&](int button_y) {
        if (!w.shows(467, button_y, kButton)) return false;
        w.click(427, button_y);  // "Choisir…"
        if (!w.shows(950, 591, kAccent)) return false;
        EXPECT_TRUE(w.shot("dialogs-window-5-folder-chooser.png"));
        w.click(965, 591);  // the chooser's own "Choisir": the folder it opened in
        return w.shows_where(950, 591, [](std::uint32_t c) { return c != kAccent; });
    };
    const auto export_both = [&] {
        w.close_all();
        w.menu(58, kConnectionY, 136, 249);
        w.click(338, 401);  // "Tout"
        if (!choose_home(329)) return false;
        EXPECT_TRUE(w.shot("dialogs-window-6-export.png"));
        w.key("Return");
        return w.wait_for([&] { return fs::exists(alpha_csv) && fs::exists(beta_csv); }, 30.0);
    };
    bool exported = false;
    for (int attempt = 0; attempt < 3 && !exported; ++attempt) {
        w.step("export both tables", attempt);
        exported = export_both();
    }
    ASSERT_TRUE(exported);
    // A comma inside a value is quoted, NULL is an empty field. A file can be there before
    // it is whole.
    const std::string alpha_text = "id,name\n1,a\n2,\"b,c\"\n3,\n";
    const std::string beta_text = "id,v\n10,100\n";
    EXPECT_TRUE(w.wait_for([&] { return read_file(alpha_csv) == alpha_text && read_file(beta_csv) == beta_text; }));
    EXPECT_EQ(read_file(alpha_csv), alpha_text);
    EXPECT_EQ(read_file(beta_csv), beta_text);

    // alpha emptied on the server, then "Import par lot…": both files are found and ticked,
    // beta unticked (its rows are still there), Enter.
    w.sql("delete from alpha");
    const auto import_alpha = [&] {
        w.close_all();
        w.menu(58, kConnectionY, 136, 270);
        if (!choose_home(343)) return false;
        w.click(330, 454);  // beta's tick
        w.settle();
        EXPECT_TRUE(w.shot("dialogs-window-7-import.png"));
        w.key("Return");
        return w.wait_for([&] { return w.sql("select count(*) from alpha") == "3\n"; }, 30.0);
    };
    bool imported = false;
    for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
        w.step("import alpha", attempt);
        imported = import_alpha();
    }
    EXPECT_TRUE(imported);
    w.settle();
    EXPECT_TRUE(w.shot("dialogs-window-8-imported.png"));
    EXPECT_EQ(w.sql("select id, coalesce(name, 'NULL') from alpha order by id"), "1|a\n2|b,c\n3|NULL\n");
    EXPECT_EQ(w.sql("select id, v from beta"), "10|100\n") << "beta was imported again";
    w.step("done");
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
    w.program->terminate();
}

}  // namespace
