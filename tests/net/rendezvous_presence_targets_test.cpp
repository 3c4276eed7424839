/*
 * Checks how set_presence_targets keeps the list the monitor watches and the shared map of states
 * in step. The tests hold both ends of the watch channel and run no monitor, so a wake-up is read
 * straight from the receiver.
 */
#include "net/rendezvous/presence_targets.h"

#include <gtest/gtest.h>

namespace quorvane::net::rendezvous {
namespace {

using States = std::unordered_map<std::string, PresenceState>;

class PresenceTargetsTest : public ::testing::Test {
  protected:
    // Returns a copy, so the comparison runs after the lock is released.
    States states() { return *map_->lock(); }

    PresenceMap map_ = std::make_shared<Guarded<States>>();
    std::pair<WatchSender<PresenceTargets>, WatchReceiver<PresenceTargets>> link_ =
        make_watch(PresenceTargets{});
    // These refer into link_, so link_ has to be declared before them.
    WatchSender<PresenceTargets>& sender_ = link_.first;
    WatchReceiver<PresenceTargets>& monitor_ = link_.second;
};

const PresenceState kOnline{PresenceState::kOnline, false, 5};
const PresenceState kUnchecked{PresenceState::kNotChecked, false, 0};

TEST_F(PresenceTargetsTest, OnlyAChangeWakesTheMonitor) {
    set_presence_targets(sender_, map_, "srv", {"a", "b"});
    EXPECT_TRUE(monitor_.has_changed());
    // Marks the value as seen; otherwise has_changed() would still be true after the identical
    // list below.
    EXPECT_EQ(monitor_.borrow_and_update(), (PresenceTargets{"srv", {"a", "b"}}));
    EXPECT_EQ(states(), (States{{"a", kUnchecked}, {"b", kUnchecked}}));

    set_presence_targets(sender_, map_, "srv", {"a", "b"});
    EXPECT_FALSE(monitor_.has_changed());
    set_presence_targets(sender_, map_, "srv", {"b", "a"});  // the order counts
    EXPECT_TRUE(monitor_.has_changed());
}

TEST_F(PresenceTargetsTest, ANewListKeepsKnownStatesAndANewServerForgetsThem) {
    set_presence_targets(sender_, map_, "srv", {"a", "b"});
    map_->lock()->insert_or_assign("a", kOnline);
    set_presence_targets(sender_, map_, "srv", {"a", "c"});
    // "b" left the list and lost its entry, "c" came in unchecked, and "a" kept its 5 ms.
    EXPECT_EQ(states(), (States{{"a", kOnline}, {"c", kUnchecked}}));

    // The targets stay the same here, so it is the new server name alone that resets "a".
    set_presence_targets(sender_, map_, "other", {"a", "c"});
    EXPECT_EQ(states(), (States{{"a", kUnchecked}, {"c", kUnchecked}}));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
