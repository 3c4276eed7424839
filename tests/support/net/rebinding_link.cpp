/*
 * Forwards loopback datagrams on one background thread, which polls the client's socket, the
 * current server-side socket and the one that preceded it. The client's address is learnt from its
 * own datagrams, so server answers are dropped until it has sent one. rebind and towards_server
 * run on the caller's thread and share the server-side sockets with the loop under mutex_.
 */
#include "support/net/rebinding_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/net/loopback_forwarding.h"

namespace quorvane::net::test {
namespace {

int bound_udp_socket(asio::ip::address_v4 source) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto raw = to_raw(SocketAddress(source, 0));
    if (fd < 0 || ::bind(fd, raw.data(), raw.length) != 0) {
        throw std::runtime_error("test link: no socket on " + source.to_string());
    }
    return fd;
}

}  // namespace

RebindingLink::RebindingLink(const SocketAddress& server)
    : front_(bound_loopback_udp_socket()), back_(bound_loopback_udp_socket()) {
    thread_ = std::thread([this, server] { run(server); });
}

RebindingLink::~RebindingLink() {
    stop_ = true;
    // The join comes before the closes, since the loop reads and sends on these sockets until it
    // ends.
    thread_.join();
    ::close(front_);
    ::close(back_);
    if (old_back_ >= 0) {
        ::close(old_back_);
    }
}

SocketAddress RebindingLink::address() const {
    return socket_local_address(front_);
}

SocketAddress RebindingLink::towards_server() const {
    std::lock_guard lock(mutex_);
    return socket_local_address(back_);
}

void RebindingLink::rebind(asio::ip::address_v4 source) {
    // Opened before the lock is taken and any member changes, so a failed bind throws and leaves
    // the link as it was.
    const int fresh = bound_udp_socket(source);
    std::lock_guard lock(mutex_);
    // One retired socket is kept: after rebinds from A to B to C, A is closed, B is drained and C
    // carries the traffic.
    if (old_back_ >= 0) {
        ::close(old_back_);
    }
    // The old socket stays open, so that what reaches it is read and dropped rather than
    // refused with an ICMP error the server would notice.
    old_back_ = back_;
    back_ = fresh;
}

void RebindingLink::run(SocketAddress server) {
    const RawAddress server_raw = to_raw(server);
    std::optional<RawAddress> client;
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        int back = -1;
        int old_back = -1;
        {
            std::lock_guard lock(mutex_);
            back = back_;
            old_back = old_back_;
        }
        std::array<pollfd, 3> waits{pollfd{front_, POLLIN, 0}, pollfd{back, POLLIN, 0},
                                    pollfd{old_back, POLLIN, 0}};
        // The short deadline makes the loop look again at stop_ and at the sockets, which rebind
        // may have replaced during the wait.
        if (!wait_readable(waits,
                           std::chrono::steady_clock::now() + std::chrono::milliseconds(5))) {
            continue;
        }
        // Held through reading and sending, so rebind cannot close or swap a socket between the
        // check and its use.
        std::lock_guard lock(mutex_);
        for (const auto& wait : waits) {
            // A socket the link closed meanwhile is not read: its number may be another's now.
            const bool ours = wait.fd == front_ || wait.fd == back_ || wait.fd == old_back_;
            if (wait.fd < 0 || !ours || (wait.revents & POLLIN) == 0) {
                continue;
            }
            RawAddress from;
            const auto got = receive_datagram(wait.fd, buffer, from);
            if (!got) {
                continue;
            }
            if (wait.fd == front_) {
                client = from;
                (void)::sendto(back_, buffer.data(), *got, 0, server_raw.data(), server_raw.length);
            } else if (wait.fd == back_ && client) {
                (void)::sendto(front_, buffer.data(), *got, 0, client->data(), client->length);
            }
            // What reaches a socket the link no longer uses is lost.
        }
    }
}

}  // namespace quorvane::net::test
