// The client end of the TCP tunnel: what it writes to the server, and how it
// takes a server that sends malformed or foreign bytes.
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime/timeout.h"
#include "id_server_fixture.h"
#include "quic_pair.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using quorvane::LogLevel;

constexpr std::string_view kTunnelTarget = "quorvane_net::tunnel";

// The wire form of one datagram, built by the same function the client code offers. A payload that
// does not fit a frame fails the calling test here, so pass at most kTunnelFrameMax bytes.
std::vector<uint8_t> framed(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> frame;
    EXPECT_TRUE(append_tunnel_frame(frame, datagram));
    return frame;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Every test here runs with the client restricted to TCP, so a connection made through the fixture
// has to open a tunnel or reuse one. That is what makes the tunnel counters below meaningful.
class TunnelTest : public test::IdServerTest {
  protected:
    test::FakeIdServerOptions server_options() const override { return {.raw = true}; }
    void SetUp() override {
        IdServerTest::SetUp();
        client_->tcp_only = true;
    }
};

// A bare acceptor stands in for the server, so the test sees the exact bytes of the stream. The
// expected stream is the greeting once, then the frames in sending order, with nothing in place of
// the datagram that was too large.
TEST_F(TunnelTest, TheServerGetsTheGreetingThenOneFramePerDatagram) {
    // Port 0 lets the kernel choose a free port, which is read back for the address. The acceptor
    // already listens once constructed, so the client can connect and finish opening before
    // async_accept is called. Opening therefore does not wait for any answer from the server.
    tcp::acceptor acceptor(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const SocketAddress address(acceptor.local_endpoint().address(),
                                acceptor.local_endpoint().port());
    auto opened = runtime_.block_on(open_tunnel(client_->socket, address, 5s));
    ASSERT_TRUE(opened) << opened.error().full();
    ASSERT_TRUE(client_->socket->has_tunnel(address));
    auto accepted =
        runtime_.block_on(quorvane::with_timeout(acceptor.async_accept(asio::use_awaitable), 10s));
    ASSERT_TRUE(accepted) << accepted.error().full();

    const auto small = test::pattern(100, 1);
    // 70000 is more than a two-byte length can express (65535), while kTunnelFrameMax below is the
    // largest payload that must still pass.
    const auto oversized = test::pattern(70'000, 2);
    const auto medium = test::pattern(200, 3);
    const auto largest = test::pattern(kTunnelFrameMax, 4);
    // 3 * 1200 = 3600 bytes, sent below with a segment size of 1200, so frames are expected at
    // offsets 0, 1200 and 2400. The total must stay a multiple of 1200, or the last slice in the
    // loop would run past the end.
    const auto segments = test::pattern(3 * 1200, 5);
    client_->socket->send_punch(address, small);
    // No frame carries it, and a cut datagram would only be a damaged one.
    client_->socket->send_punch(address, oversized);
    client_->socket->send_punch(address, medium);
    client_->socket->send_punch(address, largest);
    // A batch of segments leaves as one frame per segment.
    ASSERT_FALSE(client_->socket->try_send(Transmit{address, 0, segments, 1200, std::nullopt}));

    auto expected =
        joined({bytes_of(kTunnelGreeting), framed(small), framed(medium), framed(largest)});
    for (size_t offset = 0; offset < segments.size(); offset += 1200) {
        const std::vector<uint8_t> segment(segments.begin() + offset,
                                           segments.begin() + offset + 1200);
        const auto frame = framed(segment);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    // The read asks for exactly the expected number of bytes. A missing frame leaves it waiting
    // until the 10 s limit, and a stray one shifts the bytes that follow and breaks the
    // comparison.
    std::vector<uint8_t> received(expected.size());
    auto read = runtime_.block_on(quorvane::with_timeout(
        asio::async_read(*accepted, asio::buffer(received), asio::use_awaitable), 10s));
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_TRUE(received == expected);
    EXPECT_TRUE(
        logged(LogLevel::Debug, kTunnelTarget,
               fmt::format("туннель {}: датаграмма из 70000 байт не помещается в кадр", address)));
}

// Opening a second tunnel to one address replaces the first. The danger is in the cleanup: when
// the first one ends late, it must not remove the entry that now belongs to the second.
TEST_F(TunnelTest, ANewerTunnelToTheSameServerEndsTheEarlierOneAndKeepsItsEntry) {
    const auto address = server_->tunnel_address();
    for (int opened = 1; opened <= 2; ++opened) {
        auto tunnel = runtime_.block_on(open_tunnel(client_->socket, address, 5s));
        ASSERT_TRUE(tunnel) << tunnel.error().full();
        // The client may finish opening before the server has counted the connection, hence the
        // polling.
        EXPECT_TRUE(eventually([&] { return server_->tunnels_opened() == opened; }));
    }
    // The earlier task found its channel closed and let its connection go.
    EXPECT_TRUE(eventually([&] { return server_->tunnels_connected() == 1; }));
    // Checked only after the server is down to one connection, when the earlier tunnel has already
    // ended and could have taken the entry with it.
    EXPECT_TRUE(client_->socket->has_tunnel(address));
    auto connection = connect(address);
    ASSERT_TRUE(connection) << connection.error().full();
    // The count of opened tunnels stays at two, so the connection travelled through the surviving
    // tunnel and did not open a third.
    EXPECT_EQ(server_->tunnels_opened(), 2);
    auto exchanged = exchange(*connection);
    EXPECT_TRUE(exchanged) << exchanged.error().full();
}

// The frames here are well formed and only their contents belong to no connection, so they must
// cost neither the tunnel nor the connection inside it. Compare the next test, where the framing
// itself is broken.
TEST_F(TunnelTest, ForeignDatagramsFromTheServerAreDroppedAndTheConnectionGoesOn) {
    const auto address = server_->tunnel_address();
    auto connection = connect(address);
    ASSERT_TRUE(connection) << connection.error().full();
    auto server_side = accept();
    ASSERT_TRUE(server_side) << server_side.error().full();
    auto exchanged = exchange(*connection, *server_side);
    ASSERT_TRUE(exchanged) << exchanged.error().full();

    // Sizes run from a single byte through 1200 (1 + 1199 and 5 + 1195) up to the largest frame.
    // None is empty, because an empty frame ends the tunnel.
    const std::vector<std::vector<uint8_t>> foreign = {
        {0x00},
        {0x40},
        joined({{0x00, 0x01}, test::pattern(8, 6)}),
        joined({{0x00, 0x02, 0x00, 0x00, 0x00, 0x07}, test::pattern(50, 7)}),
        {0x00, 0x03, 'h', 'i'},
        joined({{0x40}, test::pattern(1199, 8)}),
        joined({{0xC0, 0x00, 0x00, 0x00, 0x01}, test::pattern(1195, 9)}),
        joined({{0xC0, 0x1A, 0x2A, 0x3A, 0x4A}, test::pattern(1195, 10)}),
        std::vector<uint8_t>(kTunnelFrameMax, 0x5A),
        std::vector<uint8_t>(kTunnelFrameMax, 0x00),
    };
    for (const auto& datagram : foreign) {
        server_->send_raw_to_tunnels(framed(datagram));
    }
    // The answer of this exchange travels behind all of them.
    exchanged = exchange(*connection, *server_side);
    // TCP keeps order, so an answer that arrives proves the client has read past every foreign
    // frame. The two checks after it rule out a quiet recovery through a new tunnel.
    EXPECT_TRUE(exchanged) << exchanged.error().full();
    EXPECT_TRUE(client_->socket->has_tunnel(address));
    EXPECT_EQ(server_->tunnels_opened(), 1);
}

TEST_F(TunnelTest, AMalformedStreamFromTheServerEndsTheTunnelAndTheNextConnectionOpensANewOne) {
    struct Case {
        std::string_view name;
        std::vector<uint8_t> bytes;
        // Whether the server closes after sending. It stays open for the empty frame, so there the
        // client must end the tunnel by itself.
        bool then_close;
        std::string_view ends_with;
    };
    // A frame starts with a two-byte length. An end of stream inside a frame is reported
    // differently from one on a frame boundary. The greeting and the HTTP answer are not
    // recognised as such: their first two letters are taken as a length of many thousands, far
    // more than the bytes that follow, so they end like a cut frame.
    const std::vector<Case> cases = {
        {"an empty frame", {0x00, 0x00}, false, "пустой кадр"},
        {"a frame cut short", {0x00, 0x05, 1, 2, 3}, true, "early eof"},
        {"an end between frames", {}, true, "unexpected end of file"},
        {"a greeting sent back", bytes_of("QVT1"), true, "early eof"},
        {"an HTTP answer", bytes_of("HTTP/1.1 400 Bad Request\r\n\r\n"), true, "early eof"},
    };
    const auto address = server_->tunnel_address();
    // Runs on across the cases, because the server's counter is never reset. Each case opens two
    // tunnels, so the first expects 1 and 2, the second 3 and 4, and the fifth 9 and 10.
    int opened = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        {
            // The inner block destroys this connection before the next one is made.
            auto connection = connect(address);
            ASSERT_TRUE(connection) << connection.error().full();
            EXPECT_EQ(server_->tunnels_opened(), ++opened);
            auto exchanged = exchange(*connection);
            ASSERT_TRUE(exchanged) << exchanged.error().full();

            server_->send_raw_to_tunnels(each.bytes, each.then_close);
            // The client notices the bad bytes on its own time, so the test waits for the entry to
            // disappear. Connecting earlier could pick up the dying tunnel.
            EXPECT_TRUE(eventually([&] { return !client_->socket->has_tunnel(address); }));
            EXPECT_TRUE(logged(LogLevel::Debug, kTunnelTarget,
                               fmt::format("туннель {}: {}", address, each.ends_with)));
        }
        // The connection that used the broken tunnel is gone; the socket
        // serves the next one through a new tunnel.
        auto next = connect(address);
        ASSERT_TRUE(next) << next.error().full();
        EXPECT_EQ(server_->tunnels_opened(), ++opened);
        auto exchanged = exchange(*next);
        EXPECT_TRUE(exchanged) << exchanged.error().full();
        // Close this tunnel too, so the next case begins with a fresh one.
        client_->socket->close_tunnels();
    }
}

}  // namespace
}  // namespace quorvane::net
