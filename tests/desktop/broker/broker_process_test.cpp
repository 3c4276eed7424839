// The broker role as a process of its own on a private Xvfb, with real host clients on its
// socket: it serves one host at a time, never carries out what a client queued while another
// was served, holds no host's input back when it is stopped, and counts refused strangers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "desktop/broker/run_broker.h"
#include "desktop/input/host_input.h"
#include "desktop/input/input_injector.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "net/device_key.h"
#include "os/input_recording.h"
#include "os/linux/input_pipe_client.h"
#include "os/linux/known_folders.h"
#include "proto/input_pipe.h"
#include "support/desktop/run_binary.h"
#include "support/manual_clock.h"
#include "support/net/fake_id_server.h"
#include "support/os/timed_input_record.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11/x_input_recorder.h"
#include "support/xvfb.h"

namespace quorvane::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::net::test::eventually;
using quorvane::proto::InputEvent;
using quorvane::proto::InputPipeMessage;
using quorvane::proto::MouseButtonKind;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uid_t kNobody = 65534;
constexpr uint32_t kKeycode = 38;  // scancode 0x1E, the A key

// Where a move aimed at `x` (0..65535) of the whole screen lands.
int landing(uint16_t x, int extent) {
    return static_cast<int>(int64_t{x} * extent / 65536);
}

class BrokerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the broker's runtime folder is root's";
        }
        ASSERT_TRUE(display_.ok());
        // At the default log level, as an administrator runs it.
        broker_ = start_broker();
    }
    void TearDown() override {
        if (broker_) {
            broker_->send_signal(SIGCONT);
        }
    }

    std::string socket() const { return (root_.path / "run/quorvane/input.sock").string(); }
    std::string log_text() const {
        std::ifstream in(root_.path / "var/log/quorvane/quorvane-broker.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::optional<os::InputPipeClient> connect() {
        std::optional<os::InputPipeClient> client;
        eventually(
            [&] {
                if (auto connected = os::InputPipeClient::connect(socket(), 0)) {
                    client.emplace(std::move(*connected));
                }
                return client.has_value();
            },
            60s);
        return client;
    }
    // A client as any local program may write one: it sends as soon as it is connected,
    // without waiting to be taken.
    UniqueFd raw_client(uint16_t x) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        for (const auto& message :
             {quorvane::proto::encode_input_pipe_message(
                  {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}}),
              quorvane::proto::encode_input_pipe_message(
                  {InputPipeMessage::Input{InputEvent{InputEvent::MouseMove{x, 32768}}}})}) {
            // Refused already (the broker looks for waiting clients as it serves a host), it
            // may not get to send at all.
            (void)::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
        }
        return fd;
    }
    static auto lands_at(int x) {
        return [x](const std::vector<test::XInputRecord>& records) {
            for (const auto& record : records) {
                if (record.type == test::XInputRecord::Type::Motion && record.root_x == x) {
                    return true;
                }
            }
            return false;
        };
    }
    static bool move(os::InputPipeClient& client, uint16_t x) {
        return client.write_message(quorvane::proto::encode_input_pipe_message(
            {InputPipeMessage::Input{InputEvent{InputEvent::MouseMove{x, 32768}}}}));
    }

    std::unique_ptr<test::QuorvaneChild> start_broker() { return start_broker(display_.display()); }
    // `notify_fd`: the service's end of the pipe its requests and signs of life go to.
    std::unique_ptr<test::QuorvaneChild> start_broker(const std::string& display,
                                                      int notify_fd = -1) {
        std::vector<std::string> args{"broker", "--session-kind",  "user", "--session-user",
                                      "0",      "--session-group", "0"};
        if (notify_fd >= 0) {
            args.insert(args.end(), {"--notify-fd", std::to_string(notify_fd)});
        }
        return std::make_unique<test::QuorvaneChild>(
            QUORVANE_BINARY, args,
            std::map<std::string, std::string>{{"DISPLAY", display},
                                               {"QUORVANE_TEST_MACHINE_ROOT", root_.path.string()},
                                               {"QUORVANE_LOG", ""}},
            notify_fd);
    }
    // A host process's injector on the real clock (its watch over the broker runs in real
    // time), injecting by itself into `local`, connected to the broker.
    std::unique_ptr<input::InputInjector> served_host(
        std::shared_ptr<test::TimedInputRecord> local) {
        input::InputInjectorOptions options;
        options.pipe_path = socket();
        options.pipe_server_uid = 0;
        options.open_local = test::timed_input_factory(std::move(local));
        options.local_display = display_.display();
        auto host = std::make_unique<input::InputInjector>(std::move(options));
        host->set_target({0, 0, kWidth, kHeight});
        EXPECT_TRUE(eventually([&] { return host->connect_input_pipe_now(); }, 60s)) << log_text();
        return host;
    }
    // The input of a host process on `display`, which asks this broker.
    input::HostInputOptions host_of(const std::string& display) const {
        input::HostInputOptions options;
        options.injector.pipe_path = socket();
        options.injector.pipe_server_uid = 0;
        options.injector.open_local = [display] { return os::open_xtest_input(display); };
        options.injector.local_display = display;
        options.injector.request_input_permission = [] {};
        return options;
    }
    // A move that lands on pixel (x, y).
    static InputEvent move_to(int x, int y) {
        return InputEvent{
            InputEvent::MouseMove{static_cast<uint16_t>((x * 65536 + 32768) / kWidth),
                                  static_cast<uint16_t>((y * 65536 + 32768) / kHeight)}};
    }
    static auto lands_at_point(int x, int y) {
        return [x, y](const std::vector<test::XInputRecord>& records) {
            return std::any_of(records.begin(), records.end(), [&](const auto& record) {
                return record.type == test::XInputRecord::Type::Motion && record.root_x == x &&
                       record.root_y == y;
            });
        };
    }

    // A host served by the broker until now: its first move showed in X, then the broker
    // was stopped. None when the broker did not serve it.
    std::unique_ptr<input::InputInjector> host_of_stopped_broker(
        std::shared_ptr<test::TimedInputRecord> local, test::XInputRecorder& recorder) {
        auto host = served_host(std::move(local));
        if (!shown_through_broker(*host, recorder)) {
            return nullptr;
        }
        broker_->send_signal(SIGSTOP);
        return host;
    }
    // Whether the broker carries out `host`'s input: a move shows in X.
    static bool shown_through_broker(input::InputInjector& host, test::XInputRecorder& recorder) {
        host.inject_input(move_to(600, 10));
        return lands_at_point(600, 10)(recorder.read_until(lands_at_point(600, 10), 60s));
    }
    // Where the broker is: a move through a fresh connection shows at (x, y) once everything
    // the broker carried out before it has shown.
    std::vector<test::XInputRecord> mark(test::XInputRecorder& recorder, int x, int y) {
        auto marker = connect();
        EXPECT_TRUE(marker) << log_text();
        if (!marker) {
            return {};
        }
        EXPECT_TRUE(marker->write_message(quorvane::proto::encode_input_pipe_message(
            {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
        EXPECT_TRUE(marker->write_message(
            quorvane::proto::encode_input_pipe_message({InputPipeMessage::Input{move_to(x, y)}})));
        auto records = recorder.read_until(lands_at_point(x, y), 60s);
        EXPECT_TRUE(lands_at_point(x, y)(records));
        return records;
    }

    test::Xvfb display_{kWidth, kHeight};
    test::PassableMachineRoot root_;
    std::unique_ptr<test::QuorvaneChild> broker_;
};

TEST_F(BrokerProcessTest, ASecondHostIsRefusedAtConnectAndNothingItSentIsCarriedOutLater) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto first = connect();
    ASSERT_TRUE(first) << log_text();
    EXPECT_EQ(first->broker_display(), display_.display()) << "it names its display";
    ASSERT_TRUE(first->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
    ASSERT_TRUE(move(*first, 8192));
    auto records = recorder->read_until(lands_at(landing(8192, kWidth)), 60s);
    ASSERT_TRUE(lands_at(landing(8192, kWidth))(records)) << "the first host is served";

    // A second host while the first is served: its connect fails at once...
    const auto asked = std::chrono::steady_clock::now();
    auto second = os::InputPipeClient::connect(socket(), 0);
    ASSERT_FALSE(second);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, os::kInputPipeTakenWait)
        << "refused, not left waiting";
    // ...and a host process injects by itself instead.
    auto own = std::make_shared<os::InputRecord>();
    input::InputInjectorOptions options;
    options.pipe_path = socket();
    options.pipe_server_uid = 0;
    options.open_local = os::recording_input_factory(own);
    input::InputInjector second_host(std::move(options));
    second_host.set_target({0, 0, kWidth, kHeight});
    const InputEvent theirs{InputEvent::MouseMove{49152, 32768}};
    second_host.inject_input(theirs);
    ASSERT_EQ(own->injected.size(), 1u);
    EXPECT_EQ(own->injected[0].event, theirs);

    // The first host leaves and a third one is served: the second one's input never shows,
    // neither before the third host's nor after it.
    first.reset();
    auto third = connect();
    ASSERT_TRUE(third) << log_text();
    ASSERT_TRUE(third->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
    ASSERT_TRUE(move(*third, 16384));
    records = recorder->read_until(lands_at(landing(16384, kWidth)), 60s);
    ASSERT_TRUE(lands_at(landing(16384, kWidth))(records));
    ASSERT_TRUE(move(*third, 24576));
    const auto later = recorder->read_until(lands_at(landing(24576, kWidth)), 60s);
    records.insert(records.end(), later.begin(), later.end());
    EXPECT_FALSE(lands_at(landing(49152, kWidth))(records));
}

// Another user's processes at the socket are reported at the default level, as a count: a
// flood of them gives one line, not one each. The same while a host is served, when they are
// turned away without being accepted as a host.
TEST_F(BrokerProcessTest, RefusedStrangersAreCountedNotLoggedOneByOne) {
    for (const bool served : {false, true}) {
        SCOPED_TRACE(served ? "a host is served" : "no host is served");
        broker_ = start_broker();
        auto host = connect();
        ASSERT_TRUE(host) << log_text();
        if (!served) {
            host.reset();
        }
        const pid_t stranger = ::fork();
        if (stranger == 0) {
            if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0) {
                ::_exit(3);
            }
            // While a host is served each stranger waits for the broker's next look.
            const int tries = served ? 100 : 2000;
            int taken = 0;
            for (int i = 0; i < tries; ++i) {
                taken += os::InputPipeClient::connect(socket(), 0) ? 1 : 0;
            }
            ::_exit(taken == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "every stranger is refused";
        const std::string line = "внимание: канал ввода: отказано чужим процессам: ";
        ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, 60s))
            << log_text();
        // The rest wait for the next interval's line: one line in all so far.
        const std::string text = log_text();
        EXPECT_EQ(text.find("отказано чужим"), text.rfind("отказано чужим")) << text;
        broker_.reset();
        fs::remove(root_.path / "var/log/quorvane/quorvane-broker.log");
    }
}

// A client that connected while another host was served, and sent at once, is never taken
// once that host leaves: it is turned away before the next accept, and nothing it queued is
// carried out. Ten times, each with the host leaving right after the client sent.
TEST_F(BrokerProcessTest, AClientQueuedBehindAHostIsRefusedWhenTheHostLeaves) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    std::vector<test::XInputRecord> records;
    for (int round = 0; round < 10; ++round) {
        auto host = connect();
        ASSERT_TRUE(host) << log_text();
        ASSERT_TRUE(host->write_message(quorvane::proto::encode_input_pipe_message(
            {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
        const auto queued_x = static_cast<uint16_t>(40000 + round * 2000);
        const UniqueFd queued = raw_client(queued_x);
        host.reset();

        // Hung up on (reset, since what it sent was never read), never told it was taken.
        pollfd wait{queued.get(), POLLIN | POLLRDHUP, 0};
        ASSERT_EQ(::poll(&wait, 1, 60000), 1) << round;
        uint8_t answer = 0;
        const ssize_t answered = ::recv(queued.get(), &answer, 1, MSG_DONTWAIT);
        EXPECT_TRUE(answered == 0 || (answered < 0 && errno == ECONNRESET))
            << round << ": " << answered << " " << int{answer};

        // The next host is served, and what the queued one sent never shows.
        auto next = connect();
        ASSERT_TRUE(next) << log_text();
        ASSERT_TRUE(next->write_message(quorvane::proto::encode_input_pipe_message(
            {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
        const auto marker = static_cast<uint16_t>(4096 + round * 1024);
        ASSERT_TRUE(move(*next, marker));
        const auto got = recorder->read_until(lands_at(landing(marker, kWidth)), 60s);
        ASSERT_TRUE(lands_at(landing(marker, kWidth))(got)) << round;
        records.insert(records.end(), got.begin(), got.end());
        EXPECT_FALSE(lands_at(landing(queued_x, kWidth))(records)) << round;
    }
}

// A broker stopped while a host is connected to it (SIGSTOP) holds none of the host's input:
// each event reaches the host's own injection within 50 ms of the injector's clock, whatever
// the broker does, and nothing the stopped broker held is carried out once it runs again.
TEST_F(BrokerProcessTest, AStoppedBrokerDoesNotHoldTheHostsInput) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    test::ManualClock clock;
    auto local = std::make_shared<os::InputRecord>();
    input::InputInjectorOptions options;
    options.pipe_path = socket();
    options.pipe_server_uid = 0;
    options.open_local = os::recording_input_factory(local);
    options.clock = &clock;
    options.local_display = display_.display();
    input::InputInjector host(std::move(options));
    host.set_target({0, 0, kWidth, kHeight});
    // Tried again at once while the broker is still starting.
    ASSERT_TRUE(eventually([&] { return host.connect_input_pipe_now(); }, 60s)) << log_text();
    host.inject_input(InputEvent{InputEvent::MouseMove{8192, 32768}});
    auto records = recorder->read_until(lands_at(landing(8192, kWidth)), 60s);
    ASSERT_TRUE(lands_at(landing(8192, kWidth))(records)) << "served through the broker";
    ASSERT_TRUE(local->injected.empty());

    broker_->send_signal(SIGSTOP);
    // Stopped for longer than a host waits on it, on the clock of the machine as well.
    std::this_thread::sleep_for(100ms);
    constexpr auto kStep = 10ms;
    constexpr int kEvents = 400;       // four seconds of the injector's clock: a retry included
    std::vector<int> delivered_after;  // per event, the steps until it was injected here
    const auto x_of = [](int i) { return static_cast<uint16_t>(20000 + i * 64); };
    for (int i = 0; i < kEvents; ++i) {
        host.inject_input(InputEvent{InputEvent::MouseMove{x_of(i), 32768}});
        while (delivered_after.size() < local->injected.size()) {
            delivered_after.push_back(i - static_cast<int>(delivered_after.size()));
        }
        clock.advance(kStep);
    }
    ASSERT_EQ(local->injected.size(), static_cast<size_t>(kEvents)) << "none lost";
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(local->injected[static_cast<size_t>(i)].event,
                  (InputEvent{InputEvent::MouseMove{x_of(i), 32768}}))
            << i;
        EXPECT_LE(delivered_after[static_cast<size_t>(i)] * kStep, 50ms) << i;
    }
    EXPECT_FALSE(host.pipe_connected());

    // Running again, it carries out nothing of what it held: the next host's move is the
    // first thing to show.
    broker_->send_signal(SIGCONT);
    auto next = connect();
    ASSERT_TRUE(next) << log_text();
    ASSERT_TRUE(next->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
    ASSERT_TRUE(move(*next, 4096));
    records = recorder->read_until(lands_at(landing(4096, kWidth)), 60s);
    ASSERT_TRUE(lands_at(landing(4096, kWidth))(records));
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_FALSE(lands_at(landing(x_of(i), kWidth))(records)) << i;
    }
}

// Every event sent to a broker is carried out exactly once, by the broker or by the host,
// in order, whenever the broker stops. First a burst of 1,000 at once to a stopped broker:
// its queue fills, and nothing of the burst is lost or left for the broker to carry out late.
TEST_F(BrokerProcessTest, ABurstToAStoppedBrokerIsCarriedOutOnceEach) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto local = std::make_shared<test::TimedInputRecord>();
    auto host = host_of_stopped_broker(local, *recorder);
    ASSERT_TRUE(host);
    constexpr int kBurst = 1000;
    const auto burst = [](int i) { return move_to(20 + i % 500, 100 + 2 * (i / 500)); };
    for (int i = 0; i < kBurst; ++i) {
        host->inject_input(burst(i));
    }
    ASSERT_TRUE(eventually([&] { return local->size() >= kBurst; }, 60s)) << local->size();
    const auto events = local->events();
    ASSERT_EQ(events.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(events[static_cast<size_t>(i)].event, burst(i)) << i;
    }

    host.reset();
    broker_->send_signal(SIGCONT);
    const auto records = mark(*recorder, 620, 400);
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_FALSE(lands_at_point(20 + i % 500, 100 + 2 * (i / 500))(records)) << i;
    }
}

// A broker stopped at a random moment of a stream of 69 events, 20 times: what the broker
// carried out is the stream's beginning, what the host carried out is the rest, in order,
// and no event is in both or in neither.
TEST_F(BrokerProcessTest, ABrokerStoppedAtAnyMomentLosesAndRepeatsNothing) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    constexpr int kStream = 69;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const int row = 20 + trial * 20;
        const auto x_of = [](int i) { return 10 + i * 8; };
        auto local = std::make_shared<test::TimedInputRecord>();
        auto host = served_host(local);
        ASSERT_TRUE(host->pipe_connected());
        const int stop_before = std::uniform_int_distribution<int>(0, kStream - 1)(random);
        const auto pause =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random));
        for (int i = 0; i < kStream; ++i) {
            if (i == stop_before) {
                std::this_thread::sleep_for(pause);
                broker_->send_signal(SIGSTOP);
            }
            host->inject_input(move_to(x_of(i), row));
            std::this_thread::sleep_for(1ms);
        }
        // Well past the host's limit: whatever the broker did not take is the host's now.
        std::this_thread::sleep_for(200ms);
        host.reset();
        broker_->send_signal(SIGCONT);
        const auto records = mark(*recorder, 620, row);

        std::vector<int> by_broker;
        for (const auto& record : records) {
            if (record.type == test::XInputRecord::Type::Motion && record.root_y == row &&
                record.root_x < 620) {
                by_broker.push_back((record.root_x - 10) / 8);
            }
        }
        std::vector<int> by_host;
        for (const auto& timed : local->events()) {
            for (int i = 0; i < kStream; ++i) {
                if (timed.event == move_to(x_of(i), row)) {
                    by_host.push_back(i);
                }
            }
        }
        std::vector<int> expected_broker(by_broker.size());
        std::iota(expected_broker.begin(), expected_broker.end(), 0);
        EXPECT_EQ(by_broker, expected_broker) << "the broker's part: the beginning, in order";
        std::vector<int> expected_host(kStream - by_broker.size());
        std::iota(expected_host.begin(), expected_host.end(), static_cast<int>(by_broker.size()));
        EXPECT_EQ(by_host, expected_host) << "the host's part: the rest, in order";
    }
}

// Bursts of 300 events at once to a broker that reads, more than its queue holds: the host waits
// for room while the broker takes, so the broker is not given up, and no event is carried out
// twice (by the broker and again by the host) or not at all.
TEST_F(BrokerProcessTest, BurstsToALiveBrokerAreCarriedOutOnceEachByTheBroker) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto local = std::make_shared<test::TimedInputRecord>();
    auto host = served_host(local);
    ASSERT_TRUE(shown_through_broker(*host, *recorder));
    constexpr int kBursts = 20;
    constexpr int kBurst = 300;
    const auto x_of = [](int i) { return 4 + i * 2; };
    size_t twice = 0;
    size_t lost = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(::testing::Message() << "burst " << burst);
        const int row = 20 + burst * 20;
        for (int i = 0; i < kBurst; ++i) {
            host->inject_input(move_to(x_of(i), row));
        }
        const auto last = move_to(x_of(kBurst - 1), row);
        const auto host_has = [&](const InputEvent& event) {
            const auto events = local->events();
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& timed) { return timed.event == event; });
        };
        auto records = recorder->read_until(
            [&](const std::vector<test::XInputRecord>& seen) {
                return lands_at_point(x_of(kBurst - 1), row)(seen) || host_has(last);
            },
            60s);
        // Whatever else either side does shows within this.
        const auto later = recorder->read_until(
            [](const std::vector<test::XInputRecord>&) { return false; }, 200ms);
        records.insert(records.end(), later.begin(), later.end());
        std::vector<int> by_broker(kBurst, 0);
        for (const auto& record : records) {
            if (record.type == test::XInputRecord::Type::Motion && record.root_y == row &&
                (record.root_x - 4) % 2 == 0 && record.root_x >= 4 &&
                record.root_x <= x_of(kBurst - 1)) {
                ++by_broker[static_cast<size_t>((record.root_x - 4) / 2)];
            }
        }
        for (int i = 0; i < kBurst; ++i) {
            const int carried =
                by_broker[static_cast<size_t>(i)] + (host_has(move_to(x_of(i), row)) ? 1 : 0);
            twice += carried > 1 ? 1 : 0;
            lost += carried == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(local->size(), 0u) << "the broker was given up";
    EXPECT_TRUE(host->pipe_connected());
    host.reset();
}

// A key pressed through a broker that then stops, and is replaced by the service as it does
// after its silence, does not stay down: the key-up the host sent meanwhile is the host's to
// carry out (into its own injector here), and the broker that runs on the display next lets
// go of the key as it starts; no repeat of the key follows.
TEST_F(BrokerProcessTest, AKeyHeldThroughAReplacedBrokerIsLetGoAndDoesNotRepeat) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    const auto key = [](test::XInputRecord::Type type) {
        return [type](const std::vector<test::XInputRecord>& records) {
            return std::any_of(records.begin(), records.end(), [&](const auto& record) {
                return record.type == type && record.detail == kKeycode;
            });
        };
    };
    auto local = std::make_shared<test::TimedInputRecord>();
    auto host = served_host(local);
    host->inject_input(InputEvent{InputEvent::Key{0x1E, false, true}});
    ASSERT_TRUE(key(test::XInputRecord::Type::KeyPress)(
        recorder->read_until(key(test::XInputRecord::Type::KeyPress), 60s)));

    broker_->send_signal(SIGSTOP);
    host->inject_input(InputEvent{InputEvent::Key{0x1E, false, false}});
    ASSERT_TRUE(eventually([&] { return local->size() == 1; }, 60s));
    EXPECT_EQ(local->events()[0].event, (InputEvent{InputEvent::Key{0x1E, false, false}}));

    // Replaced: ended as it is, and a new broker on the same display.
    broker_.reset();
    const auto replaced = std::chrono::steady_clock::now();
    broker_ = start_broker();
    const auto released = recorder->read_until(key(test::XInputRecord::Type::KeyRelease), 60s);
    ASSERT_TRUE(key(test::XInputRecord::Type::KeyRelease)(released)) << log_text();
    const auto took = std::chrono::steady_clock::now() - replaced;
    // The new broker's start included; the release is its first act.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty(
        "release_after_replacement_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Longer than the display's repeat delay: no press of the key follows its release.
    const auto later =
        recorder->read_until([](const std::vector<test::XInputRecord>&) { return false; }, 1500ms);
    EXPECT_FALSE(key(test::XInputRecord::Type::KeyPress)(later));
    host.reset();
}

// A broker that ends (the service replaced it, or it crashed) lets go of nothing it pressed:
// the host does, in its own display, without waiting for the viewer's next event.
TEST_F(BrokerProcessTest, WhatABrokerThatEndedHeldIsLetGoByTheHostAtOnce) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto local = std::make_shared<test::TimedInputRecord>();
    auto host = served_host(local);
    host->inject_input(InputEvent{InputEvent::Key{0x1E, false, true}});
    host->inject_input(InputEvent{InputEvent::MouseButton{MouseButtonKind::Right{}, true}});
    host->inject_input(InputEvent{InputEvent::Key{0x1F, false, true}});
    host->inject_input(InputEvent{InputEvent::Key{0x1F, false, false}});
    ASSERT_TRUE(shown_through_broker(*host, *recorder)) << "everything before it carried out";
    ASSERT_EQ(local->size(), 0u);

    broker_->send_signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return local->size() >= 2; }, 60s));
    const auto took = local->events()[1].at - killed;
    // Before the display's repeat delay (660 ms by default): let go before it repeats.
    EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty(
        "release_after_end_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::this_thread::sleep_for(200ms);
    const auto events = local->events();
    ASSERT_EQ(events.size(), 2u) << "the key let go already is not let go again";
    EXPECT_EQ(events[0].event, (InputEvent{InputEvent::Key{0x1E, false, false}}));
    EXPECT_EQ(events[1].event,
              (InputEvent{InputEvent::MouseButton{MouseButtonKind::Right{}, false}}));
    EXPECT_FALSE(host->pipe_connected());
    // The viewer lets go later: carried out here once more, which the display ignores.
    host->inject_input(InputEvent{InputEvent::Key{0x1E, false, false}});
    EXPECT_EQ(local->size(), 3u);
    broker_.reset();
}

// The seat moves to another session: the broker started on that session's display cannot
// reach the former one, so it keeps the record of what was left down there, and the next
// broker on the former display lets go of it as it starts.
TEST_F(BrokerProcessTest, AKeyLeftOnAnotherDisplayIsLetGoWhenABrokerRunsThereAgain) {
    const auto key = [](test::XInputRecord::Type type) {
        return [type](const std::vector<test::XInputRecord>& records) {
            return std::any_of(records.begin(), records.end(), [&](const auto& record) {
                return record.type == type && record.detail == kKeycode;
            });
        };
    };
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    {
        auto host = served_host(std::make_shared<test::TimedInputRecord>());
        host->inject_input(InputEvent{InputEvent::Key{0x1E, false, true}});
        ASSERT_TRUE(key(test::XInputRecord::Type::KeyPress)(
            recorder->read_until(key(test::XInputRecord::Type::KeyPress), 60s)));
        broker_->send_signal(SIGKILL);
        broker_.reset();
    }
    test::Xvfb other(kWidth, kHeight);
    ASSERT_TRUE(other.ok());
    broker_ = start_broker(other.display());
    ASSERT_TRUE(connect()) << log_text() << " (taken: the record was read before)";
    broker_.reset();
    EXPECT_FALSE(key(test::XInputRecord::Type::KeyRelease)(
        recorder->read_until([](const std::vector<test::XInputRecord>&) { return false; }, 200ms)));

    broker_ = start_broker();
    const auto released = recorder->read_until(key(test::XInputRecord::Type::KeyRelease), 60s);
    EXPECT_TRUE(key(test::XInputRecord::Type::KeyRelease)(released)) << log_text();
}

// The last event before a pause is not held until the next one: sent to a stopped broker, each
// of events 100 ms and 500 ms apart is carried out by the host within 50 ms.
TEST_F(BrokerProcessTest, EventsToAStoppedBrokerAreCarriedOutWithin50Ms) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto local = std::make_shared<test::TimedInputRecord>();
    auto host = host_of_stopped_broker(local, *recorder);
    ASSERT_TRUE(host);
    int index = 0;
    std::chrono::nanoseconds longest{0};
    for (const auto gap : {0ms, 100ms, 500ms}) {
        std::this_thread::sleep_for(gap);
        const auto sent = std::chrono::steady_clock::now();
        host->inject_input(move_to(100 + index, 100));
        ASSERT_TRUE(eventually([&] { return local->size() > static_cast<size_t>(index); }, 60s));
        const auto waited = local->events()[static_cast<size_t>(index)].at - sent;
        longest = std::max(longest, waited);
        EXPECT_LE(waited, 50ms)
            << index << ": "
            << std::chrono::duration_cast<std::chrono::microseconds>(waited).count() << " µs";
        ++index;
    }
    RecordProperty(
        "longest_wait_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
    host.reset();
}

// A host on one display and the broker of another (a seat's, with the host on a second display
// of the same user): the host's 50 moves land on its own display and the broker's pointer never
// moves. Only when the viewer sees the broker's screen (its greeter or lock screen) does input go
// through that broker; given up or ended, the broker's screen gets nothing until a broker
// serves it again, and the host's display gets none of it either.
TEST_F(BrokerProcessTest, AHostOfAnotherDisplayNeverSendsItsInputToTheBrokersDisplay) {
    test::Xvfb host_display(kWidth, kHeight);
    ASSERT_TRUE(host_display.ok());
    auto brokers = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    auto hosts = test::XInputRecorder::open(host_display.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(brokers && hosts);
    input::InputInjectorOptions options;
    options.pipe_path = socket();
    options.pipe_server_uid = 0;
    const std::string local = host_display.display();
    options.open_local = [local] { return os::open_xtest_input(local); };
    options.local_display = local;
    input::InputInjector host(std::move(options));
    host.set_target({0, 0, kWidth, kHeight});
    ASSERT_TRUE(eventually(
        [&] {
            host.connect_input_pipe_now();
            return host.other_display_broker_left();
        },
        60s))
        << log_text();

    for (int i = 0; i < 50; ++i) {
        host.inject_input(move_to(100 + i, 200));
    }
    const auto on_host = hosts->read_until(lands_at_point(149, 200), 60s);
    EXPECT_EQ(test::count_of(on_host, test::XInputRecord::Type::Motion), 50u);
    EXPECT_FALSE(host.pipe_connected()) << "the broker is left to its own display";
    const auto nothing = [](const std::vector<test::XInputRecord>&) { return false; };
    // Where the broker is: a marker through it shows after anything it carried out before.
    auto on_broker = mark(*brokers, 5, 5);
    EXPECT_EQ(test::count_of(on_broker, test::XInputRecord::Type::Motion), 1u)
        << "the broker's pointer moved only for the marker";

    // The viewer sees the broker's screen: that broker carries its input out.
    host.set_screen(input::InputScreen::BrokerScreen);
    ASSERT_TRUE(eventually([&] { return host.connect_input_pipe_now(); }, 60s)) << log_text();
    host.inject_input(move_to(300, 300));
    EXPECT_TRUE(lands_at_point(300, 300)(brokers->read_until(lands_at_point(300, 300), 60s)));

    // Stopped, then ended: what was meant for its screen goes nowhere else.
    broker_->send_signal(SIGSTOP);
    std::this_thread::sleep_for(20ms);  // stopped before anything of what follows is queued
    for (int i = 0; i < 20; ++i) {
        host.inject_input(move_to(400 + i, 300));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(eventually([&] { return !host.pipe_connected(); }, 60s)) << "given up";
    host.inject_input(move_to(420, 300));
    broker_->send_signal(SIGKILL);
    broker_.reset();
    host.inject_input(move_to(421, 300));
    EXPECT_EQ(host.dropped_for_other_display(), 22u);
    broker_ = start_broker();
    ASSERT_TRUE(eventually([&] { return host.connect_input_pipe_now(); }, 60s)) << log_text();
    host.inject_input(move_to(500, 300));
    on_broker = brokers->read_until(lands_at_point(500, 300), 60s);
    EXPECT_TRUE(lands_at_point(500, 300)(on_broker)) << "a new broker serves its screen";
    EXPECT_EQ(test::count_of(hosts->read_until(nothing, 200ms), test::XInputRecord::Type::Motion),
              0u)
        << "none of it on the host's display";
}

// The seat's user also runs a host on a second display, whose viewer sends nothing (idle, or
// allowed only to watch). That host asks for the broker as its session starts, and leaves it as
// soon as the broker names the seat's display: the seat's own host, whose viewer sees the lock
// screen, is served and all its input is carried out; the other host, once its viewer works,
// asks no more.
TEST_F(BrokerProcessTest, AnIdleHostOfAnotherDisplayLeavesTheBrokerToTheSeatsHost) {
    test::Xvfb second(kWidth, kHeight);
    ASSERT_TRUE(second.ok());
    auto seats = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    auto seconds = test::XInputRecorder::open(second.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(seats && seconds);
    const auto taken_lines = [&] {
        const std::string log = log_text();
        size_t count = 0;
        for (size_t at = log.find("хост подключился к каналу ввода"); at != std::string::npos;
             at = log.find("хост подключился к каналу ввода", at + 1)) {
            ++count;
        }
        return count;
    };
    input::HostInput other(host_of(second.display()));
    // Its session starts as a session does: it asks until there is nothing more to wait for.
    ASSERT_TRUE(eventually([&] { return other.connect_input_pipe_now().get(); }, 60s))
        << log_text();
    ASSERT_TRUE(eventually([&] { return taken_lines() == 1; }, 60s)) << log_text();

    input::InputInjector seat(host_of(display_.display()).injector);
    seat.set_target({0, 0, kWidth, kHeight});
    seat.set_screen(input::InputScreen::BrokerScreen);
    ASSERT_TRUE(eventually([&] { return seat.connect_input_pipe_now(); }, 60s)) << log_text();
    for (int i = 0; i < 175; ++i) {
        seat.inject_input(move_to(100 + i % 400, 100 + i / 400));
    }
    const auto on_seat = seats->read_until(lands_at_point(100 + 174, 100), 60s);
    EXPECT_EQ(test::count_of(on_seat, test::XInputRecord::Type::Motion), 175u);
    EXPECT_EQ(seat.dropped_for_other_display(), 0u);

    // The other host's viewer starts working: into its own display, and never at the broker.
    for (int i = 0; i < 50; ++i) {
        other.track_viewer_input(1, input::InputAim{os::TargetRect{0, 0, kWidth, kHeight}},
                                 move_to(200 + i, 300));
    }
    other.wait_carried();
    const auto on_second = seconds->read_until(lands_at_point(249, 300), 60s);
    EXPECT_EQ(test::count_of(on_second, test::XInputRecord::Type::Motion), 50u);
    EXPECT_TRUE(seat.pipe_connected());
    EXPECT_EQ(taken_lines(), 2u) << log_text();
}

// The seat's user runs a second host on another display, whose viewer sends nothing. Its
// session asks for the broker as it starts, as a session does: once when it sees no input
// service (`quorvane service`, without systemd), or every 50 ms for up to 3 s when it sees the
// unit. The broker may get to that ask after the session stopped waiting (it was busy, stopped
// or slow at the start): the host looks at the answer by itself and leaves a broker of another
// display at once, or gives up an ask not answered in time, so that the broker never finds it
// waiting later. Then the seat's own host, whose viewer sees the lock screen, gets the broker
// at its session's one ask, and every move of its viewer is carried out there.
class SeatBrokerStartTest : public BrokerProcessTest {
  protected:
    void SetUp() override {
        BrokerProcessTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(second_.ok());
        other_.emplace(host_of(second_.display()));
        // Listening: a first host is taken.
        ASSERT_TRUE(connect()) << log_text();
        std::this_thread::sleep_for(50ms);  // and back at its socket
    }
    // One ask of the second display's session: true when it has nothing more to wait for.
    bool session_asks() { return other_->connect_input_pipe_now().get(); }
    // The session sees the input service's unit: it asks every 50 ms for 3 s.
    void session_asks_for_three_seconds() {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_FALSE(session_asks());
            std::this_thread::sleep_for(50ms);
        }
    }

    void seat_host_is_served() {
        auto seats = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
        ASSERT_TRUE(seats);
        input::InputInjector seat(host_of(display_.display()).injector);
        seat.set_target({0, 0, kWidth, kHeight});
        // Its session asks once; its viewer then sees the lock screen.
        seat.connect_input_pipe_now();
        ASSERT_TRUE(eventually([&] { return seat.pipe_connected(); }, 10s))
            << "the seat's host was turned away: " << log_text();
        seat.set_screen(input::InputScreen::BrokerScreen);
        for (int i = 0; i < 175; ++i) {
            seat.inject_input(move_to(100 + i, 100));
        }
        const auto on_seat = seats->read_until(lands_at_point(100 + 174, 100), 60s);
        EXPECT_EQ(test::count_of(on_seat, test::XInputRecord::Type::Motion), 175u);
        EXPECT_EQ(seat.dropped_for_other_display(), 0u);
    }

    test::Xvfb second_{kWidth, kHeight};
    std::optional<input::HostInput> other_;
};

TEST_F(SeatBrokerStartTest, TheBrokerBusyAtTheOtherSessionsStart) {
    {
        // The seat's host holds the broker for a viewer of its own display.
        auto before = served_host(std::make_shared<test::TimedInputRecord>());
        // The second display's session, seeing the unit, is turned away while it asks...
        for (int ask = 0; ask < 10; ++ask) {
            EXPECT_FALSE(session_asks());
            std::this_thread::sleep_for(50ms);
        }
    }  // ... until that viewer leaves and frees the broker,
    std::this_thread::sleep_for(50ms);
    // ... just as the session's time runs out. The broker gets to that last ask a moment after
    // the session looked (held 100 ms, as a loaded machine holds it): taken when nobody waits.
    broker_->send_signal(SIGSTOP);
    session_asks();
    std::this_thread::sleep_for(100ms);
    broker_->send_signal(SIGCONT);
    EXPECT_TRUE(eventually([&] { return other_->injector()->other_display_broker_left(); }, 10s))
        << "taken, and left by itself";
    seat_host_is_served();
}

TEST_F(SeatBrokerStartTest, TheBrokerStoppedAtTheOtherSessionsStart) {
    broker_->send_signal(SIGSTOP);
    // Without the unit the session asks once and does not wait.
    EXPECT_FALSE(session_asks());
    std::this_thread::sleep_for(1500ms);  // longer than a host waits for the broker's answer
    broker_->send_signal(SIGCONT);
    seat_host_is_served();
}

TEST_F(SeatBrokerStartTest, TheBrokerSlowForFiveSecondsAtTheOtherSessionsStart) {
    // A broker as the service starts it, with its signs of life on a pipe. Held in a write to
    // that pipe while it is full, it sleeps and gets to nothing, as a broker the machine does
    // not get to: alive, and slow.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd service(ends[0]);
    const UniqueFd signs(ends[1]);
    broker_.reset();
    broker_ = start_broker(display_.display(), signs.get());
    ASSERT_TRUE(connect()) << log_text();
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::fcntl(service.get(), F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::fcntl(signs.get(), F_SETFL, O_NONBLOCK), 0);
    const std::vector<uint8_t> fill(65536, kAliveSignal);
    while (::write(signs.get(), fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(signs.get(), F_SETFL, 0), 0);
    std::this_thread::sleep_for(kAliveInterval + 200ms);  // at its next sign
    const auto slow_since = std::chrono::steady_clock::now();

    session_asks_for_three_seconds();
    std::this_thread::sleep_until(slow_since + 5s);
    std::vector<uint8_t> drained(65536);
    while (::read(service.get(), drained.data(), drained.size()) > 0) {
    }
    seat_host_is_served();
}

// A restart concerns the whole machine: asked by a host of another display while the seat's
// host holds the broker, it reaches the service all the same, and the seat's host keeps the
// broker. With the broker stopped, the viewer learns that the service does not answer, not
// that the system host is off.
TEST_F(BrokerProcessTest, ARestartFromAHostTheBrokerTurnsAwayReachesTheService) {
    const test::ScopedEnv machine("QUORVANE_TEST_MACHINE_ROOT", root_.path.string());
    ASSERT_TRUE(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
    ASSERT_TRUE(unattended::give_owner_folder(0));
    unattended::Settings settings;
    settings.owner = "0";
    settings.server = "id.example.test";
    settings.key = hex_string(net::DeviceKey::from_seed(std::array<uint8_t, 32>{}).pkcs8());
    settings.password = "1";
    settings.permanent = "12345678";
    settings.port = 26660;
    settings.fps = 30;
    ASSERT_TRUE(unattended::write_system_host_settings(settings));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd service(ends[0]);
    const UniqueFd requests(ends[1]);
    broker_.reset();
    broker_ = start_broker(display_.display(), requests.get());
    const auto restart_reached_service = [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry{service.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) > 0) {
                uint8_t byte = 0;
                if (::read(service.get(), &byte, 1) == 1 && byte == kRestartRequest) {
                    return true;
                }
            }
        }
        return false;
    };

    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto seat = served_host(std::make_shared<test::TimedInputRecord>());
    ASSERT_TRUE(shown_through_broker(*seat, *recorder)) << log_text();
    input::HostInput other(host_of(":98"));
    for (int ask = 0; ask < 3; ++ask) {
        EXPECT_EQ(other.request_restart({}).get(), input::RestartResult::Requested) << ask;
        EXPECT_TRUE(restart_reached_service()) << ask << log_text();
    }
    EXPECT_TRUE(seat->pipe_connected());
    seat->inject_input(move_to(500, 20));
    EXPECT_TRUE(lands_at_point(500, 20)(recorder->read_until(lands_at_point(500, 20), 60s)))
        << "the seat's host is still served";

    broker_->send_signal(SIGSTOP);
    EXPECT_EQ(other.request_restart({}).get(), input::RestartResult::NoService);
}

}  // namespace
}  // namespace quorvane::broker
