/*
 * Checks how sessions are followed, locked and rebooted against a fake logind on a private bus, so
 * the machine's real sessions are not involved. `open_logind_sessions` gives an object that
 * reports the session in front of the seat and carries requests, while `lock_own_session` is a
 * single call that locks the session this process belongs to. `FakeLogind` is given its sessions
 * up front, `activate` brings one to the front, and `calls` returns the requests it received for
 * comparison.
 */
#include "os/systemd/logind_sessions.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
    // Nothing has been activated yet: that is a success holding no session, not an error.
    EXPECT_FALSE(active->has_value());

    // `sessions` is opened once and asked again after each switch, so an answer remembered from an
    // earlier call would fail here.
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
    // The session's process is this test, so the expected value is the test's own variable, and an
    // unset one must come back as an empty string.
    const char* xauthority = std::getenv("XAUTHORITY");
    EXPECT_EQ((*active)->xauthority, xauthority != nullptr ? xauthority : "");

    ASSERT_TRUE((*sessions)->lock_session("3"));
    ASSERT_TRUE((*sessions)->schedule_reboot(10));
    EXPECT_EQ(logind.calls(),
              (std::vector<std::string>{"LockSession 3", "ScheduleShutdown reboot"}));
}

// A user locks their own session through its object: the one logind names for this process,
// not the one in front of the seat; and only when that session's display is the one the host
// shows. A lock no screen locker carries out (the session's LockedHint stays unset) is told
// apart from one that is.
TEST(LogindSessions, LocksTheSessionOfThisProcessOnlyOnItsDisplay) {
    struct Case {
        std::string shown;  // the display the host captures
        bool locker;
        OwnSessionLock outcome;
        std::vector<std::string> calls;
    };
    // The process's session has display ":6". The screen suffix in ":6.0" does not make it another
    // display; a different or empty name does, and then no request may reach logind.
    const Case cases[] = {
        {":6", true, OwnSessionLock::Locked, {"Lock 7"}},
        {":6.0", true, OwnSessionLock::Locked, {"Lock 7"}},
        {":6", false, OwnSessionLock::Unconfirmed, {"Lock 7"}},
        // A host on a second display started from the seat's session.
        {":9", true, OwnSessionLock::OtherDisplay, {}},
        {"", true, OwnSessionLock::OtherDisplay, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "«" << c.shown << "» locker " << c.locker);
        // A new bus and logind for each case, so that `calls` starts empty.
        test::PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        test::FakeSession own{"7", "user", ":6", 1000, static_cast<uint32_t>(::getpid())};
        own.locker = c.locker;
        test::FakeLogind logind(bus.address(), {{"c1", "greeter", ":5", 0, 0}, own});
        ASSERT_TRUE(logind.ok());
        // The greeter is put in front, so locking the seat's active session by mistake would name
        // "c1" instead of "7".
        logind.activate("c1");
        const auto began = std::chrono::steady_clock::now();
        const auto locked =
            lock_own_session(c.shown, std::chrono::milliseconds(300), bus.address());
        const auto took = std::chrono::steady_clock::now() - began;
        // Even an unconfirmed lock or another display is a successful result; the outcome tells
        // them apart.
        ASSERT_TRUE(locked) << locked.error().full();
        EXPECT_EQ(*locked, c.outcome);
        EXPECT_EQ(logind.calls(), c.calls);
        if (c.outcome == OwnSessionLock::Unconfirmed) {
            EXPECT_GE(took, std::chrono::milliseconds(300)) << "waited for the locker";
        }
    }
}

TEST(LogindSessions, OutsideAnySessionOrWithoutLogindNothingIsLocked) {
    {
        test::PrivateBus bus;
        ASSERT_TRUE(bus.ok());
        // The only session has process 0, so this test belongs to none. Asking for ":5", that
        // session's display, ensures that the refusal is not due to the display.
        test::FakeLogind logind(bus.address(), {{"c1", "greeter", ":5", 0, 0}});
        ASSERT_TRUE(logind.ok());
        const auto locked = lock_own_session(":5", kLockConfirmWait, bus.address());
        ASSERT_FALSE(locked);
        EXPECT_TRUE(locked.error().full().starts_with("logind: сеанс этого процесса: PID "))
            << locked.error().full();
        EXPECT_TRUE(logind.calls().empty());
    }
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    const auto locked = lock_own_session(":5", kLockConfirmWait, bus.address());
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().full().starts_with("logind: сеанс этого процесса"))
        << locked.error().full();
}

TEST(LogindSessions, NoLogindIsAnError) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    auto sessions = open_logind_sessions(bus.address());
    // Opening needs only the bus; a missing logind shows at the first question.
    ASSERT_TRUE(sessions);
    const auto active = (*sessions)->active_session();
    ASSERT_FALSE(active);
    EXPECT_TRUE(active.error().full().starts_with("logind: активный сеанс"))
        << active.error().full();
}

}  // namespace
}  // namespace quorvane::os
