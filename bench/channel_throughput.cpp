// Messages per second through a bounded channel of 8, from a task and from a
// plain thread to a receiving task, on a multi-threaded and on a
// current-thread runtime.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"
#include "common/runtime/thread.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Producer and consumer both depend on this count: the values 0 to messages - 1 are sent once
// each, and the closed-form sum below tells whether they arrived.
constexpr int64_t messages = 2'000'000;
constexpr size_t capacity = 8;

// Takes the sender by value so that it lives in the coroutine's frame and goes away with it; a
// failed send ends the run early with that error.
asio::awaitable<Status> produce(Sender<int64_t> out) {
    for (int64_t i = 0; i < messages; ++i) {
        auto sent = co_await out.send(i);
        if (!sent) {
            co_return sent;
        }
    }
    co_return Status{};
}

// An empty item is the normal end of the stream, not an error, so a producer that quits early
// shows up only as a sum that is too small.
asio::awaitable<Result<int64_t>> consume(Receiver<int64_t> in) {
    int64_t sum = 0;
    for (;;) {
        auto item = co_await in.recv();
        if (!item) {
            co_return sum;
        }
        sum += *item;
    }
}

// Sum of 0 to messages - 1: 2,000,000 * 1,999,999 / 2 = 1,999,999,000,000, which needs 64 bits.
constexpr int64_t expected_sum = messages * (messages - 1) / 2;

void report(const char* figure, Clock::time_point start, const Result<int64_t>& sum) {
    // The clock is read before the check and the printing, so neither counts towards the rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sum || *sum != expected_sum) {
        std::printf("%s: failed -\n", figure);
        return;
    }
    std::printf("%s: %.0f msg/s\n", figure, static_cast<double>(messages) / seconds);
}

void task_to_task(RuntimeFlavor flavor, const char* figure) {
    Runtime runtime(flavor, 2);
    auto [sender, receiver] = make_channel<int64_t>(capacity);
    const auto start = Clock::now();
    auto producer = runtime.spawn(produce(std::move(sender)));
    auto sum = runtime.block_on(consume(std::move(receiver)));
    report(figure, start, sum);
}

void thread_to_task(RuntimeFlavor flavor, const char* figure) {
    Runtime runtime(flavor, 2);
    auto [sender, receiver] = make_channel<int64_t>(capacity);
    const auto start = Clock::now();
    // The closure owns the sender, and is mutable because a captured object would otherwise be
    // const inside it.
    auto producer = spawn_thread("producer", [out = std::move(sender)]() mutable {
        for (int64_t i = 0; i < messages; ++i) {
            if (!out.blocking_send(i)) {
                return;
            }
        }
    });
    auto sum = runtime.block_on(consume(std::move(receiver)));
    // Joined before the report, so the thread's exit falls within the measured time.
    producer.join();
    report(figure, start, sum);
}

}  // namespace

int main() {
    task_to_task(RuntimeFlavor::MultiThread, "channel8_task_to_task_multi_thread");
    task_to_task(RuntimeFlavor::CurrentThread, "channel8_task_to_task_current_thread");
    thread_to_task(RuntimeFlavor::MultiThread, "channel8_thread_to_task_multi_thread");
    thread_to_task(RuntimeFlavor::CurrentThread, "channel8_thread_to_task_current_thread");
    return 0;
}
