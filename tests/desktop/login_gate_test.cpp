#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/host/login_gate.h"
#include "support/desktop/attempt_budget.h"
#include "support/manual_clock.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using Kind = LoginGate::Decision::Kind;

constexpr auto kWait = 10s;
const asio::ip::address kGuesser = asio::ip::make_address("192.0.2.7");
const asio::ip::address kOwner = asio::ip::make_address("192.0.2.100");

asio::ip::address address(uint32_t n) {
    return asio::ip::make_address_v4(0xC0000200u + n);  // 192.0.2.n
}

TEST(AttemptDelay, DoublesFromTheThirdFailureUpToThirtyTwoSeconds) {
    const std::pair<uint32_t, std::chrono::seconds> cases[] = {
        {0, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {7, 16s}, {8, 32s}, {9, 32s}, {UINT32_MAX, 32s},
    };
    for (const auto& [failed, delay] : cases) {
        EXPECT_EQ(attempt_delay(failed), delay) << failed;
    }
    EXPECT_EQ(longest_attempt_wait(15s), 10s);
}

class LoginGateTest : public ::testing::Test {
  protected:
    LoginGate::Pass enter(const asio::ip::address& source) {
        auto pass = gate.enter(
            source, [this, source] { given_up.push_back(source); }, kWait);
        EXPECT_TRUE(pass);
        return pass ? std::move(*pass) : LoginGate::Pass{};
    }
    // One wrong password from `source`, its attempt beginning now.
    void guess(const asio::ip::address& source) {
        auto pass = enter(source);
        ASSERT_EQ(pass.next(kWait).kind, Kind::Try);
        gate.note_failure(source);
    }

    // Attempts from fresh addresses, each given back unused, until the host-wide budget is
    // spent: from now on it allows one attempt per 2 s.
    void spend_host_budget() {
        for (uint32_t i = 1;; ++i) {
            auto pass = gate.enter(
                asio::ip::make_address_v4(0x0A090000u + i), [] {}, kWait);  // 10.9.x.y
            if (!pass || pass->next(kWait).kind != Kind::Try) {
                return;
            }
        }
    }

    // Every place taken, by addresses 1 to 16, each owed a turn it waits for.
    std::vector<LoginGate::Pass> fill_places_waiting() {
        std::vector<LoginGate::Pass> passes;
        for (uint32_t i = 1; i <= kMaxUnauthenticated; ++i) {
            passes.push_back(enter(address(i)));
            EXPECT_EQ(passes.back().next(kWait).kind, Kind::Wait);
        }
        return passes;
    }
    // A login from `source`, which may find no place.
    std::optional<LoginGate::Pass> comes(const asio::ip::address& source) {
        return gate.enter(
            source, [] {}, kWait);
    }

    test::ManualClock clock;
    LoginGate gate{clock};
    std::vector<asio::ip::address> given_up;
};

TEST_F(LoginGateTest, WhenAllPlacesAreTakenTheAddressHoldingTheMostGivesUpItsOldest) {
    std::vector<LoginGate::Pass> passes;
    for (int i = 0; i < 12; ++i) {
        passes.push_back(enter(kGuesser));
    }
    for (uint32_t i = 1; i <= 4; ++i) {
        passes.push_back(enter(address(i)));
    }
    EXPECT_EQ(gate.in_use(), 16u);
    // A new address, and addresses holding fewer, find a place: the guesser's oldest go.
    passes.push_back(enter(kOwner));
    passes.push_back(enter(address(1)));
    EXPECT_EQ(given_up, (std::vector{kGuesser, kGuesser}));
    EXPECT_EQ(passes[0].next(kWait).kind, Kind::TurnedAway);
    EXPECT_EQ(gate.in_use_by(kGuesser), 10u);
    EXPECT_EQ(gate.in_use(), 16u);
    // The address holding the most takes nothing from others, nor its own that still wait
    // within what a viewer waits.
    EXPECT_FALSE(gate.enter(
        kGuesser, [] {}, kWait));
    // Once one of its own has waited longer, the new one takes its place.
    clock.advance(kWait + 1s);
    EXPECT_TRUE(gate.enter(
        kGuesser, [] {}, kWait));
    EXPECT_EQ(given_up.size(), 3u);

    // A moved pass holds its place; releasing it twice gives back one.
    LoginGate::Pass moved = std::move(passes.back());
    passes.pop_back();
    moved.release();
    moved.release();
    EXPECT_EQ(gate.in_use(), 14u);
    passes.clear();
    EXPECT_EQ(gate.in_use(), 0u);
}

TEST_F(LoginGateTest, EachAddressWaitsItsOwnDelaysAndAttemptsUnderWayCountAsFailures) {
    for (int i = 0; i < 3; ++i) {
        guess(kGuesser);
    }
    // Three failures of this address: its next attempt 1 s after its last.
    auto next = enter(kGuesser);
    auto decision = next.next(kWait);
    EXPECT_EQ(decision.kind, Kind::Wait);
    EXPECT_EQ(decision.until - clock.now(), 1s);
    clock.advance(1s);
    ASSERT_EQ(next.next(kWait).kind, Kind::Try);
    // While that attempt is under way it counts as a fourth failure: 2 s.
    auto after = enter(kGuesser);
    EXPECT_EQ(after.next(kWait).until - clock.now(), 2s);
    gate.note_failure(kGuesser);
    next.release();
    EXPECT_EQ(after.next(kWait).until - clock.now(), 2s);
    EXPECT_EQ(gate.failed_attempts(), 4u);

    // Another address has no delay of its own: it tries at once while the host-wide budget
    // lasts, the guesser only once its own delay is over.
    auto other = enter(address(1));
    EXPECT_EQ(other.next(kWait).kind, Kind::Try);
    other.release();
    EXPECT_EQ(after.next(kWait).until - clock.now(), 2s);
    clock.advance(2s);
    EXPECT_EQ(after.next(kWait).kind, Kind::Try);

    // Eight failures: 32 s for the address, however long it keeps still.
    after.release();
    for (int i = 0; i < 4; ++i) {
        gate.note_failure(kGuesser);
    }
    EXPECT_EQ(gate.failed_attempts(), 8u);
    auto late = enter(kGuesser);
    EXPECT_EQ(late.next(kWait).until - clock.now(), kWait + 1ns);
    clock.advance(10min);
    EXPECT_EQ(gate.failed_attempts(), 8u);
    auto later = enter(kGuesser);
    EXPECT_EQ(later.next(kWait).kind, Kind::Try);
    auto soon_after = enter(kGuesser);
    EXPECT_EQ(soon_after.next(kWait).until - clock.now(), kWait + 1ns);

    // A successful login forgives all host-wide, and its address's own.
    gate.note_success(kGuesser);
    EXPECT_EQ(gate.failed_attempts(), 0u);
    EXPECT_EQ(soon_after.next(kWait).kind, Kind::Try);
}

// The address's turn goes to one of its connections waiting then, drawn at random: the one
// that came later has the same chance as the one that came first. Those passed over go.
TEST(LoginGateDraw, AnAddressesTurnGoesToAnyOfItsWaitingConnectionsAlike) {
    constexpr int kGates = 200;
    int earlier_won = 0;
    for (int seed = 1; seed <= kGates; ++seed) {
        test::ManualClock clock;
        LoginGate gate{clock, kMaxUnauthenticated, static_cast<uint64_t>(seed)};
        const auto enter = [&] {
            return std::move(*gate.enter(
                kGuesser, [] {}, kWait));
        };
        for (int i = 0; i < 8; ++i) {
            gate.note_failure(kGuesser);
        }
        {
            auto tried = enter();
            ASSERT_EQ(tried.next(kWait).kind, Kind::Try);
            gate.note_failure(kGuesser);
        }
        // 32 s to the next attempt: one that asks now is passed over before it.
        auto passed_over = enter();
        EXPECT_EQ(passed_over.next(kWait).kind, Kind::Wait);
        clock.advance(25s);
        auto earlier = enter();
        EXPECT_EQ(earlier.next(kWait).until - clock.now(), 7s);
        clock.advance(2s);
        auto later = enter();
        EXPECT_EQ(later.next(kWait).kind, Kind::Wait);
        clock.advance(5s);
        const Kind first = earlier.next(kWait).kind;
        const Kind second = later.next(kWait).kind;
        ASSERT_NE(first == Kind::Try, second == Kind::Try) << seed;
        EXPECT_EQ(first == Kind::Try ? second : first, Kind::Wait);
        EXPECT_EQ(passed_over.next(kWait).kind, Kind::TurnedAway);
        earlier_won += first == Kind::Try;
    }
    EXPECT_GT(earlier_won, kGates * 35 / 100);
    EXPECT_LT(earlier_won, kGates * 65 / 100);
}

// Connections that asked and were cut off unserved leave nothing to their address: however
// many it opened and however long it paused, its next attempt comes the delay after its last.
TEST_F(LoginGateTest, ConnectionsCutOffUnservedLeaveNoAttemptsToTheirAddress) {
    for (int i = 0; i < 8; ++i) {
        gate.note_failure(kGuesser);
    }
    guess(kGuesser);
    const MonotonicInstant last = clock.now();
    std::vector<LoginGate::Pass> in_vain;
    for (size_t i = 0; i < kMaxUnauthenticated; ++i) {
        in_vain.push_back(enter(kGuesser));
        EXPECT_EQ(in_vain.back().next(kWait).kind, Kind::Wait);
    }
    clock.advance(kWait + 1s);
    in_vain.clear();
    clock.advance(20s);
    std::vector<LoginGate::Pass> after;
    for (int i = 0; i < 5; ++i) {
        after.push_back(enter(kGuesser));
    }
    std::vector<std::chrono::nanoseconds> tries;
    for (auto step = 31s; step <= 31s + kWait; step += 1s) {
        clock.set(last + step);
        for (auto& pass : after) {
            if (pass.next(kWait).kind == Kind::Try) {
                tries.push_back(step);
                gate.note_failure(kGuesser);
                pass.release();
            }
        }
    }
    EXPECT_EQ(tries, (std::vector<std::chrono::nanoseconds>{32s}));
}

// One address opening sixteen logins at once and then one every 0.5 s, pausing 20 s every
// minute while 5,000 other addresses come, ask and go: its wrong passwords keep its own delays,
// about as many in any 300 s as one connection retrying would get.
TEST_F(LoginGateTest, OneAddressGuessesOnItsOwnScheduleWhateverItsConnectionsDo) {
    struct Login {
        LoginGate::Pass pass;
        MonotonicInstant came;
    };
    std::list<Login> logins;
    std::vector<std::chrono::nanoseconds> guesses;
    const MonotonicInstant start = clock.now();
    const auto open = [&] {
        if (auto pass = gate.enter(
                kGuesser, [] {}, kWait)) {
            logins.push_back({std::move(*pass), clock.now()});
        }
    };
    uint32_t others = 0;
    for (auto now = 0ms; now < 360s; now += 100ms) {
        clock.set(start + now);
        std::erase_if(logins, [&](const Login& login) { return clock.now() - login.came >= 15s; });
        const auto in_minute = now % 60s;
        if (in_minute == 40s) {
            for (int i = 0; i < 5000; ++i) {
                auto pass = gate.enter(
                    asio::ip::make_address_v4(0x0A000000u + ++others), [] {}, kWait);
                if (pass && pass->next(kWait).kind == Kind::Try) {
                    gate.note_failure(asio::ip::make_address_v4(0x0A000000u + others));
                }
            }
        } else if (in_minute == 0s) {
            for (size_t i = 0; i < kMaxUnauthenticated; ++i) {
                open();
            }
        } else if (in_minute < 40s && now % 500ms == 0ms) {
            open();
        }
        for (auto it = logins.begin(); it != logins.end();) {
            const Kind kind = it->pass.next(kWait).kind;
            if (kind == Kind::Try) {
                guesses.push_back(now);
                gate.note_failure(kGuesser);
            }
            it = kind == Kind::Wait ? std::next(it) : logins.erase(it);
        }
    }
    const auto early = test::first_attempt_too_early(guesses);
    EXPECT_FALSE(early) << "attempt " << early.value_or(0);
    const size_t most = test::most_within(guesses, 300s);
    // 3 at once, then 1, 2, 4, 8 and 16 s apart, then every 32 s: 16 in the first 300 s.
    EXPECT_LE(most, 16u);
    std::cout << guesses.size() << " wrong passwords in 360 s, at most " << most
              << " in any 300 s\n";
}

// Four hundred addresses guessing as fast as their own delays let them: host-wide, the budget
// lets exactly 100 + 150 attempts begin in the busiest 300 s, and never more.
TEST_F(LoginGateTest, HostWideAttemptsStayWithinTheBudgetInAny300Seconds) {
    constexpr uint32_t kAddresses = 400;
    std::list<std::pair<asio::ip::address, LoginGate::Pass>> logins;
    std::vector<std::chrono::nanoseconds> attempts;
    std::map<asio::ip::address, std::vector<std::chrono::nanoseconds>> by_address;
    const MonotonicInstant start = clock.now();
    for (auto now = 0ms; now <= 420s; now += 100ms) {
        clock.set(start + now);
        const auto step = static_cast<uint32_t>(now / 100ms);
        for (uint32_t i = step % 10; i < kAddresses; i += 10) {
            const auto source = asio::ip::make_address_v4(0x0A000000u + i);
            if (gate.in_use_by(source) == 0) {
                if (auto pass = gate.enter(
                        source, [] {}, kWait)) {
                    logins.emplace_back(source, std::move(*pass));
                }
            }
        }
        for (auto it = logins.begin(); it != logins.end();) {
            const Kind kind = it->second.next(kWait).kind;
            if (kind == Kind::Try) {
                attempts.push_back(now);
                by_address[it->first].push_back(now);
                gate.note_failure(it->first);
            }
            it = kind == Kind::Wait ? std::next(it) : logins.erase(it);
        }
    }
    EXPECT_EQ(test::most_within(attempts, 300s), kMostAttemptsIn300s);
    EXPECT_EQ(kMostAttemptsIn300s, 250u);
    for (const auto& [source, times] : by_address) {
        EXPECT_FALSE(test::first_attempt_too_early(times)) << source.to_string();
    }
}

// When every place is owed a turn, an address turned away for want of one is in line: the next
// place that frees is kept for it a few seconds, and a crowd coming back faster cannot take it.
TEST_F(LoginGateTest, AnAddressTurnedAwayForWantOfAPlaceGetsTheNextFreedPlace) {
    spend_host_budget();
    std::vector<LoginGate::Pass> passes = fill_places_waiting();
    EXPECT_FALSE(comes(kOwner));
    clock.advance(1s);
    // A crowd that came after it, and an address holding a place, find none either.
    for (uint32_t i = 150; i < 160; ++i) {
        EXPECT_FALSE(comes(address(i)));
    }
    clock.advance(1s);
    ASSERT_EQ(passes[0].next(kWait).kind, Kind::Try);
    passes[0].release();
    EXPECT_FALSE(comes(address(150)));
    EXPECT_FALSE(comes(address(2)));
    clock.advance(kPlaceKeptFor - 1s);
    auto owner = comes(kOwner);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->next(kWait).kind, Kind::Wait);
    // The next freed place is the crowd's first, in the order they came.
    ASSERT_EQ(passes[1].next(kWait).kind, Kind::Try);
    passes[1].release();
    EXPECT_FALSE(comes(address(151)));
    EXPECT_TRUE(comes(address(150)));
}

// Only a place an attempt gave back is kept for the line. One kept and left unused goes to
// whoever comes, and its address is not in line again for a while; a place given back unused
// is kept for nobody.
TEST_F(LoginGateTest, APlaceKeptAndLeftUnusedGoesToWhoeverComes) {
    spend_host_budget();
    std::vector<LoginGate::Pass> passes = fill_places_waiting();
    EXPECT_FALSE(comes(address(150)));
    EXPECT_FALSE(comes(address(151)));
    EXPECT_FALSE(comes(kOwner));
    // Given back unused: kept for nobody, whoever comes next takes it.
    passes[15].release();
    EXPECT_EQ(gate.kept(), 0u);
    auto other = comes(address(152));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->next(kWait).kind, Kind::Wait);
    // Given back by an attempt: kept for the first in line, who stays away.
    clock.advance(2s);
    ASSERT_EQ(passes[0].next(kWait).kind, Kind::Try);
    passes[0].release();
    EXPECT_TRUE(gate.keeps_place_for(address(150)));
    EXPECT_FALSE(comes(kOwner));
    // Once it lapsed, whoever comes takes it.
    clock.advance(kPlaceKeptFor);
    EXPECT_EQ(gate.kept(), 0u);
    auto owner = comes(kOwner);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->next(kWait).kind, Kind::Wait);
    // The address that let it lapse is not in line: the next kept place is the next one's.
    EXPECT_FALSE(comes(address(150)));
    EXPECT_FALSE(comes(address(151)));
    clock.advance(2s);
    ASSERT_EQ(passes[1].next(kWait).kind, Kind::Try);
    passes[1].release();
    EXPECT_TRUE(gate.keeps_place_for(address(151)));
    EXPECT_FALSE(comes(address(150)));
    EXPECT_TRUE(comes(address(151)));
}

// A known device, proved in a place of its own for showing the login frame, takes a place from
// a connection that proved nothing and is not trying, a kept place first; a device never seen
// before, and one that proved nothing, take nothing.
TEST_F(LoginGateTest, AKnownDeviceGetsAPlaceFromThoseThatProvedNothing) {
    const std::string known(64, 'a');
    const std::string stranger(64, 'b');
    gate.note_success(kOwner, known);
    spend_host_budget();
    clock.advance(2s);
    std::vector<LoginGate::Pass> passes;
    for (uint32_t i = 1; i <= kMaxUnauthenticated; ++i) {
        passes.push_back(enter(address(i)));
    }
    ASSERT_EQ(passes[0].next(kWait).kind, Kind::Try);
    for (size_t i = 1; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i].next(kWait).kind, Kind::Wait);
    }
    EXPECT_FALSE(gate.enter(
        kOwner, [] {}, kWait));
    // Shown in a place for that: a device never seen here gets nothing.
    const auto shows = [&](const asio::ip::address& source, const std::string& device) {
        auto proving = gate.enter_to_prove(source, [] {});
        return proving ? gate.enter_known(*proving, device, [] {}) : std::nullopt;
    };
    EXPECT_FALSE(shows(kOwner, stranger));
    auto device = shows(address(99), known);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->next(kWait).kind, Kind::Wait);
    // The oldest that was not trying went; the one trying keeps its attempt.
    EXPECT_EQ(given_up, std::vector{address(2)});
    EXPECT_EQ(passes[0].next(kWait).kind, Kind::Try);
    EXPECT_EQ(gate.proving(), 0u);
    // A place kept for the line goes first, and its address stays first in line.
    passes[0].release();
    ASSERT_TRUE(gate.keeps_place_for(kOwner));
    auto second = shows(address(151), known);
    ASSERT_TRUE(second);
    EXPECT_EQ(given_up.size(), 1u);
    EXPECT_EQ(gate.kept(), 0u);
    // Places held by known devices are not taken by another.
    std::vector<LoginGate::Pass> devices;
    for (uint32_t i = 0; i < 2 * kMaxUnauthenticated; ++i) {
        auto more = shows(address(160 + i), known);
        if (!more) {
            break;
        }
        devices.push_back(std::move(*more));
    }
    EXPECT_FALSE(shows(address(200), known));
    EXPECT_EQ(gate.in_use(), kMaxUnauthenticated);
}

// At most 16 connections without a place show their frame at once, one per address; a
// newcomer takes the oldest one's, unless its address lost one lately, and an address that
// showed no known device waits before it shows another.
TEST_F(LoginGateTest, PlacesToShowALoginFrameAreFewAndNotChasedOut) {
    std::vector<LoginGate::Proving> proving;
    std::vector<asio::ip::address> evicted;
    const auto prove = [&](const asio::ip::address& source) {
        return gate.enter_to_prove(source, [&evicted, source] { evicted.push_back(source); });
    };
    for (uint32_t i = 1; i <= kMaxProving; ++i) {
        auto slot = prove(address(i));
        ASSERT_TRUE(slot);
        proving.push_back(std::move(*slot));
    }
    EXPECT_FALSE(prove(address(1)));
    auto newcomer = prove(kOwner);
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(evicted, std::vector{address(1)});
    EXPECT_EQ(gate.proving(), kMaxProving);
    EXPECT_FALSE(prove(address(1)));
    clock.advance(kDisplacedPause);
    auto back = prove(address(1));
    EXPECT_TRUE(back);
    EXPECT_EQ(evicted.back(), address(2));
    // One that showed no known device does not come back to show one for a while.
    newcomer->release();
    EXPECT_EQ(gate.proving(), kMaxProving - 1);
    EXPECT_FALSE(prove(kOwner));
    clock.advance(kDisplacedPause);
    EXPECT_TRUE(prove(kOwner));
}

// The owner's device behind the address it last logged in from, which it shares with a
// guesser, every place held by others owed a turn: the guesser's connections hold at most two
// places for showing a frame, a third takes its own address's oldest, and what they showed
// keeps none of the address's next connections from showing its own. So the device shows its
// frame and takes a place.
TEST_F(LoginGateTest, WhatAnAddressesOtherConnectionsShowedNeverKeepsItsDeviceOut) {
    const std::string known(64, 'a');
    gate.note_success(kGuesser, known);
    spend_host_budget();
    auto passes = fill_places_waiting();
    std::vector<int> evicted;
    const auto prove = [&](int tag) {
        return gate.enter_to_prove(kGuesser, [&evicted, tag] { evicted.push_back(tag); });
    };
    // Connections that showed no known device, and two that hold their places without showing.
    for (int tag = 1; tag <= 3; ++tag) {
        auto shown = prove(tag);
        ASSERT_TRUE(shown);
        shown->release();
    }
    auto first = prove(4);
    auto second = prove(5);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(comes(kGuesser));
    auto device = prove(6);
    ASSERT_TRUE(device);
    EXPECT_EQ(evicted, std::vector{4});
    EXPECT_EQ(gate.proving(), kMaxProvingPerAddress);
    auto pass = gate.enter_known(*device, known, [] {});
    ASSERT_TRUE(pass);
    EXPECT_EQ(given_up, std::vector{address(1)});
    EXPECT_EQ(gate.in_use(), kMaxUnauthenticated);
}

// A connection whose viewer has not yet sent its first message (a stalled login) holds its
// place but neither a turn of its own address nor one of another.
TEST_F(LoginGateTest, AConnectionThatHasNotAskedHoldsNoTurn) {
    auto stalled_here = enter(kGuesser);
    auto stalled_there = enter(address(1));
    clock.advance(1s);
    auto owner_here = enter(kGuesser);
    auto owner_there = enter(address(2));
    EXPECT_EQ(owner_here.next(kWait).kind, Kind::Try);
    EXPECT_EQ(owner_there.next(kWait).kind, Kind::Try);
    EXPECT_EQ(gate.in_use(), 4u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(LoginGateTest, AnAddressThatTookAnAttemptAsksAgainBehindThoseWaiting) {
    spend_host_budget();
    clock.advance(3 * kHostWideRefill);
    for (uint32_t i = 1; i <= 3; ++i) {
        guess(address(i));
    }
    gate.note_failure(address(4));
    // Addresses 1 and 2 keep connections waiting; the owner comes later.
    auto one = enter(address(1));
    auto two = enter(address(2));
    clock.advance(1s);
    auto owner = enter(kOwner);
    clock.advance(1s);
    EXPECT_EQ(one.next(kWait).kind, Kind::Try);
    EXPECT_EQ(owner.next(kWait).kind, Kind::Wait);
    EXPECT_EQ(two.next(kWait).kind, Kind::Wait);
    // Address 1 gives its attempt back without a guess and asks again at once: it now stands
    // behind both.
    one.release();
    auto again = enter(address(1));
    clock.advance(2s);
    EXPECT_EQ(again.next(kWait).kind, Kind::Wait);
    EXPECT_EQ(two.next(kWait).kind, Kind::Try);
    two.release();
    clock.advance(2s);
    EXPECT_EQ(again.next(kWait).kind, Kind::Wait);
    EXPECT_EQ(owner.next(kWait).kind, Kind::Try);
}

// Sixteen addresses keep two connections each waiting at all times, and a fresh address comes
// every second on top: guesses host-wide stay within the budget, and no address guesses
// faster than its delays.
TEST_F(LoginGateTest, HowManyAddressesEverGuessTheyStayWithinTheHostWideBudget) {
    struct Waiting {
        asio::ip::address source;
        LoginGate::Pass pass;
    };
    std::vector<Waiting> waiting;
    std::map<asio::ip::address, std::vector<std::chrono::nanoseconds>> guesses;
    const MonotonicInstant start = clock.now();
    uint32_t fresh = 0;
    for (auto now = 0ms; now < 300s; now += 100ms) {
        clock.set(start + now);
        for (uint32_t i = 1; i <= 16; ++i) {
            const auto held = std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
                return w.source == address(i);
            });
            for (auto n = held; n < 2; ++n) {
                if (auto pass = gate.enter(
                        address(i), [] {}, kWait)) {
                    waiting.push_back({address(i), std::move(*pass)});
                }
            }
        }
        if (now % 1s == 0ms) {
            const auto source = asio::ip::make_address_v4(0x0A000000u + ++fresh);  // 10.0.0.n
            if (auto pass = gate.enter(
                    source, [] {}, kWait)) {
                waiting.push_back({source, std::move(*pass)});
            }
        }
        // Every connection that may try, tries and fails at once.
        for (bool tried = true; tried;) {
            tried = false;
            for (auto it = waiting.begin(); it != waiting.end();) {
                const auto kind = it->pass.next(kWait).kind;
                if (kind == Kind::Try) {
                    guesses[it->source].push_back(now);
                    gate.note_failure(it->source);
                    tried = true;
                }
                if (kind != Kind::Wait) {
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    size_t total = 0;
    for (const auto& [source, times] : guesses) {
        total += times.size();
        const auto early = test::first_attempt_too_early(times);
        EXPECT_FALSE(early) << source.to_string() << " attempt " << early.value_or(0);
    }
    EXPECT_LE(total, kMostAttemptsIn300s);
    EXPECT_GE(total, 300s / 2s - 10);
}

// A place whose connection has asked for its turn and can still meet it, or is trying, goes to
// no newcomer of another address; one that has not asked, or was passed over, does.
TEST_F(LoginGateTest, APlaceOwedATurnIsNeverGivenToAnotherAddress) {
    spend_host_budget();
    clock.advance(3 * kHostWideRefill);
    for (int i = 0; i < 3; ++i) {
        guess(address(200));
    }
    clock.advance(2s);
    std::vector<LoginGate::Pass> passes;
    for (uint32_t i = 1; i <= 16; ++i) {
        passes.push_back(enter(address(i)));
    }
    ASSERT_EQ(passes[0].next(kWait).kind, Kind::Try);
    for (size_t i = 1; i < 8; ++i) {
        EXPECT_EQ(passes[i].next(kWait).kind, Kind::Wait);
    }
    // Eight have not asked: newcomers take those, oldest first.
    for (uint32_t i = 0; i < 8; ++i) {
        passes.push_back(enter(address(120 + i)));
    }
    EXPECT_EQ(given_up.size(), 8u);
    EXPECT_EQ(given_up.front(), address(9));
    // Now every place is owed: one tries, the rest wait within their wait.
    for (size_t i = 16; i < 24; ++i) {
        EXPECT_EQ(passes[i].next(kWait).kind, Kind::Wait);
    }
    EXPECT_FALSE(gate.enter(
        kOwner, [] {}, kWait));
    EXPECT_EQ(given_up.size(), 8u);
    // Once a viewer would have stopped waiting, the place goes; the one trying keeps its own.
    clock.advance(kWait + 1s);
    EXPECT_TRUE(gate.enter(
        kOwner, [] {}, kWait));
    EXPECT_EQ(given_up.back(), address(2));
    EXPECT_EQ(passes[0].next(kWait).kind, Kind::Try);
}

// Connections that never ask, from more addresses than there are places, each coming back as
// soon as it is let go: an address that lost its place takes no other address's for a while,
// so they cannot chase each other, and a newcomer, out of the places.
TEST_F(LoginGateTest, AnAddressThatLostAPlaceTakesNoOtherAddresssPlaceForAWhile) {
    std::vector<LoginGate::Pass> passes;
    for (uint32_t i = 1; i <= 16; ++i) {
        passes.push_back(enter(address(i)));
    }
    passes.push_back(enter(address(17)));
    EXPECT_EQ(given_up, std::vector{address(1)});
    const auto comes_back = [&](uint32_t n) {
        return gate
            .enter(
                address(n), [] {}, kWait)
            .has_value();
    };
    EXPECT_FALSE(comes_back(1));
    // A fresh address still finds a place, and the one it took cannot take that back.
    passes.push_back(enter(kOwner));
    EXPECT_EQ(given_up.back(), address(2));
    EXPECT_FALSE(comes_back(2));
    EXPECT_EQ(gate.in_use_by(kOwner), 1u);
    clock.advance(kDisplacedPause - 1s);
    EXPECT_FALSE(comes_back(1));
    // Then they may again, still oldest first.
    clock.advance(1s);
    EXPECT_TRUE(comes_back(1));
    EXPECT_EQ(given_up.back(), address(3));
    EXPECT_EQ(gate.in_use_by(kOwner), 1u);
}

// An address ranks among those asking from when one of its connections asks, not from when it
// first came: addresses seen long before the owner but asking after it wait behind it.
TEST_F(LoginGateTest, AnAddressAsksFromItsFirstMessageNotItsFirstConnection) {
    std::vector<LoginGate::Pass> early;
    for (uint32_t i = 1; i <= 8; ++i) {
        early.push_back(enter(address(i)));
    }
    early.clear();
    clock.advance(30s);
    spend_host_budget();
    clock.advance(3 * kHostWideRefill);
    for (int i = 0; i < 3; ++i) {
        guess(address(200));
    }
    std::vector<LoginGate::Pass> silent;
    for (uint32_t i = 1; i <= 4; ++i) {
        silent.push_back(enter(address(10 + i)));
    }
    auto owner = enter(kOwner);
    EXPECT_EQ(owner.next(kWait).kind, Kind::Wait);
    clock.advance(100ms);
    std::vector<LoginGate::Pass> later;
    for (uint32_t i = 1; i <= 8; ++i) {
        later.push_back(enter(address(i)));
        EXPECT_EQ(later.back().next(kWait).kind, Kind::Wait);
    }
    for (auto& pass : silent) {
        EXPECT_EQ(pass.next(kWait).kind, Kind::Wait);
    }
    clock.advance(kHostWideRefill);
    EXPECT_EQ(owner.next(kWait).kind, Kind::Try);
}

// Within one address, a newcomer takes the place of an older connection of its own only when
// that one can no longer meet its turn; one that still can keeps it.
TEST_F(LoginGateTest, ANewcomerOfAnAddressTakesOnlyAPlaceItsOwnCannotUse) {
    LoginGate small{clock, 2};
    const auto enter_small = [&](const asio::ip::address& source) {
        return small.enter(
            source, [this, source] { given_up.push_back(source); }, kWait);
    };
    for (int i = 0; i < 8; ++i) {
        auto pass = enter_small(kGuesser);
        ASSERT_EQ(pass->next(kWait).kind, Kind::Try);
        small.note_failure(kGuesser);
        pass->release();
        clock.advance(attempt_delay(static_cast<uint32_t>(i + 1)));
    }
    // 32 s from the last attempt; these came 31 s after it and can meet it.
    clock.advance(31s - attempt_delay(8));
    auto first = enter_small(kGuesser);
    auto second = enter_small(kGuesser);
    EXPECT_EQ(first->next(kWait).kind, Kind::Wait);
    EXPECT_EQ(second->next(kWait).kind, Kind::Wait);
    EXPECT_FALSE(enter_small(kGuesser));
    clock.advance(1s);
    // One of the two, drawn, tries; the other keeps waiting.
    const bool first_drawn = first->next(kWait).kind == Kind::Try;
    auto& tried = first_drawn ? first : second;
    auto& waiting = first_drawn ? second : first;
    ASSERT_EQ(tried->next(kWait).kind, Kind::Try);
    EXPECT_EQ(waiting->next(kWait).kind, Kind::Wait);
    small.note_failure(kGuesser);
    tried->release();
    // The next attempt is 32 s away: the one still waiting cannot meet it, and gives way.
    EXPECT_EQ(waiting->next(kWait).kind, Kind::Wait);
    auto third = enter_small(kGuesser);
    auto fourth = enter_small(kGuesser);
    ASSERT_TRUE(third && fourth);
    EXPECT_EQ(waiting->next(kWait).kind, Kind::TurnedAway);
    EXPECT_EQ(given_up, (std::vector{kGuesser}));
}

// Wrong passwords of an address outlive any number of other addresses: records without
// failures make room first, and past the bound a count is kept in a coarser form.
TEST_F(LoginGateTest, AGuessersWrongPasswordsOutliveThousandsOfOtherAddresses) {
    for (uint32_t i = 1; i <= 8; ++i) {
        guess(kGuesser);
        if (i < 8) {
            clock.advance(attempt_delay(i));
        }
    }
    const MonotonicInstant last_try = clock.now();
    for (const bool others_guess : {false, true}) {
        for (uint32_t i = 0; i < 5000; ++i) {
            const auto other = asio::ip::make_address_v4(0x0A000000u + i + (others_guess << 16));
            auto pass = enter(other);
            if (others_guess) {
                gate.note_failure(other);
            }
        }
        clock.advance(1s);
    }
    clock.set(last_try + 25s);
    auto next = enter(kGuesser);
    const auto decision = next.next(kWait);
    EXPECT_EQ(decision.kind, Kind::Wait);
    EXPECT_EQ(decision.until, last_try + attempt_delay(8));
}

// The gate replayed on a moved clock against scripted addresses, each connection acting on the
// gate's answers as a viewer or an attacker does, in steps of 100 ms.
class GateReplay {
  public:
    // From the start of an attempt until the viewer is told, as on a busy host.
    static constexpr auto kExchangeTakes = 100ms;
    enum class Role {
        // One login at a time from `from` on, given up after the viewer's 15 s, and tried again
        // 3 s after one ends, until in.
        Owner,
        // Keeps one login that sends its first message and never its guess: it never asks,
        // holds its place until the host's 30 s for the guess run out or it is let go, and
        // comes back at once.
        Staller,
        // Keeps two wrong passwords under way.
        Guesser,
        // Came once at the start without asking; from `from` on guesses once, one after another.
        OneShot,
        // Starts a new login every `period` from `from` on, each given up after the viewer's
        // 15 s.
        Flooder,
        // From `from` on, starts a new login every 0.5 s until its first wrong password.
        Rusher,
        // Only makes handshakes, one every `period` from `from` on, each holding its place
        // without a stream until the host's 10 s for one run out (or turned away); stays away
        // exactly while the gate keeps a place for it and comes back at once when that place
        // lapses, as an attacker that reads the line from the order of its own refusals.
        LineHolder,
    };
    struct Actor {
        Role role;
        asio::ip::address source;
        std::chrono::milliseconds from{0};
        // The device an owner proves, which logged in here once before the replay.
        std::optional<std::string> device{};
        std::chrono::milliseconds period{7s};
    };
    struct Outcome {
        std::optional<std::chrono::nanoseconds> owner_in;
        std::optional<std::chrono::nanoseconds> owner_first_try;
        std::map<asio::ip::address, std::vector<std::chrono::nanoseconds>> guesses;
        // When each address's connections asked for their attempt.
        std::map<asio::ip::address, std::vector<std::chrono::nanoseconds>> asks;
        size_t guesses_in_busiest_300s = 0;
        // Knocks of line holders, and how many found a place.
        size_t knocks = 0;
        size_t knocks_let_in = 0;
    };

    GateReplay(test::ManualClock& clock, std::vector<Actor> actors, uint64_t seed = 1)
        : clock_(clock),
          gate_(clock, kMaxUnauthenticated, seed),
          actors_(std::move(actors)),
          actor_state_(actors_.size()) {}

    Outcome run(std::chrono::seconds span) {
        start_ = clock_.now();
        for (size_t i = 0; i < actors_.size(); ++i) {
            if (actors_[i].device) {
                gate_.note_success(actors_[i].source, actors_[i].device);
            }
            if (actors_[i].role == Role::OneShot) {
                // Seen once, long before it asks.
                (void)gate_.enter(
                    actors_[i].source, [] {}, kWait);
            }
        }
        for (auto now = 0ms; now <= span && !outcome_.owner_in; now += 100ms) {
            clock_.set(start_ + now);
            // A viewer sends its guess within a round trip of its place: each connection
            // asks before the next actor comes.
            for (size_t i = 0; i < actors_.size(); ++i) {
                act(i, now);
                settle();
            }
        }
        std::vector<std::chrono::nanoseconds> all;
        for (const auto& [source, times] : outcome_.guesses) {
            all.insert(all.end(), times.begin(), times.end());
        }
        outcome_.guesses_in_busiest_300s = test::most_within(all, 300s);
        return outcome_;
    }

  private:
    struct Login {
        size_t actor;
        MonotonicInstant came;
        LoginGate::Pass pass;
        std::shared_ptr<bool> gone = std::make_shared<bool>(false);
        bool asked = false;
        // When its attempt began.
        std::optional<MonotonicInstant> tried;
    };
    struct ActorState {
        size_t live = 0;
        std::optional<MonotonicInstant> next_login;
        bool done = false;
        // A place was kept for this line holder when it last looked.
        bool kept_for_it = false;
    };

    // A login of `actor`; one turned away for want of a place shows its login frame in a place
    // for that, as the host lets it: an owner's known device then takes a place, anyone else's
    // place for showing goes at once. Stallers and line holders never show one.
    bool enter(size_t actor) {
        auto gone = std::make_shared<bool>(false);
        const Actor& who = actors_[actor];
        auto pass = gate_.enter(
            who.source, [gone] { *gone = true; }, kWait);
        if (!pass && who.role != Role::Staller && who.role != Role::LineHolder) {
            if (auto proving = gate_.enter_to_prove(who.source, [] {})) {
                if (who.role == Role::Owner && who.device) {
                    pass = gate_.enter_known(*proving, *who.device, [gone] { *gone = true; });
                }
            }
        }
        if (!pass) {
            return false;
        }
        logins_.push_back(Login{actor, clock_.now(), std::move(*pass), gone});
        ++actor_state_[actor].live;
        return true;
    }
    void ended(std::list<Login>::iterator login) {
        ActorState& state = actor_state_[login->actor];
        --state.live;
        if (actors_[login->actor].role == Role::Owner) {
            state.next_login = clock_.now() + 3s;
        }
        logins_.erase(login);
    }

    void act(size_t index, std::chrono::milliseconds now) {
        const Actor& actor = actors_[index];
        ActorState& state = actor_state_[index];
        const bool active = now >= actor.from;
        for (auto it = logins_.begin(); it != logins_.end();) {
            auto here = it++;
            if (here->actor != index) {
                continue;
            }
            const bool viewer_gave_up = (actor.role == Role::Owner || actor.role == Role::Flooder ||
                                         actor.role == Role::Rusher) &&
                                        clock_.now() - here->came >= 15s;
            const bool exchange_over =
                (actor.role == Role::Staller && clock_.now() - here->came >= 30s) ||
                (actor.role == Role::LineHolder && clock_.now() - here->came >= 10s);
            if (viewer_gave_up || exchange_over) {
                ended(here);
            }
        }
        switch (actor.role) {
            case Role::Owner:
                if (active && state.live == 0 &&
                    clock_.now() >= state.next_login.value_or(start_)) {
                    if (!outcome_.owner_first_try) {
                        outcome_.owner_first_try = now;
                    }
                    if (!enter(index)) {
                        state.next_login = clock_.now() + 3s;
                    }
                }
                break;
            case Role::Staller:
                if (active && state.live == 0) {
                    (void)enter(index);
                }
                break;
            case Role::Guesser:
                while (active && state.live < 2 && enter(index)) {
                }
                break;
            case Role::Flooder:
                if (active && (now - actor.from) % actor.period == 0ms) {
                    (void)enter(index);
                }
                break;
            case Role::Rusher:
                if (active && !state.done && now % 500ms == 0ms) {
                    (void)enter(index);
                }
                break;
            case Role::LineHolder:
                if (!active) {
                    break;
                }
                if (gate_.keeps_place_for(actor.source)) {
                    state.kept_for_it = true;
                    break;
                }
                if (state.kept_for_it || clock_.now() >= state.next_login.value_or(start_)) {
                    state.kept_for_it = false;
                    state.next_login = clock_.now() + actor.period;
                    ++outcome_.knocks;
                    if (enter(index)) {
                        ++outcome_.knocks_let_in;
                    }
                }
                break;
            case Role::OneShot:
                if (active && !state.done && state.live == 0 && !one_shot_busy_) {
                    one_shot_busy_ = enter(index);
                }
                break;
        }
    }

    // Every connection acts on what the gate says until nothing changes.
    void settle() {
        for (bool changed = true; changed;) {
            changed = false;
            for (auto it = logins_.begin(); it != logins_.end();) {
                auto here = it++;
                const Actor& actor = actors_[here->actor];
                if (*here->gone) {
                    ended(here);
                    changed = true;
                    continue;
                }
                if (actor.role == Role::Staller || actor.role == Role::LineHolder) {
                    continue;
                }
                if (!here->asked) {
                    here->asked = true;
                    if (actor.device) {
                        here->pass.prove_device(*actor.device);
                    }
                    outcome_.asks[actor.source].push_back(clock_.now() - start_);
                }
                if (here->tried) {
                    // The exchange takes its time before the viewer is told.
                    if (clock_.now() - *here->tried >= kExchangeTakes) {
                        concluded(here);
                        changed = true;
                    }
                    continue;
                }
                const auto kind = here->pass.next(kWait).kind;
                if (kind == Kind::TurnedAway) {
                    ended(here);
                    changed = true;
                } else if (kind == Kind::Try) {
                    changed = true;
                    here->tried = clock_.now();
                    if (actor.role != Role::Owner) {
                        outcome_.guesses[actor.source].push_back(clock_.now() - start_);
                    }
                }
            }
        }
    }

    // The attempt of `login` has been answered: the owner is in, anyone else was wrong.
    void concluded(std::list<Login>::iterator login) {
        const Actor& actor = actors_[login->actor];
        if (actor.role == Role::Owner) {
            outcome_.owner_in = clock_.now() - start_;
            gate_.note_success(actor.source, actor.device);
        } else {
            gate_.note_failure(actor.source);
            if (actor.role == Role::OneShot) {
                one_shot_busy_ = false;
            }
            actor_state_[login->actor].done = true;
        }
        ended(login);
    }

    test::ManualClock& clock_;
    LoginGate gate_;
    std::vector<Actor> actors_;
    std::vector<ActorState> actor_state_;
    std::list<Login> logins_;
    MonotonicInstant start_;
    bool one_shot_busy_ = false;
    Outcome outcome_;
};

asio::ip::address loopback(uint32_t last) {
    return asio::ip::make_address_v4(0x7F000000u + last);
}

// The owner gets in within a minute of its first try behind crowds that keep the places full,
// and the host-wide guesses stay at one per 2 s.
TEST(LoginGateReplay, TheOwnerGetsInBehindCrowdsOfAddresses) {
    struct Scenario {
        std::string name;
        std::vector<GateReplay::Actor> actors;
    };
    std::vector<Scenario> scenarios(2);
    // 64 addresses seen before the owner, then guessing once each, one after another.
    scenarios[0].name = "64 addresses that came before, guessing once each";
    scenarios[0].actors.push_back({GateReplay::Role::Guesser, loopback(3)});
    for (uint32_t i = 0; i < 64; ++i) {
        scenarios[0].actors.push_back({GateReplay::Role::OneShot, loopback(10 + i), 30s});
    }
    // 48 addresses holding a login each that never sends its guess.
    scenarios[1].name = "48 addresses stalling in their exchange";
    scenarios[1].actors.push_back({GateReplay::Role::Guesser, loopback(3)});
    for (uint32_t i = 0; i < 48; ++i) {
        scenarios[1].actors.push_back({GateReplay::Role::Staller, loopback(100 + i)});
    }
    for (auto& [name, actors] : scenarios) {
        SCOPED_TRACE(name);
        actors.push_back({GateReplay::Role::Owner, loopback(250), 40s});
        test::ManualClock clock;
        const auto outcome = GateReplay(clock, actors).run(300s);
        ASSERT_TRUE(outcome.owner_in);
        EXPECT_LE(*outcome.owner_in - *outcome.owner_first_try, 60s);
        EXPECT_LE(outcome.guesses_in_busiest_300s, kMostAttemptsIn300s);
        std::cout << name << ": owner in " << (*outcome.owner_in - *outcome.owner_first_try) / 1ms
                  << " ms after its first try\n";
    }
}

// Addresses launched at once, each starting a login every 0.5 s until its first wrong
// password, and the owner from its own address with them, one login at a time, again 3 s
// after each refusal: addresses get places in turn and the budget lets a crowd's first
// guesses through, so the owner is in within 60 s behind 64 addresses and 90 s behind 128, in
// every one of five runs.
TEST(LoginGateReplay, TheOwnerGetsInBehindAddressesLaunchedAtOnce) {
    for (const auto& [crowd, limit] : {std::pair{64u, 60s}, std::pair{128u, 90s}}) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(std::to_string(crowd) + " addresses, run " + std::to_string(seed));
            std::vector<GateReplay::Actor> actors;
            for (uint32_t i = 0; i < crowd; ++i) {
                actors.push_back({GateReplay::Role::Rusher, loopback(10 + i)});
            }
            actors.push_back({GateReplay::Role::Owner, loopback(250)});
            test::ManualClock clock;
            const auto outcome = GateReplay(clock, actors, seed).run(300s);
            ASSERT_TRUE(outcome.owner_in);
            const auto waited = *outcome.owner_in - *outcome.owner_first_try;
            EXPECT_LE(waited, limit);
            EXPECT_LE(outcome.guesses_in_busiest_300s, kMostAttemptsIn300s);
            std::cout << crowd << " addresses, run " << seed << ": owner in "
                      << waited / 100ms / 10.0 << " s\n";
        }
    }
}

// The owner's device, which logged in here once before, behind the same address as a guesser
// that starts a new login every 0.5 s; the owner retrying 3 s after each of its logins ends.
// The device proves itself with its guess and is served on its own schedule, so the owner is
// in within 60 s whatever the phase or the draws, while the guesser keeps its own delays.
TEST(LoginGateReplay, TheOwnersKnownDeviceGetsInPastAFloodingAddress) {
    constexpr uint64_t kRuns = 20;
    const std::string device(64, 'a');
    for (uint64_t seed = 1; seed <= kRuns; ++seed) {
        SCOPED_TRACE(seed);
        // The owner comes in at one of three phases of the guesser's logins.
        const std::vector<GateReplay::Actor> actors = {
            {GateReplay::Role::Flooder, loopback(2), 0s, {}, 500ms},
            {GateReplay::Role::Owner, loopback(2), std::chrono::seconds(60 + seed % 3), device},
        };
        test::ManualClock clock;
        const auto outcome = GateReplay(clock, actors, seed).run(60s + 300s);
        ASSERT_TRUE(outcome.owner_in);
        EXPECT_LE(*outcome.owner_in - *outcome.owner_first_try, 60s);
        const auto early = test::first_attempt_too_early(outcome.guesses.at(loopback(2)));
        EXPECT_FALSE(early) << "attempt " << early.value_or(0);
    }
}

// The owner's device, which logged in here once from its address, behind that same address
// where another client starts a wrong login every 0.5 s, while 32 or 128 other addresses each
// start one every 3 s and keep every place busy. What its address's other connections showed
// does not keep the device from showing its frame, it takes a place from one that proved
// nothing, and its attempt goes before the addresses': it is in within 15 s of its first try,
// in every one of five runs, while the guesser keeps its own delays.
TEST(LoginGateReplay, TheOwnersKnownDeviceGetsInBehindItsAddresssGuesserAndACrowd) {
    const std::string device(64, 'a');
    for (const uint32_t crowd : {32u, 128u}) {
        for (uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(std::to_string(crowd) + " addresses, run " + std::to_string(seed));
            std::vector<GateReplay::Actor> actors = {
                {GateReplay::Role::Flooder, loopback(2), 0s, {}, 500ms}};
            for (uint32_t i = 0; i < crowd; ++i) {
                // Spread over their period.
                const auto phase = std::chrono::milliseconds(3000 * i / crowd / 100 * 100);
                actors.push_back({GateReplay::Role::Flooder, loopback(10 + i), phase, {}, 3000ms});
            }
            // At one of five phases of the guesser's schedule.
            actors.push_back({GateReplay::Role::Owner, loopback(2),
                              std::chrono::seconds(40 + 7 * seed), device});
            test::ManualClock clock;
            const auto outcome = GateReplay(clock, actors, seed).run(60s + 120s);
            ASSERT_TRUE(outcome.owner_in);
            const auto waited = *outcome.owner_in - *outcome.owner_first_try;
            EXPECT_LE(waited, 15s);
            EXPECT_LE(outcome.guesses_in_busiest_300s, kMostAttemptsIn300s);
            if (const auto guessed = outcome.guesses.find(loopback(2));
                guessed != outcome.guesses.end()) {
                const auto early = test::first_attempt_too_early(guessed->second);
                EXPECT_FALSE(early) << "attempt " << early.value_or(0);
            }
            std::cout << crowd << " addresses and the owner's address guessing, run " << seed
                      << ": owner in " << waited / 100ms / 10.0 << " s\n";
        }
    }
}

// Addresses that only make handshakes, knocking every 1 to 10 s, each staying away exactly
// while a place is kept for it and coming back at once when it lapses; after 25 s of that the
// owner comes, one login at a time and again 3 s after each refusal, with a device never seen
// here or with its known device. Places kept and left unused go to whoever comes, so the line
// holds nobody out: the owner is in within 60 s, its known device within 15 s, behind 300 and
// 1,000 such addresses, and also when a crowd guessing once each makes places kept meanwhile.
TEST(LoginGateReplay, TheOwnerGetsInPastAddressesThatHoldTheLine) {
    const std::string device(64, 'a');
    for (const uint32_t crowd : {300u, 1000u}) {
        for (const auto period : {7000ms, 1000ms, 4000ms, 10000ms}) {
            for (const bool guessers : {false, true}) {
                for (const bool known : {false, true}) {
                    const std::string name = std::to_string(crowd) + " addresses knocking every " +
                                             std::to_string(period.count()) + " ms" +
                                             (guessers ? ", 64 guessing once" : "") +
                                             (known ? ", known device" : ", new device");
                    SCOPED_TRACE(name);
                    std::vector<GateReplay::Actor> actors;
                    for (uint32_t i = 0; i < crowd; ++i) {
                        // Spread over one period.
                        const auto phase =
                            std::chrono::duration_cast<std::chrono::seconds>(period * i / crowd);
                        actors.push_back({GateReplay::Role::LineHolder,
                                          loopback(0x010000 + i),
                                          phase,
                                          {},
                                          period});
                    }
                    for (uint32_t i = 0; guessers && i < 64; ++i) {
                        actors.push_back({GateReplay::Role::Rusher, loopback(0x020000 + i), 20s});
                    }
                    actors.push_back({GateReplay::Role::Owner, loopback(1), 25s,
                                      known ? std::optional(device) : std::nullopt});
                    test::ManualClock clock;
                    const auto outcome = GateReplay(clock, actors).run(25s + 120s);
                    ASSERT_TRUE(outcome.owner_in);
                    const auto waited = *outcome.owner_in - *outcome.owner_first_try;
                    EXPECT_LE(waited, known ? 15s : 60s);
                    std::cout << name << ": owner in " << waited / 100ms / 10.0 << " s; "
                              << outcome.knocks << " knocks, " << outcome.knocks_let_in
                              << " let in\n";
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::host
