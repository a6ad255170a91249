// The text fields of the dialogs keep a value's bytes, whatever they hold, and add only what
// is typed and pasted: ImGui's own fields changed characters above U+FFFF, so "Modifier le
// document" wrote back a field the user never touched.
#include "gui/dialogs/document_editor/document_editor_view.hpp"
#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/dialogs/mongo_index/mongo_index_view.hpp"
#include "gui/dialogs/nosql_forms/nosql_forms_view.hpp"
#include "gui/dialogs/structure/structure.hpp"
#include "gui/widgets/field_testing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ql::gui::dialogs {
namespace {

namespace wt = widgets::testing;

// Draws `show` over `dialog`; the field `id` is asked for, its caret put at the end, then
// typed and pasted into.
template <typename Dialog, typename Show>
void edit_field(widgets::HeadlessUi& ui, Dialog& dialog, Show show, const char* id) {
    const auto draw = [&](widgets::Ui& u) {
        (void)draw_in_layer(u, [&](ModalContext& c) { return FrameResult(show(c, dialog)); });
    };
    ui.settle(draw);
    ui.context().focus().request(widgets::WidgetId::of(id));
    ui.settle(draw);
    ASSERT_TRUE(ui.context().focus().has(widgets::WidgetId::of(id)));
    ui.tap(widgets::Key::End, widgets::kCtrl);
    ui.settle(draw);
    wt::type_and_paste(ui, [&] { ui.settle(draw); });
}

TEST(DialogFields, EveryFieldAddsToItsValueByteForByte) {
    using Run = std::function<std::string(widgets::HeadlessUi&, const std::string&)>;
    // Each opens its dialog with the value in one field, edits that field and gives it back.
    const auto index_frame = [](ModalContext& c, MongoIndexDialog& d) { return show_mongo_index(c, d).cancel
                                                                                 ? FrameResult::of(FRAME_CANCEL)
                                                                                 : FrameResult{}; };
    const std::pair<const char*, Run> fields[] = {
        {"document editor",
         [](auto& ui, const std::string& v) {
             auto d = new_document_modal("m", "shop", "users", 1);
             d.text = v;
             edit_field(ui, d, show_document_editor, "document_editor");
             return d.text;
         }},
        {"new key name",
         [](auto& ui, const std::string& v) {
             auto d = new_key_dialog_state("r", 0);
             d.name = v;
             edit_field(ui, d, show_new_key, "new_key_name");
             return d.name;
         }},
        {"new key value",
         [](auto& ui, const std::string& v) {
             auto d = new_key_dialog_state("r", 0);
             d.value = v;
             edit_field(ui, d, show_new_key, "new_key_value");
             return d.value;
         }},
        {"rename",
         [](auto& ui, const std::string& v) {
             auto d = open_rename_key_dialog("r", 0, "k");
             d.text = v;
             edit_field(ui, d, show_name_input, "modal_name_input");
             return d.text;
         }},
        {"index filter",
         [&](auto& ui, const std::string& v) {
             auto d = new_index_dialog("m", "shop", "users");
             d.partial_filter = v;
             edit_field(ui, d, index_frame, "mongo_index_filter");
             return d.partial_filter;
         }},
    };
    for (const auto& [what, run] : fields) {
        for (const auto& value : wt::byte_cases()) {
            SCOPED_TRACE(std::string(what) + ", " + value.what);
            widgets::HeadlessUi ui;
            EXPECT_EQ(run(ui, value.text), value.text + wt::kTyped + wt::kPasted);
        }
    }
}

}  // namespace
}  // namespace ql::gui::dialogs
