// Dialling a peer by its socket address over QUIC.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/endpoint.h"

namespace quorvane::net {

struct PeerConnection {
    SocketEndpoint endpoint;
    Connection connection;
};

// A fresh client endpoint of the address's family, a connection with the ALPN
// "quorvane/1" and the peer transport settings, and its completed handshake.
asio::awaitable<Result<PeerConnection>> connect_peer(SocketAddress address);

// Starts a connection that presents the server name "quorvane", whatever the
// address. An IPv4 address reaches an IPv6 endpoint as IPv4-mapped.
Result<Connecting> endpoint_connect(const quic::Endpoint& endpoint, const ClientConfig& config,
                                    const SocketAddress& address);

// The DER bytes of the first certificate the peer presented.
std::optional<std::vector<uint8_t>> peer_certificate(const Connection& connection);

}  // namespace quorvane::net
