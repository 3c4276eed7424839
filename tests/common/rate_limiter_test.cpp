/*
 * Drives a RateLimiter with a hand-moved clock, so every period passes without real waiting.
 * admit() gives the number of calls refused since the last admitted one, or nothing when the call
 * is held back; log_limited turns that number into an extra log line.
 */
#include "common/rate_limiter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, LetsABurstThroughThenOnePerPeriodAndCountsWhatItHeldBack) {
    test::ManualClock clock;
    RateLimiter limiter(3, 1s, clock);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(0)) << i;
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.admit()) << i;
    }
    clock.advance(999ms);
    EXPECT_FALSE(limiter.admit());
    // One period on: one line, which learns of the six held back.
    clock.advance(1ms);
    // Five refusals in the loop and one at 999 ms make six. Admitting a call hands the count over
    // and starts it again from zero.
    EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(6));
    EXPECT_FALSE(limiter.admit());
    // A long quiet time refills the burst, never more.
    clock.advance(1h);
    for (int i = 0; i < 3; ++i) {
        // Only the single refusal just before the quiet hour is reported, by the first call; the
        // next two report 0.
        EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(i == 0 ? 1 : 0)) << i;
    }
    EXPECT_FALSE(limiter.admit());
}

TEST(RateLimiter, LimitedLogLinesSayHowManyWereLeftOut) {
    auto* log = test::log_capture();
    if (log == nullptr) {
        GTEST_SKIP() << "another logger is installed";
    }
    test::ManualClock clock;
    RateLimiter limiter(2, 1s, clock);
    (void)log->take();
    for (int i = 1; i <= 5; ++i) {
        log_limited(limiter, LogLevel::Warn, "quorvane::host", "строка {}", i);
    }
    clock.advance(1s);
    log_limited(limiter, LogLevel::Warn, "quorvane::host", "строка {}", 6);
    std::vector<std::string> lines;
    for (const auto& record : log->take()) {
        EXPECT_EQ(record.level, LogLevel::Warn);
        lines.push_back(record.message);
    }
    const std::vector<std::string> expected{"строка 1", "строка 2", "пропущено похожих строк: 3",
                                            "строка 6"};
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quorvane
