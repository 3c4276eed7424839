// Socket and IPv4 addresses as the protocol carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace quorvane::proto {

using SocketAddr = asio::ip::udp::endpoint;
using Ipv4Addr = asio::ip::address_v4;

// "a.b.c.d:port", or "[v6]:port".
std::string socket_addr_text(const SocketAddr& addr);

// An IPv4 or IPv6 address; one with a scope suffix ("%eth0") is refused, since it would name
// an interface of this machine.
std::optional<asio::ip::address> parse_ip_addr(std::string_view text);

// Reads the text form back: "a.b.c.d:port" or "[v6]:port", the port in decimal digits only.
// Host names are not resolved and scope suffixes ("%eth0") are refused.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace quorvane::proto
