/*
 * Checks the parser with byte strings and the events they must give. cases() holds one table of
 * key, mouse, paste, focus and reply bytes, and two tests walk it: one feeds a case whole, the
 * other cuts it in two at every inner byte. The remaining tests follow one InputParser through
 * states the table does not show: has_partial() around a timeout, next_reply(), a small paste cap
 * and a very long sequence. Events are read with next() after feeding, with on_timeout() in
 * between where bytes may still be waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/term/input.hpp"

namespace ql::term {
namespace {

// These helpers build presses only; the table spells out a KeyEvent where it expects Repeat or
// Release.
KeyEvent k(Key code, std::uint8_t mods = 0) { return KeyEvent{code, 0, 0, mods, KeyKind::Press}; }
KeyEvent c(char32_t ch, std::uint8_t mods = 0) { return KeyEvent{Key::Char, ch, 0, mods, KeyKind::Press}; }
KeyEvent f(std::uint8_t n, std::uint8_t mods = 0) { return KeyEvent{Key::F, 0, n, mods, KeyKind::Press}; }

// Uses a fresh parser per call, so half a sequence cannot carry over into the next case. The
// timeout settles a trailing ESC or an unfinished sequence, which would otherwise stay waiting and
// be missing from the result.
std::vector<Event> parse(std::string_view bytes, bool timeout = true) {
    InputParser p;
    p.feed(bytes);
    if (timeout) {
        p.on_timeout();
    }
    std::vector<Event> out;
    while (auto e = p.next()) {
        out.push_back(*e);
    }
    return out;
}

struct Case {
    const char* terminal;
    // A std::string rather than a char pointer, because the Ctrl+Space case is a single NUL byte,
    // where a C string would already end.
    std::string bytes;
    // In order of arrival; an empty list means that the bytes must give no event at all.
    std::vector<Event> want;
};

// The modifier parameter is 1 plus the KeyMod bits: 5 is 1 + kCtrl, and 6 is 1 + kShift + kCtrl.
// In the kitty form a number after a colon gives the kind, so 5:2 is Ctrl with Repeat and 1:3 is
// no modifier with Release.
const std::vector<Case>& cases() {
    // Mouse positions are sent from 1 and expected from 0, so 10;5 becomes column 9, row 4. In SGR
    // button codes 16 adds Ctrl and 32 adds motion: 18 is button 2 with Ctrl, 32 a left drag, and
    // 35 motion with no button, which yields nothing. X10 sends each value plus 32 as one byte:
    // the space is button 0 and "!" (33) is position 1, hence 0.
    static const std::vector<Case> all = {
        // Legacy bytes every terminal sends.
        {"any", "a", {c(U'a')}},
        {"any", "T", {c(U'T', kShift)}},
        {"any", "\r", {k(Key::Enter)}},
        {"any", "\t", {k(Key::Tab)}},
        {"any", "\x7f", {k(Key::Backspace)}},
        {"any", "\x08", {k(Key::Backspace)}},
        {"any", "\x03", {c(U'c', kCtrl)}},
        {"any", std::string("\0", 1), {c(U' ', kCtrl)}},
        {"any", "\x1c\x1f", {c(U'4', kCtrl), c(U'7', kCtrl)}},
        {"any", "é中", {c(U'é'), c(U'中')}},
        {"any", "\x1bx", {c(U'x', kAlt)}},
        {"any", "\x1b\r", {k(Key::Enter, kAlt)}},
        {"any", "\xE2\x28", {c(U'\uFFFD'), c(U'(')}},
        // xterm and tmux.
        {"xterm", "\x1b[A\x1b[1;5B\x1b[1;2C\x1b[1;3D", {k(Key::Up), k(Key::Down, kCtrl), k(Key::Right, kShift), k(Key::Left, kAlt)}},
        {"xterm", "\x1bOA\x1bOH\x1bOF", {k(Key::Up), k(Key::Home), k(Key::End)}},
        {"xterm", "\x1b[H\x1b[F\x1b[2~\x1b[3;5~\x1b[5~\x1b[6~", {k(Key::Home), k(Key::End), k(Key::Insert), k(Key::Delete, kCtrl), k(Key::PageUp), k(Key::PageDown)}},
        {"xterm", "\x1bOP\x1b[1;2Q\x1b[15~\x1b[17;2~\x1b[24~", {f(1), f(2, kShift), f(5), f(6, kShift), f(12)}},
        {"xterm", "\x1b[Z", {k(Key::BackTab, kShift)}},
        {"tmux", "\x1b[1~\x1b[4~", {k(Key::Home), k(Key::End)}},
        // xterm modifyOtherKeys and the kitty protocol.
        {"mOK", "\x1b[27;5;13~\x1b[27;5;9~\x1b[27;6;9~", {k(Key::Enter, kCtrl), k(Key::Tab, kCtrl), k(Key::Tab, kCtrl | kShift)}},
        {"kitty", "\x1b[13;5u\x1b[32;5u\x1b[49;5u\x1b[9;6u\x1b[27u", {k(Key::Enter, kCtrl), c(U' ', kCtrl), c(U'1', kCtrl), k(Key::Tab, kCtrl | kShift), k(Key::Esc)}},
        {"kitty", "\x1b[97;1:3u", {KeyEvent{Key::Char, U'a', 0, 0, KeyKind::Release}}},
        {"kitty", "\x1b[97;5:2u", {KeyEvent{Key::Char, U'a', 0, kCtrl, KeyKind::Repeat}}},
        // rxvt.
        {"rxvt", "\x1b[a\x1bOd\x1b[2$\x1b[3^\x1b[7~\x1b[8~", {k(Key::Up, kShift), k(Key::Left, kCtrl), k(Key::Insert, kShift), k(Key::Delete, kCtrl), k(Key::Home), k(Key::End)}},
        {"rxvt", "\x1b\x1b[A", {k(Key::Esc), k(Key::Up)}},
        // The linux console.
        {"linux", "\x1b[[A\x1b[[E", {f(1), f(5)}},
        // Mouse: SGR, urxvt, X10; motion without a button is dropped.
        {"sgr", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<64;1;1M\x1b[<65;2;3M\x1b[<32;4;4M\x1b[<35;4;4M",
         {MouseEvent{MouseKind::Down, 0, 9, 4, 0}, MouseEvent{MouseKind::Up, 0, 9, 4, 0},
          MouseEvent{MouseKind::ScrollUp, 0, 0, 0, 0}, MouseEvent{MouseKind::ScrollDown, 0, 1, 2, 0},
          MouseEvent{MouseKind::Drag, 0, 3, 3, 0}}},
        {"sgr", "\x1b[<18;3;3M", {MouseEvent{MouseKind::Down, 2, 2, 2, kCtrl}}},
        {"urxvt", "\x1b[32;10;5M\x1b[35;10;5M", {MouseEvent{MouseKind::Down, 0, 9, 4, 0}, MouseEvent{MouseKind::Up, 0, 9, 4, 0}}},
        {"x10", "\x1b[M !!", {MouseEvent{MouseKind::Down, 0, 0, 0, 0}}},
        // Paste arrives whole, as text; line ends become "\n".
        {"paste", "\x1b[200~q\tx\r\ny\x1b[201~z", {PasteEvent{"q\tx\ny", false}, c(U'z')}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        // Replies to our queries are never keys; unknown reports are dropped.
        {"replies", "\x1b[?1u\x1b[?62;22c\x1b[12;40R\x1b[>0;276;0c", {}},
    };
    return all;
}

TEST(InputParser, DecodesEveryTerminalsKeyForms) {
    for (const auto& tc : cases()) {
        EXPECT_EQ(parse(tc.bytes), tc.want) << tc.terminal << ": " << testing::PrintToString(tc.bytes);
    }
}

TEST(InputParser, EverySplitPointGivesTheSameEvents) {
    for (const auto& tc : cases()) {
        // Both pieces are never empty, so one-byte cases run no round here. The cuts also fall
        // inside UTF-8 characters and inside the paste marks.
        for (std::size_t cut = 1; cut < tc.bytes.size(); ++cut) {
            InputParser p;
            p.feed(tc.bytes.substr(0, cut));
            p.feed(tc.bytes.substr(cut));
            // There is no timeout between the two pieces: a cut right after ESC must not produce
            // an Esc key.
            p.on_timeout();
            std::vector<Event> got;
            while (auto e = p.next()) {
                got.push_back(*e);
            }
            EXPECT_EQ(got, tc.want) << tc.terminal << " cut at " << cut;
        }
    }
}

TEST(InputParser, LoneEscapeWaitsForTheTimeout) {
    InputParser p;
    p.feed("\x1b");
    EXPECT_FALSE(p.next());
    EXPECT_TRUE(p.has_partial());
    p.on_timeout();
    EXPECT_EQ(p.next(), Event{k(Key::Esc)});
    EXPECT_FALSE(p.has_partial());
    // Half a sequence at the timeout is read as typed keys.
    p.feed("\x1b[1;");
    // The four waiting bytes turn into three keys: ESC joins the "[" after it as Alt+[, then "1"
    // and ";" follow as plain characters.
    p.on_timeout();
    std::vector<Event> got;
    while (auto e = p.next()) {
        got.push_back(*e);
    }
    EXPECT_EQ(got, (std::vector<Event>{c(U'[', kAlt), c(U'1'), c(U';')}));
}

TEST(InputParser, RepliesAreKeptApartFromKeys) {
    InputParser p;
    p.feed("a\x1b[?1u\x1b[?62;22cb");
    EXPECT_EQ(p.next(), Event{c(U'a')});
    EXPECT_EQ(p.next(), Event{c(U'b')});
    EXPECT_EQ(p.next_reply(), (Reply{Reply::Kind::KeyboardFlags, 1}));
    EXPECT_EQ(p.next_reply(), (Reply{Reply::Kind::DeviceAttributes, 62}));
}

TEST(InputParser, APasteIsCappedAndAPastedQIsNeverAKey) {
    InputParser p(ParserOptions{true, 8});
    p.feed("\x1b[200~");
    // One round is 3 bytes, "q" 1 and "é" 2. Two rounds make 6, the next "q" makes 7, and another
    // "é" would need 9 of the 8 allowed, so the kept text is 7 bytes long.
    for (int i = 0; i < 100; ++i) {
        p.feed("qé");
    }
    p.feed("\x1b[201~");
    auto e = p.next();
    ASSERT_TRUE(e);
    const auto* paste = std::get_if<PasteEvent>(&*e);
    ASSERT_NE(paste, nullptr);
    EXPECT_TRUE(paste->truncated);
    EXPECT_EQ(paste->text, "qéqéq");  // cut on a character boundary
    EXPECT_FALSE(p.next());
}

TEST(InputParser, OverlongSequencesAreDroppedNotBuffered) {
    InputParser p;
    // What the digits themselves turn into is left open; the test only asks that the "x" behind
    // them still arrives last and that nothing stays waiting.
    p.feed("\x1b[" + std::string(1000, '1') + "~x");
    p.on_timeout();
    std::vector<Event> got;
    while (auto e = p.next()) {
        got.push_back(*e);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Event{c(U'x')});
    EXPECT_FALSE(p.has_partial());
}

}  // namespace
}  // namespace ql::term
