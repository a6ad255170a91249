/*
 * Builds the seven pointer shapes once, in the constructor, and switches between them by enum
 * value. Five come from GLFW's standard set; two are drawn pixel by pixel into RGBA buffers
 * through put() and turned into cursors by custom(). show() remembers the last shape, so GLFW is
 * called only on a change. GLFW must be initialised before construction and still be at
 * destruction.
 */
#include "gui/platform/cursors.hpp"

#include <GLFW/glfw3.h>

#include <cmath>

namespace ql::gui::platform {

namespace {

// Pixels outside the image are dropped; a drawn one becomes opaque, while untouched ones keep
// alpha 0. Pixel (1, 2) starts at byte (2 * 24 + 1) * 4 = 196.
void put(std::vector<unsigned char>& px, int x, int y, unsigned char v) {
    if (x < 0 || y < 0 || x >= kCursorSize || y >= kCursorSize) {
        return;
    }
    unsigned char* p = &px[static_cast<std::size_t>((y * kCursorSize + x) * 4)];
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
}

GLFWcursor* custom(const std::vector<unsigned char>& pixels) {
    // GLFWimage wants a non-const pointer, hence the copy; it may go on return because GLFW copies
    // the pixels.
    std::vector<unsigned char> copy = pixels;
    GLFWimage image{kCursorSize, kCursorSize, copy.data()};
    return glfwCreateCursor(&image, kCursorSize / 2, kCursorSize / 2);
}

}  // namespace

std::vector<unsigned char> not_allowed_cursor_image() {
    std::vector<unsigned char> px(static_cast<std::size_t>(kCursorSize * kCursorSize * 4), 0);
    const float c = (kCursorSize - 1) / 2.0F;
    for (int y = 0; y < kCursorSize; ++y) {
        for (int x = 0; x < kCursorSize; ++x) {
            const float dx = x - c;
            const float dy = y - c;
            const float r = std::sqrt(dx * dx + dy * dy);
            const bool ring = r >= 7.5F && r <= 10.5F;
            const bool bar = std::fabs(dx - dy) <= 2.0F && r <= 9.0F;  // top-left to bottom-right
            // Along row 11, x = 0 (r about 11.51) stays transparent, 1 is white, 2 to 4 are black,
            // 5 is white and 6 is transparent again.
            if (ring || bar) {
                put(px, x, y, 0);
            } else if (r <= 11.5F && (r >= 6.5F || std::fabs(dx - dy) <= 3.0F)) {
                put(px, x, y, 255);  // white edge so it shows on dark and light
            }
        }
    }
    return px;
}

std::vector<unsigned char> grab_cursor_image() {
    std::vector<unsigned char> px(static_cast<std::size_t>(kCursorSize * kCursorSize * 4), 0);
    // A closed fist: a rounded block of knuckles over a palm, black with a white outline.
    for (int y = 5; y < 20; ++y) {
        for (int x = 4; x < 20; ++x) {
            // Leaves a 2 by 2 block transparent at each corner to round the shape.
            const bool corner = (y < 7 || y > 17) && (x < 6 || x > 17);
            if (corner) {
                continue;
            }
            const bool edge = y == 5 || y == 19 || x == 4 || x == 19;
            const bool knuckle_line = y < 11 && (x == 8 || x == 12 || x == 16);
            put(px, x, y, edge ? 0 : (knuckle_line ? 0 : 255));
        }
    }
    return px;
}

Cursors::Cursors() {
    cursors_[static_cast<int>(widgets::Cursor::Arrow)] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
    cursors_[static_cast<int>(widgets::Cursor::Text)] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
    cursors_[static_cast<int>(widgets::Cursor::ResizeHorizontal)] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
    cursors_[static_cast<int>(widgets::Cursor::ResizeVertical)] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
    cursors_[static_cast<int>(widgets::Cursor::Hand)] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    cursors_[static_cast<int>(widgets::Cursor::Grab)] = custom(grab_cursor_image());
    cursors_[static_cast<int>(widgets::Cursor::NotAllowed)] = custom(not_allowed_cursor_image());
}

Cursors::~Cursors() {
    for (GLFWcursor* c : cursors_) {
        if (c != nullptr) {
            glfwDestroyCursor(c);
        }
    }
}

bool Cursors::all_created() const {
    for (GLFWcursor* c : cursors_) {
        if (c == nullptr) {
            return false;
        }
    }
    return true;
}

void Cursors::show(GLFWwindow* window, widgets::Cursor cursor) {
    // shown_ starts as Arrow, a new window's default, so a first request for Arrow makes no call.
    if (cursor == shown_) {
        return;
    }
    shown_ = cursor;
    // A slot left null by a failed creation makes GLFW show its default arrow.
    glfwSetCursor(window, cursors_[static_cast<int>(cursor)]);
}

}  // namespace ql::gui::platform
