/*
 * Drives a ServiceLoop tick by tick with no real process, display or waiting. The hooks hand the
 * loop a fake session manager, fake children, a settings flag and a clock that moves only when a
 * test moves it. A test sets those inputs, calls tick(), and reads the outcome from the recorded
 * spawns, the children's alive flags, the session calls and the captured log. Spawns and log
 * records are drained when read, so each check sees just what happened since the last one.
 */
#include "desktop/service/service_loop.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quorvane::service {
namespace {

using namespace std::chrono_literals;

struct FakeSessions : os::SessionManager {
    std::optional<os::ConsoleSession> active;
    std::vector<std::string> calls;
    Result<std::optional<os::ConsoleSession>> active_session() override { return active; }
    Status lock_session(const std::string& id) override {
        calls.push_back("lock " + id);
        return {};
    }
    Status schedule_reboot(unsigned delay) override {
        calls.push_back("reboot " + std::to_string(delay));
        return {};
    }
};

// The flag is shared with the fixture, so a test can clear it to play a child that ended by
// itself, or read it after the loop has stopped and dropped the child.
struct FakeChild : ChildProcess {
    explicit FakeChild(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    bool running() override { return *alive_; }
    bool stop() override {
        *alive_ = false;
        return true;
    }
    std::shared_ptr<bool> alive_;
};

const os::ConsoleSession kGreeter{"c1", "greeter", ":5", "/run/greeter.auth", 110, 110};
const os::ConsoleSession kUser{"3", "user", ":6", "/run/user.auth", 1000, 1000};

class ServiceLoopTest : public ::testing::Test {
  protected:
    ServiceHooks hooks() {
        return {.sessions = &sessions_,
                .spawn = [this](const os::ConsoleSession& session,
                                std::string_view role) -> Result<std::unique_ptr<ChildProcess>> {
                    // Recorded before the failure check, so a refused attempt counts as a spawn
                    // too; the test of a failing broker relies on that.
                    spawned_.push_back(std::string(role) + " " + session.id);
                    if (spawn_fails_) {
                        return fail("нет дисплея");
                    }
                    // The fixture keeps just the newest flag per role. A test that wants to see an
                    // earlier child stopped must copy the pointer before the tick that replaces
                    // it.
                    auto alive = std::make_shared<bool>(true);
                    (role == "broker" ? broker_alive_ : host_alive_) = alive;
                    return std::make_unique<FakeChild>(alive);
                },
                .settings_load = [this] { return settings_; },
                .boottime = [this] { return clock_; }};
    }
    std::vector<std::string> take_spawned() { return std::exchange(spawned_, {}); }
    // By default the broker gives a sign of life; silence has to be asked for by passing other
    // requests. The clock moves before the loop runs, so consecutive ticks are 500 ms apart.
    void tick(BrokerRequests requests = {.alive = true}) {
        clock_ += 500ms;
        loop_.tick(requests);
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& record : test::log_capture()->take()) {
            // Debug records are left out, so the exact lists the tests compare hold just the
            // higher levels from the service's own target.
            if (record.target == kServiceLogTarget && record.level != LogLevel::Debug) {
                out.push_back(record.message);
            }
        }
        return out;
    }

    FakeSessions sessions_;
    std::vector<std::string> spawned_;
    bool spawn_fails_ = false;
    bool settings_ = true;
    std::chrono::nanoseconds clock_{1h};
    std::shared_ptr<bool> broker_alive_;
    std::shared_ptr<bool> host_alive_;
    // Must stay the last member: the hooks point at the fields above, which therefore exist before
    // the loop is built and outlive it.
    ServiceLoop loop_{hooks()};
};

TEST_F(ServiceLoopTest, FollowsTheSessionInFrontOfTheSeat) {
    ASSERT_NE(test::log_capture(), nullptr);
    test::log_capture()->take();
    tick();
    EXPECT_TRUE(take_spawned().empty());

    sessions_.active = kGreeter;
    tick();
    // The order is checked as well: the broker is started before the system host.
    EXPECT_EQ(take_spawned(), (std::vector<std::string>{"broker c1", "service-host c1"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"посредник ввода в сеансе c1",
                                                    "системный хост в сеансе c1"}));
    tick();
    EXPECT_TRUE(take_spawned().empty());

    // The user logs in: both children move to the user's display.
    auto old_broker = broker_alive_;
    sessions_.active = kUser;
    tick();
    EXPECT_FALSE(*old_broker);
    EXPECT_EQ(take_spawned(), (std::vector<std::string>{"broker 3", "service-host 3"}));

    // Nobody in front: both stop.
    sessions_.active.reset();
    tick();
    EXPECT_FALSE(*broker_alive_);
    EXPECT_FALSE(*host_alive_);
    EXPECT_FALSE(loop_.broker_running());
    EXPECT_FALSE(loop_.system_host_running());
}

TEST_F(ServiceLoopTest, RestartsEndedChildrenAndReportsABrokerFailureOnce) {
    sessions_.active = kGreeter;
    // Without settings no system host is started, so the lists below hold brokers alone.
    settings_ = false;
    tick();
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"broker c1"});
    *broker_alive_ = false;
    tick();
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"broker c1"});

    test::log_capture()->take();
    *broker_alive_ = false;
    spawn_fails_ = true;
    // Both ticks try to start the broker, giving two recorded spawns, yet the failure is logged
    // once.
    tick();
    tick();
    EXPECT_EQ(take_spawned(), (std::vector<std::string>{"broker c1", "broker c1"}));
    EXPECT_EQ(messages(), std::vector<std::string>{"не запустил посредника ввода: нет дисплея"});
    spawn_fails_ = false;
    tick();
    EXPECT_EQ(messages(), std::vector<std::string>{"посредник ввода в сеансе c1"});

    // The system host follows its settings: started when they load, stopped when they go,
    // started again when it ends.
    take_spawned();
    settings_ = true;
    tick();
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"service-host c1"});
    *host_alive_ = false;
    tick();
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"service-host c1"});
    settings_ = false;
    tick();
    EXPECT_FALSE(*host_alive_);
    EXPECT_FALSE(loop_.system_host_running());
    EXPECT_TRUE(loop_.broker_running());
}

TEST_F(ServiceLoopTest, ALongGapRestartsTheSystemHost) {
    sessions_.active = kUser;
    tick();
    take_spawned();
    test::log_capture()->take();
    auto old_host = host_alive_;
    // With the 500 ms that tick() adds, the loop sees 31.5 s between two ticks. The single spawn
    // expected below shows that the broker is left running.
    clock_ += 31s;
    tick();
    EXPECT_FALSE(*old_host);
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"service-host 3"});
    EXPECT_EQ(messages().front(),
              "Система возобновила работу после длительной паузы — восстанавливаю системный хост");
}

// A broker that stops giving signs of life (stopped, hung in the display) is replaced; one
// that was only frozen with the machine is not.
TEST_F(ServiceLoopTest, ASilentBrokerIsReplaced) {
    sessions_.active = kUser;
    settings_ = false;
    tick();
    take_spawned();
    test::log_capture()->take();
    // Nine silent ticks make 4.5 s, still under the limit; the tenth, further down, reaches 5 s
    // and brings the replacement.
    for (int i = 0; i < 9; ++i) {
        tick(BrokerRequests{});
    }
    EXPECT_TRUE(take_spawned().empty());
    auto silent = broker_alive_;
    tick(BrokerRequests{});
    EXPECT_FALSE(*silent);
    EXPECT_EQ(take_spawned(), std::vector<std::string>{"broker 3"});
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"посредник ввода не отвечает 5 с — перезапускаю",
                                        "посредник ввода в сеансе 3"}));
    // Twenty ticks with signs of life cover 10 s, twice the silence limit, and the new broker is
    // kept.
    for (int i = 0; i < 20; ++i) {
        tick();
    }
    EXPECT_TRUE(take_spawned().empty());

    // One silent tick after a jump of 60 s: the jump itself must not be counted as the broker's
    // silence.
    clock_ += 60s;
    tick(BrokerRequests{});
    EXPECT_TRUE(take_spawned().empty());
}

TEST_F(ServiceLoopTest, BrokerRequestsLockTheSessionOrRebootOnlyWithSettings) {
    sessions_.active = kUser;
    tick();
    tick({.secure_attention = true});
    tick({.restart = true});
    // The same restart request as before, now without settings, adds no second reboot to the
    // calls.
    settings_ = false;
    tick({.restart = true});
    EXPECT_EQ(sessions_.calls, (std::vector<std::string>{"lock 3", "reboot 10"}));
}

}  // namespace
}  // namespace quorvane::service
