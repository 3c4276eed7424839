/*
 * Starts two virtual X servers side by side and checks that their displays differ and that xrandr
 * reaches the first.
 */
#include "support/xvfb.h"

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

TEST(XvfbFixture, StartsOnAFreeDisplayThatClientsReach) {
    Xvfb first;
    Xvfb second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(first.display(), second.display());
    EXPECT_EQ(run_with_display(first.display(), {"xrandr", "--current"}), 0);
}

}  // namespace
}  // namespace quorvane::test
