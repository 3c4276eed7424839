/*
 * Opens and closes QUIC endpoints over a shared QuorSocket and supplies the transport and TLS
 * settings for their connections. Client and host endpoints both go through the open_endpoint
 * overload that binds a real UDP socket; the other overload takes a ready transport and a clock.
 * In each case the QUIC endpoint and the returned SocketEndpoint share one socket. SocketEndpoint
 * closes that socket's tunnels when it is destroyed or assigned over, before its QUIC endpoint is
 * released.
 */
#include "net/endpoint.h"

#include <fmt/format.h>

#include "common/system_error.h"
#include "net/peer_limits.h"

namespace quorvane::net {

// Moving the socket pointer leaves the source's null, and its destructor then skips close_tunnels;
// otherwise it would close tunnels the new object now uses. The clock and dialer pointers are
// copied and not owned.
SocketEndpoint::SocketEndpoint(SocketEndpoint&& other) noexcept
    : endpoint(std::move(other.endpoint)),
      socket(std::move(other.socket)),
      tcp_only(other.tcp_only),
      clock(other.clock),
      dialer(other.dialer),
      notes(std::move(other.notes)) {}

SocketEndpoint& SocketEndpoint::operator=(SocketEndpoint&& other) noexcept {
    if (this != &other) {
        // The endpoint being replaced is released as the destructor would do it: tunnels first,
        // then the QUIC endpoint. A moved-from target has no socket to close.
        if (socket) {
            socket->close_tunnels();
        }
        endpoint = std::move(other.endpoint);
        socket = std::move(other.socket);
        tcp_only = other.tcp_only;
        clock = other.clock;
        dialer = other.dialer;
        notes = std::move(other.notes);
    }
    return *this;
}

SocketEndpoint::~SocketEndpoint() {
    if (socket) {
        socket->close_tunnels();
    }
}

Result<SocketEndpoint> open_endpoint(asio::any_io_executor executor, const SocketAddress& local,
                                     std::optional<ServerConfig> server) {
    asio::ip::udp::socket udp(executor);
    std::error_code error;
    udp.open(local.protocol(), error);
    // Bind runs only after a successful open, so the error reported is that of the first step that
    // failed.
    if (!error) {
        udp.bind(local, error);
    }
    if (error) {
        return fail(Error(os_error_text(error), ErrorKind::Io)
                        .context(fmt::format("не удалось открыть порт {}", local)));
    }
    udp.set_option(asio::socket_base::broadcast(true), error);
    if (error) {
        return fail(os_error_text(error), ErrorKind::Io);
    }
    auto socket = std::make_shared<QuorSocket>(std::move(udp));
    auto endpoint = quic::Endpoint::open(std::move(executor), socket, std::move(server));
    return SocketEndpoint(std::move(endpoint), std::move(socket), false);
}

// The endpoint keeps a pointer to the clock, so the clock must outlive it.
SocketEndpoint open_endpoint(asio::any_io_executor executor,
                             std::unique_ptr<DatagramTransport> transport,
                             std::optional<ServerConfig> server,
                             const quorvane::TimerClock& clock) {
    auto socket = std::make_shared<QuorSocket>(std::move(transport));
    auto endpoint = quic::Endpoint::open(std::move(executor), socket, std::move(server), clock);
    return SocketEndpoint(std::move(endpoint), std::move(socket), false, clock);
}

// Port 0 lets the system choose a free port, and without a server configuration the endpoint only
// dials out.
Result<SocketEndpoint> bind_endpoint(asio::any_io_executor executor, bool ipv6) {
    const SocketAddress any(ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                            0);
    return open_endpoint(std::move(executor), any, std::nullopt);
}

Result<std::shared_ptr<SocketEndpoint>> open_host_endpoint(asio::any_io_executor executor,
                                                           uint16_t port, bool tcp_only) {
    auto certificate = QV_TRY(quic::generate_self_signed(kServerName));
    auto crypto = QV_TRY(
        quic::ServerCryptoConfig::create(certificate, certificate, {std::string(kPeerAlpn)}));
    ServerConfig server{std::move(crypto), peer_transport_config()};
    // These limits must be set before the configuration is moved into open_endpoint below.
    server.limits.handshakes = kMaxHandshakes;
    server.limits.handshakes_per_address = kMaxHandshakesPerAddress;
    server.limits.retry_from = kRetryFromHandshakes;
    server.limits.untrusted_stream_window = kUntrustedStreamWindow;
    server.limits.untrusted_receive_window = kUntrustedReceiveWindow;
    auto opened = QV_TRY(open_endpoint(
        std::move(executor), SocketAddress(asio::ip::address_v4::any(), port), std::move(server)));
    // open_endpoint leaves this flag false, so the caller's choice is applied afterwards.
    opened.tcp_only = tcp_only;
    return std::make_shared<SocketEndpoint>(std::move(opened));
}

// The socket must be present, so a moved-from endpoint may not be passed here. The object stays
// usable for its destructor, which calls close_tunnels again.
void close_endpoint(SocketEndpoint& endpoint, std::string_view reason) {
    endpoint.endpoint.close(0, reason);
    endpoint.socket->close_tunnels();
}

std::shared_ptr<const TransportConfig> peer_transport_config() {
    TransportConfig config;
    // With a keep-alive every 2 seconds, about five in a row must go missing before an idle
    // connection is given up after 10.
    config.idle_timeout = std::chrono::milliseconds(10'000);
    config.keep_alive = std::chrono::seconds(2);
    config.initial_rtt = std::chrono::milliseconds(30);
    // A stream may have 16 MiB in flight and the whole connection 32 MiB, so one stalled stream
    // can use up only half of the connection's window.
    config.stream_receive_window = 0x1000000;
    config.receive_window = 0x2000000;
    config.send_window = 0x2000000;
    return std::make_shared<const TransportConfig>(config);
}

std::shared_ptr<const TransportConfig> rendezvous_transport_config() {
    TransportConfig config;
    // A keep-alive every 15 seconds fits four times into the idle limit, which keeps a quiet
    // registration open with far less traffic than a peer connection makes.
    config.idle_timeout = std::chrono::milliseconds(60'000);
    config.keep_alive = std::chrono::seconds(15);
    config.initial_rtt = std::chrono::milliseconds(100);
    // An ID server opens no stream of its own: every conversation runs on a stream the
    // program opens. One it opened would be read by nobody and only hold memory.
    config.max_concurrent_bidi_streams = 0;
    config.max_concurrent_uni_streams = 0;
    // What a server can make the program hold is the window of the stream it answers on (its
    // largest message fits) and the answers it does not take: once these fill the send
    // window, the program reads no further push of the server until they have left.
    config.receive_window = 2 * config.stream_receive_window;
    config.send_window = 256 * 1024;
    return std::make_shared<const TransportConfig>(config);
}

Result<std::shared_ptr<const ClientCryptoConfig>> client_crypto_config(
    std::vector<std::string> alpn, std::optional<std::string> trust_anchors_pem) {
    return ClientCryptoConfig::create(std::move(alpn), std::move(trust_anchors_pem));
}

}  // namespace quorvane::net
