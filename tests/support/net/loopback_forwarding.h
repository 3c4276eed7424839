// What the test links that forward UDP between clients and a server on loopback share: their
// sockets, and one wait for datagrams that ends by the time the next held one is due.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "net/socket_address.h"

namespace quorvane::net::test {

// A UDP socket on a fresh port of 127.0.0.1 (throws when there is none).
int bound_loopback_udp_socket();
// The address a socket is bound to.
SocketAddress socket_local_address(int fd);
// Waits on `waits` until one is readable or `wake` comes (at most 5 ms, so that a stop is
// seen); whether any is readable.
bool wait_readable(std::span<pollfd> waits, std::chrono::steady_clock::time_point wake);
// One datagram from `fd` without waiting: its length and sender, or nothing.
std::optional<size_t> receive_datagram(int fd, std::span<uint8_t> buffer, RawAddress& from);

}  // namespace quorvane::net::test
