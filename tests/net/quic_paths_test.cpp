// QUIC over the socket's other paths: through a relay channel of a server,
// and through tunnels that carry datagrams outside UDP.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <asio/this_coro.hpp>

#include "async_test.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "quic_pair.h"

namespace quorvane::net {
namespace {

using test::pattern;

// A relay server: a datagram 00 02 + channel + payload from one member of a
// channel goes, unchanged, to the other member.
class FakeRelay {
  public:
    FakeRelay(uint32_t channel, const SocketAddress& first, const SocketAddress& second)
        : channel_(channel), first_(first), second_(second) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        const auto local = to_raw(test::loopback(0));
        bind(fd_, local.data(), local.length);
        RawAddress bound;
        bound.length = sizeof(bound.storage);
        getsockname(fd_, bound.data(), &bound.length);
        address_ = from_raw(bound.data(), bound.length);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRelay() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    SocketAddress address() const { return address_; }
    size_t relayed() const { return relayed_; }

  private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            RawAddress source;
            source.length = sizeof(source.storage);
            const ssize_t received =
                recvfrom(fd_, buffer.data(), buffer.size(), 0, source.data(), &source.length);
            if (received < 7 || buffer[0] != 0 || buffer[1] != 2) {
                continue;
            }
            const uint32_t channel = (uint32_t{buffer[2]} << 24) | (uint32_t{buffer[3]} << 16) |
                                     (uint32_t{buffer[4]} << 8) | buffer[5];
            const auto from = from_raw(source.data(), source.length);
            if (channel != channel_ || (from != first_ && from != second_)) {
                continue;
            }
            const auto to = to_raw(from == first_ ? second_ : first_);
            sendto(fd_, buffer.data(), static_cast<size_t>(received), 0, to.data(), to.length);
            ++relayed_;
        }
    }

    int fd_ = -1;
    SocketAddress address_;
    uint32_t channel_ = 0;
    SocketAddress first_;
    SocketAddress second_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> relayed_{0};
    std::thread thread_;
};

// Both sides move a MiB each way and close.
asio::awaitable<void> exchange(const Connection& client, const Connection& server) {
    auto stream = co_await client.open_bi();
    CO_ASSERT_TRUE(stream);
    EXPECT_TRUE(co_await stream->send.write_all(pattern(1 << 20, 3)));
    EXPECT_TRUE(co_await stream->send.finish());
    auto incoming = co_await server.accept_bi();
    CO_ASSERT_TRUE(incoming);
    auto got = co_await incoming->recv.read_to_end(2 << 20);
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == pattern(1 << 20, 3));
    EXPECT_TRUE(co_await incoming->send.write_all(pattern(1 << 20, 4)));
    EXPECT_TRUE(co_await incoming->send.finish());
    auto back = co_await stream->recv.read_to_end(2 << 20);
    CO_ASSERT_TRUE(back);
    EXPECT_TRUE(*back == pattern(1 << 20, 4));
    EXPECT_EQ(client.export_keying_material("EXPORTER-quorvane-auth", 32).value(),
              server.export_keying_material("EXPORTER-quorvane-auth", 32).value());
}

TEST(QuicPaths, AConnectionThroughARelayChannelLooksOrdinaryToBothSides) {
    test::AsyncRunner runner;
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    auto viewer = *open_endpoint(runner.executor(), test::loopback(0), std::nullopt);
    constexpr uint32_t kChannel = 0x00ABCDEF;
    FakeRelay relay(kChannel, *viewer.local_addr(), test::loopback(host->local_addr()->port()));
    const auto host_seen_from_viewer = *viewer.socket->relay_peer_addr(relay.address(), kChannel);
    const auto viewer_seen_from_host = *host->socket->relay_peer_addr(relay.address(), kChannel);
    EXPECT_EQ(host_seen_from_viewer, SocketAddress(asio::ip::make_address("240.171.205.239"), 1));

    runner.run([&]() -> asio::awaitable<void> {
        const auto config = test::client_config(nullptr);
        auto connecting = endpoint_connect(viewer.endpoint, config, host_seen_from_viewer);
        CO_ASSERT_TRUE(connecting);
        auto client = co_await connecting->established();
        CO_ASSERT_TRUE(client) << client.error().full();
        auto server = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(server);
        // As after a login: the viewer may send more than a login before the host reads.
        server->open_receive_windows();
        EXPECT_EQ(server->remote_address(), viewer_seen_from_host);
        EXPECT_EQ(client->remote_address(), host_seen_from_viewer);
        co_await exchange(*client, *server);
    }());
    EXPECT_GT(relay.relayed(), 1000u);
}

TEST(QuicPaths, AConnectionThroughTunnelsNeverTouchesUdp) {
    test::AsyncRunner runner;
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    auto viewer = *open_endpoint(runner.executor(), test::loopback(0), std::nullopt);
    // The host as the viewer dials it, and the viewer as the host sees it
    // behind the tunnel (an address of the tunnel-only range).
    const auto host_address = test::loopback(host->local_addr()->port());
    const SocketAddress viewer_address(asio::ip::make_address("241.0.0.7"), 1);
    auto carried = std::make_shared<std::atomic<size_t>>(0);
    // Each end's datagrams come out at the other end later, from the tunnel's own reading task
    // as over TCP, never inside the sender's call.
    const auto tunnel_to = [&runner, carried](std::shared_ptr<QuorSocket> socket,
                                              SocketAddress from) {
        return [executor = runner.executor(), socket = std::move(socket), from,
                carried](std::vector<uint8_t> bytes) {
            ++*carried;
            asio::post(executor, [socket, from, bytes = std::move(bytes)]() mutable {
                socket->deliver_tunnel_datagram(from, std::move(bytes));
            });
            return true;
        };
    };
    viewer.socket->register_tunnel(host_address, tunnel_to(host->socket, viewer_address));
    host->socket->register_tunnel(viewer_address, tunnel_to(viewer.socket, host_address));

    runner.run([&]() -> asio::awaitable<void> {
        const auto config = test::client_config(nullptr);
        auto connecting = endpoint_connect(viewer.endpoint, config, host_address);
        CO_ASSERT_TRUE(connecting);
        auto client = co_await connecting->established();
        CO_ASSERT_TRUE(client) << client.error().full();
        auto server = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(server);
        server->open_receive_windows();
        EXPECT_EQ(server->remote_address(), viewer_address);
        co_await exchange(*client, *server);
    }());
    EXPECT_GT(carried->load(), 1000u);
    // Cut the tunnels from both sockets before their endpoints go, so neither
    // sender outlives what it points at.
    viewer.socket->close_tunnels();
    host->socket->close_tunnels();
}

}  // namespace
}  // namespace quorvane::net
