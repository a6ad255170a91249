#include "gui/widgets/text_field.hpp"

#include "gui/widgets/field_testing.hpp"
#include "gui/widgets/headless.hpp"

#include <gtest/gtest.h>

namespace ql::gui::widgets {
namespace {

using testing::byte_cases;
using testing::kPasted;
using testing::kTyped;

struct Field {
    explicit Field(std::string t, TextFieldOptions o = {}) : text(std::move(t)), options(std::move(o)) {}
    UiContext::Build build() {
        return [this](Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
            last = text_field(u, id, text, options);
            ImGui::End();
        };
    }
    // Focused by request, the caret at the end of the text.
    UiContext::Build open(HeadlessUi& ui) {
        UiContext::Build draw = build();
        ui.settle(draw);
        ui.context().focus().request(id);
        ui.settle(draw);
        EXPECT_TRUE(last.focused);
        ui.tap(Key::End, kCtrl);
        ui.settle(draw);
        return draw;
    }
    WidgetId id = WidgetId::of("field");
    std::string text;
    TextFieldOptions options;
    TextFieldResponse last;
};

// Every kind of field hands back the bytes it was given with what was typed and pasted
// after them: ImGui's own fields turned characters above U+FFFF into U+FFFD (and cut the
// text at a NUL byte), so a value was changed where the user never touched it.
TEST(TextField, EveryValueComesBackByteForByteWithWhatWasTypedAndPasted) {
    struct Kind {
        const char* what;
        TextFieldOptions options;
    };
    const Kind kinds[] = {
        {"one line", {}},
        {"password", {.password = true}},
        {"selected on focus", {.select_all = true}},
        {"multi-line", {.multiline = true}},
        {"multi-line box", {.multiline = true, .height = 60.0F, .tabs = true}},
    };
    for (const Kind& kind : kinds) {
        for (const auto& value : byte_cases()) {
            SCOPED_TRACE(std::string(kind.what) + ", " + value.what);
            HeadlessUi ui;
            Field f(value.text, kind.options);
            const auto draw = f.open(ui);
            EXPECT_EQ(f.text, value.text) << "taking the focus changed the text";
            testing::type_and_paste(ui, [&] { ui.settle(draw); });
            EXPECT_EQ(f.text, value.text + kTyped + kPasted);
            ui.tap(Key::Escape);
            ui.settle(draw);
            EXPECT_FALSE(f.last.focused);
            EXPECT_EQ(f.text, value.text + kTyped + kPasted);
        }
    }
}

// Bytes that are not UTF-8 are characters of their own: arrows step over one at a time, a
// delete next to them takes only what it must.
TEST(TextField, StrayBytesAreKeptThroughEditsBesideThem) {
    HeadlessUi ui;
    Field f(std::string("a\xFF\xFE\xC3\xA9z"));  // a, two stray bytes, é, z
    const auto draw = f.open(ui);
    ui.tap(Key::ArrowLeft);
    ui.tap(Key::ArrowLeft);
    ui.tap(Key::Backspace);  // the second stray byte
    ui.settle(draw);
    EXPECT_EQ(f.text, std::string("a\xFF\xC3\xA9z"));
    ui.tap(Key::Home);
    ui.tap(Key::Delete);
    ui.settle(draw);
    EXPECT_EQ(f.text, std::string("\xFF\xC3\xA9z"));
    ui.tap(Key::ArrowRight);
    ui.type("-");
    ui.settle(draw);
    EXPECT_EQ(f.text, std::string("\xFF-\xC3\xA9z"));
}

// A read-only field selects and copies its exact text and takes nothing typed or pasted;
// a password field takes text but never gives it to the clipboard.
TEST(TextField, ReadOnlyCopiesButKeepsItsTextAndAPasswordIsNeverCopied) {
    const std::string value = byte_cases().front().text;
    {
        HeadlessUi ui;
        Field f(value, {.multiline = true, .read_only = true});
        const auto draw = f.open(ui);
        ui.type("x");
        ui.tap(Key::Backspace);
        ui.settle(draw);
        ui.tap(Key::A, kCtrl);
        ui.tap(Key::C, kCtrl);
        ui.settle(draw);
        EXPECT_EQ(ui.clipboard().text, value);
        ui.tap(Key::V, kCtrl);
        ui.settle(draw);
        EXPECT_EQ(f.text, value);
    }
    {
        HeadlessUi ui;
        Field f("s3cret", {.password = true});
        const auto draw = f.open(ui);
        ui.clipboard().text = "before";
        ui.tap(Key::A, kCtrl);
        ui.tap(Key::C, kCtrl);
        ui.tap(Key::X, kCtrl);
        ui.settle(draw);
        EXPECT_EQ(ui.clipboard().text, "before");
        EXPECT_EQ(f.text, "s3cret");
    }
}

// Enter leaves a one-line field as submitted and is left for the form; in a multi-line
// field it starts a line, and Ctrl+Enter leaves it.
TEST(TextField, EnterLeavesAOneLineFieldAndStartsALineInAMultiLineOne) {
    struct Case {
        const char* what;
        TextFieldOptions options;
        Modifiers mods;
        std::string text;
        bool submitted;
    };
    const Case cases[] = {
        {"one line", {}, {}, "ab", true},
        {"multi-line", {.multiline = true}, {}, "ab\n", false},
        {"multi-line, Ctrl", {.multiline = true}, kCtrl, "ab", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessUi ui;
        Field f("ab", c.options);
        bool submitted = false;
        int enter_left = 0;
        const auto draw = [&](Ui& u) {
            f.build()(u);
            submitted |= f.last.submitted;
            enter_left += u.keys().peek(c.mods, Key::Enter);
        };
        ui.settle(draw);
        ui.context().focus().request(f.id);
        ui.settle(draw);
        ui.tap(Key::Enter, c.mods);
        ui.settle(draw);
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(submitted, c.submitted);
        EXPECT_EQ(f.last.focused, !c.submitted);
        EXPECT_EQ(enter_left > 0, c.submitted) << "the form reads the Enter that left the field";
    }
}

}  // namespace
}  // namespace ql::gui::widgets

#include "gui/widgets/theme.hpp"

namespace ql::gui::widgets {
namespace {

// In the light style a field is as white as the dialog it sits on: it is drawn with the
// style's frame outline, as the toolkit's own frames are, and the focus outline when it
// has the focus. The dark style, with no frame outline, draws none.
TEST(TextField, ALeftFieldHasTheStylesFrameOutline) {
    for (const Theme theme : {Theme::Light, Theme::Dark}) {
        HeadlessUi ui;
        apply_theme(ui.context().theme(), theme);
        std::string text = "New Connection";
        bool outlined = false;
        const auto build = [&](Ui& u) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(600, 400));
            ImGui::Begin("form", nullptr, ImGuiWindowFlags_NoDecoration);
            const ImDrawList* list = ImGui::GetWindowDrawList();
            const int before = list->VtxBuffer.Size;
            (void)text_field(u, WidgetId::of("field"), text);
            const ImU32 border = ImGui::GetColorU32(ImGuiCol_Border);
            outlined = false;
            for (int i = before; i < list->VtxBuffer.Size; ++i) {
                outlined = outlined || list->VtxBuffer[i].col == border;
            }
            ImGui::End();
        };
        ui.settle(build);
        EXPECT_EQ(outlined, theme == Theme::Light) << (theme == Theme::Light ? "light" : "dark");
    }
}

}  // namespace
}  // namespace ql::gui::widgets
