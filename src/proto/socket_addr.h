// Socket and IPv4 addresses as the protocol carries them.
#pragma once

#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace quorvane_proto {

using SocketAddr = asio::ip::udp::endpoint;
using Ipv4Addr = asio::ip::address_v4;

// "a.b.c.d:port", or "[v6]:port".
std::string socket_addr_text(const SocketAddr& addr);

}  // namespace quorvane_proto
