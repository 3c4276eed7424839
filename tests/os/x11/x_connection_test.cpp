#include "os/x11/x_connection.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

// The clipboard, capture and input threads of a session connect to the display at the same
// moment. Each round names a longer authority file, so the library that finds the authority
// rebuilds its file name while every thread of the round is connecting.
TEST(XConnection, ThreadsConnectingAtOnceAllGetAWorkingConnection) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    test::ScopedEnv no_authority("XAUTHORITY", std::nullopt);
    test::ScopedEnv home("HOME", std::string("/nonexistent"));
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        ::setenv("HOME", ("/nonexistent/" + std::string(8 * (round + 1), 'h')).c_str(), 1);
        std::barrier start(kThreads);
        std::vector<int> errors(kThreads, -1);
        std::vector<int> screens(kThreads, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                XcbConnectionPtr connection =
                    open_x_connection(xvfb.display().c_str(), &screens[i]);
                errors[i] = xcb_connection_has_error(connection.get());
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(errors[i], 0) << "round " << round << ", thread " << i;
            EXPECT_EQ(screens[i], 0) << "round " << round << ", thread " << i;
        }
    }
}

}  // namespace
}  // namespace quorvane::os
