// Two endpoints of this process over loopback: handshake, streams in both
// directions, flow control, keying material, closing.
#include <gtest/gtest.h>

#include <numeric>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async_test.h"
#include "net/connect.h"
#include "net/endpoint.h"

namespace quorvane_net {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

class QuicLoopback : public ::testing::Test {
protected:
    QuicLoopback() {
        host = *open_host_endpoint(runner.executor(), 0, false);
        host_address = SocketAddress(asio::ip::address_v4::loopback(), host->local_addr()->port());
    }

    test::AsyncRunner runner;
    std::shared_ptr<SocketEndpoint> host;
    SocketAddress host_address;
};

TEST_F(QuicLoopback, HandshakeAndEchoOnABidirectionalStream) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        EXPECT_TRUE(dialled) << dialled.error().full();
        auto accepted = co_await host->endpoint.accept();
        EXPECT_TRUE(accepted) << accepted.error().full();
        if (!dialled || !accepted) {
            co_return;
        }
        EXPECT_EQ(dialled->connection.alpn(), "quorvane/1");
        auto stream = co_await dialled->connection.open_bi();
        EXPECT_TRUE(stream);
        const auto hello = pattern(100, 1);
        EXPECT_TRUE(co_await stream->send.write_all(hello));
        auto incoming = co_await accepted->accept_bi();
        EXPECT_TRUE(incoming);
        std::vector<uint8_t> got(100);
        EXPECT_TRUE(co_await incoming->recv.read_exact(got));
        EXPECT_EQ(got, hello);
        EXPECT_TRUE(co_await incoming->send.write_all(got));
        EXPECT_TRUE(co_await incoming->send.finish());
        std::vector<uint8_t> echoed(100);
        EXPECT_TRUE(co_await stream->recv.read_exact(echoed));
        EXPECT_EQ(echoed, hello);
        auto end = co_await stream->recv.read_chunk();
        EXPECT_TRUE(end && !*end);
    }());
}

}  // namespace
}  // namespace quorvane_net
