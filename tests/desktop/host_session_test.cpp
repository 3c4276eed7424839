// A real host (listener, sessions, capture on Xvfb, XTest input) in this process against
// scripted viewers that speak QUIC, the password exchange and the session frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "desktop/host/connection_exporter.h"
#include "desktop/host/listener.h"
#include "desktop/host/login.h"
#include "desktop/host/video_stream.h"
#include "net/auth.h"
#include "net/connect.h"
#include "net/device_key.h"
#include "net/session_errors.h"
#include "net/wol/grant.h"
#include "net/wol/mac.h"
#include "net/wol/wake_agent.h"
#include "proto/frames.h"
#include "proto/input_pipe.h"
#include "support/desktop/attempt_budget.h"
#include "support/input_broker_fake.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/net/greasing_quic_peer.h"
#include "support/net/hostile_quic_client.h"
#include "support/net/peer_from.h"
#include "support/temp_dir.h"
#include "support/x11/x_input_recorder.h"
#include "support/xvfb.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using quorvane::net::BiStream;
using quorvane::net::Connection;
using quorvane::net::copy_public_key;
using quorvane::net::DeviceKey;
using quorvane::net::load_device_key;
using quorvane::net::PeerConnection;
using quorvane::proto::Bytes;
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;

constexpr const char* kOneTime = "abc234";
constexpr const char* kPermanent = "secret permanent";

// One viewer as the tests script it.
struct Viewer {
    std::unique_ptr<PeerConnection> peer;
    BiStream control;
    quorvane::proto::SessionInfo info;

    const Connection& connection() const { return peer->connection; }
    asio::awaitable<Status> send(const ViewerMessage& message) {
        co_return co_await quorvane::proto::write_viewer_message(control.send, message);
    }
    // The next message that is not a cursor report.
    asio::awaitable<Result<HostMessage>> next() {
        for (;;) {
            auto message =
                co_await with_timeout(quorvane::proto::read_host_message(control.recv), 10s);
            if (!message || message->get<HostMessage::CursorPos>() == nullptr) {
                co_return message;
            }
        }
    }
    // The reason of the host's close, once the connection has ended.
    asio::awaitable<std::string> close_reason() {
        auto ended = co_await with_timeout(peer->connection.closed(), 20s);
        (void)ended;
        co_return peer->connection.peer_close_reason().value_or("");
    }
};

// A viewer connected to the host on `port` that has opened its control stream.
asio::awaitable<Result<Viewer>> open_control(uint16_t port) {
    auto peer = co_await quorvane::net::connect_peer(
        quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
    if (!peer) {
        co_return fail(std::move(peer).error());
    }
    Viewer viewer;
    viewer.peer = std::make_unique<PeerConnection>(std::move(*peer));
    auto stream = co_await viewer.peer->connection.open_bi();
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    viewer.control = std::move(*stream);
    co_return viewer;
}

// `deadline`: the limit a real viewer puts on its login, from the open control stream on.
asio::awaitable<Result<Viewer>> log_in(
    uint16_t port, std::string_view password,
    const quorvane::net::ViewerIdentity* identity = nullptr,
    std::chrono::steady_clock::duration deadline = std::chrono::hours(1)) {
    auto opened = co_await open_control(port);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    Viewer viewer = std::move(*opened);
    const ConnectionExporter exporter(viewer.peer->connection);
    auto info = co_await with_timeout(
        quorvane::net::authenticate_viewer(exporter, viewer.control.send, viewer.control.recv,
                                           password, identity),
        deadline);
    if (!info) {
        // A refusal after `Confirm` comes as the connection's close reason.
        auto error = std::move(info).error();
        if (!error.is(quorvane::net::kPasswordRejected)) {
            auto ended = co_await with_timeout(viewer.peer->connection.closed(), 5s);
            (void)ended;
            if (auto reason = viewer.peer->connection.peer_close_reason()) {
                error = std::move(error).context(*reason);
            }
        }
        co_return fail(std::move(error));
    }
    viewer.info = std::move(*info);
    co_return viewer;
}

// A viewer that has opened its control stream, sent `bytes` on it and now waits.
asio::awaitable<Result<Viewer>> start_login(uint16_t port, std::vector<uint8_t> bytes) {
    auto opened = co_await open_control(port);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    Viewer viewer = std::move(*opened);
    auto written = co_await viewer.control.send.write_all(bytes);
    if (!written) {
        co_return fail(std::move(written).error());
    }
    co_return viewer;
}

// Waits, with a generous limit, until `done` holds.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) {
            co_return true;
        }
        auto slept = co_await sleep_for(20ms);
        (void)slept;
    }
    co_return done();
}

// Round trip on the control stream: the session is alive and answering.
asio::awaitable<bool> answers_ping(Viewer& viewer, uint64_t stamp) {
    if (!co_await viewer.send(ViewerMessage::Ping{stamp})) {
        co_return false;
    }
    for (;;) {
        auto message = co_await viewer.next();
        if (!message) {
            co_return false;
        }
        if (const auto* pong = message->get<HostMessage::Pong>()) {
            co_return pong->t_us == stamp;
        }
    }
}

class HostSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("COMPUTERNAME", "тестовый-хост", 1);
        supervision = std::make_shared<quorvane::net::Supervision>();
        state = create_host_state(kOneTime, {}, supervision, CaptureSettings{std::nullopt, 30},
                                  host_options());
        services = std::make_shared<HostServices>(*system_host_services());
        services->timings.login_deadline = 5s;
        endpoint = *quorvane::net::open_host_endpoint(runtime.executor(), 0, false);
        port = endpoint->local_addr()->port();
        listener = runtime.spawn(listen_viewers(endpoint, state, services));
    }
    void TearDown() override {
        if (endpoint) {
            quorvane::net::close_endpoint(*endpoint, "test over");
        }
    }

    // Input straight into the display, unless a test brings a broker.
    virtual HostStateOptions host_options() {
        HostStateOptions options;
        options.input.injector.use_pipe = false;
        return options;
    }

    template <class F>
    void run(F body) {
        auto outcome = runtime.block_on(body());
        ASSERT_TRUE(outcome) << outcome.error().full();
    }

    test::Xvfb xvfb{1280, 720};
    Runtime runtime{RuntimeFlavor::MultiThread, 4};
    std::shared_ptr<quorvane::net::Supervision> supervision;
    std::shared_ptr<HostState> state;
    // Tests may change it before their first viewer logs in.
    std::shared_ptr<HostServices> services;
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint;
    uint16_t port = 0;
    TaskHandle<Status> listener;
};

TEST_F(HostSessionTest, AdmitsBothPasswordsAndStreamsFramesAfterSessionInfo) {
    *state->permanent_password.write() = kPermanent;
    run([&]() -> asio::awaitable<Status> {
        auto first = co_await log_in(port, kOneTime);
        EXPECT_TRUE(first) << first.error().full();
        if (!first) {
            co_return Status{};
        }
        EXPECT_EQ(first->info.host_name, "тестовый-хост");
        EXPECT_EQ(first->info.width, 1280u);
        EXPECT_EQ(first->info.height, 720u);
        EXPECT_EQ(first->info.features, 0x0B6Fu);
        EXPECT_FALSE(first->info.encoder_name.empty());

        auto video = co_await first->connection().accept_uni();
        EXPECT_TRUE(video);
        if (!video) {
            co_return Status{};
        }
        auto frame = co_await with_timeout(read_video_frame(*video), 15s);
        EXPECT_TRUE(frame) << frame.error().full();
        if (frame) {
            EXPECT_EQ(frame->header.seq, 1u);
            EXPECT_TRUE(frame->header.keyframe);
            EXPECT_EQ(frame->header.size, frame->data.size());
            EXPECT_GT(frame->data.size(), 0u);
            EXPECT_EQ(frame->header.monitor, 1u);
        }
        EXPECT_TRUE(co_await first->send(ViewerMessage::FrameAck{1}));
        EXPECT_TRUE(co_await answers_ping(*first, 77));

        auto second = co_await log_in(port, kPermanent);
        EXPECT_TRUE(second) << second.error().full();
        EXPECT_TRUE(co_await answers_ping(*first, 78));
        // Its loop answers once it streams, and so is counted.
        if (second) {
            EXPECT_TRUE(co_await answers_ping(*second, 79));
        }
        EXPECT_EQ(state->status.lock()->viewer_count, 2u);
        EXPECT_EQ(state->attempt_spacing.failed_attempts(), 0u);
        co_return Status{};
    });
}

// A viewer on a standard QUIC stack, which would clear the fixed bit of its packets if the
// host let it, gets in at its first attempt, every time.
TEST_F(HostSessionTest, AViewerOnAStandardStackGetsInAtEveryFirstAttempt) {
    Runtime viewer_side{RuntimeFlavor::CurrentThread};
    const quorvane::net::SocketAddress host(asio::ip::address_v4::loopback(), port);
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto viewer = quorvane::net::test::GreasingQuicPeer::connect(
            host, std::string(quorvane::net::kPeerAlpn));
        ASSERT_TRUE(viewer);
        ASSERT_TRUE(viewer->established(10s)) << "attempt " << attempt;
        auto control = viewer->open_stream();
        ASSERT_TRUE(control);
        // The peer's reads block until their bytes come: the host answers from its own runtime.
        auto info = viewer_side.block_on(
            quorvane::net::authenticate_viewer(*viewer, *control, *control, kOneTime, nullptr));
        ASSERT_TRUE(info) << "attempt " << attempt << ": " << info.error().full();
        EXPECT_EQ(info->width, 1280u);
        EXPECT_EQ(viewer->datagrams_without_fixed_bit(), 0u);
    }
}

TEST_F(HostSessionTest, FifthViewerIsRefusedAfterConfirmAndTheOthersGoOn) {
    // The viewers say nothing while the others log in, which takes long on a loaded
    // machine: the silence rule must not end them meanwhile.
    services->timings.message_silence = std::chrono::minutes(10);
    run([&]() -> asio::awaitable<Status> {
        std::vector<Viewer> viewers;
        for (int i = 0; i < 4; ++i) {
            auto viewer = co_await log_in(port, kOneTime);
            EXPECT_TRUE(viewer) << viewer.error().full();
            if (!viewer) {
                co_return Status{};
            }
            viewers.push_back(std::move(*viewer));
        }
        auto fifth = co_await log_in(port, kOneTime);
        EXPECT_FALSE(fifth);
        if (!fifth) {
            EXPECT_NE(fifth.error().full().find(
                          "Не удалось запустить сеанс: Уже подключены 4 зрителя. Дождитесь "
                          "свободного места."),
                      std::string::npos)
                << fifth.error().full();
        }
        for (size_t i = 0; i < viewers.size(); ++i) {
            EXPECT_TRUE(co_await answers_ping(viewers[i], 100 + i));
        }
        EXPECT_EQ(state->sessions.lock()->size(), 4u);
        co_return Status{};
    });
}

TEST_F(HostSessionTest, WrongPasswordsAreCountedNotedAndThenDelayed) {
    run([&]() -> asio::awaitable<Status> {
        for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
            auto refused = co_await log_in(port, "wrong");
            EXPECT_FALSE(refused);
            if (!refused) {
                EXPECT_TRUE(refused.error().is(quorvane::net::kPasswordRejected))
                    << refused.error().full();
            }
            // Counted once the refusal is on its way, so possibly just after the viewer
            // has it.
            for (int i = 0; i < 200 && state->attempt_spacing.failed_attempts() < attempt; ++i) {
                auto slept = co_await sleep_for(10ms);
                (void)slept;
            }
            EXPECT_EQ(state->attempt_spacing.failed_attempts(), attempt);
        }
        {
            auto status = state->status.lock();
            EXPECT_TRUE(status->wrong_password);
            EXPECT_FALSE(status->error);  // a wrong password is not a session failure
        }
        // From the third failure on, the next attempt waits 1 s before it is read.
        const auto before = std::chrono::steady_clock::now();
        auto admitted = co_await log_in(port, kOneTime);
        EXPECT_TRUE(admitted) << admitted.error().full();
        EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
        EXPECT_EQ(state->attempt_spacing.failed_attempts(), 0u);
        co_return Status{};
    });
}

TEST_F(HostSessionTest, OwnerGetsInWithinTheViewersDeadlineAfterManyWrongPasswords) {
    // Seven wrong passwords mean 16 s between attempts, more than a viewer gives its login.
    for (int i = 0; i < 7; ++i) {
        state->attempt_spacing.note_failure(asio::ip::make_address("192.0.2.7"));
    }
    run([&]() -> asio::awaitable<Status> {
        auto admitted =
            co_await log_in(port, kOneTime, nullptr, quorvane::net::kViewerLoginDeadline);
        EXPECT_TRUE(admitted) << admitted.error().full();
        EXPECT_EQ(state->attempt_spacing.failed_attempts(), 0u);
        co_return Status{};
    });
}

TEST_F(HostSessionTest, ViewerThatLeavesWhileWaitingGivesBackItsPlaceAndItsTurn) {
    // Turns at most 2 s away; eight wrong passwords space attempts 32 s apart.
    services->timings.viewer_login_deadline = 3s;
    for (int i = 0; i < 8; ++i) {
        state->attempt_spacing.note_failure(asio::ip::make_address("192.0.2.7"));
    }
    // Half of a frame's length: the host waits for the rest.
    const std::vector<uint8_t> half_length{0x10, 0};
    run([&]() -> asio::awaitable<Status> {
        auto waiting = co_await start_login(port, half_length);
        EXPECT_TRUE(waiting) << waiting.error().full();
        if (!waiting) {
            co_return Status{};
        }
        EXPECT_TRUE(
            co_await eventually([&] { return state->attempt_spacing.waiting_turns() == 1; }));
        EXPECT_EQ(state->unauthenticated.in_use(), 1u);

        // The next turn would come 32 s after that one: turned away at once.
        auto late = co_await log_in(port, kOneTime);
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_NE(late.error().full().find(kTooManyLoginsText), std::string::npos)
                << late.error().full();
        }

        // Leaving during the wait gives back the place and the turn...
        waiting->peer->connection.close(0, "");
        EXPECT_TRUE(co_await eventually([&] {
            return state->unauthenticated.in_use() == 0 &&
                   state->attempt_spacing.waiting_turns() == 0;
        }));
        // ...so the owner's turn is not held up by it.
        auto owner = co_await log_in(port, kOneTime, nullptr, 30s);
        EXPECT_TRUE(owner) << owner.error().full();

        // Leaving in the middle of the login gives back the place as well.
        auto halfway = co_await start_login(port, half_length);
        EXPECT_TRUE(halfway) << halfway.error().full();
        if (halfway) {
            EXPECT_TRUE(co_await eventually([&] { return state->unauthenticated.in_use() == 1; }));
            halfway->peer->connection.close(0, "");
            EXPECT_TRUE(co_await eventually([&] { return state->unauthenticated.in_use() == 0; }));
        }
        co_return Status{};
    });
}

TEST_F(HostSessionTest, PeerTextsReachTheLogCutAndFailedHandshakesAreLogged) {
    auto* log = test::log_capture();
    if (log == nullptr) {
        GTEST_SKIP() << "another logger is installed";
    }
    (void)log->take();
    uint16_t stranger_port = 0;
    run([&]() -> asio::awaitable<Status> {
        // A first message that is no login, carrying most of a megabyte.
        std::string text;
        for (int i = 0; i < 300'000; ++i) {
            text += "я\x1b";
        }
        auto body = quorvane::proto::encode_viewer_message(
            ViewerMessage{ViewerMessage::Clipboard{std::move(text)}});
        std::vector<uint8_t> frame(4);
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<uint8_t>(body.size() >> (8 * i));
        }
        frame.insert(frame.end(), body.begin(), body.end());
        auto viewer = co_await start_login(port, std::move(frame));
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (viewer) {
            const std::string reason = co_await viewer->close_reason();
            EXPECT_TRUE(reason.starts_with(
                "Не удалось запустить сеанс: неожиданное первое сообщение: Clipboard("))
                << reason;
        }

        // A client that speaks another protocol never completes its handshake.
        auto executor = co_await asio::this_coro::executor;
        auto stranger = quorvane::net::bind_endpoint(executor, false);
        auto crypto = quorvane::net::client_crypto_config({"stranger/1"});
        EXPECT_TRUE(stranger && crypto);
        if (stranger && crypto) {
            stranger_port = stranger->local_addr()->port();
            const quorvane::net::ClientConfig config{*crypto,
                                                     quorvane::net::peer_transport_config()};
            auto connecting = quorvane::net::endpoint_connect(
                stranger->endpoint, config,
                quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
            EXPECT_TRUE(connecting);
            if (connecting) {
                auto established = co_await with_timeout(connecting->established(), 30s);
                EXPECT_FALSE(established);
            }
        }
        // Both failures are logged as warnings, each one short.
        const std::string stranger_line = fmt::format("сеанс с 127.0.0.1:{}: ", stranger_port);
        std::vector<std::string> warnings;
        auto logged = [&](std::string_view part) {
            return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
                return line.find(part) != std::string::npos;
            });
        };
        EXPECT_TRUE(co_await eventually([&] {
            for (auto& record : log->take()) {
                if (record.level == LogLevel::Warn && record.target == "quorvane::host") {
                    warnings.push_back(std::move(record.message));
                }
            }
            return logged(stranger_line) && logged("неожиданное первое сообщение: Clipboard(");
        }));
        for (const auto& line : warnings) {
            EXPECT_LE(line.size(), 1000u) << line.substr(0, 300);
        }
        co_return Status{};
    });
}

TEST_F(HostSessionTest, BlockedDeviceGetsTheRegistrysTextAndLeavesNoSession) {
    quorvane::net::Policy policy;
    policy.blocked.insert(std::string(64, 'a'));
    ASSERT_TRUE(quorvane::net::set_policy(*supervision, policy));
    run([&]() -> asio::awaitable<Status> {
        auto refused = co_await log_in(port, kOneTime);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_TRUE(refused.error().is(quorvane::net::kTerminal)) << refused.error().full();
        }
        co_return Status{};
    });
    EXPECT_TRUE(state->sessions.lock()->empty());
}

TEST_F(HostSessionTest, InputReachesAnXClientOnTheDisplay) {
    auto recorder = test::XInputRecorder::open(xvfb.display(), 0, 0, 1280, 720);
    ASSERT_TRUE(recorder);
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        using quorvane::proto::InputEvent;
        // Keys always pass; 0x1E is the A key.
        for (bool down : {true, false}) {
            EXPECT_TRUE(co_await viewer->send(
                ViewerMessage::Input{InputEvent{InputEvent::Key{0x1E, false, down}}}));
        }
        EXPECT_TRUE(co_await viewer->send(
            ViewerMessage::Input{InputEvent{InputEvent::MouseMove{32768, 32768}}}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 5));
        co_return Status{};
    });
    auto records = recorder->read_until([](const std::vector<test::XInputRecord>& so_far) {
        return test::count_of(so_far, test::XInputRecord::Type::KeyRelease) >= 1 &&
               test::count_of(so_far, test::XInputRecord::Type::Motion) >= 1;
    });
    EXPECT_EQ(test::pressed_keysyms(records), std::vector<uint32_t>{'a'});
    EXPECT_GE(test::count_of(records, test::XInputRecord::Type::Motion), 1u);
}

// One address stalls as many logins as it can: the others still find a place at once.
TEST_F(HostSessionTest, SixteenStalledLoginsFromOneAddressLeaveRoomForOthers) {
    services->timings.login_deadline = 120s;
    const auto stalling = asio::ip::make_address("127.0.0.2");
    const quorvane::net::SocketAddress server(asio::ip::address_v4::loopback(), port);
    // Half of a frame's length: the host waits for the rest.
    const std::vector<uint8_t> half_length{0x10, 0};
    std::vector<std::unique_ptr<quorvane::net::test::HostileQuicClient>> stalled;
    // An attacker keeps its stalled logins alive: each answers the host's packets, so that none
    // lapses for silence however long the others take to start on a loaded machine.
    const auto keep_alive = [&] {
        for (auto& client : stalled) {
            client->pump_until([] { return false; }, 1ms);
        }
    };
    for (int i = 0; i < 16; ++i) {
        auto client = std::make_unique<quorvane::net::test::HostileQuicClient>(
            server, quorvane::net::test::HostileHello{}, stalling);
        if (client->handshake(5000ms).completed) {
            if (auto stream = client->open_stream(half_length)) {
                client->pump_until([&] { return client->acknowledged() >= 2 || client->closed(); },
                                   2000ms);
            }
        }
        stalled.push_back(std::move(client));
        keep_alive();
    }
    for (int i = 0; i < 500 && state->unauthenticated.in_use() < kMaxUnauthenticatedPerAddress;
         ++i) {
        keep_alive();
        std::this_thread::sleep_for(10ms);
    }
    // Never more than its share (a loaded machine may have let some of them lapse).
    EXPECT_LE(state->unauthenticated.in_use_by(stalling), kMaxUnauthenticatedPerAddress);
    EXPECT_GE(state->unauthenticated.in_use_by(stalling), 1u);
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime, nullptr, quorvane::net::kViewerLoginDeadline);
        EXPECT_TRUE(viewer) << viewer.error().full();
        co_return Status{};
    });
    EXPECT_LE(state->unauthenticated.in_use_by(stalling), kMaxUnauthenticatedPerAddress);
}

// How one scripted login ended.
enum class LoginEnd { LoggedIn, WrongPassword, TurnedAway, Other };

// A host whose spacing of password attempts runs on a clock the test moves.
class HostUnderAttackTest : public HostSessionTest {
  protected:
    HostStateOptions host_options() override {
        HostStateOptions options = HostSessionTest::host_options();
        options.clock = &clock;
        return options;
    }
    // The host's tasks end before the clock they read goes.
    void TearDown() override {
        HostSessionTest::TearDown();
        owner.reset();
        runtime.shutdown();
    }

    // One login from `source`; a viewer that logs in is kept in `owner`.
    asio::awaitable<LoginEnd> attempt(asio::ip::address source, std::string password) {
        auto peer = co_await quorvane::net::test::connect_peer_from(
            source, quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
        if (!peer) {
            co_return LoginEnd::Other;
        }
        Viewer viewer;
        viewer.peer = std::make_unique<PeerConnection>(std::move(*peer));
        auto stream = co_await viewer.peer->connection.open_bi();
        if (stream) {
            viewer.control = std::move(*stream);
            const ConnectionExporter exporter(viewer.peer->connection);
            auto info = co_await quorvane::net::authenticate_viewer(
                exporter, viewer.control.send, viewer.control.recv, password, nullptr);
            if (info) {
                viewer.info = std::move(*info);
                owner = std::move(viewer);
                co_return LoginEnd::LoggedIn;
            }
            if (info.error().is(quorvane::net::kPasswordRejected)) {
                // Counted by the host before it lets the connection go.
                (void)co_await viewer.close_reason();
                co_return LoginEnd::WrongPassword;
            }
        }
        const std::string reason = co_await viewer.close_reason();
        co_return reason.find(kTooManyLoginsText) != std::string::npos ? LoginEnd::TurnedAway
                                                                       : LoginEnd::Other;
    }

    // Guessers at 127.0.0.2, .3, … start a wrong password every half second, each with at
    // most two logins under way; the owner at 127.0.0.100 tries the right one every 3 s of
    // the clock from `owner_from` on, until in. The clock moves half a second whenever every
    // login under way waits for its turn. Gives the wrong passwords the host counted, and
    // when the owner got in.
    struct Outcome {
        std::vector<size_t> guesses;
        std::optional<std::chrono::nanoseconds> owner_in;
        size_t other_ends = 0;
    };

    // One login of `who` (0 the owner, 1.. the guessers), tallied when it ends.
    asio::awaitable<void> tally(size_t who, asio::ip::address source, std::string password) {
        const LoginEnd end = co_await attempt(source, std::move(password));
        std::lock_guard lock(mutex);
        --under_way[who];
        --unfinished;
        if (end == LoginEnd::WrongPassword) {
            ++outcome.guesses[who - 1];
        } else if (end == LoginEnd::LoggedIn) {
            outcome.owner_in = clock.now() - start;
        } else if (end == LoginEnd::Other) {
            ++outcome.other_ends;
        }
    }

    Outcome script_attack(size_t guessers, std::chrono::seconds owner_from,
                          std::chrono::seconds span) {
        outcome.guesses.assign(guessers, 0);
        under_way.assign(guessers + 1, 0);
        start = clock.now();
        auto launch = [&](size_t who, asio::ip::address source, std::string password) {
            {
                std::lock_guard lock(mutex);
                ++under_way[who];
                ++unfinished;
            }
            spawn(runtime.executor(), tally(who, source, std::move(password))).detach();
        };
        auto settled = [&] {
            std::lock_guard lock(mutex);
            const size_t waiting = state->attempt_spacing.waiting_turns();
            return unfinished == waiting && state->unauthenticated.in_use() == waiting;
        };
        for (auto now = 0ms; now <= span; now += 500ms) {
            clock.set(start + now);
            for (size_t guesser = 1; guesser <= guessers; ++guesser) {
                bool room = false;
                {
                    std::lock_guard lock(mutex);
                    room = under_way[guesser] < 2;
                }
                if (room) {
                    launch(guesser,
                           asio::ip::make_address_v4(0x7F000001u + static_cast<uint32_t>(guesser)),
                           "wrong password");
                }
            }
            bool owner_tries = false;
            {
                std::lock_guard lock(mutex);
                owner_tries = !outcome.owner_in && under_way[0] == 0 && now >= owner_from &&
                              (now - owner_from) % 3s == 0ms;
            }
            if (owner_tries) {
                launch(0, asio::ip::make_address("127.0.0.100"), kOneTime);
            }
            bool quiet = false;
            for (int i = 0; i < 15000 && !(quiet = settled()); ++i) {
                std::this_thread::sleep_for(2ms);
            }
            if (!quiet) {
                ADD_FAILURE() << "the logins did not settle at " << now / 1ms << " ms";
                break;
            }
        }
        // What is still under way ends with the host.
        quorvane::net::close_endpoint(*endpoint, "test over");
        for (int i = 0; i < 2500; ++i) {
            std::lock_guard lock(mutex);
            if (unfinished == 0) {
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        std::lock_guard lock(mutex);
        return outcome;
    }

    // The owner gets in within a minute of its first try, every guesser goes on guessing,
    // and they guess no more than the spacing lets through before the owner's login and
    // after it (which starts the delays over from none).
    void expect_fair_turns(size_t guessers) {
        const auto result = script_attack(guessers, 60s, 300s);
        ASSERT_TRUE(result.owner_in);
        EXPECT_LE(*result.owner_in, 60s + 60s);
        size_t guesses = 0;
        for (const size_t count : result.guesses) {
            EXPECT_GE(count, 2u);
            guesses += count;
        }
        // Below three failures logins are not spaced at all: the logins under way at that
        // moment (two per guesser here) all get their turn at once.
        const size_t burst = std::max<size_t>(2 * guessers, 3) - 3;
        EXPECT_LE(guesses, test::attempts_allowed(*result.owner_in) +
                               test::attempts_allowed(300s - *result.owner_in) + 2 * burst);
        std::cout << guessers << " guessing address(es): owner in at " << *result.owner_in / 1s
                  << " s (first try at 60 s), " << guesses << " wrong passwords in 5 minutes, "
                  << result.other_ends << " other ends\n";
    }

    test::ManualClock clock;
    std::optional<Viewer> owner;
    std::mutex mutex;
    std::vector<size_t> under_way;
    size_t unfinished = 0;
    Outcome outcome;
    MonotonicInstant start;
};

TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileOneAddressGuesses) {
    expect_fair_turns(1);
}

TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileFourAddressesGuess) {
    expect_fair_turns(4);
}

// A host whose input goes through a broker at a socket of the test's own.
class HostWithBrokerTest : public HostSessionTest {
  protected:
    HostStateOptions host_options() override {
        HostStateOptions options;
        options.input.injector.pipe_path = broker_path.string();
        options.input.injector.pipe_server_uid = ::getuid();
        return options;
    }
    test::TempDir dir;
    std::filesystem::path broker_path = dir.path() / "input.sock";
};

// The input service was just started and its broker is not listening yet when a viewer logs
// in: the session waits for it, so its first key already goes through the broker.
TEST_F(HostWithBrokerTest, ASessionStartedBeforeTheBrokerSendsItsFirstKeyThroughIt) {
    services->input_service_running = [] { return true; };
    std::optional<test::FakeInputBroker> broker;
    std::atomic<bool> broker_listens{false};
    std::jthread broker_start([&] {
        // A second after the session has first tried the broker.
        while (!state->input.lock()->injector()) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(1s);
        broker.emplace(broker_path);
        broker_listens = true;
    });
    using quorvane::proto::InputEvent;
    const InputEvent key{InputEvent::Key{0x1E, false, true}};
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        // The session went on only once the broker had taken it.
        EXPECT_TRUE(broker_listens);
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::Input{key}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 7));
        co_return Status{};
    });
    broker_start.join();
    ASSERT_TRUE(broker && broker->ok());
    const auto input =
        quorvane::proto::encode_input_pipe_message(quorvane::proto::InputPipeMessage::Input{key});
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < 500 && std::ranges::count(messages, input) == 0; ++i) {
        for (auto& message : broker->take_messages()) {
            messages.push_back(std::move(message));
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(std::ranges::count(messages, input), 1);
    EXPECT_EQ(broker->connections(), 1);
}

TEST_F(HostSessionTest, BadMessagesGetTheirAnswersWithoutEndingTheSession) {
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        auto other = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer && other);
        if (!viewer || !other) {
            co_return Status{};
        }
        // An unknown variant is skipped; a login message after login is ignored.
        const std::vector<uint8_t> unknown{99, 1, 2, 3};
        EXPECT_TRUE(co_await quorvane::proto::write_frame(viewer->control.send, unknown));
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::Hello2{}));
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::RequestKeyframe{}));
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SetQuality{
            quorvane::proto::Quality{quorvane::proto::Quality::MaxHeight{720}}}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 1));

        EXPECT_TRUE(co_await viewer->send(ViewerMessage::GetMonitors{}));
        auto monitors = co_await viewer->next();
        EXPECT_TRUE(monitors && monitors->get<HostMessage::Monitors>() != nullptr);

        for (uint32_t number : {0u, 7u}) {
            EXPECT_TRUE(co_await viewer->send(ViewerMessage::SelectMonitor{number}));
            auto notice = co_await viewer->next();
            EXPECT_TRUE(notice && notice->get<HostMessage::Notice>() != nullptr);
            if (notice && notice->get<HostMessage::Notice>() != nullptr) {
                EXPECT_TRUE(notice->get<HostMessage::Notice>()->text.starts_with("Монитор: "))
                    << notice->get<HostMessage::Notice>()->text;
                if (number == 0) {
                    EXPECT_EQ(notice->get<HostMessage::Notice>()->text,
                              "Монитор: Некорректный номер монитора");
                }
            }
            auto list = co_await viewer->next();
            EXPECT_TRUE(list && list->get<HostMessage::Monitors>() != nullptr);
        }
        // The monitor already captured: no answer at all.
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SelectMonitor{1}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 2));

        // A frame over 1 MiB ends this session only, with its reason.
        const std::vector<uint8_t> huge_length{0, 0, 0x20, 0};
        EXPECT_TRUE(co_await viewer->control.send.write_all(huge_length));
        EXPECT_EQ(co_await viewer->close_reason(),
                  "Не удалось запустить сеанс: слишком большое сообщение: 2097152 байт");
        EXPECT_TRUE(co_await answers_ping(*other, 3));
        co_return Status{};
    });
    EXPECT_EQ(state->status.lock()->error,
              "Не удалось запустить сеанс: слишком большое сообщение: 2097152 байт");
}

TEST_F(HostSessionTest, WakeAdaptersAndGrantsAreAnsweredOnce) {
    // veth and similar links stand in for the adapters of a real PC here.
    ::setenv("QUORVANE_TEST_ANY_ETHERNET_IS_HARDWARE", "1", 1);
    run([&]() -> asio::awaitable<Status> {
        // Without a wake agent, wake access is neither offered nor answered.
        auto without = co_await log_in(port, kOneTime);
        EXPECT_TRUE(without);
        if (!without) {
            co_return Status{};
        }
        EXPECT_EQ(without->info.features & quorvane::proto::feature::kWakeAccess, 0u);
        // Awaited operands are named: g++ 12 destroys temporaries of a co_await twice.
        const ViewerMessage any_key = ViewerMessage::GetWakeAccess{Bytes(32, 1)};
        EXPECT_TRUE(co_await without->send(any_key));
        EXPECT_TRUE(co_await answers_ping(*without, 1));

        const DeviceKey device = *load_device_key();
        *state->wake_agent.lock() = std::make_shared<quorvane::net::wol::WakeAgent>(
            quorvane::net::wol::NeighbourFile{}, std::make_shared<const DeviceKey>(device),
            std::vector<quorvane::net::wol::Neighbour>{});
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer);
        if (!viewer) {
            co_return Status{};
        }
        EXPECT_NE(viewer->info.features & quorvane::proto::feature::kWakeAccess, 0u);
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::GetWakeAdapters{}));
        auto adapters = co_await viewer->next();
        EXPECT_TRUE(adapters && adapters->get<HostMessage::WakeAdapters>() != nullptr);
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::GetWakeAdapters{}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 2));

        const Bytes wake_key = copy_public_key(*load_device_key());
        const ViewerMessage ask = ViewerMessage::GetWakeAccess{wake_key};
        EXPECT_TRUE(co_await viewer->send(ask));
        auto access = co_await viewer->next();
        EXPECT_TRUE(access);
        if (access && adapters && adapters->get<HostMessage::WakeAdapters>() != nullptr) {
            const auto* listed = adapters->get<HostMessage::WakeAdapters>();
            if (listed->adapters.empty()) {
                const auto* notice = access->get<HostMessage::Notice>();
                EXPECT_TRUE(notice != nullptr &&
                            notice->text ==
                                "Пробуждение: Нет физических сетевых карт для пробуждения");
            } else {
                const auto* granted = access->get<HostMessage::WakeAccess>();
                EXPECT_NE(granted, nullptr);
                if (granted != nullptr) {
                    EXPECT_TRUE(quorvane::net::wol::verify_grant(granted->grant));
                    EXPECT_EQ(granted->grant.target, copy_public_key(device));
                    EXPECT_EQ(granted->grant.viewer, wake_key);
                    const auto first = quorvane::net::wol::parse_mac(listed->adapters[0].mac);
                    EXPECT_TRUE(first);
                    if (first) {
                        EXPECT_EQ(granted->grant.macs[0], quorvane::net::wol::canonical_mac_text(
                                                              quorvane::net::wol::mac_of(*first)));
                    }
                }
            }
        }
        // Answered once per session; a bad key gets the texts in a fresh one.
        EXPECT_TRUE(co_await viewer->send(ask));
        EXPECT_TRUE(co_await answers_ping(*viewer, 3));
        auto other = co_await log_in(port, kOneTime);
        EXPECT_TRUE(other);
        if (other) {
            const ViewerMessage short_key = ViewerMessage::GetWakeAccess{Bytes(31, 1)};
            EXPECT_TRUE(co_await other->send(short_key));
            auto refused = co_await other->next();
            EXPECT_TRUE(refused && refused->get<HostMessage::Notice>() != nullptr);
            if (refused && refused->get<HostMessage::Notice>() != nullptr) {
                EXPECT_EQ(refused->get<HostMessage::Notice>()->text,
                          "Пробуждение: Некорректный ключ зрителя");
            }
        }
        co_return Status{};
    });
    ::unsetenv("QUORVANE_TEST_ANY_ETHERNET_IS_HARDWARE");
}

TEST_F(HostSessionTest, SilentViewerIsDisconnected) {
    services->timings.message_silence = 1500ms;
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        EXPECT_EQ(co_await viewer->close_reason(),
                  "Не удалось запустить сеанс: зритель перестал отвечать");
        co_return Status{};
    });
}

TEST_F(HostSessionTest, OnceLoggedInTheViewerMaySendFarMoreThanALoginAhead) {
    // Before the login the host takes only a few kilobytes ahead of its readers; after it,
    // a megabyte on a stream nobody reads yet is taken and acknowledged.
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        auto stream = co_await viewer->connection().open_uni();
        EXPECT_TRUE(stream);
        if (!stream) {
            co_return Status{};
        }
        EXPECT_TRUE(co_await stream->write_all(std::vector<uint8_t>(1 << 20, 7)));
        auto finished = co_await with_timeout(stream->finish(), 60s);
        EXPECT_TRUE(finished) << finished.error().full();
        co_return Status{};
    });
}

TEST_F(HostSessionTest, OwnerDisconnectEndsTheSessionWithoutAnError) {
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        const auto snapshot = quorvane::net::supervision_snapshot(*supervision);
        EXPECT_EQ(snapshot.viewers.size(), 1u);
        if (!snapshot.viewers.empty()) {
            EXPECT_TRUE(quorvane::net::apply_viewer_action(
                *supervision,
                quorvane::net::Action{quorvane::net::Action::Kick{snapshot.viewers[0].session}}));
        }
        // The viewer reads the owner's reason, not the plain close of its session's end.
        EXPECT_EQ(co_await viewer->close_reason(), "Владелец отключил зрителя");
        co_return Status{};
    });
    // The session's own end removes it.
    for (int i = 0; i < 100 && !state->sessions.lock()->empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(state->sessions.lock()->empty());
    EXPECT_FALSE(state->status.lock()->error);
}

}  // namespace
}  // namespace quorvane::host
