/*
 * Checks the key translation without a window, by feeding logical_key() the names GLFW would
 * report under French and German layouts. The modifier helpers are checked on plain values in the
 * same way. A last test looks at the pixels of the two cursor images drawn by the program itself.
 */
#include "gui/platform/cursors.hpp"
#include "gui/platform/glfw_input.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <map>

namespace ql::gui::platform {
namespace {

using widgets::Key;

// What GLFW names the printable keys after `setxkbmap fr` and `setxkbmap de`: the GLFW key
// is the US position, the name the character printed there.
const std::map<int, const char*> kAzerty = {
    {GLFW_KEY_Q, "a"}, {GLFW_KEY_W, "z"}, {GLFW_KEY_A, "q"},   {GLFW_KEY_Z, "w"},  {GLFW_KEY_SEMICOLON, "m"},
    {GLFW_KEY_M, ","}, {GLFW_KEY_1, "&"}, {GLFW_KEY_2, "é"},   {GLFW_KEY_COMMA, ";"}, {GLFW_KEY_PERIOD, ":"},
    {GLFW_KEY_SLASH, "!"}, {GLFW_KEY_T, "t"},
};
// "ß" takes two bytes in UTF-8, so it goes by position and gives Minus, while the slash position
// reaches Minus through its printed character.
const std::map<int, const char*> kQwertz = {
    {GLFW_KEY_Y, "z"}, {GLFW_KEY_Z, "y"}, {GLFW_KEY_MINUS, "ß"}, {GLFW_KEY_SLASH, "-"}, {GLFW_KEY_1, "1"},
};

TEST(LogicalKeys, PrintableKeysFollowTheLayoutOthersKeepTheirPosition) {
    struct Case {
        const std::map<int, const char*>* layout;
        int glfw_key;
        Key expected;
    };
    const Case cases[] = {
        {&kAzerty, GLFW_KEY_W, Key::Z},     // the US W position prints Z
        {&kAzerty, GLFW_KEY_Z, Key::W},     // the key printed W closes the tab, not undo
        {&kAzerty, GLFW_KEY_Q, Key::A},
        {&kAzerty, GLFW_KEY_A, Key::Q},
        {&kAzerty, GLFW_KEY_SEMICOLON, Key::M},
        {&kAzerty, GLFW_KEY_M, Key::Comma},
        {&kAzerty, GLFW_KEY_COMMA, Key::Semicolon},
        {&kAzerty, GLFW_KEY_PERIOD, Key::Colon},
        {&kAzerty, GLFW_KEY_SLASH, Key::Exclamationmark},
        {&kAzerty, GLFW_KEY_1, Key::Num1},  // "&": no key of ours, so the digit of that position
        {&kAzerty, GLFW_KEY_2, Key::Num2},  // "é" likewise
        {&kAzerty, GLFW_KEY_T, Key::T},
        {&kQwertz, GLFW_KEY_Y, Key::Z},
        {&kQwertz, GLFW_KEY_Z, Key::Y},
        {&kQwertz, GLFW_KEY_MINUS, Key::Minus},
        {&kQwertz, GLFW_KEY_SLASH, Key::Minus},
        {&kQwertz, GLFW_KEY_1, Key::Num1},
    };
    // at() throws when a case names a key its layout does not list, so a new case needs its entry
    // in the map as well.
    for (const Case& c : cases) {
        EXPECT_EQ(logical_key(c.glfw_key, c.layout->at(c.glfw_key)), c.expected) << "GLFW key " << c.glfw_key;
    }
    // Keys GLFW does not name.
    EXPECT_EQ(logical_key(GLFW_KEY_KP_ENTER, nullptr), Key::Enter);
    EXPECT_EQ(logical_key(GLFW_KEY_TAB, nullptr), Key::Tab);
    EXPECT_EQ(logical_key(GLFW_KEY_F25, nullptr), Key::F25);
    EXPECT_EQ(logical_key(GLFW_KEY_KP_7, nullptr), Key::Num7);
    // A printable key with no name still works, by its US position.
    EXPECT_EQ(logical_key(GLFW_KEY_W, nullptr), Key::W);
    // None is what makes the key callback drop the key.
    EXPECT_EQ(logical_key(GLFW_KEY_CAPS_LOCK, nullptr), Key::None);
}

TEST(LogicalKeys, ModifierKeysReportTheStateAfterThemselves) {
    const widgets::Modifiers none;
    const widgets::Modifiers ctrl = after_modifier_key(none, GLFW_KEY_LEFT_CONTROL, true);
    EXPECT_TRUE(ctrl.ctrl);
    EXPECT_TRUE(ctrl.command);
    // Left Ctrl was pressed and right Ctrl is released: the two share one flag, so none is left.
    // Each call returns a new value, so ctrl itself still holds Ctrl for the next check.
    EXPECT_FALSE(after_modifier_key(ctrl, GLFW_KEY_RIGHT_CONTROL, false).any_ctrl());
    EXPECT_TRUE(after_modifier_key(ctrl, GLFW_KEY_LEFT_SHIFT, true).shift);
    const widgets::Modifiers from_glfw = modifiers_of(GLFW_MOD_CONTROL | GLFW_MOD_ALT);
    EXPECT_TRUE(from_glfw.ctrl && from_glfw.alt && from_glfw.command && !from_glfw.shift);
}

// Each pixel has four bytes with the opacity in the fourth, so the loop visits bytes 3, 7, 11 and
// so on.
TEST(Cursors, OwnImagesAreOpaqueWhereDrawnAndClearAround) {
    for (const auto& image : {grab_cursor_image(), not_allowed_cursor_image()}) {
        ASSERT_EQ(image.size(), static_cast<std::size_t>(kCursorSize * kCursorSize * 4));
        int drawn = 0;
        for (std::size_t i = 3; i < image.size(); i += 4) {
            // Counts fully opaque pixels; a half-transparent edge would not add to the total.
            drawn += image[i] == 255 ? 1 : 0;
        }
        EXPECT_GT(drawn, 60);
        // Byte 3 is the opacity of the first pixel, which is a corner of the image.
        EXPECT_EQ(image[3], 0) << "corner pixel should be transparent";
    }
}

}  // namespace
}  // namespace ql::gui::platform
