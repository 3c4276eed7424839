#include "net/tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.h"
#include "common/runtime/channel.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timer_clock.h"

namespace quorvane_net {

namespace {

constexpr std::string_view kLogTarget = "quorvane_net::tunnel";
constexpr size_t kBufferSize = 64 * 1024;

using asio::ip::tcp;
using DatagramReceiver = quorvane::Receiver<std::vector<uint8_t>>;

Error io_error(const std::error_code& error) {
    return Error(error.message(), ErrorKind::Io);
}

tcp::endpoint tcp_endpoint(const SocketAddress& address) {
    return tcp::endpoint(address.address(), address.port());
}

// Reads the TCP stream through one buffer of 64 KiB.
class FrameReader {
  public:
    explicit FrameReader(tcp::socket& socket) : socket_(socket), buffer_(kBufferSize) {}

    // Exactly `out.size()` bytes; `eof_text` names an end of stream before them.
    asio::awaitable<Status> read_exact(std::span<uint8_t> out, std::string_view eof_text) {
        size_t done = 0;
        while (done < out.size()) {
            if (begin_ == end_) {
                std::error_code error;
                const size_t got = co_await socket_.async_read_some(
                    asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, error));
                if (error == asio::error::eof) {
                    co_return fail(std::string(eof_text), ErrorKind::Io);
                }
                if (error) {
                    co_return fail(io_error(error));
                }
                begin_ = 0;
                end_ = got;
            }
            const size_t take = std::min(out.size() - done, end_ - begin_);
            std::memcpy(out.data() + done, buffer_.data() + begin_, take);
            begin_ += take;
            done += take;
        }
        co_return Status{};
    }

  private:
    tcp::socket& socket_;
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// TCP to socket; ends only with an error.
asio::awaitable<Status> receive_direction(tcp::socket& tcp_socket, QuorSocket& socket,
                                          SocketAddress server) {
    FrameReader reader(tcp_socket);
    for (;;) {
        std::array<uint8_t, 2> header{};
        auto read = co_await reader.read_exact(header, "unexpected end of file");
        if (!read) {
            co_return read;
        }
        const size_t length = (size_t{header[0]} << 8) | header[1];
        if (length == 0) {
            co_return fail("пустой кадр");
        }
        std::vector<uint8_t> datagram(length);
        read = co_await reader.read_exact(datagram, "early eof");
        if (!read) {
            co_return read;
        }
        socket.deliver_tunnel_datagram(server, std::move(datagram));
    }
}

// Adds `datagram` to the batch, or drops it with a debug line when no frame can carry it.
void add_to_batch(std::vector<uint8_t>& batch, const std::vector<uint8_t>& datagram,
                  const SocketAddress& server) {
    if (!append_tunnel_frame(batch, datagram)) {
        quorvane::log_debug(kLogTarget, "туннель {}: датаграмма из {} байт не помещается в кадр",
                            server, datagram.size());
    }
}

// Socket to TCP; ends without error once the channel is closed and empty.
asio::awaitable<Status> send_direction(tcp::socket& tcp_socket, DatagramReceiver& outgoing,
                                       SocketAddress server) {
    std::vector<uint8_t> batch;
    batch.reserve(kBufferSize);
    for (;;) {
        auto first = co_await outgoing.recv();
        if (!first) {
            co_return Status{};
        }
        batch.clear();
        add_to_batch(batch, *first, server);
        while (batch.size() <= kTunnelBatchFill) {
            auto next = outgoing.try_recv();
            if (!next || !*next) {
                break;
            }
            add_to_batch(batch, **next, server);
        }
        if (batch.empty()) {
            continue;
        }
        std::error_code error;
        co_await asio::async_write(tcp_socket, asio::buffer(batch),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            co_return fail(io_error(error));
        }
    }
}

asio::awaitable<void> run_tunnel(tcp::socket tcp_socket, DatagramReceiver outgoing,
                                 std::shared_ptr<QuorSocket> socket, SocketAddress server,
                                 uint64_t number) {
    auto ended = co_await quorvane::select(receive_direction(tcp_socket, *socket, server),
                                           send_direction(tcp_socket, outgoing, server));
    if (ended.index() == 0) {
        const auto& status = std::get<0>(ended);
        if (!status) {
            quorvane::log_debug(kLogTarget, "туннель {}: {}", server, status.error().full());
        }
    }
    socket->remove_tunnel(server, number);
    std::error_code ignored;
    tcp_socket.close(ignored);
}

asio::awaitable<Status> connect_tcp(tcp::socket& tcp_socket, tcp::endpoint target) {
    std::error_code error;
    co_await tcp_socket.async_connect(target, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return fail(io_error(error));
    }
    co_return Status{};
}

}  // namespace

bool append_tunnel_frame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
    if (datagram.empty() || datagram.size() > kTunnelFrameMax) {
        return false;
    }
    out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<uint8_t>(datagram.size() & 0xFF));
    out.insert(out.end(), datagram.begin(), datagram.end());
    return true;
}

asio::awaitable<Status> open_tunnel(std::shared_ptr<QuorSocket> socket, SocketAddress server,
                                    std::chrono::milliseconds connect_limit,
                                    const quorvane::TimerClock& clock) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket tcp_socket(executor);
    auto connected = co_await quorvane::select(connect_tcp(tcp_socket, tcp_endpoint(server)),
                                               quorvane::sleep_for(clock, connect_limit));
    if (connected.index() == 1) {
        co_return quorvane::failf("сервер {} не отвечает и по TCP", server);
    }
    if (auto& status = std::get<0>(connected); !status) {
        co_return fail(
            std::move(status).error().context(fmt::format("TCP до {}", server), ErrorKind::Io));
    }
    std::error_code error;
    tcp_socket.set_option(tcp::no_delay(true), error);
    if (error) {
        co_return fail(io_error(error));
    }
    co_await asio::async_write(tcp_socket, asio::buffer(kTunnelGreeting),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        co_return fail(io_error(error));
    }
    auto [sender, receiver] = quorvane::make_unbounded_channel<std::vector<uint8_t>>();
    const uint64_t number = socket->register_tunnel(server, std::move(sender));
    quorvane::spawn(executor, run_tunnel(std::move(tcp_socket), std::move(receiver),
                                         std::move(socket), server, number))
        .detach();
    co_return Status{};
}

}  // namespace quorvane_net
