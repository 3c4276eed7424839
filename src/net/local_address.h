// The local address from which this PC reaches the Internet.
#pragma once

#include <optional>

#include <asio/ip/address_v4.hpp>

namespace quorvane::net {

// The source address the routing table picks towards a public address (a UDP socket is
// connected to it; no datagram is sent), or nothing when there is no route or no network.
std::optional<asio::ip::address_v4> local_ipv4();

}  // namespace quorvane::net
