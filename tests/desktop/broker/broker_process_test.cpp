// The broker role as a process of its own on a private Xvfb, with real host clients on its
// socket: it serves one host at a time, and a refused peer is reported once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/input/input_injector.h"
#include "os/input_recording.h"
#include "os/linux/input_pipe_client.h"
#include "proto/input_pipe.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/x11/x_input_recorder.h"
#include "support/xvfb.h"

namespace quorvane::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::net::test::eventually;
using quorvane::proto::InputEvent;
using quorvane::proto::InputPipeMessage;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uid_t kNobody = 65534;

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
        broker_ = std::make_unique<test::QuorvaneChild>(
            std::vector<std::string>{"broker", "--session-kind", "user", "--session-user", "0",
                                     "--session-group", "0"},
            std::map<std::string, std::string>{{"DISPLAY", display_.display()},
                                               {"QUORVANE_TEST_MACHINE_ROOT", root_.path.string()},
                                               {"QUORVANE_LOG", "debug"}});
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
    static bool move(os::InputPipeClient& client, uint16_t x) {
        return client.write_message(quorvane::proto::encode_input_pipe_message(
            {InputPipeMessage::Input{InputEvent{InputEvent::MouseMove{x, 32768}}}}));
    }

    // A machine root that other users may pass through to the socket, as through /run (the
    // tests' own temporary folders are private).
    struct PassableRoot {
        PassableRoot() {
            std::string pattern = (fs::temp_directory_path() / "quorvane-broker-XXXXXX").string();
            path = ::mkdtemp(pattern.data());
            ::chmod(path.c_str(), 0711);
            fs::create_directory(path / "run");
            ::chmod((path / "run").c_str(), 0755);
        }
        ~PassableRoot() { fs::remove_all(path); }
        fs::path path;
    };

    test::Xvfb display_{kWidth, kHeight};
    PassableRoot root_;
    std::unique_ptr<test::QuorvaneChild> broker_;
};

TEST_F(BrokerProcessTest, ASecondHostIsRefusedAtConnectAndNothingItSentIsCarriedOutLater) {
    auto recorder = test::XInputRecorder::open(display_.display(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(recorder);
    auto first = connect();
    ASSERT_TRUE(first) << log_text();
    ASSERT_TRUE(first->write_message(quorvane::proto::encode_input_pipe_message(
        {InputPipeMessage::TargetRect{0, 0, kWidth, kHeight}})));
    auto lands_at = [&](int x) {
        return [x](const std::vector<test::XInputRecord>& records) {
            for (const auto& record : records) {
                if (record.type == test::XInputRecord::Type::Motion && record.root_x == x) {
                    return true;
                }
            }
            return false;
        };
    };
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

TEST_F(BrokerProcessTest, ARefusedPeerIsLoggedOnce) {
    // Wait for the broker's socket, then let another local user try it once.
    ASSERT_TRUE(connect()) << log_text();
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(3);
        }
        ::_exit(os::InputPipeClient::connect(socket(), 0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the stranger is refused";
    const std::string line = "канал ввода: отказано чужому процессу";
    ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }, 60s));
    // The broker goes on waiting (a pass every 500 ms); no new refusal, no new line.
    std::this_thread::sleep_for(2s);
    const std::string text = log_text();
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

}  // namespace
}  // namespace quorvane::broker
