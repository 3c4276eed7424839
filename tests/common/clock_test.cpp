/*
 * Checks the tick conversion at its extremes, then compares the process clock with the clock
 * object, a real sleep and the boot-time clock.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"

namespace quorvane {
namespace {

TEST(Clock, TicksToMicrosUsesAWideProduct) {
    // 2^60 × 1 000 000 overflows 64 bits; the result must still be exact.
    EXPECT_EQ(ticks_to_micros(uint64_t{1} << 60, 10'000'000), uint64_t{115292150460684697});
    // 3 000 000 000 ticks at 1 000 000 000 per second are 3 seconds.
    EXPECT_EQ(ticks_to_micros(3'000'000'000, 1'000'000'000), 3'000'000u);
    EXPECT_EQ(ticks_to_micros(1'999, 1'000'000'000), 1u);  // truncated
    EXPECT_EQ(ticks_to_micros(5, 0), 5'000'000u);          // a frequency of 0 counts as 1
}

TEST(Clock, NowMicrosNeverDecreasesAndSharesTheSteadyTimeBase) {
    uint64_t previous = now_micros();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t next = now_micros();
        ASSERT_GE(next, previous);
        previous = next;
    }
    // Two direct readings enclose the one through the clock object, so a different time base would
    // fall outside them.
    const uint64_t before = now_micros();
    const uint64_t through_clock = system_monotonic_clock().now_micros();
    const uint64_t after = now_micros();
    EXPECT_LE(before, through_clock);
    EXPECT_LE(through_clock, after);

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // `after` was taken before the sleep, so the difference covers at least the full 20 ms.
    EXPECT_GE(now_micros() - after, 20'000u);
    // Read the monotonic clock first, so that time passing between the two calls cannot fail the
    // check.
    const uint64_t monotonic = now_micros();
    EXPECT_GE(boottime_micros(), monotonic);  // boot time also counts suspended time
}

}  // namespace
}  // namespace quorvane
