/*
 * Sends a file request to the desktop portal over D-Bus and hands the answer to the caller's
 * callback during drawing. request() stores the callback and queues call() on thread_; call()
 * subscribes to the answer and makes the method call, and finish() stores the outcome and asks for
 * a frame. draw() then picks that outcome up, so a callback accepted for the portal runs on the
 * drawing side and not on the D-Bus thread. stage_, the stored request, result and callback, and
 * portal_missing_ cross between the two threads under mutex_. When the portal cannot be used, the
 * same request and callback move to fallback_.
 */
#include "gui/platform/file_dialogs_portal.hpp"

#include "gui/widgets/overlay.hpp"

#include <algorithm>
#include <filesystem>

namespace ql::gui::platform {

namespace {

constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Changes a to z only, by the fixed distance of 32 between the ASCII cases, so the bytes of
// accented UTF-8 letters pass through untouched whatever the locale.
std::string upper_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
}

// Returns a floating variant that the caller must hand on: the "@a{sv}" in call() takes it over,
// so nobody unrefs it. The token must be the one used in the request path that call() subscribes
// to.
GVariant* options_of(const widgets::FileRequest& r, const std::string& token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (r.kind == widgets::FileDialogKind::OpenMany) g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    if (r.kind == widgets::FileDialogKind::Folder) g_variant_builder_add(&b, "{sv}", "directory", g_variant_new_boolean(TRUE));
    if (r.kind == widgets::FileDialogKind::Save && !r.proposed_name.empty()) {
        g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(r.proposed_name.c_str()));
    }
    if (!r.folder.empty()) {
        // The start may name a file: the portal wants its folder.
        std::error_code ec;
        // The error_code overload does not throw, and a path that does not exist counts as no
        // directory. "/data/a.csv" thus starts in "/data", while a bare "a.csv" has an empty
        // parent and the option is left out.
        const std::filesystem::path folder = std::filesystem::is_directory(r.folder, ec) ? r.folder : r.folder.parent_path();
        if (!folder.empty()) {
            // Sent as bytes with a closing NUL, not as a string, because a Unix path need not be
            // valid UTF-8 and a D-Bus string must be.
            g_variant_builder_add(&b, "{sv}", "current_folder", g_variant_new_bytestring(folder.c_str()));
        }
    }
    if (!r.filters.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        for (const widgets::FileFilter& f : r.filters) {
            GVariantBuilder globs;
            g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
            // A filter without extensions matches every file, rather than becoming an empty list
            // of globs.
            if (f.extensions.empty()) g_variant_builder_add(&globs, "(us)", 0U, "*");
            for (const std::string& e : f.extensions) {
                // Globs match case, extensions here do not.
                g_variant_builder_add(&globs, "(us)", 0U, ("*." + e).c_str());
                // "csv" gives "*.csv" and "*.CSV", while "001" has no letters to raise and gives
                // one glob, not the same one twice.
                if (upper_ascii(e) != e) g_variant_builder_add(&globs, "(us)", 0U, ("*." + upper_ascii(e)).c_str());
            }
            // Passing &globs ends that builder and uses it up, so there is no
            // g_variant_builder_end for it here.
            g_variant_builder_add(&filters, "(sa(us))", f.name.c_str(), &globs);
        }
        g_variant_builder_add(&b, "{sv}", "filters", g_variant_builder_end(&filters));
    }
    return g_variant_builder_end(&b);
}

}  // namespace

// Keeps the order of the input. An empty list, or one without a convertible URI, gives an empty
// result, which is also what a cancelled dialog gives.
widgets::FileResult paths_from_uris(const std::vector<std::string>& uris) {
    widgets::FileResult out;
    for (const std::string& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);  // file:// only, %-decoded
        if (path != nullptr) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    return out;
}

PortalFileDialogs::PortalFileDialogs(std::function<void()> wake, std::string parent_window, std::string bus_address)
    : wake_(std::move(wake)), parent_(std::move(parent_window)), address_(std::move(bus_address)) {
    // The first function sets up the connection and the second takes it down. Setup returns true
    // even without a bus, and call() then turns a queued request into a fallback.
    thread_.start(
        [this](GMainContext*) {
            bus_ = connect_bus(address_);
            if (bus_ == nullptr) {
                const std::lock_guard lock(mutex_);
                portal_missing_ = true;
            }
            return true;
        },
        [this] {
            if (bus_ == nullptr) return;
            // The subscription carries a raw pointer to this object, so it is ended before the
            // connection is released.
            if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_object_unref(bus_);
            bus_ = nullptr;
        });
}

// Stopping comes before any member is destroyed, since the work on that thread uses wake_, mutex_
// and the stored request.
PortalFileDialogs::~PortalFileDialogs() { thread_.stop(); }

bool PortalFileDialogs::waiting() const {
    const std::lock_guard lock(mutex_);
    // A portal answer that draw() has not delivered yet still counts as waiting, and so does an
    // open in-window chooser.
    return stage_ != Stage::Idle || fallback_.waiting();
}

void PortalFileDialogs::request(widgets::FileRequest request, widgets::FileDone done) {
    bool use_fallback = false;
    {
        const std::lock_guard lock(mutex_);
        if (stage_ != Stage::Idle || fallback_.waiting()) {
            if (done) done({});  // one dialog at a time
            return;
        }
        use_fallback = portal_missing_;
        if (!use_fallback) {
            stage_ = Stage::Portal;
            // A copy stays here because the original moves to the D-Bus thread; draw() needs it if
            // the request has to start again in fallback_.
            request_ = request;
            done_ = std::move(done);
        }
    }
    if (use_fallback) {
        fallback_.request(std::move(request), std::move(done));
        return;
    }
    thread_.invoke([this, request = std::move(request)] { call(request); });
}

// Ends a portal request with Answered or Fallback. Fallback also sets portal_missing_, which is
// not cleared again, so later requests skip D-Bus.
void PortalFileDialogs::finish(Stage stage, widgets::FileResult result) {
    if (subscription_ != 0 && bus_ != nullptr) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        subscription_ = 0;
    }
    {
        const std::lock_guard lock(mutex_);
        if (stage == Stage::Fallback) portal_missing_ = true;
        stage_ = stage;
        result_ = std::move(result);
    }
    // Called after the lock is released, so a wake function that asks waiting() does not block on
    // mutex_.
    if (wake_) wake_();
}

void PortalFileDialogs::call(const widgets::FileRequest& request) {
    if (bus_ == nullptr) return finish(Stage::Fallback);
    // The request object's path is known before the call, so its answer cannot be missed.
    const std::string token = "ql" + std::to_string(++next_token_);
    // A unique name of ":1.42" becomes "1_42", because an object path element allows neither colon
    // nor dot. The first request then listens on kPortalPath + "/request/1_42/ql1"; the growing
    // number keeps later requests apart.
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    sender.erase(0, 1);
    std::ranges::replace(sender, '.', '_');
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    // Only the portal's own answer counts: the match rule names it as the sender.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer self) {
            auto* me = static_cast<PortalFileDialogs*>(self);
            // g_variant_get below needs exactly this type. A signal of another shape ends the
            // request with no paths instead of leaving it waiting.
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return me->finish(Stage::Answered);
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(params, "(u@a{sv})", &response, &results);
            std::vector<std::string> uris;
            if (response == 0) {
                const gchar** list = nullptr;
                // "^a&s" allocates the array but borrows its strings from results. They are
                // therefore copied into uris before results is released, and g_free takes just the
                // array.
                if (g_variant_lookup(results, "uris", "^a&s", &list)) {
                    for (const gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
                    g_free(list);
                }
            }
            g_variant_unref(results);
            // Any answer but success means no path.
            me->finish(Stage::Answered, paths_from_uris(uris));
        },
        this, nullptr);
    // Single files, several files and folders share OpenFile; options_of() tells them apart with
    // "multiple" and "directory".
    const bool save = request.kind == widgets::FileDialogKind::Save;
    g_dbus_connection_call(
        bus_, kPortalName, kPortalPath, kChooser, save ? "SaveFile" : "OpenFile",
        g_variant_new("(ss@a{sv})", parent_.c_str(), request.title.c_str(), options_of(request, token)),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                return;  // the answer comes as the Response signal
            }
            g_error_free(error);
            // No portal (or no file chooser in it): our own chooser from now on.
            static_cast<PortalFileDialogs*>(self)->finish(Stage::Fallback);
        },
        this);
}

void PortalFileDialogs::draw(widgets::Ui& ui) {
    Stage stage = Stage::Idle;
    {
        const std::lock_guard lock(mutex_);
        stage = stage_;
    }
    if (stage == Stage::Answered || stage == Stage::Fallback) {
        widgets::FileDone done;
        widgets::FileResult result;
        widgets::FileRequest request;
        {
            // Everything is moved out and the stage set to Idle before the callback runs without
            // the lock. The callback can thus call request() again and be accepted.
            const std::lock_guard lock(mutex_);
            done = std::move(done_);
            result = std::move(result_);
            request = std::move(request_);
            stage_ = Stage::Idle;
        }
        if (stage == Stage::Fallback) {
            fallback_.request(std::move(request), std::move(done));
        } else if (done) {
            done(std::move(result));
        }
    } else if (stage == Stage::Portal) {
        // The desktop's dialog is open: the window draws on but takes no input.
        const widgets::ModalResponse modal = widgets::ModalLayer::begin(ui, widgets::WidgetId::of("file-portal-wait"),
                                                                         widgets::DialogWidth::Narrow);
        if (modal.visible) ImGui::TextUnformatted("En attente du sélecteur de fichiers…");
        widgets::ModalLayer::end(modal);
        // Keeps frames coming about four times a second while the portal's dialog is open, even
        // without input.
        ui.repaint_after(0.25);
    }
    // Drawn in every stage, so a request handed over just above can appear in this same frame.
    fallback_.draw(ui);
}

}  // namespace ql::gui::platform
