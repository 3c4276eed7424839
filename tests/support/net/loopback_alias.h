// A second IPv6 address on the loopback interface, as a PC with several addresses has, for tests
// of which address a host answers from, and an IPv4 subnet with its broadcast address. Only inside
// a network namespace of the test's own (the test command runs the suite in one, as root): the
// machine's own interfaces are never touched.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "common/error.h"

namespace quorvane::net::test {

// The unique-local address fd51:7176::2 on `lo`, added when missing; an error (for the test to
// skip) where other interfaces than loopback exist (not the test's own network namespace),
// without root, or without IPv6.
Result<asio::ip::address_v6> ipv6_loopback_alias();

// The subnet 10.77.0.0/24 on `lo` with this machine at 10.77.0.1, as a LAN looks to a PC on
// it; its directed broadcast address 10.77.0.255 is the result. The same conditions as above.
Result<asio::ip::address_v4> ipv4_loopback_subnet();

}  // namespace quorvane::net::test
