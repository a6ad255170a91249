/*
 * Runs the widget UI without a window or GPU, for tests. Input calls only queue events; the next
 * frame hands the whole queue to the context, builds the UI and returns its output, so nothing a
 * test sends has an effect until a frame runs.
 */
#include "gui/widgets/headless.hpp"

#include <imgui_internal.h>

namespace ql::gui::widgets {

std::string logged_text(const std::function<void()>& draw) {
    ImGui::LogToBuffer();
    draw();
    // Copied before LogFinish, which clears the buffer.
    std::string text = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    return text;
}

HeadlessUi::HeadlessUi(ImVec2 size) : context_(clipboard_) {
    input_.display_size = size;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // No GPU: the atlas stays in memory and any texture id will do.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
}

FrameOutput HeadlessUi::frame(const UiContext::Build& build) {
    // A rebuilt atlas needs its texture id set again before anything is drawn with it.
    if (context_.update_fonts()) {
        ++font_rebuilds_;
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    }
    context_.add_input(std::move(pending_));
    pending_.clear();
    return context_.frame(input_, build);
}

// Returns the number of frames run, including the quiet last one. A result equal to `limit` may
// mean that it never settled.
int HeadlessUi::settle(const UiContext::Build& build, int limit) {
    int frames = 0;
    while (frames < limit) {
        ++frames;
        if (!frame(build).repaint_now) {
            break;
        }
    }
    return frames;
}

void HeadlessUi::key(Key key, bool pressed, Modifiers mods, bool repeat) {
    // Remembered so that later pointer buttons carry the same modifiers.
    mods_ = mods;
    send(KeyEvent{key, pressed, repeat, mods});
}

void HeadlessUi::tap(Key k, Modifiers mods) {
    key(k, true, mods);
    key(k, false, mods);
}

void HeadlessUi::type(const std::string& text) { send(TextEvent{text}); }

// GCC 12 warns, wrongly, about the string inside a moved variant when the vector grows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void HeadlessUi::send(InputEvent event) { pending_.push_back(std::move(event)); }
#pragma GCC diagnostic pop

void HeadlessUi::move(ImVec2 pos) { send(PointerMove{pos}); }

void HeadlessUi::button(int b, bool pressed) { send(PointerButton{b, pressed, mods_, std::nullopt}); }

void HeadlessUi::click(ImVec2 pos, int b) {
    move(pos);
    button(b, true);
    button(b, false);
}

}  // namespace ql::gui::widgets
