// Hostile peers against our QUIC endpoints: handshakes that leave out what
// the transport needs, floods of handshakes never finished, and connections
// that fill streams before anyone logged in.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include <asio/this_coro.hpp>

#include "async_test.h"
#include "common/runtime/timeout.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "quic_pair.h"
#include "support/eventually.h"
#include "support/net/hostile_quic_client.h"
#include "support/net/peer_from.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using test::HostileHello;
using test::HostileQuicClient;
using test::pattern;

class QuicHostile : public ::testing::Test {
  protected:
    test::AsyncRunner runner;
};

TEST_F(QuicHostile, HandshakesWithoutTransportParametersOrOurAlpnAreRefused) {
    struct Case {
        const char* what;
        HostileHello hello;
        uint64_t alert;
        // What the server tells its owner of the refusal (the host's log and window).
        const char* server_text;
    };
    const auto cases = [](std::string alpn) {
        return std::vector<Case>{
            {"no transport parameters", HostileHello{false, {alpn}}, test::kMissingExtensionError,
             "установление TLS не удалось: нет обязательного расширения TLS (код 109)"},
            {"no ALPN", HostileHello{true, {}}, test::kNoApplicationProtocolError,
             "установление TLS не удалось: нет общего протокола приложения (код 120)"},
            {"another ALPN", HostileHello{true, {"h3"}}, test::kNoApplicationProtocolError,
             "установление TLS не удалось: нет общего протокола приложения (код 120)"},
            {"our ALPN after another", HostileHello{true, {"h3", alpn}}, 0, ""},
        };
    };
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    auto id_server = *test::open_server(runner.executor(), rendezvous_transport_config(),
                                        {std::string(kRendezvousAlpn)});
    const std::pair<std::shared_ptr<SocketEndpoint>, std::string> servers[] = {
        {host, std::string(kPeerAlpn)}, {id_server, std::string(kRendezvousAlpn)}};
    for (const auto& [server, alpn] : servers) {
        server->endpoint.on_failed_handshake([&](const SocketAddress&, const Error& error) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(error.full());
        });
    }
    for (const auto& [server, alpn] : servers) {
        const auto address = test::loopback(server->local_addr()->port());
        for (const auto& c : cases(alpn)) {
            HostileQuicClient client(address, c.hello);
            const auto outcome = client.handshake(20s);
            if (c.alert == 0) {
                EXPECT_TRUE(outcome.completed) << alpn << ": " << c.what;
                continue;
            }
            EXPECT_FALSE(outcome.completed) << alpn << ": " << c.what;
            EXPECT_EQ(outcome.server_error, c.alert) << alpn << ": " << c.what;
            // The server tells of the failure after it sent its close.
            EXPECT_TRUE(quorvane::test::eventually(
                [&] {
                    std::lock_guard lock(failures_mutex);
                    return !failures.empty();
                },
                5s))
                << alpn << ": " << c.what;
            std::lock_guard lock(failures_mutex);
            EXPECT_EQ(failures, std::vector<std::string>{c.server_text}) << alpn << ": " << c.what;
            failures.clear();
        }
    }
    // The host still serves an ordinary viewer.
    runner.run([&]() -> asio::awaitable<void> {
        auto viewer = co_await connect_peer(test::loopback(host->local_addr()->port()));
        EXPECT_TRUE(viewer) << viewer.error().full();
    }());
}

TEST_F(QuicHostile, UnderAFloodOfUnfinishedHandshakesNewPeersProveTheirAddressAndGetIn) {
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    const auto address = test::loopback(host->local_addr()->port());
    // Handshakes from many ports of several addresses, none ever finished: more
    // than the host takes on before it asks new peers to prove their address.
    const std::vector<asio::ip::address> sources = {
        asio::ip::make_address("127.0.0.10"), asio::ip::make_address("127.0.0.11"),
        asio::ip::make_address("127.0.0.12"), asio::ip::make_address("127.0.0.13")};
    const size_t sent = HostileQuicClient::flood_half_open(address, 400, sources, 16, 500ms);
    ASSERT_EQ(sent, 400u);

    // A peer that answers the Retry gets in, over our own client and the hostile one alike.
    HostileQuicClient prover(address);
    const auto outcome = prover.handshake(20s);
    EXPECT_TRUE(outcome.completed);
    EXPECT_TRUE(outcome.retried);
    runner.run([&]() -> asio::awaitable<void> {
        auto viewer = co_await connect_peer(address);
        EXPECT_TRUE(viewer) << viewer.error().full();
    }());
}

// Eight addresses each start ten handshakes a second, answer the host's Retry (so they hold
// places as proven addresses do) and never finish: more than the host's handshake places in a
// second. The owner, at an address of its own, still completes every handshake it tries.
TEST_F(QuicHostile, HalfOpenHandshakesThatAnswerRetryFromEightAddressesLeaveTheOwnerAPlace) {
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    const auto address = test::loopback(host->local_addr()->port());
    std::atomic<bool> stop{false};
    std::atomic<size_t> stalled{0};
    std::vector<std::jthread> attackers;
    for (uint32_t i = 0; i < 8; ++i) {
        attackers.emplace_back([&, i] {
            const auto source = asio::ip::make_address_v4(0x7F000014u + i);  // 127.0.0.20…
            std::deque<std::unique_ptr<HostileQuicClient>> recent;
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
                auto client = std::make_unique<HostileQuicClient>(address, HostileHello{}, source);
                if (client->stall_handshake(90ms)) {
                    ++stalled;
                }
                // The socket stays a while, as a flood's would; the host never hears of it again.
                recent.push_back(std::move(client));
                if (recent.size() > 20) {
                    recent.pop_front();
                }
                next += 100ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // The flood fills the places first.
    for (int i = 0; i < 3000 && stalled < 64; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(stalled.load(), 64u);
    std::vector<std::chrono::milliseconds> took;
    runner.run([&]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const auto started = std::chrono::steady_clock::now();
            auto owner =
                co_await test::connect_peer_from(asio::ip::make_address("127.0.0.100"), address);
            // A handshake that finds no place ends with the idle time-out of 10 s.
            EXPECT_TRUE(owner) << "try " << attempt << ": " << owner.error().full();
            took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started));
            auto slept = co_await sleep_for(3s);
            (void)slept;
        }
    }());
    stop = true;
    attackers.clear();
    std::cout << stalled.load() << " half-open handshakes; the owner's took (ms):";
    for (const auto& each : took) {
        std::cout << ' ' << each.count();
    }
    std::cout << '\n';
}

TEST_F(QuicHostile, UntilTrustedAConnectionGetsSmallWindowsHoweverMuchItWrites) {
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    HostileQuicClient client(test::loopback(host->local_addr()->port()));
    ASSERT_TRUE(client.handshake(20s).completed);
    const ngtcp2_transport_params* announced = client.server_parameters();
    ASSERT_NE(announced, nullptr);
    EXPECT_LE(announced->initial_max_data, 64u * 1024);
    EXPECT_LE(announced->initial_max_stream_data_bidi_remote, 16u * 1024);
    EXPECT_LE(announced->initial_max_stream_data_uni, 16u * 1024);

    // Streams the host never reads take only the small windows, however much is written: the
    // host acknowledges all that its connection window allows (three streams' windows are
    // more) and grants nothing beyond it. Large windows would never be filled here.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.open_stream_with(1 << 20));
    }
    ASSERT_GT(3 * announced->initial_max_stream_data_bidi_remote, announced->initial_max_data);
    EXPECT_TRUE(client.pump_until(
        [&] { return client.acknowledged() >= announced->initial_max_data; }, 20s))
        << client.acknowledged() << " bytes acknowledged";
    EXPECT_EQ(client.acknowledged(), announced->initial_max_data);
    EXPECT_EQ(client.connection_credit(), 0u);
    EXPECT_FALSE(client.closed());
}

TEST_F(QuicHostile, ATrustedConnectionTakesTheTransportsWindowsOnStreamsOfBeforeAndAfter) {
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    const auto first = pattern(1 << 20, 1);
    const auto second = pattern(4 << 20, 2);
    const auto config = test::client_config(nullptr);
    runner.run([&]() -> asio::awaitable<void> {
        auto pair = co_await test::connect_pair(*host, config);
        CO_ASSERT_TRUE(pair);
        auto before = co_await pair->client.open_bi();
        CO_ASSERT_TRUE(before);
        // More than the untrusted windows, on a stream the host never reads.
        EXPECT_TRUE(co_await before->send.write_all(first));
        pair->server.open_receive_windows();
        EXPECT_TRUE(co_await before->send.finish());
        auto after = co_await pair->client.open_uni();
        CO_ASSERT_TRUE(after);
        EXPECT_TRUE(co_await after->write_all(second));
        EXPECT_TRUE(co_await after->finish());
    }());
}

}  // namespace
}  // namespace quorvane::net
