// The MongoDB side of the real window under Xvfb, driven by xdotool against the test server:
// a collection's documents tab opened from the explorer, a find with filter, sort and
// projection, a document edited by _id in the document editor, an aggregation built from the
// stage templates, an index created and dropped in the index dialog, and the collection
// exported to JSON Lines and imported into another one through the transfer dialogs.
// Every write is read back from the server through libmongoc. What the window shows is read
// from the window itself: its copy buttons and the grid's Ctrl+C fill the X clipboard, which
// the test reads. Nothing is paced by fixed pauses alone: each step waits for the screen to
// settle or for its outcome (on the server, on disk, on the clipboard) and is tried again
// from a closed dialog when the outcome does not come.
// Screenshots go to the build folder (mongo-window-*.png).
#include "xvfb_support.hpp"
#include "../integration/server_env.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <climits>

namespace {

using namespace ql_test;
using namespace std::chrono_literals;

// A database of its own that sorts first, so that the explorer's rows above its collections
// stay put whatever other tests leave on the shared server.
constexpr const char* kDb = "00qlwin";

// The scenario's own reads and writes on the server.
class Server {
public:
    explicit Server(const std::string& url) {
        mongoc_init();
        bson_error_t error{};
        mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
        if (uri != nullptr) {
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10000);
            client_ = mongoc_client_new_from_uri(uri);
            mongoc_uri_destroy(uri);
        }
        if (client_ != nullptr) {
            mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (client_ != nullptr) {
            mongoc_client_destroy(client_);
        }
    }
    [[nodiscard]] bool ok() const { return client_ != nullptr; }

    // One command given as JSON on the scenario's database; the reply as relaxed JSON, or
    // the error prefixed with "error: ".
    std::string command(const std::string& json) {
        bson_error_t error{};
        bson_t* cmd = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                         static_cast<ssize_t>(json.size()), &error);
        if (cmd == nullptr) {
            return std::string("error: ") + error.message;
        }
        bson_t reply;
        const bool done = mongoc_client_command_simple(client_, kDb, cmd, nullptr, &reply, &error);
        bson_destroy(cmd);
        std::string out = done ? relaxed(&reply) : std::string("error: ") + error.message;
        bson_destroy(&reply);
        return out;
    }
    // The collection's documents in _id order, one canonical extended JSON text each: types
    // count (an int32 that came back as a double is a difference).
    std::vector<std::string> documents(const std::string& collection) {
        std::vector<std::string> out;
        mongoc_collection_t* c = mongoc_client_get_collection(client_, kDb, collection.c_str());
        bson_t* filter = bson_new();
        bson_t* options = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, filter, options, nullptr);
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) {
            char* text = bson_as_canonical_extended_json(doc, nullptr);
            out.emplace_back(text);
            bson_free(text);
        }
        bson_error_t error{};
        if (mongoc_cursor_error(cursor, &error)) {
            out.push_back(std::string("error: ") + error.message);
        }
        mongoc_cursor_destroy(cursor);
        bson_destroy(options);
        bson_destroy(filter);
        mongoc_collection_destroy(c);
        return out;
    }
    // The collection's indexes as "name key" texts, key in relaxed JSON.
    std::vector<std::string> indexes(const std::string& collection) {
        std::vector<std::string> out;
        mongoc_collection_t* c = mongoc_client_get_collection(client_, kDb, collection.c_str());
        mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c, nullptr);
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor, &doc)) {
            bson_iter_t it;
            std::string name;
            if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
                name = bson_iter_utf8(&it, nullptr);
            }
            std::string key;
            if (bson_iter_init_find(&it, doc, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
                std::uint32_t length = 0;
                const std::uint8_t* data = nullptr;
                bson_iter_document(&it, &length, &data);
                bson_t inner;
                if (bson_init_static(&inner, data, length)) {
                    key = relaxed(&inner);
                }
            }
            out.push_back(name + " " + key);
        }
        mongoc_cursor_destroy(cursor);
        mongoc_collection_destroy(c);
        return out;
    }

private:
    static std::string relaxed(const bson_t* doc) {
        char* text = bson_as_relaxed_extended_json(doc, nullptr);
        std::string out = text != nullptr ? text : "";
        bson_free(text);
        return out;
    }
    mongoc_client_t* client_ = nullptr;
};

// The test's own connection to the display: the screen's pixels and the clipboard's text.
class Probe {
public:
    bool open(const std::string& display) {
        display_ = XOpenDisplay(display.c_str());
        if (display_ == nullptr) {
            return false;
        }
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        property_ = XInternAtom(display_, "QL_TEST_CLIPBOARD", False);
        return true;
    }
    Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        if (display_ != nullptr) {
            XDestroyWindow(display_, window_);
            XCloseDisplay(display_);
        }
    }

    // The window's part of the screen, raw.
    std::string pixels() {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, 1280, 800, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return {};
        }
        std::string out(image->data, static_cast<std::size_t>(image->bytes_per_line) * 800U);
        XDestroyImage(image);
        return out;
    }

    // The clipboard's text as its owner gives it now; nothing when there is none.
    std::optional<std::string> clipboard() {
        XDeleteProperty(display_, window_, property_);
        XConvertSelection(display_, clipboard_, utf8_, property_, window_, CurrentTime);
        XFlush(display_);
        const auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != SelectionNotify || event.xselection.requestor != window_) {
                    continue;
                }
                if (event.xselection.property == None) {
                    return std::nullopt;
                }
                Atom type = 0;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                   &format, &items, &after, &data);
                std::string text = data != nullptr ? std::string(reinterpret_cast<const char*>(data), items) : "";
                if (data != nullptr) {
                    XFree(data);
                }
                return text;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0;
    Atom utf8_ = 0;
    Atom property_ = 0;
};

struct MongoWindow : ProgramWindow {
    MongoWindow() { shot_dir = QL_SCREENSHOT_DIR; }
    Probe probe;

    // The program's processor time so far (all threads, in clock ticks).
    long busy_ticks() const {
        const std::string stat = program ? read_file("/proc/" + std::to_string(program->pid()) + "/stat") : "";
        std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) ticks += std::atol(field.c_str());  // user and system time
        }
        return ticks;
    }
    // Waits until the window has drawn what the last input asked for: the screen first
    // changes from `before` (when given and when it does within a few seconds), then the
    // program uses no processor time and the screen stays the same for a while. It only
    // works on input or on a job's answer, so an idle program has nothing left to show.
    void settle(const std::string& before = {}) {
        const auto start = Clock::now();
        std::string last = probe.pixels();
        while (!before.empty() && last == before && Clock::now() - start < 3s) {
            pause(0.2);
            last = probe.pixels();
        }
        long ticks = busy_ticks();
        auto still_since = Clock::now();
        while (Clock::now() - start < 60s) {
            pause(0.25);
            std::string now = probe.pixels();
            const long now_ticks = busy_ticks();
            if (now != last || now_ticks != ticks) {
                last = std::move(now);
                ticks = now_ticks;
                still_since = Clock::now();
            } else if (Clock::now() - still_since >= 800ms) {
                return;
            }
        }
    }
    // A click, then the window's answer to it (`shows`: the click changes what is drawn).
    void press(int x, int y, int button = 1, bool shows = true) {
        // The pointer rests on the spot first: a hover look must not pass for the answer.
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        settle();
        const std::string before = probe.pixels();
        xdotool({"click", std::to_string(button)});
        settle(shows ? before : std::string());
    }
    void key(const std::string& name, bool shows = true) {
        const std::string before = probe.pixels();
        xdotool({"key", "--delay", "60", name});
        settle(shows ? before : std::string());
    }
    void type(const std::string& text) {
        const std::string before = probe.pixels();
        xdotool({"type", "--delay", "90", text});
        settle(before);
    }
    // Replaces a single-line field's text: a click far right of the text puts the caret at
    // its end, then Backspace empties it. (Ctrl+A and Home do not reach the window from
    // xdotool under Xvfb; Backspace does.)
    void fill(int x, int y, const std::string& text, int erase = 30) {
        press(x, y);
        backspace(erase);
        if (!text.empty()) {
            type(text);
        }
    }
    void backspace(int count) {
        const std::string before = probe.pixels();
        xdotool({"key", "--delay", "30", "--repeat", std::to_string(count), "BackSpace"});
        settle(before);
    }
    // Escape twice closes any dialog or menu and leaves any field.
    void close_all() {
        key("Escape", false);
        key("Escape", false);
    }
    // The clipboard's text once it equals `expected`, or its last text after the wait.
    std::string clipboard_until(const std::string& expected, std::chrono::seconds limit = 8s) {
        const auto deadline = Clock::now() + limit;
        std::string text;
        do {
            text = probe.clipboard().value_or("<no clipboard>");
            if (text == expected) {
                return text;
            }
            pause(0.5);
        } while (Clock::now() < deadline);
        return text;
    }
    // The document of the documents grid's row at `y`, as "Copier le document en JSON" gives it.
    std::string row_document(int y, const std::string& expected) {
        press(500, y, 1, false);
        press(1211, 62, 1, false);
        return clipboard_until(expected);
    }
    // Whether the pixel at (x, y) has the accent of a primary button: a dialog that opens a
    // moment after the click (the in-window file chooser) is there once its button is.
    bool accent_at(int x, int y) {
        const std::string image = probe.pixels();
        const std::size_t at = static_cast<std::size_t>(y) * (image.size() / 800U) + static_cast<std::size_t>(x) * 4U;
        if (at + 2 >= image.size()) return false;
        const int b = static_cast<unsigned char>(image[at]);
        const int g = static_cast<unsigned char>(image[at + 1]);
        const int r = static_cast<unsigned char>(image[at + 2]);
        return b > 200 && r > 120 && r > g + 30;
    }
    // Whether the aggregation grid's first column shows text on the row at `y`.
    bool row_shows_text(int y) { return bright_in(292, 420, y); }
    // Whether anything bright is drawn between `x0` and `x1` on the row at `y`.
    bool bright_in(int x0, int x1, int y) {
        const std::string image = probe.pixels();
        const std::size_t stride = image.size() / 800U;
        for (int row = y - 5; row <= y + 5; ++row) {
            for (int x = x0; x < x1; ++x) {
                const std::size_t at = static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(x) * 4U;
                if (at + 2 < image.size() && static_cast<unsigned char>(image[at + 1]) > 170) {
                    return true;
                }
            }
        }
        return false;
    }
    // A collection's menu in the explorer, then one entry `entry_dy` below the row.
    void collection_menu(int row_y, int entry_dy) {
        close_all();
        press(121, row_y, 3);
        press(218, row_y + entry_dy);
    }
};

// Rows of the explorer once connected: the connection, the database (unfolded), its two
// collections; entries of a collection's menu, below its row.
constexpr int kConnectionY = 84;
constexpr int kPeopleY = 138;
constexpr int kCopyY = 165;
constexpr int kOpenDocuments = 15;
constexpr int kIndexes = 78;
constexpr int kExport = 111;
constexpr int kImport = 132;

const std::vector<std::string> kPeople = {
    R"({"_id":1,"name":"ann","age":31,"city":"Lyon"})", R"({"_id":2,"name":"bob","age":25,"city":"Paris"})",
    R"({"_id":3,"name":"cid","age":42,"city":"Lyon"})", R"({"_id":4,"name":"dee","age":37,"city":"Nice"})",
    R"({"_id":5,"name":"eve","age":29,"city":"Lyon"})"};

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

TEST(MongoWindowUnderXvfb, FindEditAggregateIndexExportAndImport) {
    // Twelve minutes and more in a debug build, and not yet steady on a loaded machine: run
    // on demand until it is.
    if (!ql::test::env_value("QL_RUN_MONGO_WINDOW_SCENARIO")) {
        GTEST_SKIP() << "set QL_RUN_MONGO_WINDOW_SCENARIO=1 to run it";
    }
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_MONGO_PORT");
    const std::string user = ql::test::env_value("QL_TEST_MONGO_USER").value_or("testuser");
    const std::string password = ql::test::env_value("QL_TEST_MONGO_PASSWORD").value_or("testpass");
    ql::test::FixtureLock lock("mongo-window");
    Server server(url);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.command(R"({"dropDatabase": 1})").find("error"), std::string::npos);
    ASSERT_NE(server.command(R"({"insert": "people", "documents": [)" + join(kPeople, ",") + "]}").find(R"("n" : 5)"),
              std::string::npos);
    ASSERT_EQ(server.command(R"({"create": "people_copy"})").find("error"), std::string::npos);
    struct DropDatabase {
        Server& server;
        ~DropDatabase() { (void)server.command(R"({"dropDatabase": 1})"); }
    } drop_database{server};

    MongoWindow w;
    ASSERT_TRUE(w.make_root("ql-mongo-window",
                            "theme = \"dark\"\n\n[[connections]]\nname = \"mongo\"\ndb_type = \"MongoDB\"\n"
                            "host = \"127.0.0.1\"\nport = " + port + "\nusername = \"" + user +
                                "\"\npassword = \"" + password + "\"\ndatabase = \"" + kDb +
                                "\"\nauth_source = \"admin\"\nssl_mode = \"Disable\"\n"));

    const auto number = start_xvfb(w.xvfb, w.root / "xvfb.log");
    ASSERT_TRUE(number.has_value()) << read_file(w.root / "xvfb.log");
    w.display = ":" + std::to_string(*number);
    ASSERT_TRUE(w.probe.open(w.display));
    std::string why;
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    w.settle();

    // Connect. The connection's database unfolds by itself only when it is the server's only
    // one: other tests leave theirs, so a folded database row (an arrow under the database's
    // own, where its collections would be indented further) is unfolded by a click.
    w.press(58, kConnectionY);
    if (w.bright_in(44, 52, kPeopleY)) {
        w.press(47, kPeopleY - 27);
    }
    EXPECT_TRUE(w.shot("mongo-window-1-tree.png"));

    // "Ouvrir les documents" from the collection's menu: the first page loads by itself.
    const std::string ann = "{\n  \"_id\": 1,\n  \"name\": \"ann\",\n  \"age\": 31,\n  \"city\": \"Lyon\"\n}";
    std::string copied;
    for (int attempt = 0; attempt < 3 && copied != ann; ++attempt) {
        w.collection_menu(kPeopleY, kOpenDocuments);
        copied = w.row_document(224, ann);
    }
    ASSERT_EQ(copied, ann);
    EXPECT_TRUE(w.shot("mongo-window-2-documents.png"));

    // A filter, a sort and a projection typed into the find bar. The console copy of the
    // three inputs tells what the fields really hold before they are applied.
    const std::string find_text =
        R"(db.getCollection("people").find({ city: "Lyon" }, { name: 1, age: 1 }).sort({ age: -1 }))";
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != find_text; ++attempt) {
        w.close_all();
        w.fill(830, 90, R"({ city: "Lyon" })");
        w.fill(830, 117, "{ age: -1 }");
        w.fill(830, 144, "{ name: 1, age: 1 }");
        w.press(510, 171, 1, false);  // "Copier comme commande console"
        copied = w.clipboard_until(find_text);
    }
    ASSERT_EQ(copied, find_text);
    // Lyon only, oldest first, name and age only; a projection makes the page read-only and
    // its notice pushes the grid down a row. A click below the last row keeps the cursor.
    const std::vector<std::pair<int, std::string>> found = {
        {245, "{\n  \"_id\": 3,\n  \"age\": 42,\n  \"name\": \"cid\"\n}"},
        {266, "{\n  \"_id\": 1,\n  \"age\": 31,\n  \"name\": \"ann\"\n}"},
        {287, "{\n  \"_id\": 5,\n  \"age\": 29,\n  \"name\": \"eve\"\n}"},
        {308, "{\n  \"_id\": 5,\n  \"age\": 29,\n  \"name\": \"eve\"\n}"}};
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != found[0].second; ++attempt) {
        w.press(332, 171);  // "Appliquer"
        copied = w.row_document(found[0].first, found[0].second);
    }
    for (const auto& [y, document] : found) {
        EXPECT_EQ(w.row_document(y, document), document) << "row at " << y;
    }
    w.xdotool({"mousemove", "900", "600"});
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-3-find-filtered-sorted-projected.png"));

    // Without the projection, ann's document opens in the document editor (edited by its
    // _id): a field added on a new first line and age changed from 31 to 32; Enter outside
    // the text saves it.
    const std::string ann_in_lyon = ann;
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != ann_in_lyon; ++attempt) {
        w.close_all();
        w.fill(830, 144, "");
        w.press(332, 171);
        copied = w.row_document(245, ann_in_lyon);  // cid, ann, eve
    }
    ASSERT_EQ(copied, ann_in_lyon);
    const std::string edited =
        R"({ "_id" : { "$numberInt" : "1" }, "email" : "ann@example.org", "name" : "ann", "age" : { "$numberInt" : "32" }, "city" : "Lyon" })";
    const auto first_document = [&] {
        const auto docs = server.documents("people");
        return docs.empty() ? std::string() : docs.front();
    };
    bool saved = false;
    for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
        w.close_all();
        w.press(500, 245);   // ann's row
        w.press(1080, 62);   // "Éditer le document…"
        w.press(700, 305);   // right of "{", the first line
        w.key("Return");
        w.type(R"(  email: "ann@example.org",)");
        // Lines now: {, email, _id, name, age: the caret to the end of age's line.
        w.press(700, 361);
        w.backspace(3);
        w.type("32,");
        w.press(640, 272, 1, false);  // the dialog's own space: the text lets Enter go
        EXPECT_TRUE(w.shot("mongo-window-4-document-editor.png"));
        w.key("Return");
        saved = w.wait_for([&] { return first_document() == edited; }, 20.0);
    }
    EXPECT_TRUE(saved) << first_document();
    // The fields in the order typed; the other documents untouched.
    const auto people = server.documents("people");
    ASSERT_EQ(people.size(), 5U);
    EXPECT_EQ(people[1],
              R"({ "_id" : { "$numberInt" : "2" }, "name" : "bob", "age" : { "$numberInt" : "25" }, "city" : "Paris" })");
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-5-document-saved.png"));

    // "Agrégation": the pipeline starts with one $match stage; "$group" and "$sort" come from
    // "Ajouter une étape", then the template's "$champ" becomes "$city" (a double click takes
    // the quoted word). The console copy tells what the editor holds.
    const std::string pipeline_text = "db.getCollection(\"people\").aggregate([\n  { $match: {} },\n"
                                      "  { $group: { _id: \"$city\", total: { $sum: 1 } } },\n"
                                      "  { $sort: { _id: 1 } }\n])";
    copied.clear();
    w.close_all();
    w.press(543, 60);  // "Agrégation"
    for (int attempt = 0; attempt < 3 && copied != pipeline_text; ++attempt) {
        if (attempt == 0) {
            w.press(360, 84);   // "Ajouter une étape"
            w.press(395, 156);  // "$group"
            w.press(360, 84);
            w.press(390, 183);  // "$sort"
            w.xdotool({"mousemove", "442", "141"});
            w.settle();
            const std::string before = w.probe.pixels();
            w.xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
            w.settle(before);
            w.type("\"$city\"");
        } else {
            // Templates or the double click went astray: the whole pipeline typed instead.
            w.close_all();
            w.press(1200, 225);  // below the text: the caret at its end
            w.backspace(160);
            w.type("[\n  { $match: {} },\n  { $group: { _id: \"$city\", total: { $sum: 1 } } },\n"
                   "  { $sort: { _id: 1 } }\n]");
        }
        w.press(657, 84, 1, false);  // "Copier comme commande console"
        copied = w.clipboard_until(pipeline_text);
    }
    ASSERT_EQ(copied, pipeline_text);
    // Three groups (Lyon, Nice, Paris): three rows of text, nothing under them.
    const auto three_rows = [&] {
        return w.row_shows_text(298) && w.row_shows_text(319) && w.row_shows_text(340) && !w.row_shows_text(361);
    };
    bool grouped = false;
    for (int attempt = 0; attempt < 3 && !grouped; ++attempt) {
        w.press(480, 84);  // "Exécuter"
        grouped = w.wait_for(three_rows, 15.0);
    }
    EXPECT_TRUE(grouped);
    w.xdotool({"mousemove", "900", "600"});
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-6-aggregation.png"));

    // "Index…" from the collection's menu: keys and name typed, Enter creates it; the list
    // then shows it with its bin, which asks inline before the index is dropped.
    const auto index_list = [&] { return join(server.indexes("people"), "; "); };
    const std::string with_index = R"(_id_ { "_id" : 1 }; city_age { "city" : 1, "age" : -1 })";
    const std::string without_index = R"(_id_ { "_id" : 1 })";
    bool created = false;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        w.collection_menu(kPeopleY, kIndexes);
        w.fill(680, 386, "{ city: 1, age: -1 }");
        w.fill(680, 410, "city_age");
        w.press(640, 360, 1, false);  // "Nouvel index": the fields let Enter go
        EXPECT_TRUE(w.shot("mongo-window-7-index-form.png"));
        w.key("Return");
        created = w.wait_for([&] { return index_list() == with_index; }, 20.0);
    }
    ASSERT_TRUE(created) << index_list();
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-8-index-created.png"));
    bool dropped = false;
    for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
        if (attempt > 0) {
            w.collection_menu(kPeopleY, kIndexes);
        }
        w.press(571, 324);  // city_age's bin
        w.xdotool({"mousemove", "640", "600"});  // its hover text away
        w.settle();
        EXPECT_TRUE(w.shot("mongo-window-9-index-drop-asked.png"));
        EXPECT_EQ(index_list(), with_index) << "dropped before its confirmation";
        w.press(574, 347);  // "Supprimer"
        dropped = w.wait_for([&] { return index_list() == without_index; }, 20.0);
    }
    EXPECT_TRUE(dropped) << index_list();
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-10-index-dropped.png"));

    // "Exporter…" from the collection's menu: JSON Lines, the home folder picked in the
    // in-window chooser, Enter; the file has the collection's five documents.
    const fs::path exported = w.root / "home" / (std::string(kDb) + ".people.jsonl");
    const auto lines = [&] {
        const std::string text = read_file(exported);
        return std::count(text.begin(), text.end(), '\n');
    };
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
        w.collection_menu(kPeopleY, kExport);
        w.press(520, 316);  // "JSON Lines"
        w.press(427, 343);  // "Choisir…"
        w.wait_for([&] { return w.accent_at(950, 579); }, 20.0);
        w.press(965, 579);  // the chooser's "Choisir": the folder it opened in
        EXPECT_TRUE(w.shot("mongo-window-11-export.png"));
        w.key("Return");
        written = w.wait_for([&] { return fs::exists(exported) && lines() == 5; }, 20.0);
    }
    ASSERT_TRUE(written) << read_file(exported);

    // "Importer…" from the other collection's menu: the file picked in the in-window
    // chooser goes to that collection; Enter. Its documents are then the first's, types too.
    const auto copy_matches = [&] { return server.documents("people_copy") == server.documents("people"); };
    bool imported = false;
    for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
        w.collection_menu(kCopyY, kImport);
        w.press(402, 376);  // "Choisir des fichiers…"
        w.wait_for([&] { return w.accent_at(955, 592); }, 20.0);
        w.press(362, 241);  // the exported file
        w.press(967, 592);  // "Ouvrir"
        EXPECT_TRUE(w.shot("mongo-window-12-import.png"));
        w.key("Return");
        imported = w.wait_for(copy_matches, 20.0);
    }
    EXPECT_TRUE(imported) << join(server.documents("people_copy"), "\n");
    EXPECT_EQ(server.documents("people_copy").size(), 5U);
    w.settle();
    EXPECT_TRUE(w.shot("mongo-window-13-imported.png"));
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace
