// Random edit sequences on the editor's model: the text stays valid UTF-8, the caret and
// the anchor stay on character boundaries, and undoing everything gives the start text back.
#include "gui/widgets/text_model.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace ql::gui::widgets::editor;

namespace {

void check(const std::string& text, const EditState& state) {
    if (sanitize_utf8(text) != text) std::abort();
    for (std::size_t p : {state.sel.anchor, state.sel.cursor}) {
        if (p > text.size() || !is_utf8_boundary(text, p)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = "SELECT é, '€' FROM t;\n\t-- 😀\n";
    const std::string start = text;
    EditState state;
    std::size_t i = 0;
    auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        TextModel m(text, state);
        const std::uint8_t op = byte();
        const bool flag = (op & 0x80U) != 0;
        switch (op % 14) {
            case 0: m.set_cursor(byte() * 7U % (text.size() + 3), flag); break;
            case 1: m.move_left(flag, (op & 0x40U) != 0); break;
            case 2: m.move_right(flag, (op & 0x40U) != 0); break;
            case 3: flag ? m.move_home(true) : m.move_end(false); break;
            case 4: {
                const std::size_t n = byte() % 6;
                std::string s(reinterpret_cast<const char*>(data + i), std::min(n, size - i));
                i += s.size();
                m.type(s);
                break;
            }
            case 5: m.backspace(flag); break;
            case 6: m.delete_forward(flag); break;
            case 7: m.undo(); break;
            case 8: m.redo(); break;
            case 9: m.select_word_at(byte() * 5U % (text.size() + 1)); break;
            case 10: m.select_line_at(byte() * 5U % (text.size() + 1)); break;
            case 11: {
                const std::size_t a = byte() * 3U;
                m.replace(a, a + byte() % 9, flag ? "\xF0\x9F" : "ab\n");
                break;
            }
            case 12: m.select_all(); break;
            default: m.insert(std::string(1, static_cast<char>(byte()))); break;
        }
        check(text, state);
    }
    TextModel m(text, state);
    while (m.undo()) check(text, state);
    // The history may have been cut at its limit; only a full history must give the start back.
    if (state.undo.empty() && state.redo.size() < kUndoLimit && text != start) std::abort();
    return 0;
}
