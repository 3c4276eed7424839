// Connecting to an ID server: over UDP when it gets through, otherwise
// through a TCP tunnel to the same address. The server's certificate must
// chain to the ID-server trust anchors.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "net/endpoint.h"

namespace quorvane::net {

// The time limits of `connect_server`; tests shorten them.
struct ServerConnectLimits {
    // The attempt over UDP.
    std::chrono::milliseconds udp_attempt{2'000};
    // The TCP connection of a new tunnel.
    std::chrono::milliseconds tunnel_connect{5'000};
    // The attempt through the tunnel.
    std::chrono::milliseconds tunnel_attempt{8'000};
};

// The ID-server trust anchors (PEM) from the file the build names, or, in builds that allow
// test overrides, from the file QUORVANE_TEST_RV_ANCHORS names.
Result<std::string> rendezvous_anchors();

// One connection attempt with the ID-server settings and no time limit of its
// own; the transport's error as it is.
asio::awaitable<Result<Connection>> connect_server_quic(const SocketEndpoint& endpoint,
                                                        SocketAddress server,
                                                        std::string anchors_pem);

// An established connection to the ID server at `server`: UDP for 2 s (skipped
// when the endpoint is TCP-only or a tunnel exists), then a tunnel and 8 s for
// the handshake through it.
asio::awaitable<Result<Connection>> connect_server(const SocketEndpoint& endpoint,
                                                   SocketAddress server, std::string anchors_pem,
                                                   ServerConnectLimits limits = {});

}  // namespace quorvane::net
