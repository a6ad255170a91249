#include "gui/widgets/ui.hpp"

#include <algorithm>

namespace ql::gui::widgets {

namespace {

// ImGui frames lag input by one frame in places (hover, popups closing, a window sized from
// what it drew last): after the frame that read input, draw this many more before sleeping.
constexpr int kSettleFrames = 2;
// Rebuilding the atlas is slow: at most this often.
constexpr double kFontRebuildSeconds = 0.5;

}  // namespace

Keys& Ui::keys() { return *context_->keys_; }
Focus& Ui::focus() { return context_->focus_; }
Memory& Ui::memory() { return context_->memory_; }
ThemeState& Ui::theme() { return context_->theme_; }
const Style& Ui::style() const { return context_->theme_.active(); }
FontSet& Ui::fonts() const { return *context_->fonts_; }
Clipboard& Ui::clipboard() { return *context_->clipboard_; }
int Ui::pass() const { return context_->frame_count_; }
double Ui::time() const { return context_->time_; }
void Ui::repaint() { context_->repaint_now_ = true; }
void Ui::repaint_after(double seconds) {
    seconds = std::max(0.0, seconds);
    context_->repaint_after_ = context_->repaint_after_ ? std::min(*context_->repaint_after_, seconds) : seconds;
}
void Ui::set_cursor(Cursor cursor) { context_->cursor_ = cursor; }
bool Ui::close_requested() const { return context_->close_in_frame_; }
void Ui::cancel_close() { context_->close_cancelled_ = true; }
void Ui::request_close() {
    context_->close_pending_ = true;
    context_->repaint_now_ = true;
}

std::vector<ClipboardEvent> Ui::clipboard_events() {
    std::vector<ClipboardEvent> events;
    for (ClipboardAction action : keys().consume_clipboard_actions()) {
        ClipboardEvent event{action, {}};
        if (action == ClipboardAction::Paste) {
            event.text = clipboard().get();
        }
        events.push_back(std::move(event));
    }
    return events;
}

UiContext::UiContext(Clipboard& clipboard, FontFiles fonts, float scale)
    : UiContext(clipboard, std::make_unique<FontSet>(std::move(fonts), scale)) {}

UiContext::UiContext(Clipboard& clipboard, std::unique_ptr<FontSet> fonts)
    : clipboard_(&clipboard), fonts_(std::move(fonts)), scale_(fonts_->scale()) {
    // The atlas belongs to the font set, which outlives the context.
    imgui_ = ImGui::CreateContext(&fonts_->atlas());
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini in the working directory
    io.LogFilename = nullptr;
    // The host sets the pointer shape itself (it has shapes ImGui lacks).
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    io.BackendPlatformName = "quietLighthouse";
    install_key_map(io);
    io.ClipboardUserData = this;
    io.GetClipboardTextFn = [](void* user) -> const char* {
        auto* self = static_cast<UiContext*>(user);
        self->clipboard_buffer_ = self->clipboard_->get();
        return self->clipboard_buffer_.c_str();
    };
    io.SetClipboardTextFn = [](void* user, const char* text) {
        static_cast<UiContext*>(user)->clipboard_->set(text != nullptr ? text : "");
    };
    io.FontDefault = fonts_->font(TextStyle::Body);
    keys_ = std::make_unique<Keys>(fed_, feeder_);
}

UiContext::~UiContext() { ImGui::DestroyContext(imgui_); }

void UiContext::add_input(std::vector<InputEvent> events) {
    if (events.empty()) {
        return;
    }
    if (hook_) {
        hook_(events);
    }
    feeder_.add(std::move(events));
}

void UiContext::set_content_scale(float scale) {
    // Below 1 text would be too small to read; the window starts with the same floor.
    new_scale_ = std::max(1.0F, scale);
}

bool UiContext::update_fonts() {
    if (new_scale_) {
        const float scale = *new_scale_;
        new_scale_.reset();
        if (scale != fonts_->scale()) {
            ImGui::SetCurrentContext(imgui_);
            // Characters labels found missing go in with the same rebuild.
            fonts_->rebuild_missing();
            fonts_->set_scale(scale);
            scale_ = scale;
            ImGui::GetIO().FontDefault = fonts_->font(TextStyle::Body);
            return true;
        }
    }
    if (!fonts_->rebuild_pending() || font_rebuild_wait() > 0.0) {
        return false;
    }
    ImGui::SetCurrentContext(imgui_);
    fonts_->rebuild_missing();
    ImGui::GetIO().FontDefault = fonts_->font(TextStyle::Body);
    last_font_rebuild_ = time_;
    return true;
}

double UiContext::font_rebuild_wait() const {
    return last_font_rebuild_ < 0.0 ? 0.0 : std::max(0.0, last_font_rebuild_ + kFontRebuildSeconds - time_);
}

void UiContext::notify_close_request() { close_pending_ = true; }

FrameOutput UiContext::frame(const FrameInput& input, const Build& build) {
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = input.display_size;
    io.DisplayFramebufferScale = input.framebuffer_scale;
    io.DeltaTime = static_cast<float>(std::max(input.delta_seconds, 1e-4));
    time_ += io.DeltaTime;
    repaint_now_ = false;
    repaint_after_.reset();
    cursor_ = Cursor::Arrow;
    close_in_frame_ = close_pending_;
    close_pending_ = false;
    close_cancelled_ = false;

    fed_ = feeder_.feed(io, focus_.next_lock(), ImGui::GetTime() + io.DeltaTime);
    if (!fed_.empty()) {
        // Counted from the last event read, not from the batch's arrival: the feeder spreads
        // one batch (a key's press, its character, its release) over several frames.
        settle_frames_ = kSettleFrames;
    }
    theme_.install(scale_);
    const CurrentFontSet reporting(fonts_.get());
    ImGui::NewFrame();
    ++frame_count_;
    focus_.begin_frame();
    Ui ui(*this);
    build(ui);
    focus_.end_frame(ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right),
                     ImGui::IsAnyItemActive());
    ImGui::Render();
    memory_.collect(frame_count_);

    FrameOutput out;
    out.draw_data = ImGui::GetDrawData();
    out.cursor = cursor_;
    const bool settling = settle_frames_ > 0;
    if (settling) {
        --settle_frames_;
    }
    // Missing characters wait for their rebuild asleep, not drawing frame after frame.
    const bool fonts_due = fonts_->rebuild_pending() && font_rebuild_wait() <= 0.0;
    if (fonts_->rebuild_pending() && !fonts_due) {
        ui.repaint_after(font_rebuild_wait());
    }
    out.repaint_now = repaint_now_ || new_scale_.has_value() || fonts_due || feeder_.pending() || settling || close_pending_;
    out.repaint_after = repaint_after_;
    out.close = close_in_frame_ && !close_cancelled_;
    return out;
}

}  // namespace ql::gui::widgets
