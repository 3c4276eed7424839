// A real host (listener, sessions, capture on Xvfb, XTest input) in this process against
// scripted viewers that speak QUIC, the password exchange and the session frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/interval.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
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
#include "os/linux/input_pipe_client.h"
#include "os/systemd/logind_sessions.h"
#include "proto/frames.h"
#include "proto/input_pipe.h"
#include "support/desktop/attempt_budget.h"
#include "support/input_broker_fake.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/net/forged_login.h"
#include "support/net/greasing_quic_peer.h"
#include "support/net/hostile_quic_client.h"
#include "support/net/peer_from.h"
#include "support/silent_broker_socket.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/screen_animator.h"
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

    // What a viewer saw while the host waited for the answer to `request`, sent a second
    // after its login: as a viewer's window, it acknowledged every frame and typed a key every
    // 100 ms after the request, until the answer's notice came.
    struct SessionDuringWait {
        std::optional<std::chrono::steady_clock::time_point> asked_at;
        std::optional<std::chrono::steady_clock::time_point> answered_at;
        // When the X client had all the keys.
        std::optional<std::chrono::steady_clock::time_point> keys_carried_at;
        size_t frames_meanwhile = 0;
        std::vector<std::string> notices;
    };
    SessionDuringWait session_during_wait(const ViewerMessage& request);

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
        EXPECT_EQ(state->login_gate.failed_attempts(), 0u);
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
            for (int i = 0; i < 200 && state->login_gate.failed_attempts() < attempt; ++i) {
                auto slept = co_await sleep_for(10ms);
                (void)slept;
            }
            EXPECT_EQ(state->login_gate.failed_attempts(), attempt);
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
        EXPECT_EQ(state->login_gate.failed_attempts(), 0u);
        co_return Status{};
    });
}

TEST_F(HostSessionTest, OwnerGetsInWithinTheViewersDeadlineAfterManyWrongPasswords) {
    // Seven wrong passwords mean 16 s between attempts, more than a viewer gives its login.
    for (int i = 0; i < 7; ++i) {
        state->login_gate.note_failure(asio::ip::make_address("192.0.2.7"));
    }
    run([&]() -> asio::awaitable<Status> {
        auto admitted =
            co_await log_in(port, kOneTime, nullptr, quorvane::net::kViewerLoginDeadline);
        EXPECT_TRUE(admitted) << admitted.error().full();
        EXPECT_EQ(state->login_gate.failed_attempts(), 0u);
        co_return Status{};
    });
}

// A viewer's first message, with its half of both password exchanges for `password`.
ViewerMessage first_message(std::string_view password) {
    const auto once = quorvane::net::spake_start_viewer(password);
    const auto permanent = quorvane::net::spake_start_viewer(password);
    return ViewerMessage::Hello2{quorvane::proto::kProtocolVersion,
                                 {once.message.begin(), once.message.end()},
                                 {permanent.message.begin(), permanent.message.end()}};
}

TEST_F(HostSessionTest, ViewerThatLeavesWhileWaitingOrLoggingInGivesBackItsPlace) {
    const auto here = asio::ip::make_address("127.0.0.1");
    for (int i = 0; i < 8; ++i) {
        state->login_gate.note_failure(here);
    }
    // Half of a frame's length: the host waits for the rest.
    const std::vector<uint8_t> half_length{0x10, 0};
    run([&]() -> asio::awaitable<Status> {
        // One more wrong password: the next attempt from this address is 32 s away.
        auto refused = co_await log_in(port, "wrong");
        EXPECT_FALSE(refused);
        auto waiting = co_await open_control(port);
        EXPECT_TRUE(waiting) << waiting.error().full();
        if (!waiting) {
            co_return Status{};
        }
        // A guess sent whole, which waits for its turn.
        // (Awaited operands are named locals: GCC 12 destroys some temporaries of a co_await
        // expression twice.)
        const ViewerMessage hello = first_message("wrong");
        EXPECT_TRUE(co_await waiting->send(hello));
        auto answer = co_await waiting->next();
        EXPECT_TRUE(answer && answer->get<HostMessage::Hello2>() != nullptr);
        const ViewerMessage guess =
            ViewerMessage::Confirm2{std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
        EXPECT_TRUE(co_await waiting->send(guess));
        EXPECT_TRUE(co_await eventually([&] { return state->login_gate.waiting() == 1; }));
        EXPECT_EQ(state->login_gate.in_use(), 1u);
        // Leaving during the wait gives back the place.
        waiting->peer->connection.close(0, "");
        EXPECT_TRUE(co_await eventually([&] { return state->login_gate.in_use() == 0; }));
        EXPECT_EQ(state->login_gate.waiting(), 0u);

        // Leaving in the middle of the login gives it back as well.
        state->login_gate.note_success(here);
        auto halfway = co_await start_login(port, half_length);
        EXPECT_TRUE(halfway) << halfway.error().full();
        if (halfway) {
            EXPECT_TRUE(co_await eventually([&] {
                return state->login_gate.in_use() == 1 && state->login_gate.waiting() == 0;
            }));
            halfway->peer->connection.close(0, "");
            EXPECT_TRUE(co_await eventually([&] { return state->login_gate.in_use() == 0; }));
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

// The host reads the identity proof a viewer's login frame names before login. From one
// address, proofs that are malformed, or that name the owner's known device without its
// signature (as a neighbour on the owner's network can, who knows the device's public key), are
// each refused as they always are and admit nobody. The device itself, from that same address
// right after, is still recognised: it gets in on its own schedule while a stranger there would
// wait longer than a viewer waits.
TEST_F(HostSessionTest, ForgedIdentityProofsAreRefusedAndTheKnownDeviceIsStillRecognised) {
    auto key = load_device_key();
    ASSERT_TRUE(key);
    const auto device = std::make_shared<const DeviceKey>(std::move(*key));
    const quorvane::net::ViewerIdentity owner{device, "ноутбук владельца"};
    const quorvane::net::SocketAddress host(asio::ip::address_v4::loopback(), port);
    run([&]() -> asio::awaitable<Status> {
        // Known from a login elsewhere.
        auto taught = co_await quorvane::net::test::log_in_from(
            asio::ip::make_address_v4("127.0.0.2"), host, kOneTime, &owner);
        EXPECT_TRUE(taught) << taught.error().full();
        // Its session over, so that any session below is a forged one's.
        EXPECT_TRUE(co_await eventually([&] { return state->sessions.lock()->empty(); }));
        co_return Status{};
    });

    using quorvane::net::ExporterOutput;
    const auto real_proof = [&](const ExporterOutput& exporter) {
        std::vector<uint8_t> proof;
        quorvane::net::append_identity_proof(proof, *device, exporter, owner.name);
        return proof;
    };
    const auto resized = [&](size_t size) {
        return [&, size](const ExporterOutput& exporter) {
            auto proof = real_proof(exporter);
            proof.resize(size, 'n');
            return proof;
        };
    };
    const auto bad_signature = [&](const ExporterOutput& exporter) {
        auto proof = real_proof(exporter);
        proof[4 + quorvane::net::ed25519_public_key_size] ^= 1;
        return proof;
    };
    const auto of_another_session = [&](const ExporterOutput& exporter) {
        ExporterOutput other = exporter;
        other[0] ^= 1;
        return real_proof(other);
    };
    const std::string bad_proof = "Некорректный идентификатор зрителя";
    const std::string unproved = "Зритель не подтвердил идентификатор устройства";
    const std::string& wrong = quorvane::net::password_rejected_text();
    struct Case {
        const char* what;
        std::string password;
        quorvane::net::test::ProofBytes proof;
        std::string refusal;
    } cases[] = {
        {"truncated after the magic", kOneTime, resized(4), bad_proof},
        {"one byte short", kOneTime, resized(quorvane::net::identity_proof_min_size - 1),
         bad_proof},
        {"oversize", kOneTime, resized(quorvane::net::identity_proof_max_size + 1), bad_proof},
        {"known key, bad signature", kOneTime, bad_signature, unproved},
        {"known key, another session's signature", "wrong password", of_another_session, wrong},
        {"known key, bad signature, wrong password", "wrong password", bad_signature, wrong},
        {"known key, another device's signature", "wrong password",
         quorvane::net::test::proof_naming(device->public_key()), wrong},
        {"known key, another device's signature, right password", kOneTime,
         quorvane::net::test::proof_naming(device->public_key()), unproved},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<Status> {
            auto opened = co_await open_control(port);
            EXPECT_TRUE(opened) << c.what << ": " << opened.error().full();
            if (!opened) {
                co_return Status{};
            }
            Viewer viewer = std::move(*opened);
            const ConnectionExporter exporter(viewer.peer->connection);
            auto answer = co_await quorvane::net::test::log_in_with_proof(
                exporter, viewer.control.send, viewer.control.recv, c.password, c.proof);
            // A wrong password is answered; a faulty proof with the right one ends the
            // connection with its reason. Neither is confirmed.
            const auto* failed = answer ? answer->get<HostMessage::AuthFailed>() : nullptr;
            std::string reason;
            if (failed != nullptr) {
                reason = failed->reason;
            } else {
                reason = co_await viewer.close_reason();
            }
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << c.what << ": " << reason;
            EXPECT_TRUE(state->sessions.lock()->empty()) << c.what;
            co_return Status{};
        });
    }

    // The address has guessed wrong so often, its last attempt (the last case's) just now, that
    // a stranger there waits 32 s for its next one, longer than a viewer waits.
    for (int i = 0; i < 8; ++i) {
        state->login_gate.note_failure(asio::ip::address_v4::loopback());
    }
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime, &owner, quorvane::net::kViewerLoginDeadline);
        EXPECT_TRUE(viewer) << "not recognised as the known device: " << viewer.error().full();
        // Counted while the viewer is still connected: once it is dropped its session ends.
        EXPECT_EQ(state->sessions.lock()->size(), 1u);
        co_return Status{};
    });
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
    for (int i = 0; i < 500 && state->login_gate.in_use() < kMaxUnauthenticated; ++i) {
        keep_alive();
        std::this_thread::sleep_for(10ms);
    }
    // Never more than its share (a loaded machine may have let some of them lapse).
    EXPECT_GE(state->login_gate.in_use_by(stalling), 1u);
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime, nullptr, quorvane::net::kViewerLoginDeadline);
        EXPECT_TRUE(viewer) << viewer.error().full();
        co_return Status{};
    });
    EXPECT_LT(state->login_gate.in_use_by(stalling), kMaxUnauthenticated);
}

// How one scripted login ended.
// LetGo: turned away after it held a place (the host had answered its first message).
enum class LoginEnd { LoggedIn, WrongPassword, TurnedAway, LetGo, Other };

// What one scripted address does.
enum class Role {
    // The right password from `from` on, each try given up after the 15 s a viewer gives its
    // login, and the next 3 s after the one before ended, until in.
    Owner,
    // The right password in a new login every 3 s from `from` on, whether or not the ones
    // before have ended, each given up after 15 s, until in: a viewer whose user clicks again
    // every 3 s, or several viewers of the owner's.
    EagerOwner,
    // Keeps two wrong passwords under way, each waiting for the host's answer, at all times.
    Guesser,
    // Guesses once when its turn among the one-shot addresses comes, then never again.
    OneShot,
    // Keeps four logins that send half a frame and stall.
    Staller,
    // Keeps two connections that send half a frame and go after 1 s, coming back at once:
    // an address that asks again and again without ever guessing.
    Returner,
    // Starts a new login with a wrong password every 0.5 s, each given up after the 15 s a
    // viewer gives its login.
    Flooder,
    // Keeps one login that sends its whole first message and never its login frame; let go
    // after it held a place, it comes back at once, else at the next step.
    Asker,
    // From `from` on, starts a new login with a wrong password every 0.5 s until its first
    // wrong password is refused, each given up after 15 s.
    Rusher,
};

struct Actor {
    Role role;
    asio::ip::address source;
    // From then on (and for a guesser, until `until`).
    std::chrono::seconds from{0};
    std::chrono::seconds until = std::chrono::hours(1);
};

// A host whose delays of password attempts run on a clock the test moves, against scripted
// viewers at several loopback addresses that speak real QUIC and the real password exchange.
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
        {
            std::lock_guard lock(mutex);
            live.clear();
        }
        runtime.shutdown();
    }

    struct Login {
        size_t actor = 0;
        MonotonicInstant started;
        std::shared_ptr<std::optional<Connection>> connection =
            std::make_shared<std::optional<Connection>>();
    };

    // One login of `actor`; a viewer that logs in is kept in `owner`.
    asio::awaitable<LoginEnd> attempt(const Actor& actor, const Login& login) {
        auto peer = co_await quorvane::net::test::connect_peer_from(
            actor.source, quorvane::net::SocketAddress(asio::ip::address_v4::loopback(), port));
        if (!peer) {
            co_return LoginEnd::Other;
        }
        Viewer viewer;
        viewer.peer = std::make_unique<PeerConnection>(std::move(*peer));
        {
            std::lock_guard lock(mutex);
            *login.connection = viewer.peer->connection;
        }
        auto stream = co_await viewer.peer->connection.open_bi();
        if (stream) {
            viewer.control = std::move(*stream);
            if (actor.role == Role::Staller || actor.role == Role::Returner) {
                // Half of a frame's length: the host waits for the rest.
                const std::vector<uint8_t> half_length{0x10, 0};
                auto written = co_await viewer.control.send.write_all(half_length);
                (void)written;
            } else if (actor.role == Role::Asker) {
                // A real first message, whose guess never follows.
                const ViewerMessage hello = first_message("guess");
                auto written = co_await viewer.send(hello);
                auto answer = co_await viewer.next();
                const bool held_a_place = written && answer && answer->get<HostMessage::Hello2>();
                const std::string reason = co_await viewer.close_reason();
                if (reason.find(kTooManyLoginsText) == std::string::npos) {
                    co_return LoginEnd::Other;
                }
                co_return held_a_place ? LoginEnd::LetGo : LoginEnd::TurnedAway;
            } else {
                const ConnectionExporter exporter(viewer.peer->connection);
                const std::string password =
                    actor.role == Role::Owner || actor.role == Role::EagerOwner ? kOneTime
                                                                                : "wrong password";
                const bool owner_role = actor.role == Role::Owner || actor.role == Role::EagerOwner;
                auto info = co_await quorvane::net::authenticate_viewer(
                    exporter, viewer.control.send, viewer.control.recv, password,
                    owner_role && owner_device ? &*owner_device : nullptr);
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
        }
        const std::string reason = co_await viewer.close_reason();
        co_return reason.find(kTooManyLoginsText) != std::string::npos ? LoginEnd::TurnedAway
                                                                       : LoginEnd::Other;
    }

    // Starts one login of the scripted actor `index`.
    void launch(size_t index) {
        const Actor& actor = scripted[index];
        Login login{index, clock.now()};
        {
            std::lock_guard lock(mutex);
            ++under_way[index];
            live.push_back(login);
            if (actor.role != Role::Staller && actor.role != Role::Returner &&
                actor.role != Role::Asker) {
                outcome.asks[index].push_back(clock.now() - start);
            }
        }
        spawn(runtime.executor(), tally(actor, login)).detach();
    }

    struct Outcome {
        // When each actor's wrong passwords were refused, from the start.
        std::vector<std::vector<std::chrono::nanoseconds>> guesses;
        // When each actor started a login that asks for an attempt.
        std::vector<std::vector<std::chrono::nanoseconds>> asks;
        std::optional<std::chrono::nanoseconds> owner_in;
        std::optional<std::chrono::nanoseconds> owner_first_try;
        size_t turned_away = 0;
        size_t other_ends = 0;
    };

    asio::awaitable<void> tally(const Actor& actor, Login login) {
        const LoginEnd end = co_await attempt(actor, login);
        if (end == LoginEnd::LetGo) {
            // Back at once, before the host has settled.
            launch(login.actor);
        }
        std::lock_guard lock(mutex);
        --under_way[login.actor];
        live.erase(std::remove_if(live.begin(), live.end(),
                                  [&](const Login& l) { return l.connection == login.connection; }),
                   live.end());
        if (actor.role == Role::OneShot) {
            one_shot_busy = false;
        }

        if (end == LoginEnd::WrongPassword) {
            outcome.guesses[login.actor].push_back(clock.now() - start);
        } else if (end == LoginEnd::LoggedIn) {
            outcome.owner_in = clock.now() - start;
        } else if (end == LoginEnd::TurnedAway || end == LoginEnd::LetGo) {
            ++outcome.turned_away;
        } else {
            ++outcome.other_ends;
        }
        if (actor.role == Role::Owner) {
            owner_ended = clock.now();
        }
    }

    // The host has done what it can until the clock moves: every scripted connection is in
    // the gate and those that may try have tried (the stalled ones wait for bytes).
    bool settled(size_t stalled_kinds) {
        std::lock_guard lock(mutex);
        // Those turned away for want of a place may still show their frame meanwhile.
        const size_t in_use = state->login_gate.in_use();
        const size_t waiting = state->login_gate.waiting();
        return live.size() == in_use + state->login_gate.proving() &&
               in_use - waiting <= stalled_kinds && state->login_gate.resting() == waiting;
    }

    // Moves the clock in half seconds over `span`; every actor acts at each step.
    // With `until_owner_in`, the script ends once the owner is in.
    Outcome script_attack(const std::vector<Actor>& actors, std::chrono::seconds span,
                          bool until_owner_in = false) {
        outcome = {};
        outcome.guesses.assign(actors.size(), {});
        outcome.asks.assign(actors.size(), {});
        under_way.assign(actors.size(), 0);
        owner_ended.reset();
        start = clock.now();
        scripted = actors;
        for (auto now = 0ms; now <= span; now += 500ms) {
            {
                std::lock_guard lock(mutex);
                if (until_owner_in && outcome.owner_in) {
                    break;
                }
            }
            clock.set(start + now);
            size_t stalled_kinds = 0;
            bool one_shot_launched = false;
            for (size_t index = 0; index < actors.size(); ++index) {
                const Actor& actor = actors[index];
                size_t running = 0;
                std::vector<Login> mine;
                bool owner_in = false;
                bool rested = true;
                bool guessed = false;
                bool one_shot_free = false;
                std::optional<std::chrono::nanoseconds> last_ask;
                {
                    std::lock_guard lock(mutex);
                    running = under_way[index];
                    owner_in = outcome.owner_in.has_value();
                    rested = !owner_ended || clock.now() - *owner_ended >= 3s;
                    guessed = !outcome.guesses[index].empty();
                    one_shot_free = !one_shot_busy;
                    if (!outcome.asks[index].empty()) {
                        last_ask = outcome.asks[index].back();
                    }
                    for (const auto& login : live) {
                        if (login.actor == index) {
                            mine.push_back(login);
                        }
                    }
                }
                const bool active = now >= actor.from && now < actor.until;
                switch (actor.role) {
                    case Role::Owner:
                    case Role::EagerOwner: {
                        if (owner_in) {
                            break;
                        }
                        give_up_after_deadline(mine);
                        // A viewer tries again 3 s after its login ended; an eager owner
                        // starts a login every 3 s.
                        const bool due = actor.role == Role::Owner
                                             ? running == 0 && rested
                                             : !last_ask || now - *last_ask >= 3s;
                        if (active && due) {
                            if (!outcome.owner_first_try) {
                                outcome.owner_first_try = now;
                            }
                            launch(index);
                        }
                        break;
                    }
                    case Role::Guesser:
                        for (size_t i = running; active && i < 2; ++i) {
                            launch(index);
                        }
                        break;
                    case Role::Flooder:
                        give_up_after_deadline(mine);
                        if (active) {
                            launch(index);
                        }
                        break;
                    case Role::Rusher:
                        give_up_after_deadline(mine);
                        if (active && !guessed) {
                            launch(index);
                        }
                        break;
                    case Role::OneShot:
                        // One after another: the next once the one before has guessed.
                        if (active && running == 0 && !guessed && one_shot_free &&
                            !one_shot_launched) {
                            {
                                std::lock_guard lock(mutex);
                                one_shot_busy = true;
                            }
                            one_shot_launched = true;
                            launch(index);
                        }
                        break;
                    case Role::Staller:
                        stalled_kinds += running;
                        for (size_t i = running; active && i < 4; ++i) {
                            launch(index);
                            ++stalled_kinds;
                        }
                        break;
                    case Role::Asker:
                        stalled_kinds += running;
                        if (active && running == 0) {
                            launch(index);
                            ++stalled_kinds;
                        }
                        break;
                    case Role::Returner:
                        for (const auto& login : mine) {
                            if (clock.now() - login.started >= 1s) {
                                close(login);
                            }
                        }
                        stalled_kinds += running;
                        for (size_t i = running; active && i < 2; ++i) {
                            launch(index);
                            ++stalled_kinds;
                        }
                        break;
                }
            }
            bool quiet = false;
            for (int i = 0; i < 15000 && !(quiet = settled(stalled_kinds)); ++i) {
                std::this_thread::sleep_for(2ms);
            }
            if (!quiet) {
                ADD_FAILURE() << "the logins did not settle at " << now / 1ms << " ms";
                break;
            }
        }
        if (until_owner_in) {
            // What is still under way goes as its viewer gives up, and the host lives on.
            std::vector<Login> left;
            {
                std::lock_guard lock(mutex);
                left = live;
            }
            for (const auto& login : left) {
                close(login);
            }
        } else {
            // What is still under way ends with the host.
            quorvane::net::close_endpoint(*endpoint, "test over");
        }
        for (int i = 0; i < 2500; ++i) {
            std::lock_guard lock(mutex);
            if (live.empty()) {
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        std::lock_guard lock(mutex);
        return outcome;
    }

    // Each address's wrong passwords (before the owner was in, for the owner's address) came
    // no sooner than its delays let them, however many connections it had; and host-wide no
    // more than the budget allows in any 300 s.
    static void expect_within_delays(const std::vector<Actor>& actors, const Outcome& result,
                                     std::string_view what) {
        std::map<asio::ip::address, std::vector<std::chrono::nanoseconds>> by_address;
        std::vector<std::chrono::nanoseconds> all;
        for (size_t index = 0; index < actors.size(); ++index) {
            auto& guesses = by_address[actors[index].source];
            const auto until = result.owner_in.value_or(std::chrono::nanoseconds::max());
            for (const auto at : result.guesses[index]) {
                if (at < until) {
                    guesses.push_back(at);
                }
            }
            all.insert(all.end(), result.guesses[index].begin(), result.guesses[index].end());
        }
        EXPECT_LE(test::most_within(all, 300s), kMostAttemptsIn300s) << what;
        for (const auto& [source, of] : by_address) {
            const auto early = test::first_attempt_too_early(of);
            EXPECT_FALSE(early) << what << ": " << source.to_string() << " attempt "
                                << early.value_or(0);
        }
    }

    // Closes the logins that have waited what a viewer gives a login.
    void give_up_after_deadline(const std::vector<Login>& logins) {
        for (const auto& login : logins) {
            if (clock.now() - login.started >= quorvane::net::kViewerLoginDeadline) {
                close(login);
            }
        }
    }

    // Closes a scripted login's connection, as its client gives up.
    void close(const Login& login) {
        std::lock_guard lock(mutex);
        if (*login.connection) {
            (*login.connection)->close(0, "");
        }
    }

    static std::string guess_counts(const Outcome& result) {
        std::string counts;
        for (const auto& times : result.guesses) {
            counts += std::to_string(times.size()) + " ";
        }
        return counts;
    }

    // The owner got in within `within` of its first try; host-wide the wrong passwords stayed
    // at or below one per 2 s over the whole span, and each address guessed no faster than
    // its delays (which start over once the owner is in, for the owner's address).
    void expect_owner_in(const std::vector<Actor>& actors, std::chrono::seconds span,
                         std::chrono::seconds within, std::string_view what) {
        const Outcome result = script_attack(actors, span);
        ASSERT_TRUE(result.owner_in)
            << what << ": first try at "
            << (result.owner_first_try ? *result.owner_first_try / 1s : -1) << " s, "
            << result.turned_away << " turned away, " << result.other_ends << " other ends, "
            << guess_counts(result) << " wrong passwords by actor, "
            << state->login_gate.failed_attempts() << " failures counted";
        ASSERT_TRUE(result.owner_first_try);
        const auto waited = *result.owner_in - *result.owner_first_try;
        EXPECT_LE(waited, within) << what;
        size_t guesses = 0;
        for (const auto& times : result.guesses) {
            guesses += times.size();
        }
        expect_within_delays(actors, result, what);
        std::cout << what << ": owner in " << waited / 1ms / 1000.0 << " s after its first try, "
                  << guesses << " wrong passwords in " << span / 1s << " s, " << result.turned_away
                  << " turned away\n";
    }

    test::ManualClock clock;
    std::vector<Actor> scripted;
    // The device the owner's logins prove, if any.
    std::optional<quorvane::net::ViewerIdentity> owner_device;
    std::optional<Viewer> owner;
    std::mutex mutex;
    std::vector<size_t> under_way;
    std::vector<Login> live;
    std::optional<MonotonicInstant> owner_ended;
    bool one_shot_busy = false;
    Outcome outcome;
    MonotonicInstant start;
};

asio::ip::address loopback(uint32_t last) {
    return asio::ip::make_address_v4(0x7F000000u + last);
}

// The owner and a guesser behind one address (one NAT, one carrier NAT, one LAN).
TEST_F(HostUnderAttackTest, TheOwnerGetsInBehindTheSameAddressAsAContinuousGuesser) {
    expect_owner_in({{Role::Guesser, loopback(2)}, {Role::Owner, loopback(2), 60s}}, 300s, 120s,
                    "same address as a guesser");
}

// The owner behind the same address as a guesser that starts a new login every 0.5 s, each
// waiting the viewer's 15 s; the owner's viewer, whose device logged in here once before,
// starts one every 3 s. Its device proves itself with its guess and is served on its own
// schedule: five runs in a row, each from an address of its own on the same host, let the owner
// in within 60 s, while the guesser keeps its address's delays.
TEST_F(HostUnderAttackTest, TheOwnersKnownDeviceGetsInPastAnAddressFloodingLogins) {
    auto key = quorvane::net::load_device_key();
    ASSERT_TRUE(key);
    owner_device = quorvane::net::ViewerIdentity{std::make_shared<const DeviceKey>(std::move(*key)),
                                                 "ноутбук владельца"};
    run([&]() -> asio::awaitable<Status> {
        auto once = co_await log_in(port, kOneTime, &*owner_device);
        EXPECT_TRUE(once) << once.error().full();
        co_return Status{};
    });
    for (uint32_t run = 0; run < 5; ++run) {
        const auto shared = loopback(0x100 * (run + 1) + 2);
        const std::vector<Actor> actors = {{Role::Flooder, shared},
                                           {Role::EagerOwner, shared, 60s}};
        const std::string what = "flooding address, run " + std::to_string(run + 1);
        const Outcome result = script_attack(actors, 60s + 240s, true);
        ASSERT_TRUE(result.owner_in) << what << ": " << result.turned_away << " turned away, "
                                     << guess_counts(result) << " wrong passwords by actor";
        const auto waited = *result.owner_in - *result.owner_first_try;
        EXPECT_LE(waited, 60s) << what;
        expect_within_delays(actors, result, what);
        std::cout << what << ": owner in " << waited / 1ms / 1000.0 << " s after its first try, "
                  << result.guesses[0].size() << " wrong passwords, " << result.turned_away
                  << " turned away\n";
        // The next run starts from a quiet host.
        clock.advance(5min);
    }
}

// Another address first fails eight times and more, then takes each attempt it gets and gives
// it back unused, and keeps connections open meanwhile.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileAnAddressTakesAndGivesBackAttempts) {
    expect_owner_in({{Role::Guesser, loopback(3), 0s, 60s},
                     {Role::Returner, loopback(3), 60s},
                     {Role::Owner, loopback(100), 70s}},
                    300s, 60s, "an address taking and giving back attempts");
}

// Sixteen fresh addresses guess once each, one after another, after a guesser has made the
// host slow down.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileFreshAddressesGuessOnceEach) {
    std::vector<Actor> actors = {{Role::Guesser, loopback(3), 0s, 60s}};
    for (uint32_t i = 0; i < 16; ++i) {
        actors.push_back({Role::OneShot, loopback(10 + i), 60s});
    }
    actors.push_back({Role::Owner, loopback(100), 62s});
    expect_owner_in(actors, 300s, 60s, "16 fresh addresses");
}

// Sixty-four addresses came once before the owner without asking, and guess once each after
// it has started trying: they rank from their first message, behind the owner.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileAddressesSeenBeforeItGuessOnceEach) {
    std::vector<Actor> actors = {{Role::Guesser, loopback(3), 0s, 30s}};
    for (uint32_t i = 0; i < 64; ++i) {
        actors.push_back({Role::Returner, loopback(10 + i), 0s, 1s});
        actors.push_back({Role::OneShot, loopback(10 + i), 30s});
    }
    actors.push_back({Role::Owner, loopback(100), 34s});
    expect_owner_in(actors, 120s, 60s, "64 addresses seen before the owner");
}

// Sixty-four addresses launched at once, each starting a login every 0.5 s until its first
// wrong password, and the owner from its own address a second later, again 3 s after each
// refusal: addresses get freed places in turn, so the crowd cannot keep the owner out.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileSixtyFourAddressesLaunchedAtOnceGuessOnceEach) {
    std::vector<Actor> actors;
    for (uint32_t i = 0; i < 64; ++i) {
        actors.push_back({Role::Rusher, loopback(10 + i)});
    }
    actors.push_back({Role::Owner, loopback(100), 1s});
    expect_owner_in(actors, 120s, 60s, "64 addresses launched at once");
}

// Forty-eight addresses keep a login each that sends its first message and never its guess,
// each coming back as soon as it is let go, and another address guesses: three times the
// places there are, none of them ever asking for a turn.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileFortyEightAddressesNeverSendTheirGuess) {
    std::vector<Actor> actors = {{Role::Guesser, loopback(3)}};
    for (uint32_t i = 0; i < 48; ++i) {
        actors.push_back({Role::Asker, loopback(10 + i)});
    }
    actors.push_back({Role::Owner, loopback(100), 40s});
    expect_owner_in(actors, 120s, 60s, "48 addresses never sending their guess");
}

// Eight addresses keep four stalled logins each: twice the places there are.
TEST_F(HostUnderAttackTest, TheOwnerGetsInWhileEightAddressesStallFourLoginsEach) {
    std::vector<Actor> actors;
    for (uint32_t i = 0; i < 8; ++i) {
        actors.push_back({Role::Staller, loopback(30 + i)});
    }
    actors.push_back({Role::Owner, loopback(100), 30s});
    expect_owner_in(actors, 120s, 60s, "8 addresses x 4 stalled logins");
}

// A host whose input goes through a broker at a socket of the test's own.
class HostWithBrokerTest : public HostSessionTest {
  protected:
    HostStateOptions host_options() override {
        HostStateOptions options;
        options.input.injector.pipe_path = broker_path.string();
        options.input.injector.pipe_server_uid = ::getuid();
        // The broker serves the host's own display.
        options.input.injector.local_display = test::FakeInputBroker::kDisplay;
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

// The text of the next notice a viewer gets.
asio::awaitable<std::optional<std::string>> next_notice(Viewer& viewer) {
    for (;;) {
        auto message = co_await viewer.next();
        if (!message) {
            co_return std::nullopt;
        }
        if (const auto* notice = message->get<HostMessage::Notice>()) {
            co_return notice->text;
        }
    }
}

// A host without the input service, on a machine whose logind (a fake on a private bus)
// knows this process's session or does not.
class HostWithoutServiceTest : public HostSessionTest {
  protected:
    HostStateOptions host_options() override {
        HostStateOptions options = HostSessionTest::host_options();
        options.input.lock_own_session = [this](std::stop_token stop) {
            ++locks_running;
            auto locked =
                os::lock_own_session(xvfb.display(), confirm_wait, bus.address(), std::move(stop));
            --locks_running;
            ++locks_done;
            return locked;
        };
        return options;
    }
    test::PrivateBus bus;
    // How long the host waits for a screen locker's word.
    std::chrono::milliseconds confirm_wait = os::kLockConfirmWait;
    std::atomic<int> locks_running{0};
    std::atomic<int> locks_done{0};
};

// Ctrl+Alt+Del always shows: the host's session locks through logind where it may and its
// display is the one the host shows; else the viewer is told why nothing is locked, and also
// when a lock was asked that no screen locker carried out.
TEST_F(HostWithoutServiceTest, CtrlAltDelLocksTheSessionOrTellsTheViewerWhy) {
    ASSERT_TRUE(bus.ok());
    // The seat's display is never the one this test's X server was given.
    const std::string seat_display = xvfb.display() == ":5" ? ":6" : ":5";
    std::optional<test::FakeLogind> logind;
    logind.emplace(bus.address(),
                   std::vector<test::FakeSession>{
                       {"c1", "greeter", seat_display, 0, 0},
                       {"7", "user", xvfb.display(), ::getuid(), uint32_t(::getpid())}});
    ASSERT_TRUE(logind->ok());
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        // Locked: nothing to say. A notice it sent all the same would come before the next.
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_TRUE(co_await eventually([&] { return locks_done == 1; }));
        EXPECT_EQ(logind->calls(), std::vector<std::string>{"Lock 7"});

        // A logind that does not know this process: nothing to lock, and the viewer hears so.
        logind.emplace(bus.address(),
                       std::vector<test::FakeSession>{{"c1", "greeter", seat_display, 0, 0}});
        EXPECT_TRUE(logind->ok());
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_EQ(co_await next_notice(*viewer),
                  "Ctrl+Alt+Del недоступен: на удалённом компьютере не установлена служба ввода");
        EXPECT_TRUE(logind->calls().empty());

        // The host shows a second display of the seat's session: the seat's screen is not
        // locked, and the viewer hears so.
        logind.emplace(bus.address(),
                       std::vector<test::FakeSession>{
                           {"c1", "greeter", seat_display, 0, 0},
                           {"7", "user", seat_display, ::getuid(), uint32_t(::getpid())}});
        EXPECT_TRUE(logind->ok());
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_EQ(co_await next_notice(*viewer),
                  "Ctrl+Alt+Del недоступен: показанный экран не относится к сеансу хоста — ничего "
                  "не заблокировано");
        EXPECT_TRUE(logind->calls().empty());

        // No screen locker carries the lock out.
        test::FakeSession unlocked{"7", "user", xvfb.display(), ::getuid(), uint32_t(::getpid())};
        unlocked.locker = false;
        logind.emplace(bus.address(), std::vector<test::FakeSession>{unlocked});
        EXPECT_TRUE(logind->ok());
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_EQ(co_await next_notice(*viewer),
                  "Ctrl+Alt+Del: блокировка сеанса запрошена, но экран не заблокирован — на "
                  "удалённом компьютере не отвечает программа блокировки экрана");
        EXPECT_EQ(logind->calls(), std::vector<std::string>{"Lock 7"});
        co_return Status{};
    });
}

// Hands each frame's number over as it arrives, until the stream ends.
asio::awaitable<void> pass_frames_on(quorvane::net::RecvStream video, Sender<uint64_t> out) {
    for (;;) {
        auto frame = co_await read_video_frame(video);
        if (!frame || !co_await out.send(frame->header.seq)) {
            co_return;
        }
    }
}

// Hands each host message over as it arrives, until the stream ends.
asio::awaitable<void> pass_messages_on(quorvane::net::RecvStream control, Sender<HostMessage> out) {
    for (;;) {
        auto message = co_await quorvane::proto::read_host_message(control);
        if (!message || !co_await out.send(std::move(*message))) {
            co_return;
        }
    }
}

HostSessionTest::SessionDuringWait HostSessionTest::session_during_wait(
    const ViewerMessage& request) {
    SessionDuringWait seen;
    test::ScreenAnimator animator(xvfb.display());
    EXPECT_TRUE(animator.ok());
    auto recorder = test::XInputRecorder::open(xvfb.display(), 0, 0, 160, 120);
    EXPECT_TRUE(recorder);
    if (!animator.ok() || !recorder) {
        return seen;
    }
    using Clock = std::chrono::steady_clock;
    constexpr size_t kKeys = 5;
    std::thread watching([&] {
        auto records = recorder->read_until(
            [](const std::vector<test::XInputRecord>& so_far) {
                return test::count_of(so_far, test::XInputRecord::Type::KeyRelease) >= kKeys;
            },
            60s);
        if (test::count_of(records, test::XInputRecord::Type::KeyRelease) >= kKeys) {
            seen.keys_carried_at = Clock::now();
        }
    });
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        auto video = co_await viewer->connection().accept_uni();
        EXPECT_TRUE(video);
        if (!video) {
            co_return Status{};
        }
        auto executor = co_await asio::this_coro::executor;
        auto [frame_tx, frames] = make_channel<uint64_t>(64);
        auto [message_tx, messages] = make_channel<HostMessage>(64);
        auto frame_reader = spawn(executor, pass_frames_on(std::move(*video), std::move(frame_tx)));
        auto message_reader = spawn(
            executor, pass_messages_on(std::move(viewer->control.recv), std::move(message_tx)));
        // The only writer of the control stream.
        using quorvane::proto::InputEvent;
        Interval tick(executor, 100ms);
        size_t keys = 0;
        const auto started = Clock::now();
        while (!seen.answered_at && Clock::now() - started < 60s) {
            auto event = co_await quorvane::select(frames.recv(), messages.recv(), tick.tick());
            if (event.index() == 0) {
                auto seq = std::get<0>(std::move(event));
                EXPECT_TRUE(seq);
                if (!seq) {
                    break;
                }
                seen.frames_meanwhile += seen.asked_at ? 1 : 0;
                const ViewerMessage ack = ViewerMessage::FrameAck{*seq};
                EXPECT_TRUE(co_await viewer->send(ack));
            } else if (event.index() == 1) {
                auto message = std::get<1>(std::move(event));
                EXPECT_TRUE(message);
                if (!message) {
                    break;
                }
                if (const auto* notice = message->get<HostMessage::Notice>()) {
                    seen.notices.push_back(notice->text);
                    seen.answered_at = Clock::now();
                }
            } else if (!seen.asked_at && Clock::now() - started >= 1s) {
                EXPECT_TRUE(co_await viewer->send(request));
                seen.asked_at = Clock::now();
            } else if (seen.asked_at && keys < kKeys) {
                ++keys;
                for (bool down : {true, false}) {
                    const ViewerMessage key =
                        ViewerMessage::Input{InputEvent{InputEvent::Key{0x1E, false, down}}};
                    EXPECT_TRUE(co_await viewer->send(key));
                }
            }
        }
        co_return Status{};
    });
    watching.join();
    return seen;
}

// While the host waits for the screen locker's word on a Ctrl+Alt+Del, the session goes on
// with its viewer: keys typed meanwhile reach the X client, acknowledged frames keep coming,
// and the answer follows when the wait ends.
TEST_F(HostWithoutServiceTest, CtrlAltDelsLockWaitLeavesTheSessionMoving) {
    ASSERT_TRUE(bus.ok());
    // Long enough that what happens during the wait cannot be put down to a quick machine.
    confirm_wait = 5s;
    test::FakeSession unlocked{"7", "user", xvfb.display(), ::getuid(), uint32_t(::getpid())};
    unlocked.locker = false;
    test::FakeLogind logind(bus.address(), {unlocked});
    ASSERT_TRUE(logind.ok());
    const auto seen = session_during_wait(ViewerMessage::SecureAttention{});
    EXPECT_EQ(seen.notices, std::vector<std::string>{
                                "Ctrl+Alt+Del: блокировка сеанса запрошена, но экран не "
                                "заблокирован — на удалённом компьютере не отвечает программа "
                                "блокировки экрана"});
    EXPECT_EQ(logind.calls(), std::vector<std::string>{"Lock 7"});
    ASSERT_TRUE(seen.asked_at && seen.answered_at && seen.keys_carried_at);
    EXPECT_GE(*seen.answered_at - *seen.asked_at, confirm_wait);
    EXPECT_LT(*seen.keys_carried_at, *seen.answered_at);
    // At 30 pictures a second, the screen moving all the time; without acknowledgements the
    // host stops after a few.
    EXPECT_GE(seen.frames_meanwhile, 20u);
}

// A second Ctrl+Alt+Del while one is waited for asks nothing until the first one's answer, and
// a viewer that leaves meanwhile ends the wait with its session: nothing waits on for an answer
// nobody takes, and nothing more is asked for it.
TEST_F(HostWithoutServiceTest, CtrlAltDelAskedTwiceOrLeftWaitingLocksOnceAndLeavesNothing) {
    ASSERT_TRUE(bus.ok());
    confirm_wait = 120s;
    test::FakeSession unlocked{"7", "user", xvfb.display(), ::getuid(), uint32_t(::getpid())};
    unlocked.locker = false;
    test::FakeLogind logind(bus.address(), {unlocked});
    ASSERT_TRUE(logind.ok());
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        auto other = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer && other);
        if (!viewer || !other) {
            co_return Status{};
        }
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 1));
        EXPECT_TRUE(co_await eventually([&] { return !logind.calls().empty(); }));
        EXPECT_EQ(locks_running, 1);
        EXPECT_EQ(logind.calls(), std::vector<std::string>{"Lock 7"});

        viewer->peer->connection.close(0, "bye");
        EXPECT_TRUE(co_await eventually([&] { return state->sessions.lock()->size() == 1; }));
        EXPECT_TRUE(co_await eventually([&] { return locks_running == 0; }));
        // The other viewer's session goes on, and may ask in its turn.
        EXPECT_TRUE(co_await other->send(ViewerMessage::SecureAttention{}));
        EXPECT_TRUE(co_await answers_ping(*other, 2));
        EXPECT_TRUE(co_await eventually([&] { return logind.calls().size() == 2; }));
        other->peer->connection.close(0, "bye");
        EXPECT_TRUE(co_await eventually([&] { return locks_running == 0; }));
        // One lock for each viewer's Ctrl+Alt+Del, none for the repeat of the viewer that left.
        EXPECT_EQ(logind.calls(), (std::vector<std::string>{"Lock 7", "Lock 7"}));
        co_return Status{};
    });
}

// Ctrl+Alt+Del pressed again and again while the host waits: each press is answered, the
// repeats together by one more lock once the first one's answer is out.
TEST_F(HostWithoutServiceTest, CtrlAltDelRepeatedWhileWaitingLocksOnceMore) {
    ASSERT_TRUE(bus.ok());
    confirm_wait = 300ms;
    test::FakeSession unlocked{"7", "user", xvfb.display(), ::getuid(), uint32_t(::getpid())};
    unlocked.locker = false;
    test::FakeLogind logind(bus.address(), {unlocked});
    ASSERT_TRUE(logind.ok());
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await viewer->send(ViewerMessage::SecureAttention{}));
        }
        const std::string unconfirmed =
            "Ctrl+Alt+Del: блокировка сеанса запрошена, но экран не заблокирован — на удалённом "
            "компьютере не отвечает программа блокировки экрана";
        EXPECT_EQ(co_await next_notice(*viewer), unconfirmed);
        EXPECT_EQ(co_await next_notice(*viewer), unconfirmed);
        EXPECT_TRUE(co_await answers_ping(*viewer, 1));
        EXPECT_EQ(locks_running, 0);
        EXPECT_EQ(logind.calls(), (std::vector<std::string>{"Lock 7", "Lock 7"}));
        co_return Status{};
    });
}

// A host whose system host is set up, on a machine whose input broker listens and never
// answers (stopped, hung): a restart's answer takes as long as the host waits for a broker.
class HostWithSilentBrokerTest : public HostSessionTest {
  protected:
    void SetUp() override {
        HostSessionTest::SetUp();
        if (state) {
            state->system_host_ready = true;
        }
    }
    HostStateOptions host_options() override {
        HostStateOptions options;
        options.input.injector.pipe_path = broker_path.string();
        options.input.injector.pipe_server_uid = ::getuid();
        options.input.system_host_settings_load = [] { return true; };
        return options;
    }
    test::TempDir dir;
    std::filesystem::path broker_path = dir.path() / "input.sock";
    UniqueFd broker = test::listen_without_taking(broker_path);
};

constexpr std::string_view kRestartUnanswered =
    "Перезагрузка не передана: служба ввода на управляемом ПК не отвечает.";

// While the host waits for a broker's answer to a restart, the session goes on with its
// viewer: keys typed meanwhile reach the X client, acknowledged frames keep coming, and the
// viewer is told the true reason once the broker is given up.
TEST_F(HostWithSilentBrokerTest, ARestartsSlowAnswerLeavesTheSessionMoving) {
    ASSERT_TRUE(broker);
    const auto seen = session_during_wait(ViewerMessage::Restart{});
    EXPECT_EQ(seen.notices, std::vector<std::string>{std::string(kRestartUnanswered)});
    ASSERT_TRUE(seen.asked_at && seen.answered_at && seen.keys_carried_at);
    EXPECT_GE(*seen.answered_at - *seen.asked_at, os::kInputPipeTakenWait);
    EXPECT_LT(*seen.keys_carried_at, *seen.answered_at);
    EXPECT_GE(seen.frames_meanwhile, 10u);
}

// Restarts asked again while one waits are answered together by one more ask once the first
// one's answer is out; a viewer that leaves meanwhile takes its wait along, and its repeat is
// never asked: the broker sees one connection for it.
TEST_F(HostWithSilentBrokerTest, RestartsRepeatedOrLeftWaitingAskOnceMoreOrNotAtAll) {
    ASSERT_TRUE(broker);
    // The broker's socket: every connection a host made to it so far, taken now.
    ASSERT_EQ(::fcntl(broker.get(), F_SETFL, O_NONBLOCK), 0);
    auto connections_so_far = [&] {
        size_t taken = 0;
        while (UniqueFd(::accept4(broker.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK))) {
            ++taken;
        }
        return taken;
    };
    run([&]() -> asio::awaitable<Status> {
        auto viewer = co_await log_in(port, kOneTime);
        EXPECT_TRUE(viewer) << viewer.error().full();
        if (!viewer) {
            co_return Status{};
        }
        // The session's own ask for a broker, given up after its wait.
        auto slept = co_await sleep_for(os::kInputPipeTakenWait + 500ms);
        (void)slept;
        (void)connections_so_far();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await viewer->send(ViewerMessage::Restart{}));
        }
        EXPECT_EQ(co_await next_notice(*viewer), kRestartUnanswered);
        EXPECT_EQ(co_await next_notice(*viewer), kRestartUnanswered);
        EXPECT_TRUE(co_await answers_ping(*viewer, 1));
        EXPECT_EQ(connections_so_far(), 2u);

        EXPECT_TRUE(co_await viewer->send(ViewerMessage::Restart{}));
        EXPECT_TRUE(co_await viewer->send(ViewerMessage::Restart{}));
        EXPECT_TRUE(co_await answers_ping(*viewer, 2));
        viewer->peer->connection.close(0, "bye");
        EXPECT_TRUE(co_await eventually([&] { return state->sessions.lock()->empty(); }));
        slept = co_await sleep_for(3 * os::kInputPipeTakenWait);
        (void)slept;
        EXPECT_EQ(connections_so_far(), 1u);
        co_return Status{};
    });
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
