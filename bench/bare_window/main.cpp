// The least a window can do before its first frame: a GLFW window with the same OpenGL
// context as the program's (3.2 core), cleared to grey and shown, then kept open until it
// is ended. The start-up benchmark measures it beside the program, on the same display in
// the same run: what the window system and the driver cost, which is not ours to shorten.
#include <GLFW/glfw3.h>

int main() {
    if (glfwInit() == GLFW_FALSE) {
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(1280, 800, "bare", nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    while (glfwWindowShouldClose(window) == GLFW_FALSE) {
        glClearColor(0.2F, 0.2F, 0.2F, 1.0F);
        glClear(GL_COLOR_BUFFER_BIT);
        glfwSwapBuffers(window);
        glfwWaitEvents();
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
