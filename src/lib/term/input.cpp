/*
 * Turns the raw bytes a terminal sends into key, mouse, paste and focus events, and into replies
 * to queries. `feed` appends to `buf_`, and `decode` consumes from `pos_` one item at a time,
 * filling two queues that `next` and `next_reply` drain. An item cut off at the end of the buffer
 * leaves `pos_` where it was, to be read again from its start when more bytes come or when
 * `on_timeout` forces a decision. After a paste start marker, bytes skip key decoding and collect
 * in `paste_` until the end marker.
 */
#include "lib/term/input.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace ql::term {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longest run of parameter and intermediate bytes we accept before giving a sequence up.
constexpr std::size_t kMaxSequence = 64;

KeyEvent key(Key code, std::uint8_t mods = 0) { return KeyEvent{code, 0, 0, mods, KeyKind::Press}; }
KeyEvent chr(char32_t ch, std::uint8_t mods = 0) { return KeyEvent{Key::Char, ch, 0, mods, KeyKind::Press}; }
KeyEvent fkey(std::uint8_t n, std::uint8_t mods = 0) { return KeyEvent{Key::F, 0, n, mods, KeyKind::Press}; }

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8, read as Alt).
std::uint8_t mods_from_param(unsigned p) {
    // 0 is what a missing number parses to and 1 means no modifier, so both give none; this also
    // keeps p - 1 from wrapping.
    if (p < 2) {
        return 0;
    }
    const unsigned bits = p - 1;
    // The three low bits are copied as they are, so `kShift`, `kAlt` and `kCtrl` have to be 1, 2
    // and 4. A parameter of 6 gives bits 5: Shift and Ctrl.
    std::uint8_t m = static_cast<std::uint8_t>(bits & 7);
    if ((bits & 8) != 0) {
        m |= kAlt;
    }
    return m;
}

// A key given by its code point (modifyOtherKeys and the kitty protocol).
std::optional<KeyEvent> key_from_code(unsigned cp, std::uint8_t mods) {
    // These keys carry control codes, so they are picked out before the range check below, which
    // refuses everything under 32.
    switch (cp) {
        case 13:
            return key(Key::Enter, mods);
        case 9:
            return key(Key::Tab, mods);
        case 27:
            return key(Key::Esc, mods);
        case 8:
        case 127:
            return key(Key::Backspace, mods);
        default:
            break;
    }
    // The kitty protocol's private-use codes name keypad and media keys we do not use.
    if (cp < 32 || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF) || cp > 0x10FFFF) {
        // Surrogates and values past the end of Unicode are no characters either. With no value
        // returned, the caller emits nothing and the sequence is swallowed.
        return std::nullopt;
    }
    return chr(static_cast<char32_t>(cp), mods);
}

std::optional<KeyEvent> tilde_key(unsigned code, std::uint8_t mods) {
    switch (code) {
        case 1:
        case 7:
            return key(Key::Home, mods);
        case 2:
            return key(Key::Insert, mods);
        case 3:
            return key(Key::Delete, mods);
        case 4:
        case 8:
            return key(Key::End, mods);
        case 5:
            return key(Key::PageUp, mods);
        case 6:
            return key(Key::PageDown, mods);
        case 11: case 12: case 13: case 14: case 15:
            return fkey(static_cast<std::uint8_t>(code - 10), mods);
        // The numbering skips 16 and 22, so the offset grows by one after each gap: 15 is F5, 17
        // is F6, 21 is F10 and 23 is F11.
        case 17: case 18: case 19: case 20: case 21:
            return fkey(static_cast<std::uint8_t>(code - 11), mods);
        case 23: case 24:
            return fkey(static_cast<std::uint8_t>(code - 12), mods);
        default:
            return std::nullopt;
    }
}

// Shared by the CSI and SS3 decoders; rxvt's lower-case arrows are raised to upper case before
// they get here.
std::optional<KeyEvent> letter_key(char final_byte, std::uint8_t mods) {
    switch (final_byte) {
        case 'A': return key(Key::Up, mods);
        case 'B': return key(Key::Down, mods);
        case 'C': return key(Key::Right, mods);
        case 'D': return key(Key::Left, mods);
        case 'H': return key(Key::Home, mods);
        case 'F': return key(Key::End, mods);
        case 'P': return fkey(1, mods);
        case 'Q': return fkey(2, mods);
        case 'R': return fkey(3, mods);
        case 'S': return fkey(4, mods);
        case 'M': return key(Key::Enter, mods);  // keypad Enter in application mode
        default: return std::nullopt;
    }
}

// Splits "a;b:c;d" into the numbers before each ':' (sub-parameters go to `subs`).
struct Params {
    // `subs[i]` belongs to `main[i]`; the two vectors grow together and have the same size.
    std::vector<unsigned> main;
    std::vector<std::vector<unsigned>> subs;
};

// "1;5:3" gives main {1, 5} and subs {{}, {3}}. Both vectors start with one entry, so `front()`
// and `back()` are valid even for an empty string, and an omitted number reads as 0.
Params parse_params(std::string_view s) {
    Params p;
    p.main.push_back(0);
    p.subs.emplace_back();
    bool in_sub = false;
    for (const char c : s) {
        if (c == ';') {
            p.main.push_back(0);
            p.subs.emplace_back();
            in_sub = false;
        } else if (c == ':') {
            p.subs.back().push_back(0);
            in_sub = true;
        } else if (c >= '0' && c <= '9') {
            unsigned& v = in_sub ? p.subs.back().back() : p.main.back();
            // Digits after the value has passed 100000 are ignored, so it stays at or below
            // 1000009 and cannot overflow.
            v = v > 100000 ? v : v * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return p;
}

// A mouse report's button code (xterm's bits: 0-2 button or release, 4 Shift, 8 Alt,
// 16 Ctrl, 32 motion, 64 wheel) at a 1-based cell. `released` comes from the SGR final.
MouseEvent mouse_from_code(unsigned code, unsigned col1, unsigned row1, std::optional<bool> released) {
    MouseEvent m;
    // Cells become 0-based here. A reported 0 is taken as the first cell, and large values are
    // capped before narrowing so that they do not wrap to a small column.
    m.col = static_cast<std::uint16_t>(std::min(col1 > 0 ? col1 - 1 : 0u, 65535u));
    m.row = static_cast<std::uint16_t>(std::min(row1 > 0 ? row1 - 1 : 0u, 65535u));
    m.mods = static_cast<std::uint8_t>(((code & 4) != 0 ? kShift : 0) | ((code & 8) != 0 ? kAlt : 0) |
                                       ((code & 16) != 0 ? kCtrl : 0));
    const unsigned low = code & 3;
    // The wheel and motion bits are tested before press and release because they change what the
    // two low bits mean: 65 is 64 + 1, a scroll down, not a press of button 1.
    if ((code & 64) != 0) {
        constexpr MouseKind kWheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                        MouseKind::ScrollRight};
        m.kind = kWheel[low];
    } else if ((code & 32) != 0) {
        // During motion a low value of 3 means no button is held: 35 is a plain move, 32 a drag
        // with button 0.
        m.kind = low == 3 ? MouseKind::Moved : MouseKind::Drag;
        m.button = static_cast<std::uint8_t>(low == 3 ? 0 : low);
    } else if (released) {
        m.kind = *released ? MouseKind::Up : MouseKind::Down;
        m.button = static_cast<std::uint8_t>(low);
    } else {
        // The older encodings report a release as button 3, without saying which.
        m.kind = low == 3 ? MouseKind::Up : MouseKind::Down;
        m.button = static_cast<std::uint8_t>(low == 3 ? 0 : low);
    }
    return m;
}

}  // namespace

void InputParser::emit(Event e) {
    // Every event passes through here, so this one test is enough to drop plain motion; drags are
    // still reported.
    if (const auto* m = std::get_if<MouseEvent>(&e); m != nullptr && m->kind == MouseKind::Moved && options_.drop_motion) {
        return;
    }
    events_.push_back(std::move(e));
}

void InputParser::feed(std::string_view bytes) {
    buf_.append(bytes);
    // Not forced: an escape or a character cut off at the end of these bytes may be completed by
    // the next call.
    decode(false);
}

std::optional<Event> InputParser::next() {
    if (events_.empty()) {
        return std::nullopt;
    }
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<Reply> InputParser::next_reply() {
    if (replies_.empty()) {
        return std::nullopt;
    }
    Reply r = replies_.front();
    replies_.pop_front();
    return r;
}

// Tells the caller that bytes are waiting for `on_timeout` to settle them. Bytes held back during
// a paste do not count, since a timeout does nothing there.
bool InputParser::has_partial() const { return !in_paste_ && pos_ < buf_.size(); }

void InputParser::on_timeout() {
    if (!in_paste_) {
        decode(true);
    }
}

void InputParser::take_paste() {
    // Whatever the end marker could still be starting is kept back.
    const std::size_t found = buf_.find(kPasteEnd, pos_);
    // Without a marker, the last 5 bytes stay unread, one less than the marker's 6, so a marker
    // split between two feeds is still found. The outer `max` keeps the end from falling behind
    // `pos_` when fewer than 5 bytes are unread.
    const std::size_t end = found != std::string::npos
                                ? found
                                : std::max(pos_, buf_.size() >= kPasteEnd.size() - 1
                                                     ? buf_.size() - (kPasteEnd.size() - 1)
                                                     : std::size_t{0});
    // The inner `min` keeps the unsigned subtraction from wrapping.
    const std::size_t room = options_.paste_cap - std::min(options_.paste_cap, paste_.size());
    const std::size_t n = end - pos_;
    paste_.append(buf_, pos_, std::min(n, room));
    paste_truncated_ = paste_truncated_ || n > room;
    // Bytes beyond the cap are consumed as well, so the search for the end marker goes on. With a
    // cap of 10 and 8 bytes held, 5 new ones add 2 and set the truncated flag.
    pos_ = end;
    if (found == std::string::npos) {
        return;
    }
    pos_ += kPasteEnd.size();
    in_paste_ = false;
    if (paste_truncated_) {
        // The cut may have split a character: drop its lead bytes.
        std::size_t cut = paste_.size();
        // Steps back over continuation bytes to the lead byte, and the resize then removes both:
        // 'a', 0xC3, 0xA9 becomes 'a'. Text that ends in ASCII is left as it is.
        while (cut > 0 && (static_cast<unsigned char>(paste_[cut - 1]) & 0xC0) == 0x80) {
            --cut;
        }
        if (cut > 0 && static_cast<unsigned char>(paste_[cut - 1]) >= 0xC0) {
            paste_.resize(cut - 1);
        }
    }
    std::string text;
    text.reserve(paste_.size());
    for (std::size_t i = 0; i < paste_.size(); ++i) {
        // CR LF and a lone CR both become one line feed: "a\r\nb\rc" turns into "a\nb\nc".
        if (paste_[i] == '\r') {
            text += '\n';
            if (i + 1 < paste_.size() && paste_[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += paste_[i];
        }
    }
    // An empty paste still gives an event. The text and the flag are cleared afterwards so that
    // the next paste starts afresh.
    emit(PasteEvent{base::utf8_lossy(text), paste_truncated_});
    paste_.clear();
    paste_truncated_ = false;
}

void InputParser::decode(bool force) {
    while (true) {
        if (in_paste_) {
            take_paste();
            // Still in the paste means its end has not arrived. Otherwise the loop goes on, as
            // keys may follow the marker in the same bytes.
            if (in_paste_) {
                break;
            }
            continue;
        }
        if (pos_ >= buf_.size()) {
            break;
        }
        if (decode_one(force) == Step::Partial) {
            break;
        }
    }
    // Keep the buffer small: drop what has been decoded.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 4096)) {
        // Erasing shifts every index, so it is done only here, when no decoding step holds a
        // position. A short decoded prefix before a partial sequence may stay until it exceeds
        // 4096 bytes.
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

// Needs `pos_` below the buffer's size, which `decode` checks. Done means `pos_` has moved on;
// Partial means nothing was consumed or emitted.
InputParser::Step InputParser::decode_one(bool force) {
    const auto b = static_cast<unsigned char>(buf_[pos_]);
    if (b != 0x1B) {
        return decode_plain(pos_, 0, 0, force);
    }
    // A lone ESC may be the Escape key or the start of a sequence; only the timeout can tell them
    // apart.
    if (pos_ + 1 >= buf_.size()) {
        if (!force) {
            return Step::Partial;
        }
        emit(key(Key::Esc));
        pos_ += 1;
        return Step::Done;
    }
    const char c = buf_[pos_ + 1];
    if (c == '[') {
        return decode_csi(pos_ + 2, force);
    }
    if (c == 'O') {
        return decode_ss3(pos_ + 2, force);
    }
    if (c == '\x1b') {
        // ESC ESC: the first is the Escape key; the second starts afresh.
        emit(key(Key::Esc));
        pos_ += 1;
        return Step::Done;
    }
    // ESC before any other byte means Alt with that key. If the character after it is incomplete,
    // `pos_` still points at the ESC, so Alt is not lost.
    return decode_plain(pos_ + 1, kAlt, 1, force);
}

InputParser::Step InputParser::decode_plain(std::size_t at, std::uint8_t mods, std::size_t prefix, bool force) {
    const auto b = static_cast<unsigned char>(buf_[at]);
    std::size_t len = 1;
    KeyEvent k;
    if (b == 0x0D) {
        k = key(Key::Enter, mods);
    } else if (b == 0x09) {
        k = key(Key::Tab, mods);
    } else if (b == 0x7F || b == 0x08) {
        k = key(Key::Backspace, mods);
    } else if (b == 0x00) {
        k = chr(U' ', mods | kCtrl);
    } else if (b >= 0x1C && b <= 0x1F) {
        // 0x1C to 0x1F become Ctrl+4 to Ctrl+7.
        k = chr(static_cast<char32_t>(U'4' + (b - 0x1C)), mods | kCtrl);
    } else if (b < 0x20) {
        // What is left is 0x01 to 0x1A, Ctrl+A to Ctrl+Z, reported as lower-case letters.
        k = chr(static_cast<char32_t>(U'a' + (b - 1)), mods | kCtrl);
    } else if (b < 0x80) {
        // Only capital letters gain Shift; a symbol such as '!' arrives without it.
        k = chr(b, static_cast<std::uint8_t>(mods | (b >= 'A' && b <= 'Z' ? kShift : 0)));
    } else {
        char32_t cp = 0;
        bool truncated = false;
        len = base::decode_utf8(buf_, at, cp, truncated);
        // A character split between two feeds waits for its remaining bytes unless the timeout
        // forces it.
        if (truncated && !force) {
            return Step::Partial;
        }
        k = chr(cp, mods);
    }
    emit(k);
    pos_ = at + len;
    (void)prefix;
    return Step::Done;
}

InputParser::Step InputParser::decode_ss3(std::size_t start, bool force) {
    std::size_t i = start;
    while (i < buf_.size() && i - start < 8 && ((buf_[i] >= '0' && buf_[i] <= '9') || buf_[i] == ';')) {
        ++i;
    }
    if (i >= buf_.size()) {
        if (!force) {
            return Step::Partial;
        }
        // The same event `decode_plain` gives for ESC and a capital O. Digits already scanned are
        // not consumed and will be read as typed.
        emit(chr(U'O', kAlt | kShift));
        pos_ = start;
        return Step::Done;
    }
    const char f = buf_[i];
    const Params p = parse_params(std::string_view(buf_).substr(start, i - start));
    // Taking the last number accepts both "5A" and "1;5A" as Ctrl+Up.
    std::uint8_t mods = mods_from_param(p.main.back());
    std::optional<KeyEvent> k;
    if (f >= 'a' && f <= 'd') {
        // rxvt: Ctrl with the arrows.
        k = letter_key(static_cast<char>(f - 'a' + 'A'), kCtrl);
    } else {
        k = letter_key(f, mods);
    }
    if (!k) {
        // Not a key we know: Alt+O, then the rest as typed.
        emit(chr(U'O', kAlt | kShift));
        pos_ = start;
        return Step::Done;
    }
    emit(*k);
    pos_ = i + 1;
    return Step::Done;
}

InputParser::Step InputParser::decode_csi(std::size_t start, bool force) {
    const auto give_up = [&] {
        // Not a sequence: "ESC [" was Alt+[, the rest is read as typed.
        emit(chr(U'[', kAlt));
        pos_ = start;
        return Step::Done;
    };
    if (start >= buf_.size()) {
        return force ? give_up() : Step::Partial;
    }
    // X10 mouse: CSI M and three raw bytes.
    if (buf_[start] == 'M') {
        // The three bytes are raw and may look like anything, so they are taken before the scan
        // below, which would stop at the 'M' and leave them to be read as typed keys.
        if (start + 4 > buf_.size()) {
            return force ? give_up() : Step::Partial;
        }
        const unsigned cb = static_cast<unsigned char>(buf_[start + 1]);
        const unsigned cx = static_cast<unsigned char>(buf_[start + 2]);
        const unsigned cy = static_cast<unsigned char>(buf_[start + 3]);
        pos_ = start + 4;
        // Each value is sent with 32 added and cells count from 1, so 33 is the first column.
        // Smaller values would wrap in the subtraction; such a report is consumed without an
        // event.
        if (cb < 32 || cx < 33 || cy < 33) {
            return Step::Done;
        }
        emit(mouse_from_code(cb - 32, cx - 32, cy - 32, std::nullopt));
        return Step::Done;
    }
    std::size_t i = start;
    while (i < buf_.size()) {
        const auto c = static_cast<unsigned char>(buf_[i]);
        if (c >= 0x40 && c <= 0x7E) {
            break;
        }
        // rxvt ends shifted keys with '$', an intermediate byte elsewhere.
        if (c == '$' && i > start) {
            break;
        }
        // A byte outside 0x20 to 0x3F, such as a line feed or another ESC, cannot be part of a
        // sequence that has not reached its final byte.
        if (c < 0x20 || c > 0x3F) {
            return give_up();
        }
        if (i - start >= kMaxSequence) {
            // Too long to be anything we read: drop it whole.
            pos_ = i;
            return Step::Done;
        }
        ++i;
    }
    if (i >= buf_.size()) {
        return force ? give_up() : Step::Partial;
    }
    const char f = buf_[i];
    const std::string_view body = std::string_view(buf_).substr(start, i - start);
    const char lead = body.empty() ? '\0' : body.front();
    const bool private_marker = lead == '<' || lead == '?' || lead == '>' || lead == '=';
    const Params p = parse_params(private_marker ? body.substr(1) : body);
    std::size_t end = i + 1;

    // Linux console: CSI [ A … E are F1 … F5.
    if (f == '[' && body.empty()) {
        // The '[' is itself in the final-byte range, so the scan stopped there with an empty body
        // and the letter is one byte further on.
        if (i + 1 >= buf_.size()) {
            return force ? give_up() : Step::Partial;
        }
        const char g = buf_[i + 1];
        pos_ = i + 2;
        if (g >= 'A' && g <= 'E') {
            emit(fkey(static_cast<std::uint8_t>(g - 'A' + 1)));
        }
        return Step::Done;
    }
    // From here on the sequence is consumed whatever it turns out to be; an unknown one vanishes
    // instead of appearing as typed text.
    pos_ = end;
    if (lead == '<' && (f == 'M' || f == 'm')) {
        if (p.main.size() < 3) {
            return Step::Done;
        }
        // "<0;5;3M" is button 0 pressed at column 4, row 2, counted from 0; a final 'm' is its
        // release.
        emit(mouse_from_code(p.main[0], p.main[1], p.main[2], f == 'm'));
        return Step::Done;
    }
    if (lead == '?' && f == 'c') {
        replies_.push_back(Reply{Reply::Kind::DeviceAttributes, p.main.front()});
        return Step::Done;
    }
    if (lead == '?' && f == 'u') {
        replies_.push_back(Reply{Reply::Kind::KeyboardFlags, p.main.front()});
        return Step::Done;
    }
    if (private_marker) {
        return Step::Done;  // some other report: not a key
    }
    // urxvt mouse (1015): CSI b;x;y M with b offset by 32.
    if (f == 'M' && p.main.size() == 3) {
        emit(mouse_from_code(p.main[0] >= 32 ? p.main[0] - 32 : 0, p.main[1], p.main[2], std::nullopt));
        return Step::Done;
    }
    const unsigned first = p.main.front();
    // In "1;5A" the second number, 5, gives Ctrl, and the final letter gives Up.
    const std::uint8_t mods = p.main.size() >= 2 ? mods_from_param(p.main[1]) : 0;
    switch (f) {
        case '~': {
            if (first == 200) {
                // The loop in `decode` sees this flag on its next turn and passes the bytes that
                // follow to `take_paste`.
                in_paste_ = true;
                return Step::Done;
            }
            // Here the modifier comes before the key code: "27;5;105~" is Ctrl+I, distinct from
            // the Tab that byte 0x09 gives.
            if (first == 27 && p.main.size() >= 3) {
                if (auto k = key_from_code(p.main[2], mods_from_param(p.main[1]))) {
                    emit(*k);
                }
                return Step::Done;
            }
            if (auto k = tilde_key(first, mods)) {
                emit(*k);
            }
            return Step::Done;
        }
        case '$':
        case '^':
        case '@': {
            // rxvt: '$' Shift, '^' Ctrl, '@' Ctrl+Shift.
            const std::uint8_t m = f == '$'   ? std::uint8_t{kShift}
                                   : f == '^' ? std::uint8_t{kCtrl}
                                              : static_cast<std::uint8_t>(kCtrl | kShift);
            if (auto k = tilde_key(first, m)) {
                emit(*k);
            }
            return Step::Done;
        }
        case 'u': {
            // The event type is the first sub-parameter of the modifiers: "97;5:3u" is the release
            // of Ctrl+A. Without one it counts as a press.
            const unsigned event = p.subs.size() >= 2 && !p.subs[1].empty() ? p.subs[1][0] : 1;
            if (auto k = key_from_code(first, p.main.size() >= 2 ? mods_from_param(p.main[1]) : 0)) {
                k->kind = event == 2 ? KeyKind::Repeat : event == 3 ? KeyKind::Release : KeyKind::Press;
                emit(*k);
            }
            return Step::Done;
        }
        case 'Z':
            emit(key(Key::BackTab, static_cast<std::uint8_t>(kShift | mods)));
            return Step::Done;
        case 'I':
            emit(FocusEvent{true});
            return Step::Done;
        case 'O':
            emit(FocusEvent{false});
            return Step::Done;
        case 'a': case 'b': case 'c': case 'd':
            // rxvt: Shift with the arrows.
            if (body.empty()) {
                // Dereferenced without a test because 'a' to 'd' map to 'A' to 'D', and
                // `letter_key` knows all four.
                emit(*letter_key(static_cast<char>(f - 'a' + 'A'), kShift));
            }
            return Step::Done;
        default:
            break;
    }
    // A position report (CSI row;col R) is not F3: only "1;mods" or nothing is a key.
    if (f == 'R' && !(body.empty() || first == 1)) {
        return Step::Done;
    }
    if (auto k = letter_key(f, mods)) {
        emit(*k);
    }
    (void)end;
    return Step::Done;
}

}  // namespace ql::term
