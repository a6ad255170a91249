#include "gui/window.hpp"

#include "gui/app.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <exception>

namespace ql::gui {

namespace {

std::string last_glfw_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? std::string(description) : std::string("unknown window system error");
}

// Tears down in reverse order whatever was set up, however the loop ends.
struct GlfwLibrary {
    ~GlfwLibrary() { glfwTerminate(); }
};
struct GlfwWindow {
    GLFWwindow* window;
    ~GlfwWindow() { glfwDestroyWindow(window); }
};
struct ImGuiContextGuard {
    ImGuiContextGuard() { ImGui::CreateContext(); }
    ~ImGuiContextGuard() { ImGui::DestroyContext(); }
};
struct ImGuiGlfwBackend {
    bool ok;
    ~ImGuiGlfwBackend() {
        if (ok) {
            ImGui_ImplGlfw_Shutdown();
        }
    }
};
struct ImGuiGlBackend {
    bool ok;
    ~ImGuiGlBackend() {
        if (ok) {
            ImGui_ImplOpenGL3_Shutdown();
        }
    }
};

void draw_frame(GLFWwindow* window, App& app) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(background.x, background.y, background.z, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

std::expected<void, std::string> run(const NativeOptions& options, const AppCreator& create) {
    if (glfwInit() == GLFW_FALSE) {
        return std::unexpected(last_glfw_error());
    }
    GlfwLibrary library;
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    // Hidden until the size limits and the icon are set, so the window manager never
    // sees the window without them.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GlfwWindow guard{
        glfwCreateWindow(options.inner_width, options.inner_height, options.title.c_str(), nullptr, nullptr)};
    GLFWwindow* window = guard.window;
    if (window == nullptr) {
        return std::unexpected(last_glfw_error());
    }
    glfwSetWindowSizeLimits(window, options.min_inner_width, options.min_inner_height, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    if (options.icon) {
        // GLFW copies the pixels but takes a mutable pointer.
        std::vector<unsigned char> pixels = options.icon->rgba;
        GLFWimage image{options.icon->width, options.icon->height, pixels.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    ImGuiContextGuard context;
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working directory
    ImGui::StyleColorsDark();
    ImGuiGlfwBackend glfw_backend{ImGui_ImplGlfw_InitForOpenGL(window, true)};
    if (!glfw_backend.ok) {
        return std::unexpected(std::string("could not set up the window input"));
    }
    ImGuiGlBackend gl_backend{ImGui_ImplOpenGL3_Init(nullptr)};
    if (!gl_backend.ok) {
        return std::unexpected(std::string("could not set up OpenGL rendering"));
    }

    CreationContext creation{window};
    std::unique_ptr<App> app = create(creation);
    // Draw first, then sleep until the next event: an idle window uses no CPU.
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        draw_frame(window, *app);
        glfwWaitEvents();
    }
    app.reset();  // the application goes before the context it draws with
    return {};
}

}  // namespace

std::expected<void, std::string> run_native(const NativeOptions& options, const AppCreator& create) {
    try {
        return run(options, create);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace ql::gui
