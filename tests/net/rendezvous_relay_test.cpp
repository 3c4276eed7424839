// A viewer reaches a registered host through the fake ID server: `Connect` is answered with
// `Target`, the host hears `Incoming`, and QUIC between them runs through the relay channel.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "common/runtime/task.h"
#include "id_server_fixture.h"
#include "net/connect.h"
#include "net/rendezvous/exchange_once.h"
#include "net/rendezvous/registration.h"
#include "net/rendezvous/server_connection.h"
#include "support/proto/proto_print.h"

namespace quorvane::net::rendezvous {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using test::client_kind;

class RendezvousRelayTest : public test::IdServerTest {
  protected:
    // Host and viewer both dial the server at `server_address`: the host registers, the viewer
    // asks for it, and they speak QUIC through the server's relay channel.
    void reach_host_through_relay(const SocketAddress& server_address);
};

TEST_F(RendezvousRelayTest, ViewerReachesTheHostThroughTheRelayChannel) {
    reach_host_through_relay(server_->udp_address());
}

// A server on a wildcard address, dialled at another of its machine's addresses: registration,
// answers and relayed datagrams all come back from the address each client dialled.
class RendezvousRelayOnAnyAddressTest : public RendezvousRelayTest {
  protected:
    test::FakeIdServerOptions server_options() const override {
        test::FakeIdServerOptions options;
        options.address = asio::ip::address_v4::any();
        return options;
    }
};

TEST_F(RendezvousRelayOnAnyAddressTest, ClientsDiallingAnotherAddressOfTheServerReachTheHost) {
    reach_host_through_relay(
        SocketAddress(asio::ip::make_address("127.0.0.2"), server_->udp_address().port()));
}

void RendezvousRelayTest::reach_host_through_relay(const SocketAddress& server_address) {
    auto key = load_device_key();
    ASSERT_TRUE(key);
    auto shared_key = std::make_shared<const DeviceKey>(std::move(*key));
    auto host = open_host_endpoint(runtime_.executor(), 0, false);
    ASSERT_TRUE(host) << host.error().full();
    const std::vector<SocketAddress> addrs{
        SocketAddress(asio::ip::make_address("127.0.0.1"), (*host)->local_addr()->port())};
    auto registration =
        runtime_.block_on(rv_prove_registration(**host, shared_key, server_address, addrs));
    ASSERT_TRUE(registration) << registration.error().full();
    const uint64_t id = registration->id;
    auto loop = runtime_.spawn(run_server_connection(std::move(*registration), *host));

    // An ID nobody holds is refused.
    auto unknown = runtime_.block_on(
        rv_exchange_once(*client_, server_address, RvClientMessage::Connect{2, 999999999}));
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(std::holds_alternative<RvServerMessage::Error>(unknown->message.value));

    auto answer = runtime_.block_on(
        rv_exchange_once(*client_, server_address, RvClientMessage::Connect{2, id}));
    ASSERT_TRUE(answer) << answer.error().full();
    const auto* target = std::get_if<RvServerMessage::Target>(&answer->message.value);
    ASSERT_NE(target, nullptr) << quorvane::proto::debug_text(answer->message);
    EXPECT_EQ(target->host_addrs.front(), addrs.front());
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::Accept>()).empty(); }));

    const SocketAddress through_server =
        client_->socket->relay_peer_addr(server_address, target->relay_channel);
    auto run = [&]() -> asio::awaitable<Status> {
        auto crypto = client_crypto_config({std::string(kPeerAlpn)});
        if (!crypto) {
            co_return fail(std::move(crypto).error());
        }
        auto connecting = endpoint_connect(
            client_->endpoint, ClientConfig{*crypto, peer_transport_config()}, through_server);
        if (!connecting) {
            co_return fail(std::move(connecting).error());
        }
        auto accepting = (*host)->endpoint.accept();
        auto established = co_await connecting->established();
        if (!established) {
            co_return fail(std::move(established).error());
        }
        auto accepted = co_await std::move(accepting);
        if (!accepted) {
            co_return fail(std::move(accepted).error());
        }
        co_return Status{};
    };
    auto connected = runtime_.block_on(run());
    EXPECT_TRUE(connected) << connected.error().full();
    EXPECT_GT(server_->relayed(), 0u);
    loop.abort();
}

}  // namespace
}  // namespace quorvane::net::rendezvous
