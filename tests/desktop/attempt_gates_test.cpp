#include <gtest/gtest.h>

#include "desktop/host/attempt_spacing.h"
#include "desktop/host/unauthenticated_gate.h"
#include "support/manual_clock.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;

TEST(AttemptDelay, DoublesFromTheThirdFailureUpToThirtyTwoSeconds) {
    const std::pair<uint32_t, std::chrono::seconds> cases[] = {
        {0, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {7, 16s}, {8, 32s}, {9, 32s}, {UINT32_MAX, 32s},
    };
    for (const auto& [failed, delay] : cases) {
        EXPECT_EQ(attempt_delay(failed), delay) << failed;
    }
}

TEST(AttemptSpacing, AttemptsAreSpacedHostWide) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    EXPECT_EQ(spacing.reserve_attempt(2), 0ns);

    // Three connections at the same moment after 3 failures: 1 s, 2 s and 3 s.
    EXPECT_EQ(spacing.reserve_attempt(3), 1s);
    EXPECT_EQ(spacing.reserve_attempt(3), 2s);
    EXPECT_EQ(spacing.reserve_attempt(3), 3s);
    // Half a second later the next turn is still after the last one reserved.
    clock.advance(500ms);
    EXPECT_EQ(spacing.reserve_attempt(3), 3500ms);
    // Once the reserved turns have passed, a connection waits just one delay.
    clock.advance(10s);
    EXPECT_EQ(spacing.reserve_attempt(8), 32s);
    EXPECT_EQ(spacing.reserve_attempt(8), 64s);
    // A successful login (count back to 0) means no wait at all.
    EXPECT_EQ(spacing.reserve_attempt(0), 0ns);
}

TEST(UnauthenticatedGate, SixteenPlacesGivenBackWhenReleased) {
    UnauthenticatedGate gate;
    std::vector<UnauthenticatedGate::Pass> passes;
    for (size_t i = 0; i < kMaxUnauthenticated; ++i) {
        auto pass = gate.try_enter();
        ASSERT_TRUE(pass) << i;
        passes.push_back(std::move(*pass));
    }
    EXPECT_FALSE(gate.try_enter());
    EXPECT_EQ(gate.in_use(), 16u);

    // A moved pass still holds one place; releasing twice gives back one.
    UnauthenticatedGate::Pass moved = std::move(passes.back());
    passes.pop_back();
    EXPECT_EQ(gate.in_use(), 16u);
    moved.release();
    moved.release();
    EXPECT_EQ(gate.in_use(), 15u);
    EXPECT_TRUE(gate.try_enter());  // taken and dropped at once
    EXPECT_EQ(gate.in_use(), 15u);
    passes.clear();
    EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
}  // namespace quorvane::host
