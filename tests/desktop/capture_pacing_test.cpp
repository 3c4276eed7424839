#include <gtest/gtest.h>

#include <vector>

#include "desktop/capture/capture_control.h"

namespace quorvane::capture {
namespace {

TEST(CapturePacing, EncodesKeepToTheirGridAndAnIdleScreenStartsANewOne) {
    constexpr uint64_t kInterval = 16'666;
    struct Case {
        uint64_t due;
        uint64_t decided;
        uint64_t next;
    };
    const std::vector<Case> cases{
        {0, 5'000, 5'000 + kInterval},                            // the first encode
        {100'000, 100'000, 100'000 + kInterval},                  // on time
        {100'000, 103'000, 100'000 + kInterval},                  // late: the grid holds
        {100'000, 100'000 + kInterval - 1, 100'000 + kInterval},  // late by almost a frame
        {100'000, 100'000 + kInterval, 100'000 + 2 * kInterval},  // a frame behind: new grid
        {100'000, 400'000, 400'000 + kInterval},                  // the screen was idle
    };
    for (const Case& c : cases) {
        EXPECT_EQ(next_encode_due(c.due, c.decided, kInterval), c.next)
            << c.due << " " << c.decided;
    }
}

// A screen that changes exactly at the frame rate, its pictures arriving up to 3 ms late, and
// every encode decided a little after it fell due (the thread wakes late): every picture is
// encoded, none is replaced by the next while it waits.
TEST(CapturePacing, AScreenAtTheFrameRateLosesNoFrameToLateArrivals) {
    constexpr uint64_t kInterval = 16'666;
    const uint64_t lateness[] = {0, 3'000, 500, 2'900, 0, 1'000, 3'000, 0, 2'000, 100};
    uint64_t due = 0;
    uint64_t encoded = 0;
    for (uint64_t frame = 0; frame < 600; ++frame) {
        const uint64_t arrival = 1'000'000 + frame * kInterval + lateness[frame % 10];
        const uint64_t decided = std::max(arrival, due) + 200;
        // The next picture would replace this one if the encode had to wait past it.
        if (decided < 1'000'000 + (frame + 1) * kInterval) {
            encoded += 1;
        }
        due = next_encode_due(due, decided, kInterval);
    }
    EXPECT_EQ(encoded, 600u);
}

}  // namespace
}  // namespace quorvane::capture
