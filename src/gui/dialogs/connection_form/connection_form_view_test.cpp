// The connection form's fields keep what they are given byte for byte, the password too.
#include "gui/dialogs/connection_form/connection_form_view.hpp"

#include "gui/dialogs/frame/frame_testing.hpp"
#include "gui/widgets/field_testing.hpp"

#include <gtest/gtest.h>

namespace ql::gui {
namespace {

namespace wt = widgets::testing;

TEST(ConnectionFormFields, NameHostUserAndPasswordAddToTheirValueByteForByte) {
    using Member = std::string dialogs::ConnectionForm::*;
    const std::pair<const char*, Member> fields[] = {
        {"name", &dialogs::ConnectionForm::name},
        {"host", &dialogs::ConnectionForm::host},
        {"username", &dialogs::ConnectionForm::username},
        {"password", &dialogs::ConnectionForm::password},
    };
    for (const auto& [id, member] : fields) {
        // Every field runs through every case with a new HeadlessUi and a new form, so no focus,
        // cursor or text carries over from the round before.
        for (const auto& value : wt::byte_cases()) {
            SCOPED_TRACE(std::string(id) + ", " + value.what);
            widgets::HeadlessUi ui;
            dialogs::ConnectionForm form;
            form.*member = value.text;
            const auto draw = [&](widgets::Ui& u) {
                (void)draw_in_layer(u, [&](ModalContext& c) {
                    connection_form(c, form);
                    return FrameResult{};
                });
            };
            ui.settle(draw);
            // The id must come out the same as the one the form gives this field; if the two drift
            // apart, the focus assertion below stops the test before anything is typed.
            const auto field = widgets::WidgetId::of("conn_form", std::string_view(id));
            ui.context().focus().request(field);
            ui.settle(draw);
            ASSERT_TRUE(ui.context().focus().has(field));
            // The cursor goes behind the existing value first, because the final check expects the
            // typed text and then the pasted text after it.
            ui.tap(widgets::Key::End);
            ui.settle(draw);
            wt::type_and_paste(ui, [&] { ui.settle(draw); });
            EXPECT_EQ(form.*member, value.text + wt::kTyped + wt::kPasted);
        }
    }
}

}  // namespace
}  // namespace ql::gui
