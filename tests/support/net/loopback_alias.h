// A second IPv6 address on the loopback interface, as a PC with several addresses has, for tests
// of which address a host answers from. Only inside a network namespace of the test's own (the
// test command runs the suite in one, as root): the machine's own interfaces are never touched.
#pragma once

#include <asio/ip/address_v6.hpp>

#include "common/error.h"

namespace quorvane::net::test {

// The unique-local address fd51:7176::2 on `lo`, added when missing; an error (for the test to
// skip) where other interfaces than loopback exist (not the test's own network namespace),
// without root, or without IPv6.
Result<asio::ip::address_v6> ipv6_loopback_alias();

}  // namespace quorvane::net::test
