#include "updater/updater.hpp"

#include <gtest/gtest.h>

namespace ql::updater {
namespace {

// The name goes into the window's "Failed to apply the update on exit" log line.
TEST(PendingUpdate, NameIsTheVariantWithItsPath) {
    EXPECT_EQ(pending_update_name(pending_update::Relaunch{}), "Relaunch");
    EXPECT_EQ(pending_update_name(pending_update::RunMsi{"/tmp/a b.msi"}), R"(RunMsi("/tmp/a b.msi"))");
    EXPECT_EQ(pending_update_name(pending_update::RunMsiThenRelaunch{"/x.msi"}),
              R"(RunMsiThenRelaunch("/x.msi"))");
}

TEST(PendingUpdateSlot, TakeEmptiesTheSlot) {
    PendingUpdateSlot slot;
    EXPECT_FALSE(slot.take().has_value());
    slot.put(pending_update::RunMsi{"/a.msi"});
    slot.put(pending_update::Relaunch{});  // the latest put wins
    auto taken = slot.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(std::holds_alternative<pending_update::Relaunch>(*taken));
    EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace ql::updater
