// QUIC connections whose subject is time: idle time-outs, keep-alive, the
// handshake's time limit and recovery from lost packets, between two endpoints
// on a simulated link and clock.
#include <gtest/gtest.h>

#include "net/connect.h"
#include "proto/frames.h"
#include "quic_pair.h"
#include "sim_fixture.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;
using test::exchange_ping;
using test::pattern;

// Holds the connections only; unlike with ConnectedPair, the client endpoint stays with the test.
struct SimPair {
    Connection client;
    Connection server;
};

// connect() dials the fixed server address, so a test has to open its server there; the handshake
// test leaves it unbound on purpose to get no answer.
class QuicSim : public test::SimTest {
  protected:
    const SocketAddress server_address_ = address("10.0.0.1", 26660);
    const SocketAddress client_address_ = address("10.0.0.2", 0);

    // The client's and the server's side of one connection. The client's
    // TLS session refers to `config`, which must outlive the connection.
    asio::awaitable<Result<SimPair>> connect(SocketEndpoint& client, SocketEndpoint& server,
                                             const ClientConfig& config) {
        auto connecting = endpoint_connect(client.endpoint, config, server_address_);
        if (!connecting) {
            co_return fail(std::move(connecting).error());
        }
        auto established = co_await connecting->established();
        if (!established) {
            co_return fail(std::move(established).error());
        }
        auto accepted = co_await server.endpoint.accept();
        if (!accepted) {
            co_return fail(std::move(accepted).error());
        }
        co_return SimPair{std::move(*established), std::move(*accepted)};
    }
};

// Works on a copy, because the peer settings are const. Clearing keep_alive is the one difference,
// so the idle time-out stays as it was.
std::shared_ptr<const TransportConfig> without_keep_alive() {
    TransportConfig config = *peer_transport_config();
    config.keep_alive.reset();
    return std::make_shared<const TransportConfig>(config);
}

TEST_F(QuicSim, KeepAliveHoldsASilentConnectionOpenPastTheIdleTimeout) {
    auto server = open(server_address_, peer_transport_config());
    auto client = open(client_address_);
    const auto config = test::client_config(peer_transport_config());
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connect(client, server, config);
        CO_ASSERT_TRUE(pair) << pair.error().full();
        // Six idle time-outs of silence from the application.
        CO_ASSERT_TRUE(co_await quorvane::sleep_for(clock_, 60s));
        // A byte each way shows that both ends still hold the connection; one that had timed out
        // could not carry the stream.
        EXPECT_TRUE(co_await exchange_ping(pair->client, pair->server));
    }());
}

TEST_F(QuicSim, AConnectionWithoutTrafficEndsAfterTheIdleTimeout) {
    // Keep-alive is off at both ends, since packets from either one would restart the other's idle
    // timer.
    auto server = open(server_address_, without_keep_alive());
    auto client = open(client_address_);
    const auto config = test::client_config(without_keep_alive());
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connect(client, server, config);
        CO_ASSERT_TRUE(pair) << pair.error().full();
        const auto connected = elapsed();
        const Error closed = co_await pair->client.closed();
        const auto waited = elapsed() - connected;
        EXPECT_EQ(closed.full(), "другая сторона перестала отвечать");
        // Simulated time allows tight bounds: an end after 9.9 s fails, and so does one after 11
        // s.
        EXPECT_GE(waited, 10s);
        EXPECT_LT(waited, 11s);
        // QUIC ends an idle connection without telling the peer, so the server must reach the same
        // error by its own timer.
        EXPECT_EQ((co_await pair->server.closed()).full(), "другая сторона перестала отвечать");
    }());
}

TEST_F(QuicSim, AHandshakeWithoutAnswerFailsAfterTheIdleTimeout) {
    auto client = open(client_address_);
    const auto config = test::client_config(peer_transport_config());
    run([&]() -> asio::awaitable<void> {
        // Nobody is bound at the server's address.
        auto connecting = endpoint_connect(client.endpoint, config, server_address_);
        // Dialling only starts the handshake and succeeds even with no peer; the failure comes
        // from established().
        CO_ASSERT_TRUE(connecting);
        auto connected = co_await connecting->established();
        CO_ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().full(), "другая сторона не ответила");
        EXPECT_GE(elapsed(), 10s);
        EXPECT_LT(elapsed(), 11s);
    }());
    EXPECT_GT(network_.counters().sent, 1u) << "the client's Initial was sent again";
}

TEST_F(QuicSim, ASessionsMessageLoopKeepsItsOrderOverALossyLink) {
    // Set before the endpoints open, so the handshake crosses the lossy link too.
    network_.set_default_link({.delay = 20ms, .bits_per_second = 10'000'000, .loss = 0.05});
    auto server = open(server_address_, peer_transport_config());
    auto client = open(client_address_);
    const auto config = test::client_config(peer_transport_config());
    constexpr uint64_t kRounds = 300;
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connect(client, server, config);
        CO_ASSERT_TRUE(pair) << pair.error().full();
        auto viewer = co_await pair->client.open_bi();
        CO_ASSERT_TRUE(viewer);
        // A QUIC peer learns of a stream only from its first frame, so this ping goes out before
        // accept_bi() waits for the stream. It also primes the loop: each round starts with ping
        // `round` under way.
        CO_ASSERT_TRUE(
            co_await quorvane::proto::write_viewer_message(*viewer, ViewerMessage::Ping{0}));
        auto host = co_await pair->server.accept_bi();
        CO_ASSERT_TRUE(host);
        // Each side answers what it read and sends a frame of picture data
        // beside it, as a session does; every message must arrive in order.
        for (uint64_t round = 0; round < kRounds; ++round) {
            auto ping = co_await quorvane::proto::read_viewer_message(*host);
            // The read can succeed without a message, so both layers are checked.
            CO_ASSERT_TRUE(ping && *ping) << "round " << round;
            const auto* asked = std::get_if<ViewerMessage::Ping>(&(*ping)->value);
            CO_ASSERT_TRUE(asked != nullptr);
            CO_ASSERT_TRUE(asked->t_us == round) << asked->t_us << " in round " << round;
            // The second field is twice the first, so round 7 must come back as 7 and 14; a pong
            // from another round would show.
            CO_ASSERT_TRUE(co_await quorvane::proto::write_host_message(
                *host, HostMessage::Pong{round, round * 2}));
            // The seed wraps after 255, so round 256 sends the bytes of round 0 again, but
            // neighbouring rounds always differ.
            CO_ASSERT_TRUE(co_await quorvane::proto::write_frame(
                *host, pattern(3000, static_cast<uint8_t>(round))));

            // The host has written both messages before the viewer reads, so pong and frame have
            // to come off the stream in that order.
            auto pong = co_await quorvane::proto::read_host_message(*viewer);
            CO_ASSERT_TRUE(pong) << pong.error().full();
            const auto* answered = std::get_if<HostMessage::Pong>(&pong->value);
            CO_ASSERT_TRUE(answered != nullptr && answered->t_us == round &&
                           answered->host_t_us == round * 2)
                << "round " << round;
            auto picture = co_await quorvane::proto::read_frame(*viewer);
            CO_ASSERT_TRUE(picture) << picture.error().full();
            CO_ASSERT_TRUE(*picture == pattern(3000, static_cast<uint8_t>(round)));
            // Starts the next round; after the last one, ping 300 is sent and not read.
            CO_ASSERT_TRUE(co_await quorvane::proto::write_viewer_message(
                *viewer, ViewerMessage::Ping{round + 1}));
        }
    }());
    const auto counters = network_.counters();
    // The bounds are 2.5 % and 10 % around the set 5 %: of 4000 datagrams, more than 100 and fewer
    // than 400 must be lost. The lower bound shows that the messages really got through losses.
    EXPECT_GT(counters.lost, counters.sent / 40)
        << "the link lost about 5 % of " << counters.sent << " datagrams";
    EXPECT_LT(counters.lost, counters.sent / 10);
}

}  // namespace
}  // namespace quorvane::net
