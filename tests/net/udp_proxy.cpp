/*
 * Relays UDP datagrams between a client and a fixed server from one background thread, using a
 * single socket for both directions. The sender's address decides the direction, and each datagram
 * is noted before it is passed on. The notes are shared with the test's thread under a mutex,
 * while the client's address belongs to the relay thread alone.
 */
#include "udp_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvane::net::test {

UdpProxy::UdpProxy(const SocketAddress& server) : server_(server) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const auto local = to_raw(SocketAddress(asio::ip::address_v4::loopback(), 0));
    if (fd_ < 0 || bind(fd_, local.data(), local.length) != 0) {
        throw std::runtime_error("proxy socket");
    }
    RawAddress bound;
    bound.length = sizeof(bound.storage);
    getsockname(fd_, bound.data(), &bound.length);
    address_ = from_raw(bound.data(), bound.length);
    // Started last, since the loop uses the socket and server address at once.
    thread_ = std::thread([this] { run(); });
}

UdpProxy::~UdpProxy() {
    stop_ = true;
    // The loop wakes at least every 20 ms to see the flag. Joining before the close keeps it off a
    // closed descriptor.
    thread_.join();
    close(fd_);
}

std::vector<SeenDatagram> UdpProxy::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void UdpProxy::run() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        RawAddress source;
        source.length = sizeof(source.storage);
        const ssize_t received =
            recvfrom(fd_, buffer.data(), buffer.size(), 0, source.data(), &source.length);
        // Also skips empty datagrams, which have no first byte to record.
        if (received <= 0) {
            continue;
        }
        const auto from = from_raw(source.data(), source.length);
        const bool from_server = from == server_;
        if (!from_server) {
            // The latest sender that is not the server receives the replies.
            client_ = from;
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({from_server, buffer[0], static_cast<size_t>(received)});
        }
        // Noted but not forwarded, as no client is known yet.
        if (from_server && !client_) {
            continue;
        }
        const auto destination = to_raw(from_server ? *client_ : server_);
        (void)sendto(fd_, buffer.data(), static_cast<size_t>(received), 0, destination.data(),
                     destination.length);
    }
}

}  // namespace quorvane::net::test
