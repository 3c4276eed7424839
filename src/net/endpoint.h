// The process's QUIC endpoints: the UDP socket with its QuorSocket and the
// endpoint over it, and the QUIC and TLS settings every connection of the
// system uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/runtime/timer_clock.h"
#include "net/datagram_transport.h"
#include "net/endpoint_notes.h"
#include "net/error_types.h"
#include "net/quic/config.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/socket.h"
#include "net/stream_dialer.h"

namespace quorvane::net {

using quic::BiStream;
using quic::ClientConfig;
using quic::ClientCryptoConfig;
using quic::Connecting;
using quic::Connection;
using quic::RecvStream;
using quic::SendStream;
using quic::ServerConfig;
using quic::TransportConfig;

// ALPN of connections between viewer and host, and of those to ID servers.
inline constexpr std::string_view kPeerAlpn = "quorvane/1";
inline constexpr std::string_view kRendezvousAlpn = "quorvane-rv/1";
// The TLS server name every outgoing connection presents.
inline constexpr std::string_view kServerName = "quorvane";

// The QUIC endpoint together with its socket. Releasing it closes the
// socket's tunnels first, then lets go of the endpoint, which ends its
// connections.
class SocketEndpoint {
  public:
    SocketEndpoint(quic::Endpoint endpoint, std::shared_ptr<QuorSocket> socket, bool tcp_only,
                   const quorvane::TimerClock& clock = quorvane::system_timer_clock())
        : endpoint(std::move(endpoint)),
          socket(std::move(socket)),
          tcp_only(tcp_only),
          clock(&clock),
          notes(std::make_shared<EndpointNotes>(clock)) {}
    SocketEndpoint(SocketEndpoint&& other) noexcept;
    SocketEndpoint& operator=(SocketEndpoint&& other) noexcept;
    ~SocketEndpoint();

    quic::Endpoint endpoint;
    std::shared_ptr<QuorSocket> socket;
    // Connections to ID servers go through the TCP tunnel only.
    bool tcp_only = false;
    // The clock of the endpoint's timers and of the time limits of its users.
    const quorvane::TimerClock* clock = &quorvane::system_timer_clock();
    // What opens the TCP connections of its tunnels.
    const StreamDialer* dialer = &tcp_dialer();
    // What its users remember for the log (shared by every task on the endpoint).
    std::shared_ptr<EndpointNotes> notes;

    Result<SocketAddress> local_addr() const { return socket->local_addr(); }
};

// Opens a UDP socket on `local` (broadcast allowed) and a QUIC endpoint over
// it; a server too when `server` is given.
Result<SocketEndpoint> open_endpoint(asio::any_io_executor executor, const SocketAddress& local,
                                     std::optional<ServerConfig> server);
// An endpoint over a datagram transport and a clock the caller provides (tests
// pass a simulated link and a clock they move by hand).
SocketEndpoint open_endpoint(asio::any_io_executor executor,
                             std::unique_ptr<DatagramTransport> transport,
                             std::optional<ServerConfig> server, const quorvane::TimerClock& clock);
// A client endpoint on an ephemeral port: "[::]:0" or "0.0.0.0:0".
Result<SocketEndpoint> bind_endpoint(asio::any_io_executor executor, bool ipv6);
// The host's listening endpoint on 0.0.0.0 at `port`, with a certificate made
// for this call and the ALPN "quorvane/1", bounding what peers that have not
// logged in may take (net/peer_limits.h).
Result<std::shared_ptr<SocketEndpoint>> open_host_endpoint(asio::any_io_executor executor,
                                                           uint16_t port, bool tcp_only);
// Closes every connection of the endpoint with code 0 and `reason`, then the
// socket's tunnels.
void close_endpoint(SocketEndpoint& endpoint, std::string_view reason);

// Transport settings of connections between viewer and host.
std::shared_ptr<const TransportConfig> peer_transport_config();
// Transport settings of connections to ID servers: a registration stays open
// without application traffic.
std::shared_ptr<const TransportConfig> rendezvous_transport_config();
// The client's TLS side for the given ALPN list: any server certificate is
// accepted (its handshake signature is still checked) unless trust anchors
// (PEM) are given, against which the certificate is then verified.
Result<std::shared_ptr<const ClientCryptoConfig>> client_crypto_config(
    std::vector<std::string> alpn, std::optional<std::string> trust_anchors_pem = std::nullopt);

}  // namespace quorvane::net
