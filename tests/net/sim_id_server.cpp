/*
 * Runs a QUIC endpoint and a tunnel listener side by side on the simulated network. Each accepted
 * stream must open with the greeting; after that its frames are unpacked and sent as datagrams to
 * the QUIC endpoint from a port of the tunnel's own. Answers to that port are framed again and
 * queued for a single writer, so frames do not mix on the stream. The coroutines share the state
 * by shared pointer, while the wait for answers holds its relay only weakly.
 */
#include "sim_id_server.h"

#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/tunnel.h"
#include "support/net/fake_id_server.h"

namespace quorvane::net::test {

// Held by the server object and its coroutines, so it lasts as long as the last of them; the
// network is only referenced and must outlive them. The constructor fills the first three members
// by position, so their order matters.
struct SimIdServer::State {
    SimNetwork& network;
    asio::any_io_executor executor;
    SocketAddress quic_address;
    std::unique_ptr<SimStreamListener> listener;
    int opened = 0;
    bool relay = true;
};

namespace {

using Bytes = std::vector<uint8_t>;

// The server end of one tunnel: the stream from the client and a datagram
// port of its own towards the QUIC endpoint. Answers queue for one writer.
struct Relay {
    std::unique_ptr<TunnelStream> stream;
    std::unique_ptr<DatagramTransport> port;
    quorvane::UnboundedSender<Bytes> answers;
};

// Datagrams from the QUIC endpoint, as frames for the writer, for as long
// as the relay lives.
void forward_answers(const std::weak_ptr<Relay>& weak) {
    auto relay = weak.lock();
    if (!relay) {
        return;
    }
    // One wait reports readiness once, so the handler drains the port and then waits anew. It
    // captures the weak pointer, since a shared one would let the port's own wait keep the relay
    // alive.
    relay->port->async_wait(DatagramTransport::Wait::Read, [weak](std::error_code error) {
        auto alive = weak.lock();
        if (error || !alive) {
            return;
        }
        std::array<uint8_t, kTunnelFrameMax> datagram{};
        std::array<std::span<uint8_t>, 1> buffers{std::span(datagram)};
        std::array<RecvMeta, 1> meta{};
        for (;;) {
            const auto got = alive->port->try_recv(buffers, meta);
            if (got.error || got.count == 0) {
                break;
            }
            Bytes frame;
            append_tunnel_frame(frame, std::span(datagram).first(meta[0].length));
            (void)alive->answers.send(std::move(frame));
        }
        forward_answers(weak);
    });
}

// The relay is taken by value, so the stream outlives serve_tunnel until the queue ends or a write
// fails.
asio::awaitable<void> write_answers(std::shared_ptr<Relay> relay,
                                    quorvane::Receiver<Bytes> answers) {
    for (;;) {
        auto frame = co_await answers.recv();
        if (!frame || co_await relay->stream->write_all(*frame)) {
            co_return;
        }
    }
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<SimIdServer::State> state,
                                   std::unique_ptr<TunnelStream> stream) {
    Bytes buffer(64 * 1024);
    Bytes greeting;
    // The greeting may come in pieces, or with frames behind it in the same read. If "QVT1"
    // arrives in a read of 10 bytes, the other 6 go to the frame reader below.
    while (greeting.size() < kTunnelGreeting.size()) {
        const auto read = co_await stream->read_some(buffer);
        if (read.error) {
            co_return;
        }
        greeting.insert(greeting.end(), buffer.begin(), buffer.begin() + read.count);
    }
    if (std::string_view(reinterpret_cast<const char*>(greeting.data()), kTunnelGreeting.size()) !=
        kTunnelGreeting) {
        stream->close();
        co_return;
    }
    ++state->opened;
    auto relay = std::make_shared<Relay>();
    relay->stream = std::move(stream);
    relay->port =
        state->network.bind(state->executor, SocketAddress(state->quic_address.address(), 0));
    auto [answers, to_write] = quorvane::make_unbounded_channel<Bytes>();
    relay->answers = std::move(answers);
    forward_answers(relay);
    asio::co_spawn(state->executor, write_answers(relay, std::move(to_write)), asio::detached);

    TunnelFrameReader reader;
    // Reads the relay switch for each datagram, so turning it off also affects tunnels already
    // open. Answers on their way back are not held up by it.
    const TunnelFrameReader::Deliver deliver = [&](Bytes datagram) {
        if (state->relay) {
            (void)relay->port->try_send(Transmit{state->quic_address, 0, datagram, {}, {}});
        }
    };
    auto fed = reader.feed(std::span(greeting).subspan(kTunnelGreeting.size()), deliver);
    while (fed) {
        const auto read = co_await relay->stream->read_some(buffer);
        if (read.error) {
            break;
        }
        fed = reader.feed(std::span(buffer).first(read.count), deliver);
    }
    relay->stream->close();
    // Drops the sender, which ends the writer's wait for more frames. Otherwise the writer would
    // hold the relay, and the relay the queue the writer waits on.
    relay->answers = {};
}

asio::awaitable<void> accept_tunnels(std::shared_ptr<SimIdServer::State> state) {
    for (;;) {
        auto stream = co_await state->listener->accept();
        if (!stream) {
            co_return;
        }
        asio::co_spawn(state->executor, serve_tunnel(state, std::move(stream)), asio::detached);
    }
}

}  // namespace

SimIdServer::SimIdServer(SimNetwork& network, asio::any_io_executor executor,
                         const quorvane::TimerClock& clock, const TestCa& ca,
                         SocketAddress quic_address, SocketAddress tunnel_address)
    : state_(std::make_shared<State>(network, executor, quic_address)) {
    auto certificate = issue_certificate(ca, kServerName);
    EXPECT_TRUE(certificate) << certificate.error().full();
    auto crypto = quic::ServerCryptoConfig::create(*certificate, *certificate,
                                                   {std::string(kRendezvousAlpn)});
    EXPECT_TRUE(crypto) << crypto.error().full();
    endpoint_ = std::make_unique<SocketEndpoint>(
        open_endpoint(executor, network.bind(executor, quic_address),
                      ServerConfig{*crypto, id_server_transport_config()}, clock));
    // The listener must be in place before the accept loop starts, as the loop uses it at once.
    state_->listener = network.listen_stream(tunnel_address);
    asio::co_spawn(executor, accept_tunnels(state_), asio::detached);
}

SimIdServer::~SimIdServer() = default;

int SimIdServer::tunnels_opened() const {
    return state_->opened;
}

void SimIdServer::set_tunnel_relay(bool on) {
    state_->relay = on;
}

}  // namespace quorvane::net::test
