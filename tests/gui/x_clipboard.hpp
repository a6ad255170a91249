// A program of the test's own that owns the X clipboard on a display and hands its text to
// whoever pastes, as a desktop application would: pasting in the window under test then
// goes through the real X selection protocol.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace ql_test {

// Claims the CLIPBOARD selection from a 1x1 window that is never mapped, then answers conversion
// requests on a background thread until destruction. The constructor finishes its X calls before
// the thread starts, and the destructor joins the thread before closing the display, so one thread
// at a time uses the connection. Only the atomic counter and stop flag are shared while it runs.
class XClipboardOwner {
public:
    XClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
        dpy_ = XOpenDisplay(display.c_str());
        // Without a display no thread starts, owned() stays false and the destructor has nothing
        // to close.
        if (dpy_ == nullptr) return;
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        targets_ = XInternAtom(dpy_, "TARGETS", False);
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        XSync(dpy_, False);
        // Read once here, so owned() does not follow a later loss of the selection.
        owned_ = XGetSelectionOwner(dpy_, clipboard_) == window_;
        thread_ = std::thread([this] { serve(); });
    }
    XClipboardOwner(const XClipboardOwner&) = delete;
    XClipboardOwner& operator=(const XClipboardOwner&) = delete;
    ~XClipboardOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    [[nodiscard]] bool owned() const { return owned_; }
    [[nodiscard]] int served() const { return served_; }

private:
    void serve() {
        while (!stop_) {
            // XNextEvent blocks on an empty queue, which would keep the loop from seeing stop_.
            while (XPending(dpy_) > 0) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type != SelectionRequest) continue;
                const XSelectionRequestEvent& r = e.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.display = r.display;
                reply.requestor = r.requestor;
                reply.selection = r.selection;
                reply.target = r.target;
                reply.time = r.time;
                // None tells the requestor the conversion is refused, which any target other than
                // the two below gets.
                reply.property = None;
                if (r.target == targets_) {
                    Atom offered[] = {targets_, utf8_};
                    // Format 32 takes an array of C longs, which Atom matches; the 2 counts
                    // elements, not bytes.
                    XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(offered), 2);
                    reply.property = r.property;
                } else if (r.target == utf8_) {
                    XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
                    reply.property = r.property;
                    // A paste that asks for TARGETS and then UTF8_STRING adds one, not two.
                    ++served_;
                }
                // Sent after the property is written, since the requestor reads it on this notice.
                XSendEvent(dpy_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(dpy_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string text_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0;
    Atom utf8_ = 0;
    Atom targets_ = 0;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

}  // namespace ql_test
