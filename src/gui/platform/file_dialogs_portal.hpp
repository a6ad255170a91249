// File dialogs through the desktop portal's file chooser, and our in-window chooser when
// no portal answers. While the portal's dialog is open the window keeps drawing behind an
// overlay that takes its input.
#pragma once

#include "gui/platform/portal.hpp"
#include "gui/widgets/file_chooser.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ql::gui::platform {

class PortalFileDialogs : public widgets::FileDialogs {
public:
    // `wake` asks for a frame (from the D-Bus thread); `parent_window` is "x11:XID" or empty.
    PortalFileDialogs(std::function<void()> wake, std::string parent_window = {}, std::string bus_address = {});
    ~PortalFileDialogs() override;

    void request(widgets::FileRequest request, widgets::FileDone done) override;
    [[nodiscard]] bool waiting() const override;
    void draw(widgets::Ui& ui) override;

private:
    enum class Stage { Idle, Portal, Answered, Fallback };
    void call(const widgets::FileRequest& request);
    void finish(Stage stage, widgets::FileResult result = {});

    std::function<void()> wake_;
    std::string parent_;
    std::string address_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    unsigned next_token_ = 0;

    mutable std::mutex mutex_;
    Stage stage_ = Stage::Idle;
    widgets::FileResult result_;
    widgets::FileRequest request_;
    widgets::FileDone done_;
    bool portal_missing_ = false;

    widgets::InWindowDialogs fallback_;
    ContextThread thread_;  // last: stopped first
};

// The local paths of file:// URIs (others are left out).
[[nodiscard]] widgets::FileResult paths_from_uris(const std::vector<std::string>& uris);

}  // namespace ql::gui::platform
