// The result grid inside the real window under Xvfb, driven by xdotool over a SQLite file:
// a console result selected in the grid with the value panel open, then a table-data tab
// opened from the explorer's menu, a cell edited and submitted, a foreign key followed into
// the panel's preview and into a filtered tab.
// Screenshots go to the build folder (grid-window-*.png).
#include "xvfb_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using namespace ql_test;

struct Window : ProgramWindow {
    // A fresh root whose configuration has one connection, "lite", to the SQLite file
    // `sql` fills in that root.
    bool make_lite_root(const std::string& prefix) {
        if (!make_root(prefix, "")) {
            return false;
        }
        std::ofstream(root / "config" / "config.toml")
            << "theme = \"dark\"\n\n[[connections]]\nname = \"lite\"\ndb_type = \"SQLite\"\ndatabase = \""
            << (root / "lite.db").string() << "\"\n";
        return true;
    }
    Window() {
        shot_dir = QL_SCREENSHOT_DIR;
        fast_renderer = true;
    }

    // The colour of one pixel of a fresh screenshot, as "#RRGGBB".
    std::string pixel(int x, int y) {
        EXPECT_TRUE(shot("grid-window-probe.png"));
        Child convert;
        const auto out = root / "pixel.txt";
        EXPECT_TRUE(convert.spawn({"/usr/bin/convert", (shot_dir / "grid-window-probe.png").string(), "-crop",
                                   "1x1+" + std::to_string(x) + "+" + std::to_string(y), "txt:-"},
                                  {"PATH=/usr/bin:/bin"}, out));
        convert.wait_exit(std::chrono::seconds(20));
        const std::string text = read_file(out);
        const auto hash = text.find('#', text.find('\n'));  // past the header line
        return hash == std::string::npos ? text : text.substr(hash, 7);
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
};

TEST(GridWindowUnderXvfb, ConsoleResultThenTableDataEditSubmitAndAKeyFollowed) {
    Window w;
    ASSERT_TRUE(w.make_lite_root("ql-grid-window"));
    EXPECT_EQ(w.sql("create table customers (id integer primary key, name text);"
                    "insert into customers values (7, 'Ann'), (8, 'Bob');"
                    "create table orders (id integer primary key, customer_id integer references customers(id), doc text);"
                    "insert into orders values (1, 7, '{\"a\":1,\"tags\":[\"x\",\"y\"]}'), (2, NULL, 'plain'),"
                    " (3, 8, '{\"a\":3}');"),
              "");
    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    constexpr Rect kCentre{282, 0, 1280, 760};
    constexpr Rect kResults{282, 320, 1280, 760};

    // Connect: a console opens; a short query, run with Ctrl+Enter.
    ASSERT_TRUE(w.click_and_see(58, 84, kCentre)) << "no console";
    w.click(700, 200);
    EXPECT_TRUE(w.type("SELECT * FROM orders")) << "the console did not show the query";
    EXPECT_TRUE(w.key_and_see("ctrl+Return", kResults)) << "no result";
    // The value panel on, the JSON cell of the first row under the cursor.
    w.click(1229, 778);
    const auto row_one_selected = [&] {
        w.click(700, 417);
        return w.pixel(900, 417) == "#59387B";
    };
    EXPECT_TRUE(w.wait_for(row_one_selected, 90.0)) << "the cursor row of the console's grid";
    EXPECT_TRUE(w.quiet());
    EXPECT_TRUE(w.shot("grid-window-1-console.png"));

    // The orders table from the explorer's menu; the doc cell of row 3 edited with F2,
    // Enter, then Submit in the grid's status bar. The whole edit is tried again from the
    // start when the file does not get it.
    w.click(120, 165, 3);
    EXPECT_TRUE(w.click_and_see(208, 180, kCentre)) << "the table's data did not open";
    const auto edit_and_submit = [&] {
        w.key("Escape");
        w.click(650, 188);
        w.key("F2");
        EXPECT_TRUE(w.type("edited", "80")) << "the cell's editor did not show the text";
        w.key("Return");
        EXPECT_TRUE(w.shot("grid-window-2-edited.png"));
        w.click(690, 741);
        return w.wait_for([&] { return w.sql("select doc from orders where id = 3") == "edited;"; }, 30.0);
    };
    bool submitted = false;
    for (int attempt = 0; attempt < 4 && !submitted; ++attempt) submitted = edit_and_submit();
    EXPECT_TRUE(submitted) << w.sql("select * from orders");
    EXPECT_TRUE(w.quiet());
    EXPECT_TRUE(w.shot("grid-window-3-submitted.png"));
    EXPECT_EQ(w.sql("select id, customer_id, doc from orders order by id"),
              "1;7;{\"a\":1,\"tags\":[\"x\",\"y\"]};2;NULL;plain;3;8;edited;");

    // The link icon of row 1: the referenced customer in the panel's preview, then in a tab.
    const auto previewed = [&] {
        w.click(465, 146);
        return w.pixel(1100, 42) == "#BA87EF";  // the current step of the preview's breadcrumb
    };
    EXPECT_TRUE(w.wait_for(previewed, 90.0));
    EXPECT_TRUE(w.shot("grid-window-4-preview.png"));
    EXPECT_TRUE(w.click_and_see(1160, 64, kCentre)) << "no filtered tab";
    EXPECT_TRUE(w.shot("grid-window-5-filtered-tab.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace

namespace {

// The filter row of a table-data tab on the real window: the completion popup under the
// WHERE input, the outline while the typed filter is not applied, then the DDL tab.
TEST(GridWindowUnderXvfb, TheFilterInputsCompleteAndShowWhatIsNotApplied) {
    Window w;
    ASSERT_TRUE(w.make_lite_root("ql-filter-window"));
    EXPECT_EQ(w.sql("create table customers (id integer primary key, name text);"
                    "insert into customers values (7, 'Ann'), (8, 'Bob');"
                    "create table orders (id integer primary key, customer_id integer references customers(id), doc text);"
                    "insert into orders values (1, 7, 'a'), (2, NULL, 'plain'), (3, 8, 'b');"),
              "");
    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    constexpr Rect kCentre{282, 0, 1280, 760};
    // The page's rows, the third one alone, and the space under the WHERE input where its
    // completion popup and its hover text open.
    constexpr Rect kRows{288, 136, 740, 197};
    constexpr Rect kThirdRow{288, 178, 740, 197};
    constexpr Rect kUnderWhere{350, 98, 764, 134};
    // Text drawn in `r`: light pixels on the dark theme.
    const auto text_in = [](const std::string& pixels, Rect r) {
        if (pixels.size() != 1280U * 800U * 3U) return false;
        std::size_t lit = 0;
        for (int y = r.y0; y < r.y1; ++y) {
            for (int x = r.x0; x < r.x1; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * 1280U + static_cast<std::size_t>(x)) * 3U;
                const auto c = [&](std::size_t k) { return static_cast<unsigned char>(pixels[i + k]); };
                lit += std::max({c(0), c(1), c(2)}) > 150 ? 1 : 0;
            }
        }
        return lit >= 10;
    };
    // The WHERE input's left edge: the accent outline while its text is not the filter the
    // page was read with.
    const auto outlined = [&] {
        const std::string pixels = w.screen();
        constexpr std::size_t edge = (90U * 1280U + 349U) * 3U;
        return pixels.size() == 1280U * 800U * 3U && static_cast<unsigned char>(pixels[edge]) == 179 &&
               static_cast<unsigned char>(pixels[edge + 1]) == 107 && static_cast<unsigned char>(pixels[edge + 2]) == 255;
    };

    // Connect (a console opens), then the orders table from the explorer's menu, once its
    // three rows are drawn.
    ASSERT_TRUE(w.click_and_see(58, 84, kCentre)) << "no console";
    w.click(120, 165, 3);
    ASSERT_TRUE(w.click_and_see(208, 180, kCentre)) << "the table's data did not open";
    ASSERT_TRUE(w.wait_for([&] { return w.quiet() && text_in(w.screen(), kThirdRow); })) << "the page's rows";
    EXPECT_FALSE(outlined()) << "an empty filter is the one applied";

    // "cu" in WHERE: the popup offers customer_id; Enter takes it into the input.
    w.click(475, 90);
    std::string before = w.screen();
    w.xdotool({"type", "--delay", "120", "cu"});
    EXPECT_TRUE(w.changed(before, kUnderWhere)) << "no completion under the input";
    EXPECT_TRUE(outlined()) << "the typed text is not applied yet";
    EXPECT_TRUE(w.shot("filter-1-popup.png"));
    EXPECT_TRUE(w.key_and_see("Return", kUnderWhere)) << "the popup stayed";
    EXPECT_TRUE(w.type(" IS NOT NULL", "80")) << "the input did not show the text";
    // Out of the input, the pointer over it: the hover text says the filter is not applied,
    // and the page still has its three rows.
    EXPECT_TRUE(w.key_and_see("Escape", kUnderWhere)) << "no hover text on the unapplied input";
    EXPECT_TRUE(outlined());
    EXPECT_TRUE(text_in(w.screen(), kThirdRow)) << "the page changed before the filter was applied";
    EXPECT_TRUE(w.shot("filter-2-unapplied.png"));

    // Enter in the input applies it: two rows, no outline.
    w.click(475, 90);
    before = w.screen();
    w.xdotool({"key", "Return"});
    EXPECT_TRUE(w.wait_for([&] {
        const std::string now = w.quiet() ? w.screen() : std::string();
        return pixels_changed_in(before, now, kRows) >= 200 && !text_in(now, kThirdRow);
    })) << "the filter did not apply";
    EXPECT_FALSE(outlined()) << "the applied filter is still outlined";
    EXPECT_TRUE(w.shot("filter-3-applied.png"));
    EXPECT_TRUE(w.click_and_see(652, 63, kCentre)) << "no DDL tab";
    EXPECT_TRUE(w.shot("filter-4-ddl.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace
