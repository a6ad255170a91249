#include "gui/widgets/text_field.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>
#include <imgui_stdlib.h>

namespace ql::gui::widgets {
namespace {

TEST(Feeder, TapInsideOneFrameIsDownForOneFrameThenUp) {
    HeadlessUi ui;
    ui.tap(Key::A);
    std::vector<bool> down;
    std::vector<bool> pressed;
    for (int i = 0; i < 3; ++i) {
        ui.frame([&](Ui&) {
            down.push_back(ImGui::IsKeyDown(static_cast<int>(Key::A)));
            pressed.push_back(ImGui::IsKeyPressed(static_cast<int>(Key::A)));
        });
    }
    EXPECT_EQ(down, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(pressed, (std::vector<bool>{true, false, false}));
}

TEST(Feeder, FiveQuickTapsAllReachImGuiAndTheFrameAsksForMore) {
    HeadlessUi ui;
    for (int i = 0; i < 5; ++i) {
        ui.tap(Key::B);
    }
    int presses = 0;
    int frames = 0;
    bool more = true;
    while (more && frames < 20) {
        ++frames;
        more = ui.frame([&](Ui&) { presses += ImGui::IsKeyPressed(static_cast<int>(Key::B), false) ? 1 : 0; })
                   .repaint_now;
    }
    EXPECT_EQ(presses, 5);
}

TEST(Feeder, ClickInsideOneFrameReachesAButton) {
    HeadlessUi ui;
    int clicks = 0;
    const auto build = [&](Ui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        if (ImGui::Button("Bouton", ImVec2(100, 30))) {
            ++clicks;
        }
        ImGui::End();
    };
    ui.frame(build);
    ui.click(ImVec2(40, 40));
    ui.settle(build);
    EXPECT_EQ(clicks, 1);
}

// A key typed right after a click (within one slow frame) is read after the click, so it
// goes to what the click gave the focus to.
TEST(Feeder, KeyPressedWithAClickWaitsForTheFrameAfterIt) {
    HeadlessUi ui;
    ui.move({10, 10});
    ui.frame([](Ui&) {});
    ui.button(0, true);
    ui.key(Key::V, true, kCtrl);
    std::vector<std::pair<bool, int>> seen;  // (button down, V presses) per frame
    for (int i = 0; i < 3; ++i) {
        ui.frame([&](Ui& u) { seen.emplace_back(ImGui::IsMouseDown(0), u.keys().peek(kCtrl, Key::V)); });
    }
    EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 1}, {true, 0}}));
}

// Two text fields in a window, the first focused by `open`.
struct TwoFields {
    WidgetId first_id = WidgetId::of("first");
    WidgetId second_id = WidgetId::of("second");
    std::string first;
    std::string second;
    UiContext::Build build() {
        return [this](Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::Begin("form");
            text_field(u, first_id, first);
            text_field(u, second_id, second);
            ImGui::End();
        };
    }
    UiContext::Build open(HeadlessUi& ui) {
        UiContext::Build draw = build();
        ui.context().focus().request(first_id);
        ui.settle(draw);
        EXPECT_TRUE(ui.context().focus().has(first_id));
        return draw;
    }
};

// Keystrokes as the window system sends them: press, its character, release. Capitals and
// ':' come with Shift, '€' with AltGr (Ctrl+Alt), '\t' is Tab, '^' and a letter is Ctrl
// held down around that letter, '~' and a letter the same with Ctrl let go first.
void keystrokes(HeadlessUi& ui, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '^' || c == '~') && i + 1 < text.size()) {
            const Key letter = letter_key(static_cast<char>(text[++i] - 'a' + 'A'));
            ui.key(Key::None, true, kCtrl);
            ui.key(letter, true, kCtrl);
            if (c == '~') {
                ui.key(Key::None, false, {});
                ui.key(letter, false, {});
            } else {
                ui.key(letter, false, kCtrl);
                ui.key(Key::None, false, {});
            }
            continue;
        }
        Key key = Key::None;
        Modifiers mods;
        std::string typed(1, c);
        if (c >= 'a' && c <= 'z') {
            key = letter_key(static_cast<char>(c - 'a' + 'A'));
        } else if (c >= 'A' && c <= 'Z') {
            key = letter_key(c);
            mods = kShift;
        } else if (c >= '0' && c <= '9') {
            key = digit_key(c - '0');
        } else if (c == ':') {
            key = Key::Semicolon;
            mods = kShift;
        } else if (c == ' ') {
            key = Key::Space;
        } else if (c == '\t') {
            key = Key::Tab;
            typed.clear();
        } else if (text.substr(i).starts_with("€")) {
            key = Key::E;
            mods = Modifiers{.alt = true, .ctrl = true, .command = true};
            typed = "€";
            i += typed.size() - 1;
        }
        ASSERT_NE(key, Key::None) << "no key for " << c;
        ui.key(key, true, mods);
        if (!typed.empty()) {
            ui.type(typed);
        }
        ui.key(key, false, mods);
    }
}

// A burst of keystrokes queued while one slow frame was drawn: every character reaches the
// field in order. Different keys share a frame; only a key pressed again within the burst
// waits for a frame that shows it up. It once took a frame per character, which left a
// fast typist's text trailing seconds behind a slow window. Keys that may move the focus
// still hold the text after them back for the next field, AltGr text still arrives, and
// text followed by a Ctrl shortcut is not read as typed with Ctrl held (ImGui drops that),
// nor the shortcut as a plain letter when Ctrl was let go first within the frame.
TEST(Feeder, TypingFasterThanTheFramesLosesNothingAndKeepsUp) {
    struct Case {
        const char* typed;
        std::string first;
        std::string second;
        int most_frames;
        std::string copied;
    };
    const std::vector<Case> cases = {
        {"qwerty", "qwerty", "", 1, ""},
        {"app:user:1", "app:user:1", "", 5, ""},
        {"hello world", "hello world", "", 5, ""},
        {"Quiet Lighthouse 2026", "Quiet Lighthouse 2026", "", 10, ""},
        {"db\tadmin", "db", "admin", 4, ""},
        {"prix 5€ net", "prix 5€ net", "", 5, ""},
        {"abc^a^c", "abc", "", 4, "abc"},
        {"abc~a~c", "abc", "", 4, "abc"},
    };
    for (const auto& c : cases) {
        HeadlessUi ui;
        TwoFields form;
        const auto build = form.open(ui);
        keystrokes(ui, c.typed);
        int frames = 0;
        while (frames < 40 && (form.first != c.first || form.second != c.second)) {
            ui.frame(build);
            ++frames;
        }
        ui.settle(build);
        EXPECT_EQ(form.first, c.first) << c.typed;
        EXPECT_EQ(form.second, c.second) << c.typed;
        EXPECT_LE(frames, c.most_frames) << c.typed;
        EXPECT_EQ(ui.clipboard().text, c.copied) << c.typed;
    }
}

// A shortcut typed right after text, both read within one slow frame: the application reads
// the shortcut before the field it acts on has taken the text. It once ran "select 2 as"
// for "select 2 as b" and F5.
TEST(Feeder, AShortcutAfterTypedTextActsOnTheWholeText) {
    struct Case {
        const char* what;
        Key key;
        Modifiers mods;
    };
    const Case cases[] = {{"F5", Key::F5, kNoMods}, {"Ctrl+Enter", Key::Enter, kCtrl}, {"Escape", Key::Escape, kNoMods}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui;
        TwoFields form;
        std::optional<std::string> at_shortcut;
        const UiContext::Build fields = form.open(ui);
        const auto build = [&](Ui& u) {
            if (u.keys().consume(c.mods, c.key) > 0) {
                at_shortcut = form.first;
            }
            fields(u);
        };
        keystrokes(ui, "as b");
        ui.key(Key::None, true, c.mods);
        ui.key(c.key, true, c.mods);
        ui.key(c.key, false, c.mods);
        ui.key(Key::None, false, {});
        ui.settle(build);
        EXPECT_EQ(form.first, "as b");
        EXPECT_EQ(at_shortcut, std::optional<std::string>("as b"));
    }
}

// The presses of a double click reach ImGui at least two frames apart; with slow frames
// that alone once took longer than a double click may last. What counts is when the
// presses came: the click count ImGui reports for each press, by frame length and the
// presses' times (absent times: ImGui's own frame clock decides).
TEST(Feeder, ClickCountsFollowWhenThePressesCameNotHowLongTheFramesTook) {
    using Time = std::optional<EventTime>;
    const auto at = [](double t) { return Time(EventTime{t, t}); };
    struct Case {
        const char* what;
        double frame_seconds;
        std::vector<Time> presses;
        std::vector<int> counts;
    };
    const std::vector<Case> cases = {
        {"slow frames, presses 80 ms apart", 0.2, {at(1.0), at(1.08)}, {1, 2}},
        {"slow frames, three quick presses", 0.2, {at(1.0), at(1.08), at(1.16)}, {1, 2, 3}},
        // Read by the host one slow frame apart: they may have come 80 ms apart.
        {"presses read at two looks 0.32 s apart", 0.32, {EventTime{0.7, 1.0}, EventTime{1.0, 1.32}}, {1, 2}},
        {"fast frames, presses half a second apart", 1.0 / 60.0, {at(1.0), at(1.5)}, {1, 1}},
        {"a press long after a double click starts again", 0.2, {at(1.0), at(1.08), at(3.0)}, {1, 2, 1}},
        {"no times, fast frames", 1.0 / 60.0, {std::nullopt, std::nullopt}, {1, 2}},
    };
    for (const auto& c : cases) {
        HeadlessUi ui;
        ui.set_frame_seconds(c.frame_seconds);
        ui.move({10, 10});
        ui.frame([](Ui&) {});
        std::vector<int> counts;
        const auto build = [&](Ui&) {
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                counts.push_back(ImGui::GetMouseClickedCount(ImGuiMouseButton_Left));
            }
        };
        for (const auto& time : c.presses) {
            ui.send(PointerButton{0, true, {}, time});
            ui.send(PointerButton{0, false, {}, time});
        }
        ui.settle(build, 20);
        EXPECT_EQ(counts, c.counts) << c.what;
    }
}

TEST(Keys, RepeatsCountAsPresses) {
    HeadlessUi ui;
    ui.key(Key::Tab, true, kCtrl);
    ui.key(Key::Tab, true, kCtrl, true);
    ui.key(Key::Tab, true, kCtrl, true);
    int steps = 0;
    ui.frame([&](Ui& u) { steps = u.keys().consume(kCtrl, Key::Tab); });
    EXPECT_EQ(steps, 3);
}

TEST(Keys, MatchingRuleCtrlExactShiftAndAltOnlyWhenNamed) {
    struct Case {
        Modifiers pattern;
        Key key;
        Modifiers event_mods;
        Key event_key;
        bool pressed;
        bool match;
    };
    const Modifiers ctrl_alt{.alt = true, .ctrl = true, .command = true};
    const Case cases[] = {
        {kCtrl, Key::T, kCtrl, Key::T, true, true},
        {kCtrl, Key::T, kCtrlShift, Key::T, true, true},       // extra Shift ignored
        {kCtrl, Key::T, ctrl_alt, Key::T, true, true},         // extra Alt ignored
        {kCtrl, Key::T, kNoMods, Key::T, true, false},         // Ctrl missing
        {kNoMods, Key::Enter, kCtrl, Key::Enter, true, false}, // Ctrl present but not named
        {kNoMods, Key::Enter, kShift, Key::Enter, true, true},
        {kCtrlShift, Key::Tab, kCtrl, Key::Tab, true, false},  // named Shift missing
        {kCtrl, Key::T, kCtrl, Key::T, false, false},          // a release
        {kCtrl, Key::T, kCtrl, Key::W, true, false},
        {Modifiers{.command = true}, Key::S, kCtrl, Key::S, true, true},
    };
    for (const Case& c : cases) {
        const KeyEvent event{c.event_key, c.pressed, false, c.event_mods};
        EXPECT_EQ(matches(event, c.pattern, c.key), c.match)
            << static_cast<int>(c.key) << " ctrl=" << c.pattern.ctrl << " shift=" << c.pattern.shift;
    }
}

TEST(Keys, ConsumedEnterNeverReachesALaterTextField) {
    HeadlessUi ui;
    std::string text = "abc";
    bool submitted = false;
    int consumed = 0;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        if (u.pass() == 1) {
            ImGui::SetKeyboardFocusHere();
        }
        consumed += u.keys().consume(kNoMods, Key::Enter);
        submitted |= ImGui::InputText("##field", &text, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::End();
    };
    ui.frame(build);
    ui.frame(build);
    ASSERT_TRUE(ImGui::IsAnyItemActive());
    ui.tap(Key::Enter);
    ui.settle(build);
    EXPECT_EQ(consumed, 1);
    EXPECT_FALSE(submitted);
    EXPECT_TRUE(ImGui::IsAnyItemActive()) << "Enter ended the field";
}

TEST(Keys, ConsumedSpaceDropsItsCharacterButOtherTextArrives) {
    HeadlessUi ui;
    std::string text;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        if (u.pass() == 1) {
            ImGui::SetKeyboardFocusHere();
        }
        u.keys().consume(kNoMods, Key::Space);
        ImGui::InputText("##field", &text);
        ImGui::End();
    };
    ui.frame(build);
    ui.frame(build);
    ui.key(Key::X, true);
    ui.type("x");
    ui.key(Key::X, false);
    ui.key(Key::Space, true);
    ui.type(" ");
    ui.key(Key::Space, false);
    ui.type("€");
    ui.settle(build);
    EXPECT_EQ(text, "x€");
}

TEST(Keys, ClipboardActionsFromTheirShortcutsAndPasteCarriesTheText) {
    HeadlessUi ui;
    ui.clipboard().text = "collé";
    ui.tap(Key::C, kCtrl);
    ui.tap(Key::Insert, kShift);
    ui.tap(Key::Delete, kShift);
    ui.tap(Key::Insert, kCtrl);
    ui.tap(Key::Delete);  // plain Delete is no clipboard action
    std::vector<ClipboardEvent> events;
    ui.settle([&](Ui& u) {
        for (auto& e : u.clipboard_events()) {
            events.push_back(e);
        }
    });
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(events[0].action, ClipboardAction::Copy);
    EXPECT_EQ(events[1].action, ClipboardAction::Paste);
    EXPECT_EQ(events[1].text, "collé");
    EXPECT_EQ(events[2].action, ClipboardAction::Cut);
    EXPECT_EQ(events[3].action, ClipboardAction::Copy);
}

TEST(Keys, RawInputHookRemovesEventsBeforeAnyWidget) {
    HeadlessUi ui;
    int removed = 0;
    ui.context().set_raw_input_hook([&](std::vector<InputEvent>& events) {
        std::erase_if(events, [&](const InputEvent& e) {
            const auto* k = std::get_if<KeyEvent>(&e);
            if (k != nullptr && k->key == Key::Tab && k->mods.ctrl) {
                removed += k->pressed ? 1 : 0;
                return true;
            }
            return false;
        });
    });
    ui.tap(Key::Tab, kCtrl);
    ui.tap(Key::Tab, kCtrlShift);
    bool seen = false;
    ui.settle([&](Ui& u) { seen |= u.keys().peek(kCtrl, Key::Tab) > 0 || ImGui::IsKeyDown(static_cast<int>(Key::Tab)); });
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(seen);
}

TEST(Focus, LockedTabStaysWithTheFocusedWidgetAndNeverMovesImGuiFocus) {
    HeadlessUi ui;
    const WidgetId grid = WidgetId::of("grid");
    std::string a;
    std::string b;
    int grid_tabs = 0;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        ImGui::InputText("##a", &a);
        ImGui::InputText("##b", &b);
        if (u.focus().requested(grid)) {
            u.focus().claim(grid);
        }
        if (u.focus().has(grid)) {
            grid_tabs += u.keys().consume(kNoMods, Key::Tab);
            u.focus().lock(grid, KeyLock{.tab = true});
        }
        ImGui::End();
    };
    ui.frame(build);
    ui.context().focus().request(grid);
    ui.frame(build);
    ui.tap(Key::Tab);
    ui.settle(build);
    EXPECT_EQ(grid_tabs, 1);
    EXPECT_FALSE(ImGui::IsAnyItemActive()) << "Tab moved into a text field";
    EXPECT_TRUE(ui.context().focus().has(grid));
    // Arrows locked too: ImGui never sees them, our widget still does.
    bool imgui_saw_down = false;
    int grid_downs = 0;
    const auto build_arrows = [&](Ui& u) {
        // Read before anything is consumed: what ImGui's NewFrame already acted on.
        imgui_saw_down |= ImGui::IsKeyDown(static_cast<int>(Key::ArrowDown));
        build(u);
        if (u.focus().has(grid)) {
            u.focus().lock(grid, KeyLock{.tab = true, .arrows = true});
            grid_downs += u.keys().consume(kNoMods, Key::ArrowDown);
        }
    };
    ui.settle(build_arrows);
    ui.tap(Key::ArrowDown);
    ui.settle(build_arrows);
    EXPECT_EQ(grid_downs, 1);
    EXPECT_FALSE(imgui_saw_down);
    // A click on empty space drops the focus.
    ui.click(ImVec2(600, 600));
    ui.settle(build);
    EXPECT_FALSE(ui.context().focus().any());
}

TEST(Close, CancelledCloseKeepsTheWindowAndRequestCloseComesBackNextFrame) {
    HeadlessUi ui;
    ui.press_close();
    bool seen = false;
    FrameOutput out = ui.frame([&](Ui& u) {
        seen = u.close_requested();
        u.cancel_close();
    });
    EXPECT_TRUE(seen);
    EXPECT_FALSE(out.close);
    out = ui.frame([&](Ui& u) {
        EXPECT_FALSE(u.close_requested());
        u.request_close();
    });
    EXPECT_FALSE(out.close);
    EXPECT_TRUE(out.repaint_now);
    out = ui.frame([&](Ui& u) { EXPECT_TRUE(u.close_requested()); });
    EXPECT_TRUE(out.close);
}

TEST(Repaint, IdleFramesAskForNothingAndTheNearestDeadlineWins) {
    HeadlessUi ui;
    ui.settle([](Ui&) {});
    FrameOutput out = ui.frame([](Ui&) {});
    EXPECT_FALSE(out.repaint_now);
    EXPECT_FALSE(out.repaint_after.has_value());
    out = ui.frame([](Ui& u) {
        u.repaint_after(2.0);
        u.repaint_after(0.5);
        u.repaint_after(1.0);
    });
    ASSERT_TRUE(out.repaint_after.has_value());
    EXPECT_DOUBLE_EQ(*out.repaint_after, 0.5);
}

// A keystroke comes as its press, its character and its release. The feeder may spread them
// over frames: text typed with AltGr ("}" on a French keyboard) or after Enter waits a frame
// while a text field is active, as such a key may move the focus. What a frame works out
// before its widgets (a parse of the text, a button enabled by it) must be drawn again after
// the last event read, or the window shows it one keystroke behind until other input comes.
TEST(Repaint, FramesFollowTheLastEventReadNotTheBatchArrival) {
    const Modifiers altgr{.alt = true, .ctrl = true, .command = true};
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"a plain letter", {KeyEvent{Key::A, true, false, {}}, TextEvent{"a"}, KeyEvent{Key::A, false, false, {}}}, "a"},
        {"AltGr+= on a French keyboard",
         {KeyEvent{Key::Equals, true, false, altgr}, TextEvent{"}"}, KeyEvent{Key::Equals, false, false, altgr}},
         "}"},
        {"AltGr+E, still held",
         {KeyEvent{Key::E, true, false, altgr}, TextEvent{"€"}},
         "€"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui;
        const WidgetId id = WidgetId::of("document");
        std::string text;
        std::string before_field;
        const auto build = [&](Ui& u) {
            before_field = text;
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::Begin("w");
            (void)text_field(u, id, text, {.width = 300});
            ImGui::End();
        };
        ui.context().focus().request(id);
        ui.settle(build);
        ASSERT_TRUE(ui.context().focus().has(id));
        for (const InputEvent& event : c.events) {
            ui.send(event);
        }
        ui.settle(build);
        EXPECT_EQ(text, c.typed);
        EXPECT_EQ(before_field, c.typed) << "the last frame drawn was worked out before the character arrived";
    }
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(TextField, RequestedFocusTypingEscapeKeepsTextAndEnterLeavesAsSubmitted) {
    HeadlessUi ui;
    const WidgetId id = WidgetId::of("filter");
    std::string text;
    TextFieldResponse last;
    bool submitted = false;
    bool lost = false;
    const auto build = [&](Ui& u) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("w");
        last = text_field(u, id, text, {.hint = "Filtre", .width = 300});
        submitted |= last.submitted;
        lost |= last.lost_focus;
        ImGui::End();
    };
    ui.settle(build);
    EXPECT_FALSE(last.focused);
    ui.context().focus().request(id);
    ui.settle(build);
    ASSERT_TRUE(last.focused);
    EXPECT_TRUE(ui.context().focus().has(id));
    ui.type("id > 5");
    ui.tap(Key::Escape);
    ui.settle(build);
    EXPECT_EQ(text, "id > 5") << "Escape reverted the text";
    EXPECT_FALSE(last.focused);
    EXPECT_TRUE(lost);
    EXPECT_FALSE(submitted);
    EXPECT_FALSE(ui.context().focus().any());

    // Clicked into again: the cursor goes where the click was (the end), nothing selected.
    ui.click(ImVec2(250, 40));
    ui.settle(build);
    ASSERT_TRUE(last.focused);
    ui.type("0");
    ui.tap(Key::Enter);
    ui.settle(build);
    EXPECT_EQ(text, "id > 50");
    EXPECT_TRUE(submitted);
    EXPECT_FALSE(ui.context().focus().has(id));
}

}  // namespace
}  // namespace ql::gui::widgets

namespace ql::gui::widgets {
namespace {

TEST(TextField, TabMovesToTheNextFieldWhenNoWidgetKeepsIt) {
    HeadlessUi ui;
    TwoFields form;
    const auto build = form.open(ui);
    ui.type("db");
    ui.tap(Key::Tab);
    ui.type("admin");
    ui.settle(build);
    EXPECT_TRUE(ui.context().focus().has(form.second_id));
    EXPECT_EQ(form.first, "db");
    EXPECT_EQ(form.second, "admin");
}

}  // namespace
}  // namespace ql::gui::widgets
