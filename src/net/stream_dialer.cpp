/*
 * Opens TCP connections and wraps them as tunnel streams for coroutine callers. The dialer
 * connects a socket on the caller's executor, sets its options and moves it into a stream that
 * owns it from then on. Failures of connecting, reading and writing come back as error codes in
 * the results.
 */
#include "net/stream_dialer.h"

#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace quorvane::net {

namespace {

using asio::ip::tcp;

class TcpStream final : public TunnelStream {
  public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<StreamRead> read_some(std::span<uint8_t> buffer) override {
        StreamRead read;
        // redirect_error stores the failure in read.error instead of throwing, so the count is
        // assigned in either case.
        read.count =
            co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                             asio::redirect_error(asio::use_awaitable, read.error));
        co_return read;
    }
    asio::awaitable<std::error_code> write_all(std::span<const uint8_t> bytes) override {
        std::error_code error;
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
        co_return error;
    }
    void close() override {
        // Passing an error code keeps close from throwing; its outcome is dropped because the
        // stream is finished anyway.
        std::error_code ignored;
        socket_.close(ignored);
    }

  private:
    tcp::socket socket_;
};

class TcpDialer final : public StreamDialer {
  public:
    asio::awaitable<Dialed> connect(SocketAddress server) const override {
        tcp::socket socket(co_await asio::this_coro::executor);
        Dialed dialed;
        co_await socket.async_connect(tcp::endpoint(server.address(), server.port()),
                                      asio::redirect_error(asio::use_awaitable, dialed.error));
        if (!dialed.error) {
            // Tunnel frames carry handshakes and keep-alives that must not
            // wait for more bytes to fill a segment.
            socket.set_option(tcp::no_delay(true), dialed.error);
        }
        // Tested again because setting the option may have failed. Then no stream is made, and the
        // socket closes when it goes out of scope.
        if (!dialed.error) {
            dialed.stream = std::make_unique<TcpStream>(std::move(socket));
        }
        co_return dialed;
    }
};

}  // namespace

const StreamDialer& tcp_dialer() {
    // One instance can serve all callers: it has no fields, and each connect creates its own
    // socket.
    static const TcpDialer dialer;
    return dialer;
}

}  // namespace quorvane::net
