// For the tests of the window's text fields: values a field must keep byte for byte, and
// the edit every field test makes on them.
#pragma once

#include "gui/widgets/headless.hpp"

#include <string>
#include <vector>

namespace ql::gui::widgets::testing {

struct ByteCase {
    const char* what;
    std::string text;
};

// Characters above U+FFFF (ImGui's 16-bit fields turned them into U+FFFD), a joined emoji,
// CJK, combining marks, and bytes that are not UTF-8 at all (kept, shown escaped).
inline const std::vector<ByteCase>& byte_cases() {
    static const std::vector<ByteCase> cases = {
        {"emoji", "Bienvenue \xE2\x80\x94 \xE6\xAC\xA2\xE8\xBF\x8E \xF0\x9F\x8E\x89"},
        {"joined emoji", "famille \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ok"},
        {"cjk", "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD \xE6\xB8\x8B\xE8\xB0\xB7\xE5\x8C\xBA"},
        {"combining marks", "Cafe\xCC\x81 na\xCC\x88ive"},
        {"invalid utf-8", "ok\xFF\xFE-\xC3(-\xED\xA0\x80-\xF0\x9F\x8E"},
        {"nul byte", std::string("a\0b", 3)},
    };
    return cases;
}

// What the edit adds: typed text (one emoji as typed) and a pasted emoji.
inline constexpr const char* kTyped = " !\xF0\x9F\x9A\x80";
inline constexpr const char* kPasted = "\xF0\x9F\x8E\x89";

// Types `kTyped` and pastes `kPasted` into the field that has the focus; `settle` draws
// frames until the input has landed.
template <typename Settle>
void type_and_paste(HeadlessUi& ui, Settle settle) {
    ui.type(kTyped);
    settle();
    ui.clipboard().text = kPasted;
    ui.tap(Key::V, kCtrl);
    settle();
}

}  // namespace ql::gui::widgets::testing
