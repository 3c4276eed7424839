/*
 * Checks that clock readings stay ordered between threads and that copies of a repaint notifier
 * reach the same callback.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/repaint.h"

namespace quorvane {
namespace {

TEST(Clock, NeverGoesBackAcrossThreads) {
    const std::uint64_t before = now_micros();
    std::uint64_t on_other_thread = 0;
    // Joining at once puts this reading strictly between the two on the main thread; equal values
    // are allowed.
    std::thread([&] { on_other_thread = now_micros(); }).join();
    EXPECT_LE(before, on_other_thread);
    EXPECT_LE(on_other_thread, now_micros());
}

TEST(RepaintNotifier, CopiesShareOneRequestAndDefaultDoesNothing) {
    std::atomic<int> requests{0};
    RepaintNotifier notifier([&] { ++requests; });
    RepaintNotifier copy = notifier;
    std::thread([copy] { copy(); }).join();
    notifier();
    // One request came from the copy on its thread and one from the original.
    EXPECT_EQ(requests.load(), 2);
    EXPECT_TRUE(static_cast<bool>(copy));
    RepaintNotifier nothing;
    nothing();
    EXPECT_FALSE(static_cast<bool>(nothing));
}

}  // namespace
}  // namespace quorvane
