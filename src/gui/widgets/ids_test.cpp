#include "gui/widgets/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ql::gui::widgets {
namespace {

TEST(WidgetId, EqualPartsGiveEqualIdsWhateverTheImGuiIdStack) {
    const std::string folder = "prod/eu";
    EXPECT_EQ(WidgetId::of("folder", folder), WidgetId::of(std::string("folder"), std::string_view("prod/eu")));
    EXPECT_NE(WidgetId::of("folder", "prod/eu"), WidgetId::of("folder", "prod/us"));
    // Where a text ends matters: ("ab", "c") is not ("a", "bc").
    EXPECT_NE(WidgetId::of("ab", "c"), WidgetId::of("a", "bc"));
    EXPECT_NE(WidgetId::of("row", 1), WidgetId::of("row", 2));
    EXPECT_EQ(WidgetId::of("grid").with("scroll"), WidgetId::of("grid", "scroll"));
    EXPECT_NE(WidgetId::of("grid").with("scroll"), WidgetId::of("grid"));
    EXPECT_NE(WidgetId::of("").value(), 0U);
}

TEST(Memory, TypedSlotsAndTemporarySlotsDroppedWhenUnseen) {
    Memory memory;
    const WidgetId kept = WidgetId::of("panel", "left");
    const WidgetId temp = WidgetId::of("popup");
    memory.get<float>(kept, 1) = 280.0F;
    memory.temp<int>(temp, 1) = 7;
    EXPECT_EQ(memory.temp<int>(temp, 2), 7);
    memory.collect(5);  // seen at frame 2, kept 3 frames
    ASSERT_NE(memory.find<int>(temp), nullptr);
    memory.collect(6);
    EXPECT_EQ(memory.find<int>(temp), nullptr);
    ASSERT_NE(memory.find<float>(kept), nullptr);
    EXPECT_FLOAT_EQ(*memory.find<float>(kept), 280.0F);
    // Another type under the same id starts over rather than reinterpreting.
    EXPECT_EQ(memory.get<std::string>(kept, 7), "");
    EXPECT_EQ(memory.find<float>(kept), nullptr);
}

}  // namespace
}  // namespace ql::gui::widgets
