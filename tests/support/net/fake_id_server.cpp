#include "support/net/fake_id_server.h"

#include <array>
#include <deque>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/tunnel.h"

namespace quorvane::net::test {

using asio::ip::tcp;
using asio::ip::udp;

struct FakeIdServer::State {
    // The server end of one tunnel. What goes to the client passes through
    // one queue, so relayed answers and bytes from the test never interleave.
    struct Tunnel {
        explicit Tunnel(tcp::socket tcp) : socket(std::move(tcp)) {}
        struct Outgoing {
            std::vector<uint8_t> bytes;
            bool then_close = false;
        };
        tcp::socket socket;
        std::deque<Outgoing> outgoing;
        bool writing = false;
    };

    explicit State(asio::any_io_executor executor)
        : strand(asio::make_strand(executor)), acceptor(strand) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    udp::endpoint quic_address;
    // Every accepted connection, and those that greeted correctly.
    std::vector<std::weak_ptr<Tunnel>> connections;
    std::vector<std::weak_ptr<Tunnel>> tunnels;
    std::atomic<int> opened{0};
    std::atomic<int> connected{0};
    std::atomic<int> refused{0};
    std::atomic<bool> relay{true};
};

namespace {

using Ec = std::error_code;
using TunnelConnection = FakeIdServer::State::Tunnel;
auto redirect(Ec& error) {
    return asio::redirect_error(asio::use_awaitable, error);
}

asio::awaitable<void> write_out(std::shared_ptr<TunnelConnection> tunnel) {
    while (!tunnel->outgoing.empty()) {
        auto next = std::move(tunnel->outgoing.front());
        tunnel->outgoing.pop_front();
        Ec error;
        co_await asio::async_write(tunnel->socket, asio::buffer(next.bytes), redirect(error));
        if (error || next.then_close) {
            // The client sees the end of the stream even while its own
            // datagrams are still arriving.
            tunnel->socket.shutdown(tcp::socket::shutdown_send, error);
            tunnel->outgoing.clear();
        }
    }
    tunnel->writing = false;
}

// On the strand.
void queue_write(const asio::strand<asio::any_io_executor>& strand,
                 const std::shared_ptr<TunnelConnection>& tunnel, std::vector<uint8_t> bytes,
                 bool then_close) {
    tunnel->outgoing.push_back({std::move(bytes), then_close});
    if (!tunnel->writing) {
        tunnel->writing = true;
        asio::co_spawn(strand, write_out(tunnel), asio::detached);
    }
}

// UDP answers of the QUIC endpoint, back into the tunnel as frames.
asio::awaitable<void> relay_answers(std::shared_ptr<FakeIdServer::State> state,
                                    std::shared_ptr<TunnelConnection> tunnel,
                                    std::shared_ptr<udp::socket> udp_socket) {
    std::vector<uint8_t> datagram(kTunnelFrameMax);
    for (;;) {
        Ec error;
        const size_t got =
            co_await udp_socket->async_receive(asio::buffer(datagram), redirect(error));
        if (error) {
            break;
        }
        std::vector<uint8_t> frame;
        append_tunnel_frame(frame, std::span(datagram).first(got));
        queue_write(state->strand, tunnel, std::move(frame), false);
    }
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<FakeIdServer::State> state,
                                   std::shared_ptr<TunnelConnection> tunnel) {
    auto& tcp_socket = tunnel->socket;
    std::array<char, 4> greeting{};
    Ec error;
    co_await asio::async_read(tcp_socket, asio::buffer(greeting), redirect(error));
    if (error || std::string_view(greeting.data(), greeting.size()) != kTunnelGreeting) {
        ++state->refused;
        tcp_socket.close(error);
        co_return;
    }
    ++state->opened;
    ++state->connected;
    state->tunnels.push_back(tunnel);
    auto udp_socket = std::make_shared<udp::socket>(state->strand, udp::v4());
    udp_socket->connect(state->quic_address, error);
    asio::co_spawn(state->strand, relay_answers(state, tunnel, udp_socket), asio::detached);
    std::vector<uint8_t> datagram;
    for (;;) {
        std::array<uint8_t, 2> header{};
        co_await asio::async_read(tcp_socket, asio::buffer(header), redirect(error));
        const size_t length = (size_t{header[0]} << 8) | header[1];
        if (error || length == 0) {
            break;
        }
        datagram.resize(length);
        co_await asio::async_read(tcp_socket, asio::buffer(datagram), redirect(error));
        if (error) {
            break;
        }
        if (state->relay) {
            udp_socket->send(asio::buffer(datagram), 0, error);
        }
    }
    if (!error) {
        ++state->refused;
    }
    udp_socket->close(error);
    tcp_socket.close(error);
    --state->connected;
}

asio::awaitable<void> accept_tunnels(std::shared_ptr<FakeIdServer::State> state) {
    for (;;) {
        auto tunnel = std::make_shared<TunnelConnection>(tcp::socket(state->strand));
        Ec error;
        co_await state->acceptor.async_accept(tunnel->socket, redirect(error));
        if (error) {
            co_return;
        }
        state->connections.push_back(tunnel);
        asio::co_spawn(state->strand, serve_tunnel(state, tunnel), asio::detached);
    }
}

}  // namespace

Result<std::unique_ptr<FakeIdServer>> FakeIdServer::start(asio::any_io_executor executor,
                                                          const TestCa& ca) {
    auto certificate = QV_TRY(issue_certificate(ca, kServerName));
    auto crypto = QV_TRY(
        quic::ServerCryptoConfig::create(certificate, certificate, {std::string(kRendezvousAlpn)}));
    ServerConfig config{std::move(crypto), rendezvous_transport_config()};
    const SocketAddress loopback(asio::ip::address_v4::loopback(), 0);
    auto endpoint = QV_TRY(open_endpoint(executor, loopback, std::move(config)));

    std::unique_ptr<FakeIdServer> server(new FakeIdServer());
    server->endpoint_ = std::make_shared<SocketEndpoint>(std::move(endpoint));
    server->state_ = std::make_shared<State>(executor);
    auto& state = *server->state_;
    state.quic_address = QV_TRY(server->endpoint_->local_addr());
    Ec error;
    state.acceptor.open(tcp::v4(), error);
    if (!error) {
        state.acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    }
    if (!error) {
        state.acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return fail(error.message());
    }
    asio::co_spawn(state.strand, accept_tunnels(server->state_), asio::detached);
    return server;
}

FakeIdServer::~FakeIdServer() {
    std::promise<void> closed;
    asio::dispatch(state_->strand, [state = state_, &closed] {
        Ec ignored;
        state->acceptor.close(ignored);
        for (auto& weak : state->connections) {
            if (auto connection = weak.lock()) {
                connection->socket.close(ignored);
            }
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

SocketAddress FakeIdServer::udp_address() const {
    return state_->quic_address;
}

SocketAddress FakeIdServer::tunnel_address() const {
    const auto local = state_->acceptor.local_endpoint();
    return SocketAddress(local.address(), local.port());
}

int FakeIdServer::tunnels_opened() const {
    return state_->opened.load();
}

int FakeIdServer::tunnels_connected() const {
    return state_->connected.load();
}

int FakeIdServer::tunnels_refused() const {
    return state_->refused.load();
}

void FakeIdServer::set_tunnel_relay(bool on) {
    state_->relay = on;
}

void FakeIdServer::send_raw_to_tunnels(std::vector<uint8_t> bytes, bool then_close) {
    asio::dispatch(state_->strand, [state = state_, bytes = std::move(bytes), then_close] {
        for (auto& weak : state->tunnels) {
            if (auto tunnel = weak.lock(); tunnel && tunnel->socket.is_open()) {
                queue_write(state->strand, tunnel, bytes, then_close);
            }
        }
    });
}

}  // namespace quorvane::net::test
