// The service role as an administrator runs it by hand: in the foreground, as root, no
// systemd, following a fake logind on a private bus between a greeter and a user display.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "desktop/service/install_service.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "net/device_key.h"
#include "os/linux/input_pipe_client.h"
#include "os/linux/known_folders.h"
#include "os/linux/secure_file_store.h"
#include "os/linux/secure_screen_file.h"
#include "proto/input_pipe.h"
#include "support/desktop/former_owner_leftover.h"
#include "support/desktop/run_binary.h"
#include "support/eventually.h"
#include "support/fixture_process.h"
#include "support/os/service_manager_fake.h"
#include "support/process_tree.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/x_input_recorder.h"
#include "support/xvfb.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::proto::InputEvent;
using quorvane::proto::InputPipeMessage;

constexpr auto kLimit = 120s;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = kLimit) {
    return quorvane::test::eventually(check, limit, 50ms);
}

class ServiceRoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || test::find_program("dbus-daemon").empty()) {
            GTEST_SKIP() << "needs root and dbus-daemon";
        }
        ASSERT_TRUE(greeter_.ok() && user_.ok() && bus_.ok());
    }
    fs::path runtime() const { return root_.path() / "run/quorvane"; }
    std::string log_text() const {
        std::ifstream in(root_.path() / "var/log/quorvane/quorvane-service.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::optional<os::InputPipeClient> connect() {
        std::optional<os::InputPipeClient> client;
        eventually([&] {
            auto connected = os::InputPipeClient::connect((runtime() / "input.sock").string(), 0);
            if (connected) {
                client.emplace(std::move(*connected));
            }
            return client.has_value();
        });
        return client;
    }
    std::map<std::string, std::string> env() const {
        return {{"QUORVANE_TEST_MACHINE_ROOT", root_.path().string()},
                {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()},
                {"QUORVANE_LOG", "debug"}};
    }
    // Moves the pointer to the middle of whatever the broker aims at and waits for it there.
    void expect_pointer_lands(os::InputPipeClient& client, const std::string& display, int x,
                              int y) {
        auto recorder = test::XInputRecorder::open(display, 0, 0, 2 * x, 2 * y);
        ASSERT_TRUE(recorder);
        bool seen = false;
        for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
            ASSERT_TRUE(client.write_message(quorvane::proto::encode_input_pipe_message(
                {InputPipeMessage::Input{InputEvent{InputEvent::MouseMove{32768, 32768}}}})));
            const auto records = recorder->read_until(
                [&](const auto& got) {
                    for (const auto& r : got) {
                        if (r.type == test::XInputRecord::Type::Motion &&
                            std::abs(r.root_x - x) <= 1 && std::abs(r.root_y - y) <= 1) {
                            return true;
                        }
                    }
                    return false;
                },
                1s);
            for (const auto& r : records) {
                seen |= r.type == test::XInputRecord::Type::Motion && std::abs(r.root_x - x) <= 1 &&
                        std::abs(r.root_y - y) <= 1;
            }
        }
        EXPECT_TRUE(seen) << display;
    }

    test::Xvfb greeter_{800, 600};
    test::Xvfb user_{640, 480};
    test::PrivateBus bus_;
    test::TempDir root_;
    test::ScopedEnv machine_root_{"QUORVANE_TEST_MACHINE_ROOT", root_.path().string()};
};

// The child of `parent` whose command line has `role` as its second word; 0 when none.
pid_t child_of(pid_t parent, const std::string& role) {
    const std::string second = std::string(1, '\0') + role + std::string(1, '\0');
    for (const pid_t pid : test::running_processes()) {
        if (test::parent_of(pid) != parent) {
            continue;
        }
        const auto args = test::process_file(pid, "cmdline");
        const auto first = args ? args->find('\0') : std::string::npos;
        if (first != std::string::npos && args->compare(first, second.size(), second) == 0) {
            return pid;
        }
    }
    return 0;
}

// The owner's settings for the system host, as the elevated install leaves them.
void install_system_host_settings(uint16_t port) {
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    unattended::Settings settings;
    settings.owner = "0";
    settings.server = "127.0.0.1:9";
    settings.key = hex_string(quorvane::net::DeviceKey::from_seed(seed).pkcs8());
    settings.password = "123456";
    settings.permanent = "постоянный пароль";
    settings.known_id = 987654321;
    settings.port = port;
    settings.fps = 10;
    ASSERT_TRUE(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
    ASSERT_TRUE(unattended::give_owner_folder(0));
    const auto sealed = unattended::seal_system_host_settings(settings);
    ASSERT_TRUE(sealed) << sealed.error().full();
    ASSERT_TRUE(os::write_file_secure(unattended::system_host_settings_path(), *sealed, "0"));
}

TEST_F(ServiceRoleTest, FollowsTheGreeterThenTheUserAndStopsOnSigterm) {
    test::FakeLogind logind(bus_.address(), {{"c1", "greeter", greeter_.display(), 0, 0},
                                             {"3", "user", user_.display(), 0, 0}});
    ASSERT_TRUE(logind.ok());
    logind.activate("c1");
    install_system_host_settings(static_cast<uint16_t>(30000 + ::getpid() % 20000));
    test::QuorvaneChild service({"service"}, env());

    // The broker runs on the greeter: its picture is published and input lands there.
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_TRUE(eventually(
        [&] { return log_text().find("посредник ввода в сеансе c1") != std::string::npos; }));
    os::SecureScreenFrame frame;
    EXPECT_TRUE(eventually([&] {
        frame = os::read_secure_frame(runtime());
        return frame.state == os::SecureScreenFrame::State::Frame;
    }));
    EXPECT_EQ(frame.width, 800u);
    EXPECT_EQ(frame.height, 600u);
    expect_pointer_lands(*client, greeter_.display(), 400, 300);

    // The system host runs beside it and reports itself before any registration.
    std::optional<unattended::Status> status;
    EXPECT_TRUE(eventually([&] {
        status = unattended::read_fresh_system_host_status(unattended::unix_millis_now());
        return status.has_value();
    }));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->id, 987654321u);
    EXPECT_FALSE(status->online);
    EXPECT_TRUE(status->supervision.has_value());
    EXPECT_NE(log_text().find("системный хост в сеансе c1"), std::string::npos);

    // The user logs in: the service starts a new broker on the user's display.
    logind.activate("3");
    EXPECT_TRUE(eventually(
        [&] { return log_text().find("посредник ввода в сеансе 3") != std::string::npos; }));
    client.reset();
    client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, 640, 480}})));
    expect_pointer_lands(*client, user_.display(), 320, 240);
    EXPECT_NE(os::read_secure_frame(runtime()).state, os::SecureScreenFrame::State::Frame);

    // A broker that stops answering (stopped here) is noticed and replaced.
    const pid_t broker = child_of(service.pid(), "broker");
    ASSERT_GT(broker, 0);
    ASSERT_EQ(::kill(broker, SIGSTOP), 0);
    EXPECT_TRUE(eventually(
        [&] { return log_text().find("посредник ввода не отвечает") != std::string::npos; }));
    client.reset();
    client = connect();
    ASSERT_TRUE(client) << log_text();
    EXPECT_NE(child_of(service.pid(), "broker"), broker);

    service.send_signal(SIGTERM);
    const auto code = service.wait_exit(kLimit);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // No broker is left behind.
    EXPECT_FALSE(os::InputPipeClient::connect((runtime() / "input.sock").string(), 0));
}

// How long until `condition` holds, asked every 10 ms; `limit` when it never did.
std::chrono::milliseconds time_until(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit = kLimit) {
    const auto start = std::chrono::steady_clock::now();
    quorvane::test::eventually(condition, limit, 10ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// What a loaded machine may add to the times the service is asked to keep (the seat followed
// within 1 s, a stopped broker replaced within 6 s, SIGTERM handled within 1 s). With the
// machine's eight cores kept busy by three other builds and their tests (a load of 17 to 22,
// in one run with ten more busy loops beside them), the slowest of five runs were 0.59 s,
// 5.22 s and 0.05 s: the loop itself stays inside what is asked, and half a second on each
// bound is room for a slower machine. A sweep back on the loop, bounded to 2 s, holds moves of
// the seat up for 1.9 to 2.0 s and fails them.
constexpr auto kLoadMargin = 500ms;
// Files the former owner leaves at the top of its folder: several seconds of the sweep's work,
// in which the loop is measured.
constexpr int kLeftoverFiles = 600000;

// What a former owner left (a chain of 20,000 folders, with or without a process of theirs still
// extending it at 2,500 levels a second from before the hand-over, and many files) never holds
// up the service's loop while its sweep removes it: the service follows the seat within 1 s,
// again and again, replaces a stopped broker within 6 s and ends on SIGTERM within 1 s (each
// with the margin of a loaded machine); the former owner's process is soon kept from extending
// anything; the leftover goes.
TEST_F(ServiceRoleTest, AFormerOwnersLeftoverNeverHoldsUpTheService) {
    constexpr uid_t kA = 65534;
    constexpr uid_t kB = 65533;
    for (const bool extending : {true, false}) {
        SCOPED_TRACE(extending ? "a process extends the leftover" : "a leftover alone");
        const std::string config = extending ? "" : "_static";
        test::FakeLogind logind(bus_.address(), {{"c1", "greeter", greeter_.display(), 0, 0},
                                                 {"3", "user", user_.display(), 0, 0}});
        ASSERT_TRUE(logind.ok());
        logind.activate("3");
        ASSERT_TRUE(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
        ASSERT_TRUE(unattended::give_owner_folder(kA));
        ASSERT_TRUE(test::make_files_as(unattended::owner_folder_path(), kA, kLeftoverFiles));
        test::GrowingChain chain(unattended::owner_folder_path(), kA, 20000, extending);
        ASSERT_TRUE(chain.ok());
        ASSERT_TRUE(eventually([&] { return chain.levels() >= 20000; })) << chain.levels();
        if (extending) {
            const uint64_t before = chain.levels();
            std::this_thread::sleep_for(1s);
            EXPECT_GE(chain.levels() - before, 2000u) << "levels a second";
        } else {
            chain.wait();
        }

        auto service =
            std::make_unique<test::QuorvaneChild>(std::vector<std::string>{"service"}, env());
        ASSERT_TRUE(connect()) << log_text();
        const auto handing = std::chrono::steady_clock::now();
        ASSERT_TRUE(unattended::give_owner_folder(kB));
        const auto handed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - handing);
        EXPECT_LT(handed, 3s) << handed.count() << " ms";
        RecordProperty("hand_over_ms" + config, static_cast<int>(handed.count()));
        ASSERT_EQ(test::former_owner_leftovers().size(), 1u)
            << "more than the hand-over's own time removes";

        // The seat moves back and forth while the sweep works; each move is followed at once.
        // A sweep on the loop would hold most moves up to 2 s.
        int moves_while_sweeping = 0;
        std::chrono::milliseconds slowest{0};
        for (int move = 0; move < 12 && (move < 3 || !test::former_owner_leftovers().empty());
             ++move) {
            const bool sweeping = !test::former_owner_leftovers().empty();
            const std::string session = move % 2 == 0 ? "c1" : "3";
            const size_t logged = log_text().size();
            logind.activate(session);
            const auto followed = time_until([&] {
                return log_text().find("посредник ввода в сеансе " + session, logged) !=
                       std::string::npos;
            });
            EXPECT_LT(followed, 1s + kLoadMargin) << followed.count() << " ms";
            slowest = std::max(slowest, followed);
            moves_while_sweeping += sweeping && !test::former_owner_leftovers().empty() ? 1 : 0;
        }
        RecordProperty("seat_followed_slowest_ms" + config, static_cast<int>(slowest.count()));
        RecordProperty("seat_moves_while_sweeping" + config, moves_while_sweeping);
        EXPECT_GE(moves_while_sweeping, 3) << "the loop must be measured while the sweep works";

        // A broker that stops is replaced after its silence.
        pid_t broker = 0;
        ASSERT_TRUE(eventually([&] { return (broker = child_of(service->pid(), "broker")) > 0; }));
        ASSERT_EQ(::kill(broker, SIGSTOP), 0);
        const auto replaced = time_until([&] {
            const pid_t now = child_of(service->pid(), "broker");
            return now != 0 && now != broker;
        });
        EXPECT_LT(replaced, 6s + kLoadMargin) << replaced.count() << " ms";
        RecordProperty("stopped_broker_replaced_ms" + config, static_cast<int>(replaced.count()));

        // The former owner's process writes nowhere in what it left.
        if (extending) {
            uint64_t seen = 0;
            EXPECT_TRUE(eventually(
                [&] {
                    seen = chain.levels();
                    std::this_thread::sleep_for(200ms);
                    return chain.levels() == seen;
                },
                60s))
                << "still extending at " << chain.levels();
        }

        // SIGTERM ends it at once, whatever the sweep is doing.
        const bool sweeping = !test::former_owner_leftovers().empty();
        service->send_signal(SIGTERM);
        const auto started = std::chrono::steady_clock::now();
        const auto code = service->wait_exit(kLimit);
        const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        EXPECT_LT(ended, 1s + kLoadMargin) << ended.count() << " ms";
        RecordProperty("sigterm_ms" + config, static_cast<int>(ended.count()));
        RecordProperty("sigterm_while_sweeping" + config, sweeping ? 1 : 0);

        // The process ends; the next service removes what is left.
        chain.end();
        service = std::make_unique<test::QuorvaneChild>(std::vector<std::string>{"service"}, env());
        // Up before anything below may stop it: a SIGTERM that comes before the service has
        // set its handlers ends it by the signal, as it would any program.
        ASSERT_TRUE(connect()) << log_text();
        const auto gone = time_until([&] { return test::former_owner_leftovers().empty(); }, 300s);
        EXPECT_TRUE(test::former_owner_leftovers().empty());
        RecordProperty("leftover_gone_ms" + config, static_cast<int>(gone.count()));
        struct stat owner {};
        ASSERT_EQ(::lstat(unattended::owner_folder_path().c_str(), &owner), 0);
        EXPECT_EQ(owner.st_uid, kB) << "the new owner's folder stays";
        service->send_signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(kLimit), 0);
    }
}

// Removing the service withdraws the owner's grant: the next plain install (the prompt an
// administrator approves for any user) brings the broker back, and no unattended access.
TEST_F(ServiceRoleTest, AfterRemovalAPlainInstallStartsNoSystemHost) {
    test::FakeLogind logind(bus_.address(), {{"c1", "greeter", greeter_.display(), 0, 0}});
    ASSERT_TRUE(logind.ok());
    logind.activate("c1");
    test::FakeServiceManager manager;
    InstallHooks hooks;
    hooks.manager = &manager;
    hooks.own_executable = root_.path() / "quorvane";
    std::ofstream(hooks.own_executable) << "program";
    hooks.run = [](const std::vector<std::string>&) -> Result<int> { return 0; };
    hooks.sleep = [](std::chrono::milliseconds) {};
    ASSERT_TRUE(install_service(hooks));
    install_system_host_settings(static_cast<uint16_t>(30000 + ::getpid() % 20000));
    ASSERT_TRUE(remove_service(hooks));
    ASSERT_TRUE(install_service(hooks));

    test::QuorvaneChild service({"service"}, env());
    ASSERT_TRUE(connect()) << log_text();
    // Ten of the service's ticks with the broker running: time enough to start a system host.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(child_of(service.pid(), "service-host"), 0);
    EXPECT_EQ(log_text().find("системный хост в сеансе"), std::string::npos) << log_text();
    EXPECT_FALSE(unattended::read_fresh_system_host_status(unattended::unix_millis_now()));
    // Stopped as systemd stops it, so that it ends its broker.
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kLimit), 0);
}

// A viewer policy that another user could write (here: the former owner's) is not the
// system host's: it does not start on it.
TEST_F(ServiceRoleTest, TheSystemHostRefusesAPolicyFileOfAnotherUser) {
    install_system_host_settings(static_cast<uint16_t>(30000 + ::getpid() % 20000));
    const fs::path policy = os::machine_data_folder() / "viewer-policy.json";
    std::ofstream(policy) << "{}";
    ASSERT_EQ(::chown(policy.c_str(), 65534, 65534), 0);
    test::QuorvaneChild host({"service-host"}, env());
    const auto code = host.wait_exit(kLimit);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    std::ifstream in(root_.path() / "var/log/quorvane/quorvane-system-host.log");
    const std::string log(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(log.find(policy.string() +
                       ": файл принадлежит пользователю 65534, а не root и не владельцу"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quorvane::service
