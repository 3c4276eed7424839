#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "common/runtime/channel.h"
#include "common/runtime/interval.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto forever = std::chrono::hours(1);

// Counts how many of its instances are alive: a cancelled operation must
// have unwound (and dropped it) by the time its caller goes on.
struct Alive {
    explicit Alive(int* count) : count_(count) { ++*count_; }
    ~Alive() { --*count_; }
    int* count_;
};

asio::awaitable<Result<int>> value_after(Clock::duration delay, int value, int* alive) {
    Alive guard(alive);
    auto slept = co_await sleep_for(delay);
    if (!slept) {
        co_return fail(slept.error());
    }
    co_return value;
}

TEST(Timeout, OperationWithinTheLimitGivesItsResult) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    int alive = 0;
    auto quick = [&]() -> asio::awaitable<Result<int>> {
        co_return co_await with_timeout(value_after(1ms, 5, &alive), forever);
    };
    EXPECT_EQ(runtime.block_on(quick()).value(), 5);

    // An operation that is ready at once wins even against a zero limit.
    auto ready = []() -> asio::awaitable<Result<int>> { co_return 9; };
    auto at_once = [&]() -> asio::awaitable<Result<int>> {
        co_return co_await with_timeout(ready(), 0ms);
    };
    EXPECT_EQ(runtime.block_on(at_once()).value(), 9);

    // An operation without a result gives a plain success.
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    auto bounded_nothing = [&]() -> asio::awaitable<Status> {
        co_return co_await with_timeout(nothing(), forever);
    };
    EXPECT_TRUE(runtime.block_on(bounded_nothing()));
}

TEST(Timeout, ExpiredLimitCancelsTheOperation) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    int alive = 0;
    auto slow = [&]() -> asio::awaitable<Result<int>> {
        auto outcome = co_await with_timeout(value_after(forever, 5, &alive), 5ms);
        // The operation has unwound before with_timeout returned.
        if (alive != 0) {
            co_return fail("операция жива");
        }
        co_return outcome;
    };
    auto outcome = runtime.block_on(slow());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full(), "deadline has elapsed");
    EXPECT_TRUE(outcome.error().is(ErrorKind::Timeout));

    // The same for an operation waiting in a channel receive.
    auto [sender, receiver] = make_channel<int>(1);
    auto recv_slow = [&]() -> asio::awaitable<Result<int>> {
        co_return co_await with_timeout(receiver.recv(), 5ms);
    };
    EXPECT_EQ(runtime.block_on(recv_slow()).error().full(), "deadline has elapsed");
    // The cancelled receive took nothing: a later one still gets the item.
    ASSERT_EQ(sender.try_send(4), TrySendResult::Sent);
    EXPECT_EQ(receiver.try_recv().value(), 4);
}

TEST(Timeout, CancellingTheCallerCancelsTheOperationToo) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    int alive = 0;
    auto guarded = [](int* count) -> asio::awaitable<Result<int>> {
        co_return co_await with_timeout(value_after(forever, 1, count), forever);
    };
    auto task = runtime.spawn(guarded(&alive));
    std::this_thread::sleep_for(5ms);
    task.abort();
    auto joined = task.blocking_join();
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is(ErrorKind::Cancelled));
    EXPECT_FALSE(joined.error().is(ErrorKind::Timeout));
    EXPECT_EQ(alive, 0);
}

TEST(Interval, NextTickSkipsWhatWasMissed) {
    const Clock::time_point start{};
    const auto period = 10ms;
    struct Case {
        Clock::duration taken_after_due;
        Clock::duration next_after_start;
    } cases[] = {
        {0ms, 10ms},   // on time
        {3ms, 10ms},   // a little late: the schedule holds
        {10ms, 20ms},  // exactly one period late: that tick is due now... and skipped
        {35ms, 40ms},  // three ticks missed: no burst, back on the grid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick_after(start, period, start + c.taken_after_due) - start,
                  c.next_after_start)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.taken_after_due).count();
    }
}

TEST(Interval, TicksAtOnceThenEveryPeriodWithoutBurstsAfterAStall) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    constexpr auto period = 5ms;
    auto run = [&]() -> asio::awaitable<Status> {
        Interval interval(co_await asio::this_coro::executor, period);
        const auto created = Clock::now();
        auto first = co_await interval.tick();
        auto second = co_await interval.tick();
        if (!first || !second) {
            co_return fail("тик не пришёл");
        }
        EXPECT_LE(*first, created);  // the first tick is due at once
        EXPECT_GT(*second, *first);
        // A stall of several periods (the thread is busy elsewhere).
        std::this_thread::sleep_for(6 * period);
        const auto resumed = Clock::now();
        auto late = co_await interval.tick();
        auto after = co_await interval.tick();
        if (!late || !after) {
            co_return fail("тик не пришёл");
        }
        // The missed tick comes once, late; the next one is due after the
        // stall rather than a burst of the missed ones. (How many ticks a
        // loaded machine skips before the stall is not checked.)
        EXPECT_GT(*late, *second);
        EXPECT_LT(*late, resumed);
        EXPECT_GT(*after, resumed);
        // Every tick stays on the schedule.
        for (auto due : {*second, *late, *after}) {
            EXPECT_EQ((due - *first) % period, Clock::duration::zero());
        }
        co_return Status{};
    };
    EXPECT_TRUE(runtime.block_on(run()));
}

// With both branches ready every time, each must win sometimes.
TEST(Select, StartsAtARandomBranch) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto count_wins = []() -> asio::awaitable<Result<std::array<int, 3>>> {
        auto ready = [](int value) -> asio::awaitable<int> { co_return value; };
        std::array<int, 3> wins{};
        for (int round = 0; round < 300; ++round) {
            auto winner = co_await select(ready(0), ready(1), ready(2));
            ++wins[winner.index()];
            if (std::visit([](int v) { return v; }, winner) != static_cast<int>(winner.index())) {
                co_return fail("чужое значение");
            }
        }
        co_return wins;
    };
    auto wins = runtime.block_on(count_wins());
    ASSERT_TRUE(wins);
    for (int branch_wins : *wins) {
        EXPECT_GT(branch_wins, 30);
    }
}

// A session loop: a channel receive or a timer, whichever first; the loser
// is cancelled and has ended when select returns.
TEST(Select, FirstToEndWinsAndTheOthersAreCancelled) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    int alive = 0;
    auto [sender, receiver] = make_channel<int>(4);
    auto loop = [&]() -> asio::awaitable<Result<int>> {
        // Nothing queued: the timer wins.
        auto first = co_await select(receiver.recv(), value_after(2ms, -1, &alive));
        if (first.index() != 1 || alive != 0) {
            co_return fail("таймер не выиграл");
        }
        // An item queued: the receive wins against a long timer, which ends.
        if (sender.try_send(8) != TrySendResult::Sent) {
            co_return fail("канал полон");
        }
        auto second = co_await select(receiver.recv(), value_after(forever, -1, &alive));
        if (second.index() != 0 || alive != 0) {
            co_return fail("приём не выиграл");
        }
        co_return std::get<0>(std::move(second));
    };
    auto outcome = runtime.block_on(loop());
    ASSERT_TRUE(outcome) << outcome.error().full();
    EXPECT_EQ(*outcome, 8);
    // The cancelled receive of the first round took nothing.
    EXPECT_EQ(receiver.try_recv().value(), std::nullopt);
}

// A receive that loses takes nothing, even when it was already woken for
// the item the winning branch has just sent.
TEST(Select, LosingReceiveTakesNothing) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, receiver] = make_channel<int>(4);
    auto rounds = [&]() -> asio::awaitable<Status> {
        for (int round = 0; round < 200; ++round) {
            auto outcome = co_await select(receiver.recv(), sender.send(round));
            if (outcome.index() != 1) {
                co_return fail("приём выиграл у отправки");
            }
            auto left = receiver.try_recv();
            if (!left || *left != round) {
                co_return fail("приём забрал элемент, проиграв");
            }
        }
        co_return Status{};
    };
    auto outcome = runtime.block_on(rounds());
    EXPECT_TRUE(outcome) << outcome.error().full();
}

// Two branches woken by two plain threads at the same moment, and a third
// that waits for ever, in a task on a multi-threaded runtime: one winner with
// its own value, the other receive takes nothing, the sleeper is cancelled and
// gone, and the caller wakes once.
TEST(Select, BranchesEndingOnTwoThreadsAtOnceGiveOneWinner) {
    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    int alive = 0;
    auto rounds = [&]() -> asio::awaitable<Status> {
        for (int round = 0; round < 50; ++round) {
            auto zero = make_oneshot<int>();
            auto one = make_oneshot<int>();
            auto& receive0 = zero.second;
            auto& receive1 = one.second;
            std::latch start(2);
            auto wake = [&start](OneshotSender<int>& sender, int value) {
                start.arrive_and_wait();
                (void)sender.send(value);
            };
            std::jthread first(wake, std::ref(zero.first), 0);
            std::jthread second(wake, std::ref(one.first), 1);
            auto winner =
                co_await select(receive0.recv(), receive1.recv(), value_after(forever, -1, &alive));
            first.join();
            second.join();
            if (winner.index() == 2 || alive != 0) {
                co_return fail("победил спящий или он ещё жив");
            }
            auto& value = winner.index() == 0 ? std::get<0>(winner) : std::get<1>(winner);
            if (!value || *value != static_cast<int>(winner.index())) {
                co_return fail("чужое значение");
            }
            auto& loser = winner.index() == 0 ? receive1 : receive0;
            auto left = loser.try_recv();
            if (!left || *left != static_cast<int>(1 - winner.index())) {
                co_return fail("проигравший приём забрал значение");
            }
        }
        co_return Status{};
    };
    auto outcome = runtime.block_on(rounds());
    EXPECT_TRUE(outcome) << outcome.error().full();
}

TEST(Select, CancellingTheCallerCancelsEveryBranch) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    int alive = 0;
    auto waiting = [](int* count) -> asio::awaitable<Status> {
        auto chosen =
            co_await select(value_after(forever, 1, count), value_after(forever, 2, count));
        // The branches end with their own "task was cancelled".
        auto& result = chosen.index() == 0 ? std::get<0>(chosen) : std::get<1>(chosen);
        co_return result ? Status{} : fail(result.error());
    };
    auto task = runtime.spawn(waiting(&alive));
    std::this_thread::sleep_for(5ms);
    task.abort();
    auto joined = task.blocking_join();
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is(ErrorKind::Cancelled));
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace quorvane
