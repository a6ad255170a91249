#include "gui/widgets/input.hpp"

#include <algorithm>
#include <cfloat>

namespace ql::gui::widgets {

namespace {

std::size_t index_of(Key key) { return static_cast<std::size_t>(key); }

bool is_arrow(Key key) {
    return key == Key::ArrowLeft || key == Key::ArrowRight || key == Key::ArrowUp || key == Key::ArrowDown;
}

// A plain press of a character key only types into the field that has the focus; any other
// press (Tab, Enter, Escape, a shortcut, AltGr) may move the focus before its text is read.
bool only_types(const KeyEvent& key) {
    const bool character = (key.key >= Key::A && key.key <= Key::Num9) || key.key == Key::Space ||
                           (key.key >= Key::Minus && key.key <= Key::Quote);
    return character && !key.mods.any_ctrl() && !key.mods.alt;
}

constexpr int kButtons = 5;

}  // namespace

std::vector<InputEvent> InputQueue::take() {
    std::vector<InputEvent> out;
    out.swap(events_);
    return out;
}

void Feeder::add(std::vector<InputEvent> events) {
    for (auto& e : events) {
        waiting_.push_back(std::move(e));
    }
}

std::vector<FedEvent> Feeder::feed(ImGuiIO& io, KeyLock lock, double frame_time) {
    std::vector<FedEvent> fed;
    std::vector<bool> key_changed(index_of(Key::Count), false);
    // Character keys let go in the frame that pressed them go up now: they were down for one.
    for (const Key key : release_next_) {
        held_[index_of(key)] = false;
        suppressed_[index_of(key)] = false;
        key_changed[index_of(key)] = true;
    }
    release_next_.clear();
    bool button_changed[kButtons] = {};
    bool any_button_changed = false;
    bool focus_may_move = false;
    bool moved = false;
    // ImGui reads Ctrl, Alt and Shift once a frame, as they are at the end of its feed. A
    // modifier let go (or pressed) after the frame's text or after a key ImGui acts on waits
    // for the next frame: the text would be dropped as typed with Ctrl held, Ctrl+A released
    // Ctrl first would reach ImGui as a plain A.
    std::optional<Modifiers> text_mods;   // when the frame's first text was fed
    std::optional<Modifiers> press_mods;  // when the frame's first key for ImGui was pressed
    const bool text_field_active = io.WantTextInput;
    while (!waiting_.empty()) {
        const InputEvent& event = waiting_.front();
        bool stop = false;
        bool release_later = false;
        if (const auto* key = std::get_if<KeyEvent>(&event)) {
            const bool tracked = key->key != Key::None && !key->repeat;
            const std::size_t i = index_of(key->key);
            // A typing key's release does not end the frame's feed: a fast typist's keys
            // would otherwise come in at one character a frame. It takes effect next frame.
            release_later = tracked && !key->pressed && key_changed[i] && held_[i] && only_types(*key);
            // A press after a click waits a frame too: the click moves the keyboard focus
            // (to another grid, say) before the key is read.
            stop = tracked && !release_later && (key_changed[i] || (key->pressed && any_button_changed));
            const auto other = [&](const std::optional<Modifiers>& then, bool shift) {
                return then && (key->mods.any_ctrl() != then->any_ctrl() || key->mods.alt != then->alt ||
                                (shift && key->mods.shift != then->shift));
            };
            stop = stop || other(text_mods, false) || other(press_mods, true);
            // A key that acts (F5 runs the console, Enter submits a form) after the frame's
            // text waits for the next frame: the application may read it before the field
            // that takes the text, and act on the text without its last characters.
            stop = stop || (text_mods && key->pressed && key->key != Key::None && !only_types(*key));
        } else if (const auto* button = std::get_if<PointerButton>(&event)) {
            // ImGui finds the hovered window before it looks at buttons: a press waits
            // for a frame that has seen the pointer where it is.
            stop = (button->button >= 0 && button->button < kButtons && button_changed[button->button]) ||
                   (button->pressed && moved);
        } else if (std::holds_alternative<PointerMove>(event)) {
            stop = any_button_changed;
        } else if (std::holds_alternative<TextEvent>(event)) {
            stop = text_field_active && focus_may_move;
        }
        if (stop) {
            break;
        }
        if (drop_next_text_) {
            drop_next_text_ = false;
            if (std::holds_alternative<TextEvent>(event)) {
                waiting_.pop_front();
                continue;
            }
        }
        FedEvent out{event};
        if (const auto* key = std::get_if<KeyEvent>(&event)) {
            mods_ = key->mods;
            if (key->key != Key::None && !only_types(*key)) {
                focus_may_move = true;
                if (key->pressed && !press_mods) {
                    press_mods = key->mods;
                }
            }
            if (key->key != Key::None && !key->repeat) {
                const std::size_t i = index_of(key->key);
                key_changed[i] = true;
                if (release_later) {
                    release_next_.push_back(key->key);
                } else {
                    held_[i] = key->pressed;
                    if (!key->pressed) {
                        suppressed_[i] = false;
                    }
                }
            }
        } else if (const auto* text = std::get_if<TextEvent>(&event)) {
            if (!text_mods) {
                text_mods = mods_;
            }
            out.char_begin = io.InputQueueCharacters.Size;
            io.AddInputCharactersUTF8(text->text.c_str());
            out.char_end = io.InputQueueCharacters.Size;
        } else if (const auto* move = std::get_if<PointerMove>(&event)) {
            io.MousePos = move->pos;
            moved = true;
        } else if (std::holds_alternative<PointerGone>(event)) {
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        } else if (const auto* button = std::get_if<PointerButton>(&event)) {
            mods_ = button->mods;
            if (button->button >= 0 && button->button < kButtons) {
                if (button->pressed) {
                    time_press(io, button->button, button->time, frame_time);
                }
                io.MouseDown[button->button] = button->pressed;
                button_changed[button->button] = true;
                any_button_changed = true;
            }
        } else if (const auto* wheel = std::get_if<Wheel>(&event)) {
            io.MouseWheelH += wheel->delta.x;
            io.MouseWheel += wheel->delta.y;
        } else if (const auto* focus = std::get_if<WindowFocus>(&event)) {
            io.AddFocusEvent(focus->focused);
            if (!focus->focused) {
                // Releases are not reported to an unfocused window: forget what was held.
                held_.assign(held_.size(), false);
                suppressed_.assign(suppressed_.size(), false);
                release_next_.clear();
                for (bool& down : io.MouseDown) {
                    down = false;
                }
                mods_ = {};
            }
        }
        fed.push_back(std::move(out));
        waiting_.pop_front();
    }
    for (std::size_t i = 1; i < held_.size(); ++i) {
        const Key key = static_cast<Key>(i);
        const bool locked = (lock.tab && key == Key::Tab) || (lock.arrows && is_arrow(key));
        io.KeysDown[i] = held_[i] && !suppressed_[i] && !locked;
    }
    io.KeyCtrl = mods_.any_ctrl();
    io.KeyShift = mods_.shift;
    io.KeyAlt = mods_.alt;
    io.KeySuper = false;
    return fed;
}

// ImGui tells a double click by the frames' clock, and the presses of one reach it at
// least two frames apart: with slow frames (software rendering, a loaded machine) no
// double click would ever count. The last click's time is set back so that ImGui sees
// the shortest interval the two presses may have had: the host reads the window system
// once a frame, so a press is only known to lie between two of its looks.
void Feeder::time_press(ImGuiIO& io, int button, std::optional<EventTime> time, double frame_time) {
    auto& last = last_press_[button];
    if (time && last) {
        io.MouseClickedTime[button] = frame_time - std::max(0.0, time->after - last->by);
    }
    last = time;
}

void Feeder::suppress(ImGuiIO& io, Key key) {
    const std::size_t i = index_of(key);
    if (held_[i]) {
        suppressed_[i] = true;
    }
    io.KeysDown[i] = false;
    io.KeysDownDuration[i] = -1.0F;
    io.KeysDownDurationPrev[i] = -1.0F;
}

void install_key_map(ImGuiIO& io) {
    const auto set = [&](ImGuiKey imgui, Key ours) { io.KeyMap[imgui] = static_cast<int>(ours); };
    set(ImGuiKey_Tab, Key::Tab);
    set(ImGuiKey_LeftArrow, Key::ArrowLeft);
    set(ImGuiKey_RightArrow, Key::ArrowRight);
    set(ImGuiKey_UpArrow, Key::ArrowUp);
    set(ImGuiKey_DownArrow, Key::ArrowDown);
    set(ImGuiKey_PageUp, Key::PageUp);
    set(ImGuiKey_PageDown, Key::PageDown);
    set(ImGuiKey_Home, Key::Home);
    set(ImGuiKey_End, Key::End);
    set(ImGuiKey_Insert, Key::Insert);
    set(ImGuiKey_Delete, Key::Delete);
    set(ImGuiKey_Backspace, Key::Backspace);
    set(ImGuiKey_Space, Key::Space);
    set(ImGuiKey_Enter, Key::Enter);
    set(ImGuiKey_Escape, Key::Escape);
    set(ImGuiKey_KeyPadEnter, Key::Enter);
    set(ImGuiKey_A, Key::A);
    set(ImGuiKey_C, Key::C);
    set(ImGuiKey_V, Key::V);
    set(ImGuiKey_X, Key::X);
    set(ImGuiKey_Y, Key::Y);
    set(ImGuiKey_Z, Key::Z);
}

bool matches(const KeyEvent& event, Modifiers mods, Key key) {
    return event.pressed && event.key == key && event.mods.any_ctrl() == mods.any_ctrl() &&
           (!mods.shift || event.mods.shift) && (!mods.alt || event.mods.alt);
}

int Keys::consume(Modifiers mods, Key key) {
    int count = 0;
    for (std::size_t i = 0; i < events_->size(); ++i) {
        FedEvent& fed = (*events_)[i];
        const auto* event = std::get_if<KeyEvent>(&fed.event);
        if (!fed.consumed && event != nullptr && matches(*event, mods, key)) {
            ++count;
            hide(i);
        }
    }
    return count;
}

int Keys::peek(Modifiers mods, Key key) const {
    int count = 0;
    for (const FedEvent& fed : *events_) {
        const auto* event = std::get_if<KeyEvent>(&fed.event);
        if (!fed.consumed && event != nullptr && matches(*event, mods, key)) {
            ++count;
        }
    }
    return count;
}

std::string Keys::typed_text() const {
    std::string text;
    for (const FedEvent& fed : *events_) {
        if (const auto* event = std::get_if<TextEvent>(&fed.event); event != nullptr && !fed.consumed) {
            text += event->text;
        }
    }
    return text;
}

namespace {

// Takes a text event's characters out of ImGui's queue and shifts the later ranges.
void drop_chars(std::vector<FedEvent>& events, std::size_t index) {
    FedEvent& fed = events[index];
    fed.consumed = true;
    const int count = fed.char_end - fed.char_begin;
    if (count <= 0) {
        return;
    }
    ImVector<ImWchar>& chars = ImGui::GetIO().InputQueueCharacters;
    if (fed.char_end <= chars.Size) {
        chars.erase(chars.Data + fed.char_begin, chars.Data + fed.char_end);
    }
    for (std::size_t j = index + 1; j < events.size(); ++j) {
        events[j].char_begin -= count;
        events[j].char_end -= count;
    }
    fed.char_end = fed.char_begin;
}

}  // namespace

void Keys::consume_text() {
    for (std::size_t i = 0; i < events_->size(); ++i) {
        if (std::holds_alternative<TextEvent>((*events_)[i].event) && !(*events_)[i].consumed) {
            drop_chars(*events_, i);
        }
    }
}

void Keys::hide(std::size_t index) {
    FedEvent& fed = (*events_)[index];
    fed.consumed = true;
    const auto& event = std::get<KeyEvent>(fed.event);
    feeder_->suppress(ImGui::GetIO(), event.key);
    // The characters a press typed follow it, before the next key event, in this frame or,
    // when the feeder held them back, in a later one.
    for (std::size_t j = index + 1; j < events_->size(); ++j) {
        const InputEvent& next = (*events_)[j].event;
        if (std::holds_alternative<KeyEvent>(next)) {
            return;
        }
        if (std::holds_alternative<TextEvent>(next) && !(*events_)[j].consumed) {
            drop_chars(*events_, j);
            return;
        }
    }
    if (event.pressed) {
        feeder_->drop_text_of_consumed_press();
    }
}

std::vector<ClipboardAction> Keys::consume_clipboard_actions() {
    std::vector<ClipboardAction> actions;
    for (std::size_t i = 0; i < events_->size(); ++i) {
        FedEvent& fed = (*events_)[i];
        const auto* event = std::get_if<KeyEvent>(&fed.event);
        if (fed.consumed || event == nullptr || !event->pressed) {
            continue;
        }
        const bool ctrl = event->mods.any_ctrl();
        const bool shift = event->mods.shift;
        std::optional<ClipboardAction> action;
        switch (event->key) {
        case Key::C: action = ctrl ? std::optional(ClipboardAction::Copy) : std::nullopt; break;
        case Key::X: action = ctrl ? std::optional(ClipboardAction::Cut) : std::nullopt; break;
        case Key::V: action = ctrl ? std::optional(ClipboardAction::Paste) : std::nullopt; break;
        case Key::Insert:
            if (ctrl && !shift) {
                action = ClipboardAction::Copy;
            } else if (shift && !ctrl) {
                action = ClipboardAction::Paste;
            }
            break;
        case Key::Delete:
            action = shift && !ctrl ? std::optional(ClipboardAction::Cut) : std::nullopt;
            break;
        case Key::Copy: action = ClipboardAction::Copy; break;
        case Key::Cut: action = ClipboardAction::Cut; break;
        case Key::Paste: action = ClipboardAction::Paste; break;
        default: break;
        }
        if (action) {
            actions.push_back(*action);
            hide(i);
        }
    }
    return actions;
}

}  // namespace ql::gui::widgets
