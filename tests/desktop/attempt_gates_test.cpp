#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "desktop/host/attempt_spacing.h"
#include "desktop/host/unauthenticated_gate.h"
#include "support/desktop/attempt_budget.h"
#include "support/manual_clock.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;

const asio::ip::address kGuesser = asio::ip::make_address("192.0.2.7");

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
        spacing.note_failure(kGuesser);
    }
}

TEST(AttemptSpacing, AttemptsAreSpacedHostWide) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 2);
    auto free_turn = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(free_turn);
    EXPECT_EQ(free_turn->wait(), 0ns);
    EXPECT_EQ(spacing.waiting_turns(), 0u);

    // Three connections at the same moment after 3 failures: each waits as long after the
    // one before as the count would ask for if the ones before failed: 1 s, then 2 and 4 s
    // more.
    spacing.note_failure(kGuesser);
    std::vector<AttemptSpacing::Turn> turns;
    for (auto expected : {1s, 3s, 7s}) {
        auto turn = spacing.reserve_turn(kGuesser, 10s);
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->wait(), expected);
        turns.push_back(std::move(*turn));
    }
    // Half a second later the next turn would come 8 s after the last one reserved: too
    // late for the viewer.
    clock.advance(500ms);
    EXPECT_FALSE(spacing.reserve_turn(kGuesser, 10s));
    EXPECT_EQ(spacing.waiting_turns(), 3u);
    // Once the first has been taken it counts no more: 4 s after the last (3 failures and two
    // waiting), 10 s from now.
    clock.advance(500ms);
    EXPECT_TRUE(turns.front().take());
    auto fourth = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->wait(), 10s);

    // A successful login means no wait at all.
    spacing.note_success(kGuesser);
    EXPECT_EQ(spacing.failed_attempts(), 0u);
    auto after_success = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(after_success);
    EXPECT_EQ(after_success->wait(), 0ns);
}

TEST(AttemptSpacing, WaitsFitTheLongestWaitAndTurnsTooLateAreRefused) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    fail_times(spacing, 8);  // 32 s between attempts
    auto first = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->wait(), 10s);
    // Its neighbour's turn would come 42 s from now: refused at once.
    EXPECT_FALSE(spacing.reserve_turn(kGuesser, 10s));

    clock.advance(10s);
    EXPECT_TRUE(first->take());
    EXPECT_EQ(spacing.waiting_turns(), 0u);
    // Still 32 s apart host-wide: 10 s after the turn taken is too early...
    clock.advance(10s);
    EXPECT_FALSE(spacing.reserve_turn(kGuesser, 10s));
    // ...22 s after it the wait fits again, and the turn comes 32 s after the last.
    clock.advance(12s);
    auto next = spacing.reserve_turn(kGuesser, 10s);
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
        auto abandoned = spacing.reserve_turn(kGuesser, 10s);
        ASSERT_TRUE(abandoned);
        EXPECT_EQ(abandoned->wait(), 2s);
    }
    EXPECT_EQ(spacing.waiting_turns(), 0u);
    auto next = spacing.reserve_turn(kGuesser, 10s);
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
    spacing.note_failure(kGuesser);
    EXPECT_EQ(spacing.failed_attempts(), 7u);
    clock.advance(31s);
    EXPECT_EQ(spacing.failed_attempts(), 7u);
    // After a long quiet time there are no delays left.
    clock.advance(10min);
    EXPECT_EQ(spacing.failed_attempts(), 0u);
    auto turn = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->wait(), 0ns);
}

TEST(AttemptSpacing, ATurnOutOfReachIsTakenOverFromAWorseClaim) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    const auto owner = asio::ip::make_address("198.51.100.1");
    const auto second_guesser = asio::ip::make_address("192.0.2.8");
    fail_times(spacing, 8);  // all from the guesser: 32 s between attempts
    auto guess = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(guess);
    // An address without wrong passwords takes the turn over, at the same instant...
    clock.advance(1s);
    auto owners = spacing.reserve_turn(owner, 10s);
    ASSERT_TRUE(owners);
    EXPECT_EQ(owners->at(), guess->at());
    EXPECT_EQ(owners->wait(), 9s);
    // ...and nobody takes it from the owner, not even another address without failures
    // that asks later.
    EXPECT_FALSE(spacing.reserve_turn(kGuesser, 10s));
    EXPECT_FALSE(spacing.reserve_turn(second_guesser, 10s));
    clock.advance(9s);
    EXPECT_FALSE(guess->take());
    EXPECT_TRUE(owners->take());
    EXPECT_EQ(spacing.waiting_turns(), 0u);

    // Between two guessers the one with fewer wrong passwords goes first.
    spacing.note_failure(second_guesser);
    clock.advance(22s);
    auto first = spacing.reserve_turn(kGuesser, 10s);
    ASSERT_TRUE(first);
    auto second = spacing.reserve_turn(second_guesser, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at(), first->at());
    EXPECT_FALSE(spacing.reserve_turn(kGuesser, 10s));
    EXPECT_FALSE(first->take());
}

// One entry of the scripted attack: the instant a connection's password was read.
struct Attempt {
    MonotonicInstant at;
    size_t source = 0;  // 0 the owner, 1.. the guessers
};

// Guessers ask for a turn every half second, each with up to four connections waiting (the
// passes one address may hold); the owner retries every 3 s from another address from the
// first minute on. Logins themselves take no time here.
std::vector<Attempt> script_attack(size_t guessers, std::chrono::seconds owner_from,
                                   std::chrono::seconds span) {
    test::ManualClock clock;
    AttemptSpacing spacing(clock);
    const MonotonicInstant start = clock.now();
    auto address = [](size_t source) {
        return asio::ip::make_address_v4(0x7F000002u + static_cast<uint32_t>(source));
    };
    std::vector<std::vector<AttemptSpacing::Turn>> waiting(guessers + 1);
    std::vector<Attempt> attempts;
    bool owner_in = false;
    for (auto now = 0ms; now <= span; now += 500ms) {
        clock.set(start + now);
        // The turns that came.
        for (size_t source = 0; source <= guessers; ++source) {
            auto& turns = waiting[source];
            for (auto it = turns.begin(); it != turns.end();) {
                if (it->at() > clock.now()) {
                    ++it;
                    continue;
                }
                if (it->take()) {
                    attempts.push_back({clock.now(), source});
                    if (source == 0) {
                        spacing.note_success(address(0));
                        owner_in = true;
                    } else {
                        spacing.note_failure(address(source));
                    }
                }
                it = turns.erase(it);
            }
        }
        // New connections.
        for (size_t source = 1; source <= guessers; ++source) {
            if (waiting[source].size() < kMaxUnauthenticatedPerAddress) {
                if (auto turn = spacing.reserve_turn(address(source), 10s)) {
                    if (turn->wait().count() == 0) {
                        EXPECT_TRUE(turn->take());
                        attempts.push_back({clock.now(), source});
                        spacing.note_failure(address(source));
                    } else {
                        waiting[source].push_back(std::move(*turn));
                    }
                }
            }
        }
        const bool owner_retries = now >= owner_from && (now - owner_from) % 3s == 0ms;
        if (!owner_in && waiting[0].empty() && owner_retries) {
            if (auto turn = spacing.reserve_turn(address(0), 10s)) {
                waiting[0].push_back(std::move(*turn));
            }
        }
    }
    for (auto& attempt : attempts) {
        attempt.at = MonotonicInstant(attempt.at - start);
    }
    return attempts;
}

TEST(AttemptSpacing, UnderAGuessingAttackTheOwnerGetsInAndTheGuessRateStaysTheSame) {
    for (const size_t guessers : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(guessers);
        const auto attempts = script_attack(guessers, 60s, 300s);
        const auto owner = std::ranges::find(attempts, size_t{0}, &Attempt::source);
        ASSERT_NE(owner, attempts.end());
        const auto owner_in = owner->at.time_since_epoch();
        // Within a minute of the owner's first try.
        EXPECT_LE(owner_in, 60s + 60s);
        // The guesses: never more than the spacing allows before the owner's login, and after
        // it, which starts the delays over.
        const auto guesses_before = static_cast<size_t>(
            std::count_if(attempts.begin(), owner, [](const Attempt& a) { return a.source != 0; }));
        const auto guesses_after = attempts.size() - guesses_before - 1;
        EXPECT_LE(guesses_before, test::attempts_allowed(owner_in));
        EXPECT_LE(guesses_after, test::attempts_allowed(300s - owner_in));
        // Every guesser keeps guessing.
        for (size_t source = 1; source <= guessers; ++source) {
            EXPECT_GE(std::ranges::count(attempts, source, &Attempt::source), 2) << source;
        }
        std::cout << guessers << " guessing address(es): owner in after " << (owner_in - 60s) / 1s
                  << " s of retrying, " << attempts.size() - 1 << " guesses in 5 minutes\n";
    }
}

TEST(UnauthenticatedGate, OneAddressHoldsAtMostFourPlaces) {
    UnauthenticatedGate gate;
    std::vector<UnauthenticatedGate::Pass> passes;
    for (size_t i = 0; i < kMaxUnauthenticatedPerAddress; ++i) {
        auto pass = gate.try_enter(kGuesser);
        ASSERT_TRUE(pass) << i;
        passes.push_back(std::move(*pass));
    }
    EXPECT_FALSE(gate.try_enter(kGuesser));
    EXPECT_EQ(gate.in_use_by(kGuesser), 4u);
    EXPECT_TRUE(gate.try_enter(asio::ip::make_address("192.0.2.8")));
    passes.pop_back();
    EXPECT_EQ(gate.in_use_by(kGuesser), 3u);
    EXPECT_TRUE(gate.try_enter(kGuesser));
}

TEST(UnauthenticatedGate, SixteenPlacesGivenBackWhenReleased) {
    UnauthenticatedGate gate;
    std::vector<UnauthenticatedGate::Pass> passes;
    for (size_t i = 0; i < kMaxUnauthenticated; ++i) {
        auto pass =
            gate.try_enter(asio::ip::make_address_v4(0x7F000000u + static_cast<uint32_t>(i / 4)));
        ASSERT_TRUE(pass) << i;
        passes.push_back(std::move(*pass));
    }
    EXPECT_FALSE(gate.try_enter(kGuesser));
    EXPECT_EQ(gate.in_use(), 16u);

    // A moved pass still holds one place; releasing twice gives back one.
    UnauthenticatedGate::Pass moved = std::move(passes.back());
    passes.pop_back();
    EXPECT_EQ(gate.in_use(), 16u);
    moved.release();
    moved.release();
    EXPECT_EQ(gate.in_use(), 15u);
    EXPECT_TRUE(gate.try_enter(kGuesser));  // taken and dropped at once
    EXPECT_EQ(gate.in_use(), 15u);
    passes.clear();
    EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
}  // namespace quorvane::host
