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

// Failures noted one after another at the clock's current instant.
void fail_times(AttemptSpacing& spacing, int times) {
    for (int i = 0; i < times; ++i) {
        spacing.note_failure();
    }
}

TEST(AttemptSpacing, AttemptsAreSpacedHostWide) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 2);
    auto free_turn = spacing.reserve_turn(10s);
    ASSERT_TRUE(free_turn);
    EXPECT_EQ(free_turn->wait(), 0ns);
    EXPECT_EQ(spacing.waiting_turns(), 0u);

    // Three connections at the same moment after 3 failures: 1 s, 2 s and 3 s.
    spacing.note_failure();
    std::vector<AttemptSpacing::Turn> turns;
    for (auto expected : {1s, 2s, 3s}) {
        auto turn = spacing.reserve_turn(10s);
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->wait(), expected);
        turns.push_back(std::move(*turn));
    }
    // Half a second later the next turn is still after the last one reserved.
    clock.advance(500ms);
    auto fourth = spacing.reserve_turn(10s);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->wait(), 3500ms);
    EXPECT_EQ(spacing.waiting_turns(), 4u);

    // A successful login means no wait at all.
    spacing.note_success();
    EXPECT_EQ(spacing.failed_attempts(), 0u);
    auto after_success = spacing.reserve_turn(10s);
    ASSERT_TRUE(after_success);
    EXPECT_EQ(after_success->wait(), 0ns);
}

TEST(AttemptSpacing, WaitsFitTheLongestWaitAndTurnsTooLateAreRefused) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 8);  // 32 s between attempts
    auto first = spacing.reserve_turn(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->wait(), 10s);
    // Its neighbour's turn would come 42 s from now: refused at once.
    EXPECT_FALSE(spacing.reserve_turn(10s));

    clock.advance(10s);
    first->take();
    EXPECT_EQ(spacing.waiting_turns(), 0u);
    // Still 32 s apart host-wide: 10 s after the turn taken is too early...
    clock.advance(10s);
    EXPECT_FALSE(spacing.reserve_turn(10s));
    // ...22 s after it the wait fits again, and the turn comes 32 s after the last.
    clock.advance(12s);
    auto next = spacing.reserve_turn(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->wait(), 10s);

    // The longest wait leaves a third of the viewer's deadline for the login itself.
    EXPECT_EQ(longest_attempt_wait(15s), 10s);
}

TEST(AttemptSpacing, ATurnGivenBackNoLongerHoldsUpTheNextOnes) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 4);  // 2 s
    {
        auto abandoned = spacing.reserve_turn(10s);
        ASSERT_TRUE(abandoned);
        EXPECT_EQ(abandoned->wait(), 2s);
    }
    EXPECT_EQ(spacing.waiting_turns(), 0u);
    auto next = spacing.reserve_turn(10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->wait(), 2s);
    // A moved turn is given back once.
    AttemptSpacing::Turn moved = std::move(*next);
    next.reset();
    EXPECT_EQ(spacing.waiting_turns(), 1u);
    moved = AttemptSpacing::Turn{};
    EXPECT_EQ(spacing.waiting_turns(), 0u);
}

TEST(AttemptSpacing, FailuresAreForgivenOneEveryThirtyTwoQuietSeconds) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 8);
    clock.advance(31s);
    EXPECT_EQ(spacing.failed_attempts(), 8u);
    clock.advance(1s);
    EXPECT_EQ(spacing.failed_attempts(), 7u);
    // A new failure counts on top of what is left and restarts the quiet time.
    clock.advance(40s);
    spacing.note_failure();
    EXPECT_EQ(spacing.failed_attempts(), 7u);
    clock.advance(31s);
    EXPECT_EQ(spacing.failed_attempts(), 7u);
    // After a long quiet time there are no delays left.
    clock.advance(10min);
    EXPECT_EQ(spacing.failed_attempts(), 0u);
    auto turn = spacing.reserve_turn(10s);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->wait(), 0ns);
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
