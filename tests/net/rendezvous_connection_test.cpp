// Connections to a fake ID server over UDP and through the TCP tunnel, and
// the server certificate check.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "async_test.h"
#include "common/runtime/runtime.h"
#include "net/rendezvous_connection.h"
#include "proto/frames.h"
#include "support/fake_id_server.h"

namespace quorvane_net {
namespace {

using quorvane::Runtime;
using quorvane::RuntimeFlavor;
using quorvane_proto::RvClientMessage;
using quorvane_proto::RvServerMessage;

class RendezvousConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ca = test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        auto server = test::FakeIdServer::start(runtime_.executor(), ca_);
        ASSERT_TRUE(server) << server.error().full();
        server_ = std::move(*server);
        auto client = bind_endpoint(runtime_.executor(), false);
        ASSERT_TRUE(client) << client.error().full();
        client_ = std::make_unique<SocketEndpoint>(std::move(*client));
    }

    Result<Connection> connect(SocketAddress address, std::string anchors) {
        return runtime_.block_on(connect_server(*client_, address, std::move(anchors)));
    }

    // One RvClientMessage from the client, one RvServerMessage back.
    Status exchange(const Connection& client) {
        auto run = [&]() -> asio::awaitable<Status> {
            auto accepted = co_await server_->quic().endpoint.accept();
            if (!accepted) {
                co_return fail(std::move(accepted).error().context("accept"));
            }
            auto stream = co_await client.open_bi();
            if (!stream) {
                co_return fail(std::move(stream).error().context("open"));
            }
            const RvClientMessage request = RvClientMessage::GetStatus{{123456789}};
            auto written = co_await quorvane_proto::write_rv_message(*stream, request);
            if (!written) {
                co_return fail(std::move(written).error().context("write request"));
            }
            auto incoming = co_await accepted->accept_bi();
            if (!incoming) {
                co_return fail(std::move(incoming).error().context("accept stream"));
            }
            auto received = co_await quorvane_proto::read_rv_client_message(*incoming);
            if (!received) {
                co_return fail(std::move(received).error().context("read request"));
            }
            if (!(*received == request)) {
                co_return fail("the request changed on the way");
            }
            const RvServerMessage answer = RvServerMessage::Error{"нет такого ID"};
            written = co_await quorvane_proto::write_rv_server_message(*incoming, answer);
            if (!written) {
                co_return fail(std::move(written).error().context("write answer"));
            }
            auto reply = co_await quorvane_proto::read_rv_message(*stream);
            if (!reply) {
                co_return fail(std::move(reply).error().context("read answer"));
            }
            if (!(*reply == answer)) {
                co_return fail("the answer changed on the way");
            }
            co_return Status{};
        };
        return runtime_.block_on(run());
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 4};
    test::TestCa ca_;
    std::unique_ptr<test::FakeIdServer> server_;
    std::unique_ptr<SocketEndpoint> client_;
};

TEST_F(RendezvousConnectionTest, ConnectsOverUdpAndExchangesMessages) {
    auto connection = connect(server_->udp_address(), ca_.pem);
    ASSERT_TRUE(connection) << connection.error().full();
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 0);
    EXPECT_FALSE(client_->socket->has_tunnel(server_->udp_address()));
}

TEST_F(RendezvousConnectionTest, GoesThroughTunnelWhenUdpIsNotAnswered) {
    const auto address = server_->tunnel_address();
    auto connection = connect(address, ca_.pem);
    ASSERT_TRUE(connection) << connection.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
    EXPECT_TRUE(client_->socket->has_tunnel(address));
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();

    // A second connection reuses the tunnel.
    auto second = connect(address, ca_.pem);
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
}

TEST_F(RendezvousConnectionTest, TcpOnlyEndpointUsesTunnelAtOnce) {
    client_->tcp_only = true;
    auto connection = connect(server_->udp_address(), ca_.pem);
    // The UDP address has no tunnel listener: TCP to it is refused.
    ASSERT_FALSE(connection);
    EXPECT_TRUE(
        connection.error().full().starts_with(fmt::format("TCP до {}: ", server_->udp_address())))
        << connection.error().full();
    auto tunnelled = connect(server_->tunnel_address(), ca_.pem);
    ASSERT_TRUE(tunnelled) << tunnelled.error().full();
    EXPECT_EQ(server_->tunnels_opened(), 1);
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
}  // namespace quorvane_net
