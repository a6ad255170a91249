/*
 * Runs PortalFileDialogs against a fake portal on a private D-Bus, so the tests need no desktop.
 * FakeChooser records each call and later signals a fixed answer on the request path, which it
 * rebuilds from the caller's bus name and token. ask() makes a request and draws headless frames
 * until the callback has run or the frames run out. The cases cover a successful choice, a cancel,
 * an answer from the wrong sender and a bus with no portal.
 */
#include "gui/platform/file_dialogs_portal.hpp"
#include "gui/platform/portal_test_support.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <mutex>

namespace ql::gui::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both methods take a parent window, a title and options, and return an object path. The signature
// has to match the "(ss@a{sv})" and "(o)" used by call().
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// The portal's file chooser: answers at once with the request path, then signals
// `response` with `uris` on it. Remembers the last call.
struct FakeChooser {
    FakeChooser(const std::string& address, unsigned response, std::vector<std::string> uris)
        : service(address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kXml,
                  [this, response, uris](testing::FakeService& self, const char* method, GVariant* params,
                                         GDBusMethodInvocation* call) {
                      const gchar* parent = nullptr;
                      const gchar* title = nullptr;
                      GVariant* options = nullptr;
                      // "&s" borrows both strings from params, while "@a{sv}" gives a reference of
                      // its own that is released below.
                      g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
                      const gchar* token = "";
                      g_variant_lookup(options, "handle_token", "&s", &token);
                      std::string sender = g_dbus_method_invocation_get_sender(call);
                      sender.erase(0, 1);
                      std::ranges::replace(sender, '.', '_');
                      // Must come out the same as the path built in PortalFileDialogs::call();
                      // otherwise the signal goes to a path with no subscriber and the test gets
                      // no answer.
                      const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
                      {
                          const std::lock_guard lock(mutex);
                          last_method = method;
                          last_title = title;
                          gchar* printed = g_variant_print(options, FALSE);
                          // Kept as text so that a test can look for one option without unpacking
                          // the whole dictionary.
                          last_options = printed;
                          g_free(printed);
                      }
                      g_variant_unref(options);
                      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
                      // Sent before the portal's own signal and with a success code, so a dialog
                      // that did not check the sender would take this path first.
                      if (stranger != nullptr) stranger->answer(path, {"file:///etc/shadow"});
                      // Put off until after the method reply, as with a real dialog where the
                      // user's choice follows the returned request path.
                      self.later([&self, path, response, uris] {
                          self.emit(path.c_str(), "org.freedesktop.portal.Request", "Response", response_of(response, uris));
                      });
                  }) {}

    // Builds the Response arguments as a floating variant. The URIs are put in whatever the code
    // is, so a cancel can also carry paths.
    static GVariant* response_of(unsigned response, const std::vector<std::string>& uris) {
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        std::vector<const char*> list;
        for (const std::string& u : uris) list.push_back(u.c_str());
        // A length of -1 makes g_variant_new_strv read up to a null pointer. The list borrows from
        // uris, and the variant copies the strings.
        list.push_back(nullptr);
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(list.data(), -1));
        return g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results));
    }

    // Another program on the bus that tries to answer in the portal's place.
    struct Stranger {
        explicit Stranger(const std::string& address)
            : service(address, "", "/ql/stranger", "<node><interface name='ql.Stranger'/></node>",
                      [](testing::FakeService&, const char*, GVariant*, GDBusMethodInvocation*) {}) {}
        void answer(const std::string& path, const std::vector<std::string>& uris) {
            service.emit(path.c_str(), "org.freedesktop.portal.Request", "Response", response_of(0, uris));
        }
        testing::FakeService service;
    };

    // Guards the last_ strings, written by the service's handler and read by the test. stranger is
    // outside it and must be set before the first request.
    std::mutex mutex;
    std::string last_method;
    std::string last_title;
    std::string last_options;
    Stranger* stranger = nullptr;
    // Declared last, so it is built after the fields its handler uses and destroyed before them.
    testing::FakeService service;
};

// Draws frames until the answer comes.
std::optional<widgets::FileResult> ask(PortalFileDialogs& dialogs, widgets::FileRequest request, bool* overlay_seen = nullptr) {
    widgets::HeadlessUi ui;
    std::optional<widgets::FileResult> answer;
    dialogs.request(std::move(request), [&](widgets::FileResult r) { answer = std::move(r); });
    // Gives up after 300 frames with 5 ms between them, at least 1.5 seconds. An empty optional
    // then means no answer came, unlike an answer with no paths in it.
    for (int i = 0; i < 300 && !answer; ++i) {
        ui.frame([&](widgets::Ui& u) { dialogs.draw(u); });
        // waiting() is checked as well, so a popup seen once the request is over does not count.
        if (overlay_seen != nullptr && dialogs.waiting() && ImGui::GetTopMostPopupModal() != nullptr) *overlay_seen = true;
        std::this_thread::sleep_for(5ms);
    }
    return answer;
}

// Three URIs go in and two paths come out: "%20" becomes a space, "%C3%A9" the two UTF-8 bytes of
// é, and the https one is dropped.
TEST(PortalFileDialogs, OpenSeveralGivesLocalPathsAndPassesTheRequest) {
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakeChooser portal(bus.address, 0, {"file:///tmp/a%20b.csv", "file:///tmp/%C3%A9.csv", "https://example.org/x"});
    ASSERT_TRUE(portal.service.ready);
    // Atomic because finish() calls wake from the D-Bus thread while the test reads the count
    // here.
    std::atomic<int> wakes{0};
    PortalFileDialogs dialogs([&] { ++wakes; }, "x11:1234", bus.address);
    widgets::FileRequest r;
    r.kind = widgets::FileDialogKind::OpenMany;
    r.title = "Importer";
    r.filters = {{"CSV", {"csv"}}};
    bool overlay = false;
    const auto answer = ask(dialogs, r, &overlay);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (widgets::FileResult{"/tmp/a b.csv", "/tmp/é.csv"}));
    EXPECT_FALSE(dialogs.waiting());
    EXPECT_GE(wakes.load(), 1);
    const std::lock_guard lock(portal.mutex);
    EXPECT_EQ(portal.last_method, "OpenFile");
    EXPECT_EQ(portal.last_title, "Importer");
    EXPECT_NE(portal.last_options.find("'multiple': <true>"), std::string::npos) << portal.last_options;
    // The filter asks for "csv" alone; the second glob is the upper-case one added by
    // options_of(). The printed text names the number type in the first pair and leaves it out of
    // the second.
    EXPECT_NE(portal.last_options.find("('CSV', [(uint32 0, '*.csv'), (0, '*.CSV')])"), std::string::npos) << portal.last_options;
}

TEST(PortalFileDialogs, CancelGivesNoPathAndSaveSendsTheProposedName) {
    testing::PrivateBus bus;
    // A non-zero response with a path attached: the path must not reach the caller.
    FakeChooser portal(bus.address, 1, {"file:///tmp/ignored.csv"});
    ASSERT_TRUE(portal.service.ready);
    // An empty wake function is allowed. The answer still arrives, because ask() draws frames
    // without being woken.
    PortalFileDialogs dialogs({}, "", bus.address);
    widgets::FileRequest r;
    r.kind = widgets::FileDialogKind::Save;
    r.proposed_name = "export.csv";
    const auto answer = ask(dialogs, r);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    const std::lock_guard lock(portal.mutex);
    EXPECT_EQ(portal.last_method, "SaveFile");
    EXPECT_NE(portal.last_options.find("'current_name': <'export.csv'>"), std::string::npos) << portal.last_options;
}

// Both answers use the same request path and report success, so the sender in the signal
// subscription is what decides between them.
TEST(PortalFileDialogs, AnAnswerFromAnotherProgramIsIgnored) {
    testing::PrivateBus bus;
    FakeChooser::Stranger stranger(bus.address);
    FakeChooser portal(bus.address, 0, {"file:///tmp/chosen.csv"});
    portal.stranger = &stranger;
    ASSERT_TRUE(portal.service.ready && stranger.service.ready);
    PortalFileDialogs dialogs({}, "", bus.address);
    const auto answer = ask(dialogs, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (widgets::FileResult{"/tmp/chosen.csv"}));
}

// The bus works but nobody owns the portal's name, so the method call fails and
// finish(Stage::Fallback) hands the request to the in-window chooser.
TEST(PortalFileDialogs, WithoutAPortalOurOwnChooserOpens) {
    testing::PrivateBus bus;
    PortalFileDialogs dialogs({}, "", bus.address);
    widgets::HeadlessUi ui;
    std::optional<widgets::FileResult> answer;
    widgets::FileRequest r;
    r.folder = fs::temp_directory_path();
    dialogs.request(r, [&](widgets::FileResult result) { answer = std::move(result); });
    bool chooser = false;
    // The failure arrives from another thread after an unknown number of frames, hence a bounded
    // wait.
    for (int i = 0; i < 200 && !chooser; ++i) {
        ui.frame([&](widgets::Ui& u) { dialogs.draw(u); });
        // Our chooser, not the overlay shown while the portal was being asked.
        chooser = ImGui::IsPopupOpen(widgets::WidgetId::of("file-chooser").value(), ImGuiPopupFlags_None);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(chooser);
    // The chooser must stay open over further frames, and waiting() must now report it through
    // fallback_, since stage_ is Idle again.
    for (int i = 0; i < 3; ++i) ui.frame([&](widgets::Ui& u) { dialogs.draw(u); });
    EXPECT_TRUE(dialogs.waiting());
    ui.tap(widgets::Key::Escape);
    // The key press is handled during drawing, so the cancel needs at least one more frame to
    // reach the callback.
    for (int i = 0; i < 10 && !answer; ++i) ui.frame([&](widgets::Ui& u) { dialogs.draw(u); });
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    EXPECT_FALSE(dialogs.waiting());
}

}  // namespace
}  // namespace ql::gui::platform
