/*
 * Checks the three other ways tasks and threads coordinate: a oneshot that carries a single value,
 * a watch that keeps only the latest value, and a mutex that may be held across a suspension. Each
 * is tried in normal use and when one side goes away or is cancelled. As with channels, dropping
 * an end is what closes it, so ends are moved into their users or replaced with empty ones. Short
 * sleeps let a waiter reach its wait before the event that should wake it.
 */
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/async_mutex.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/thread.h"
#include "common/runtime/timeout.h"
#include "common/runtime/watch.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValueToATaskOrAThread) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    {
        auto [sender, receiver] = make_oneshot<std::string>();
        auto reporter = spawn_thread("capture", [out = std::move(sender)]() mutable {
            std::this_thread::sleep_for(5ms);
            (void)out.send("запущен");
        });
        auto wait = [](OneshotReceiver<std::string> in) -> asio::awaitable<Result<std::string>> {
            co_return co_await in.recv();
        };
        EXPECT_EQ(runtime.block_on(wait(std::move(receiver))).value(), "запущен");
        reporter.join();
    }
    {
        auto [sender, receiver] = make_oneshot<int>();
        EXPECT_EQ(receiver.try_recv().value(), std::nullopt);
        ASSERT_TRUE(sender.send(3));
        // A spent sender cannot send again.
        EXPECT_EQ(sender.send(4).error().full(), "sending on a closed channel");
        EXPECT_EQ(receiver.blocking_recv().value(), 3);
        // Once the value is taken nothing more can come, so the result is an error, unlike the
        // nullopt given before the send.
        EXPECT_EQ(receiver.try_recv().error().full(), "channel closed");
    }
}

TEST(Oneshot, DroppedSenderClosesAndDroppedReceiverRefuses) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, receiver] = make_oneshot<int>();
    // The closure owns the sender, which is therefore dropped with it when the thread is done.
    auto dropper = spawn_thread("capture", [out = std::move(sender)]() mutable {
        std::this_thread::sleep_for(5ms);
        // The thread ends without reporting.
    });
    auto wait = [](OneshotReceiver<int> in) -> asio::awaitable<Result<int>> {
        co_return co_await in.recv();
    };
    auto got = runtime.block_on(wait(std::move(receiver)));
    dropper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "channel closed");
    EXPECT_TRUE(got.error().is(ErrorKind::Closed));

    auto [late_sender, gone] = make_oneshot<int>();
    EXPECT_FALSE(late_sender.is_closed());
    gone = OneshotReceiver<int>();
    EXPECT_TRUE(late_sender.is_closed());
    EXPECT_EQ(late_sender.send(1).error().full(), "sending on a closed channel");
}

struct Permissions {
    bool control = false;
    bool audio = false;
    bool operator==(const Permissions&) const = default;
};

TEST(Watch, ReadersSeeTheLatestValueAndWaitForChanges) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, first] = make_watch<std::optional<Permissions>>(Permissions{true, false});
    EXPECT_EQ(sender.receiver_count(), 1u);
    // Subscribing through the sender and copying a receiver both add a reader, which makes three.
    auto second = sender.subscribe();
    auto third = first;
    EXPECT_EQ(sender.receiver_count(), 3u);
    EXPECT_FALSE(first.has_changed());

    // Several sends before a reader looks: it sees only the last one, once.
    ASSERT_TRUE(sender.send(Permissions{true, true}));
    ASSERT_TRUE(sender.send(Permissions{false, true}));
    EXPECT_TRUE(first.has_changed());
    EXPECT_EQ(first.borrow(), (Permissions{false, true}));
    EXPECT_TRUE(first.has_changed());  // borrow does not mark it seen
    EXPECT_EQ(first.borrow_and_update(), (Permissions{false, true}));
    EXPECT_FALSE(first.has_changed());
    // Each reader keeps its own mark of what it has seen: the update through `first` leaves
    // `second` with a change pending.
    EXPECT_TRUE(second.has_changed());

    auto watch_once = [](WatchReceiver<std::optional<Permissions>> reader)
        -> asio::awaitable<Result<std::optional<Permissions>>> {
        auto changed = co_await reader.changed();
        if (!changed) {
            co_return fail(changed.error());
        }
        co_return reader.borrow();
    };
    // The task gets a copy of `first`, which is up to date, so changed() has to wait for the next
    // send. Were the earlier value still unseen, the task would return that instead of nullopt.
    auto waiting = runtime.spawn(watch_once(first));
    // Takes a pointer so that the sender stays with the test; moving it in would close the watch
    // when the task ended.
    auto change = [](WatchSender<std::optional<Permissions>>* out) -> asio::awaitable<Status> {
        co_await sleep_for(5ms);
        co_return out->send(std::nullopt);  // the owner disconnected the viewer
    };
    ASSERT_TRUE(runtime.block_on(change(&sender)));
    auto joined = runtime.block_on(waiting.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, std::nullopt);

    second = WatchReceiver<std::optional<Permissions>>();
    // `first` and `third` remain; the copy held by the finished task no longer counts.
    EXPECT_EQ(sender.receiver_count(), 2u);
}

TEST(Watch, SenderGoneEndsTheWaitOnceAllWasSeen) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, reader] = make_watch<int>(0);
    sender.send_replace(1);
    sender = WatchSender<int>();
    auto wait_twice = [](WatchReceiver<int> in) -> asio::awaitable<Result<int>> {
        // The last value is delivered first, then the close.
        auto first = co_await in.changed();
        if (!first) {
            co_return fail("значение потеряно");
        }
        auto second = co_await in.changed();
        if (second) {
            co_return fail("нет закрытия");
        }
        if (second.error().full() != "channel closed") {
            co_return fail(second.error());
        }
        // The last value can still be read after the sender has gone.
        co_return in.borrow();
    };
    EXPECT_EQ(runtime.block_on(wait_twice(std::move(reader))).value(), 1);

    auto [lonely, dropped] = make_watch<int>(0);
    dropped = WatchReceiver<int>();
    EXPECT_TRUE(lonely.is_closed());
    // With no reader left, send refuses and leaves the stored 0 as it was, whereas send_replace
    // below stores 6 anyway and returns the old 0.
    EXPECT_EQ(lonely.send(5).error().full(), "sending on a closed channel");
    EXPECT_EQ(lonely.borrow(), 0);
    EXPECT_EQ(lonely.send_replace(6), 0);
    EXPECT_EQ(lonely.borrow(), 6);
}

// Adds one `times` times, taking the lock anew for each step. The counter is a plain int that only
// the lock protects: the sleep between reading and writing means a second task let in would read
// the same number and one addition would be lost.
asio::awaitable<Status> add_under_lock(AsyncMutex* mutex, int* counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await mutex->lock();
        if (!guard) {
            co_return fail(guard.error());
        }
        const int read = *counter;
        // Suspend while holding the lock: another task must not get in.
        co_await sleep_for(std::chrono::microseconds(50));
        *counter = read + 1;
    }
    co_return Status{};
}

TEST(AsyncMutex, HeldAcrossSuspensionExcludesOtherTasks) {
    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    AsyncMutex mutex;
    int counter = 0;
    std::vector<TaskHandle<Status>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(runtime.spawn(add_under_lock(&mutex, &counter, 25)));
    }
    for (auto& task : tasks) {
        ASSERT_TRUE(task.blocking_join());
    }
    // Four tasks of 25 additions each; any overlap would leave less than 100.
    EXPECT_EQ(counter, 100);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLine) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    AsyncMutex mutex;
    auto scenario = [](AsyncMutex* m) -> asio::awaitable<Status> {
        auto executor = co_await asio::this_coro::executor;
        // Takes the lock before the tasks start, so both of them have to queue for it.
        auto held = m->try_lock();
        int counter = 0;
        auto cancelled = spawn(executor, add_under_lock(m, &counter, 1));
        auto next = spawn(executor, add_under_lock(m, &counter, 1));
        co_await sleep_for(2ms);
        cancelled.abort();
        auto gone = co_await cancelled.join();
        if (gone || !gone.error().is(ErrorKind::Cancelled)) {
            co_return fail("ожидание не отменено");
        }
        held.reset();  // unlocks: the mutex must go to `next`
        auto done = co_await with_timeout(next.join(), 5s);
        // A count of 1 shows that `next` did its addition and the cancelled task did not.
        if (!done || counter != 1) {
            co_return fail("мьютекс не передан");
        }
        if (!m->try_lock()) {
            co_return fail("мьютекс остался занят");
        }
        co_return Status{};
    };
    auto outcome = runtime.block_on(scenario(&mutex));
    EXPECT_TRUE(outcome) << outcome.error().full();
}

}  // namespace
}  // namespace quorvane
