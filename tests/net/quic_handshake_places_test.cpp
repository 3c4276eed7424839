// Places for handshakes under way: one a client still answers is never given to a newer
// Initial, however many clients one address starts at once or however slow their last flight;
// one its client left is given up with a close, so that client fails at once. A connection
// keeps its place until the server takes it, and a server keeps few closing connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "async_test.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/peer_limits.h"
#include "quic_pair.h"
#include "support/fixture_process.h"
#include "support/net/handshake_link.h"
#include "support/temp_dir.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HandshakeLink;
using test::HandshakeLinkOptions;

constexpr const char* kHostFolder = "QUORVANE_TEST_HANDSHAKE_HOST_FOLDER";

// A server of `places` handshake places, `per_address` of them for one address; from
// `retry_from` handshakes under way on, clients first prove their address.
std::shared_ptr<SocketEndpoint> server_with_places(asio::any_io_executor executor, size_t places,
                                                   size_t per_address, size_t retry_from) {
    auto certificate = *quic::generate_self_signed("quorvane");
    ServerConfig config{*quic::ServerCryptoConfig::create(certificate, certificate, {"quorvane/1"}),
                        peer_transport_config()};
    config.limits.handshakes = places;
    config.limits.handshakes_per_address = per_address;
    config.limits.retry_from = retry_from;
    auto server = open_endpoint(executor, SocketAddress(asio::ip::address_v4::loopback(), 0),
                                std::move(config));
    EXPECT_TRUE(server) << server.error().full();
    return std::make_shared<SocketEndpoint>(std::move(*server));
}

// A server that takes one handshake per address at a time, as a host's places look to the
// ninth client of an address.
std::shared_ptr<SocketEndpoint> one_place_per_address_server(
    asio::any_io_executor executor, size_t retry_from = kRetryFromHandshakes) {
    return server_with_places(std::move(executor), kMaxHandshakes, 1, retry_from);
}

// One byte on the stream, then its end, acknowledged by the peer.
asio::awaitable<Status> send_one_byte(SendStream send) {
    const uint8_t byte = 1;
    auto written = co_await send.write_all({&byte, 1});
    if (!written) {
        co_return written;
    }
    co_return co_await send.finish();
}

// Whether the host knows the connection: one byte on a stream that it acknowledges. A client
// whose handshake the host forgot waits in vain; one the host closed learns why.
asio::awaitable<Status> host_acknowledges(const Connection& connection) {
    auto stream = co_await connection.open_bi();
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    co_return co_await with_deadline(send_one_byte(std::move(stream->send)), Clock::now() + 5s);
}

// A viewer of the test: dials, checks that the host knows it, and leaves.
asio::awaitable<Status> viewer_gets_in(SocketAddress address) {
    auto viewer = co_await connect_peer(address);
    if (!viewer) {
        co_return fail(std::move(viewer).error().context("connect"));
    }
    auto known = co_await host_acknowledges(viewer->connection);
    viewer->connection.close(0, "done");
    co_return known;
}

class QuicHandshakePlaces : public ::testing::Test {
  protected:
    // One client for each of `peers`, all at once, each keeping its connection there; a
    // client's future says whether it got in.
    std::vector<std::future<Status>> dial_all(const SocketEndpoint& server,
                                              std::vector<std::optional<PeerConnection>>& peers) {
        std::vector<std::future<Status>> clients;
        for (std::optional<PeerConnection>& peer : peers) {
            clients.push_back(asio::co_spawn(asio::make_strand(runner.executor()),
                                             dial(*server.local_addr(), &peer), asio::use_future));
        }
        return clients;
    }

    // The next `count` connections the server accepts, kept by the caller.
    std::vector<Connection> take(SocketEndpoint& server, size_t count) {
        std::vector<Connection> taken;
        runner.run([&]() -> asio::awaitable<void> {
            for (size_t i = 0; i < count; ++i) {
                auto accepted = co_await server.endpoint.accept();
                CO_ASSERT_TRUE(accepted) << accepted.error().full();
                taken.push_back(std::move(*accepted));
            }
        }());
        return taken;
    }

    // A coroutine of its own (not a lambda's) so that what it needs lives in its frame.
    static asio::awaitable<Status> dial(SocketAddress address,
                                        std::optional<PeerConnection>* slot) {
        auto peer = co_await connect_peer(address);
        if (!peer) {
            co_return fail(std::move(peer).error());
        }
        *slot = std::move(*peer);
        co_return Status{};
    }

    test::AsyncRunner runner;
};

// The first client's last flight is held 300 ms; the second client of the same address comes
// meanwhile. It waits for the place, and both get in: neither is left believing itself
// connected to a host that forgot it.
TEST_F(QuicHandshakePlaces, AHandshakeWhoseLastFlightIsLateKeepsItsPlaceAndTheNewcomerWaits) {
    auto server = one_place_per_address_server(runner.executor());
    HandshakeLink slow(*server->local_addr(), HandshakeLinkOptions{300ms, false});
    runner.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first = quorvane::spawn(executor, connect_peer(slow.address()));
        (void)co_await sleep_for(50ms);
        auto second = co_await connect_peer(*server->local_addr());
        auto first_done = co_await first.join();
        CO_ASSERT_TRUE(first_done) << first_done.error().full();
        CO_ASSERT_TRUE(second) << second.error().full();
        for (const auto* viewer : {&*first_done, &*second}) {
            auto known = co_await host_acknowledges(viewer->connection);
            EXPECT_TRUE(known) << known.error().full();
        }
    }());
}

// The first client's last flight is lost, and so is everything after it: to the server it
// went silent. Once it has been silent longer than a client ever is, a newer client of its
// address takes its place, and the first client, which believes itself connected, hears so at
// once. (Both prove their address first: before that, the server may send an address no more
// than three times what came from it, and its flight has spent that.)
TEST_F(QuicHandshakePlaces, AHandshakeItsClientLeftGivesWayAndThatClientFailsAtOnce) {
    auto server = one_place_per_address_server(runner.executor(), 0);
    HandshakeLink deaf(*server->local_addr(), HandshakeLinkOptions{0ms, true});
    runner.run([&]() -> asio::awaitable<void> {
        auto left = co_await connect_peer(deaf.address());
        // Its client finished its side of the handshake; the server never heard that.
        CO_ASSERT_TRUE(left) << left.error().full();
        (void)co_await sleep_for(1500ms);
        EXPECT_FALSE(left->connection.is_closed());

        auto newcomer = co_await connect_peer(*server->local_addr());
        const auto in = Clock::now();
        CO_ASSERT_TRUE(newcomer) << newcomer.error().full();
        auto known = co_await host_acknowledges(newcomer->connection);
        EXPECT_TRUE(known) << known.error().full();
        auto ended = co_await with_deadline(left->connection.closed(), in + 1s);
        CO_ASSERT_TRUE(ended) << "the client whose place was given up still waits";
        EXPECT_EQ(ended->full(),
                  "другая сторона прервала соединение: в подключении отказано (код 0x2)");
    }());
}

// Four places and six clients at once, while nothing takes the connections whose handshake is
// over: four get in, and the other two only once two connections are taken. A connection keeps
// its place until the server takes it, so peers completing handshakes faster than a busy host
// takes their connections cannot make it hold more of them than its places.
TEST_F(QuicHandshakePlaces, AConnectionKeepsItsPlaceUntilTheServerTakesIt) {
    constexpr size_t kPlaces = 4;
    constexpr size_t kClients = 6;
    auto server = server_with_places(runner.executor(), kPlaces, kPlaces, kRetryFromHandshakes);
    // Each client's connection stays open until the test ends.
    std::vector<std::optional<PeerConnection>> peers(kClients);
    std::vector<std::future<Status>> clients = dial_all(*server, peers);
    const auto connected = [&] {
        return static_cast<size_t>(std::count_if(clients.begin(), clients.end(), [](auto& c) {
            return c.wait_for(0s) == std::future_status::ready;
        }));
    };
    const auto deadline = Clock::now() + 30s;
    while (connected() < kPlaces && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(connected(), kPlaces);
    // Far longer than a client waits to send its Initial again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(connected(), kPlaces);

    const std::vector<Connection> taken = take(*server, kClients - kPlaces);
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
        auto in = client.get();
        EXPECT_TRUE(in) << in.error().full();
    }
}

// 100 connections closed at once: the server keeps the state of at most 64 through their
// closing period, and the others end theirs at once. Each keeps its whole transport and TLS
// state meanwhile, so a crowd turned away as fast as it comes would otherwise make a busy
// host hold as many as it can close within a closing period.
TEST_F(QuicHandshakePlaces, AServerKeepsFewClosingConnections) {
    constexpr size_t kClients = 100;
    auto server =
        server_with_places(runner.executor(), kMaxHandshakes, kMaxHandshakes, kRetryFromHandshakes);
    std::vector<std::optional<PeerConnection>> peers(kClients);
    std::vector<std::future<Status>> clients = dial_all(*server, peers);
    const std::vector<Connection> taken = take(*server, kClients);
    for (auto& client : clients) {
        ASSERT_EQ(client.wait_for(30s), std::future_status::ready);
        auto in = client.get();
        ASSERT_TRUE(in) << in.error().full();
    }
    runner.run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await server->endpoint.connections_held(), kClients);
        server->endpoint.close(2, "turned away");
        EXPECT_LE(co_await server->endpoint.connections_held(), quic::kMaxClosingConnections);
    }());
}

// The host's listening endpoint in a process of its own: it takes every connection and keeps
// it until the test ends.
TEST(QuicHandshakePlacesHost, DISABLED_HostProcess) {
    const char* folder = std::getenv(kHostFolder);
    ASSERT_NE(folder, nullptr);
    test::AsyncRunner runner;
    auto host = open_host_endpoint(runner.executor(), 0, false);
    ASSERT_TRUE(host) << host.error().full();
    const auto port = std::filesystem::path(folder) / "port";
    std::ofstream(port.string() + ".part") << (*host)->local_addr()->port();
    std::filesystem::rename(port.string() + ".part", port);
    runner.run(
        [](std::shared_ptr<SocketEndpoint> endpoint) -> asio::awaitable<void> {
            std::vector<Connection> kept;
            for (;;) {
                auto accepted = co_await endpoint->endpoint.accept();
                if (!accepted) {
                    co_return;
                }
                kept.push_back(std::move(*accepted));
            }
        }(*host),
        std::chrono::hours(1));
}

// 32 viewers behind one address start at the same moment against a host in another process,
// their last flight held 200 ms, as on a loaded host: the address's handshake places fill, the
// others wait their turn, and every viewer gets in, five times in a row.
TEST(QuicHandshakePlacesHost, ThirtyTwoViewersOfOneAddressStartingAtOnceAllGetIn) {
    quorvane::test::TempDir folder;
    quorvane::test::FixtureCommand command;
    command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_also_run_disabled_tests",
                    "--gtest_filter=QuicHandshakePlacesHost.DISABLED_HostProcess"};
    command.env = {{kHostFolder, folder.path().string()}};
    command.death_signal = SIGKILL;
    const auto output = folder.path() / "host-output";
    const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(output_fd, 0);
    command.stdout_fd = output_fd;
    command.stderr_fd = output_fd;
    const pid_t host = quorvane::test::start_fixture_process(command);
    ::close(output_fd);
    ASSERT_GT(host, 0);
    const auto port_file = folder.path() / "port";
    for (int i = 0; i < 1500 && !std::filesystem::exists(port_file); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::filesystem::exists(port_file));
    uint16_t port = 0;
    std::ifstream(port_file) >> port;
    HandshakeLink link(test::loopback(port), HandshakeLinkOptions{200ms, false});

    test::AsyncRunner runner;
    for (int run = 0; run < 5; ++run) {
        std::vector<std::future<Status>> viewers;
        for (int i = 0; i < 32; ++i) {
            viewers.push_back(asio::co_spawn(asio::make_strand(runner.executor()),
                                             viewer_gets_in(link.address()), asio::use_future));
        }
        int connected = 0;
        for (auto& viewer : viewers) {
            ASSERT_EQ(viewer.wait_for(60s), std::future_status::ready);
            auto outcome = viewer.get();
            EXPECT_TRUE(outcome) << "run " << run << ": " << outcome.error().full();
            connected += outcome ? 1 : 0;
        }
        EXPECT_EQ(connected, 32) << "run " << run;
    }
    quorvane::test::end_fixture_process(host, false, SIGKILL, 1s);
}

}  // namespace
}  // namespace quorvane::net
