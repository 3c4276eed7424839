/*
 * Carries loopback datagrams between a client and a server through two queues, each paced at the
 * link's rate. One thread does everything: it sends what is due, sleeps until the next departure
 * or arrival, then queues what came in with its departure time. The queues and the client's
 * address are local to that thread, so they need no lock. A datagram that does not fit in its
 * queue is dropped.
 */
#include "support/net/slow_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "support/net/loopback_forwarding.h"

namespace quorvane::net::test {
namespace {

using Clock = std::chrono::steady_clock;

// One direction: its queue, paced at the link's rate.
struct Direction {
    // A datagram and the moment its last bit has left the link. These moments do not decrease
    // along the queue, so its front is always the next to go.
    struct Held {
        Clock::time_point leaves;
        std::vector<uint8_t> bytes;
    };
    std::deque<Held> queue;
    size_t queued_bytes = 0;
    Clock::time_point free_at{};
};

// About a tenth of a second of the link, as a small router holds.
size_t queue_limit(uint64_t bits_per_second) {
    // Bits per second over 80 is the bytes of a tenth of a second: 100,000 at 8 Mbit/s. Below 1.92
    // Mbit/s the floor of 24,000 bytes, 16 packets of 1,500, takes over.
    return std::max<size_t>(static_cast<size_t>(bits_per_second / 80), 16 * 1500);
}

}  // namespace

SlowLink::SlowLink(const SocketAddress& server, uint64_t bits_per_second)
    : bits_per_second_(bits_per_second),
      front_(bound_loopback_udp_socket()),
      back_(bound_loopback_udp_socket()) {
    thread_ = std::thread([this, server] { run(server); });
}

SlowLink::~SlowLink() {
    stop_ = true;
    // The thread must end before its sockets are closed; what is still queued then is discarded.
    thread_.join();
    ::close(front_);
    ::close(back_);
}

SocketAddress SlowLink::address() const {
    return socket_local_address(front_);
}

void SlowLink::run(SocketAddress server) {
    const RawAddress server_raw = to_raw(server);
    std::optional<RawAddress> client;
    std::array<Direction, 2> directions;  // 0: towards the server, 1: towards the client
    const size_t limit = queue_limit(bits_per_second_);
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        const auto now = Clock::now();
        for (size_t d = 0; d < directions.size(); ++d) {
            auto& direction = directions[d];
            while (!direction.queue.empty() && direction.queue.front().leaves <= now) {
                const auto& bytes = direction.queue.front().bytes;
                if (d == 0) {
                    (void)::sendto(back_, bytes.data(), bytes.size(), 0, server_raw.data(),
                                   server_raw.length);
                } else if (client) {
                    (void)::sendto(front_, bytes.data(), bytes.size(), 0, client->data(),
                                   client->length);
                }
                // Must come before pop_front, which destroys the datagram that bytes refers to.
                direction.queued_bytes -= bytes.size();
                direction.queue.pop_front();
            }
        }
        // Sleeps for at most 5 ms, so that stop_ is noticed on an idle link, and less when a
        // datagram is due sooner.
        auto wake = now + std::chrono::milliseconds(5);
        for (const auto& direction : directions) {
            if (!direction.queue.empty()) {
                wake = std::min(wake, direction.queue.front().leaves);
            }
        }
        // The order matches directions: what is read from the client's socket at index 0 joins the
        // queue towards the server.
        std::array<pollfd, 2> waits{pollfd{front_, POLLIN, 0}, pollfd{back_, POLLIN, 0}};
        if (!wait_readable(waits, wake)) {
            continue;
        }
        for (size_t d = 0; d < waits.size(); ++d) {
            if ((waits[d].revents & POLLIN) == 0) {
                continue;
            }
            RawAddress from;
            const auto got = receive_datagram(waits[d].fd, buffer, from);
            if (!got) {
                continue;
            }
            if (d == 0) {
                client = from;
            }
            auto& direction = directions[d];
            const size_t size = *got;
            if (direction.queued_bytes + size > limit) {
                continue;  // the queue is full: lost
            }
            // The rate is a divisor here, so it must not be 0. At 10 Mbit/s, 1,250 bytes take 1
            // ms.
            const auto on_the_wire =
                std::chrono::nanoseconds(size * 8 * 1'000'000'000ULL / bits_per_second_);
            // Starting from the later of the two moments makes a datagram wait behind the queued
            // ones, while an idle link saves up no time for a later burst.
            direction.free_at = std::max(direction.free_at, Clock::now()) +
                                std::chrono::duration_cast<Clock::duration>(on_the_wire);
            direction.queue.push_back(
                {direction.free_at,
                 {buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size)}});
            direction.queued_bytes += size;
        }
    }
}

}  // namespace quorvane::net::test
