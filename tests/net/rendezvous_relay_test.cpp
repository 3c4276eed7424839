// A viewer reaches a registered host through the fake ID server: `Connect` is answered with
// `Target`, the host hears `Incoming`, and QUIC between them runs through the relay channel.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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
        *client_->socket->relay_peer_addr(server_address, target->relay_channel);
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

// `Connect`s for `id` from `from`, one after another, while `left` counts down; those answered
// with a target are counted in `targets`.
asio::awaitable<void> send_connects(std::shared_ptr<SocketEndpoint> from, SocketAddress server,
                                    uint64_t id, std::atomic<int>* left,
                                    std::atomic<int>* targets) {
    while (left->fetch_sub(1) > 0) {
        auto asking = rv_exchange_once(*from, server, RvClientMessage::Connect{2, id});
        auto answer = co_await std::move(asking);
        if (answer && std::holds_alternative<RvServerMessage::Target>(answer->message.value)) {
            ++*targets;
        }
    }
}

// A host registered at the fake server, and viewer sessions that reach it only through the
// relay channel.
class RelayedSessionsTest : public test::IdServerTest {
  protected:
    // A host registered at the fake server with `addrs`, answering it on a task of its own.
    void register_host(std::vector<SocketAddress> addrs = {}) {
        auto key = load_device_key();
        ASSERT_TRUE(key);
        auto opened = open_host_endpoint(runtime_.executor(), 0, false);
        ASSERT_TRUE(opened) << opened.error().full();
        host_ = std::move(*opened);
        auto registration = runtime_.block_on(
            rv_prove_registration(*host_, std::make_shared<const DeviceKey>(std::move(*key)),
                                  server_->udp_address(), std::move(addrs)));
        ASSERT_TRUE(registration) << registration.error().full();
        id_ = registration->id;
        loop_ = runtime_.spawn(run_server_connection(std::move(*registration), host_));
    }

    struct Session {
        Connection viewer;
        Connection host;
    };
    // A viewer session on `client_` that reaches the host only through the relay channel.
    Result<Session> relayed_session() {
        auto answer = runtime_.block_on(
            rv_exchange_once(*client_, server_->udp_address(), RvClientMessage::Connect{2, id_}));
        if (!answer) {
            return fail(std::move(answer).error());
        }
        const auto* target = std::get_if<RvServerMessage::Target>(&answer->message.value);
        if (target == nullptr) {
            return fail(quorvane::proto::debug_text(answer->message));
        }
        const auto through_server =
            client_->socket->relay_peer_addr(server_->udp_address(), target->relay_channel);
        if (!through_server) {
            return fail("no relay mapping on the viewer's side");
        }
        auto connect = [&]() -> asio::awaitable<Result<Session>> {
            auto crypto = client_crypto_config({std::string(kPeerAlpn)});
            if (!crypto) {
                co_return fail(std::move(crypto).error());
            }
            auto connecting = endpoint_connect(
                client_->endpoint, ClientConfig{*crypto, peer_transport_config()}, *through_server);
            if (!connecting) {
                co_return fail(std::move(connecting).error());
            }
            auto accepting = host_->endpoint.accept();
            auto viewer = co_await connecting->established();
            if (!viewer) {
                co_return fail(std::move(viewer).error());
            }
            auto host = co_await std::move(accepting);
            if (!host) {
                co_return fail(std::move(host).error());
            }
            co_return Session{std::move(*viewer), std::move(*host)};
        };
        return runtime_.block_on(connect());
    }
    size_t accepts() const {
        return server_->received(client_kind<RvClientMessage::Accept>()).size();
    }

    std::shared_ptr<SocketEndpoint> host_;
    uint64_t id_ = 0;
    quorvane::TaskHandle<Error> loop_;
};

// Anyone who knows the host's ID can make the server announce viewers (`Connect`), each with
// a relay mapping on the host: past the limit the host forgets those no session uses, so a
// relayed session lives through 1,000 of them; when every mapping carries a session, the
// next viewer is refused and the sessions go on.
TEST_F(RelayedSessionsTest, ARelayedSessionLivesThroughAThousandConnectsFromAnotherClient) {
    server_->set_direct(false);
    register_host();
    auto first = relayed_session();
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_TRUE(eventually([&] { return accepts() == 1; }));

    auto other = bind_endpoint(runtime_.executor(), false);
    ASSERT_TRUE(other);
    auto stranger = std::make_shared<SocketEndpoint>(std::move(*other));
    constexpr int kConnects = 1000;
    std::atomic<int> left{kConnects};
    std::atomic<int> targets{0};
    std::vector<quorvane::TaskHandle<void>> flood;
    for (int sender = 0; sender < 16; ++sender) {
        flood.push_back(
            runtime_.spawn(send_connects(stranger, server_->udp_address(), id_, &left, &targets)));
    }
    // The session exchanges every second while the host hears of the others.
    int exchanges = 0;
    while (accepts() < kConnects + 1 || exchanges < 2) {
        ASSERT_TRUE(exchange(first->viewer, first->host)) << "after " << accepts() << " Accepts";
        ++exchanges;
        if (accepts() < kConnects + 1) {
            std::this_thread::sleep_for(1s);
        }
        ASSERT_LT(exchanges, 120) << "the host accepted " << accepts();
    }
    for (auto& sender : flood) {
        sender.blocking_join();
    }
    EXPECT_EQ(targets.load(), kConnects);
    EXPECT_TRUE(exchange(first->viewer, first->host));

    // Three mappings at most, two more sessions: every one in use.
    host_->socket->set_relay_mapping_limit(3);
    auto second = relayed_session();
    ASSERT_TRUE(second) << second.error().full();
    auto third = relayed_session();
    ASSERT_TRUE(third) << third.error().full();
    ASSERT_TRUE(eventually([&] { return accepts() == kConnects + 3; }));
    auto refused = runtime_.block_on(
        rv_exchange_once(*stranger, server_->udp_address(), RvClientMessage::Connect{2, id_}));
    ASSERT_TRUE(refused) << refused.error().full();
    // The host answers the server's messages in order: the wake command's answer comes after
    // the announced viewer was handled.
    RvServerMessage::WakeCommand command;
    command.job = 7;
    ASSERT_TRUE(server_->push(id_, command));
    ASSERT_TRUE(eventually(
        [&] { return !server_->received(client_kind<RvClientMessage::WakeJobDone>()).empty(); }));
    EXPECT_EQ(accepts(), kConnects + 3u);
    for (const Session* session : {&*first, &*second, &*third}) {
        EXPECT_TRUE(exchange(session->viewer, session->host));
    }
}

}  // namespace
}  // namespace quorvane::net::rendezvous
