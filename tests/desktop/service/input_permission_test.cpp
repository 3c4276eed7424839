// The gate in front of the elevation prompt: one request at a time and a quiet period after
// each start, on a clock moved by hand.
#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "desktop/service/input_permission.h"
#include "support/manual_clock.h"
#include "support/net/fake_id_server.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

TEST(InputPermissionRequest, OnePromptAtATimeAndNoneFor300SecondsAfterItsStart) {
    test::ManualClock clock;
    std::atomic<int> asked{0};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    PermissionRequest gate(clock, [&] {
        ++asked;
        answered.wait();
    });

    EXPECT_TRUE(gate.request());
    EXPECT_FALSE(gate.request()) << "a second prompt while the first is open";
    clock.advance(kPermissionQuietPeriod);
    EXPECT_FALSE(gate.request()) << "a second prompt while the first is open";
    answer.set_value();
    EXPECT_TRUE(quorvane::net::test::eventually([&] { return asked == 1; }, 60s));

    // The quiet period counts from the start, answered or not.
    EXPECT_TRUE(quorvane::net::test::eventually([&] { return gate.request(); }, 60s));
    const auto second_start = clock.now();
    ASSERT_TRUE(quorvane::net::test::eventually([&] { return asked == 2; }, 60s));
    for (const auto& [at, gets_through] : std::vector<std::pair<std::chrono::seconds, bool>>{
             {1s, false}, {299s, false}, {-5s, false}, {300s, true}}) {
        clock.set(second_start + at);
        // Asked while no prompt is open: the quiet period alone decides.
        ASSERT_TRUE(quorvane::net::test::eventually([&] { return gate.idle(); }, 60s));
        EXPECT_EQ(gate.request(), gets_through) << at.count();
    }
    EXPECT_TRUE(quorvane::net::test::eventually([&] { return asked == 3 && gate.idle(); }, 60s));
}

}  // namespace
}  // namespace quorvane::service
