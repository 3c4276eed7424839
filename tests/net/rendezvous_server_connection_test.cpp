// A host's conversation with an ID server: the registration proof, the answers to the
// server's pushes (an incoming viewer, a wake command) and the loop that keeps it alive.
#include <chrono>
#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "id_server_fixture.h"
#include "net/datagram.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "proto/frames.h"
#include "support/net/raw_udp.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

// What a server can make a host hold on one connection: the windows of the stream it answers
// on and of the host's answers, far below this.
constexpr uint64_t kHeldAtMost = 4 << 20;

// A hostile ID server's side of a registration, played by the test on a raw fake server: it
// takes the host's Register and answers Registered, then does as the test likes.
struct ServerSide {
    Connection connection;
    BiStream stream;
};

asio::awaitable<Result<ServerSide>> take_registration(test::FakeIdServer& server) {
    auto connection = co_await server.quic().endpoint.accept();
    if (!connection) {
        co_return fail(std::move(connection).error());
    }
    auto stream = co_await connection->accept_bi();
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    auto request = co_await quorvane::proto::read_rv_client_message(stream->recv);
    if (!request) {
        co_return fail(std::move(request).error());
    }
    const RvServerMessage answer =
        RvServerMessage::Registered{555000111, connection->remote_address()};
    if (auto written = co_await quorvane::proto::write_rv_server_message(*stream, answer);
        !written) {
        co_return fail(std::move(written).error());
    }
    co_return ServerSide{std::move(*connection), std::move(*stream)};
}

// `count` frames of Incoming for a viewer reached only through the server, as one piece.
std::vector<uint8_t> incoming_frames(uint64_t first_session, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        const auto message = quorvane::proto::encode_rv_server_message(RvServerMessage::Incoming{
            first_session + i, SocketAddress(asio::ip::make_address("241.0.0.7"), 1), 1});
        const auto length = static_cast<uint32_t>(message.size());
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(length >> shift));
        }
        bytes.insert(bytes.end(), message.begin(), message.end());
    }
    return bytes;
}

class RendezvousServerConnectionTest : public test::HostRegistrationTest {
  protected:
    Result<Registration> prove(RendezvousLimits limits = {}) {
        return prove_at(server_->udp_address(), limits);
    }
    Result<Registration> prove_at(SocketAddress server, RendezvousLimits limits = {}) {
        const std::vector<SocketAddress> addrs{
            SocketAddress(asio::ip::make_address("10.1.2.3"), 7)};
        return runtime_.block_on(rv_prove_registration(*endpoint_, key_, server, addrs, limits));
    }
    // A proven registration kept alive by the loop on a task of its own.
    quorvane::TaskHandle<Error> serve(Registration registration) {
        return runtime_.spawn(run_server_connection(std::move(registration), endpoint_, limits_));
    }
    // The host registers at `hostile`, whose side the test plays; the host's loop runs.
    struct Registered {
        Connection host_side;
        ServerSide server_side;
        quorvane::TaskHandle<Error> loop;
    };
    std::optional<Registered> register_at(test::FakeIdServer& hostile) {
        auto taking = runtime_.spawn(take_registration(hostile));
        auto registration = prove_at(hostile.udp_address());
        auto taken = taking.blocking_join();
        EXPECT_TRUE(registration) << registration.error().full();
        EXPECT_TRUE(taken) << taken.error().full();
        if (!registration || !taken) {
            return std::nullopt;
        }
        const Connection host_side = registration->connection.get();
        return Registered{host_side, std::move(*taken), serve(std::move(*registration))};
    }
    // Afterwards the host registers at an honest server and answers what it pushes.
    void expect_registration_with_an_honest_server() {
        auto registration = prove();
        ASSERT_TRUE(registration) << registration.error().full();
        const uint64_t id = registration->id;
        auto loop = serve(std::move(*registration));
        ASSERT_TRUE(
            server_->push(id, RvServerMessage::Incoming{
                                  31, SocketAddress(asio::ip::make_address("241.0.0.3"), 1), 2}));
        EXPECT_TRUE(eventually(
            [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));
    }
};

TEST_F(RendezvousServerConnectionTest, ProofGivesTheIdTheServerIssuedForTheKey) {
    auto registration = prove();
    ASSERT_TRUE(registration) << registration.error().full();
    EXPECT_EQ(registration->id, 123456789u);
    EXPECT_EQ(registration->server, server_->udp_address());
    EXPECT_EQ(registration->public_addr.port(), endpoint_->local_addr()->port());
    EXPECT_FALSE(registration->via_tcp());
    EXPECT_FALSE(registration->wake_support);
    const auto registers = server_->received(client_kind<RvClientMessage::Register>());
    ASSERT_EQ(registers.size(), 1u);
    const auto& request = std::get<RvClientMessage::Register>(registers[0].value);
    EXPECT_EQ(request.version, 2u);
    EXPECT_EQ(request.key, copy_public_key(*key_));
    EXPECT_EQ(request.addrs.size(), 1u);
    EXPECT_TRUE(server_->online(123456789));

    // The same key registers under the same ID again; releasing the registration closes it.
    registration = prove();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->id, 123456789u);
    registration = fail("released");
    EXPECT_TRUE(eventually([&] {
        for (const auto& closed : server_->closed()) {
            if (closed.reason == "другая сторона завершила соединение (registration stopped)") {
                return true;
            }
        }
        return false;
    }));
}

TEST_F(RendezvousServerConnectionTest, ProofFailures) {
    struct Case {
        std::optional<RvServerMessage> answer;
        std::string error;
    };
    const Case cases[] = {
        {RvServerMessage::Error{"ключ запрещён"}, "ключ запрещён"},
        {RvServerMessage::WakeSupport{}, "неожиданный ответ сервера: WakeSupport"},
    };
    for (const auto& c : cases) {
        server_->set_answer(client_kind<RvClientMessage::Register>(), *c.answer);
        auto registration = prove();
        ASSERT_FALSE(registration);
        EXPECT_EQ(registration.error().full(), c.error);
    }
    // Bytes that are no message end the proof with the decoder's error.
    server_ = start_server();
    server_->script(client_kind<RvClientMessage::Register>(), test::ConnectionScript::Junk);
    auto junk = prove();
    ASSERT_FALSE(junk);
    EXPECT_FALSE(junk.error().full().empty());
    // Nothing answers UDP at the tunnel listener: only the opening is limited.
    RendezvousLimits limits;
    limits.proof_connect = 300ms;
    auto silent = prove_at(server_->tunnel_address(), limits);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().full(),
              fmt::format("сервер {} не отвечает", server_->tunnel_address()));
}

TEST_F(RendezvousServerConnectionTest, IncomingViewerIsPunchedAndAccepted) {
    auto registration = prove();
    ASSERT_TRUE(registration);
    const uint64_t id = registration->id;
    auto loop = serve(std::move(*registration));
    test::RawUdp viewer;
    ASSERT_TRUE(server_->push(id, RvServerMessage::Incoming{77, viewer.address(), 5}));
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));
    EXPECT_EQ(server_->received(client_kind<RvClientMessage::Accept>())[0],
              RvClientMessage{RvClientMessage::Accept{77}});
    const auto punch = make_punch_datagram(77);
    int punches = 0;
    while (auto datagram = viewer.receive(punches < 41 ? 10s : 300ms)) {
        EXPECT_EQ(datagram->bytes, std::vector<uint8_t>(punch.begin(), punch.end()));
        ++punches;
    }
    EXPECT_EQ(punches, 41);
    EXPECT_TRUE(endpoint_->socket->find_relay_peer(server_->udp_address(), 5));
    EXPECT_TRUE(logged(LogLevel::Info, kLogTarget,
                       fmt::format("зритель {} подключается через сервер ID", viewer.address())));
}

TEST_F(RendezvousServerConnectionTest, TcpOnlyViewerIsAcceptedWithoutPunching) {
    auto registration = prove();
    ASSERT_TRUE(registration);
    const uint64_t id = registration->id;
    auto loop = serve(std::move(*registration));
    const SocketAddress tcp_only(asio::ip::make_address("241.0.0.7"), 1);
    ASSERT_TRUE(server_->push(id, RvServerMessage::Incoming{8, tcp_only, 3}));
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));
    EXPECT_TRUE(logged(LogLevel::Info, kLogTarget,
                       "зритель подключается через сервер ID (у него только TCP)"));
    EXPECT_FALSE(logged(LogLevel::Info, kLogTarget, "зритель 241.0.0.7:1"));
}

// Anyone who knows the host's ID can have the server announce viewers: every one is
// accepted, but the lines they cause come at a bounded rate.
TEST_F(RendezvousServerConnectionTest, AnnouncedViewersWriteABoundedNumberOfLines) {
    auto registration = prove();
    ASSERT_TRUE(registration);
    const uint64_t id = registration->id;
    auto loop = serve(std::move(*registration));
    const auto started = std::chrono::steady_clock::now();
    constexpr int kViewers = 300;
    for (int viewer = 0; viewer < kViewers; ++viewer) {
        const SocketAddress tcp_only(asio::ip::make_address("241.0.0.7"), 1);
        ASSERT_TRUE(server_->push(
            id, RvServerMessage::Incoming{uint64_t(viewer), tcp_only, uint32_t(viewer)}));
    }
    ASSERT_TRUE(eventually([&] {
        return server_->received(client_kind<RvClientMessage::Accept>()).size() == kViewers;
    }));
    const auto refills =
        (std::chrono::steady_clock::now() - started) / EndpointNotes::kIncomingLineRefill;
    size_t lines = 0;
    for (const auto& record : log_) {
        lines += record.target == kLogTarget && record.message.starts_with("зритель ");
    }
    for (const auto& record : quorvane::test::log_capture()->take()) {
        lines += record.target == kLogTarget && record.message.starts_with("зритель ");
    }
    EXPECT_GE(lines, EndpointNotes::kIncomingLineBurst);
    EXPECT_LE(lines, EndpointNotes::kIncomingLineBurst + refills);
}

// A server that announces viewers without end and never reads the host's Accepts: the host
// stops reading its pushes once its answers cannot leave, so what it holds stays within the
// windows of the one stream.
TEST_F(RendezvousServerConnectionTest, AServerThatNeverReadsTheAcceptsHoldsOnlyTheWindows) {
    // Small windows make its refusals quick to see: the host can send it little, and its own
    // writes wait as soon as the host stops taking its pushes.
    auto small = *test::id_server_transport_config();
    small.stream_receive_window = 16 * 1024;
    small.send_window = 64 * 1024;
    auto hostile =
        start_server({.raw = true, .transport = std::make_shared<const TransportConfig>(small)});
    auto registered = register_at(*hostile);
    ASSERT_TRUE(registered);
    struct Outcome {
        uint64_t pushed = 0;
        bool stalled = false;
        uint64_t held = 0;
    };
    const auto outcome = runtime_.block_on([&]() -> asio::awaitable<Outcome> {
        Outcome out;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!out.stalled && out.held <= kHeldAtMost &&
               std::chrono::steady_clock::now() < deadline) {
            const auto batch = incoming_frames(out.pushed, 1000);
            auto writing = registered->server_side.stream.send.write_all(batch);
            auto event = co_await quorvane::select(std::move(writing), quorvane::sleep_for(2s));
            if (event.index() == 1) {
                out.stalled = true;  // the host takes no more
            } else if (!std::get<0>(event)) {
                break;
            } else {
                out.pushed += 1000;
            }
            out.held = std::max(out.held, co_await registered->host_side.buffered_bytes());
        }
        // Whatever the host still had to take in, it has taken by now.
        for (int i = 0; i < 10; ++i) {
            (void)co_await quorvane::sleep_for(100ms);
            out.held = std::max(out.held, co_await registered->host_side.buffered_bytes());
        }
        co_return out;
    }());
    ASSERT_TRUE(outcome);
    std::cout << "pushed " << outcome->pushed << " Incoming; the host held at most "
              << outcome->held << " bytes\n";
    EXPECT_TRUE(outcome->stalled);
    EXPECT_LT(outcome->held, kHeldAtMost);
    EXPECT_FALSE(registered->host_side.is_closed());
    registered.reset();
    expect_registration_with_an_honest_server();
}

// A server that opens streams of its own (100 of each kind) and fills them: nothing in the
// program would read them, and the host admits none.
TEST_F(RendezvousServerConnectionTest, AServerGetsNoStreamOfItsOwn) {
    auto hostile = start_server({.raw = true});
    auto registered = register_at(*hostile);
    ASSERT_TRUE(registered);
    const auto opened = runtime_.block_on([&]() -> asio::awaitable<int> {
        const Connection& server = registered->server_side.connection;
        const std::vector<uint8_t> filler(128 * 1024, 0x5A);
        int count = 0;
        std::vector<SendStream> filled;
        for (const bool bidi : {true, false}) {
            for (int i = 0; i < 100; ++i) {
                // A stream the host does not admit never opens: one wait tells.
                SendStream send;
                if (bidi) {
                    auto event =
                        co_await quorvane::select(server.open_bi(), quorvane::sleep_for(1s));
                    if (event.index() == 1 || !std::get<0>(event)) {
                        break;
                    }
                    send = std::move(std::get<0>(event)->send);
                } else {
                    auto event =
                        co_await quorvane::select(server.open_uni(), quorvane::sleep_for(1s));
                    if (event.index() == 1 || !std::get<0>(event)) {
                        break;
                    }
                    send = std::move(*std::get<0>(event));
                }
                ++count;
                auto filling =
                    co_await quorvane::select(send.write_all(filler), quorvane::sleep_for(1s));
                (void)filling;
                filled.push_back(std::move(send));
            }
        }
        co_return count;
    }());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, 0);
    const auto held = runtime_.block_on(registered->host_side.buffered_bytes());
    ASSERT_TRUE(held);
    std::cout << "the server opened " << *opened << " streams; the host holds " << *held
              << " bytes\n";
    EXPECT_LT(*held, kHeldAtMost);
    registered.reset();
    expect_registration_with_an_honest_server();
}

TEST_F(RendezvousServerConnectionTest, WithoutWakeAgentCommandsAreRefusedAndWakeIsNeverAsked) {
    auto registration = prove();
    ASSERT_TRUE(registration);
    const uint64_t id = registration->id;
    auto loop = serve(std::move(*registration));
    RvServerMessage::WakeCommand command;
    command.job = 42;
    ASSERT_TRUE(server_->push(id, command));
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::WakeJobDone>()).empty(); }));
    const auto done = std::get<RvClientMessage::WakeJobDone>(
        server_->received(client_kind<RvClientMessage::WakeJobDone>())[0].value);
    EXPECT_EQ(done.job, 42u);
    const auto* failed = std::get_if<quorvane::proto::WakeJobResult::Failed>(&done.result.value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "Посредник пробуждения недоступен");
    EXPECT_TRUE(server_->received(client_kind<RvClientMessage::GetWakeSupport>()).empty());
    EXPECT_TRUE(server_->received(client_kind<RvClientMessage::WakeNeighbours>()).empty());
    // Anything else the server says is ignored and the loop goes on.
    ASSERT_TRUE(server_->push(id, RvServerMessage::RelayServers{}));
    ASSERT_TRUE(server_->push(
        id,
        RvServerMessage::Incoming{9, SocketAddress(asio::ip::make_address("241.0.0.1"), 1), 1}));
    EXPECT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));
}

TEST_F(RendezvousServerConnectionTest, LoopEndsWithTheConnectionAndReleasingItClosesIt) {
    auto registration = prove();
    ASSERT_TRUE(registration);
    auto loop = serve(std::move(*registration));
    server_->drop_registrations("maintenance");
    auto ended = loop.blocking_join();
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->full().find("maintenance"), std::string::npos) << ended->full();

    registration = prove();
    ASSERT_TRUE(registration);
    auto second = serve(std::move(*registration));
    second.abort();
    (void)second.blocking_join();
    EXPECT_TRUE(eventually([&] {
        for (const auto& closed : server_->closed()) {
            if (closed.reason == "другая сторона завершила соединение (registration stopped)") {
                return true;
            }
        }
        return false;
    }));
}

}  // namespace
}  // namespace quorvane::net::rendezvous
