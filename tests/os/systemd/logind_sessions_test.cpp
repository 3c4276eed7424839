#include "os/systemd/logind_sessions.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"

namespace quorvane::os {
namespace {

TEST(LogindSessions, FollowsSeatZeroAndCarriesTheRequests) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::FakeLogind logind(bus.address(),
                            {{"c1", "greeter", ":5", 0, 0},
                             {"3", "user", ":6", 65534, static_cast<uint32_t>(::getpid())}});
    ASSERT_TRUE(logind.ok());
    auto sessions = open_logind_sessions(bus.address());
    ASSERT_TRUE(sessions) << sessions.error().full();

    auto active = (*sessions)->active_session();
    ASSERT_TRUE(active) << active.error().full();
    EXPECT_FALSE(active->has_value());

    logind.activate("c1");
    active = (*sessions)->active_session();
    ASSERT_TRUE(active && active->has_value()) << (active ? "" : active.error().full());
    EXPECT_EQ((*active)->id, "c1");
    EXPECT_EQ((*active)->kind, "greeter");
    EXPECT_EQ((*active)->display, ":5");
    EXPECT_EQ((*active)->user, 0u);
    EXPECT_TRUE((*active)->secure());

    logind.activate("3");
    active = (*sessions)->active_session();
    ASSERT_TRUE(active && active->has_value());
    EXPECT_EQ((*active)->id, "3");
    EXPECT_FALSE((*active)->secure());
    EXPECT_EQ((*active)->user, 65534u);
    EXPECT_EQ((*active)->group, 65534u);
    const char* xauthority = std::getenv("XAUTHORITY");
    EXPECT_EQ((*active)->xauthority, xauthority != nullptr ? xauthority : "");

    ASSERT_TRUE((*sessions)->lock_session("3"));
    ASSERT_TRUE((*sessions)->schedule_reboot(10));
    EXPECT_EQ(logind.calls(),
              (std::vector<std::string>{"LockSession 3", "ScheduleShutdown reboot"}));
}

// A user locks their own session through its object: the one logind names for this process,
// not the one in front of the seat.
TEST(LogindSessions, LocksTheSessionOfThisProcess) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::FakeLogind logind(bus.address(),
                            {{"c1", "greeter", ":5", 0, 0},
                             {"7", "user", ":6", 1000, static_cast<uint32_t>(::getpid())}});
    ASSERT_TRUE(logind.ok());
    logind.activate("c1");
    const Status locked = lock_own_session(bus.address());
    ASSERT_TRUE(locked) << locked.error().full();
    EXPECT_EQ(logind.calls(), std::vector<std::string>{"Lock 7"});
}

TEST(LogindSessions, OutsideAnySessionOrWithoutLogindNothingIsLocked) {
    {
        test::PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        test::FakeLogind logind(bus.address(), {{"c1", "greeter", ":5", 0, 0}});
        ASSERT_TRUE(logind.ok());
        const Status locked = lock_own_session(bus.address());
        ASSERT_FALSE(locked);
        EXPECT_TRUE(locked.error().full().starts_with("logind: сеанс этого процесса: PID "))
            << locked.error().full();
        EXPECT_TRUE(logind.calls().empty());
    }
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    const Status locked = lock_own_session(bus.address());
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().full().starts_with("logind: сеанс этого процесса"))
        << locked.error().full();
}

TEST(LogindSessions, NoLogindIsAnError) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto sessions = open_logind_sessions(bus.address());
    ASSERT_TRUE(sessions);
    const auto active = (*sessions)->active_session();
    ASSERT_FALSE(active);
    EXPECT_TRUE(active.error().full().starts_with("logind: активный сеанс"))
        << active.error().full();
}

}  // namespace
}  // namespace quorvane::os
