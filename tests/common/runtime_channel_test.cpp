/*
 * Checks the bounded and unbounded channels between threads and coroutine tasks: order, capacity,
 * closing, cancellation and fairness. Threads use the blocking calls and tasks await the same
 * channel, so most tests put one kind on each end and make it wait. Closing is usually caused by
 * dropping an end, which is why senders and receivers are moved into the thread or task that must
 * own them. Values written by a thread are read only after that thread is joined.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/thread.h"
#include "common/runtime/timeout.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT returns from this helper only, so error() is never read on a successful send,
// while the calling test carries on.
void expect_closed_send(const Status& sent) {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().full(), "sending on a closed channel");
    EXPECT_TRUE(sent.error().is(ErrorKind::Closed));
}

// Works for a receive of any item type. A channel that is merely empty does not pass here:
// try_recv then gives a successful result holding nullopt.
template <class T>
void expect_closed_recv(const Result<T>& received) {
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().full(), "channel closed");
    EXPECT_TRUE(received.error().is(ErrorKind::Closed));
}

TEST(Channel, BoundedChannelHoldsItsCapacityInOrder) {
    struct Case {
        size_t asked;
        // Asking for 0 places still gives a channel that holds 1.
        size_t holds;
    } cases[] = {{1, 1}, {8, 8}, {0, 1}};
    for (const auto& c : cases) {
        auto [sender, receiver] = make_channel<int>(c.asked);
        EXPECT_EQ(sender.capacity(), c.holds);
        for (size_t i = 0; i < c.holds; ++i) {
            EXPECT_EQ(sender.try_send(static_cast<int>(i)), TrySendResult::Sent);
        }
        EXPECT_EQ(sender.try_send(99), TrySendResult::Full);
        EXPECT_EQ(receiver.size(), c.holds);
        EXPECT_EQ(receiver.try_recv().value(), 0);
        // Taking item 0 freed exactly one place, and the new item goes to the back. With capacity
        // 8 the queue is now 1 to 7 followed by 100.
        EXPECT_EQ(sender.try_send(100), TrySendResult::Sent);
        for (size_t i = 1; i < c.holds; ++i) {
            EXPECT_EQ(receiver.try_recv().value(), static_cast<int>(i));
        }
        EXPECT_EQ(receiver.try_recv().value(), 100);
        // The sender is still alive, so an emptied channel reads as nullopt and not as closed.
        EXPECT_EQ(receiver.try_recv().value(), std::nullopt);
    }
}

TEST(Channel, TryRecvTellsEmptyFromClosed) {
    auto [sender, receiver] = make_channel<int>(4);
    EXPECT_EQ(receiver.try_recv().value(), std::nullopt);
    ASSERT_EQ(sender.try_send(1), TrySendResult::Sent);
    sender.close();
    // What was queued before the close is still delivered.
    EXPECT_EQ(receiver.try_recv().value(), 1);
    expect_closed_recv(receiver.try_recv());
    EXPECT_EQ(sender.try_send(2), TrySendResult::Closed);
}

// The capture thread blocks on a full channel of 8; the session task takes a
// few frames and then goes away, dropping the receiver: the thread must wake
// with an error rather than wait forever.
TEST(Channel, ThreadBlockedOnFullChannelWakesWhenTaskDropsReceiver) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto [sender, receiver] = make_channel<int>(8);
    // Atomic because the thread raises it while running; `last` can be a plain Status since it is
    // read only after the join.
    std::atomic<int> sent{0};
    Status last;
    auto producer = spawn_thread("capture", [&, out = std::move(sender)]() mutable {
        // The loop has no limit of its own: a failed send is the only way out, so a missed wake-up
        // would hang the join below.
        for (int frame = 0;; ++frame) {
            last = out.blocking_send(frame);
            if (!last) {
                return;
            }
            ++sent;
        }
    });
    auto session = [](Receiver<int> frames) -> asio::awaitable<Status> {
        for (int expected = 0; expected < 3; ++expected) {
            auto frame = co_await frames.recv();
            if (!frame || *frame != expected) {
                co_return fail("кадр потерян");
            }
        }
        // Wait until the thread has filled the channel again and blocks.
        while (frames.size() < 8) {
            co_await sleep_for(1ms);
        }
        co_return Status{};
        // `frames` is dropped with the task.
    };
    ASSERT_TRUE(runtime.block_on(session(std::move(receiver))));
    producer.join();
    // Frames 0 to 10 were accepted, 3 received and 8 left in the queue. The twelfth send, frame
    // 11, is the one that fails and is not counted.
    EXPECT_EQ(sent.load(), 8 + 3);
    expect_closed_send(last);
}

// The other way round: a task waiting in recv wakes with "channel closed"
// when the thread drops the last sender, after everything queued.
TEST(Channel, TaskWaitingInRecvWakesWhenThreadDropsLastSender) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, receiver] = make_channel<int>(8);
    auto producer = spawn_thread("producer", [out = std::move(sender)]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)out.blocking_send(1);
        (void)out.blocking_send(2);
    });
    auto collect = [](Receiver<int> in) -> asio::awaitable<Result<std::vector<int>>> {
        std::vector<int> got;
        for (;;) {
            auto item = co_await in.recv();
            if (!item) {
                // The close is the expected end of the stream and yields the items gathered so
                // far; an error with another text is passed on and fails the test.
                if (item.error().full() != "channel closed") {
                    co_return fail(item.error());
                }
                co_return got;
            }
            got.push_back(*item);
        }
    };
    auto got = runtime.block_on(collect(std::move(receiver)));
    producer.join();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, (std::vector<int>{1, 2}));
}

TEST(Channel, ThreadWaitingInRecvWakesWhenTaskDropsSender) {
    Runtime runtime(RuntimeFlavor::MultiThread, 1);
    auto [sender, receiver] = make_unbounded_channel<int>();
    std::vector<Result<int>> got;
    // The thread fills `got` by reference, including the final error, so the test must join it
    // before looking at the vector.
    auto consumer = spawn_thread("consumer", [&, in = std::move(receiver)]() mutable {
        for (;;) {
            got.push_back(in.blocking_recv());
            if (!got.back()) {
                return;
            }
        }
    });
    auto send_one = [](UnboundedSender<int> out) -> asio::awaitable<Status> {
        co_await sleep_for(10ms);
        co_return out.send(7);
    };
    ASSERT_TRUE(runtime.block_on(send_one(std::move(sender))));
    consumer.join();
    // One entry for the value and one for the close that follows when the task's frame, which owns
    // the sender, is gone.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value(), 7);
    expect_closed_recv(got[1]);
}

// A task waiting to send on a full channel wakes with an error when a thread
// closes the receiver; what was queued can still be taken.
TEST(Channel, TaskWaitingInSendWakesWhenThreadClosesReceiver) {
    Runtime runtime(RuntimeFlavor::MultiThread, 1);
    auto [sender, receiver] = make_channel<int>(1);
    // Fills the only place, so the send of 2 in the task has to wait.
    ASSERT_EQ(sender.try_send(1), TrySendResult::Sent);
    auto closer = spawn_thread("closer", [&] {
        std::this_thread::sleep_for(10ms);
        receiver.close();
    });
    auto send_second = [](Sender<int> out) -> asio::awaitable<Status> {
        co_return co_await out.send(2);
    };
    // The task gets a copy and `sender` stays alive here, so the closed result at the end comes
    // from receiver.close() and not from the last sender going away.
    auto sent = runtime.block_on(send_second(sender));
    closer.join();
    expect_closed_send(sent);
    EXPECT_EQ(receiver.blocking_recv().value(), 1);
    expect_closed_recv(receiver.blocking_recv());
}

// Sends first up to first + count - 1 in order and stops at the first refused send, returning its
// error.
asio::awaitable<Status> send_range(Sender<int> out, int first, int count) {
    for (int i = first; i < first + count; ++i) {
        auto sent = co_await out.send(i);
        if (!sent) {
            co_return sent;
        }
    }
    co_return Status{};
}

// Threads and tasks send at once through a small channel: every item arrives
// exactly once, and each sender's items arrive in its order.
TEST(Channel, ManyThreadsAndTasksSendThroughOneSmallChannel) {
    // Sender number s owns the values from s * 2000 up to, but not including, (s + 1) * 2000. The
    // ranges do not overlap, so a value alone tells who sent it.
    constexpr int per_sender = 2000;
    constexpr int threads = 3;
    constexpr int tasks = 3;
    Runtime runtime(RuntimeFlavor::MultiThread, 4);
    auto [sender, receiver] = make_channel<int>(8);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.push_back(spawn_thread("producer", [out = sender, t]() mutable {
            for (int i = t * per_sender; i < (t + 1) * per_sender; ++i) {
                if (!out.blocking_send(i)) {
                    return;
                }
            }
        }));
    }
    std::vector<TaskHandle<Status>> senders;
    for (int k = threads; k < threads + tasks; ++k) {
        senders.push_back(runtime.spawn(send_range(sender, k * per_sender, per_sender)));
    }
    // If this sender stayed, the channel would not close after the last item and collect would
    // wait for ever.
    sender = Sender<int>();  // only the producers hold senders now

    auto collect = [](Receiver<int> in) -> asio::awaitable<Result<std::vector<int>>> {
        std::vector<int> got;
        for (;;) {
            auto item = co_await in.recv();
            if (!item) {
                co_return got;
            }
            got.push_back(*item);
        }
    };
    // The reader must be running before the producers are joined: they send 2000 items each
    // through 8 places and would otherwise stay blocked.
    auto consumer = runtime.spawn(collect(std::move(receiver)));
    for (auto& task : senders) {
        // Nobody reads these tasks' results. A send that failed would show as a short total below.
        task.detach();
    }
    for (auto& producer : producers) {
        producer.join();
    }
    auto got = consumer.blocking_join();
    ASSERT_TRUE(got);
    constexpr int senders_total = threads + tasks;
    ASSERT_EQ(got->size(), static_cast<size_t>(senders_total * per_sender));
    // Holds, for each sender, the value that must come next from it.
    std::vector<int> next(senders_total);
    for (int s = 0; s < senders_total; ++s) {
        next[s] = s * per_sender;
    }
    for (int item : *got) {
        // For example 4001 / 2000 is 2, so the item is checked against sender 2's next value. A
        // lost, repeated or reordered item breaks the match.
        int& expected = next[item / per_sender];
        ASSERT_EQ(item, expected);
        ++expected;
    }
}

TEST(Channel, CancelledSenderLeavesTheLineWithoutLosingAWakeUp) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, receiver] = make_channel<int>(1);
    ASSERT_EQ(sender.try_send(0), TrySendResult::Sent);
    auto scenario = [](Sender<int> out, Receiver<int> in) -> asio::awaitable<Result<int>> {
        auto executor = co_await asio::this_coro::executor;
        auto first = spawn(executor, send_range(out, 1, 1));
        auto second = spawn(executor, send_range(out, 2, 1));
        co_await sleep_for(5ms);  // both wait for space now
        first.abort();
        auto cancelled = co_await first.join();
        if (cancelled || !cancelled.error().is(ErrorKind::Cancelled)) {
            co_return fail("первый не отменён");
        }
        // Freeing the one place must reach the second sender.
        auto zero = co_await in.recv();
        // The time limit turns a lost wake-up into a failure instead of a hang.
        auto sent = co_await with_timeout(second.join(), 5s);
        if (!zero || !sent) {
            co_return fail("второй не разбужен");
        }
        // Gives 2: the cancelled sender's 1 must not have entered the queue.
        co_return co_await in.recv();
    };
    EXPECT_EQ(runtime.block_on(scenario(sender, std::move(receiver))).value(), 2);
}

TEST(Channel, UnboundedSendNeverWaitsAndFailsOnceReceiverIsGone) {
    auto [sender, receiver] = make_unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(sender.send(i));
    }
    EXPECT_EQ(receiver.size(), 10000u);
    EXPECT_FALSE(sender.is_closed());
    // Assigning an empty receiver drops the real one, and with it the 10000 queued items' only
    // reader.
    receiver = Receiver<int>();
    EXPECT_TRUE(sender.is_closed());
    expect_closed_send(sender.send(1));
}

// A task that always finds its channel ready still lets the other tasks of
// its thread run now and then, instead of holding the thread until the
// channel is empty.
TEST(Channel, ReadyReceivesGiveOtherTasksATurn) {
    // All items are queued before the task starts, so no receive has to wait for a sender.
    constexpr int items = 100000;
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [sender, receiver] = make_unbounded_channel<int>();
    for (int i = 0; i < items; ++i) {
        ASSERT_TRUE(sender.send(i));
    }
    auto drain = [](Receiver<int> in) -> asio::awaitable<Result<int>> {
        auto executor = co_await asio::this_coro::executor;
        int received = 0;
        // Stays -1 if the other task never ran, which the lower bound in the final check catches.
        int seen_by_other = -1;
        auto observe = [](int* count, int* seen) -> asio::awaitable<void> {
            *seen = *count;
            co_return;
        };
        // The handle has to be kept in a variable, since dropping it would cancel the task. The
        // pointers it was given lead into this coroutine's own frame, which outlives the loop.
        auto other = spawn(executor, observe(&received, &seen_by_other));
        while (received < items) {
            if (!co_await in.recv()) {
                co_return fail("потеря");
            }
            ++received;
        }
        co_return seen_by_other;
    };
    auto seen = runtime.block_on(drain(std::move(receiver)));
    ASSERT_TRUE(seen);
    EXPECT_GE(*seen, 0);
    // The other task must have had its turn before 10000 of the 100000 items were received.
    EXPECT_LT(*seen, items / 10);
}

}  // namespace
}  // namespace quorvane
