// Connections to a fake ID server over UDP and through the TCP tunnel: the
// order of the paths, their time limits, and the server certificate check.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "id_server_fixture.h"
#include "net/rendezvous_connection.h"
#include "net/tunnel.h"
#include "sim_fixture.h"
#include "support/net/test_ca.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using quorvane::LogLevel;

constexpr std::string_view kLogTarget = "quorvane_net";

// A TCP port on loopback that takes no connection: its accept queue is full,
// so the system drops further connection requests and a connect waits. Nothing
// answers UDP there either.
class UnansweredPort {
  public:
    UnansweredPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        auto local = to_raw(SocketAddress(asio::ip::address_v4::loopback(), 0));
        EXPECT_EQ(::bind(listener_, local.data(), local.length), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        RawAddress bound;
        bound.length = sizeof(bound.storage);
        ::getsockname(listener_, bound.data(), &bound.length);
        address_ = from_raw(bound.data(), bound.length);
        // The one connection the queue holds.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(filler_, bound.data(), bound.length), 0);
    }
    ~UnansweredPort() {
        ::close(filler_);
        ::close(listener_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    SocketAddress address() const { return address_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    SocketAddress address_;
};

class RendezvousConnectionTest : public test::IdServerTest {};

TEST_F(RendezvousConnectionTest, ConnectsOverUdpAndExchangesMessages) {
    auto connection = connect(server_->udp_address());
    ASSERT_TRUE(connection) << connection.error().full();
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 0);
    EXPECT_FALSE(client_->socket->has_tunnel(server_->udp_address()));
}

TEST_F(RendezvousConnectionTest, GoesThroughTunnelWhenUdpIsNotAnswered) {
    const auto address = server_->tunnel_address();
    ServerConnectLimits limits;
    limits.udp_attempt = 300ms;
    auto connection = connect(address, limits);
    ASSERT_TRUE(connection) << connection.error().full();
    const auto silent = fmt::format("сервер {} не отвечает по UDP — пробую через TCP", address);
    EXPECT_TRUE(logged(LogLevel::Info, kLogTarget, silent));
    EXPECT_EQ(server_->tunnels_opened(), 1);
    EXPECT_TRUE(client_->socket->has_tunnel(address));
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();

    // A second connection reuses the tunnel without trying UDP again.
    log_.clear();
    auto second = connect(address, limits);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    EXPECT_FALSE(logged(LogLevel::Info, kLogTarget, silent));
}

TEST_F(RendezvousConnectionTest, AUdpAttemptThatFailsGoesToTheTunnelAtOnceAndLogsOnlyAtDebug) {
    const auto address = server_->tunnel_address();
    // A QUIC endpoint on the tunnel's port that turns every connection away.
    auto certificate = quic::generate_self_signed(kServerName);
    ASSERT_TRUE(certificate);
    auto crypto = quic::ServerCryptoConfig::create(*certificate, *certificate,
                                                   {std::string(kRendezvousAlpn)});
    ASSERT_TRUE(crypto);
    auto refusing = open_endpoint(runtime_.executor(), address,
                                  ServerConfig{*crypto, rendezvous_transport_config()});
    if (!refusing) {
        GTEST_SKIP() << "the tunnel's port is taken for UDP: " << refusing.error().full();
    }
    close_endpoint(*refusing, "");

    auto connection = connect(address);
    ASSERT_TRUE(connection) << connection.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    EXPECT_TRUE(logged(LogLevel::Debug, kLogTarget, fmt::format("UDP до {}: ", address)));
    EXPECT_FALSE(logged(LogLevel::Info, kLogTarget, fmt::format("сервер {} не отвечает", address)));
}

// The time limits on a simulated clock: UDP goes into a simulated network
// where nothing answers, TCP to a loopback port that never takes a connection.
class RendezvousSim : public test::SimTest {
  protected:
    void SetUp() override {
        ASSERT_NE(quorvane::test::log_capture(), nullptr);
        quorvane::test::log_capture()->take();
    }
    bool logged(LogLevel level, std::string_view message) {
        const auto records = quorvane::test::log_capture()->take();
        return std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.level == level && record.target == kLogTarget &&
                   record.message.starts_with(message);
        });
    }
};

TEST_F(RendezvousSim, AServerSilentOnUdpAndTcpIsReportedAfterTwoThenFiveSeconds) {
    UnansweredPort port;
    auto ca = test::make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(ca) << ca.error().full();
    auto client = open(address("127.0.0.1", 0));
    std::optional<Result<Connection>> outcome;
    run([&]() -> asio::awaitable<void> {
        outcome = co_await connect_server(client, port.address(), ca->pem);
    }());
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().full(),
              fmt::format("сервер {} не отвечает и по TCP", port.address()));
    EXPECT_EQ(elapsed(), 7s);
    EXPECT_TRUE(
        logged(LogLevel::Info,
               fmt::format("сервер {} не отвечает по UDP — пробую через TCP", port.address())));
    EXPECT_FALSE(client.socket->has_tunnel(port.address()));
}

TEST_F(RendezvousSim, ATunnelWithoutQuicAnswerFailsAfterEightSecondsAndStays) {
    quorvane::Runtime server_runtime{quorvane::RuntimeFlavor::MultiThread, 2};
    auto ca = test::make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(ca) << ca.error().full();
    auto server = test::FakeIdServer::start(server_runtime.executor(), *ca);
    ASSERT_TRUE(server) << server.error().full();
    (*server)->set_tunnel_relay(false);
    const auto target = (*server)->tunnel_address();
    auto client = open(address("127.0.0.1", 0));
    client.tcp_only = true;
    run([&]() -> asio::awaitable<void> {
        // The tunnel's TCP connection is real; only its time limit is left
        // out of the simulation.
        auto opened = co_await open_tunnel(client.socket, target, 5s);
        CO_ASSERT_TRUE(opened) << opened.error().full();
        const auto tunnelled = elapsed();
        auto connection = co_await connect_server(client, target, ca->pem);
        CO_ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().full(), fmt::format("сервер {} не отвечает", target));
        EXPECT_EQ(elapsed() - tunnelled, 8s);
    }());
    EXPECT_TRUE(client.socket->has_tunnel(target));
    // The tunnel's task ends with the endpoint, before the simulation stops.
    run([&]() -> asio::awaitable<void> {
        close_endpoint(client, "");
        co_await quorvane::sleep_for(clock_, 1s);
    }());
}

TEST_F(RendezvousConnectionTest, TcpOnlyEndpointUsesTunnelAtOnce) {
    client_->tcp_only = true;
    auto connection = connect(server_->udp_address());
    // The UDP address has no tunnel listener: TCP to it is refused.
    ASSERT_FALSE(connection);
    EXPECT_TRUE(
        connection.error().full().starts_with(fmt::format("TCP до {}: ", server_->udp_address())))
        << connection.error().full();
    auto tunnelled = connect(server_->tunnel_address());
    ASSERT_TRUE(tunnelled) << tunnelled.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    EXPECT_FALSE(logged(
        LogLevel::Info, kLogTarget,
        fmt::format("сервер {} не отвечает по UDP — пробую через TCP", server_->tunnel_address())));
}

TEST_F(RendezvousConnectionTest, ATunnelWithoutQuicAnswerFailsAtItsLimitAndStays) {
    client_->tcp_only = true;
    server_->set_tunnel_relay(false);
    const auto address = server_->tunnel_address();
    ServerConnectLimits limits;
    limits.tunnel_attempt = 500ms;
    auto connection = connect(address, limits);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().full(), fmt::format("сервер {} не отвечает", address));
    EXPECT_TRUE(client_->socket->has_tunnel(address));

    // The tunnel that stayed carries the next attempt once the server answers.
    server_->set_tunnel_relay(true);
    auto second = connect(address);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    auto exchanged = exchange(*second);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
}

TEST_F(RendezvousConnectionTest, CertificateFromAnotherCaIsRefused) {
    auto other = test::make_test_ca("Someone else");
    ASSERT_TRUE(other);
    client_->tcp_only = true;
    auto connection = connect(server_->tunnel_address(), other->pem);
    EXPECT_FALSE(connection);
    auto direct =
        runtime_.block_on(connect_server_quic(*client_, server_->udp_address(), other->pem));
    EXPECT_FALSE(direct);
}

TEST_F(RendezvousConnectionTest, TunnelListenerRefusesWrongGreeting) {
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    const auto address = server_->tunnel_address();
    raw.connect(asio::ip::tcp::endpoint(address.address(), address.port()));
    asio::write(raw, asio::buffer(std::string_view("HTTP")));
    std::array<uint8_t, 1> byte{};
    std::error_code error;
    asio::read(raw, asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(server_->tunnels_refused(), 1);
}

}  // namespace
}  // namespace quorvane::net
