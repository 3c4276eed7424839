// Dialling a peer from a chosen local address, so that one test can play viewers at several
// source addresses (the whole of 127.0.0.0/8 is this machine).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/connect.h"

namespace quorvane::net::test {

// Like connect_peer, from a fresh UDP port of `source`.
asio::awaitable<Result<PeerConnection>> connect_peer_from(asio::ip::address source,
                                                          SocketAddress server);

}  // namespace quorvane::net::test
