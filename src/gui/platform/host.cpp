/*
 * Brings up the window, the fonts, OpenGL and the toolkit context, then loops until a frame asks
 * to close. Each pass polls GLFW, goes back to sleep if nothing calls for a frame, and otherwise
 * feeds the queued input to the toolkit, lets the application and the file dialogs build their
 * widgets, draws and swaps. Input callbacks and the loop share one WindowEvents record; other
 * parts ask for frames through a RepaintHandle. Set-up failures return as error text. The locals
 * of the main function rely on reverse destruction: renderer before toolkit context, both before
 * the window, and the library last.
 */
#include "gui/platform/host.hpp"

#include "base/log.hpp"
#include "gui/platform/clipboard_glfw.hpp"
#include "gui/platform/cursors.hpp"
#include "gui/platform/desktop_theme.hpp"
#include "gui/platform/file_dialogs_portal.hpp"
#include "gui/platform/glfw_input.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <future>

// GLFW's native header pulls in the X11 extension headers; its one X11 call is declared
// here (an X window id is an unsigned long).
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace ql::gui::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "quietLighthouse::gui::platform";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// glfwGetError clears the error it returns, so a second call for the same failure gives the
// fallback text. The copy is made before the caller's guards run glfwTerminate, which would end
// the life of GLFW's own string.
std::string last_glfw_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? std::string(description) : std::string("unknown window system error");
}

// Create one only after glfwInit has succeeded, and before the window guard, so that the window is
// destroyed first.
struct GlfwLibrary {
    ~GlfwLibrary() { glfwTerminate(); }
};
struct GlfwWindow {
    GLFWwindow* window;
    ~GlfwWindow() {
        if (window != nullptr) {
            glfwDestroyWindow(window);
        }
    }
};
// Shutdown is valid only after a successful Init, hence the stored result. It also needs the ImGui
// context, so this guard is declared after the UiContext and goes before it.
struct GlBackend {
    bool ok;
    ~GlBackend() {
        if (ok) {
            ImGui_ImplOpenGL3_Shutdown();
        }
    }
};

// How the portal names our window as the parent of its dialogs: "x11:" and the X window
// id in hex; empty when the window is not an X11 one.
std::string portal_parent(GLFWwindow* window) {
    const unsigned long xid = glfwGetX11Window(window);
    if (xid == 0) return {};
    std::array<char, 32> hex{};
    // to_chars writes no terminator, so the end pointer bounds the string. A 64-bit id takes at
    // most 16 digits, which is why the error code is not looked at. Window 60817415 gives
    // "x11:3a00007".
    const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), xid, 16).ptr;
    return "x11:" + std::string(hex.data(), end);
}

// Asks for a 3.2 core context first and, if that is refused, for whatever the driver offers by
// default. Null means both attempts failed; otherwise the caller owns the window.
GLFWwindow* create_window(const HostConfig& config) {
    const auto common_hints = [&] {
        glfwWindowHintString(GLFW_X11_CLASS_NAME, config.app_id.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, config.app_id.c_str());
        // Hidden until the size limits and the icon are set, so the window manager never
        // sees the window without them.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    };
    common_hints();
    // 3.2 core: the renderer then draws meshes of more than 65,535 vertices.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window =
        glfwCreateWindow(config.inner_width, config.inner_height, config.title.c_str(), nullptr, nullptr);
    if (window == nullptr) {
        // Drops the version and profile requests, but also the class names and the hidden state,
        // so those are set again.
        glfwDefaultWindowHints();
        common_hints();
        window = glfwCreateWindow(config.inner_width, config.inner_height, config.title.c_str(), nullptr, nullptr);
    }
    return window;
}

std::expected<void, std::string> run(const HostConfig& config, const AppFactory& factory, const HostHooks& hooks) {
    const Clock::time_point start = Clock::now();
    // The font atlas is the slowest part of the start; it needs no window, so it is built
    // while the window system and GL come up, at scale 1 (most displays).
    std::future<std::unique_ptr<widgets::FontSet>> fonts_built = std::async(std::launch::async, [&config] {
        return std::make_unique<widgets::FontSet>(config.fonts, 1.0F);
    });
    // Whatever happens below, the builder thread is waited for before `config` goes.
    struct Join {
        std::future<std::unique_ptr<widgets::FontSet>>& f;
        ~Join() {
            // The get() further down leaves the future without a state, so this waits only when
            // the function is left before that point.
            if (f.valid()) {
                f.wait();
            }
        }
    } join{fonts_built};
    if (glfwInit() == GLFW_FALSE) {
        return std::unexpected(last_glfw_error());
    }
    GlfwLibrary library;
    GlfwWindow guard{create_window(config)};
    GLFWwindow* window = guard.window;
    if (window == nullptr) {
        return std::unexpected(last_glfw_error());
    }
    glfwSetWindowSizeLimits(window, config.min_inner_width, config.min_inner_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (config.icon) {
        std::vector<unsigned char> pixels = config.icon->rgba;  // GLFW copies but takes a mutable pointer
        GLFWimage image{config.icon->width, config.icon->height, pixels.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    // Needs the current context from the line above. Swaps then wait for the display's refresh,
    // which paces a widget that asks for frame after frame.
    glfwSwapInterval(1);
    WindowEvents events;
    install_input_callbacks(window, events);
    const Clock::time_point window_ready = Clock::now();

    float scale_x = 1.0F;
    float scale_y = 1.0F;
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    GlfwClipboard clipboard(window);
    // Rethrows whatever the builder thread threw; run_host turns it into the error result.
    std::unique_ptr<widgets::FontSet> fonts = fonts_built.get();
    // A scale of 1 or less keeps the set already built (0.75 is raised to 1), while a scale of 2
    // builds a second one here, on the window thread.
    if (const float scale = std::max(1.0F, scale_y); scale != fonts->scale()) {
        fonts = std::make_unique<widgets::FontSet>(config.fonts, scale);
    }
    widgets::UiContext ui(clipboard, std::move(fonts));
    // The fallback context may not be a core one; null then lets the backend choose its own GLSL
    // version.
    const bool core = glfwGetWindowAttrib(window, GLFW_OPENGL_PROFILE) == GLFW_OPENGL_CORE_PROFILE;
    GlBackend gl{ImGui_ImplOpenGL3_Init(core ? "#version 150" : nullptr)};
    if (!gl.ok || !ImGui_ImplOpenGL3_CreateDeviceObjects()) {
        return std::unexpected(std::string("could not set up OpenGL rendering"));
    }
    if ((ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) == 0) {
        base::log_warn(kLogTarget, "OpenGL below 3.2: very large lists may not draw whole");
    }
    const Clock::time_point fonts_ready = Clock::now();

    RepaintHandle repaint;
    Cursors cursors;
    // "System" follows the desktop's colour preference; file dialogs go through the portal.
    DesktopPreference desktop(repaint);
    PortalFileDialogs file_dialogs([repaint] { repaint.request(); }, portal_parent(window));
    CreationContext creation{ui, repaint, &file_dialogs};
    std::unique_ptr<HostApp> app = factory(creation);
    // The hook refers to the local `app`, so no input may be fed to the toolkit once `app` has
    // been reset.
    ui.set_raw_input_hook([&](std::vector<widgets::InputEvent>& batch) { app->raw_input_hook(batch); });

    // Set at the start so that the first frame is drawn without waiting for an event.
    bool need_frame = true;
    bool first = true;
    // When a widget wants the next frame at the latest; max() is "never".
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point last_frame = Clock::now();
    for (;;) {
        glfwPollEvents();
        events.looked_at = glfwGetTime();
        const Clock::time_point now = Clock::now();
        const bool has_deadline = deadline != Clock::time_point::max();
        const bool due = has_deadline && now >= deadline;
        // Taken in a statement of its own, so short-circuiting in the test below cannot skip it.
        const bool woken = repaint.take();
        if (!(need_frame || events.dirty || !events.queue.empty() || events.close_requested || due || woken)) {
            if (has_deadline) {
                // The deadline is still ahead here, since a passed one would have made `due` true,
                // so the timeout is positive.
                glfwWaitEventsTimeout(std::chrono::duration<double>(deadline - now).count());
            } else {
                glfwWaitEvents();
            }
            events.looked_at = glfwGetTime();
            // Waking up is no reason to draw by itself: the next pass polls again and repeats the
            // test, and by then a reached deadline counts as due.
            continue;
        }
        events.dirty = false;
        ui.add_input(events.queue.take());
        if (events.close_requested) {
            events.close_requested = false;
            // A close click is only a request. The loop goes on until a frame's output says to
            // close, which leaves room to refuse or to ask first.
            ui.notify_close_request();
        }
        int width = 0;
        int height = 0;
        int fb_width = 0;
        int fb_height = 0;
        glfwGetWindowSize(window, &width, &height);
        glfwGetFramebufferSize(window, &fb_width, &fb_height);
        widgets::FrameInput input;
        input.display_size = ImVec2(static_cast<float>(width), static_cast<float>(height));
        // A window without area would divide by zero, so the scale keeps its default. A width of
        // 800 over a framebuffer of 1600 gives 2.
        if (width > 0 && height > 0) {
            input.framebuffer_scale = ImVec2(static_cast<float>(fb_width) / static_cast<float>(width),
                                             static_cast<float>(fb_height) / static_cast<float>(height));
        }
        // Runs from frame start to frame start and so includes time asleep: after five idle
        // seconds the next frame sees about 5.0.
        input.delta_seconds = std::chrono::duration<double>(now - last_frame).count();
        last_frame = now;

        if (events.content_scale) {
            ui.set_content_scale(*events.content_scale);
            events.content_scale.reset();
        }
        // The GPU holds a copy of the font atlas, so a changed atlas is uploaded again before this
        // frame draws with it.
        if (ui.update_fonts()) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        ImGui_ImplOpenGL3_NewFrame();
        desktop.apply(ui.theme());
        const widgets::FrameOutput out = ui.frame(input, [&](widgets::Ui& frame_ui) {
            app->update(frame_ui);
            file_dialogs.draw(frame_ui);
        });
        glViewport(0, 0, fb_width, fb_height);
        const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        glClearColor(background.x, background.y, background.z, 1.0F);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(out.draw_data);
        // Must stay ahead of the swap: read_frame_rgb reads the back buffer, whose contents are
        // undefined afterwards.
        if (hooks.after_render) {
            hooks.after_render(fb_width, fb_height);
        }
        glfwSwapBuffers(window);
        cursors.show(window, out.cursor);
        if (first) {
            first = false;
            // Waits for the GPU, so the first-frame time covers the drawing and not just the
            // queuing of commands.
            glFinish();
            if (hooks.on_first_frame) {
                hooks.on_first_frame(StartupTimings{ms_between(start, window_ready), ms_between(window_ready, fonts_ready),
                                                    ms_between(fonts_ready, Clock::now()), cursors.all_created()});
            }
        }
        need_frame = out.repaint_now;
        // A timed request lasts for one frame; a widget that still wants it asks again. With 0.5
        // seconds requested and 30 ms spent on the frame, about 470 ms of waiting remain.
        deadline = Clock::time_point::max();
        if (out.repaint_after) {
            // Counted from the frame's start, when the widget asked, however long drawing took.
            deadline = now + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(*out.repaint_after));
        }
        if (out.close) {
            break;
        }
    }
    app->on_exit();
    app.reset();  // the application goes before the context it draws with
    repaint.close();
    return {};
}

}  // namespace

// Keeps standard exceptions from the set-up, the application or the hooks from leaving the host.
// By the time the text is returned, the guards have already closed the window and GLFW.
std::expected<void, std::string> run_host(const HostConfig& config, const AppFactory& factory, const HostHooks& hooks) {
    try {
        return run(config, factory, hooks);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Call it on the thread where the GL context is current, with the size in framebuffer pixels, as
// the after_render hook receives it.
std::vector<unsigned char> read_frame_rgb(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // By default GL pads rows to four bytes: a row of 5 pixels would take 16 bytes instead of 15
    // and the read would run past the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    // GL's rows run bottom to top.
    const std::size_t row = static_cast<std::size_t>(width) * 3;
    // Swaps rows from the outside in. With 5 rows, 0 trades with 4 and 1 with 3, and row 2 stays.
    for (int y = 0; y < height / 2; ++y) {
        std::swap_ranges(rgb.begin() + static_cast<std::ptrdiff_t>(y * row),
                         rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                         rgb.begin() + static_cast<std::ptrdiff_t>((height - 1 - y) * row));
    }
    return rgb;
}

}  // namespace ql::gui::platform
