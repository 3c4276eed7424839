// The gate in front of the elevation prompt: one request at a time and a quiet period after
// each start, on a clock moved by hand.
#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "desktop/service/input_permission.h"
#include "os/systemd/logind_sessions.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/net/fake_id_server.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"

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

// One request shows the tray notice before the prompt, and reports success only when the
// service then runs: installed and not running (or a refused prompt) is no permission.
TEST(InputPermissionRequest, ShowsTheNoticeAndWantsTheServiceRunning) {
    struct Case {
        bool elevated;
        bool running;
        bool granted;
    };
    for (const Case c :
         {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        std::vector<std::string> order;
        PermissionHooks hooks{
            .show_notice =
                [&](std::string title, std::string text) {
                    order.push_back("notice " + title + ": " + text);
                },
            .run_elevated =
                [&](const std::vector<std::string>& args) {
                    order.push_back("elevated " + args.at(0));
                    return c.elevated;
                },
            .service_running = [&] { return c.running; },
        };
        test::log_capture()->take();
        ask_input_permission(hooks);
        EXPECT_EQ(order, (std::vector<std::string>{
                             "notice Нужно разрешение системы: Подтвердите запрос администратора "
                             "на этом ПК для управления системными окнами.",
                             "elevated --install-service"}));
        bool granted = false;
        bool refused = false;
        for (const auto& record : test::log_capture()->take()) {
            granted |= record.message == "разрешение получено: служба ввода доступна";
            refused |= record.level == LogLevel::Warn &&
                       record.message.starts_with("разрешение не получено");
        }
        EXPECT_EQ(granted, c.granted) << c.elevated << c.running;
        EXPECT_EQ(refused, !c.granted) << c.elevated << c.running;
    }
}

// The capture asks for the permission when the greeter or a lock screen is in front.
TEST(InputPermissionRequest, TheSecureScreenInFrontIsTheGreeterOrALockScreen) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::FakeLogind logind(bus.address(), {{"c1", "greeter", ":5", 0, 0},
                                            {"c2", "lock-screen", ":5", 0, 0},
                                            {"3", "user", ":6", 65534, 0}});
    ASSERT_TRUE(logind.ok());
    auto sessions = os::open_logind_sessions(bus.address());
    ASSERT_TRUE(sessions) << sessions.error().full();
    EXPECT_FALSE(secure_screen_in_front(**sessions)) << "no session in front";
    for (const auto& [id, secure] :
         std::vector<std::pair<std::string, bool>>{{"c1", true}, {"3", false}, {"c2", true}}) {
        logind.activate(id);
        EXPECT_EQ(secure_screen_in_front(**sessions), secure) << id;
    }
}

}  // namespace
}  // namespace quorvane::service
