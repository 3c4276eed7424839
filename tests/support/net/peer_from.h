// Dialling a peer from a chosen local address, so that one test can play viewers at several
// source addresses (the whole of 127.0.0.0/8 is this machine).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <string>

#include "net/auth.h"
#include "net/connect.h"

namespace quorvane::net::test {

// Like connect_peer, from a fresh UDP port of `source`.
asio::awaitable<Result<PeerConnection>> connect_peer_from(asio::ip::address source,
                                                          SocketAddress server);

// A connection from a fresh UDP port of `source` whose control stream is open.
struct ControlFrom {
    PeerConnection peer;
    BiStream control;
};
asio::awaitable<Result<ControlFrom>> open_control_from(asio::ip::address source,
                                                       SocketAddress server);

// One login as the viewer makes it, from a fresh UDP port of `source`: dialling, then the
// password exchange within the viewer's own deadline; the connection is closed after.
asio::awaitable<Status> log_in_from(asio::ip::address source, SocketAddress server,
                                    std::string password, const ViewerIdentity* identity);

}  // namespace quorvane::net::test
