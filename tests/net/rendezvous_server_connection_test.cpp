// A host's conversation with an ID server: the registration proof, the answers to the
// server's pushes (an incoming viewer, a wake command) and the loop that keeps it alive.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "common/runtime/task.h"
#include "id_server_fixture.h"
#include "net/datagram.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "support/net/raw_udp.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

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
