// The MongoDB side of the real window under Xvfb, driven by xdotool against the test server:
// a collection's documents tab opened from the explorer, a find with filter, sort and
// projection, a document edited by _id in the document editor, an aggregation built from the
// stage templates, an index created and dropped in the index dialog, and the collection
// exported to JSON Lines and imported into another one through the transfer dialogs.
// Every write is read back from the server through libmongoc. What the window shows is read
// from the window itself: its copy buttons fill the X clipboard, which the test reads, and
// buttons whose place depends on what else is drawn are found on the
// screen. Nothing is paced by fixed pauses or by the program's idleness: each step waits for
// its outcome (on the server, on disk, on the clipboard, on the screen), with a generous
// bound only as the failure limit, and is tried again from a closed dialog when it does not
// come.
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
#include <cstdio>
#include <cstdint>
#include <cstdlib>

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

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

struct Area {
    int x = 0;
    int y = 0;
    int w = kWidth;
    int h = kHeight;
};

// One capture of the window's part of the screen, read pixel by pixel.
class Picture {
public:
    Picture(std::string data, int stride) : data_(std::move(data)), stride_(stride) {}
    // The pixel as 0xRRGGBB; 0 outside the capture.
    [[nodiscard]] std::uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(stride_) +
                              static_cast<std::size_t>(x) * 4U;
        if (i + 2 >= data_.size()) return 0;
        const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data_[k])); };
        return (byte(i + 2) << 16U) | (byte(i + 1) << 8U) | byte(i);
    }
    static int red(std::uint32_t c) { return static_cast<int>((c >> 16U) & 0xFFU); }
    static int green(std::uint32_t c) { return static_cast<int>((c >> 8U) & 0xFFU); }
    static int blue(std::uint32_t c) { return static_cast<int>(c & 0xFFU); }

private:
    std::string data_;
    int stride_ = 0;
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

    // The pixels of `a`, raw; empty when the capture failed.
    std::string pixels(Area a) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), a.x, a.y, static_cast<unsigned>(a.w),
                                  static_cast<unsigned>(a.h), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return {};
        }
        std::string out(image->data, static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(a.h));
        XDestroyImage(image);
        return out;
    }
    Picture picture() {
        std::string data = pixels(Area{});
        const int stride = static_cast<int>(data.size() / kHeight);
        return {std::move(data), stride};
    }

    // Takes the clipboard from the window: a copy that does not happen then reads as none
    // rather than as what an earlier step copied.
    void clear_clipboard() {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XFlush(display_);
    }

    // The clipboard's text as its owner gives it now; nothing when there is none.
    std::optional<std::string> clipboard() {
        if (XGetSelectionOwner(display_, clipboard_) == window_) {
            return std::nullopt;
        }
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

// A dialog's edges as the screen shows them; `bottom` is 0 when it runs past the window.
struct DialogEdges {
    int top = 0;
    int bottom = 0;
    bool operator==(const DialogEdges&) const = default;
};

struct MongoWindow : ProgramWindow {
    MongoWindow() {
        shot_dir = QL_SCREENSHOT_DIR;
        fast_renderer = true;
        scenario = "mongo-window";
    }
    Probe probe;

    // Polls `done` until it holds with no input in between: a window that leaves its last
    // frame stale (a dialog drawn where it was before it grew) fails here. False after
    // `seconds` (longer in sanitizer builds, which draw with Mesa's interpreter and run
    // several times slower).
    template <typename Done>
    bool until(Done done, double seconds = 20.0) {
#if defined(__SANITIZE_ADDRESS__)
        seconds *= 4.0;
#endif
        return wait_for(done, seconds);
    }

    // Input goes to the window in the order sent, and the window takes it in that order
    // however far its frames lag behind: nothing waits here, each step waits for its outcome.
    void press(int x, int y, int button = 1) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
    }
    void key(const std::string& name) { xdotool({"key", "--delay", "60", name}); }
    // xdotool types a "\n" as Linefeed, which no window reads as Enter: each new line is a
    // press of Return.
    void type(const std::string& text) {
        std::size_t start = 0;
        while (true) {
            const auto newline = text.find('\n', start);
            const std::string part = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
            if (!part.empty()) xdotool({"type", "--delay", "70", part});
            if (newline == std::string::npos) break;
            xdotool({"key", "Return"});
            start = newline + 1;
        }
    }
    void backspace(int count) { xdotool({"key", "--delay", "20", "--repeat", std::to_string(count), "BackSpace"}); }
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
    // Escape twice closes any dialog or menu and leaves any field.
    void close_all() { xdotool({"key", "--delay", "60", "Escape", "Escape"}); }

    std::string look(Area a) { return probe.pixels(a); }
    // A click whose answer shows in `a` (not where the pointer rests: a hover look must not
    // pass for it); false when `a` has not changed within `seconds`.
    bool press_shows(int x, int y, Area a, int button = 1, double seconds = 15.0) {
        const std::string before = look(a);
        press(x, y, button);
        return until([&] {
            const std::string now = look(a);
            return !now.empty() && now != before;
        }, seconds);
    }
    // For a screenshot: two captures of `a` in a row agree, so what the last input asked
    // for has been drawn (a focused field's caret only delays it).
    void drawn(Area a = Area{}) {
        std::string last = look(a);
        until([&] {
            std::string now = look(a);
            const bool same = now == last;
            last = std::move(now);
            return same;
        }, 10.0);
    }
    // The pointer away from buttons and their hover texts, then a screenshot once drawn.
    void shot_away(const std::string& name, int x = 900, int y = 600) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        drawn();
        EXPECT_TRUE(shot(name)) << name;
    }

    // The clipboard's text once it equals `expected`, or its last text after the wait.
    std::string clipboard_until(const std::string& expected, double seconds = 20.0) {
        std::string text;
        until([&] {
            text = probe.clipboard().value_or("<no clipboard>");
            return text == expected;
        }, seconds);
        return text;
    }

    // The documents toolbar's last button, "Copier le document en JSON": the centre of the
    // right-most glyph on its row. Icon buttons join the toolbar, so it is found, not counted.
    std::optional<int> copy_document_x() {
        const Picture p = probe.picture();
        const auto lit = [&](int x) {
            for (int y = 54; y <= 70; ++y) {
                const std::uint32_t c = p.at(x, y);
                if (std::max({Picture::red(c), Picture::green(c), Picture::blue(c)}) > 90) return true;
            }
            return false;
        };
        int right = 1268;
        while (right > 1000 && !lit(right)) --right;
        if (right <= 1000) return std::nullopt;
        // A glyph's strokes ("{ }") lie closer together than two buttons' glyphs.
        int left = right;
        for (int x = right; x > right - 40 && x > 1000; --x) {
            if (lit(x)) left = x;
            if (left - x > 10) break;
        }
        return (left + right) / 2;
    }
    // The document of the documents grid's row at `y`, as "Copier le document en JSON" gives
    // it now; "<…>" when no copy came. Not while a page loads: the toolbar's spinner then
    // moves the tab's rows (a click meant for a row sorted the page by its header), and the
    // window draws it without end, so it is quiet only once the page is there.
    std::string copy_row(int y) {
        if (!quiet()) return "<the window kept drawing>";
        probe.clear_clipboard();
        press(500, y);
        std::optional<int> copy_x;
        if (!until([&] { return (copy_x = copy_document_x()).has_value(); })) return "<no copy button>";
        press(*copy_x, 62);
        std::string text = "<no clipboard>";
        until([&] {
            const auto now = probe.clipboard();
            if (now) text = *now;
            return now.has_value();
        }, 10.0);
        return text;
    }
    // The row at `y` copied again until it gives `expected`, or its last copy after `seconds`.
    // While a find runs the grid keeps the page before it, moved by a notice line that comes
    // or goes at once: only the rows' own documents tell that the new page is there.
    std::string row_document(int y, const std::string& expected, double seconds = 30.0) {
        std::string copied;
        int copies = 0;
        until([&] {
            ++copies;
            return (copied = copy_row(y)) == expected;
        }, seconds);
        if (copies > 1) {
            std::string last = copied;
            std::ranges::replace(last, '\n', ' ');
            step("the row at " + std::to_string(y) + " was copied " + std::to_string(copies) + " times, last " + last);
        }
        return copied;
    }

    // The dialog open in the middle of the window: dialogs are centred across, their height
    // follows what they hold. Its top border is the first line of the border's colour over
    // the dialog's own background; its bottom the first such line below with the background
    // over it (a separator has the background on both sides).
    std::optional<DialogEdges> dialog() {
        const Picture p = probe.picture();
        constexpr std::uint32_t kBorder = 0x41414A;
        constexpr std::uint32_t kBackground = 0x141414;
        const auto at = [&](int y) { return p.at(kWidth / 2, y); };
        for (int y = 1; y + 1 < kHeight; ++y) {
            if (at(y) != kBorder || at(y + 1) != kBackground || at(y - 1) == kBackground) continue;
            DialogEdges edges{y, 0};
            for (int b = y + 2; b + 1 < kHeight; ++b) {
                if (at(b) == kBorder && at(b - 1) == kBackground && at(b + 1) != kBackground) {
                    edges.bottom = b;
                    break;
                }
            }
            return edges;
        }
        return std::nullopt;
    }
    // The dialog's top once it sits where it stays: centred, or (taller than the window)
    // at the same place over three frames. Its first frame puts it where a zero height would.
    std::optional<int> settled_dialog_top(double seconds = 20.0) {
        std::vector<std::optional<DialogEdges>> seen;
        std::optional<int> top;
        until([&] {
            const auto edges = dialog();
            seen.push_back(edges);
            if (!edges) return false;
            const bool centred = edges->bottom > 0 && std::abs(edges->top + edges->bottom - kHeight) <= 4;
            const bool still = seen.size() >= 3 && seen[seen.size() - 2] == edges && seen[seen.size() - 3] == edges;
            if (centred || still) top = edges->top;
            return top.has_value();
        }, seconds);
        return top;
    }
    // The centres of the text fields crossed by the column at `x` between `y0` and `y1`,
    // from the top: a field is a run of its dark blue.
    std::vector<int> fields_at(int x, int y0, int y1) {
        const Picture p = probe.picture();
        std::vector<int> out;
        int run = -1;
        for (int y = y0; y <= y1; ++y) {
            const std::uint32_t c = p.at(x, y);
            const bool field = Picture::blue(c) >= 60 && Picture::blue(c) - Picture::red(c) >= 30 &&
                               Picture::green(c) < 100;
            if (field && run < 0) run = y;
            if (!field && run >= 0) {
                if (y - run >= 12) out.push_back((run + y - 1) / 2);
                run = -1;
            }
        }
        return out;
    }
    // The lowest line of red drawing between `y0` and `y1` across the dialog (a bin, an
    // inline confirmation), as its centre and the x of its left-most and right-most red.
    struct RedLine {
        int y = 0;
        int left = 0;
        int right = 0;
    };
    std::optional<RedLine> lowest_red(int y0, int y1) {
        const Picture p = probe.picture();
        const auto red = [&](int x, int y) {
            const std::uint32_t c = p.at(x, y);
            return Picture::red(c) > 170 && Picture::green(c) < 120 && Picture::blue(c) < 130;
        };
        for (int y = y1; y >= y0; --y) {
            for (int x = 316; x < 964; ++x) {
                if (!red(x, y)) continue;
                // The glyphs of that line: red within a few pixels above the lowest one.
                RedLine line{y, x, x};
                int top = y;
                for (int yy = y; yy >= y - 16 && yy >= y0; --yy) {
                    for (int xx = 316; xx < 964; ++xx) {
                        if (!red(xx, yy)) continue;
                        top = yy;
                        line.left = std::min(line.left, xx);
                        line.right = std::max(line.right, xx);
                    }
                }
                line.y = (top + y) / 2;
                return line;
            }
        }
        return std::nullopt;
    }
    // Whether the pixel at (x, y) has the accent of a primary button: a dialog that opens a
    // moment after the click (the in-window file chooser) is there once its button is.
    bool accent_at(int x, int y) {
        const std::uint32_t c = probe.picture().at(x, y);
        return Picture::blue(c) > 200 && Picture::red(c) > 120 && Picture::red(c) > Picture::green(c) + 30;
    }
    // Whether the aggregation grid's first column shows text on the row at `y`.
    bool row_shows_text(int y) { return bright_in(292, 420, y); }
    // Whether anything bright is drawn between `x0` and `x1` on the row at `y`.
    bool bright_in(int x0, int x1, int y) {
        const Picture p = probe.picture();
        for (int row = y - 5; row <= y + 5; ++row) {
            for (int x = x0; x < x1; ++x) {
                if (Picture::green(p.at(x, row)) > 170) return true;
            }
        }
        return false;
    }
    // A collection's menu in the explorer, then one entry `entry_dy` below the row. The menu
    // opens under the pointer, below the row's own hover look.
    bool collection_menu(int row_y, int entry_dy) {
        close_all();
        if (!press_shows(121, row_y, Area{135, row_y + 16, 180, 40}, 3)) return false;
        press(218, row_y + entry_dy);
        return true;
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
    QL_REQUIRE_SERVER_ENV(url, "QL_TEST_MONGO_URL");
    QL_REQUIRE_SERVER_ENV(port, "QL_TEST_MONGO_PORT");
    const std::string user = ql::test::env_value("QL_TEST_MONGO_USER").value_or("testuser");
    const std::string password = ql::test::env_value("QL_TEST_MONGO_PASSWORD").value_or("testpass");
    // The window goes before the lock is let go.
    std::optional<ql::test::FixtureLock> lock;
    MongoWindow w;
    w.step("wait for the scenario's lock");
    lock.emplace("mongo-window");
    w.step("set up the server");
    Server server(url);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(server.command(R"({"dropDatabase": 1})").find("error"), std::string::npos);
    ASSERT_NE(server.command(R"({"insert": "people", "documents": [)" + join(kPeople, ",") + "]}").find(R"("n" : 5)"),
              std::string::npos);
    ASSERT_EQ(server.command(R"({"create": "people_copy"})").find("error"), std::string::npos);
    // The test server keeps a collection's indexes when its database is dropped.
    (void)server.command(R"({"dropIndexes": "people", "index": "*"})");
    const auto index_list = [&] { return join(server.indexes("people"), "; "); };
    const std::string without_index = R"(_id_ { "_id" : 1 })";
    ASSERT_EQ(index_list(), without_index);
    struct DropDatabase {
        Server& server;
        ~DropDatabase() { (void)server.command(R"({"dropDatabase": 1})"); }
    } drop_database{server};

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
    w.step("start the program");
    ASSERT_TRUE(w.start_program(QL_BINARY, QL_LSAN_SUPPRESSIONS, why)) << why;
    ASSERT_TRUE(w.until([&] { return w.bright_in(40, 100, kConnectionY); })) << "no connection in the explorer";

    // Connect. The connection's database unfolds by itself only when it is the server's only
    // one: other tests leave theirs, so a folded database row (an arrow under the database's
    // own, where its collections would be indented further) is unfolded by a click.
    const auto collections_shown = [&] { return w.bright_in(64, 72, kPeopleY) && !w.bright_in(44, 52, kPeopleY); };
    const auto database_below = [&] { return w.bright_in(44, 52, kPeopleY); };
    w.step("connect");
    w.press(58, kConnectionY);
    ASSERT_TRUE(w.until([&] { return w.bright_in(60, 140, kPeopleY - 27); }, 30.0)) << "no database after connecting";
    // Nothing shows under a folded database that is the server's only one, nor under one
    // whose collections are still loading: a short wait, then the arrow, again if need be.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (w.until([&] { return collections_shown() || database_below(); }, 3.0 * (attempt + 1)) &&
            collections_shown()) {
            break;
        }
        w.press(47, kPeopleY - 27);
    }
    ASSERT_TRUE(w.until(collections_shown)) << "the database's collections did not show";
    w.shot_away("mongo-window-1-tree.png");

    // "Ouvrir les documents" from the collection's menu: the first page loads by itself.
    const std::string ann = "{\n  \"_id\": 1,\n  \"name\": \"ann\",\n  \"age\": 31,\n  \"city\": \"Lyon\"\n}";
    std::string copied;
    for (int attempt = 0; attempt < 3 && copied != ann; ++attempt) {
        w.step("open the documents", attempt);
        if (w.collection_menu(kPeopleY, kOpenDocuments)) {
            copied = w.row_document(224, ann);
        }
    }
    ASSERT_EQ(copied, ann);
    w.shot_away("mongo-window-2-documents.png");

    // A filter, a sort and a projection typed into the find bar. The console copy of the
    // three inputs tells what the fields really hold before they are applied.
    const std::string find_text =
        R"(db.getCollection("people").find({ city: "Lyon" }, { name: 1, age: 1 }).sort({ age: -1 }))";
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != find_text; ++attempt) {
        w.step("type the find", attempt);
        w.close_all();
        w.fill(830, 90, R"({ city: "Lyon" })");
        w.fill(830, 117, "{ age: -1 }");
        w.fill(830, 144, "{ name: 1, age: 1 }");
        w.probe.clear_clipboard();
        w.press(510, 171);  // "Copier comme commande console"
        copied = w.clipboard_until(find_text, 30.0);
    }
    ASSERT_EQ(copied, find_text);
    // "Appliquer" reloads the grid, which then shows another page: what it shows is read
    // from the rows' copies, again until the find's page is there.
    const auto apply = [&](int y, const std::string& document) {
        w.press(332, 171);
        return w.row_document(y, document, 60.0);
    };
    // Lyon only, oldest first, name and age only; a projection makes the page read-only and
    // its notice pushes the grid down a row. A click below the last row keeps the cursor.
    const std::vector<std::pair<int, std::string>> found = {
        {245, "{\n  \"_id\": 3,\n  \"age\": 42,\n  \"name\": \"cid\"\n}"},
        {266, "{\n  \"_id\": 1,\n  \"age\": 31,\n  \"name\": \"ann\"\n}"},
        {287, "{\n  \"_id\": 5,\n  \"age\": 29,\n  \"name\": \"eve\"\n}"},
        {308, "{\n  \"_id\": 5,\n  \"age\": 29,\n  \"name\": \"eve\"\n}"}};
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != found[0].second; ++attempt) {
        w.step("apply the find", attempt);
        w.close_all();
        copied = apply(found[0].first, found[0].second);
    }
    ASSERT_EQ(copied, found[0].second) << "the find's first row";
    for (const auto& [y, document] : found) {
        EXPECT_EQ(w.copy_row(y), document) << "row at " << y;
    }
    w.shot_away("mongo-window-3-find-filtered-sorted-projected.png");

    // Without the projection, ann's document opens in the document editor (edited by its
    // _id): a field added on a new first line and age changed from 31 to 32; Enter outside
    // the text saves it.
    const std::string unprojected = R"(db.getCollection("people").find({ city: "Lyon" }).sort({ age: -1 }))";
    copied.clear();
    for (int attempt = 0; attempt < 3 && copied != ann; ++attempt) {
        w.step("apply without the projection", attempt);
        w.close_all();
        w.fill(830, 144, "");
        w.probe.clear_clipboard();
        w.press(510, 171);  // "Copier comme commande console": the projection field is empty
        if (w.clipboard_until(unprojected, 30.0) == unprojected) {
            copied = apply(245, ann);  // cid, ann, eve
        }
    }
    ASSERT_EQ(copied, ann);
    const std::string edited =
        R"({ "_id" : { "$numberInt" : "1" }, "email" : "ann@example.org", "name" : "ann", "age" : { "$numberInt" : "32" }, "city" : "Lyon" })";
    const auto first_document = [&] {
        const auto docs = server.documents("people");
        return docs.empty() ? std::string() : docs.front();
    };
    bool saved = false;
    for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
        w.step("edit ann", attempt);
        w.close_all();
        w.press(500, 245);   // ann's row
        w.press(1080, 62);   // "Éditer le document…"
        const auto top = w.settled_dialog_top();
        if (!top) continue;
        w.press(700, *top + 110);  // right of "{", the first line
        w.key("Return");
        w.type(R"(  email: "ann@example.org",)");
        // Lines now: {, email, _id, name, age: the caret to the end of age's line by keys,
        // as the dialog grows by an error line while the text is not valid and moves.
        w.xdotool({"key", "--delay", "60", "Down", "Down", "Down", "End"});
        w.backspace(3);
        w.type("32,");
        w.press(640, *top + 77);  // the dialog's own space: the text lets Enter go
        w.drawn();
        EXPECT_TRUE(w.shot("mongo-window-4-document-editor.png"));
        w.key("Return");
        saved = w.until([&] { return first_document() == edited; });
    }
    EXPECT_TRUE(saved) << first_document();
    // The fields in the order typed; the other documents untouched.
    const auto people = server.documents("people");
    ASSERT_EQ(people.size(), 5U);
    EXPECT_EQ(people[1],
              R"({ "_id" : { "$numberInt" : "2" }, "name" : "bob", "age" : { "$numberInt" : "25" }, "city" : "Paris" })");
    // The page reloads after the save: ann's row then shows her new age.
    const std::string ann_edited = "{\n  \"_id\": 1,\n  \"email\": \"ann@example.org\",\n  \"name\": \"ann\",\n"
                                   "  \"age\": 32,\n  \"city\": \"Lyon\"\n}";
    EXPECT_EQ(w.row_document(245, ann_edited, 60.0), ann_edited);
    w.shot_away("mongo-window-5-document-saved.png");

    // "Agrégation": the pipeline starts with one $match stage; "$group" and "$sort" come from
    // "Ajouter une étape", then the template's "$champ" becomes "$city" (a double click takes
    // the quoted word). The console copy tells what the editor holds.
    const std::string pipeline_text = "db.getCollection(\"people\").aggregate([\n  { $match: {} },\n"
                                      "  { $group: { _id: \"$city\", total: { $sum: 1 } } },\n"
                                      "  { $sort: { _id: 1 } }\n])";
    const Area stage_menu{365, 96, 90, 240};  // opens under the button, below its hover look
    copied.clear();
    w.close_all();
    ASSERT_TRUE(w.press_shows(543, 60, Area{288, 96, 984, 150}));  // "Agrégation"
    for (int attempt = 0; attempt < 3 && copied != pipeline_text; ++attempt) {
        w.step("build the pipeline", attempt);
        if (attempt == 0) {
            if (w.press_shows(360, 84, stage_menu)) {  // "Ajouter une étape"
                w.press(395, 156);                      // "$group"
            }
            if (w.press_shows(360, 84, stage_menu)) {
                w.press(390, 183);  // "$sort"
            }
            // The double click selects the name after "$" in the template's "$champ".
            w.xdotool({"mousemove", "442", "141", "click", "--repeat", "2", "--delay", "80", "1"});
            w.type("city");
        } else {
            // Templates or the double click went astray: the whole pipeline typed instead.
            w.close_all();
            w.press(1200, 225);  // below the text: the caret at its end
            w.backspace(160);
            w.type("[\n  { $match: {} },\n  { $group: { _id: \"$city\", total: { $sum: 1 } } },\n"
                   "  { $sort: { _id: 1 } }\n]");
        }
        w.probe.clear_clipboard();
        w.press(657, 84);  // "Copier comme commande console"
        copied = w.clipboard_until(pipeline_text, 30.0);
    }
    ASSERT_EQ(copied, pipeline_text);
    // Three groups (Lyon, Nice, Paris): three rows of text, nothing under them. The result
    // grid's filter field comes first.
    const auto three_rows = [&] {
        return w.row_shows_text(328) && w.row_shows_text(349) && w.row_shows_text(370) && !w.row_shows_text(391);
    };
    bool grouped = false;
    for (int attempt = 0; attempt < 3 && !grouped; ++attempt) {
        w.step("run the pipeline", attempt);
        w.press(480, 84);  // "Exécuter"
        grouped = w.until(three_rows, 15.0);
    }
    EXPECT_TRUE(grouped);
    w.shot_away("mongo-window-6-aggregation.png");

    // "Index…" from the collection's menu: keys and name typed in the form's first two
    // fields, Enter creates it; the list then shows it with its bin, which asks inline
    // before the index is dropped. The dialog grows with its list and stays centred, so its
    // parts are found on the screen.
    const std::string with_index = R"(_id_ { "_id" : 1 }; city_age { "city" : 1, "age" : -1 })";
    bool created = false;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        w.step("create the index", attempt);
        std::optional<int> top;
        std::vector<int> fields;
        if (!w.collection_menu(kPeopleY, kIndexes) || !(top = w.settled_dialog_top()) ||
            (fields = w.fields_at(900, *top, kHeight - 1)).size() < 2) {
            continue;
        }
        w.fill(680, fields[0], "{ city: 1, age: -1 }");
        w.fill(680, fields[1], "city_age");
        w.press(640, fields[0] - 26);  // "Nouvel index": the fields let Enter go
        w.drawn();
        EXPECT_TRUE(w.shot("mongo-window-7-index-form.png"));
        w.key("Return");
        created = w.until([&] { return index_list() == with_index; });
    }
    ASSERT_TRUE(created) << index_list();
    // The lowest red drawing between the dialog's top and its form's first field (a bin,
    // or the question a bin asks), once the dialog has settled.
    const auto lowest_red_in_list = [&](int& top) -> std::optional<MongoWindow::RedLine> {
        const auto settled = w.settled_dialog_top(5.0);
        const auto fields = settled ? w.fields_at(900, *settled, kHeight - 1) : std::vector<int>{};
        if (fields.empty()) return std::nullopt;
        top = *settled;
        return w.lowest_red(top, fields[0] - 40);
    };
    // The new index's bin: the second row's, below _id_'s.
    std::optional<MongoWindow::RedLine> bin;
    const auto new_index_bin = [&] {
        int top = 0;
        bin = lowest_red_in_list(top);
        return bin && bin->y - top > 80 && bin->right - bin->left < 30;
    };
    EXPECT_TRUE(w.until(new_index_bin)) << "the new index is not listed";
    w.shot_away("mongo-window-8-index-created.png", 640, 700);
    bool dropped = false;
    for (int attempt = 0; attempt < 3 && !dropped; ++attempt) {
        w.step("drop the index", attempt);
        if (attempt > 0 && (!w.collection_menu(kPeopleY, kIndexes) || !w.until(new_index_bin))) {
            continue;
        }
        if (!bin) continue;
        // The bin asks first: a red question below the list, its last word "Supprimer".
        w.press((bin->left + bin->right) / 2, bin->y);
        std::optional<MongoWindow::RedLine> question;
        const bool asked = w.until([&] {
            int top = 0;
            question = lowest_red_in_list(top);
            return question && question->right - question->left > 150;
        });
        w.shot_away("mongo-window-9-index-drop-asked.png", 640, 700);
        EXPECT_EQ(index_list(), with_index) << "dropped before its confirmation";
        if (!asked) continue;
        w.press(question->right - 20, question->y);  // "Supprimer"
        dropped = w.until([&] { return index_list() == without_index; });
    }
    EXPECT_TRUE(dropped) << index_list();
    w.shot_away("mongo-window-10-index-dropped.png", 640, 700);

    // "Exporter…" from the collection's menu: JSON Lines, the home folder picked in the
    // in-window chooser, Enter; the file has the collection's five documents. The dialog's
    // height follows the collections it lists (every collection of the server), so its rows
    // are found from its top.
    const fs::path exported = w.root / "home" / (std::string(kDb) + ".people.jsonl");
    const auto lines = [&] {
        const std::string text = read_file(exported);
        return std::count(text.begin(), text.end(), '\n');
    };
    // The in-window choosers keep their size: their primary buttons sit in one place.
    const auto choose_folder_shown = [&] { return w.accent_at(950, 591); };
    const auto choose_file_shown = [&] { return w.accent_at(955, 604); };
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
        w.step("export", attempt);
        std::optional<int> top;
        if (!w.collection_menu(kPeopleY, kExport) || !(top = w.settled_dialog_top())) continue;
        w.press(520, *top + 97);  // "JSON Lines"
        w.press(427, *top + 124);  // "Choisir…"
        if (!w.until(choose_folder_shown)) continue;
        w.press(965, 591);  // the chooser's "Choisir": the folder it opened in
        if (!w.until([&] { return !choose_folder_shown(); })) continue;
        w.shot_away("mongo-window-11-export.png", 640, 760);
        w.key("Return");
        written = w.until([&] { return fs::exists(exported) && lines() == 5; });
    }
    ASSERT_TRUE(written) << read_file(exported);

    // "Importer…" from the other collection's menu: the file picked in the in-window
    // chooser goes to that collection; Enter. Its documents are then the first's, types too.
    const auto copy_matches = [&] { return server.documents("people_copy") == server.documents("people"); };
    bool imported = false;
    for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
        w.step("import", attempt);
        std::optional<int> top;
        if (!w.collection_menu(kCopyY, kImport) || !(top = w.settled_dialog_top())) continue;
        w.press(402, *top + 97);  // "Choisir des fichiers…"
        if (!w.until([&] { return choose_file_shown() && w.bright_in(296, 430, 250); })) continue;
        w.press(362, 250);  // the exported file, the folder's only one
        w.press(967, 604);  // "Ouvrir"
        if (!w.until([&] { return !choose_file_shown(); })) continue;
        w.shot_away("mongo-window-12-import.png", 640, 760);
        w.key("Return");
        imported = w.until(copy_matches);
    }
    EXPECT_TRUE(imported) << join(server.documents("people_copy"), "\n");
    EXPECT_EQ(server.documents("people_copy").size(), 5U);
    w.shot_away("mongo-window-13-imported.png");
    w.step("done");
    EXPECT_FALSE(w.program->poll_exit().has_value()) << read_file(w.root / "program.log");
}

}  // namespace
