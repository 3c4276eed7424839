/*
 * Opens UDP sockets on loopback, waits on a set of them and takes datagrams without blocking, so
 * that a forwarding loop can serve its sockets and still wake for sends that are due.
 */
#include "support/net/loopback_forwarding.h"

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

namespace quorvane::net::test {

int bound_loopback_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto raw = to_raw(SocketAddress(asio::ip::address_v4::loopback(), 0));
    if (fd < 0 || ::bind(fd, raw.data(), raw.length) != 0) {
        throw std::runtime_error("test link: no loopback socket");
    }
    return fd;
}

SocketAddress socket_local_address(int fd) {
    RawAddress raw;
    raw.length = sizeof(raw.storage);
    ::getsockname(fd, raw.data(), &raw.length);
    return from_raw(raw.data(), raw.length);
}

bool wait_readable(std::span<pollfd> waits, std::chrono::steady_clock::time_point wake) {
    const auto now = std::chrono::steady_clock::now();
    wake = std::min(wake, now + std::chrono::milliseconds(5));
    // Rounded up so that poll does not end before `wake`: 1.2 ms left waits 2 ms. A `wake` already
    // past gives a negative count, raised to 0 (a look without waiting) because poll takes a
    // negative timeout as endless.
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return ::poll(waits.data(), waits.size(), static_cast<int>(std::max<int64_t>(timeout, 0))) > 0;
}

std::optional<size_t> receive_datagram(int fd, std::span<uint8_t> buffer, RawAddress& from) {
    from.length = sizeof(from.storage);
    const ssize_t got =
        ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &from.length);
    // An empty datagram counts as nothing, just as an empty queue does.
    if (got <= 0) {
        return std::nullopt;
    }
    return static_cast<size_t>(got);
}

}  // namespace quorvane::net::test
